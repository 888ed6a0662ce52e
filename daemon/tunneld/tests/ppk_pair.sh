#!/usr/bin/env bash
# Postquantum preshared keys between two daemons: both rules insist on the PPK "ppk-1", whose key each host keeps on
# its token. With the same key on both hosts the tunnel carries pings; when the second host's key for "ppk-1" differs
# (the preshared key itself still matching), the authentication that mixed in the PPK fails and no tunnel comes up.
#   ppk_pair.sh BUILD        exit 0 passed, 77 cannot run here, else failed
PAIR_PLUGINS="intlcrypt"
PAIR_IKE="cipher = AES-GCM128-256 prf = SHA2.256-HMAC ke = ECDH-ECP-256"
# shellcheck source=scripts/tunnel-pair.sh
. "$(dirname "$0")/../../../scripts/tunnel-pair.sh" "$1"
pair_make
ppk_of() { echo "ppk = ppk( ppk_id = id_fixed( id = \"ppk-1\" ) secret = $1 ) ppk_mandatory = TRUE"; }
secret="a postquantum preshared key of the pair $RANDOM$RANDOM$RANDOM"
for h in "${hosts[@]}"; do token_key "$h" p1 "$secret"; done
token_key b p2 "another postquantum key $RANDOM$RANDOM$RANDOM"

PAIR_KEYMAN_EXTRA=$(ppk_of p1)
pair_up AES-GCM128-256
pair_connect || fail "no tunnel with the same PPK on both sides"
in_host a ping -c 2 -i 0.2 -W 2 "${inner[b]}" >/dev/null || fail "no ping through the tunnel keyed with the PPK"
echo "the same mandatory PPK on both sides: tunnel up"

PAIR_KEYMAN_EXTRA=""
PAIR_KEYMAN_EXTRA_a=$(ppk_of p1)
PAIR_KEYMAN_EXTRA_b=$(ppk_of p2)
# The activation ends the SAs of the old policy.
pair_reactivate AES-GCM128-256
pair_connect 8 && fail "a tunnel came up though the hosts' keys for ppk-1 differ"
echo "different keys for ppk-1: no tunnel"
echo "postquantum preshared keys: passed"
