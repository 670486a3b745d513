#!/usr/bin/env bash
# Flood benchmark: kambelin-detect runs under a pseudo-terminal in one namespace, three real
# microphones (the scripted responder) answer from a second, and a third floods the shared link
# with mDNS at RATE datagrams per second for SECONDS (bench/flooder.py; MIX "mixed": new
# microphone-like services with unique names and MACs, goodbyes, other services, garbage; MIX
# "foreign": no microphones, only other makers' services, their goodbyes and garbage), then stops
# by itself. Prints the program's peak RSS, its CPU time, the datagrams the kernel dropped in its
# namespace, the redraws during the flood, whether the real microphones stayed listed, how soon a
# new microphone (one on another host, one on the flooding host itself) and a serial change are
# on screen during the flood and right after it, and how long Enter takes afterwards. Everything runs in private network namespaces
# (scripts/isolated): the three hosts share a bridge there; nothing reaches the real network.
#
# Usage: bench/flood.sh RATE SECONDS [BUILD_DIR [MIX]]     e.g. bench/flood.sh 5000 20 - foreign
#   MIX "ptr-foreign" or "ptr-kambelin": every datagram the PTR alone of a new service. With
#   KD_CAPTURE=FILE, the query packets and questions the program sent from the flood's start to
#   10 s after its end are counted from a tcpdump capture of its eth0.
#   MIX "spoofed": every datagram a new complete spoofed microphone (bench/flooder.py), while two
#   real microphones are listed, each on a host of its own; two more real ones come up on a
#   fifth host a quarter and five eighths into the flood (10 s and 25 s of 40 s). Prints the time
#   from each one's announcement to its line, whether the real ones stayed in every frame during
#   the flood and the 30 s after it, peak RSS, and how Enter ends the program.
#   BUILD_DIR ("-" or absent: build/release) must hold src/kambelin-detect and
#   kd_test_responder (found by its tools.txt).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${KD_ISOLATED_INNER:-}" ]; then
  exec "$root/scripts/isolated" "$0" "$@"
fi

[ $# -ge 2 ] || { sed -n '2,23p' "$0" >&2; exit 2; }
rate=$1
seconds=$2
build_arg=${3:--}
[ "$build_arg" != - ] || build_arg=$root/build/release
build=$(cd "$build_arg" && pwd)
mix=${4:-mixed}
program=$build/src/kambelin-detect
# shellcheck source=support/hosts.sh
. "$root/bench/support/hosts.sh"  # testnet, bench_programs, bench_bridge
bench_programs "$build" "$program"
real=3
app=kdflood-$$-app
mics=kdflood-$$-mics
flood=kdflood-$$-flood
hosts=("$app" "$mics" "$flood")
others=()
if [ "$mix" = spoofed ]; then  # a second real microphone's host, and the late microphones' host
  real=2
  others=(kdflood-$$-mics2 kdflood-$$-late)
  hosts+=("${others[@]}")
fi
cleanup() { bench_bridge_del kdbr0 "${hosts[@]}"; }
trap cleanup EXIT
bench_bridge kdbr0 kdport 169.254.60 "${hosts[@]}"

python3 "$root/bench/flood_watch.py" "$app" "$flood" "$program" "$rate" "$seconds" "$real" \
  "$mics" "$responder_bin" "$mix" "${others[@]}"
