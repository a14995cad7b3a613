#!/bin/sh
# What the route test costs the agent, in the network lab (tests/netlab):
# resident memory at start and after a few status requests, and CPU per
# status request, with network tests off and on (and, given --before, for
# an agent built without them); then the CPU per round of traces to the
# lab's target (3 hops, IPv4 and IPv6), memory and CPU per status request
# again after them, and Debian's mtr's CPU per round on the same path.
# CPU is the agent's threads' run time from their schedstat (nanoseconds;
# children excluded), mtr's user+system time from /usr/bin/time.
# Prints key=value lines. Needs root, iproute2, nftables, mtr, curl.
#
#   bench/route_cost.sh --agent build/brisvane [--before OLD_AGENT] [--rounds 30] [--stats 40]
#                       [--idle-only]   (memory and status requests only, no traces)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
netlab="$here/../tests/netlab/netlab.sh"
agent="" before="" rounds=30 stats=40 idle_only=""
while [ $# -gt 0 ]; do
  case $1 in
    --agent) agent=$2; shift 2 ;;
    --before) before=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --stats) stats=$2; shift 2 ;;
    --idle-only) idle_only=1; shift ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -n "$agent" ] || { echo "usage: $0 --agent PATH [--before PATH]" >&2; exit 2; }
lab="bvlab$$-bench"
scratch=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  sh "$netlab" down "$lab"
  rm -rf "$scratch"
}
trap cleanup EXIT INT TERM
sh "$netlab" up "$lab"
in_host() { ip netns exec "$lab-host" "$@"; }
port=18088

status_kib() { sed -n "s/^$1:[[:space:]]*\([0-9]*\) kB/\1/p" "/proc/$pid/status"; }
rss_kib() { status_kib VmRSS; }
# Resident memory with its anonymous (heap, stacks) and file-backed
# (the program's and libraries' pages) parts.
memory() { echo "rss_kib=$(rss_kib) anon_kib=$(status_kib RssAnon) file_kib=$(status_kib RssFile)"; }
# The agent's threads' run time so far, in nanoseconds.
run_ns() { cat /proc/"$pid"/task/*/schedstat | awk '{ sum += $1 } END { printf "%d\n", sum }'; }
ask() { in_host curl -s -o /dev/null -m 200 -H 'key: k' "http://127.0.0.1:$port$1"; }

start() { # AGENT CONFIG-LINES
  printf 'key: k\nport: %s\n%b' "$port" "$2" > "$scratch/agent.yaml"
  # Not through a function: $! must be the agent (ip execs it).
  ip netns exec "$lab-host" "$1" -c "$scratch/agent.yaml" > /dev/null 2>&1 &
  pid=$!
  for _ in $(seq 100); do ask /mtr && return 0; sleep 0.05; done
  echo "the agent did not start" >&2; exit 1
}
stop() { kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""; }

stat_cost() { # LABEL
  before_ns=$(run_ns)
  for _ in $(seq "$stats"); do ask /stat; done
  echo "phase=stat label=$1 requests=$stats cpu_ms_per_req=$(awk -v a="$before_ns" -v b="$(run_ns)" \
    -v n="$stats" 'BEGIN { printf "%.3f", (b - a) / n / 1e6 }') $(memory)"
}

idle_and_stat() { # LABEL AGENT CONFIG-LINES
  start "$2" "$3"
  sleep 1
  echo "phase=idle label=$1 at=start $(memory)"
  for _ in 1 2 3 4 5; do ask /stat; done
  echo "phase=idle label=$1 at=after-requests $(memory) threads=$(ls /proc/$pid/task | wc -l) fds=$(ls /proc/$pid/fd | wc -l)"
  stat_cost "$1"
}

[ -n "$before" ] && { idle_and_stat before "$before" ""; stop; }
idle_and_stat off "$agent" ""
stop
idle_and_stat on "$agent" 'network_tests:\n  mtr: true\n'
[ -z "$idle_only" ] || exit 0
for target in 203.0.113.2 2001:db8:3::2; do
  before_ns=$(run_ns)
  started=$(date +%s.%N)
  ask "/mtr?host=$target&count=$rounds"
  echo "phase=trace target=$target rounds=$rounds seconds=$(awk -v s="$started" -v e="$(date +%s.%N)" \
    'BEGIN { printf "%.1f", e - s }') cpu_ms_per_round=$(awk -v a="$before_ns" -v b="$(run_ns)" \
    -v n="$rounds" 'BEGIN { printf "%.4f", (b - a) / n / 1e6 }') $(memory)"
done
sleep 1
echo "phase=idle label=after-traces $(memory) threads=$(ls /proc/$pid/task | wc -l) fds=$(ls /proc/$pid/fd | wc -l)"
stat_cost after-traces
stop
for mode in icmp udp; do
  option=""
  [ "$mode" = udp ] && option=-u
  in_host /usr/bin/time -f '%U %S' -o "$scratch/time" mtr -n -r $option -c "$rounds" 203.0.113.2 > /dev/null
  echo "phase=mtr mode=$mode target=203.0.113.2 rounds=$rounds cpu_ms_per_round=$(awk -v n="$rounds" \
    '{ printf "%.4f", ($1 + $2) * 1000 / n }' "$scratch/time")"
done
