#!/usr/bin/env bash
# The benchmark suite of the agent: micro-benchmarks of one collection, then
# load on loopback against the built agent and, for comparison, the Debian
# node exporter, each phase bounded in time. Prints a table of medians over
# --runs runs; raw key=value lines are kept in --out.
#
#   bench/run.sh --agent build/brisvane --load build/bench/brisvane-load \
#                --collect build/bench/bench_collect [--floor build/bench/kernel_floor]
#                [--statfs build/bench/statfs_cost]
#                [--runs 3] [--seconds 10]
#                [--roots real|lsbfile|unitpath|both] [--out DIR] [--no-micro] [--doc FILE]
#                [--only metrics]
# The TLS phases need openssl and python3 (bench/tls_load.py).
#
# The results (which commit, how long, the table, the kernel floor, the
# micro-benchmarks) are written to OUT/results.md; with --doc they also
# replace the part between the marker lines of that file (bench/splice.sh).
#
# Roots: "real" reads this machine as it is (on Debian, without an
# /etc/lsb-release, every status request starts /usr/bin/lsb_release);
# "lsbfile" points HOST_ETC at a copy of the release files plus an
# lsb-release file, as an Ubuntu host has, so that no program is started.
# "unitpath" (in "both" too): the real roots with the installed unit's search
# path, a directory holding only a link to df, so that lsb_release is not
# found; 8 clients only, for its CPU per request beside the exporter's.
# The agent with `metrics: true` is scraped on /metrics by 8 clients (real
# roots) beside the exporter, without and with gzip; --only metrics runs
# just that and the exporter.
set -euo pipefail

agent="" load="" collect="" floor="" statfs="" runs=3 seconds=10 roots=both micro=1 doc="" only=""
out="${TMPDIR:-/tmp}/brisvane-bench.$$"
while [ $# -gt 0 ]; do
  case "$1" in
    --agent) agent=$2; shift 2 ;;
    --load) load=$2; shift 2 ;;
    --collect) collect=$2; shift 2 ;;
    --floor) floor=$2; shift 2 ;;
    --statfs) statfs=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --roots) roots=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --no-micro) micro=0; shift ;;
    --doc) doc=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
[ -x "$agent" ] && [ -x "$load" ] || { echo "need --agent and --load" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
exporter=$(command -v prometheus-node-exporter || true)
[ "$only" = metrics ] || command -v wrk >/dev/null || { echo "wrk is missing: bench/setup installs it" >&2; exit 2; }
mkdir -p "$out"
key=bench-key

# Every process we start is remembered by id and stopped on the way out.
started=()
cleanup() {
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
  started=()
}
trap cleanup EXIT INT TERM

free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 20000))
    ss -Htln "sport = :$port" | grep -q . || { echo "$port"; return; }
  done
}

wait_accepting() {  # port; gives up after 5 s
  for _ in $(seq 500); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.01
  done
  echo "nothing accepts on port $1" >&2
  return 1
}

stop() {  # pid
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  local kept=()
  for pid in "${started[@]}"; do [ "$pid" = "$1" ] || kept+=("$pid"); done
  started=("${kept[@]+"${kept[@]}"}")
}

# A copy of the release files with an lsb-release file beside them.
lsb_etc="$out/etc-with-lsb-release"
mkdir -p "$lsb_etc"
for f in debian_version os-release machine-id; do
  [ -e "/etc/$f" ] && cp "/etc/$f" "$lsb_etc/"
done
printf 'DISTRIB_ID=Debian\nDISTRIB_RELEASE=%s\n' "$(cut -d. -f1 /etc/debian_version 2>/dev/null)" \
  > "$lsb_etc/lsb-release"

# The unit's search path (packaging/install_files.cmake): df alone.
unit_path="$out/unit-path"
mkdir -p "$unit_path"
ln -sf "$(command -v df)" "$unit_path/df"

env_for() {  # roots
  case "$1" in
    lsbfile) echo "HOST_ETC=$lsb_etc" ;;
    unitpath) echo "PATH=$unit_path" ;;
    *) echo "BRISVANE_BENCH_ROOTS=real" ;;
  esac
}

unitpath_run() {  # run: the 8-client phase under the unit's search path
  local run=$1 file="$out/agent-unitpath.txt" port pid line
  port=$(free_port)
  env "$(env_for unitpath)" "$agent" -port "$port" -key "$key" >/dev/null \
    2>"$out/agent-unitpath.err" &
  pid=$!; started+=("$pid")
  wait_accepting "$port"
  "$load" load --port "$port" --target "/stat?key=$key" --conns 1 --seconds 1.2 >/dev/null
  line=$("$load" load --port "$port" --target "/stat?key=$key" --conns 8 --spread-ms 500 \
    --seconds "$seconds" --timeout 30 --pid "$pid")
  record "$file" "run=$run phase=stat8" "$line"
  stop "$pid"
}

# The 8 scrapers of a /metrics phase, with an uncompressed answer and then,
# as Prometheus asks for it, a gzip one (phase metrics8gz).
scrape_phases() {  # run file port pid target
  local run=$1 file=$2 port=$3 pid=$4 target=$5 line gzip phase
  "$load" load --port "$port" --target "$target" --conns 1 --seconds 1 >/dev/null
  for gzip in "" --gzip; do
    phase=metrics8${gzip:+gz}
    line=$("$load" load --port "$port" --target "$target" --conns 8 --spread-ms 500 \
      --seconds "$seconds" --timeout 30 --pid "$pid" $gzip)
    record "$file" "run=$run phase=$phase" "$line"
  done
}

metrics_run() {  # run: 8 scrapers on /metrics, as the exporter gets them
  local run=$1 port pid
  port=$(free_port)
  printf 'key: %s\nport: %s\nmetrics: true\n' "$key" "$port" >"$out/metrics.yaml"
  "$agent" -c "$out/metrics.yaml" >/dev/null 2>"$out/agent-metrics.err" &
  pid=$!; started+=("$pid")
  wait_accepting "$port"
  scrape_phases "$run" "$out/agent-real.txt" "$port" "$pid" "/metrics?key=$key"
  stop "$pid"
}

record() {  # file prefix line...: appends "prefix key=value..." lines
  local file=$1 prefix=$2; shift 2
  echo "$prefix $*" >>"$file"
}

sample() { "$load" sample --pid "$1"; }

helpers() {  # pid: how many statfs helpers (children of its own name) and their combined PSS
  local name count=0 total=0 child pss
  name=$(cat "/proc/$1/comm")
  for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    [ "$(cat "/proc/$child/comm" 2>/dev/null)" = "$name" ] || continue
    pss=$(awk '/^Pss:/ { print $2 }' "/proc/$child/smaps_rollup" 2>/dev/null) || continue
    count=$((count + 1)); total=$((total + ${pss:-0}))
  done
  echo "helpers=$count helpers_pss_kib=$total"
}

agent_run() {  # roots run
  local which=$1 run=$2 file="$out/agent-$1.txt" port pid line before after
  port=$(free_port)
  local envs; envs=$(env_for "$which")

  line=$(env "$envs" "$load" startup --port "$port" --runs 20 -- "$agent" -port "$port" -key "$key")
  record "$file" "run=$run phase=startup" "$line"

  env "$envs" "$agent" -port "$port" -key "$key" >/dev/null 2>"$out/agent-$which.err" &
  pid=$!; started+=("$pid")
  wait_accepting "$port"
  record "$file" "run=$run phase=idle_start" "$(sample "$pid")"

  url="http://127.0.0.1:$port"
  "$load" load --port "$port" --target "/stat?key=$key" --conns 1 --seconds 1.2 >/dev/null
  sleep 2
  record "$file" "run=$run phase=idle_served" "$(sample "$pid")"

  # Independent pollers start at random moments: spread the clients' starts
  # over one window. In step, all of them ask at the same instant.
  line=$("$load" load --port "$port" --target "/stat?key=$key" --conns 8 --spread-ms 500 \
    --seconds "$seconds" --timeout 30 --pid "$pid")
  record "$file" "run=$run phase=stat8" "$line"
  line=$("$load" load --port "$port" --target "/stat?key=$key" --conns 100 --spread-ms 500 \
    --seconds "$seconds" --timeout 30 --pid "$pid")
  record "$file" "run=$run phase=stat100" "$line"
  line=$("$load" load --port "$port" --target "/stat?key=$key" --conns 100 \
    --seconds "$seconds" --timeout 30 --pid "$pid")
  record "$file" "run=$run phase=stat100step" "$line"

  line=$("$load" load --port "$port" --target "/stat?key=$key" --conns 2000 --burst \
    --timeout 30 --pid "$pid")
  record "$file" "run=$run phase=burst2000" "$line"
  local burst_end=$EPOCHREALTIME
  record "$file" "run=$run phase=after_burst" \
    "$("$load" settle --pid "$pid" --below-kib 8192 --within 10)"
  # The helpers 3 s after the burst (later when settling took longer).
  sleep "$(awk -v e="$burst_end" -v n="$EPOCHREALTIME" 'BEGIN { w = 3 - (n - e); print w > 0 ? w : 0 }')"
  record "$file" "run=$run phase=helpers_after_burst" \
    "$(helpers "$pid") at_s=$(awk -v e="$burst_end" -v n="$EPOCHREALTIME" 'BEGIN { printf "%.1f", n - e }')"

  before=$(sample "$pid")
  wrk -t2 -c64 -d"${seconds}s" --latency -s "$here/wrk_report.lua" \
    "$url/mtr?key=$key&host=127.0.0.1" >"$out/wrk-$which-$run.txt"
  after=$(sample "$pid")
  line=$(grep '^wrk ' "$out/wrk-$which-$run.txt" | cut -d' ' -f2-)
  record "$file" "run=$run phase=mtr64" "$line $(cpu_per_request "$before" "$after" "$line")"

  sleep 3
  record "$file" "run=$run phase=idle_end" "$(sample "$pid")"

  if [ "$which" = lsbfile ]; then
    # Half-open connections (the start of a head, then nothing): 4000, under
    # the agent's cap of 4096 so that a status request still finds a seat,
    # held past its 30 s head deadline; then 10000, more than the cap.
    line=$("$load" halfopen --port "$port" --conns 4000 --target "/stat?key=$key" --pid "$pid" \
      --hold-seconds 32)
    record "$file" "run=$run phase=halfopen" "$line"
    line=$("$load" halfopen --port "$port" --conns 10000 --target "/stat?key=$key" --pid "$pid")
    record "$file" "run=$run phase=halfopen_past_cap" "$line"
  fi
  stop "$pid"
}

value() {  # key line
  echo "$2" | tr ' ' '\n' | sed -n "s/^$1=//p" | head -1
}

cpu_per_request() {  # before after wrk-line
  local requests; requests=$(value requests "$3")
  awk -v b="$(value cpu_ms "$1")" -v a="$(value cpu_ms "$2")" -v n="$requests" \
    'BEGIN { printf "cpu_ms_per_req=%.4f", (n > 0 ? (a - b) / n : 0) }'
}

# A CA and a P-256 pair for localhost, made once; the agent's TLS phases
# use them (python3's ssl module is the client, for plain HTTP too, so
# that the three rows differ only in what the agent does).
tls_files() {
  local dir="$out/tls"
  [ -s "$dir/server.pem" ] && return 0
  mkdir -p "$dir"
  (cd "$dir" &&
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key \
      -out ca.pem -days 2 -subj /CN=bench-ca &&
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key \
      -out server.csr -subj /CN=localhost &&
    printf 'subjectAltName=DNS:localhost\n' > server.ext &&
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial 1 -days 2 \
      -extfile server.ext -out server.pem) >/dev/null 2>&1
}

tls_phase() {  # run mode port pid: a warm-up, then 8 pollers (tls_load.py)
  local line
  "$here/tls_load.py" --port "$3" --pid "$4" --key "$key" --mode "$2" --ca "$out/tls/ca.pem" \
    --conns 1 --seconds 1.2 >/dev/null
  line=$("$here/tls_load.py" --port "$3" --pid "$4" --key "$key" --mode "$2" \
    --ca "$out/tls/ca.pem" --conns 8 --seconds "$seconds")
  record "$out/agent-lsbfile.txt" "run=$1 phase=tls_${2}8" "$line"
}

tls_run() {  # run: 8 status pollers, plain, TLS keep-alive, a TLS handshake per request
  local run=$1 port pid
  tls_files
  port=$(free_port)
  env "$(env_for lsbfile)" "$agent" -port "$port" -key "$key" >/dev/null 2>>"$out/agent-tls.err" &
  pid=$!; started+=("$pid")
  wait_accepting "$port"
  tls_phase "$run" plain "$port" "$pid"
  stop "$pid"
  port=$(free_port)
  printf 'key: %s\nport: %s\ntls:\n  cert_file: %s\n  key_file: %s\n' "$key" "$port" \
    "$out/tls/server.pem" "$out/tls/server.key" > "$out/tls/brisvane.yaml"
  env "$(env_for lsbfile)" "$agent" -c "$out/tls/brisvane.yaml" >/dev/null 2>>"$out/agent-tls.err" &
  pid=$!; started+=("$pid")
  wait_accepting "$port"
  tls_phase "$run" keepalive "$port" "$pid"
  tls_phase "$run" handshake "$port" "$pid"
  # 1000 idle keep-alive pollers: what an open TLS connection holds between
  # requests. It varies from run to run with the allocator and scheduling.
  record "$out/agent-lsbfile.txt" "run=$run phase=tls_pollers1000" \
    "$("$here/tls_load.py" --port "$port" --pid "$pid" --key "$key" --mode pollers \
        --ca "$out/tls/ca.pem" --conns 1000 --target /mtr)"
  stop "$pid"
}

exporter_run() {  # run
  local run=$1 file="$out/exporter.txt" port pid line
  port=$(free_port)
  "$exporter" --web.listen-address="127.0.0.1:$port" >/dev/null 2>"$out/exporter.err" &
  pid=$!; started+=("$pid")
  wait_accepting "$port"
  record "$file" "run=$run phase=idle_start" "$(sample "$pid")"
  "$load" load --port "$port" --target /metrics --conns 1 --seconds 1 >/dev/null
  sleep 2
  record "$file" "run=$run phase=idle_served" "$(sample "$pid")"
  scrape_phases "$run" "$file" "$port" "$pid" /metrics
  stop "$pid"
}

load_at_start=$(cut -d' ' -f1 /proc/loadavg)
echo "brisvane benchmarks: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), output in $out"

[ "$only" != metrics ] || micro=0
if [ "$micro" = 1 ] && [ -x "$collect" ]; then
  echo; echo "== one collection, in process (real roots; CPU = this thread only) =="
  # Each iteration with lsb_release takes 20-40 ms: shorter runs keep this part to minutes.
  "$collect" --benchmark_min_time=0.2 --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
    --benchmark_display_aggregates_only=true 2>/dev/null | grep -E '^(Benchmark|-+$|BM_.*_median)' \
    | tee "$out/micro-real.txt"
  echo; echo "== the same with an lsb-release file (no program started) =="
  HOST_ETC="$lsb_etc" "$collect" --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true --benchmark_display_aggregates_only=true \
    2>/dev/null | grep -E '^(Benchmark|-+$|BM_.*_median)' | tee "$out/micro-lsbfile.txt"
fi

if [ "$micro" = 1 ] && [ -x "$floor" ]; then
  echo; echo "== the kernel's share alone, at the rates of the 8- and 100-client phases =="
  # The same files, directory, statfs, uname and sysinfo calls as one
  # collection (lsb-release file roots), nothing else; one wake each.
  for rate in 16 190; do HOST_ETC="$lsb_etc" "$floor" "$rate" 10; done | tee "$out/kernel-floor.txt"
fi

if [ "$micro" = 1 ] && [ -x "$statfs" ]; then
  echo; echo "== the statfs calls of a request through the helper process, against direct calls =="
  # Caller's and helper's CPU together, at the rates of the 8- and 100-client phases.
  for rate in 16 190; do "$statfs" "$rate" 10; done | tee "$out/statfs-cost.txt"
fi

case "$roots" in both) root_list="real lsbfile unitpath" ;; *) root_list=$roots ;; esac
[ "$only" != metrics ] || root_list=real
for run in $(seq "$runs"); do
  if [ "$only" != metrics ]; then
    for which in $root_list; do
      echo "run $run/$runs: agent, $which roots" >&2
      if [ "$which" = unitpath ]; then unitpath_run "$run"; else agent_run "$which" "$run"; fi
    done
    echo "run $run/$runs: agent over TLS, lsbfile roots" >&2
    tls_run "$run"
  fi
  echo "run $run/$runs: agent, /metrics" >&2
  metrics_run "$run"
  if [ -n "$exporter" ]; then
    echo "run $run/$runs: node exporter" >&2
    exporter_run "$run"
  fi
done

"$here/table.sh" "$out" $(echo "$root_list" | sed 's/ *unitpath//') > "$out/table.md"
echo; cat "$out/table.md"

# What the figures belong to, then the figures themselves, as the document shows them.
commit=$(git -C "$here" rev-parse --short HEAD 2>/dev/null || echo unknown)
# The document this run writes into does not count as a change to what was measured.
git -C "$here/.." diff --quiet HEAD -- . ':!docs/benchmarks.md' 2>/dev/null ||
  commit="$commit with uncommitted changes"
{
  echo "Measured by \`bench/run.sh\` ($runs runs, phases of $seconds s) at commit $commit," \
    "$(date -u '+%Y-%m-%d %H:%M UTC'): $(nproc) cores, load average $load_at_start at the start;" \
    "the suite took $(( (SECONDS + 30) / 60 )) min (building not included). Medians of the runs;" \
    "\"met\" and \"missed\" judge the median against the target; \"-\" where a phase does not" \
    "apply to the exporter or did not run."
  echo; cat "$out/table.md"
  if [ -s "$out/kernel-floor.txt" ]; then
    echo; echo "The kernel floor (\`kernel_floor RATE 10\`, lsb-release file roots):"
    echo; sed 's/^/    /' "$out/kernel-floor.txt"
  fi
  if [ -s "$out/statfs-cost.txt" ]; then
    echo; echo "The statfs calls of one request, direct and through the helper (\`statfs_cost RATE 10\`):"
    echo; sed 's/^/    /' "$out/statfs-cost.txt"
  fi
  for which in real lsbfile; do
    [ -s "$out/micro-$which.txt" ] || continue
    echo; echo "One collection in process, $which roots (medians of 3 repetitions):"
    echo; echo '```'; cat "$out/micro-$which.txt"; echo '```'
  done
} > "$out/results.md"
if [ -n "$doc" ]; then
  "$here/splice.sh" "$doc" "$out/results.md"
  echo "results written into $doc" >&2
fi
