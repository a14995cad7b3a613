#!/bin/sh
# bench/table.sh judges each median against its target (also where rounding
# would hide a miss), and bench/splice.sh replaces only what lies between
# the marker lines of a document. Runs on made-up key=value lines; no
# benchmark is run.
# Usage: bench_table_test.sh SOURCE_DIR
source_dir=$1
. "$source_dir/tests/packaging/lib.sh"
command -v bash > /dev/null || skip "bash not installed"

out=$scratch/out
mkdir -p "$out"
for r in 1 2 3; do
  # Medians: startup 1.02, idle RSS after requests 4100 KiB (4.004 MiB),
  # stat8 CPU 0.3 exactly, stat100 p99 530 and errors 1, settle 10000.
  cat >> "$out/agent-lsbfile.txt" << LINES
run=$r phase=startup startup_p50_ms=1.0$r
run=$r phase=idle_served rss_kib=4100
run=$r phase=stat8 cpu_ms_per_req=0.3 child_cpu_ms_per_req=0 errors=0
run=$r phase=stat100 p99_ms=5$((r + 1))0 errors=1
run=$r phase=after_burst settle_ms=10000 settled=0
run=$r phase=metrics8 cpu_ms_per_req=0.4 child_cpu_ms_per_req=0.05 errors=0
run=$r phase=metrics8gz cpu_ms_per_req=0.6 child_cpu_ms_per_req=0 bytes_per_req=2048 errors=0
LINES
  echo "run=$r phase=metrics8 cpu_ms_per_req=4.5" >> "$out/exporter.txt"
  echo "run=$r phase=metrics8gz cpu_ms_per_req=5.7" >> "$out/exporter.txt"
done
echo "rate=16 seconds=10 cpu_ms_per_collection=0.25" > "$out/kernel-floor.txt"
bash "$source_dir/bench/table.sh" "$out" lsbfile > "$scratch/table.md" ||
  fail "table.sh failed"

# row LABEL: the lsbfile cell of that row
cell() {
  grep -F "| $1 " "$scratch/table.md" | cut -d'|' -f4 | sed 's/^ *//; s/ *$//'
}
check_eq "under the target" "1.02 met" "$(cell 'exec to accepting, ms')"
check_eq "a hair over, not hidden by rounding" "4.004 missed" "$(cell 'idle RSS after first requests, MiB')"
check_eq "on the target" "0.3 met" "$(cell '8 clients: CPU per request, ms (own)')"
check_eq "own over the floor" "1.2 met" "$(cell '8 clients: own CPU / kernel floor')"
check_eq "ratio" "15 missed" "$(cell '8 clients: exporter CPU / ours (with kids)')"
check_eq "scrape ratio counts the children" "10 met" "$(cell '8 scrapers: exporter CPU / ours per scrape')"
check_eq "gzip scrapes against the exporter's gzip scrapes" "9.5 missed" \
  "$(cell '8 scrapers gzip: exporter CPU / ours')"
check_eq "answer size in KiB" "2" "$(cell '8 scrapers /metrics gzip: answer, KiB')"
check_eq "over the target" "530 missed" "$(cell '100 clients: latency p99, ms')"
check_eq "errors" "1 missed" "$(cell '100 clients: errors')"
check_eq "not settled in time" "10000 missed" "$(cell 'after the burst: ms until RSS < 8 MiB')"
check_eq "phase not run" "-" "$(cell '2000 at once: answered')"
check_eq "no target, no verdict" "0" "$(cell '8 clients: CPU per request, ms (children)')"

# The splice keeps everything outside the markers and the markers themselves.
doc=$scratch/doc.md
printf 'before\n<!-- bench results: begin x -->\nold 1\nold 2\n<!-- bench results: end -->\nafter\n' > "$doc"
printf 'new 1\nnew 2\nnew 3\n' > "$scratch/new.md"
bash "$source_dir/bench/splice.sh" "$doc" "$scratch/new.md" || fail "splice.sh failed"
check_eq "spliced" "before
<!-- bench results: begin x -->
new 1
new 2
new 3
<!-- bench results: end -->
after" "$(cat "$doc")"
printf 'no markers\n' > "$doc"
bash "$source_dir/bench/splice.sh" "$doc" "$scratch/new.md" 2> /dev/null &&
  fail "splice.sh accepted a document without markers"
check_eq "document without markers untouched" "no markers" "$(cat "$doc")"
# The shipped document has its markers.
check_eq "markers in docs/benchmarks.md" "1 1" \
  "$(grep -c '^<!-- bench results: begin' "$source_dir/docs/benchmarks.md") $(grep -c '^<!-- bench results: end' "$source_dir/docs/benchmarks.md")"

finish
