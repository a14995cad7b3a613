#!/usr/bin/env bash
# Prints the table of medians from the key=value lines that run.sh kept.
# Each of the agent's figures that has a target says whether the median met
# it ("met" or "missed").
#   bench/table.sh OUT_DIR ROOTS...   (ROOTS: real, lsbfile; agent-unitpath.txt
#   adds the rows of the unit's search path)
set -euo pipefail
out=$1; shift
roots=("$@")

median_raw() {  # file phase key [scale]: median over runs, "-" when absent
  [ -f "$1" ] || { echo "-"; return; }
  { grep -E "(^| )phase=$2( |$)" "$1" || true; } | tr ' ' '\n' | sed -n "s/^$3=//p" | sort -g |
    awk -v scale="${4:-1}" '{ v[NR] = $1 * scale }
      END { if (NR == 0) { print "-"; exit }
            m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
            printf "%.17g\n", m }'
}

shown() {  # value [digits]: three significant digits (or more), whole numbers from 100 up
  awk -v m="$1" -v d="${2:-3}" 'BEGIN { if (m == "-") print "-"; else if (m >= 100) printf "%.0f\n", m;
                                        else printf "%." d "g\n", m }'
}

median() { shown "$(median_raw "$@")"; }

verdict() {  # target value: "met", "missed", or nothing when there is no target
  [ -n "$1" ] && [ "$2" != "-" ] || return 0
  awk -v target="$1" -v v="$2" 'BEGIN {
    n = split(target, part, " ")
    if (n == 1) ok = (v + 0 == part[1] + 0)
    else if (part[1] == "<=") ok = (v + 0 <= part[2] + 0)
    else if (part[1] == "<") ok = (v + 0 < part[2] + 0)
    else if (part[1] == ">=") ok = (v + 0 >= part[2] + 0)
    else exit
    print ok ? "met" : "missed" }'
}

cell() {  # target value: the value as shown, and its verdict on the unrounded value
  local judged digits=3 text
  judged=$(verdict "$1" "$2")
  text=$(shown "$2")
  # More digits where the rounded value would seem to say otherwise (4.004 against <= 4).
  while [ "$(verdict "$1" "$text")" != "$judged" ] && [ "$digits" -lt 8 ]; do
    digits=$((digits + 1))
    text=$(shown "$2" "$digits")
  done
  printf ' %-16s |' "$text${judged:+ $judged}"
}

row() {  # label target phase key [scale] [exporter-phase]
  local label=$1 target=$2 phase=$3 key=$4 scale=${5:-1} exporter_phase=${6:-}
  printf '| %-44s | %-14s |' "$label" "$target"
  for which in "${roots[@]}"; do
    cell "$target" "$(median_raw "$out/agent-$which.txt" "$phase" "$key" "$scale")"
  done
  local theirs="-"
  [ -n "$exporter_phase" ] && theirs=$(median "$out/exporter.txt" "$exporter_phase" "$key" "$scale")
  printf ' %-13s |\n' "$theirs"
}

kib=$(awk 'BEGIN { print 1 / 1024 }')
printf '| %-44s | %-14s |' "measure (median of runs)" "target"
for which in "${roots[@]}"; do printf ' %-16s |' "$which"; done
printf ' %-13s |\n' "node exporter"
printf '|%s|%s|' "$(printf -- '-%.0s' {1..46})" "$(printf -- '-%.0s' {1..16})"
for _ in "${roots[@]}"; do printf '%s|' "$(printf -- '-%.0s' {1..18})"; done
printf '%s|\n' "$(printf -- '-%.0s' {1..15})"

row "exec to accepting, ms" "<= 20" startup startup_p50_ms
row "idle RSS at start, MiB" "<= 4" idle_start rss_kib "$kib" idle_start
row "idle RSS after first requests, MiB" "<= 4" idle_served rss_kib "$kib" idle_served
row "8 clients: CPU per request, ms (own)" "<= 0.3" stat8 cpu_ms_per_req 1 metrics8
row "8 clients: CPU per request, ms (children)" "" stat8 child_cpu_ms_per_req 1 metrics8
row "8 clients: latency p50, ms" "" stat8 p50_ms 1 metrics8
row "8 clients: peak RSS, MiB" "" stat8 hwm_kib "$kib" metrics8
row "8 clients: errors" "0" stat8 errors 1 metrics8
ratio_row() {  # node exporter's CPU per scrape over ours per status request, 8 clients
  printf '| %-44s | %-14s |' "8 clients: exporter CPU / ours (with kids)" ">= 20"
  local theirs; theirs=$(median_raw "$out/exporter.txt" metrics8 cpu_ms_per_req)
  for which in "${roots[@]}"; do
    local own kids
    own=$(median_raw "$out/agent-$which.txt" stat8 cpu_ms_per_req)
    kids=$(median_raw "$out/agent-$which.txt" stat8 child_cpu_ms_per_req)
    cell ">= 20" "$(awk -v t="$theirs" -v o="$own" -v k="$kids" \
      'BEGIN { if (t == "-" || o == "-" || o + k == 0) print "-"; else printf "%.17g", t / (o + k) }')"
  done
  printf ' %-13s |\n' ""
}
ratio_row
floor_row() {  # our own CPU per status request over the kernel floor's per collection, 8 clients
  local floor
  # A run without the floor's file (or a test's made-up input) leaves the cell "-".
  floor=$( { sed -n 's/^rate=16 .*cpu_ms_per_collection=\([0-9.]*\).*/\1/p' "$out/kernel-floor.txt" 2>/dev/null || true; } | head -1)
  printf '| %-44s | %-14s |' "8 clients: own CPU / kernel floor" "<= 1.3"
  for which in "${roots[@]}"; do
    local own; own=$(median_raw "$out/agent-$which.txt" stat8 cpu_ms_per_req)
    cell "<= 1.3" "$(awk -v o="$own" -v f="${floor:--}" \
      'BEGIN { if (o == "-" || f == "-" || f == 0) print "-"; else printf "%.17g", o / f }')"
  done
  printf ' %-13s |\n' ""
}
floor_row
unitpath_row() {  # the unit's search path (df only), 8 clients: own + children CPU per request
  local file="$out/agent-unitpath.txt" own kids theirs total
  [ -f "$file" ] || return 0
  own=$(median_raw "$file" stat8 cpu_ms_per_req)
  kids=$(median_raw "$file" stat8 child_cpu_ms_per_req)
  theirs=$(median_raw "$out/exporter.txt" metrics8 cpu_ms_per_req)
  total=$(awk -v o="$own" -v k="$kids" 'BEGIN { if (o == "-") print "-"; else printf "%.17g", o + (k == "-" ? 0 : k) }')
  printf '| %-44s | %-14s |' "8 clients, unit's PATH: CPU/request (all), ms" ""
  cell "" "$total"
  for _ in "${roots[@]:1}"; do printf ' %-16s |' "-"; done
  printf ' %-13s |\n' "$(shown "$theirs")"
  printf '| %-44s | %-14s |' "8 clients, unit's PATH: exporter CPU / ours" ">= 4"
  cell ">= 4" "$(awk -v t="$theirs" -v a="$total" \
    'BEGIN { if (t == "-" || a == "-" || a == 0) print "-"; else printf "%.17g", t / a }')"
  for _ in "${roots[@]:1}"; do printf ' %-16s |' "-"; done
  printf ' %-13s |\n' ""
}
unitpath_row
row "8 scrapers /metrics: CPU per scrape, ms" "" metrics8 cpu_ms_per_req 1 metrics8
row "8 scrapers /metrics: latency p50, ms" "" metrics8 p50_ms 1 metrics8
row "8 scrapers /metrics: answer, KiB" "" metrics8 bytes_per_req "$kib" metrics8
row "8 scrapers /metrics: errors" "0" metrics8 errors 1 metrics8
row "8 scrapers /metrics gzip: CPU per scrape, ms" "" metrics8gz cpu_ms_per_req 1 metrics8gz
row "8 scrapers /metrics gzip: answer, KiB" "" metrics8gz bytes_per_req "$kib" metrics8gz
row "8 scrapers /metrics gzip: errors" "0" metrics8gz errors 1 metrics8gz
metrics_ratio_row() {  # label phase: node exporter's CPU per scrape over ours (own + children)
  local phase=$2
  printf '| %-44s | %-14s |' "$1" ">= 10"
  local theirs; theirs=$(median_raw "$out/exporter.txt" "$phase" cpu_ms_per_req)
  for which in "${roots[@]}"; do
    local own kids
    own=$(median_raw "$out/agent-$which.txt" "$phase" cpu_ms_per_req)
    kids=$(median_raw "$out/agent-$which.txt" "$phase" child_cpu_ms_per_req)
    cell ">= 10" "$(awk -v t="$theirs" -v o="$own" -v k="$kids" \
      'BEGIN { if (t == "-" || o == "-") print "-"; else if (o + (k == "-" ? 0 : k) == 0) print "-";
               else printf "%.17g", t / (o + (k == "-" ? 0 : k)) }')"
  done
  printf ' %-13s |\n' ""
}
metrics_ratio_row "8 scrapers: exporter CPU / ours per scrape" metrics8
metrics_ratio_row "8 scrapers gzip: exporter CPU / ours" metrics8gz
# The same 8 status pollers from one Python client (bench/tls_load.py), so
# that the three differ only in the agent's work: plain HTTP, TLS on
# keep-alive connections, and a full TLS handshake for every request.
row "8 pollers (Python), plain: CPU/request, ms" "" tls_plain8 cpu_ms_per_req 1 metrics8
row "8 pollers, TLS keep-alive: CPU/request, ms" "" tls_keepalive8 cpu_ms_per_req 1 metrics8
row "8 pollers, TLS handshake each: CPU/req, ms" "" tls_handshake8 cpu_ms_per_req 1 metrics8
row "8 pollers, TLS handshake each: errors" "0" tls_handshake8 errors
row "1000 idle TLS pollers: KiB per connection" "" tls_pollers1000 kib_per_conn
row "1000 idle TLS pollers: errors" "0" tls_pollers1000 errors
row "100 clients: latency p50, ms" "<= 505" stat100 p50_ms
row "100 clients: latency p99, ms" "<= 520" stat100 p99_ms
row "100 clients: requests/s" "" stat100 rps
row "100 clients: CPU per request, ms (own)" "<= 0.3" stat100 cpu_ms_per_req
row "100 clients: CPU per request, ms (children)" "" stat100 child_cpu_ms_per_req
row "100 clients: errors" "0" stat100 errors
row "100 in step: latency p50, ms" "" stat100step p50_ms
row "100 in step: latency p99, ms" "" stat100step p99_ms
row "100 in step: CPU per request, ms (own)" "<= 0.3" stat100step cpu_ms_per_req
row "100 in step: errors" "0" stat100step errors
row "2000 at once: answered" "2000" burst2000 requests
row "2000 at once: errors" "0" burst2000 errors
row "2000 at once: latency p50, ms" "" burst2000 p50_ms
row "2000 at once: latency p99, ms" "<= 1000" burst2000 p99_ms
row "2000 at once: peak RSS, MiB" "<= 64" burst2000 hwm_kib "$kib"
row "after the burst: ms until RSS < 8 MiB" "< 10000" after_burst settle_ms
row "3 s after the burst: statfs helpers" "" helpers_after_burst helpers
row "3 s after the burst: helpers' PSS, MiB" "<= 2" helpers_after_burst helpers_pss_kib "$kib"
row "/mtr, wrk -t2 -c64: requests/s" ">= 30000" mtr64 rps
row "/mtr, wrk -t2 -c64: latency p99, ms" "" mtr64 p99_ms
row "/mtr, wrk -t2 -c64: errors" "0" mtr64 errors
row "/mtr, wrk -t2 -c64: CPU per request, ms" "" mtr64 cpu_ms_per_req
row "idle RSS 3 s after all load, MiB" "<= 4" idle_end rss_kib "$kib"
row "4000 half-open: agent's descriptors" "" halfopen fds_during
row "4000 half-open: RSS, MiB" "" halfopen rss_during_kib "$kib"
row "4000 half-open: a status request, ms" "" halfopen status_ms
row "4000 half-open: closed by the agent at 32 s" "4000" halfopen closed_by_agent
row "4000 half-open: descriptors at 32 s" "" halfopen fds_held
row "4000 half-open: RSS at 32 s, MiB" "" halfopen rss_held_kib "$kib"
row "10000 half-open: agent's descriptors" "" halfopen_past_cap fds_during
row "10000 half-open: closed at once (cap)" "" halfopen_past_cap closed_at_once
row "10000 half-open: RSS, MiB" "" halfopen_past_cap rss_during_kib "$kib"
