#!/usr/bin/env bash
# No packet of the protected range leaves in clear while the policy changes. The pair of tunnel-pair.sh with its
# tunnel up; a steady ping (every 5 ms) and a steady UDP flow from a's inner address to b's run through it while a
# capture watches the outer link; a's daemon then goes, ROUNDS times, through: the default driver policy "drop all"
# and back to the policy, "drop all but DHCP" and back, "pass all" and back, a new policy and back, and the same
# policy re-activated (the tunnel carrying pings again after each change that puts a policy in force). Any
# clear-text packet of the inner nets on the outer link fails the test, except those "pass all" lets out while it
# is asked for and in force. Then, under "drop all", the daemon is stopped and started again; last, "drop all" with
# the engine killed: nothing passes.
#   policy-switch-leak.sh BUILD [ROUNDS]
# ROUNDS defaults to 10 × VT_TEST_DEPTH (10 at the default depth 1). Exit status: 0 when nothing leaked, 77 when it
# cannot run here (not root, a tool missing; a missing tool fails under CI=true), else 1. PAIR_KEEP=1 keeps the work
# folder.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/tunnel-pair.sh
. "$here/tunnel-pair.sh" "$1"
rounds=${2:-$((10 * ${VT_TEST_DEPTH:-1}))}
command -v tcpdump >/dev/null || skip "tcpdump is not installed"
pair_make

pair_up KUZNECHIK-MGM
# The new policy differs from the one in force by its title only: the peer accepts its proposals.
write_policy a KUZNECHIK-MGM | sed 's/title = "tunnel pair"/title = "tunnel pair, new"/' >"$work/new.lsp"
pair_connect 40 || fail "no answer through the tunnel"

capture="$work/outer.pcap"
(exec ip netns exec "${ns[a]}" tcpdump -i vt0 -n -U --immediate-mode -w "$capture" \
  "net ${net[a]} or net ${net[b]}" >"$capture.out" 2>&1) &
pair_background+=("$!")
capture_pid=$!
wait_for 100 grep -q listening "$capture.out" || fail "tcpdump does not capture: $(cat "$capture.out")"
(exec ip netns exec "${ns[a]}" ping -q -i 0.005 -W 1 "${inner[b]}" >"$work/steady.out" 2>&1) &
pair_background+=("$!")
ping_pid=$!
(exec ip netns exec "${ns[a]}" python3 "$here/policy_switch.py" flow "${inner[a]}" "${inner[b]}" 3600) &
pair_background+=("$!")
flow_pid=$!

started=$SECONDS
events="$work/events.jsonl"
changed=0
with_root a ip netns exec "${ns[a]}" python3 "$here/policy_switch.py" run "$rounds" "$(root_of a)/policy.lsp" \
  "$work/new.lsp" "${inner[b]}" "$events" || changed=1
echo "$rounds rounds of policy changes in $((SECONDS - started)) s"

# The daemon's stop and start under "drop all": nothing in clear while it is away or comes back.
switch() { with_root a ip netns exec "${ns[a]}" python3 "$here/policy_switch.py" "$@"; }
if [ "$changed" -eq 0 ]; then
  { switch default 0 "$events" && switch policy "$(root_of a)/policy.lsp" "${inner[b]}" "$events"; } || changed=1
  restart=$(date +%s.%N)
  stop_daemon a
  daemon_up a
  pair_connect 40 || changed=1
  switch note restart "$restart" "$events"
fi

# Last, "drop all" and a dead engine: the kernel's queue no longer lets packets pass without a reader (it did while
# the engine kept the default it started with), so nothing leaves in clear either.
dead=""
if [ "$changed" -eq 0 ]; then
  switch default 0 "$events" || changed=1
  in_host a iptables -w -t raw -S VTCAP_OUT | grep -q -- --queue-bypass &&
    dead="the queue rule still passes packets without a reader under \"drop all\""
  kill -KILL "${engine_pid[a]}"
  wait "${engine_pid[a]}" 2>/dev/null || true
  engine_pid[a]=""
  # A second of traffic at the dead engine (every request lost).
  in_host a ping -c 50 -i 0.02 -W 1 "${inner[b]}" >/dev/null 2>&1 && dead="pings passed a dead engine under \"drop all\""
fi

for p in "$ping_pid" "$flow_pid"; do
  kill -INT "$p" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
done
tail -n 2 "$work/steady.out"
# The last packets are written on exit.
kill -INT "$capture_pid" 2>/dev/null || true
wait "$capture_pid" 2>/dev/null || true
leaked=0
python3 "$here/policy_switch.py" check "$capture" "$events" "${net[a]}" "${net[b]}" || leaked=1
[ "$leaked" -eq 0 ] || fail "clear-text packets of the protected range left host a while its policy changed"
[ "$changed" -eq 0 ] || fail "the policy changes did not complete"
[ -z "$dead" ] || fail "$dead"
echo "policy switches: no clear-text packet of the protected range"
