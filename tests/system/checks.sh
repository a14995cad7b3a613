#!/bin/sh
# Second boot of the booted-host test: the packaged agent under its unit,
# checked from inside the container (run as a oneshot service after
# multi-user.target, with no confinement of its own). Every check prints
# "ok:", "FAIL:" or "SKIP:" with its reason to /srv/results/checks.log; the
# exit status is the number of failures (0: all passed).
exec > /srv/results/checks.log 2>&1
failures=0
ok() { echo "ok: $*"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check_eq() { if [ "$2" = "$3" ]; then ok "$1"; else fail "$1: expected [$2], got [$3]"; fi; }
info() { echo "info: $*"; }

key=$(cat /srv/check/key)
port=8080
url=http://127.0.0.1:$port
prop() { systemctl show -P "$1" brisvane.service; }
# curl's answer as "STATUS BODY"; "000" when nothing answered.
get() { # PATH [KEY] [BASE] [CURL OPTIONS]
  path=$1 with=${2-$key} base=${3-$url}
  shift $(($# < 3 ? $# : 3))
  curl -s -m 5 -o /tmp/body -w '%{http_code}' -H "key: $with" "$@" "$base$path" 2>/dev/null
  echo " $(cat /tmp/body 2>/dev/null)"
  rm -f /tmp/body
}
status_of() { get "$@" | cut -d' ' -f1; }
# The platform, virtualization and identifier fields of a status document.
facts() {
  grep -o '"\(platform\|platformFamily\|platformVersion\|virtualizationSystem\|virtualizationRole\|hostid\)":"[^"]*"'
}
mounts() { grep -o '"mount":"[^"]*"' | sort; }
# The children the agent has reaped so far leave their page faults in
# cminflt (field 11 of /proc/PID/stat): zero while it never started one.
child_faults() { sed 's/.*) //' "/proc/$1/stat" | cut -d' ' -f9; }
journal_since() { journalctl --sync; journalctl -q -u brisvane.service -o cat --after-cursor="$1"; }
cursor() { journalctl -q -u brisvane.service -n 0 --show-cursor | sed -n 's/^-- cursor: //p'; }
wait_for() { # SECONDS COMMAND...: until the command succeeds
  t=$1; shift
  while [ "$t" -gt 0 ]; do "$@" && return 0; sleep 1; t=$((t - 1)); done
  return 1
}

# A mount point below a directory only its owner (root) may search; its
# filesystem is the root's, so it is listed with a size when it is read.
mkdir -p -m 0700 /var/lib/bv-private/inner
mount --bind /var/tmp /var/lib/bv-private/inner

# --- after boot
check_eq "unit active after boot" active "$(systemctl is-active brisvane.service)"
check_eq "unit type" notify "$(prop Type)"
check_eq "runs as" brisvane "$(stat -c %U "/proc/$(prop MainPID)")"
journalctl --sync
startup=$(journalctl -q -u brisvane.service -o cat)
for line in "Api port: $port" "Api key: ***"; do
  echo "$startup" | grep -qxF "$line" && ok "journal has [$line]" || fail "journal lacks [$line]"
done

# --- readiness: `systemctl start` returns once the port accepts, so the
# first connection right after it must be answered, every time.
for round in 1 2 3; do
  systemctl stop brisvane.service
  systemctl start brisvane.service
  check_eq "answer right after start (round $round)" 200 "$(status_of /mtr)"
done

# --- answers and the journal
pid=$(prop MainPID)
mark=$(cursor)
answers=""
for i in 1 2 3; do answers="$answers$(status_of /stat) "; done
check_eq "three status requests" "200 200 200 " "$answers"
document=$(get /stat)
# Every member, in key order, and the envelope around them.
members=$(echo "$document" | grep -o '"\(cpu\|disk\|disks\|host\|mem\|net\|walled\)":[{[tf]' | tr '\n' ' ')
check_eq "status document members" '"cpu":{ "disk":{ "disks":[ "host":{ "mem":{ "net":{ "walled":f ' "$members"
check_eq "status document envelope" '200 {"data":{ ,"success":true}' \
  "$(echo "$document" | cut -c1-13) ,$(echo "$document" | sed 's/.*,//')"
check_eq "wrong key" '500 {"data":"Api key Incorrect","success":false}' "$(get /stat wrong-key)"
unit_journal=$(journal_since "$mark")
echo "$unit_journal" | grep -qxF "请求头密钥: [***], 查询密钥: [], 配置密钥: [***]" &&
  ok "journal has the key lines" || fail "journal lacks the key line: $unit_journal"
check_eq "key in clear anywhere in the journal" 0 "$(journalctl -q -o cat | grep -cF "$key")"
check_eq "children started by status requests (their page faults)" 0 "$(child_faults "$pid")"

# --- the same agent outside the unit: root, every capability, the default
# search path (lsb_release on it), on the same tree
/usr/bin/brisvane -port 8081 -key "$key" > /tmp/unconfined.out 2>&1 &
free_pid=$!
wait_for 10 sh -c "curl -s -o /dev/null http://127.0.0.1:8081/" || fail "unconfined agent did not start"
for i in 1 2 3; do status_of /stat "$key" http://127.0.0.1:8081 > /dev/null; done
free_document=$(get /stat "$key" http://127.0.0.1:8081)
[ "$(child_faults "$free_pid")" -gt 0 ] && ok "unconfined run starts lsb_release (the child check can fail)" ||
  fail "unconfined run started no child: the child check proves nothing"
kill "$free_pid"
unit_failures=$(echo "$unit_journal" | grep '^获取分区' | sort -u)
free_failures=$(grep '^获取分区' /tmp/unconfined.out | sort -u)
check_eq "partition failure lines not written outside the unit" "" \
  "$(printf '%s\n' "$unit_failures" | grep . | grep -vxF "$(printf '%s\n' "$free_failures")")"
info "partition failure lines: unit [$unit_failures], outside [$free_failures]"
check_eq "platform, virtualization, host id as outside the unit" \
  "$(echo "$free_document" | facts)" "$(echo "$document" | facts)"
check_eq "partitions as outside the unit" "$(echo "$free_document" | mounts)" "$(echo "$document" | mounts)"
echo "$document" | mounts | grep -qxF '"mount":"/var/lib/bv-private/inner"' &&
  ok "mount below an owner-only directory listed" || fail "mount below an owner-only directory missing"
info "facts: $(echo "$document" | facts | tr '\n' ' ')"

# --- search path
path=$(tr '\0' '\n' < "/proc/$pid/environ" | sed -n 's/^PATH=//p')
check_eq "search path" /usr/lib/brisvane/path "$path"
check_eq "df on it" /usr/lib/brisvane/path/df "$(PATH=$path command -v df)"
check_eq "lsb_release on it" "" "$(PATH=$path command -v lsb_release)"
[ -x /usr/bin/lsb_release ] && ok "lsb_release is installed (so leaving it out means something)" ||
  fail "lsb_release not installed in the tree"

# --- confinement facts, for the record
info "/proc/1/environ for the agent's user and capability: $(setpriv --reuid=brisvane --regid=brisvane \
  --clear-groups --inh-caps=+dac_read_search --ambient-caps=+dac_read_search \
  head -c 0 /proc/1/environ 2>&1 || true)"
mkdir -p /var/lib/bv-sys/class/dmi/id
echo 4C4C4544-0042-3510-8052-B4C04F4E3432 > /var/lib/bv-sys/class/dmi/id/product_uuid
chmod 0400 /var/lib/bv-sys/class/dmi/id/product_uuid
mkdir -p /run/systemd/system/brisvane.service.d
printf '[Service]\nEnvironment=HOST_SYS=/var/lib/bv-sys\n' > /run/systemd/system/brisvane.service.d/dmi.conf
systemctl daemon-reload
systemctl restart brisvane.service
case $(get /stat) in
  *'"hostid":"4c4c4544-0042-3510-8052-b4c04f4e3432"'*) ok "root-only DMI identifier read" ;;
  *) fail "root-only DMI identifier not read: $(get /stat | facts | tr '\n' ' ')" ;;
esac
rm /run/systemd/system/brisvane.service.d/dmi.conf

# --- only loopback over IPv6: IPv4 gets no answer
printf '[Service]\nIPAddressDeny=any\nIPAddressAllow=::1\n' > /run/systemd/system/brisvane.service.d/ip.conf
systemctl daemon-reload
mark=$(cursor)
systemctl restart brisvane.service
v4=$(status_of /mtr)
v6=$(status_of /mtr "$key" "http://[::1]:$port")
firewall=$(journalctl -q -o cat --after-cursor="$mark" | grep -i "BPF.*firewall\|firewall.*BPF" | head -n 1)
if [ -n "$firewall" ]; then
  echo "SKIP: IPAddressDeny: systemd cannot filter with BPF here ($firewall; 127.0.0.1 $v4, [::1] $v6)"
else
  check_eq "IPAddressDeny=any, IPAddressAllow=::1: 127.0.0.1 and [::1]" "000 200" "$v4 $v6"
fi
rm /run/systemd/system/brisvane.service.d/ip.conf
systemctl daemon-reload
systemctl restart brisvane.service

# --- restarts
before=$(prop NRestarts)
old=$(prop MainPID)
systemctl kill -s KILL brisvane.service
restarted() { [ "$(systemctl is-active brisvane.service)" = active ] && [ "$(prop MainPID)" != "$old" ]; }
wait_for 30 restarted && ok "restarted after SIGKILL" || fail "not restarted after SIGKILL: $(systemctl is-active brisvane.service)"
check_eq "restart count after SIGKILL" $((before + 1)) "$(prop NRestarts)"
check_eq "answers after the restart" 200 "$(status_of /mtr)"

cp /etc/brisvane/brisvane.yaml /tmp/brisvane.yaml
printf 'port: "8080"\n' > /etc/brisvane/brisvane.yaml
systemctl restart brisvane.service 2> /dev/null && fail "start with a broken configuration succeeded"
check_eq "exit status with a broken configuration" 2 "$(prop ExecMainStatus)"
before=$(prop NRestarts)
sleep 7  # past RestartSec
check_eq "not restarted (state, restarts)" "failed $before" "$(systemctl is-active brisvane.service) $(prop NRestarts)"
cp /tmp/brisvane.yaml /etc/brisvane/brisvane.yaml
systemctl reset-failed brisvane.service
systemctl start brisvane.service

# --- TLS under the unit: the package's module is loaded when `tls` is set
# (and only then), its key read as root's 0600 file through the capability.
maps_tls() { grep -c 'brisvane-tls\.so\|libssl\|libcrypto' "/proc/$1/maps"; }
check_eq "TLS libraries mapped without tls" 0 "$(maps_tls "$(prop MainPID)")"
mkdir -p -m 0755 /etc/brisvane/tls
install -m 0644 /srv/check/tls-cert.pem /etc/brisvane/tls/cert.pem
install -m 0600 /srv/check/tls-key.pem /etc/brisvane/tls/key.pem
cp /etc/brisvane/brisvane.yaml /tmp/brisvane.yaml
printf 'tls:\n  cert_file: /etc/brisvane/tls/cert.pem\n  key_file: /etc/brisvane/tls/key.pem\n' \
  >> /etc/brisvane/brisvane.yaml
systemctl restart brisvane.service
check_eq "/mtr over TLS, the certificate checked" 200 \
  "$(status_of /mtr "$key" "https://localhost:$port" --cacert /etc/brisvane/tls/cert.pem)"
check_eq "plain HTTP to the TLS port" 400 "$(status_of /mtr)"
[ "$(maps_tls "$(prop MainPID)")" -gt 0 ] && ok "TLS libraries mapped with tls" ||
  fail "TLS served, but no TLS library mapped: $(grep -c . "/proc/$(prop MainPID)/maps") mappings"
cp /tmp/brisvane.yaml /etc/brisvane/brisvane.yaml
systemctl restart brisvane.service

# --- the route test under the unit's confinement: UDP probes and the
# kernel's ICMP errors on their socket need no capability, and pass the
# unit's address-family and system-call filters.
cp /etc/brisvane/brisvane.yaml /tmp/brisvane.yaml
printf 'network_tests:\n  mtr: true\n  targets: [127.0.0.0/8]\n' >> /etc/brisvane/brisvane.yaml
systemctl restart brisvane.service
mark=$(cursor)
trace=$(get '/mtr?host=127.0.0.1&count=2')
head='200 {"data":{"address":"127.0.0.1",'
check_eq "/mtr of 127.0.0.1 under the unit: status, address" "$head" "$(echo "$trace" | cut -c1-${#head})"
check_eq "/mtr of 127.0.0.1 under the unit: one hop, both probes answered" \
  '"hop":1 "received":2,"sent":2' \
  "$(echo "$trace" | grep -o '"hop":[0-9]*\|"received":[0-9]*,"sent":[0-9]*' | tr '\n' ' ' | sed 's/ $//')"
journal_since "$mark" | grep -qxF "网络测试: [/mtr], 目标: [127.0.0.1], 地址: [127.0.0.1], 结果: [ok: 1 hop, the path ends there]" &&
  ok "journal has the route test's line" || fail "journal lacks the route test's line: $(journal_since "$mark")"
check_eq "/mtr of ::1, outside the targets" 403 "$(status_of '/mtr?host=::1&count=1')"
cp /tmp/brisvane.yaml /etc/brisvane/brisvane.yaml
systemctl restart brisvane.service

# --- a FUSE mount whose server never answers: the agent's statfs helper
# waits on it, and once signalled its wait cannot be ended by any signal;
# it stays in the unit's cgroup. A restart must come back at once all the
# same, not after systemd has waited out its stop timeouts (90 s after
# SIGTERM and 90 s after SIGKILL by default: 181 s measured).
helpers() { # STATE-PATTERN: the agent's statfs helpers in such a state
  for f in /proc/[0-9]*/cmdline; do
    tr '\0' ' ' < "$f" 2> /dev/null | grep -q -- '--brisvane-statfs-helper-role' || continue
    d=${f%/cmdline}
    sed 's/.*) //' "$d/stat" 2> /dev/null | cut -d' ' -f1 | grep -qx "$1" && echo "${d#/proc/}"
  done
}
in_fuse_call() { # a helper waiting for the FUSE server's answer
  for p in $(helpers '[SD]'); do grep -q 'fuse\|request_wait' "/proc/$p/wchan" 2> /dev/null && return 0; done
  return 1
}
unkillable() { [ -n "$(helpers D)" ]; }
none_unkillable() { [ -z "$(helpers D)" ]; }
answers() { [ "$(status_of /mtr)" = 200 ]; }
if [ ! -x /srv/check/hang_fuse ] || [ ! -c /dev/fuse ]; then
  echo "SKIP: hung FUSE mount and restart: no hang_fuse or /dev/fuse in the container"
else
  mkdir -p /var/lib/bv-hung
  /srv/check/hang_fuse /var/lib/bv-hung > /tmp/hang_fuse.log 2>&1 &
  fuse_pid=$!
  if ! wait_for 10 grep -q ready /tmp/hang_fuse.log; then
    fail "hang_fuse did not mount: $(cat /tmp/hang_fuse.log)"
  else
    # Given up on after 5 s; its helper stays in the call.
    status_of /stat "$key" "$url" -m 20 > /dev/null
    wait_for 10 in_fuse_call && ok "a statfs helper waits on the hung mount" ||
      fail "no statfs helper waits on the hung mount"
    began=$(date +%s%N)
    timeout 100 systemctl restart brisvane.service
    wait_for 100 answers
    took=$((($(date +%s%N) - began) / 1000000))
    [ "$took" -lt 30000 ] && ok "restart with a helper stuck: the port answers again after $took ms" ||
      fail "restart with a helper stuck: the port answered again only after $took ms"
    # What makes the case: the old helper is still there, and nothing ends it.
    unkillable && ok "the old agent's helper stays, unkillable ($(helpers D | tr '\n' ' '))" ||
      fail "no helper was left unkillable: the restart proves nothing"
    # The server goes: its connection is aborted, and the stuck call returns.
    kill -KILL "$fuse_pid"
    umount -l /var/lib/bv-hung 2> /dev/null
    wait_for 10 none_unkillable
    check_eq "no helper stuck once the server is gone" "" "$(helpers D)"
  fi
fi

# --- exposure
systemd-analyze security --no-pager brisvane.service > /srv/results/security.txt 2>&1
score=$(sed -n 's/.*Overall exposure level for brisvane.service: \([0-9.]*\).*/\1/p' /srv/results/security.txt)
awk -v s="$score" 'BEGIN { exit !(s != "" && s <= 4.0) }' && ok "exposure $score <= 4.0" ||
  fail "exposure [$score] above 4.0"

echo "$failures failure(s)"
# Ends the container with that status.
systemctl --no-block exit "$failures"
exit "$failures"
