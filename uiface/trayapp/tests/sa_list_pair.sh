#!/usr/bin/env bash
# The monitor window's "SA list" page on host a of a live tunnel pair (scripts/tunnel-pair.sh): the tree shows the
# IKE SA with its child bundle; the "IKE SPI" line of Export All is the SPI pair statcon -i prints on host b; Rekey
# from the page's menu gives new SPIs at both ends and Delete makes the SA vanish from the tree and from both daemons.
# Rekey and Delete run as another user (nobody), and each asks for the administrator login first: a rekey whose
# login is cancelled fails and changes nothing.
#   sa_list_pair.sh BUILD PROBE
# Exit status 0, 77 when it cannot run here, else 1. PAIR_KEEP=1 keeps the work folder.
set -euo pipefail
# shellcheck source=scripts/tunnel-pair.sh
. "$(dirname "$0")/../../../scripts/tunnel-pair.sh" "$1"
probe=$2
[ -x "$probe" ] || skip "the monitor probe is missing: $probe"
# shellcheck source=uiface/statcon/tests/pair_login.sh
. "$src/uiface/statcon/tests/pair_login.sh"
pair_make
pair_login_setup
pair_up KUZNECHIK-MGM
pair_connect 40 || fail "no answer through the tunnel"

r=$(root_of a)
statcon() { with_root "$1" env LC_ALL=C.UTF-8 "$build/bin/statcon" "${@:2}"; }
# The IKE SPI of the host's only IKE SA as statcon -i prints it, "mine.peer's".
spi_of() { statcon "$1" -i -view list 2>/dev/null | sed -n 's/^  IKE SPI:\t//p'; }
count_of() { statcon "$1" -i -view count 2>/dev/null | sed -n "s/^$2 states count //p"; }
window() {
  with_root a env QT_QPA_PLATFORM=offscreen LC_ALL=C.UTF-8 "$probe" "${@:2}" >"$r/$1.out" 2>"$r/$1.err" ||
    fail "the monitor window ($1): $(cat "$r/$1.out") $(tail -20 "$r/$1.err")"
}
# The window run by nobody, its settings in a folder of nobody's own; the login dialog is answered as root.
nobody_home="$r/nobody"
install -d -o 65534 -g 65534 -m 0700 "$nobody_home"
# Without LOGIN and PASSWORD after the action, the probe cancels the login dialog.
window_by_nobody() {
  setpriv --reuid=65534 --regid=65534 --clear-groups env HOME="$nobody_home" XDG_DATA_HOME="$nobody_home" \
    XDG_CONFIG_HOME="$nobody_home" XDG_RUNTIME_DIR="$nobody_home" VELTRAN_ROOT="$r" QT_QPA_PLATFORM=offscreen \
    LC_ALL=C.UTF-8 "$probe" "${@:2}" >"$r/$1.out" 2>"$r/$1.err" ||
    fail "the monitor window by nobody ($1): $(cat "$r/$1.out") $(tail -20 "$r/$1.err")"
  grep -q "^login=" "$r/$1.out" || fail "$1 by nobody did not ask for the administrator login: $(cat "$r/$1.out")"
  ! grep -qF "$admin_password" "$r/$1.out" "$r/$1.err" || fail "$1 by nobody: the password was printed"
}

# The tree and Export All, as root.
window export sa-export "$r/export.txt"
[ "$(count_of a IKE)" = 1 ] || fail "host a holds $(count_of a IKE) IKE SAs"
grep -Eq "^tree=[^ ]+ $(count_of a IPsec)\$" "$r/export.out" ||
  fail "the tree: $(cat "$r/export.out"), statcon -i on a: $(count_of a IPsec) bundles"
[ "$(head -c 1 "$r/export.txt")" != "" ] || fail "Export All wrote nothing"
[ "$(tr -cd '\r' <"$r/export.txt" | wc -c)" = "$(tr -cd '\n' <"$r/export.txt" | wc -c)" ] ||
  fail "Export All's lines do not all end in CR LF"
exported=$(tr -d '\r' <"$r/export.txt" | sed -n 's/^  IKE SPI:\t//p')
[ "$(printf '%s\n' "$exported" | wc -l)" = 1 ] || fail "Export All holds the IKE SPI lines: $exported"
# Each host names its own SPI first: a's "initiator.responder" is b's "responder.initiator" the other way round.
spi_b=$(spi_of b)
[[ "$exported" =~ ^[0-9A-F]{16}\.[0-9A-F]{16}$ ]] || fail "Export All's IKE SPI: $exported"
[ "$exported" = "${spi_b#*.}.${spi_b%.*}" ] || fail "Export All's IKE SPI $exported, statcon -i on b $spi_b"
# The tree's item is that SA: statcon -i on a, asked for the item's id, prints the same SPI.
tree_id=$(sed -n 's/^tree=\([^ ]*\) .*/\1/p' "$r/export.out")
own=$(statcon a -i -ike-id "$tree_id" -view list 2>/dev/null | sed -n 's/^  IKE SPI:\t//p')
[ "$exported" = "$own" ] || fail "Export All's IKE SPI $exported, statcon -i -ike-id $tree_id on a: $own"

# Rekey from the page: with the login cancelled it fails and the SPIs stay; after the login, new SPIs at both ends,
# still one pair.
before_a=$(spi_of a)
before_b=$(spi_of b)
window_by_nobody refused sa-rekey
grep -q "^message=Rekey SA failed" "$r/refused.out" || fail "the rekey without the login: $(cat "$r/refused.out")"
sleep 1
{ [ "$(spi_of a)" = "$before_a" ] && [ "$(spi_of b)" = "$before_b" ]; } ||
  fail "the rekey without the login changed the SPIs: a $(spi_of a) (was $before_a), b $(spi_of b) (was $before_b)"
window_by_nobody rekey sa-rekey root "$admin_password"
grep -q "^question=Are you sure you want to rekey SA?" "$r/rekey.out" || fail "the rekey question: $(cat "$r/rekey.out")"
! grep -q "^message=" "$r/rekey.out" || fail "the rekey: $(cat "$r/rekey.out")"
rekeyed() {
  local now_a now_b
  now_a=$(spi_of a)
  now_b=$(spi_of b)
  [ -n "$now_a" ] && [ "$now_a" != "$before_a" ] && [ -n "$now_b" ] && [ "$now_b" != "$before_b" ] &&
    [ "$now_a" = "${now_b#*.}.${now_b%.*}" ]
}
within 20 rekeyed || fail "the IKE SPIs after Rekey: a $(spi_of a) (was $before_a), b $(spi_of b) (was $before_b)"

# Delete from the page: the SA leaves the tree and both daemons.
window_by_nobody delete sa-delete root "$admin_password"
grep -q "^question=Are you sure you want to delete SA with all childrens?" "$r/delete.out" ||
  fail "the delete question: $(cat "$r/delete.out")"
grep -q "^vanished=1" "$r/delete.out" || fail "the SA stayed in the tree: $(cat "$r/delete.out")"
gone_both() { [ "$(count_of a IKE)" = 0 ] && [ "$(count_of b IKE)" = 0 ]; }
within 20 gone_both || fail "after Delete: a holds $(count_of a IKE) IKE SAs, b $(count_of b IKE)"
echo "the SA list shows the pair's SA as statcon does; Rekey and Delete from it reach both daemons after the login"
