#!/bin/sh
# `cmake --install` layout: binary, example configuration, unit, README;
# the unit's paths follow the prefix; an operator's configuration survives a
# second install. Usage: install_test.sh BUILD_DIR
. "$(dirname "$0")/lib.sh"
build=$1

install_to() { # DESTDIR PREFIX
  DESTDIR=$1 cmake --install "$build" --prefix "$2" > "$scratch/install.log" 2>&1 ||
    { cat "$scratch/install.log" >&2; fail "cmake --install --prefix $2 failed"; finish; }
}

root=$scratch/usr-prefix
install_to "$root" /usr

check_eq "installed files" "$(packaged_files "$build")" "$(files_below "$root")"
check_eq "configuration mode" 600 "$(mode_of "$root/etc/brisvane/brisvane.yaml")"
check_eq "binary mode" 755 "$(mode_of "$root/usr/bin/brisvane")"
check_eq "unit mode" 644 "$(mode_of "$root/usr/lib/systemd/system/brisvane.service")"

unit=$root/usr/lib/systemd/system/brisvane.service
check_line "$unit" "ExecStart=/usr/bin/brisvane -c /etc/brisvane/brisvane.yaml"
for line in "Type=notify" "Restart=on-failure" "RestartPreventExitStatus=2" \
  "User=brisvane" "AmbientCapabilities=CAP_DAC_READ_SEARCH" \
  "CapabilityBoundingSet=CAP_DAC_READ_SEARCH" "NoNewPrivileges=yes" \
  "Environment=PATH=/usr/lib/brisvane/path" \
  "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX" "WantedBy=multi-user.target"; do
  check_line "$unit" "$line"
done
# Options that give the service a mount namespace: under one, systemd hides
# other units' credential mounts, and every status request logs a failure
# line for each of them.
check_eq "options implying a mount namespace" "" "$(grep -E \
  '^(ProtectSystem|ProtectHome|PrivateTmp|PrivateMounts|PrivateDevices|ProtectKernel[A-Za-z]*|ProtectControlGroups|ProtectProc|ProcSubset|DynamicUser|ReadOnlyPaths|ReadWritePaths|InaccessiblePaths|TemporaryFileSystem|BindPaths|BindReadOnlyPaths|RootDirectory|RootImage|MountAPIVFS|PrivateNetwork|PrivateIPC|LogNamespace)=' "$unit")"
# The search path holds df alone, a link to Debian's.
check_eq "search path" "df -> /bin/df" \
  "$(cd "$root/usr/lib/brisvane/path" && for f in *; do echo "$f -> $(readlink "$f")"; done)"
check_line "$root/usr/lib/sysusers.d/brisvane.conf" 'u brisvane - "brisvane status agent" - -'

# The example decodes: -v reads the file before printing the version.
config=$root/etc/brisvane/brisvane.yaml
check_line "$config" '# key: ""'
check_line "$config" 'port: 8080'
check_line "$config" 'mode: 0'
# (The status is taken apart: in "$(...)|$?" dash expands $? before the
# command has run.)
version=$("$root/usr/bin/brisvane" -c "$config" -v 2>&1)
check_eq "-v with the example configuration" "brisvane v1.0 (simple version)|0" "$version|$?"

# The example sets no key, so a key given with -key stands: a key line
# in the file, even an empty one, would override it. (Run on port 0, the
# system's choice, rather than the example's 8080.)
sed 's/^port: .*/port: 0/' "$config" > "$scratch/example.yaml"
timeout 2 "$root/usr/bin/brisvane" -c "$scratch/example.yaml" -key from-option \
  > "$scratch/example.out" 2>&1
check_eq "startup lines with the example and -key" "Api port: 0
Api key: ***" "$(cat "$scratch/example.out")"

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
