#!/usr/bin/env bash
# The hard lifetime of a Child SA whose peer no longer answers IKE (scripts/tunnel-pair.sh, a initiating): b drops
# every IKE message from and to a, so no rekey completes and a's Delete waits for its time-out, while ESP still
# passes. From the hard lifetime on a sends nothing more with the expired outbound SA, though its Delete is still
# pending, and the flow never leaves in the clear (a's capture of its outer link).
#   pair_hard_lifetime.sh BUILD
# Exit status 0, 77 when it cannot run here, else 1. PAIR_KEEP=1 keeps the work folder.
set -euo pipefail
# shellcheck source=scripts/tunnel-pair.sh
. "$(dirname "$0")/../../../scripts/tunnel-pair.sh" "$1"
command -v tcpdump >/dev/null || skip "tcpdump is not installed"
pair_make

# The Delete outlives the checked span by far.
PAIR_SETTINGS="EXCHANGE_TIMEOUT=60"
PAIR_ESP_EXTRA="expiry_time = 20"
pair_up KUZNECHIK-MGM
(exec ip netns exec "${ns[a]}" tcpdump -i vt0 -n -U --immediate-mode -w "$work/outer.pcap" >"$work/tcpdump.out" 2>&1) &
pair_background+=($!)
wait_for 100 grep -q listening "$work/tcpdump.out" || fail "tcpdump does not capture: $(cat "$work/tcpdump.out")"
pair_connect || fail "no answer through the tunnel"
created=$(date +%s)
# Before the soft lifetime: no rekey from either side completes.
for port in 500 4500; do
  in_host b iptables -w -I INPUT -s "${outer[a]}" -p udp --dport "$port" -j DROP
  in_host b iptables -w -I OUTPUT -d "${outer[a]}" -p udp --dport "$port" -j DROP
done
# The bundle's outbound SPI and its hard lifetime as a logged them (the log is written once a second).
within 10 logged a "Anti-Replay Service" || fail "a logged no bundle"
read -r out_spi hard < <(python3 - "$(log_of a)" <<'EOF'
import re, sys
text = open(sys.argv[1], errors="replace").read()
tab = r"(?:\\x09|\t)*"
spi = re.search(r"SPI\(in/out\): " + tab + r"[0-9A-F]{8}/([0-9A-F]{8})", text)
life = re.search(r"Life time: " + tab + r"([0-9]+)\(", text)
print(spi.group(1).lower() if spi else "-", life.group(1) if life else "-")
EOF
)
[ "$out_spi" != - ] && [ "$hard" != - ] || fail "a logged no bundle"
(exec ip netns exec "${ns[a]}" ping -i 0.05 -W 1 "${inner[b]}" >/dev/null 2>&1) &
pair_background+=($!)

# From two seconds past the hard lifetime, twelve seconds of traffic with a's Delete pending.
left=$((created + hard + 14 - $(date +%s)))
[ "$left" -le 0 ] || sleep "$left"
from=$((created + hard + 2))
sent_by_a() { in_host a tcpdump -nr "$work/outer.pcap" -tt "esp and src ${outer[a]}" 2>/dev/null; }
sent=$(sent_by_a | grep -c "spi=0x$out_spi," || true)
late=$(sent_by_a | awk -v f="$from" -v spi="spi=0x$out_spi," '$1 >= f && index($0, spi) { n++ } END { print n + 0 }')
clear=$(in_host a tcpdump -nr "$work/outer.pcap" "net ${net[a]} or net ${net[b]}" 2>/dev/null | wc -l)
echo "outbound SPI $out_spi: $sent packets in all, $late past the hard lifetime; $clear in the clear"
[ "$sent" -gt 0 ] || fail "the capture holds no packet of the outbound SA"
[ "$late" -eq 0 ] || fail "$late packets left with the outbound SA past its hard lifetime"
[ "$clear" -eq 0 ] || fail "$clear packets of the inner nets left in the clear"
echo PASSED
