#!/usr/bin/env bash
# iperf3 TCP through a firewall procedure with 100 pairs beside the same 100 rules in nftables, on one veth pair
# between two network namespaces (host a and b of scripts/tunnel-pair.sh), one run each:
#   nft:    no engine; a's output and input chains hold 100 rules (198.51.100.0-99, UDP port 53: drop), none of which
#           takes iperf3's packets, so every one is tried;
#   plain:  a's kernel host and daemon with a policy of one passing filter towards b (no procedures): the engine's
#           own cost;
#   range:  the same filter with range_action over the same 100 pairs (match=DROP; none matches, so every pair is
#           tried on every packet).
# Prints Mbit/s (the receiver's) per run and the ratios range/nft and range/plain.
#   fwproc-iperf.sh BUILD [SECONDS]     (SECONDS per iperf3 run, default 10; a Release build measures the product)
# Run it under `taskset -c LIST` to keep everything on those processors.
# Exit status: 0 done, 77 when it cannot run here (not root, a tool missing), else 1. PAIR_KEEP=1 keeps the work
# folder.
set -euo pipefail
seconds=${2:-10}
# shellcheck source=scripts/tunnel-pair.sh
. "$(dirname "$0")/../../scripts/tunnel-pair.sh" "$1"
# No tunnel: the kernel host needs no crypto plug-in.
PAIR_PLUGINS=""
# b runs no daemon.
PAIR_ROOTS=a
for tool in iperf3 nft; do command -v "$tool" >/dev/null || skip "$tool is not installed"; done
pair_make

pairs=100
range="range_action<ip="
nft_out=""
nft_in=""
sep=""
for i in $(seq 0 $((pairs - 1))); do
  range+="$sep{-198.51.100.$i:UDP(53)}"
  sep=","
  nft_out+="    ip daddr 198.51.100.$i udp dport 53 drop"$'\n'
  nft_in+="    ip saddr 198.51.100.$i udp sport 53 drop"$'\n'
done
range+=" match=DROP>"

# One iperf3 TCP run from a to b; prints the receiver's Mbit/s.
iperf_listening() { in_host b ss -tlnH 2>/dev/null | grep -q "${outer[b]}:5201 "; }
(exec ip netns exec "${ns[b]}" iperf3 -s -B "${outer[b]}" >"$work/iperf3-server.out" 2>&1) &
pair_background+=("$!")
wait_for 50 iperf_listening || fail "the iperf3 server does not listen"
run_iperf() {
  timeout $((seconds + 30)) ip netns exec "${ns[a]}" iperf3 -c "${outer[b]}" -B "${outer[a]}" -t "$seconds" \
    --connect-timeout 5000 -J >"$work/iperf3.json" 2>"$work/iperf3.err" || {
    cat "$work/iperf3.json" "$work/iperf3.err" >&2
    fail "iperf3 failed"
  }
  python3 -c 'import json, sys; print("%.0f" % (json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"] / 1e6))' \
    "$work/iperf3.json"
}

# nftables: the rules in a, the run, the rules gone.
ip netns exec "${ns[a]}" nft -f - <<RULES || fail "nftables refused the rules"
table ip bench {
  chain out {
    type filter hook output priority 0; policy accept;
$nft_out  }
  chain in {
    type filter hook input priority 0; policy accept;
$nft_in  }
}
RULES
nft_rate=$(run_iperf)
ip netns exec "${ns[a]}" nft delete table ip bench

# The engine: a policy of one filter towards b with the firewall list given (none: no procedures).
r=$(root_of a)
policy() {
  cat <<POLICY
# encoding: UTF-8
header h ( title = "firewall procedure benchmark" )
filter bench ( peer = netobj( ip = ${outer[b]} ) rules = ( PASS ) $1 )
filter rest ( rules = ( PASS ) )
POLICY
}
policy "" >"$r/policy.lsp"
pair_policy_up a "$r/policy.lsp"
plain_rate=$(run_iperf)
policy "firewall = $range" >"$r/range.lsp"
bridge_client a activate "$r/range.lsp" >"$r/activate.out" 2>&1 || fail "the policy: $(cat "$r/activate.out")"
range_rate=$(run_iperf)
pair_down

echo "=== iperf3 TCP ${outer[a]} -> ${outer[b]}, ${seconds} s per run, one veth pair, $pairs pairs or rules"
printf '%-44s %8s Mbit/s\n' "nftables, $pairs rules per direction" "$nft_rate" \
  "engine, filter without procedures" "$plain_rate" "engine, range_action with $pairs pairs" "$range_rate"
python3 -c 'import sys; n, p, r = map(float, sys.argv[1:]); print("range_action / nftables: %.3f; range_action / plain filter: %.3f" % (r / n if n else 0, r / p if p else 0))' \
  "$nft_rate" "$plain_rate" "$range_rate"
