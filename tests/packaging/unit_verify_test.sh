#!/bin/sh
# The installed unit passes `systemd-analyze verify` without a warning, and
# its hardening keeps the offline exposure score at or below 4.0 (without
# any option that gives it a mount namespace: see the README's Install).
# Usage: unit_verify_test.sh BUILD_DIR
. "$(dirname "$0")/lib.sh"
build=$1

command -v systemd-analyze > /dev/null || skip "systemd-analyze not installed (Debian package systemd)"

# verify insists that ExecStart's binary exists: point it at the scratch copy.
verify_dir=$scratch/verify
mkdir -p "$verify_dir"
printf '[Service]\nExecStart=/bin/true\n' > "$verify_dir/probe.service"
probe=$(cd "$verify_dir" && systemd-analyze verify probe.service 2>&1) ||
  skip "systemd-analyze verify does not run here: $probe"
[ -z "$probe" ] || skip "systemd-analyze verify does not run cleanly here: $probe"

root=$scratch/root
DESTDIR=$root cmake --install "$build" --prefix /usr > "$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log" >&2; fail "cmake --install failed"; finish; }
sed "s|^ExecStart=/usr/bin/brisvane |ExecStart=$root/usr/bin/brisvane |" \
  "$root/usr/lib/systemd/system/brisvane.service" > "$verify_dir/brisvane.service"
check_line "$verify_dir/brisvane.service" \
  "ExecStart=$root/usr/bin/brisvane -c /etc/brisvane/brisvane.yaml"

# The manual page it names is the one just installed (looked up only where
# man is installed).
man_check=--man=yes
command -v man > /dev/null || man_check=--man=no
output=$(cd "$verify_dir" &&
  MANPATH=$root/usr/share/man systemd-analyze verify "$man_check" brisvane.service 2>&1)
check_eq "systemd-analyze verify (status|output)" "0|" "$?|$output"

output=$(cd "$verify_dir" && systemd-analyze security --offline=yes --threshold=40 \
  --no-pager brisvane.service 2>&1) || fail "exposure above 4.0: $(echo "$output" | tail -n 1)"

finish
