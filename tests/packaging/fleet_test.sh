#!/bin/sh
# The fleet recipe end to end on loopback: Debian's Prometheus with the
# shipped configuration and alerting rules scrapes two agents directly,
# over TLS, checking their certificate against the CA's, with the bearer
# key from its key file; one agent goes away and its alert must fire. A
# third job scrapes with a CA that did not sign the agents' certificate and
# must fail. A fourth scrapes agent1 through a small recording proxy, which
# shows that Prometheus asks for gzip and gets it. Certificates are made
# here with openssl. Prometheus listens on 127.0.0.1 only; the agents, which
# listen on all local addresses, are asked only there. The whole test has
# one time budget: every wait ends at the budget's end at the latest, and
# every process started is ended by then. Skipped without Prometheus.
# Usage: fleet_test.sh AGENT_BINARY CONTRIB_DIR
agent=$1
contrib=$2

. "$(dirname "$0")/lib.sh"

command -v prometheus > /dev/null || skip "prometheus not installed"
command -v python3 > /dev/null || skip "python3 (to find free ports) not installed"
command -v openssl > /dev/null || skip "openssl (to make certificates) not installed"

budget=90
deadline=$(($(date +%s) + budget))

# Four free loopback ports: two agents, Prometheus, the recording proxy.
set -- $(python3 -c '
import socket
socks = [socket.socket() for _ in range(4)]
for s in socks: s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in socks])')
agent1_port=$1 agent2_port=$2 prometheus_port=$3 proxy_port=$4

pids=""
on_exit() {
  for pid in $pids; do kill "$pid" 2> /dev/null; done
  for pid in $pids; do wait "$pid" 2> /dev/null; done
}
left() { echo $((deadline - $(date +%s))); }
# Every process ends with the budget (and a little more, so the last check
# still finds it) even if this script is killed.
start() { # LOG COMMAND...
  log=$1
  shift
  timeout $(($(left) + 5)) "$@" > "$log" 2>&1 &
  last_pid=$!
  pids="$pids $last_pid"
}

# wait_for COMMAND...: retry COMMAND every 0.5 s until it succeeds, at most
# until the budget ends.
wait_for() {
  while ! "$@" > /dev/null 2>&1; do
    [ "$(left)" -gt 0 ] || return 1
    sleep 0.5
  done
}

# A CA, a server certificate it signs for 127.0.0.1 (the address the
# targets use, as an IP subjectAltName), and a stranger CA that signed
# nothing of the agents'.
if ! (
  cd "$scratch" && set -e
  newkey() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1"; }
  for ca in ca stranger-ca; do
    newkey $ca.key
    openssl req -x509 -new -key $ca.key -subj "/CN=fleet $ca" -days 2 -out $ca.pem
  done
  newkey server.key
  openssl req -new -key server.key -subj "/CN=127.0.0.1" -out server.csr
  printf 'subjectAltName=IP:127.0.0.1\n' > server.ext
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial 0x71 -days 2 \
    -extfile server.ext -out server.pem
) > "$scratch/openssl.log" 2>&1; then
  cat "$scratch/openssl.log" >&2
  fail "openssl could not make the certificates"
  finish
fi

# Two agents with TLS, the metrics on and one key for the fleet.
for n in 1 2; do
  eval port=\$agent${n}_port
  printf 'key: "fleet key"\nport: %s\nmetrics: true\ntls:\n  cert_file: %s\n  key_file: %s\n' \
    "$port" "$scratch/server.pem" "$scratch/server.key" > "$scratch/agent$n.yaml"
  start "$scratch/agent$n.log" "$agent" -c "$scratch/agent$n.yaml"
  eval agent${n}_pid=\$last_pid
  wait_for curl -s -o /dev/null --cacert "$scratch/ca.pem" "https://127.0.0.1:$port/none" ||
    { cat "$scratch/agent$n.log" >&2; fail "agent $n does not answer on port $port"; finish; }
done

# Plain HTTP in, TLS to agent1 out: each scrape's Accept-Encoding and the
# answer's Content-Encoding, one line each in proxy.log, and the answer's
# bytes passed on as they came.
cat > "$scratch/proxy.py" << 'EOF_PROXY'
import http.client, http.server, ssl, sys
port, agent, ca, log = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
context = ssl.create_default_context(cafile=ca)
class Proxy(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        upstream = http.client.HTTPSConnection("127.0.0.1", agent, context=context, timeout=10)
        asked = {k: v for k, v in self.headers.items()
                 if k.lower() in ("authorization", "accept-encoding")}
        upstream.request("GET", self.path, headers=asked)
        answer = upstream.getresponse()
        body = answer.read()
        with open(log, "a") as out:
            out.write("asked=%s got=%s status=%d\n" % (self.headers.get("Accept-Encoding", ""),
                      answer.getheader("Content-Encoding", ""), answer.status))
        self.send_response(answer.status)
        for name in ("Content-Type", "Content-Encoding", "Vary"):
            if answer.getheader(name):
                self.send_header(name, answer.getheader(name))
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", port), Proxy).serve_forever()
EOF_PROXY
start "$scratch/proxy.out" python3 "$scratch/proxy.py" "$proxy_port" "$agent1_port" \
  "$scratch/ca.pem" "$scratch/proxy.log"

# The shipped configuration and rules, pointed at the two agents; faster
# scrapes and evaluations, a short lookback and no waiting period, so that
# an alert fires in seconds. The job "stranger-ca", appended after the
# shipped job (scrape_configs ends the file), checks agent1 against the
# wrong CA.
printf 'fleet key\n' > "$scratch/brisvane.key"
{ sed -e 's/scrape_interval: 15s/scrape_interval: 1s\n  evaluation_interval: 1s/' \
  -e "s|\"agent1.example:8080\", \"agent2.example:8080\"|\"127.0.0.1:$agent1_port\", \"127.0.0.1:$agent2_port\"|" \
  -e "s|/etc/prometheus/brisvane-rules.yml|$scratch/brisvane-rules.yml|" \
  -e "s|/etc/prometheus/brisvane.key|$scratch/brisvane.key|" \
  -e "s|/etc/prometheus/brisvane-ca.pem|$scratch/ca.pem|" \
  "$contrib/prometheus/prometheus.yml"
  cat << EOF
  - job_name: stranger-ca
    scheme: https
    tls_config:
      ca_file: $scratch/stranger-ca.pem
    authorization:
      type: Bearer
      credentials_file: $scratch/brisvane.key
    static_configs:
      - targets: ["127.0.0.1:$agent1_port"]
  - job_name: through-proxy
    authorization:
      type: Bearer
      credentials_file: $scratch/brisvane.key
    static_configs:
      - targets: ["127.0.0.1:$proxy_port"]
EOF
} > "$scratch/prometheus.yml"
sed -e 's/for: [0-9]*m/for: 1s/' "$contrib/prometheus/brisvane-rules.yml" \
  > "$scratch/brisvane-rules.yml"
start "$scratch/prometheus.log" prometheus --config.file="$scratch/prometheus.yml" \
  --web.listen-address=127.0.0.1:$prometheus_port --storage.tsdb.path="$scratch/tsdb" \
  --query.lookback-delta=3s
api="http://127.0.0.1:$prometheus_port/api/v1"

# query PROMQL: the answer's JSON in $scratch/query.json.
query() {
  curl -sfG "$api/query" --data-urlencode "query=$1" > "$scratch/query.json"
}
# holds PROMQL INSTANCE...: the query's answer names every instance given.
holds() {
  q=$1
  shift
  query "$q" || return 1
  for instance in "$@"; do
    grep -q "\"instance\":\"$instance\"" "$scratch/query.json" || return 1
  done
}
agent1=127.0.0.1:$agent1_port
agent2=127.0.0.1:$agent2_port

# Both agents scraped with the key and their figures stored.
if ! wait_for holds 'up{job="brisvane"} == 1' "$agent1" "$agent2"; then
  tail -n 20 "$scratch/prometheus.log" >&2
  fail "Prometheus does not scrape both agents: $(cat "$scratch/query.json")"
  finish
fi
for family in brisvane_cpu_seconds_total 'brisvane_network_receive_bytes_total{device="lo"}' \
  'brisvane_network_transmit_packets_total{device="lo"}' brisvane_memory_total_bytes \
  brisvane_root_filesystem_size_bytes brisvane_root_filesystem_avail_bytes brisvane_host_info \
  brisvane_context_switches_total brisvane_procs_running brisvane_load1 \
  brisvane_vmstat_pgfault_total 'brisvane_filesystem_avail_bytes{mountpoint="/"}' \
  'brisvane_filesystem_files_free{mountpoint="/"}' 'brisvane_filesystem_readonly{mountpoint="/"}' \
  'brisvane_reading_success{reading="host"} == 1' \
  'brisvane_reading_success{reading="disk_io"} == 1' \
  'brisvane_reading_success{reading="kernel_activity"} == 1'; do
  wait_for holds "$family" "$agent1" "$agent2" ||
    fail "no $family from both agents: $(cat "$scratch/query.json")"
done
# A reading that fails names itself here.
{ query 'brisvane_reading_success{job="brisvane"} == 0' &&
  grep -q '"result":\[\]' "$scratch/query.json"; } ||
  fail "readings failing: $(cat "$scratch/query.json")"

# Scrapes through the proxy: Prometheus asked for gzip, got it, and stored
# the figures of the compressed answer.
proxy=127.0.0.1:$proxy_port
wait_for holds 'brisvane_load1{job="through-proxy"}' "$proxy" ||
  fail "no figures through the proxy: $(cat "$scratch/query.json" "$scratch/proxy.out")"
case $(head -n 1 "$scratch/proxy.log" 2> /dev/null) in
  "asked="*gzip*" got=gzip status=200") ;;
  *) fail "a scrape not answered with gzip: [$(head -n 1 "$scratch/proxy.log" 2> /dev/null)]" ;;
esac

# The README's example queries give an answer for both agents, in range.
in_range() { # PROMQL LOW HIGH: every value of the answer within [LOW, HIGH]
  holds "$1" "$agent1" "$agent2" &&
    python3 -c 'import json, sys
low, high = float(sys.argv[1]), float(sys.argv[2])
values = [float(r["value"][1]) for r in json.load(sys.stdin)["data"]["result"]]
sys.exit(0 if values and all(low <= v <= high for v in values) else 1)' "$2" "$3" < "$scratch/query.json"
}
for check in \
  '1 - sum by (instance) (rate(brisvane_cpu_seconds_total{mode="idle"}[1m])) / sum by (instance) (rate(brisvane_cpu_seconds_total[1m]))|0|1' \
  'sum by (instance) (rate(brisvane_network_receive_bytes_total{device!="lo"}[1m]))|0|1e12' \
  '100 * brisvane_root_filesystem_used_bytes / (brisvane_root_filesystem_used_bytes + brisvane_root_filesystem_avail_bytes)|0|100' \
  'brisvane_load5 / on (instance) count by (instance) (brisvane_cpu_seconds_total{mode="idle"})|0|1e6'; do
  promql=${check%%|*}
  range=${check#*|}
  wait_for in_range "$promql" "${range%|*}" "${range#*|}" ||
    fail "query out of range or unanswered: $promql: $(cat "$scratch/query.json")"
done

# The CA that did not sign agent1's certificate: the scrape fails on it.
if wait_for holds 'up{job="stranger-ca"} == 0' "$agent1"; then
  curl -sf "$api/targets?state=active" > "$scratch/targets.json"
  error=$(python3 -c 'import json, sys
for t in json.load(sys.stdin)["data"]["activeTargets"]:
    if t["labels"]["job"] == "stranger-ca": print(t["lastError"])' < "$scratch/targets.json")
  case $error in
    *"certificate signed by unknown authority"*) ;;
    *) fail "stranger-ca scrape fails for another reason: [$error]" ;;
  esac
else
  fail "agent1 scraped with the wrong CA is not down: $(cat "$scratch/query.json")"
fi

# Right keys write no line: a scrape every second would flood the log.
for n in 1 2; do
  check_eq "agent$n key lines" "" "$(grep -F '密钥' "$scratch/agent$n.log")"
done

# Every rule loaded and evaluated without error.
curl -sf "$api/rules" > "$scratch/rules.json"
check_eq "rules loaded, healthy" \
  "BrisvaneAgentDown:ok BrisvaneRootFilesystemNearlyFull:ok BrisvaneReadingFailing:ok BrisvaneFilesystemUnreadable:ok" \
  "$(python3 -c 'import json, sys
rules = json.load(sys.stdin)["data"]["groups"][0]["rules"]
print(" ".join(r["name"] + ":" + r["health"] for r in rules))' < "$scratch/rules.json")"

# agent2 goes away: the alert names it, not agent1.
kill "$agent2_pid"
if ! wait_for holds 'ALERTS{alertname="BrisvaneAgentDown",alertstate="firing"}' "$agent2"; then
  tail -n 20 "$scratch/prometheus.log" >&2
  fail "no BrisvaneAgentDown alert for agent2: $(cat "$scratch/query.json")"
fi
grep -q "\"instance\":\"$agent1\"" "$scratch/query.json" &&
  fail "BrisvaneAgentDown fires for agent1, which answers: $(cat "$scratch/query.json")"

echo "done with $(left) s of the ${budget} s budget left"
finish
