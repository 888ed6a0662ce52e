#!/usr/bin/env bash
# Additional key exchanges between two daemons: the IKE rule asks for ADDKE1 (MODP-2048) and ADDKE3 (X25519) beside
# ECP-256, the IPsec rule for PFS with the same three. On the wire (tshark): two IKE_INTERMEDIATE exchanges before IKE_AUTH;
# a rekey of the IKE SA and of the Child SA, each a CREATE_CHILD_SA followed by its IKE_FOLLOWUP_KE exchanges, after
# which the tunnel still carries pings on new SPIs.
#   addke_pair.sh BUILD        exit 0 passed, 77 cannot run here, else failed
PAIR_PLUGINS="intlcrypt"
PAIR_IKE="cipher = AES-GCM128-256 prf = SHA2.256-HMAC ke = ECDH-ECP-256 ake1 = DH-MODP-2048 ake3 = ECDH-X25519"
PAIR_IPSEC_EXTRA="pfs = params_pfs( ke = ECDH-ECP-256 ake1 = DH-MODP-2048 ake3 = ECDH-X25519 )"
# shellcheck source=scripts/tunnel-pair.sh
. "$(dirname "$0")/../../../scripts/tunnel-pair.sh" "$1"
command -v tshark >/dev/null || skip "tshark is not installed"
command -v tcpdump >/dev/null || skip "tcpdump is not installed"
pair_make
pair_up AES-GCM128-256

pcap="$work/ike.pcap"
in_host b tcpdump -i vt0 -n -U --immediate-mode -w "$pcap" udp port 500 or udp port 4500 >"$work/tcpdump.out" 2>&1 &
pair_background+=("$!")
wait_for 100 grep -q listening "$work/tcpdump.out" || true

# The IKE messages captured so far, one line each, retransmissions left out: exchange type, 1 for a response, the
# sender, the message ID and the initiator's SPI.
exchanges() {
  tshark -r "$pcap" -Y isakmp -T fields -E separator=' ' -e isakmp.exchangetype -e isakmp.flag_r -e ip.src \
    -e isakmp.messageid -e isakmp.ispi 2>/dev/null | awk '!seen[$0]++'
}
# The exchange types of the requests in order, as one line ("34 43 43 35").
requests() { exchanges | awk '$2 == 0 { printf "%s%s", sep, $1; sep = " " }'; }
requests_end_with() { [[ "$(requests)" == *"$1" ]]; }
# The requests since the list $before, as one line.
since() {
  local all
  all=$(requests)
  echo "${all:${#before}}" | sed 's/^ //'
}
since_starts_with() { [[ "$(since)" == "$1"* ]]; }
spis() { report "$1" | sed -n 's/^ *SPIs \([^;]*\);.*/\1/p'; }

pair_connect || fail "no answer through the tunnel"
wait_secs 5 requests_end_with "35" || true
[[ "$(requests)" == "34 43 43 35"* ]] || fail "IKE_SA_INIT, two IKE_INTERMEDIATE and IKE_AUTH expected, got: $(requests)"
echo "opening: $(requests)"

# The IKE SA rekeyed by the first host: CREATE_CHILD_SA, then one IKE_FOLLOWUP_KE per additional key exchange.
before=$(requests)
bridge_client a ike-rekey >"$work/ike-rekey.out" || fail "IKE SA rekey: $(cat "$work/ike-rekey.out")"
grep -q ' 0$' "$work/ike-rekey.out" || fail "the IKE SA rekey was refused: $(cat "$work/ike-rekey.out")"
wait_secs 15 since_starts_with "36 44 44" || fail "IKE SA rekey: got $(since)"
echo "IKE SA rekey: $(since)"
in_host a ping -c 2 -i 0.2 -W 2 "${inner[b]}" >/dev/null || fail "no ping after the IKE SA rekey"

# The Child SA rekeyed with PFS: the same three exchanges on the new IKE SA, new SPIs, pings pass.
old_spis=$(spis a)
[ -n "$old_spis" ] || fail "no SA pair in the first host's report"
bundle=$(bridge_client a sa-report | python3 -c 'import json, sys; print(*json.load(sys.stdin)["bundles"])')
before=$(requests)
code=$(bridge_client a sa-rekey "$bundle")
[ "$code" = 0 ] || fail "the Child SA rekey of bundle $bundle was refused: $code"
wait_secs 15 since_starts_with "36 44 44" || fail "Child SA rekey: got $(since)"
echo "Child SA rekey: $(since)"
new_spis() { [ -n "$(spis a)" ] && [ "$(spis a)" != "$old_spis" ]; }
wait_secs 10 new_spis || fail "the SPIs did not change: $(spis a)"
in_host a ping -c 3 -i 0.2 -W 2 "${inner[b]}" >/dev/null || fail "no ping after the Child SA rekey"
echo "SPIs $old_spis -> $(spis a)"
exchanges >"$work/exchanges.txt"
[ "$(grep -cE '^(36|44) 1 ' "$work/exchanges.txt")" -eq 6 ] || fail "not every rekey request was answered: $(cat "$work/exchanges.txt")"
echo "additional key exchanges: passed"
