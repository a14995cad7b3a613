#!/bin/sh
# The fleet recipe end to end on loopback: two agents, collectd with the
# shipped configuration polling both, and (when installed) Prometheus
# scraping collectd with the shipped alerting rules, one of which must fire
# when an agent goes away. collectd and Prometheus listen on 127.0.0.1 only; the
# agents, which listen on all local addresses, are asked only there. Every
# process is bounded in time. Skipped without collectd.
# Usage: fleet_test.sh AGENT_BINARY CONTRIB_DIR
agent=$1
contrib=$2

command -v collectd > /dev/null || { echo "SKIP: collectd not installed"; exit 77; }
for plugin in curl_json write_prometheus; do
  so=/usr/lib/collectd/$plugin.so
  [ -f "$so" ] || { echo "SKIP: collectd has no $plugin plugin"; exit 77; }
  missing=$(ldd "$so" | grep 'not found')
  [ -z "$missing" ] || { echo "SKIP: the $plugin plugin lacks libraries: $missing"; exit 77; }
done
command -v python3 > /dev/null || { echo "SKIP: python3 (to find free ports) not installed"; exit 77; }

. "$(dirname "$0")/lib.sh"

# Four free loopback ports: two agents, collectd's exporter, Prometheus.
set -- $(python3 -c '
import socket
socks = [socket.socket() for _ in range(4)]
for s in socks: s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in socks])')
agent1_port=$1 agent2_port=$2 exporter_port=$3 prometheus_port=$4

pids=""
on_exit() {
  for pid in $pids; do kill "$pid" 2> /dev/null; done
  for pid in $pids; do wait "$pid" 2> /dev/null; done
}
# Every process is bounded in time even if this script is killed.
start() { # LOG COMMAND...
  log=$1
  shift
  timeout 60 "$@" > "$log" 2>&1 &
  last_pid=$!
  pids="$pids $last_pid"
}

# wait_for SECONDS COMMAND...: retry COMMAND every 0.5 s until it succeeds.
wait_for() {
  tries=$(($1 * 2))
  shift
  while ! "$@" > /dev/null 2>&1; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.5
  done
}

# Two agents with their own keys.
for n in 1 2; do
  eval port=\$agent${n}_port
  printf 'key: "key-%s"\nport: %s\n' "$n" "$port" > "$scratch/agent$n.yaml"
  start "$scratch/agent$n.log" "$agent" -c "$scratch/agent$n.yaml"
  eval agent${n}_pid=\$last_pid
  wait_for 10 curl -s -o /dev/null "http://127.0.0.1:$port/none" ||
    { cat "$scratch/agent$n.log" >&2; fail "agent $n does not answer on port $port"; finish; }
done

# The shipped configuration, pointed at the two agents.
sed -e "s|http://agent1.example:8080/|http://127.0.0.1:$agent1_port/|" \
  -e "s|http://agent2.example:8080/|http://127.0.0.1:$agent2_port/|" \
  -e '0,/"key: CHANGE-ME"/s//"key: key-1"/' -e '0,/"key: CHANGE-ME"/s//"key: key-2"/' \
  -e 's/Interval 15/Interval 1/' -e "s/Port \"9103\"/Port \"$exporter_port\"/" \
  "$contrib/collectd/brisvane.conf" > "$scratch/brisvane.conf"
cat > "$scratch/collectd.conf" << CONF
Hostname "collector"
FQDNLookup false
BaseDir "$scratch"
PIDFile "$scratch/collectd.pid"
Interval 1
Include "$scratch/brisvane.conf"
CONF
start "$scratch/collectd.log" collectd -f -C "$scratch/collectd.conf"

metrics=$scratch/metrics
twelve_series() {
  curl -sf http://127.0.0.1:$exporter_port/metrics > "$metrics" &&
    [ "$(grep -c '^collectd_curl_json_.*curl_json="brisvane"' "$metrics")" -eq 12 ]
}
if ! wait_for 15 twelve_series; then
  cat "$scratch/collectd.log" "$metrics" >&2
  fail "collectd did not expose 12 brisvane series"
  finish
fi

# value NAME TYPE AGENT: the exposed value of one series.
value() {
  grep "^collectd_curl_json_$1{curl_json=\"brisvane\",type=\"$2\",instance=\"$3\"} " "$metrics" |
    cut -d' ' -f2
}
for n in 1 2; do
  a=agent$n
  eval port=\$agent${n}_port
  # collectd's requests carried the key in the header, none in the query.
  check_eq "$a key lines" "请求头密钥: [***], 查询密钥: [], 配置密钥: [***]" \
    "$(grep -F '密钥' "$scratch/$a.log" | sort -u)"
  # The root filesystem's size does not move between two readings.
  total=$(curl -s -H "key: key-$n" "http://127.0.0.1:$port/stat" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["data"]["disk"]["total"])')
  check_eq "$a disk_total" "$total" "$(value bytes disk_total $a)"
  for series in "gauge cpu_multi" "percent mem_used" "bytes net_in_per_second" \
    "bytes net_out_per_second" "bytes disk_used"; do
    # shellcheck disable=SC2086
    v=$(value $series $a)
    case $v in
      "" | *[!0-9.e+-]*) fail "$a $series: not a number: [$v]" ;;
    esac
  done
done

if command -v prometheus > /dev/null; then
  # The shipped configuration and rules; faster scrapes and evaluations, a
  # short lookback and no waiting period, so that an alert fires in seconds.
  sed -e 's/scrape_interval: 15s/scrape_interval: 1s\n  evaluation_interval: 1s/' \
    -e "s/127.0.0.1:9103/127.0.0.1:$exporter_port/" \
    -e "s|/etc/prometheus/brisvane-rules.yml|$scratch/brisvane-rules.yml|" \
    "$contrib/prometheus/prometheus.yml" > "$scratch/prometheus.yml"
  sed -e 's/for: [0-9]*m/for: 1s/' "$contrib/prometheus/brisvane-rules.yml" \
    > "$scratch/brisvane-rules.yml"
  start "$scratch/prometheus.log" prometheus --config.file="$scratch/prometheus.yml" \
    --web.listen-address=127.0.0.1:$prometheus_port --storage.tsdb.path="$scratch/tsdb" \
    --query.lookback-delta=3s
  api="http://127.0.0.1:$prometheus_port/api/v1"
  query="$api/query?query=collectd_curl_json_percent%7Btype%3D%22mem_used%22%7D"
  both_agents() {
    curl -sf "$query" > "$scratch/query.json" &&
      grep -q '"instance":"agent1"' "$scratch/query.json" &&
      grep -q '"instance":"agent2"' "$scratch/query.json"
  }
  if ! wait_for 20 both_agents; then
    tail -n 20 "$scratch/prometheus.log" >&2
    fail "Prometheus has no mem_used series for both agents: $(cat "$scratch/query.json")"
  fi

  # Both rules loaded and evaluated without error.
  curl -sf "$api/rules" > "$scratch/rules.json"
  check_eq "rules loaded, healthy" "BrisvaneAgentSilent:ok BrisvaneRootFilesystemNearlyFull:ok" \
    "$(python3 -c 'import json, sys
rules = json.load(sys.stdin)["data"]["groups"][0]["rules"]
print(" ".join(r["name"] + ":" + r["health"] for r in rules))' < "$scratch/rules.json")"

  # agent2 goes away: its series stop, and the alert names it, not agent1.
  kill "$agent2_pid"
  firing="$api/query?query=ALERTS%7Balertname%3D%22BrisvaneAgentSilent%22%2Calertstate%3D%22firing%22%7D"
  agent2_silent() {
    curl -sf "$firing" > "$scratch/alerts.json" &&
      grep -q '"instance":"agent2"' "$scratch/alerts.json"
  }
  if ! wait_for 30 agent2_silent; then
    tail -n 20 "$scratch/prometheus.log" >&2
    fail "no BrisvaneAgentSilent alert for agent2: $(cat "$scratch/alerts.json")"
  fi
  grep -q '"instance":"agent1"' "$scratch/alerts.json" &&
    fail "BrisvaneAgentSilent fires for agent1, which answers: $(cat "$scratch/alerts.json")"
else
  echo "note: prometheus not installed, scrape step not run"
fi

finish
