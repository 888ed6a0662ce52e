#!/usr/bin/env bash
# statcon -i on two daemons with a live tunnel between them (scripts/tunnel-pair.sh): the JSON view parses on both
# hosts, their IKE SPIs and crossed ESP SPIs agree with each other, with the SA report and with the event log's IKE
# SA reports, standard error holds only the count lines, and the list view keeps its layout (volatile values masked)
# in English and Russian; then the control requests: a rekey of the IKE SA gives new SPIs on both hosts, a delete of
# the bundle reaches the peer, a delete without Delete payloads removes a fresh bundle on one host only with no
# INFORMATIONAL exchange on the wire, and the same commands run by another user (nobody) ask for the administrator
# login first.
#   pair_states.sh BUILD
# Exit status 0, 77 when it cannot run here, else 1. PAIR_KEEP=1 keeps the work folder; PAIR_GOLDEN_WRITE=1 writes
# the golden layouts instead of comparing them.
set -euo pipefail
# shellcheck source=scripts/tunnel-pair.sh
. "$(dirname "$0")/../../../scripts/tunnel-pair.sh" "$1"
here=$(cd "$(dirname "$0")" && pwd)
command -v tcpdump >/dev/null || skip "tcpdump is not installed"
# shellcheck source=uiface/statcon/tests/pair_login.sh
. "$here/pair_login.sh"
pair_make
pair_login_setup
pair_up KUZNECHIK-MGM
pair_connect 40 || fail "no answer through the tunnel"

statcon() { with_root "$1" env LC_ALL=C.UTF-8 "$build/bin/statcon" "${@:2}"; }
# "KEY VALUE" lines of a host's JSON view: the IKE SA's id and SPI, its bundle's id and ESP SPIs.
facts() {
  python3 - "$1" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
for item in doc:
    if "spi" not in item:
        continue
    print("ike_spi", item["spi"])
    for bundle in item.get("IPsec states", []):
        print("bundle", bundle["idstr"])
        print("esp_spis", bundle.get("spi_in_out", ""))
    break
PY
}
fact() { awk -v k="$2" '$1 == k { $1 = ""; sub(/^ /, ""); print; exit }' "$(root_of "$1")/facts.txt"; }
# Reads both hosts' JSON views into their facts files.
read_facts() {
  local h r
  for h in "${hosts[@]}"; do
    r=$(root_of "$h")
    statcon "$h" -i -view json >"$r/states.json" 2>"$r/states.err" || fail "host $h: statcon -i -view json failed"
    python3 -m json.tool "$r/states.json" >/dev/null || fail "host $h: the JSON view does not parse: $(cat "$r/states.json")"
    facts "$r/states.json" >"$r/facts.txt" || fail "host $h: $(cat "$r/states.json")"
  done
}
# Masks what changes from run to run: hexadecimal runs, numbers, times.
mask() { sed -E 's/[0-9A-F]{8,}/H/g; s/[0-9]+/9/g'; }

read_facts
for h in "${hosts[@]}"; do
  r=$(root_of "$h")
  o=$(other "$h")
  printf 'IKE states count 1\nIPsec states count 1\n' | cmp -s - "$r/states.err" ||
    fail "host $h: standard error is not the count lines: $(cat "$r/states.err")"
  [ -n "$(fact "$h" ike_spi)" ] || fail "host $h: no IKE SA: $(cat "$r/states.json")"
  [[ "$(fact "$h" ike_spi)" =~ ^[0-9A-F]{16}\.[0-9A-F]{16}$ ]] || fail "host $h: IKE SPI $(fact "$h" ike_spi)"
  # Each host shows its own SPI first.
  a_spi=$(fact "$h" ike_spi)
  o_spi=$(fact "$o" ike_spi)
  [ "$a_spi" = "${o_spi#*.}.${o_spi%.*}" ] || fail "the IKE SPIs differ: $h $a_spi, $o $o_spi"
  # "in / out": this host's outbound SPI is the other's inbound, and the SA report shows the same pair.
  spis=$(fact "$h" esp_spis)
  [ "${spis#* / }" = "$(fact "$o" esp_spis | sed 's| / .*||')" ] ||
    fail "host $h's outbound ESP SPI ${spis#* / } is not $o's inbound: $(fact "$o" esp_spis)"
  report "$h" 1 >"$r/report.txt" || fail "host $h: $(cat "$r/report.txt")"
  grep -qF "SPIs $spis;" "$r/report.txt" || fail "host $h: ESP SPIs $spis, the report: $(cat "$r/report.txt")"
  # The event log's IKE SA reports name the same two SPIs, the initiator's first: one text for the SPIs everywhere.
  logged_spis() {
    grep -aqF -e "${a_spi%.*}:${a_spi#*.}" -e "${a_spi#*.}:${a_spi%.*}" "$r/var/log/veltran/bin_log.txt"
  }
  wait_for 50 logged_spis ||
    fail "host $h: IKE SPIs $a_spi, the event log: $(grep -a "IKE SPIs" "$r/var/log/veltran/bin_log.txt" | tail -n 3)"
  # The list view's layout in both languages.
  for lang in eng rus; do
    statcon "$h" "$lang" -i -view list 2>&1 | mask >"$r/list.$lang" || fail "host $h: statcon $lang -i -view list"
    golden="$here/golden/states_list_$h.$lang"
    if [ "${PAIR_GOLDEN_WRITE:-}" = 1 ]; then
      cp "$r/list.$lang" "$golden"
    else
      diff -u "$golden" "$r/list.$lang" >&2 || fail "host $h: the $lang list layout changed"
    fi
  done
done

# A rekey of the IKE SA, by nobody after the login: new SPIs on both hosts.
before_a=$(fact a ike_spi)
before_b=$(fact b ike_spi)
statcon_by_nobody a -i -ike-id "${before_a%%.*}" -cmd rekey >"$(root_of a)/rekey.out" 2>&1 ||
  fail "the rekey failed: $(cat "$(root_of a)/rekey.out")"
asked_login "$(root_of a)/rekey.out" || fail "the rekey did not ask for the login: $(cat "$(root_of a)/rekey.out")"
grep -q "^Rekeying\.\.\." "$(root_of a)/rekey.out" || fail "no rekey line: $(cat "$(root_of a)/rekey.out")"
rekeyed() {
  read_facts
  [ -n "$(fact a ike_spi)" ] && [ "$(fact a ike_spi)" != "$before_a" ] && [ "$(fact b ike_spi)" != "$before_b" ]
}
wait_for 200 rekeyed || fail "the IKE SPIs did not change: a $(fact a ike_spi), b $(fact b ike_spi)"

# A delete of the bundle sends the peer a Delete payload: b drops its bundle too.
bundles() { statcon "$1" -i -show ipsec -view count | sed -n 's/^IPsec states count //p'; }
bundle_a=$(fact a bundle)
# The daemon's event log names the reason of each bundle it drops.
peer_deletes() { grep -ac "Reason: 	DeletePayload" "$(root_of b)/var/log/veltran/bin_log.txt" || true; }
deletes_before=$(peer_deletes)
statcon_by_nobody a -i -ipsec-id "$bundle_a" -cmd delete >"$(root_of a)/delete.out" 2>&1 ||
  fail "the delete failed: $(cat "$(root_of a)/delete.out")"
asked_login "$(root_of a)/delete.out" || fail "the delete did not ask for the login: $(cat "$(root_of a)/delete.out")"
gone_both() { [ "$(bundles a)" = 0 ] && [ "$(bundles b)" = 0 ]; }
wait_for 200 gone_both || fail "the bundle stayed: a $(bundles a), b $(bundles b)"
# Two lines, the SA's and the bundle's, which may reach the file in different writes: the count taken below for the
# silent delete must not see the second one arrive late.
logged_delete() { [ "$(peer_deletes)" -ge $((deletes_before + 2)) ]; }
wait_for 100 logged_delete || fail "b did not log the peer's Delete for the SA and the bundle: $(( $(peer_deletes) - deletes_before )) lines"

# A fresh bundle, deleted without Delete payloads by root: gone on a, kept on b, and no INFORMATIONAL exchange
# (IKE exchange type 37) between the namespaces meanwhile.
pair_connect 300 || fail "no new bundle after the delete"
read_facts
fresh=$(fact a bundle)
deletes_after=$(peer_deletes)
[ -n "$fresh" ] || fail "no fresh bundle on a: $(cat "$(root_of a)/states.json")"
capture="$(root_of b)/info.pcap"
# Started as its own process, its output in a file: a capture that kept the test's output open would hold CTest.
spawn_in_host b "$(root_of b)/tcpdump.out" tcpdump -i any -nn -U -w "$capture" 'udp port 500 or udp port 4500'
pair_background+=($!)
sleep 1
statcon a -i -ipsec-id "$fresh" -cmd delete-no-dp >"$(root_of a)/nodp.out" 2>&1 ||
  fail "the silent delete failed: $(cat "$(root_of a)/nodp.out")"
only_a() { [ "$(bundles a)" = 0 ] && [ "$(bundles b)" = 1 ]; }
wait_for 200 only_a || fail "after the silent delete: a $(bundles a), b $(bundles b)"
sleep 2
kill "${pair_background[-1]}" 2>/dev/null || true
wait "${pair_background[-1]}" 2>/dev/null || true
informational=$(tcpdump -r "$capture" -nn 'udp port 500 and udp[26] = 37' 2>/dev/null | wc -l)
[ "$informational" = 0 ] || fail "$informational INFORMATIONAL messages crossed after the silent delete"
[ "$(peer_deletes)" -eq "$deletes_after" ] || fail "b logged a Delete payload after the silent delete"
echo "statcon -i agrees on both hosts; rekey, delete and the silent delete reach the daemons"
