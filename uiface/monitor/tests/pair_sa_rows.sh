#!/usr/bin/env bash
# The monitor's SA rows on two daemons with a live tunnel between them (scripts/tunnel-pair.sh): the rows that
# sa_rows_probe decodes from each host's IKE and IPsec modules agree with each other (IKE SPIs, addresses and
# ports, ESP SPIs crossed between the hosts, cipher texts with their key sizes) and with the SA report.
#   pair_sa_rows.sh BUILD [FIXTURE_FOLDER]
# With a fixture folder, each host's replies are kept there as a_*.hex and b_*.hex.
# Exit status 0, 77 when it cannot run here, else 1. PAIR_KEEP=1 keeps the work folder.
set -euo pipefail
# A cipher with a key length attribute, so that the IKE SA's cipher text carries its key size.
PAIR_PLUGINS="intlcrypt"
PAIR_IKE="cipher = AES-GCM128-256 prf = SHA2.256-HMAC ke = ECDH-ECP-256"
# shellcheck source=scripts/tunnel-pair.sh
. "$(dirname "$0")/../../../scripts/tunnel-pair.sh" "$1"
fixtures=${2:-}
probe=$build/bin/sa_rows_probe
[ -x "$probe" ] || skip "sa_rows_probe was not built in $build"
pair_make
pair_up AES-GCM128-256
pair_connect 40 || fail "no answer through the tunnel"

# One field of the probe's output: "KIND KEY FIELD=VALUE" lines; the first row of the kind.
value() { sed -n "s/^$2 [^ ]* $3=//p" "$(root_of "$1")/rows.txt" | head -n 1; }
# The service name of a port as the system's services database gives it, as "PORT(NAME)" or "PORT".
port_text() {
  local name
  name=$(getent services "$1" | awk '{ print $1; exit }') || true
  [ -n "$name" ] && echo "$1($name)" || echo "$1"
}

for h in "${hosts[@]}"; do
  r=$(root_of "$h")
  mkdir -p "$r/replies"
  TZ=UTC with_root "$h" "$probe" "$r/replies" >"$r/rows.txt" 2>"$r/rows.err" ||
    fail "host $h: the probe failed: $(cat "$r/rows.err")"
  report "$h" 1 >"$r/report.txt" || fail "host $h: $(cat "$r/report.txt")"
  [ -n "$(value "$h" ike spi)" ] || fail "host $h: no IKE SA row: $(cat "$r/rows.txt")"
  [ -n "$(value "$h" esp spi_in)" ] || fail "host $h: no ESP row: $(cat "$r/rows.txt")"
done

# Both hosts show the same SPI pair, each with its own SPI first.
ike_a=$(value a ike spi)
ike_b=$(value b ike spi)
[ "$ike_a" = "${ike_b#*.}.${ike_b%.*}" ] || fail "the IKE SPIs differ: a $ike_a, b $ike_b"

for h in a b; do
  o=$(other "$h")
  [ "$(value "$h" ike peer_ip)" = "${outer[$o]}" ] || fail "host $h: IKE peer $(value "$h" ike peer_ip), not ${outer[$o]}"
  [ "$(value "$h" ike peer)" = "${outer[$o]} : $(port_text 500)" ] || fail "host $h: IKE peer $(value "$h" ike peer)"
  [ "$(value "$h" bundle peer)" = "${outer[$o]}" ] || fail "host $h: bundle peer $(value "$h" bundle peer)"
  [ "$(value "$h" esp spi_out)" = "$(value "$o" esp spi_in)" ] ||
    fail "host $h's outbound ESP SPI $(value "$h" esp spi_out) is not $o's inbound $(value "$o" esp spi_in)"
  [ "$(value "$h" bundle main_spi)" = "$(value "$h" esp spi_in)" ] || fail "host $h: the main SPI is not ESP's"
  # Cipher texts: the IKE cipher with its key size, the ESP transform, and the report's SPI line names both SPIs.
  case "$(value "$h" ike cipher)" in *"(256 bit)"*) ;; *) fail "host $h: IKE cipher $(value "$h" ike cipher)" ;; esac
  [ "$(value "$h" ike cipher)" = "$(value "$o" ike cipher)" ] || fail "the IKE cipher texts differ"
  if [ -z "$(value "$h" esp transform)" ] || [ "$(value "$h" esp transform)" != "$(value "$o" esp transform)" ]; then
    fail "host $h: ESP transform $(value "$h" esp transform), $o: $(value "$o" esp transform)"
  fi
  # The SA's own record: its creation time, the remaining and total lifetime, no byte limits, the DF bit copied.
  [[ "$(value "$h" esp created)" =~ ^[0-9]{4}\.[0-9]{2}\.[0-9]{2}\ [0-9]{2}:[0-9]{2}:[0-9]{2}$ ]] ||
    fail "host $h: ESP created \"$(value "$h" esp created)\""
  if ! [[ "$(value "$h" esp lifetime)" =~ ^([0-9]+)\ \(([0-9]+)\)$ ]] ||
    [ "${BASH_REMATCH[2]}" = 0 ] || [ "${BASH_REMATCH[1]}" -gt "${BASH_REMATCH[2]}" ]; then
    fail "host $h: ESP lifetime \"$(value "$h" esp lifetime)\""
  fi
  [ "$(value "$h" esp expire_traffic)" = "No limits" ] || fail "host $h: ESP limits $(value "$h" esp expire_traffic)"
  [ "$(value "$h" bundle df_bit)" = "COPY" ] || fail "host $h: DF bit $(value "$h" bundle df_bit)"
  spis=$(sed -n 's/^    SPIs \([^;]*\);.*/\1/p' "$(root_of "$h")/report.txt" | head -n 1)
  for spi in "$(value "$h" esp spi_in)" "$(value "$h" esp spi_out)"; do
    grep -qi -- "$spi" <<<"$spis" || fail "host $h: ESP SPI $spi is not in the report's \"$spis\""
  done
  grep -qF -- "peer ${outer[$o]}" "$(root_of "$h")/report.txt" || fail "host $h: the report's peer is not ${outer[$o]}"
done

if [ -n "$fixtures" ]; then
  for h in a b; do
    for f in "$(root_of "$h")"/replies/*.hex; do cp "$f" "$fixtures/${h}_$(basename "$f")"; done
  done
fi
echo "the SA rows agree on both hosts and with the SA report"
