#!/usr/bin/env bash
# The kernel host killed under a live tunnel (the pair of tunnel-pair.sh, a initiating): a steady ping runs from a's
# inner address to b's while a capture watches a's outer link, and a's kernel host is killed (SIGKILL). Its queue
# rules stay and keep the protected range queued without a reader. The kernel host is started again at once, as its
# unit restarts it, while the daemon still runs: it finds the record of the dead host's protected ranges and holds
# them (queued without bypass, dropped) although its default passes everything. a's daemon logs the loss and stops
# within seconds with exit status 34 (the status a service manager restarts on); the new kernel host runs on without
# a daemon for a while, then the daemon starts again and puts its policy in force, and the tunnel carries pings again.
# The ping runs through all of it, and the capture holds no clear-text packet of the inner nets.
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

# The plug-in's install kept the packet driver in the service list the restarted host loads.
services="$(root_of a)/etc/veltran/services"
grep -q '^SIEVEDRV ' "$services" || fail "the service list lost the packet driver: $(cat "$services")"
grep -q '^kcrypt ' "$services" || fail "the service list does not name the GOST plug-in: $(cat "$services")"
daemon=${daemon_pid[a]}

kill -KILL "${engine_pid[a]}"
wait "${engine_pid[a]}" 2>/dev/null || true
engine_pid[a]=""
lost=$(date +%s%N)
# Half a second at the dead engine, then its restart.
sleep 0.5
start_engine a
# The dead host's device and chains are still there: its successor is up once it has logged what it holds.
wait_for 300 grep -q "protected ranges held until the daemon's policy is in force: 1$" \
  "$(root_of a)/var/log/veltran/kernel_debug.log" || fail "a's new kernel host does not hold the dead one's range"
rules=$(in_host a iptables -w -t raw -S VTCAP_OUT)
grep -qE -- "-s ${net[a]} .*NFQUEUE --queue-balance [0-9:]+$" <<<"$rules" ||
  fail "a's new kernel host does not queue the held range without bypass: $rules"
within 10 logged a "The packet engine (khost) is gone" ||
  fail "a's daemon did not log the loss of its engine"

# Nobody touches the daemon: it starts again by itself, and the tunnel is back within 30 s of the kill.
back() { in_host a ping -c 1 -W 1 "${inner[b]}" >/dev/null 2>&1; }
within 30 back || fail "no answer through the tunnel within 30 s of the kill"
took=$((($(date +%s%N) - lost) / 1000000))
[ "$took" -le 30000 ] || fail "the tunnel came back $took ms after the kill"
kill -0 "$daemon" 2>/dev/null || fail "a's daemon ended after its engine died"
[ "${daemon_pid[a]}" = "$daemon" ] || fail "a's daemon was started again by the test"
grep -qF "The packet engine (khost) is back. The service starts again" "$(root_of a)/daemon.out" ||
  fail "a's daemon did not start again by itself: $(tail -n 5 "$(root_of a)/daemon.out")"
grep -q "the daemon's policy is in force: the held ranges are released" \
  "$(root_of a)/var/log/veltran/kernel_debug.log" || fail "a's policy in force did not release the held range"
echo "ok: a's daemon logged the loss and started again by itself; the tunnel carries pings $took ms after the kill"
kill -INT "$ping_pid" 2>/dev/null || true
wait "$ping_pid" 2>/dev/null || true
tail -n 2 "$work/steady.out"

kill -INT "$capture_pid" 2>/dev/null || true
wait "$capture_pid" 2>/dev/null || true
clear=$(tcpdump -r "$capture" -n 2>/dev/null | wc -l)
[ "$clear" -eq 0 ] || fail "$clear clear-text packets of the protected range on a's outer link: $(tcpdump -r "$capture" -n 2>/dev/null | head -5)"
echo "ok: no clear-text packet of the protected range left a"
