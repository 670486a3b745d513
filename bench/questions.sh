#!/usr/bin/env bash
# Questions benchmark: how many mDNS questions kambelin-detect sends per minute on a quiet network
# with 3 microphones and 100 other HTTP services (the scripted responder publishes both), from a
# tcpdump capture in the program's namespace over SECONDS. Cache maintenance runs at 80-95 % of a
# record's TTL, so SECONDS should cover a few of the 120 s host-record lifetimes (e.g. 300).
# Everything runs in private network namespaces (scripts/isolated); nothing reaches the real
# network.
#
# KD_MICS (default 3) and KD_OTHERS (default 100) set the numbers of microphones and other
# services, KD_PTR_TTL (default 4500) the TTL of their PTR records, e.g. KD_MICS=20 KD_OTHERS=0
# KD_PTR_TTL=30 for microphones whose PTRs live 30 s.
#
# Usage: bench/questions.sh SECONDS [BUILD_DIR]
#   BUILD_DIR defaults to build/release and must hold src/kambelin-detect and
#   kd_test_responder (found by its tools.txt).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${KD_ISOLATED_INNER:-}" ]; then
  exec "$root/scripts/isolated" "$0" "$@"
fi

[ $# -ge 1 ] || { sed -n '2,11p' "$0" >&2; exit 2; }
seconds=$1
[ "$seconds" -gt 0 ] && [ "$seconds" -le 1800 ] || { echo "SECONDS in 1..1800" >&2; exit 2; }
build=$(cd "${2:-$root/build/release}" && pwd)
program=$build/src/kambelin-detect
# shellcheck source=support/hosts.sh
. "$root/bench/support/hosts.sh"  # testnet, bench_programs
bench_programs "$build" "$program"

app=kdq-$$-app
mics=kdq-$$-mics
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  "$testnet" del "$app" "$mics"
  rm -rf "$work"
}
trap cleanup EXIT

"$testnet" host "$app"
"$testnet" host "$mics"
"$testnet" link "$app" eth0 169.254.95.1/16 "$mics" eth0 169.254.95.2/16

groups=("--count ${KD_MICS:-3} --prefix kambelin-mic --ptr-ttl ${KD_PTR_TTL:-4500}")
[ "${KD_OTHERS:-100}" -eq 0 ] ||
  groups+=("--count ${KD_OTHERS:-100} --prefix web-server --ptr-ttl ${KD_PTR_TTL:-4500}")
for args in "${groups[@]}"; do
  # shellcheck disable=SC2086 # the options are meant to split
  ip netns exec "$mics" "$responder_bin" --iface eth0 --address 169.254.95.2 $args \
    --no-commands < /dev/null > /dev/null &
  pids+=($!)
  disown $!  # killed on exit, without a job notice
done
ip netns exec "$app" tcpdump -i eth0 -w "$work/capture.pcap" -U -s 2048 udp port 5353 \
  2> /dev/null &
capture=$!
pids+=($!)
disown $!
sleep 1
# The program reads its end from standard input: a pipe that stays open until it is killed.
sleep $((seconds + 5)) | ip netns exec "$app" "$program" > /dev/null &
pids+=($!)
disown $!
sleep "$seconds"
kill -INT "$capture" 2>/dev/null || true
sleep 1

python3 - "$work/capture.pcap" "$seconds" "$root/bench" <<'EOF'
import sys
sys.path.insert(0, sys.argv[3])
import mdns_capture
path, seconds = sys.argv[1], float(sys.argv[2])
# What the program sent: from its IPv4 address, or over IPv6 (the responder sends only over IPv4).
ours = lambda source: source == bytes([169, 254, 95, 1]) or len(source) == 16
sent = mdns_capture.queries(path, ours)
questions = sum(len(asked) for _, asked in sent)
browses = sum(1 for _, asked in sent
              if any((name.lower(), qtype) == (b"_http._tcp.local", 12) for name, qtype in asked))
v4 = len(mdns_capture.queries(path, lambda source: source == bytes([169, 254, 95, 1])))
print(f"over {seconds:.0f} s: {len(sent)} queries ({v4} over IPv4; {browses} with the browse "
      f"question), {questions} questions sent by kambelin-detect; "
      f"{len(sent) * 60 / seconds:.1f} query packets and {questions * 60 / seconds:.1f} questions "
      f"per minute")
EOF
