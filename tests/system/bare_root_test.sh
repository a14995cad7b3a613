#!/bin/sh
# The amd64 release tarball on a host that is not Debian: unpacked, as the
# README has it, under /usr/local of a root that holds nothing else but a
# static busybox (its sh, df and the rest as links) and /dev/null, with the
# host's /proc and /sys bound in. No C library files, no lsb_release, no
# release files: the agent must start and serve a valid status document
# all the same. The
# root runs in a mount namespace of its own (unshare, then chroot), so its
# mounts go with the agent. Needs root, busybox-static, curl and python3
# (which checks the document, outside the root).
# Usage: bare_root_test.sh TARBALL
. "$(dirname "$0")/../packaging/lib.sh"
tarball=$1

[ "$(id -u)" -eq 0 ] || skip "chroot and mounts need root"
for tool in unshare chroot curl python3; do
  command -v $tool > /dev/null || skip "$tool not installed"
done
busybox=/bin/busybox
if [ ! -x "$busybox" ] || readelf -d "$busybox" 2> /dev/null | grep -q NEEDED; then
  skip "no static $busybox (Debian package busybox-static)"
fi
[ -f "$tarball" ] || { fail "no tarball $tarball"; finish; }

root=$scratch/root
mkdir -p "$root/bin" "$root/proc" "$root/sys" "$root/dev" "$root/usr/local"
# /dev/null, as every Linux root has it (devtmpfs, mdev): the agent's
# helpers and df start with it as their standard input and error.
mknod -m 666 "$root/dev/null" c 1 3
cp "$busybox" "$root/bin/busybox"
chroot "$root" /bin/busybox --install -s /bin
tar -xzf "$tarball" -C "$root/usr/local" --strip-components=1
key=bare-root-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')
port=$(free_port)
printf 'key: %s\nport: %s\n' "$key" "$port" > "$root/usr/local/etc/brisvane/brisvane.yaml"

# What the root holds: busybox, its links, and the tarball's tree.
check_eq "files other than busybox and the tarball's" "" \
  "$(cd "$root" && find . -path ./usr/local -prune -o -type f ! -path ./bin/busybox -print)"
check_eq "links other than busybox's" "" \
  "$(cd "$root" && find . -path ./usr/local -prune -o -type l ! -lname /bin/busybox -print)"
check_eq "C library files" "" "$(find "$root" -name 'ld-linux*' -o -name 'libc.so*' -o -name 'libc-*')"
check_eq "df is busybox's" /bin/busybox "$(readlink "$root/bin/df")"

# The root a mount of its own, as a real root filesystem is (the agent
# reads the usage of "/"); /proc and /sys with what is mounted below them.
unshare --mount --propagation private sh -c '
  mount --bind "$1" "$1" && mount --rbind /proc "$1/proc" && mount --rbind /sys "$1/sys" &&
  exec chroot "$1" /bin/env -i PATH=/usr/local/bin:/bin \
    /usr/local/bin/brisvane -c /usr/local/etc/brisvane/brisvane.yaml' sh "$root" \
  > "$scratch/agent.log" 2>&1 &
agent=$!
on_exit() { kill "$agent" 2> /dev/null; wait "$agent" 2> /dev/null; }

# Until the port answers (any status) or the agent is gone.
deadline=$(($(date +%s) + 20 * ${BRISVANE_TIME_SCALE:-1}))
until curl -s -m 2 -o /dev/null "http://127.0.0.1:$port/mtr"; do
  kill -0 "$agent" 2> /dev/null || { fail "the agent ended: $(tail -5 "$scratch/agent.log")"; finish; }
  [ "$(date +%s)" -lt "$deadline" ] || { fail "no answer on port $port"; finish; }
  sleep 0.1
done

body=$scratch/stat.json
code=$(curl -s -m 30 -H "key: $key" -o "$body" -w '%{http_code}' "http://127.0.0.1:$port/stat")
check_eq "status of GET /stat" 200 "$code"
python3 - "$body" "$root" <<'PY' || fail "the document is not a valid status of this host"
import json, os, socket, sys
path, root = sys.argv[1], sys.argv[2]
answer = json.load(open(path))
bad = []
def check(what, ok, detail=""):
    if not ok:
        bad.append(f"{what} {detail}")
check("envelope", answer.get("success") is True and isinstance(answer.get("data"), dict), str(answer)[:200])
doc = answer["data"]
members = {"walled", "mem", "cpu", "net", "host", "disk", "disks"}
check("members", set(doc) == members, f"{sorted(doc)}")
check("walled", doc["walled"] is False)
check("memory", doc["mem"]["virtual"]["total"] > 0 and "total" in doc["mem"]["swap"])
check("processors", len(doc["cpu"]["single"]) == os.cpu_count(),
      f'{len(doc["cpu"]["single"])} vs {os.cpu_count()}')
ifaces = set(os.listdir("/sys/class/net"))
check("interfaces", set(doc["net"]["devices"]) == ifaces, f'{sorted(doc["net"]["devices"])}')
host = doc["host"]
check("hostname", host["hostname"] == socket.gethostname(), host["hostname"])
# Nothing in the root names a distribution.
check("platform", host["platform"] == "" and host["platformVersion"] == "",
      f'{host["platform"]!r} {host["platformVersion"]!r}')
check("processes", host["procs"] > 0)
st = os.statvfs(root)
total = st.f_blocks * st.f_bsize
disk = doc["disk"]
check("disk.total", disk["total"] == total, f'{disk["total"]} vs {total} outside')
check("disk.used + free", 0 < disk["used"] + disk["free"] <= total, str(disk))
# The root's own mount is among the partitions, read (not an empty list).
roots = [d for d in doc["disks"] if d.get("mount") == "/"] if isinstance(doc["disks"], list) else []
check("disks hold /", any(d.get("total", 0) > 0 for d in roots), str(doc["disks"])[:300])
for b in bad:
    print("FAIL:", b, file=sys.stderr)
print(f'document: host {host["hostname"]}, {len(ifaces)} interfaces, {len(doc["disks"])} partitions,'
      f' / {total} bytes, platform {host["platform"]!r}')
sys.exit(1 if bad else 0)
PY
echo "agent's output:"
sed 's/^/  /' "$scratch/agent.log"
finish
