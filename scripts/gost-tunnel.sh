#!/usr/bin/env bash
# Two hosts in network namespaces of their own, joined by a veth pair: each runs the kernel host and the daemon under
# a private root, with a policy that protects 10.6.0.0/24 <-> 10.7.0.0/24 by a GOST IKEv2 SA (Kuznyechik-MGM,
# GOST R 34.10-2012 256-bit key exchange, HMAC-Streebog-512, a preshared key on a soft token). With the ESP cipher
# named (default: KUZNECHIK-MGM) the policy goes into force on both hosts, a ping from the first host's
# inner address opens the SAs, pings go through the tunnel, and the SAs and the dispatcher's counters of both hosts
# are printed, with the console monitor's IPsec statistics and SA states. Everything is removed at the end, whatever happened. The host's own network is never touched.
#   gost-tunnel.sh BUILD [ESP_CIPHER]
# Exit status: 0 when the tunnel carried the pings, 77 when it cannot run here (not root, a tool missing), else 1.
# For looking at a run by hand: VT_GOST_KEEP=1 keeps the work folder; VT_GOST_SETTINGS="KEY=VALUE ..." changes
# settings of both daemons (log levels); VT_GOST_PCAP=0 skips the capture of the second host's traffic
# (<work>/<cipher>.pcap) and the checks of the ESP on the wire that use it;
# VT_GOST_HOLD=SECONDS waits before the pings (until <work>/ping exists) and after them (until <work>/go exists);
# VT_GOST_WAIT=N bounds the wait for the first answer to N one-second pings (default 40); VT_GOST_IPERF=0 skips the
# short iperf3 TCP and UDP runs through the tunnel.
set -euo pipefail
# One cipher per run: each run starts from fresh private roots.
ciphers=("${2:-KUZNECHIK-MGM}")
PAIR_KEEP=${VT_GOST_KEEP:-}
PAIR_SETTINGS=${VT_GOST_SETTINGS:-}
# shellcheck source=scripts/tunnel-pair.sh
. "$(dirname "$0")/tunnel-pair.sh" "$1"
pair_make

# The key-tree index and packet number of each captured ESP packet; a captured packet of the first host resent from
# it counts as a replay on the second, and resent with a raised sequence number as failed authentication (which must
# not move the replay window: the next ping still passes).
wire_checks() {
  echo "--- ESP on the wire (${outer[b]})"
  # One Python run in the first host's namespace (to send there) with the second host's root (to read its counters).
  with_root b ip netns exec "${ns[a]}" python3 "$src/scripts/gost_wire.py" "$1" "${outer[a]}" "${outer[b]}" vt0 ||
    return 1
  ip netns exec "${ns[a]}" ping -c 1 -W 2 "${inner[b]}" >/dev/null || { echo "no ping after the forged packet"; return 1; }
}

# Short iperf3 runs (1 MB each) from the first host's inner address to the second's: TCP, then UDP (every run ends within 20 s).
iperf_listening() { ip netns exec "${ns[b]}" ss -tlnH "src ${inner[b]}:5201" | grep -q .; }
iperf_runs() {
  local run server
  echo "--- iperf3 ${inner[a]} -> ${inner[b]}"
  (exec ip netns exec "${ns[b]}" iperf3 -s -B "${inner[b]}" >"$work/iperf3-server.out" 2>&1) &
  server=$!
  pair_background+=("$server")
  wait_for 50 iperf_listening || { echo "the iperf3 server does not listen"; return 1; }
  for run in "" "-u -b 20M -l 1200"; do
    # shellcheck disable=SC2086 # the UDP options are words of their own
    timeout 20 ip netns exec "${ns[a]}" iperf3 -c "${inner[b]}" -n 1M --connect-timeout 5000 $run >"$work/iperf3.out" 2>&1 ||
      { cat "$work/iperf3.out"; return 1; }
    grep -E ' (sender|receiver)$' "$work/iperf3.out" | sed 's/^\[ *[0-9]*\] *//'
  done
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
}

failed=0
for cipher in "${ciphers[@]}"; do
  echo "=== ESP with $cipher"
  pair_up "$cipher"
  echo "Both daemons run with the policy in force; pinging ${inner[b]} from ${inner[a]}"
  capture=""
  command -v tcpdump >/dev/null || echo "tcpdump is not installed: no capture, no checks of the ESP on the wire"
  if [ "${VT_GOST_PCAP:-1}" != 0 ] && command -v tcpdump >/dev/null; then
    ip netns exec "${ns[b]}" tcpdump -i vt0 -n -U --immediate-mode -w "$work/$cipher.pcap" >"$work/tcpdump.out" 2>&1 &
    capture=$!
    pair_background+=("$capture")
    wait_for 100 grep -q listening "$work/tcpdump.out" || true
  fi
  [ -z "${VT_GOST_HOLD:-}" ] || { echo "ready $work"; wait_for "$((VT_GOST_HOLD * 10))" test -e "$work/ping" || true; }
  if ! pair_connect "${VT_GOST_WAIT:-40}"; then
    echo "no answer through the tunnel" >&2
    failed=1
  else
    ip netns exec "${ns[a]}" ping -c 5 -i 0.2 -W 2 "${inner[b]}" || failed=1
  fi
  # VT_GOST_HOLD=SECONDS keeps both hosts up that long (or until $work/go exists) to look at them by hand.
  [ -z "${VT_GOST_HOLD:-}" ] || { echo "holding $work"; wait_for "$((VT_GOST_HOLD * 10))" test -e "$work/go" || true; }
  if [ -n "$capture" ]; then
    kill -INT "$capture" 2>/dev/null || true
    wait "$capture" 2>/dev/null || true
    [ "$failed" -ne 0 ] || wire_checks "$work/$cipher.pcap" || failed=1
  fi
  if [ "$failed" -eq 0 ] && [ "${VT_GOST_IPERF:-1}" != 0 ] && command -v iperf3 >/dev/null; then
    iperf_runs || failed=1
  fi
  for h in "${hosts[@]}"; do
    echo "--- host $h (${outer[$h]}, inner ${net[$h]})"
    report "$h" 1 || failed=1
    # The console monitor's IPsec statistics of the same host, as a user asks for them.
    with_root "$h" "$build/bin/statcon" -s ipsec || failed=1
    # Its IKE SAs with their bundles, one line each.
    with_root "$h" "$build/bin/statcon" -i || failed=1
  done
  # a's stop sends its Delete at once: b ends its IKE SA on it.
  deletes=$(grep -cF "DELETE Payload from peer" "$(root_of b)/var/log/veltran/bin_log.txt" || true)
  stop_daemon a
  peer_deleted() { [ "$(grep -cF "DELETE Payload from peer" "$(root_of b)/var/log/veltran/bin_log.txt" || true)" -gt "$deletes" ]; }
  if [ "$failed" -eq 0 ] && ! wait_for 50 peer_deleted; then
    echo "b did not end its IKE SA on a's stop" >&2
    failed=1
  fi
  pair_down
  [ "$failed" -eq 0 ] || fail "ESP with $cipher"
done
echo "GOST tunnel: ${ciphers[0]} ESP carried the pings"
