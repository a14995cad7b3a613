#!/bin/sh
# First boot of the booted-host test (run by systemd-run-generator, then the
# container exits with its status): install the package as the README has
# an operator do it, with apt from the mirror, which fetches the libraries
# the tree lacks; set the key, enable the unit, and enable the checks for
# the second boot. Reads /srv/check (the .deb, the key); writes /srv/results.
set -eu
exec > /srv/results/install.log 2>&1
set -x
deb=/srv/check/brisvane.deb
# The dependencies not installed yet: at least one, or apt resolves nothing
# here and a missing one would go unnoticed.
missing=""
for dep in $(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/[(|].*//'); do
  dpkg-query -W -f='${Status}' "$dep" 2> /dev/null | grep -q ' installed$' ||
    missing="$missing $dep"
done
echo "not installed before the package:$missing"
[ -n "$missing" ]
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt install -y "$deb"
for dep in $missing; do
  dpkg-query -W -f='${Status}\n' "$dep" | grep -q ' installed$'
done
[ "$(dpkg-query -W -f='${Status}' brisvane)" = "install ok installed" ]
getent passwd brisvane
key=$(cat /srv/check/key)
sed -i "s/^#\? *key: .*/key: \"$key\"/" /etc/brisvane/brisvane.yaml
systemctl enable brisvane.service

cat > /etc/systemd/system/brisvane-boot-check.service <<'UNIT'
[Unit]
Description=brisvane boot test checks
After=multi-user.target brisvane.service

[Service]
Type=oneshot
ExecStart=/srv/check/checks.sh
# The checks end the container with their status; this is for a crash.
FailureAction=exit
TimeoutStartSec=300

[Install]
WantedBy=multi-user.target
UNIT
systemctl enable brisvane-boot-check.service
touch /srv/results/installed
