#!/bin/sh
# The Debian package on a booted Debian 12: builds the .deb, boots a cached
# debootstrapped tree with systemd-nspawn twice on a throw-away overlay (the
# first boot installs the package with apt from Debian's mirror, as the
# README does, sets a key and enables the unit; the second boots with it,
# without network, and runs checks.sh inside), and reports the checks.
# Each boot is bounded in time and ends by itself (the container exits with
# the status of its last step). Usage: boot_test.sh BUILD_DIR [HANG_FUSE]
# (the FUSE server that never answers, tests/kernel/hang_fuse.cpp, for the
# restart with a statfs helper stuck on its mount).
. "$(dirname "$0")/../packaging/lib.sh"
build=$1
hang_fuse=${2:-}
here=$(cd "$(dirname "$0")" && pwd)

[ "$(id -u)" -eq 0 ] || skip "systemd-nspawn needs root"
command -v systemd-nspawn > /dev/null || skip "systemd-nspawn not installed (Debian package systemd-container)"
command -v dpkg-shlibdeps > /dev/null || skip "dpkg-shlibdeps not installed (Debian package dpkg-dev)"
[ -d /sys/fs/cgroup ] || skip "no cgroup file system: systemd cannot boot in a container here"
# A sanitizer build's package depends on the sanitizers' runtimes, which the
# booted tree lacks and a user's host would not have: the normal build's
# package is the one that ships, and the one booted here.
if grep -Eq '^BRISVANE_(SANITIZE|TSAN):BOOL=ON' "$build/CMakeCache.txt"; then
  skip_by_design "sanitizer build: its package needs the sanitizer runtimes (the normal build boots it)"
fi

# The tree: cached between runs; made (about 200 MB downloaded) when missing.
# BRISVANE_TEST_TREE names another one.
if [ -n "${BRISVANE_TEST_TREE:-}" ]; then
  tree=$BRISVANE_TEST_TREE
else
  tree=$(timeout 1200 sh "$here/debian_tree.sh")
fi
case $? in
  0) ;;
  77) skip "no Debian 12 tree to boot (see above)" ;;
  *) fail "the Debian 12 tree could not be made"; finish ;;
esac

out=$scratch/out
cpack --config "$build/CPackConfig.cmake" -B "$out" \
  -D CPACK_INSTALL_CMAKE_PROJECTS= -D "CPACK_INSTALL_SCRIPTS=$build/cmake_install.cmake" \
  -D CMAKE_INSTALL_DO_STRIP=1 > "$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; fail "cpack failed"; finish; }

check=$scratch/check
results=$scratch/results
mkdir -p "$check" "$results" "$scratch/upper" "$scratch/work" "$scratch/root"
cp "$out"/brisvane_*.deb "$check/brisvane.deb"
cp "$here/install.sh" "$here/checks.sh" "$check/"
# A FUSE server that never answers, for the restart with a helper stuck.
[ -n "$hang_fuse" ] && [ -x "$hang_fuse" ] && cp "$hang_fuse" "$check/"
# A key of this run only, to look for in clear in the journal.
echo "boot-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')" > "$check/key"
# A TLS pair for the unit's TLS round (the tree has no openssl command).
self_signed "$check/tls-cert.pem" "$check/tls-key.pem" || { fail "openssl failed"; finish; }

# The cached tree stays as it is: the boots write to an overlay.
mount -t overlay overlay -o "lowerdir=$tree,upperdir=$scratch/upper,workdir=$scratch/work" \
  "$scratch/root" || skip "cannot mount an overlay on the tree here"
on_exit() { umount "$scratch/root" 2> /dev/null || umount -l "$scratch/root"; }

boot() { # NAME TIME [NSPAWN OPTIONS] [INIT ARGUMENTS]: boots, returns the container's status
  name=$1 limit=$2
  shift 2
  timeout --kill-after=15 "$limit" systemd-nspawn --quiet --boot --register=no --keep-unit \
    --system-call-filter=bpf --machine="brisvane-boot-$$" -D "$scratch/root" \
    --bind-ro="$check:/srv/check" --bind="$results:/srv/results" "$@" \
    > "$scratch/$name.console" 2>&1
}

# The host's network for apt to reach the mirror (and the host's resolver).
boot install 300 --resolv-conf=copy-host systemd.run=/srv/check/install.sh
status=$?
if [ ! -f "$results/install.log" ]; then
  tail -n 15 "$scratch/install.console" >&2
  skip "systemd-nspawn cannot boot the tree here (status $status)"
fi
if [ "$status" -ne 0 ] || [ ! -f "$results/installed" ]; then
  cat "$results/install.log" >&2
  fail "first boot: installing the package failed (status $status)"
  finish
fi
grep '^not installed before the package:' "$results/install.log"

started=$(date +%s)
fuse=""
[ -c /dev/fuse ] && fuse=--bind=/dev/fuse
boot checks 240 --private-network $fuse
status=$?
echo "second boot and checks: $(($(date +%s) - started)) s, container status $status"
if [ -f "$results/checks.log" ]; then
  cat "$results/checks.log"
  grep -q '^FAIL: ' "$results/checks.log" && fail "checks inside the booted container failed"
  grep -q ' failure(s)$' "$results/checks.log" || fail "the checks did not run to their end"
else
  tail -n 30 "$scratch/checks.console" >&2
  fail "the checks did not run"
fi
if [ "$status" -ne 0 ]; then
  tail -n 40 "$scratch/checks.console" >&2
  fail "container ended with status $status"
fi
[ -f "$results/security.txt" ] && cat "$results/security.txt"
# A check that could not run inside makes the whole test a skip (or, under
# BRISVANE_NO_SKIP, a failure), so that it shows rather than passing.
if [ "$failures" -eq 0 ] && grep -q '^SKIP: ' "$results/checks.log"; then
  skip "the other checks passed, but not every check could run inside:
$(grep '^SKIP: ' "$results/checks.log")"
fi
finish
