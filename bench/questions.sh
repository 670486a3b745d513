#!/usr/bin/env bash
# Questions benchmark: how many mDNS questions kambelin-detect sends per minute on a quiet network
# with 3 microphones and 100 other HTTP services (the scripted responder publishes both), from a
# tcpdump capture in the program's namespace over SECONDS. Cache maintenance runs at 80-95 % of a
# record's TTL, so SECONDS should cover a few of the 120 s host-record lifetimes (e.g. 300).
# Everything runs in private network namespaces (scripts/isolated); nothing reaches the real
# network.
#
# Usage: bench/questions.sh SECONDS [BUILD_DIR]
#   BUILD_DIR defaults to build/release and must hold src/kambelin-detect and
#   tests/engine_network/kd_test_responder.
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
responder_bin=$build/tests/engine_network/kd_test_responder
testnet=$root/tests/tools/testnet
for b in "$program" "$responder_bin"; do
  [ -x "$b" ] || { echo "missing $b: build the kambelin-detect and kd_test_responder targets" >&2; exit 1; }
done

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

for args in "--count 3 --prefix kambelin-mic" "--count 100 --prefix web-server"; do
  # shellcheck disable=SC2086 # the options are meant to split
  ip netns exec "$mics" "$responder_bin" --iface eth0 --address 169.254.95.2 $args \
    --no-commands < /dev/null > /dev/null &
  pids+=($!)
  disown $!  # killed on exit, without a job notice
done
ip netns exec "$app" tcpdump -i eth0 -w "$work/capture.pcap" -U -s 2048 udp port 5353 \
  2> /dev/null &
pids+=($!)
disown $!
sleep 1
# The program reads its end from standard input: a pipe that stays open until it is killed.
sleep $((seconds + 5)) | ip netns exec "$app" "$program" > /dev/null &
pids+=($!)
disown $!
sleep "$seconds"
kill -INT "${pids[2]}" 2>/dev/null || true
sleep 1

python3 - "$work/capture.pcap" "$seconds" <<'EOF'
import struct, sys
path, seconds = sys.argv[1], float(sys.argv[2])
data = open(path, "rb").read()
endian = "<" if data[:4] == b"\xd4\xc3\xb2\xa1" else ">"
link = struct.unpack(endian + "I", data[20:24])[0]
at, queries, questions = 24, 0, 0
while at + 16 <= len(data):
    _, _, caplen, _ = struct.unpack(endian + "IIII", data[at:at + 16])
    frame = data[at + 16:at + 16 + caplen]
    at += 16 + caplen
    offset = 14 if link == 1 else 16  # Ethernet, or Linux cooked capture
    ethertype = frame[offset - 2:offset]
    if ethertype == b"\x08\x00":
        ip = frame[offset:]
        src, udp = ip[12:16], ip[(ip[0] & 15) * 4:]
        if src != bytes([169, 254, 95, 1]):
            continue
    elif ethertype == b"\x86\xdd":
        ip = frame[offset:]
        if ip[6] != 17 or not (ip[8] == 0xfe and ip[9] & 0xc0 == 0x80):
            continue
        udp = ip[40:]
        # the program's own link-local address is the only IPv6 source in its namespace but the
        # responder's; the responder sends only over IPv4
    else:
        continue
    dns = udp[8:]
    if len(dns) < 12 or dns[2] & 0x80:
        continue  # not a query
    queries += 1
    questions += struct.unpack("!H", dns[4:6])[0]
print(f"over {seconds:.0f} s: {queries} queries, {questions} questions sent by kambelin-detect; "
      f"{questions * 60 / seconds:.1f} questions per minute")
EOF
