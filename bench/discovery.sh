#!/usr/bin/env bash
# Discovery benchmark: K simulated microphones published in a peer namespace, discovered by the
# engine in another; prints, per K and publisher, the median over several runs of: time from
# browse start until all K are resolved, CPU time, peak RSS, and resolves that needed their own
# round trip. Everything runs in private network namespaces (scripts/isolated).
#
# Usage: bench/discovery.sh [BUILD_DIR] [RUNS] [K...]
#   BUILD_DIR defaults to build/release and must hold bench_discovery_run and kd_test_responder
#   (found by its tools.txt).
#   Publishers: avahi-daemon (static service files) and the scripted responder, each microphone
#   with a host name of its own for the responder, one shared host for avahi.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${KD_ISOLATED_INNER:-}" ]; then
  exec "$root/scripts/isolated" "$0" "$@"
fi

build=$(cd "${1:-$root/build/release}" && pwd)
runs=${2:-5}
shift $(( $# >= 2 ? 2 : $# ))
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(1 100 1000)
run_bin=$build/bench/discovery/bench_discovery_run
tool() { sed -n "s/^$1=//p" "$build/tools.txt" 2>/dev/null || true; }  # BUILD/tools.txt: target=path
responder_bin=$(tool kd_test_responder)
testnet=$root/tests/tools/testnet
for b in "$run_bin" "$responder_bin"; do
  [ -x "$b" ] || { echo "missing ${b:-kd_test_responder in $build/tools.txt}: build the bench_discovery_run and kd_test_responder targets" >&2; exit 1; }
done

ns=kdbench-$$
work=$(mktemp -d)
responder_pid=
cleanup() {
  [ -n "$responder_pid" ] && kill -KILL "$responder_pid" 2>/dev/null || true
  "$testnet" avahi-kill "$work/avahi" 2>/dev/null || true
  "$testnet" del "$ns"
  rm -rf "$work"
}
trap cleanup EXIT

"$testnet" host "$ns"
"$testnet" link - bench0 169.254.7.1/16 "$ns" eth0 169.254.7.2/16

median() { sort -n | awk '{a[NR]=$1} END {if (NR%2) print a[(NR+1)/2]; else printf "%.1f\n", (a[NR/2]+a[NR/2+1])/2}'; }
field() { sed -n "s/.* $1=\([0-9.]*\).*/\1/p; s/^$1=\([0-9.]*\).*/\1/p"; }

measure() {  # publisher K
  local publisher=$1 k=$2 i out results=()
  for i in $(seq "$runs"); do
    out=$("$run_bin" "$k" 30) || echo "run $i incomplete: $out" >&2
    results+=("$out")
    sleep 1.5  # responders do not multicast the same record twice within 1 s
  done
  local all cpu rss waited resolved
  all=$(printf '%s\n' "${results[@]}" | field all_ms | median)
  cpu=$(printf '%s\n' "${results[@]}" | field cpu_ms | median)
  rss=$(printf '%s\n' "${results[@]}" | field rss_kb | median)
  waited=$(printf '%s\n' "${results[@]}" | field waited | median)
  resolved=$(printf '%s\n' "${results[@]}" | field resolved | median)
  printf '%-10s %6s %9s %12s %10s %10s %14s\n' "$publisher" "$k" "$resolved" "$all" "$cpu" \
    "$(awk -v r="$rss" 'BEGIN { printf "%.1f", r / 1024 }')" "$waited"
}

printf 'median of %s runs\n' "$runs"
printf '%-10s %6s %9s %12s %10s %10s %14s\n' publisher K resolved all_ms cpu_ms rss_MiB own_round_trip
for k in "${counts[@]}"; do
  # avahi-daemon: one service file per microphone.
  rm -rf "$work/avahi"; mkdir -p "$work/avahi/etc/services"
  for i in $(seq "$k"); do
    "$testnet" service "$work/avahi" "mic$i" "kambelin-$i" _http._tcp 80 \
      "mac=00:1b:66:$(printf '%02x:%02x:%02x' $((i >> 16 & 255)) $((i >> 8 & 255)) $((i & 255)))" \
      "serial=$((100000 + i))" con_type=ethernet
  done
  if "$testnet" avahi-start "$ns" "$work/avahi" eth0 >/dev/null 2>&1 &&
     "$testnet" avahi-wait "$work/avahi" "$k" 120 >/dev/null 2>&1; then
    # Let avahi's probing and announcements end (it will not repeat a record within 1 s of
    # multicasting it): the engine must ask, as it would on a quiet network.
    # With 1000 services that takes about 30 s.
    sleep $(( 3 + (k / 37 > 27 ? 27 : k / 37) ))
    measure avahi "$k"
  else
    printf '%-10s %6s  avahi-daemon did not publish all (%s established)\n' avahi "$k" \
      "$(grep -c 'successfully established' "$work/avahi/log" || true)"
  fi
  "$testnet" avahi-stop "$work/avahi" >/dev/null 2>&1 || true

  # The scripted responder: each microphone its own host name and address.
  ip netns exec "$ns" "$responder_bin" --iface eth0 --address 169.254.7.2 --count "$k" \
    --prefix kambelin-mic --no-commands < /dev/null > /dev/null &
  responder_pid=$!
  sleep 0.5
  measure responder "$k"
  kill -KILL "$responder_pid" 2>/dev/null || true
  wait "$responder_pid" 2>/dev/null || true
  responder_pid=
done
