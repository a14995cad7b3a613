#!/bin/sh
# What `cmake --install` does with its prefix: the files land below it, the
# unit names the agent, its configuration and its search path there, and
# the agent finds its TLS module there; an operator's configuration
# survives a second install. (The unit's and the example's own lines are
# exercised where they act: the booted-host and fleet tests.)
# Usage: install_test.sh BUILD_DIR
. "$(dirname "$0")/lib.sh"
build=$1

install_to() { # DESTDIR PREFIX
  DESTDIR=$1 cmake --install "$build" --prefix "$2" > "$scratch/install.log" 2>&1 ||
    { cat "$scratch/install.log" >&2; fail "cmake --install --prefix $2 failed"; finish; }
}

root=$scratch/usr-prefix
install_to "$root" /usr

check_eq "installed files" "$(packaged_files "$build")" "$(files_below "$root")"
unit=$root/usr/lib/systemd/system/brisvane.service
check_line "$unit" "ExecStart=/usr/bin/brisvane -c /etc/brisvane/brisvane.yaml"
check_line "$unit" "Environment=PATH=/usr/lib/brisvane/path"
config=$root/etc/brisvane/brisvane.yaml

# A second install keeps the key that the operator set.
printf 'key: "operator-secret"\n' > "$config"
install_to "$root" /usr
check_eq "configuration after reinstall" 'key: "operator-secret"' "$(cat "$config")"
grep -qF "Keeping existing configuration: $config" "$scratch/install.log" ||
  fail "reinstall did not say that it kept the configuration"

# Any other prefix keeps its configuration below itself.
local_root=$scratch/local-prefix
install_to "$local_root" /usr/local
check_eq "installed files, /usr/local" "$(packaged_files "$build" usr/local)" "$(files_below "$local_root")"
check_line "$local_root/usr/local/lib/systemd/system/brisvane.service" \
  "ExecStart=/usr/local/bin/brisvane -c /usr/local/etc/brisvane/brisvane.yaml"
check_line "$local_root/usr/local/lib/systemd/system/brisvane.service" \
  "Environment=PATH=/usr/local/lib/brisvane/path"
check_tls_serves "$local_root/usr/local/bin/brisvane"

finish
