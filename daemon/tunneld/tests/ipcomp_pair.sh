#!/usr/bin/env bash
# ESP with DEFLATE IPcomp between two daemons: both policies' bundles are ESP + IPcomp, so IKE_AUTH offers and answers
# IPCOMP_SUPPORTED and each host installs an IPcomp pair beside its ESP pair. Pings of 1,200 zero bytes cross the
# tunnel both ways in ESP packets far smaller than the ping (compressed); pings of 16 bytes, which do not shrink, cross
# too (sent without an IPcomp header).
#   ipcomp_pair.sh BUILD        exit 0 passed, 77 cannot run here, else failed
PAIR_PLUGINS="intlcrypt"
PAIR_IKE="cipher = AES-GCM128-256 prf = SHA2.256-HMAC ke = ECDH-ECP-256"
PAIR_BUNDLE_EXTRA=", proto_ipcomp( transforms = params_ipcomp( compression = DEFLATE ) )"
# shellcheck source=scripts/tunnel-pair.sh
. "$(dirname "$0")/../../../scripts/tunnel-pair.sh" "$1"
command -v tcpdump >/dev/null || skip "tcpdump is not installed"
pair_make
pair_up AES-GCM128-256
pair_connect || fail "no answer through the tunnel"
for h in "${hosts[@]}"; do
  report=$(bridge_client "$h" sa-report)
  grep -q '"ipcomp_pairs": [1-9]' <<<"$report" || fail "host $h installed no IPcomp pair: $report"
done

# The ESP packets on the link while the large pings run: with the payload compressed each is a small fraction of
# the 1,228-byte ping.
pcap="$work/esp.pcap"
in_host b tcpdump -i vt0 -n -U --immediate-mode -w "$pcap" esp or udp port 4500 >"$work/tcpdump.out" 2>&1 &
pair_background+=("$!")
wait_for 100 grep -q listening "$work/tcpdump.out" || true
for h in a b; do
  o=$(other "$h")
  in_host "$h" ping -c 3 -i 0.2 -W 2 -s 1200 -p 00 "${inner[$o]}" >/dev/null ||
    fail "no large ping from $h through the compressed tunnel"
  in_host "$h" ping -c 2 -i 0.2 -W 2 -s 16 "${inner[$o]}" >/dev/null || fail "no small ping from $h through the tunnel"
done
sleep 0.5
largest=$(tcpdump -r "$pcap" -n 2>/dev/null | awk '{ for (i = 1; i < NF; ++i) if ($i == "length") n = $(i + 1) + 0 } n > max { max = n } END { print max + 0 }')
[ "$largest" -gt 0 ] || fail "no ESP captured on the link"
[ "$largest" -lt 600 ] || fail "ESP packets of up to $largest bytes: the large pings went uncompressed"
echo "largest ESP packet on the link: $largest bytes"
echo "ESP with DEFLATE IPcomp: passed"
