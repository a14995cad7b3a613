#!/bin/sh
# The container recipe (contrib/container) run for real: the static agent in
# a FROM-scratch image under podman, and the same tree under systemd-nspawn,
# each with the host's /proc, /sys, /etc and /dev read-only under /host and
# the host's network; the systemd-nspawn tree is made by following the
# Containerfile (COPY, ENV, ENTRYPOINT), so both runs use the recipe. The
# document fetched from inside must name the host's interfaces and host
# name, count the host's processes and give the host's root filesystem
# figures, within a few of what the host showed while it was made (other
# work on the machine starts processes and fills its disk meanwhile).
# A trivial image (the agent printing its version) first tells whether a
# runtime can build and run anything here; one that cannot is skipped with
# its reason (a failure under BRISVANE_NO_SKIP), and the test skips (77)
# only when neither can. Once a runtime works, a recipe that does not build
# or run there is a failure.
# Usage: container_test.sh STATIC_AGENT SOURCE_DIR
. "$(dirname "$0")/../packaging/lib.sh"
agent=$1
source=$2
recipe=$source/contrib/container
command -v python3 > /dev/null || skip "python3 not installed (it compares the document)"
command -v curl > /dev/null || skip "curl not installed"
if readelf -d "$agent" 2>/dev/null | grep -q NEEDED; then
  skip "$agent is not static (configure with -DBRISVANE_STATIC=ON)"
fi
key=container-test-key
ran=""

# compare RUNTIME PORT: fetch the document and hold it against the host,
# sampled all the while the request runs.
compare() {
  ran="$ran $1"
  python3 - "$1" "$2" "$key" "$scratch/$1.json" <<'PY' || fail "$1: the document does not describe the host: $(tail -3 "$scratch/$1.log")"
import json, os, socket, subprocess, sys, time
runtime, port, key, path = sys.argv[1:5]
def processes():
    return sum(1 for n in os.listdir("/proc") if n.isdigit())
def free_bytes():
    st = os.statvfs("/")
    return st.f_bavail * st.f_frsize
counts, frees = [processes()], [free_bytes()]
fetch = subprocess.Popen(["curl", "-s", "-m", "10", "-H", f"key: {key}", "-o", path,
                          f"http://127.0.0.1:{port}/stat"])
while fetch.poll() is None:
    counts.append(processes())
    frees.append(free_bytes())
    time.sleep(0.005)
counts.append(processes())
frees.append(free_bytes())
if fetch.returncode != 0 or not os.path.getsize(path):
    sys.exit(f"FAIL: {runtime}: no document on port {port} (curl status {fetch.returncode})")
doc = json.load(open(path))["data"]
bad = []
def check(what, ok, detail):
    if not ok:
        bad.append(f"{what}: {detail}")
ifaces = set(doc["net"]["devices"])
host_ifaces = set(os.listdir("/sys/class/net"))
check("interfaces", ifaces == host_ifaces, f"{sorted(ifaces)} vs host {sorted(host_ifaces)}")
host = doc["host"]
check("hostname", host["hostname"] == socket.gethostname(),
      f'{host["hostname"]} vs host {socket.gethostname()}')
low, high = min(counts) - 3, max(counts) + 3
check("procs", low <= host["procs"] <= high, f'{host["procs"]} vs host {min(counts)} to {max(counts)}')
st = os.statvfs("/")
total = st.f_blocks * st.f_frsize
check("disk.total", doc["disk"]["total"] == total, f'{doc["disk"]["total"]} vs host {total}')
low, high = min(frees) - (64 << 20), max(frees) + (64 << 20)
check("disk.free", low <= doc["disk"]["free"] <= high,
      f'{doc["disk"]["free"]} vs host {min(frees)} to {max(frees)}')
for b in bad:
    print(f"FAIL: {runtime}: {b}", file=sys.stderr)
print(f"{runtime}: host {host['hostname']}, {len(host_ifaces)} interfaces, "
      f"{host['procs']} processes (host {min(counts)} to {max(counts)} meanwhile), / {total} bytes")
sys.exit(1 if bad else 0)
PY
}

# unavailable RUNTIME REASON: the runtime cannot run even a trivial
# container here.
unavailable() {
  if skips_allowed; then
    echo "SKIP $1: $2"
  else
    fail "$1 cannot run a container here, and BRISVANE_NO_SKIP allows no skip: $2"
  fi
}

# answering PORT [PID]: waits until the agent on PORT answers; false when
# it does not within 20 s, or the process PID ended first.
answering() {
  for _ in $(seq 1 200); do
    curl -s -m 5 -o /dev/null "http://127.0.0.1:$1/mtr" && return 0
    [ -z "${2:-}" ] || kill -0 "$2" 2> /dev/null || return 1
    sleep 0.1
  done
  return 1
}

version="brisvane v1.0 (simple version)"

# The image's contents: the agent and a configuration naming the key.
context=$scratch/context
mkdir -p "$context"
cp "$agent" "$context/brisvane"
# No port in it: the file would win over the -port each run gives.
printf 'key: %s\n' "$key" > "$context/brisvane.yaml"

try_podman() {
  command -v podman > /dev/null || { unavailable podman "not installed"; return; }
  # runc where it is installed: crun refuses a mixed (hybrid) cgroup
  # hierarchy. Fixed, modest limits: a confined host may refuse podman's
  # default raise of them (and even its own values for the process count).
  runtime=""
  command -v runc > /dev/null && runtime="--runtime runc"
  options="--network host --uts host --ulimit nofile=4096:4096 --ulimit nproc=4096:4096"
  # The trivial image: the agent alone, printing its version.
  probe=$scratch/podman-probe
  mkdir -p "$probe"
  cp "$agent" "$probe/probe"
  printf 'FROM scratch\nCOPY probe /probe\nENTRYPOINT ["/probe", "-v"]\n' > "$probe/Containerfile"
  probe_image=localhost/brisvane-container-probe:$$
  if ! podman build -q -t "$probe_image" -f "$probe/Containerfile" "$probe" > "$scratch/podman-probe.log" 2>&1; then
    unavailable podman "cannot build an image here: $(tail -1 "$scratch/podman-probe.log")"
    return
  fi
  # shellcheck disable=SC2086
  said=$(podman $runtime run --rm $options "$probe_image" 2>&1)
  podman rmi -f "$probe_image" > /dev/null 2>&1 || true
  if [ "$said" != "$version" ]; then
    unavailable podman "cannot run a container here: $(echo "$said" | tail -1)"
    return
  fi

  # podman works here: from now on the recipe must build and run.
  image=localhost/brisvane-container-test:$$
  if ! podman build -q -t "$image" -f "$recipe/Containerfile" "$context" > "$scratch/podman.log" 2>&1; then
    fail "podman: the recipe does not build: $(tail -3 "$scratch/podman.log")"
    return
  fi
  port=$(free_port)
  name=brisvane-container-test-$$
  # shellcheck disable=SC2086
  if podman $runtime run -d --rm --name "$name" $options \
      -v /proc:/host/proc:ro -v /sys:/host/sys:ro -v /etc:/host/etc:ro -v /dev:/host/dev:ro \
      "$image" -c /etc/brisvane/brisvane.yaml -port "$port" >> "$scratch/podman.log" 2>&1; then
    if answering "$port"; then
      compare podman "$port"
    else
      podman logs "$name" >> "$scratch/podman.log" 2>&1 || true
      fail "podman: the recipe's container does not answer: $(tail -3 "$scratch/podman.log")"
    fi
    podman stop -t 2 "$name" > /dev/null 2>&1 || true
  else
    fail "podman: the recipe's container does not start: $(tail -3 "$scratch/podman.log")"
  fi
  podman rmi -f "$image" > /dev/null 2>&1 || true
}

# tree_from_recipe TREE: follows the Containerfile into TREE (FROM scratch,
# COPY from the context, ENV); prints systemd-nspawn's --setenv options and
# then the entrypoint, one a line.
tree_from_recipe() {
  python3 - "$recipe/Containerfile" "$context" "$1" <<'PY'
import json, os, shlex, shutil, sys
containerfile, context, tree = sys.argv[1:4]
env, entrypoint = [], None
for line in open(containerfile).read().replace("\\\n", " ").splitlines():
    line = line.strip()
    if not line or line.startswith("#"):
        continue
    word, _, rest = line.partition(" ")
    word, rest = word.upper(), rest.strip()
    if word == "FROM":
        if rest != "scratch":
            sys.exit(f"FROM {rest}: only an image from scratch is made into a tree here")
    elif word == "COPY":
        source, dest = shlex.split(rest)
        target = os.path.join(tree, dest.lstrip("/"))
        if dest.endswith("/"):
            target = os.path.join(target, os.path.basename(source))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(os.path.join(context, source), target)
    elif word == "ENV":
        for pair in shlex.split(rest):
            name, equals, value = pair.partition("=")
            if not equals:
                sys.exit(f"ENV {rest}: only NAME=value pairs are followed here")
            env.append(f"--setenv={name}={value}")
    elif word == "ENTRYPOINT":
        entrypoint = json.loads(rest)
    elif word == "CMD":
        pass  # the test gives its own arguments, as it does to podman run
    else:
        sys.exit(f"{word}: an instruction this test does not follow")
if not entrypoint:
    sys.exit("no ENTRYPOINT in exec form")
print("\n".join(env + entrypoint))
PY
}

# nspawn TREE LOG COMMAND...: runs COMMAND in TREE as the recipe's README
# shows, in the background.
nspawn() {
  tree=$1 log=$2
  shift 2
  systemd-nspawn -q -D "$tree" --read-only --as-pid2 --register=no --keep-unit \
    --resolv-conf=off --timezone=off --hostname="$(hostname)" \
    --bind-ro=/proc:/host/proc --bind-ro=/sys:/host/sys \
    --bind-ro=/etc:/host/etc --bind-ro=/dev:/host/dev "$@" > "$log" 2>&1 &
}

# empty_tree TREE: the mount points systemd-nspawn needs (the tree is read-only).
empty_tree() {
  mkdir -p "$1/usr" "$1/proc" "$1/sys" "$1/dev" "$1/run" "$1/tmp" "$1/var" \
    "$1/host/proc" "$1/host/sys" "$1/host/etc" "$1/host/dev"
}

try_nspawn() {
  command -v systemd-nspawn > /dev/null || { unavailable systemd-nspawn "not installed"; return; }
  [ "$(id -u)" -eq 0 ] || { unavailable systemd-nspawn "needs root"; return; }
  # The trivial tree: the agent alone, printing its version.
  probe=$scratch/nspawn-probe
  empty_tree "$probe"
  cp "$agent" "$probe/probe"
  nspawn "$probe" "$scratch/nspawn-probe.log" /probe -v
  wait $! || true
  # Through a terminal of its own (line ends in CR LF); its own complaints
  # on leaving, where /run is not a tmpfs, may follow.
  if ! tr -d '\r' < "$scratch/nspawn-probe.log" | grep -qxF "$version"; then
    unavailable systemd-nspawn "cannot start a container here: $(tail -1 "$scratch/nspawn-probe.log")"
    return
  fi

  # systemd-nspawn works here: from now on the recipe must run.
  tree=$scratch/tree
  empty_tree "$tree"
  tree_from_recipe "$tree" > "$scratch/recipe.args" 2> "$scratch/systemd-nspawn.log" ||
    { fail "systemd-nspawn: the Containerfile cannot be followed: $(tail -1 "$scratch/systemd-nspawn.log")"; return; }
  port=$(free_port)
  set -f
  IFS='
'
  # shellcheck disable=SC2046
  set -- $(cat "$scratch/recipe.args")
  unset IFS
  set +f
  nspawn "$tree" "$scratch/systemd-nspawn.log" "$@" -c /etc/brisvane/brisvane.yaml -port "$port"
  pid=$!
  if answering "$port" "$pid"; then
    compare systemd-nspawn "$port"
  else
    fail "systemd-nspawn: the recipe's container does not answer: $(tail -3 "$scratch/systemd-nspawn.log")"
  fi
  kill "$pid" 2> /dev/null || true
  wait "$pid" 2> /dev/null || true
}

try_podman
try_nspawn
[ -n "$ran" ] || [ "$failures" -ne 0 ] || skip "neither podman nor systemd-nspawn can start a container on this machine"
echo "ran under:$ran"
finish
