#!/usr/bin/env bash
# The NAT lab: Quorvane behind home routers, in network namespaces this
# script makes and removes (also when a step fails). Needs root, iproute2,
# nftables and miniupnpd (miniupnpd-nftables); scripts/install-deps.sh
# installs them. No address outside these namespaces is ever used.
#
#   tests/nat/run.sh [BUILD_DIR|PROGRAM] [SCENARIO...]   (default: build, all)
#
# Each scenario is bounded to 150 s (a pass takes a few seconds).
#
#   home: A 192.168.77.2 -- router 192.168.77.1 | 11.0.0.1 --+
#                                                             +-- switch -- B 11.0.0.2
#   home2: 192.168.78.2 -- router2 192.168.78.1 | 11.0.0.4 --+          -- C 11.0.0.3
#
# The outside net is 11.0.0.0/24 because miniupnpd refuses to map on a
# router whose outside address is private or reserved (198.18/15, the
# documentation nets...); it exists only inside the namespaces, which have
# no route anywhere else.
#
# Scenarios (tests/nat/scenarios.py):
#   1  A maps its port through the router (NAT-PMP, then with NAT-PMP off in
#      miniupnpd, by UPnP); B links to C, finds A's file with A's outside
#      address and downloads it; A's shutdown removes the mapping.
#   2  the router maps nothing: A is firewalled; B downloads A's file by push
#      through C.
#   3  A (reachable) downloads from a firewalled B' behind a second router
#      that maps nothing, by push.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
program="${1:-$root/build}"
shift || true
scenarios=("$@")
[ ${#scenarios[@]} -eq 0 ] && scenarios=(1 2 3)
for s in "${scenarios[@]}"; do
  case "$s" in 1 | 2 | 3) ;; *) echo "nat lab: no scenario $s (1, 2 or 3)" >&2; exit 2 ;; esac
done
[ -d "$program" ] && program="$program/quorvane"
[ -x "$program" ] || { echo "nat lab: $program is not a program (build it first)" >&2; exit 1; }
program="$(readlink -f "$program")"
# As scripts/test.sh sets them, for a sanitizer build of the program.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:halt_on_error=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/tests/gui/lsan.supp:print_suppressions=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

if [ "$(id -u)" -ne 0 ]; then
  echo "nat lab: needs root (network namespaces)" >&2
  exit 1
fi
for tool in ip nft miniupnpd python3; do
  command -v "$tool" >/dev/null || { echo "nat lab: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

# Names unique to this run, so that two runs never share a namespace.
tag="qv$$"
ns_home="$tag-home" ns_router="$tag-rtr" ns_out="$tag-out" ns_b="$tag-b" ns_c="$tag-c"
ns_home2="$tag-home2" ns_router2="$tag-rtr2"
work="$(mktemp -d /tmp/qv-natlab.XXXXXX)"
made_etc_netns=""
[ -d /etc/netns ] || made_etc_netns=1

cleanup() {
  local status=$?
  for ns in "$ns_home" "$ns_home2" "$ns_b" "$ns_c" "$ns_out" "$ns_router" "$ns_router2"; do
    if ip netns list | grep -qw "$ns"; then
      # Whatever still runs in it (a program, miniupnpd) ends with it.
      for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
      ip netns exec "$ns" nft delete table inet qvlab 2>/dev/null || true
      ip netns exec "$ns" nft delete table inet qvsilent 2>/dev/null || true
      ip netns delete "$ns" 2>/dev/null || true
    fi
    rm -rf "/etc/netns/$ns"
  done
  [ -n "$made_etc_netns" ] && rmdir /etc/netns 2>/dev/null
  if [ "$status" -ne 0 ] && [ -d "$work" ]; then
    for log in "$work"/*/program.log "$work"/*.miniupnpd.log; do
      [ -s "$log" ] && { echo "--- $log"; tail -n 40 "$log"; }
    done
  fi
  if [ -n "${QV_NAT_KEEP:-}" ]; then echo "nat lab: kept $work"; else rm -rf "$work"; fi
  exit "$status"
}
trap cleanup EXIT INT TERM

ns() { ip netns exec "$@"; }

for n in "$ns_home" "$ns_router" "$ns_out" "$ns_b" "$ns_c" "$ns_home2" "$ns_router2"; do
  ip netns add "$n"
  ns "$n" ip link set lo up
done
# The outside net: a bridge in a namespace of its own (a switch) that B, C
# and each router's outside leg plug into.
ns "$ns_out" ip link add br0 type bridge
ns "$ns_out" ip link set br0 up
plug() {  # NS ADDRESS NAME: a leg from NS into the switch
  ip link add "${1}x" type veth peer name "$2"
  ip link set "${1}x" netns "$ns_out"
  ip link set "$2" netns "$1"
  ns "$ns_out" ip link set "${1}x" master br0
  ns "$ns_out" ip link set "${1}x" up
  ns "$1" ip addr add "$3" dev "$2"
  ns "$1" ip link set "$2" up
}
plug "$ns_router" "${tag}wa" 11.0.0.1/24
plug "$ns_b" "${tag}b" 11.0.0.2/24
plug "$ns_c" "${tag}c" 11.0.0.3/24
plug "$ns_router2" "${tag}xa" 11.0.0.4/24
# The home nets: one veth pair from each home to its router.
home() {  # HOME_NS ROUTER_NS NET NAME
  ip link add "${4}a" type veth peer name "${4}b"
  ip link set "${4}a" netns "$1"
  ip link set "${4}b" netns "$2"
  ns "$1" ip addr add "$3.2/24" dev "${4}a"
  ns "$2" ip addr add "$3.1/24" dev "${4}b"
  ns "$1" ip link set "${4}a" up
  ns "$2" ip link set "${4}b" up
  ns "$1" ip route add default via "$3.1"
}
home "$ns_home" "$ns_router" 192.168.77 "${tag}h"
home "$ns_home2" "$ns_router2" 192.168.78 "${tag}k"
# A servent takes this computer's address from its host name; in each
# namespace the name stands for the namespace's own address (`ip netns exec`
# lays /etc/netns/NS/hosts over /etc/hosts).
name="$(hostname)"
for pair in "$ns_home=192.168.77.2" "$ns_home2=192.168.78.2" "$ns_b=11.0.0.2" "$ns_c=11.0.0.3"; do
  mkdir -p "/etc/netns/${pair%%=*}"
  printf '127.0.0.1 localhost\n%s %s\n' "${pair#*=}" "$name" >"/etc/netns/${pair%%=*}/hosts"
done
# UPnP discovery is multicast.
ns "$ns_home" ip route add 239.0.0.0/8 dev "${tag}ha"
ns "$ns_home2" ip route add 239.0.0.0/8 dev "${tag}ka"

# A router: forwarding, masquerade of the home net, and the chains miniupnpd
# fills (forward filter and DNAT), all in one table of our own.
router() {  # NS OUTSIDE_IFACE HOME_NET
  ns "$1" sysctl -qw net.ipv4.ip_forward=1
  ns "$1" nft -f - <<NFT
table inet qvlab {
  chain forward {
    type filter hook forward priority 0; policy drop;
    ct state established,related accept
    iifname != "$2" accept
    jump miniupnpd
  }
  chain miniupnpd {
  }
  chain prerouting {
    type nat hook prerouting priority -100; policy accept;
    jump prerouting_miniupnpd
  }
  chain prerouting_miniupnpd {
  }
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    jump postrouting_miniupnpd
    ip saddr $3 oifname "$2" masquerade
  }
  chain postrouting_miniupnpd {
  }
}
NFT
}
router "$ns_router" "${tag}wa" 192.168.77.0/24
router "$ns_router2" "${tag}xa" 192.168.78.0/24

export QV_NAT_PROGRAM="$program" QV_NAT_WORK="$work" QV_NAT_TAG="$tag"
export QV_NAT_HOME="$ns_home" QV_NAT_ROUTER="$ns_router" QV_NAT_B="$ns_b" QV_NAT_C="$ns_c"
export QV_NAT_HOME2="$ns_home2" QV_NAT_ROUTER2="$ns_router2"
export QV_NAT_ROUTER_OUT="${tag}wa" QV_NAT_ROUTER_LAN="${tag}hb"
failed=0
for s in "${scenarios[@]}"; do
  start=$SECONDS
  echo "=== nat scenario $s"
  if timeout 150 python3 "$here/scenarios.py" "$s"; then
    echo "=== nat scenario $s: passed ($((SECONDS - start)) s)"
  else
    echo "=== nat scenario $s: FAILED ($((SECONDS - start)) s)"
    failed=1
  fi
done
exit "$failed"
