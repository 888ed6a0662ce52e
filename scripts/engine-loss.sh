#!/usr/bin/env bash
# The kernel host killed under a live tunnel (the pair of tunnel-pair.sh, a initiating): a steady ping runs from a's
# inner address to b's while a capture watches a's outer link, and a's kernel host is killed (SIGKILL). Its queue
# rules stay and keep the protected range queued without a reader, so no clear-text packet of the inner nets leaves;
# a's daemon logs the loss and stops within seconds with exit status 34 (the status a service manager restarts on).
# Then the kernel host and the daemon are started again, as the units would, and the tunnel carries pings again.
#   engine-loss.sh BUILD
# Exit status: 0 when every check held, 77 when it cannot run here (not root, a tool missing; a missing tool fails
# under CI=true), else 1. PAIR_KEEP=1 keeps the work folder.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/tunnel-pair.sh
. "$here/tunnel-pair.sh" "$1"
command -v tcpdump >/dev/null || skip "tcpdump is not installed"
pair_make

pair_up KUZNECHIK-MGM
pair_connect 40 || fail "no answer through the tunnel"
# With the default "pass all" only the protected range is queued without bypass.
rules=$(in_host a iptables -w -t raw -S VTCAP_OUT)
grep -qE -- "-s ${net[a]} .*NFQUEUE --queue-balance [0-9:]+$" <<<"$rules" ||
  fail "a's protected range is not queued without bypass: $rules"

capture="$work/outer.pcap"
(exec ip netns exec "${ns[a]}" tcpdump -i vt0 -n -U --immediate-mode -w "$capture" \
  "net ${net[a]} or net ${net[b]}" >"$capture.out" 2>&1) &
capture_pid=$!
pair_background+=("$capture_pid")
wait_for 100 grep -q listening "$capture.out" || fail "tcpdump does not capture: $(cat "$capture.out")"
(exec ip netns exec "${ns[a]}" ping -q -i 0.05 -W 1 "${inner[b]}" >"$work/steady.out" 2>&1) &
ping_pid=$!
pair_background+=("$ping_pid")
sleep 1

kill -KILL "${engine_pid[a]}"
wait "${engine_pid[a]}" 2>/dev/null || true
engine_pid[a]=""
lost=$(date +%s%N)
status=0
within 15 ended "${daemon_pid[a]}" || fail "a's daemon still runs 15 s after its engine died"
wait "${daemon_pid[a]}" || status=$?
took=$((($(date +%s%N) - lost) / 1000000))
daemon_pid[a]=""
[ "$status" -eq 34 ] || fail "a's daemon ended with status $status after its engine died"
logged a "The packet engine (khost) is gone" || fail "a's daemon did not log the loss of its engine"
echo "ok: a's daemon logged the loss and stopped in $took ms with status 34"
# Two more seconds of pings at the dead engine.
sleep 2
kill -INT "$ping_pid" 2>/dev/null || true
wait "$ping_pid" 2>/dev/null || true
tail -n 2 "$work/steady.out"

# The units' restart: the kernel host fills its chains again, the daemon puts its policy back in force.
start_engine a
daemon_up a
pair_connect 40 || fail "no answer through the tunnel after the restart"
echo "ok: the tunnel carries pings after the kernel host and the daemon started again"

kill -INT "$capture_pid" 2>/dev/null || true
wait "$capture_pid" 2>/dev/null || true
clear=$(tcpdump -r "$capture" -n 2>/dev/null | wc -l)
[ "$clear" -eq 0 ] || fail "$clear clear-text packets of the protected range on a's outer link: $(tcpdump -r "$capture" -n 2>/dev/null | head -5)"
echo "ok: no clear-text packet of the protected range left a"
