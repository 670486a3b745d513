#!/usr/bin/env bash
# Venue benchmark: kambelin-detect runs under a pseudo-terminal in one namespace while HOSTS
# responder namespaces (default 5) answer for DEVICES microphones each (default 1,000), every one
# a device of its own: its own host name, A and AAAA record, MAC and serial, its own packet and
# answer delay (the scripted responder's --devices). Nothing is announced: the responders answer
# the program's first query, so every microphone is complete on the wire about 0.2 s after the
# start. Prints, per run: the time from the program's start to the first frame listing all of
# them, its peak RSS (and per device), its CPU time, and the UDP datagrams the kernel dropped in
# its namespace. Everything runs in private network namespaces (scripts/isolated): the hosts
# share a bridge there; nothing reaches the real network.
#
# Usage: bench/venue.sh [BUILD_DIR [RUNS [HOSTS [DEVICES]]]]     e.g. bench/venue.sh - 3
#   BUILD_DIR ("-" or absent: build/release) must hold src/kambelin-detect and kd_test_responder
#   (found by its tools.txt). KD_VENUE_USER=NAME runs the program as that user (bench/venue_watch.py).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${KD_ISOLATED_INNER:-}" ]; then
  exec "$root/scripts/isolated" "$0" "$@"
fi

build_arg=${1:--}
[ "$build_arg" != - ] || build_arg=$root/build/release
build=$(cd "$build_arg" && pwd)
runs=${2:-3}
hosts=${3:-5}
devices=${4:-1000}
program=$build/src/kambelin-detect
# shellcheck source=support/hosts.sh
. "$root/bench/support/hosts.sh"  # testnet, bench_programs, bench_bridge
bench_programs "$build" "$program"

app=kdvenue-$$-app
names=("$app")
for k in $(seq 0 $((hosts - 1))); do names+=("kdvenue-$$-h$k"); done
cleanup() { bench_bridge_del kdvbr0 "${names[@]}"; }
trap cleanup EXIT
bench_bridge kdvbr0 kdvport 169.254.61 "${names[@]}"

for run in $(seq "$runs"); do
  python3 "$root/bench/venue_watch.py" "$program" "$responder_bin" "$devices" "${names[@]}"
  sleep 2
done
