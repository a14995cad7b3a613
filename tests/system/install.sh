#!/bin/sh
# First boot of the booted-host test (run by systemd-run-generator, then the
# container exits with its status): install the package as an operator
# would, set the key, enable the unit, and enable the checks for the second
# boot. Reads /srv/check (the .deb, the key); writes /srv/results.
set -eu
exec > /srv/results/install.log 2>&1
set -x
dpkg -i /srv/check/brisvane.deb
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
TimeoutStartSec=240

[Install]
WantedBy=multi-user.target
UNIT
systemctl enable brisvane-boot-check.service
touch /srv/results/installed
