#!/bin/sh
# A small routed network in network namespaces, for the network tests:
#
#   host --- r1 --- r2 --- target
#
#   host    192.0.2.2     2001:db8:1::2    (the agent runs here)
#   r1      192.0.2.1     2001:db8:1::1    198.51.100.1  2001:db8:2::1
#   r2      198.51.100.2  2001:db8:2::2    203.0.113.1   2001:db8:3::1
#   target  203.0.113.2   2001:db8:3::2
#
# Documentation addresses only, joined by veth pairs; r1 and r2 forward
# IPv4 and IPv6 and answer every probe (no ICMP rate limit), so that
# figures compare between runs. Nothing is routed out of the lab.
#
#   netlab.sh up LAB               build the lab; its namespaces are LAB-host,
#                                  LAB-r1, LAB-r2, LAB-target
#   netlab.sh down LAB             kill what runs in them, delete them
#   netlab.sh loss LAB ROUTER N    ROUTER (r1, r2) drops N % of what it
#                                  forwards towards the target, at random
#   netlab.sh silent LAB ROUTER    ROUTER sends no time-exceeded messages
#   netlab.sh shape LAB MBIT       the target's link carries MBIT Mbit/s
#                                  each way (tc tbf on both of its ends)
#   netlab.sh exec LAB NODE CMD... CMD in NODE's namespace
#
# LAB must be unique among labs that exist at once: the callers put their
# process id in it. `up` first removes labs named bvlab<pid>-... whose
# process is gone, so that a test killed before its teardown leaves
# nothing behind for long. Needs root, iproute2 and nftables.
set -eu

usage() { echo "usage: $0 up|down|loss|silent|shape|exec LAB ..." >&2; exit 2; }
[ $# -ge 2 ] || usage
action=$1 lab=$2
shift 2
nodes="host r1 r2 target"
on() { node=$1; shift; ip netns exec "$lab-$node" "$@"; }

# Labs whose owner (the pid after "bvlab") has ended.
remove_stale() {
  for name in $(ip netns list 2>/dev/null | sed -n 's/^\(bvlab[0-9][0-9]*-[^ ]*\)-host\b.*/\1/p'); do
    owner=$(echo "$name" | sed 's/^bvlab\([0-9]*\)-.*/\1/')
    [ -d "/proc/$owner" ] || "$0" down "$name" || true
  done
}

down() {
  for node in $nodes; do
    [ -e "/run/netns/$lab-$node" ] || continue
    for pid in $(ip netns pids "$lab-$node" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
    ip netns del "$lab-$node" 2>/dev/null || true
  done
}

# link NODE_A IF_A ADDR4_A ADDR6_A NODE_B IF_B ADDR4_B ADDR6_B (prefixes /24 and /64)
link() {
  ip link add "$2" netns "$lab-$1" type veth peer name "$6" netns "$lab-$5"
  on "$1" ip addr add "$3/24" dev "$2"
  on "$1" ip -6 addr add "$4/64" dev "$2" nodad
  on "$1" ip link set "$2" up
  on "$5" ip addr add "$7/24" dev "$6"
  on "$5" ip -6 addr add "$8/64" dev "$6" nodad
  on "$5" ip link set "$6" up
}

up() {
  remove_stale
  for node in $nodes; do
    ip netns add "$lab-$node"
    on "$node" ip link set lo up
    # Every error message is sent: the figures must not depend on timing.
    # No duplicate address detection: an address (the link-local ones
    # too) is usable at once, not a second later.
    on "$node" sysctl -q -w net.ipv4.icmp_ratelimit=0 net.ipv6.icmp.ratelimit=0 \
      net.ipv6.conf.default.accept_dad=0 net.ipv6.conf.all.accept_dad=0
  done
  for router in r1 r2; do
    on "$router" sysctl -q -w net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
  done
  link host h0 192.0.2.2 2001:db8:1::2 r1 r1a 192.0.2.1 2001:db8:1::1
  link r1 r1b 198.51.100.1 2001:db8:2::1 r2 r2a 198.51.100.2 2001:db8:2::2
  link r2 r2b 203.0.113.1 2001:db8:3::1 target t0 203.0.113.2 2001:db8:3::2
  on host ip route add default via 192.0.2.1
  on host ip -6 route add default via 2001:db8:1::1
  on r1 ip route add 203.0.113.0/24 via 198.51.100.2
  on r1 ip -6 route add 2001:db8:3::/64 via 2001:db8:2::2
  on r2 ip route add 192.0.2.0/24 via 198.51.100.1
  on r2 ip -6 route add 2001:db8:1::/64 via 2001:db8:2::1
  on target ip route add default via 203.0.113.1
  on target ip -6 route add default via 2001:db8:3::1
  # Ready when no address is still tentative anywhere (at most 5 s).
  for _ in $(seq 50); do
    tentative=""
    for node in $nodes; do
      tentative="$tentative$(on "$node" ip -6 addr show tentative)"
    done
    [ -z "$tentative" ] && return 0
    sleep 0.1
  done
  echo "IPv6 addresses still tentative after 5 s" >&2
  return 1
}

# The router's link towards the target.
outward() { case $1 in r1) echo r1b ;; r2) echo r2b ;; *) echo "no router $1" >&2; exit 2 ;; esac; }

case $action in
  up) up || { status=$?; down; exit "$status"; } ;;
  down) down ;;
  loss)
    [ $# -eq 2 ] || usage
    link=$(outward "$1")
    # numgen's values are 0 to 99: 100 % is a plain drop.
    match="numgen random mod 100 < $2"
    [ "$2" -lt 100 ] || match=""
    on "$1" nft -f - <<NFT
table inet bvlab_loss {
  chain forward {
    type filter hook forward priority 0; policy accept;
    oifname "$link" $match drop
  }
}
NFT
    ;;
  silent)
    [ $# -eq 1 ] || usage
    outward "$1" > /dev/null
    on "$1" nft -f - <<NFT
table inet bvlab_silent {
  chain output {
    type filter hook output priority 0; policy accept;
    icmp type time-exceeded drop
    icmpv6 type time-exceeded drop
  }
}
NFT
    ;;
  shape)
    [ $# -eq 1 ] || usage
    # A burst of 10 ms at the rate (at least 16 KiB, as tbf needs a few
    # packets' worth).
    burst=$(( $1 * 1000000 / 8 / 100 ))
    [ "$burst" -ge 16384 ] || burst=16384
    for end in "r2 r2b" "target t0"; do
      set -- "$1" $end
      on "$2" tc qdisc replace dev "$3" root tbf rate "$1mbit" burst "$burst" latency 50ms
      set -- "$1"
    done
    ;;
  exec) [ $# -ge 2 ] || usage; on "$@" ;;
  *) usage ;;
esac
