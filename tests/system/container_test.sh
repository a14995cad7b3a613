#!/bin/sh
# The container recipe (contrib/container) run for real: the static agent in
# a FROM-scratch image under podman, and the same tree under systemd-nspawn,
# each with the host's /proc, /sys, /etc and /dev read-only under /host and
# the host's network. The document fetched from inside must name the host's
# interfaces and host name, count the host's processes (within a few), and
# give the host's root filesystem figures. Each runtime that cannot start a
# container here is skipped with its reason; the test skips (77) only when
# neither can.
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

# compare RUNTIME PORT: fetch the document and hold it against the host.
compare() {
  ran="$ran $1"
  body=$scratch/$1.json
  for _ in $(seq 1 100); do
    curl -s -m 5 -o /dev/null "http://127.0.0.1:$2/mtr" && break
    sleep 0.1
  done
  # The host's process count just before and just after the document.
  before=$(ls /proc | grep -c '^[0-9]*$')
  curl -s -m 10 -H "key: $key" -o "$body" "http://127.0.0.1:$2/stat"
  [ -s "$body" ] || { fail "$1: no document on port $2: $(tail -3 "$scratch/$1.log")"; return; }
  python3 - "$1" "$body" "$before" <<'PY' || fail "$1: the document does not describe the host"
import json, os, socket, sys
runtime, path = sys.argv[1], sys.argv[2]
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
before = int(sys.argv[3])
procs = sum(1 for n in os.listdir("/proc") if n.isdigit())
low, high = min(before, procs) - 3, max(before, procs) + 3
check("procs", low <= host["procs"] <= high, f'{host["procs"]} vs host {before} to {procs}')
st = os.statvfs("/")
total = st.f_blocks * st.f_frsize
check("disk.total", doc["disk"]["total"] == total, f'{doc["disk"]["total"]} vs host {total}')
free = st.f_bavail * st.f_frsize
check("disk.free", abs(doc["disk"]["free"] - free) <= 64 << 20, f'{doc["disk"]["free"]} vs host {free}')
for b in bad:
    print(f"FAIL: {runtime}: {b}", file=sys.stderr)
print(f"{runtime}: host {host['hostname']}, {len(host_ifaces)} interfaces, "
      f"{host['procs']} processes (host {procs}), / {total} bytes")
sys.exit(1 if bad else 0)
PY
}

# The image's contents: the agent and a configuration naming the key.
context=$scratch/context
mkdir -p "$context"
cp "$agent" "$context/brisvane"
# No port in it: the file would win over the -port each run gives.
printf 'key: %s\n' "$key" > "$context/brisvane.yaml"

try_podman() {
  command -v podman > /dev/null || { echo "SKIP podman: not installed"; return; }
  image=localhost/brisvane-container-test:$$
  if ! podman build -q -t "$image" -f "$recipe/Containerfile" "$context" > "$scratch/podman-build.log" 2>&1; then
    echo "SKIP podman: cannot build the image here: $(tail -1 "$scratch/podman-build.log")"
    return
  fi
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  name=brisvane-container-test-$$
  # runc where it is installed: crun refuses a mixed (hybrid) cgroup
  # hierarchy. Fixed, modest limits: a confined host may refuse podman's
  # default raise of them (and even its own values for the process count).
  runtime=""
  command -v runc > /dev/null && runtime="--runtime runc"
  # shellcheck disable=SC2086
  if podman $runtime run -d --rm --name "$name" --network host --uts host \
      --ulimit nofile=4096:4096 --ulimit nproc=4096:4096 \
      -v /proc:/host/proc:ro -v /sys:/host/sys:ro -v /etc:/host/etc:ro -v /dev:/host/dev:ro \
      "$image" -c /etc/brisvane/brisvane.yaml -port "$port" > "$scratch/podman.log" 2>&1; then
    compare podman "$port"
    podman logs "$name" >> "$scratch/podman.log" 2>&1 || true
    podman stop -t 2 "$name" > /dev/null 2>&1 || true
  else
    echo "SKIP podman: cannot start a container here: $(tail -1 "$scratch/podman.log")"
  fi
  podman rmi -f "$image" > /dev/null 2>&1 || true
}

try_nspawn() {
  command -v systemd-nspawn > /dev/null || { echo "SKIP systemd-nspawn: not installed"; return; }
  [ "$(id -u)" -eq 0 ] || { echo "SKIP systemd-nspawn: needs root"; return; }
  tree=$scratch/tree
  # The mount points systemd-nspawn needs exist already: the tree is read-only.
  mkdir -p "$tree/etc/brisvane" "$tree/usr" "$tree/proc" "$tree/sys" "$tree/dev" "$tree/run" \
    "$tree/tmp" "$tree/var" "$tree/host/proc" "$tree/host/sys" "$tree/host/etc" "$tree/host/dev"
  cp "$context/brisvane" "$tree/brisvane"
  cp "$context/brisvane.yaml" "$tree/etc/brisvane/brisvane.yaml"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  systemd-nspawn -q -D "$tree" --read-only --as-pid2 --register=no --keep-unit \
    --resolv-conf=off --timezone=off --hostname="$(hostname)" \
    --bind-ro=/proc:/host/proc --bind-ro=/sys:/host/sys \
    --bind-ro=/etc:/host/etc --bind-ro=/dev:/host/dev \
    --setenv=HOST_PROC=/host/proc --setenv=HOST_SYS=/host/sys \
    --setenv=HOST_ETC=/host/etc --setenv=HOST_DEV=/host/dev \
    /brisvane -c /etc/brisvane/brisvane.yaml -port "$port" > "$scratch/systemd-nspawn.log" 2>&1 &
  nspawn=$!
  sleep 0.5
  if kill -0 "$nspawn" 2>/dev/null; then
    compare systemd-nspawn "$port"
    kill "$nspawn" 2>/dev/null || true
    wait "$nspawn" 2>/dev/null || true
  else
    echo "SKIP systemd-nspawn: cannot start a container here: $(tail -1 "$scratch/systemd-nspawn.log")"
  fi
}

try_podman
try_nspawn
[ -n "$ran" ] || skip "neither podman nor systemd-nspawn can start a container on this machine"
echo "ran under:$ran"
finish
