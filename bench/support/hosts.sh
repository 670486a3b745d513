# shellcheck shell=bash
# Sourced by the bench scripts that run their hosts in network namespaces (after they re-ran
# themselves under scripts/isolated): the testnet tool, the programs they need from a build, and
# their hosts on one bridged link.

testnet=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/tests/tools/testnet

# Sets responder_bin to BUILD's kd_test_responder (found by BUILD/tools.txt: target=path) and
# exits when it or PROGRAM is not built.
bench_programs() {  # BUILD PROGRAM
  local build=$1 program=$2 b
  responder_bin=$(sed -n "s/^kd_test_responder=//p" "$build/tools.txt" 2>/dev/null || true)
  for b in "$program" "$responder_bin"; do
    [ -x "$b" ] || { echo "missing ${b:-kd_test_responder in $build/tools.txt}: build the kambelin-detect and kd_test_responder targets" >&2; exit 1; }
  done
}

# One link for all: a bridge BRIDGE in this (private) namespace, each HOST a veth port PORTn on
# it (n from 1) with its eth0 at PREFIX.n/16.
bench_bridge() {  # BRIDGE PORT PREFIX HOST...
  local bridge=$1 port=$2 prefix=$3 host n=1
  shift 3
  ip link add "$bridge" type bridge mcast_snooping 0
  ip link set "$bridge" up
  for host in "$@"; do
    "$testnet" host "$host"
    "$testnet" link "$host" eth0 "$prefix.$n/16" - "$port$n" -
    ip link set "$port$n" master "$bridge"
    n=$((n + 1))
  done
}

# Removes the HOSTs and BRIDGE again (for the EXIT trap).
bench_bridge_del() {  # BRIDGE HOST...
  local bridge=$1
  shift
  "$testnet" del "$@"
  ip link del "$bridge" 2>/dev/null || true
}
