#!/usr/bin/env bash
# Flood benchmark: kambelin-detect runs under a pseudo-terminal in one namespace, three real
# microphones (the scripted responder) answer from a second, and a third floods the shared link
# with mDNS at RATE datagrams per second for SECONDS (new microphone-like services with unique
# names and MACs, goodbyes, other services, garbage; bench/flooder.py), then stops by itself.
# Prints the program's peak RSS, its CPU time, the datagrams the kernel dropped in its namespace,
# the longest gap between redraws during the flood, whether the real microphones stayed listed,
# how soon a microphone that comes up right after the flood is listed, and how long Enter takes
# afterwards. Everything runs in private network namespaces
# (scripts/isolated): the three hosts share a bridge there; nothing reaches the real network.
#
# Usage: bench/flood.sh RATE SECONDS [BUILD_DIR]     e.g. bench/flood.sh 1000 20
#   BUILD_DIR defaults to build/release and must hold src/kambelin-detect and
#   tests/net/kd_test_responder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${KD_ISOLATED_INNER:-}" ]; then
  exec "$root/scripts/isolated" "$0" "$@"
fi

[ $# -ge 2 ] || { sed -n '2,14p' "$0" >&2; exit 2; }
rate=$1
seconds=$2
build=$(cd "${3:-$root/build/release}" && pwd)
program=$build/src/kambelin-detect
responder_bin=$build/tests/net/kd_test_responder
testnet=$root/tests/tools/testnet
for b in "$program" "$responder_bin"; do
  [ -x "$b" ] || { echo "missing $b: build the kambelin-detect and kd_test_responder targets" >&2; exit 1; }
done
real=3

app=kdflood-$$-app
mics=kdflood-$$-mics
flood=kdflood-$$-flood
responder_pid=
cleanup() {
  [ -n "$responder_pid" ] && kill -KILL "$responder_pid" 2>/dev/null || true
  "$testnet" del "$app" "$mics" "$flood"
  ip link del kdbr0 2>/dev/null || true
}
trap cleanup EXIT

# One link for all three: a bridge in this (private) namespace, each host a veth port on it.
ip link add kdbr0 type bridge mcast_snooping 0
ip link set kdbr0 up
n=1
for host in "$app" "$mics" "$flood"; do
  "$testnet" host "$host"
  "$testnet" link "$host" eth0 "169.254.60.$n/16" - "kdport$n" -
  ip link set "kdport$n" master kdbr0
  n=$((n + 1))
done

ip netns exec "$mics" "$responder_bin" --iface eth0 --address 169.254.60.2 --count "$real" \
  --prefix kambelin-real --no-commands < /dev/null > /dev/null &
responder_pid=$!
disown "$responder_pid"  # killed on exit, without a job notice
sleep 0.5

python3 "$root/bench/flood_watch.py" "$app" "$flood" "$program" "$rate" "$seconds" "$real" \
  "$mics" "$responder_bin"
