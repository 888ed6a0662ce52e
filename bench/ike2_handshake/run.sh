#!/usr/bin/env bash
# The IKEv2 handshake benchmark's setup: three network namespaces, the load's (our initiator and the flood) joined
# by one veth pair to charon's and by another to our daemon's, each responder with a preshared key and an ECDSA
# P-256 certificate for the load's two identities; then the benchmark program (or, with --smoke, the smoke program)
# in the load's namespace. Everything is removed at the end, whatever happened.
#   run.sh BUILD [--smoke] [benchmark options...]
# BUILD holds bin/tunneld, bin/khost, lib/libsievedrv_mod.so, bin/hashcheck, bin/zpminstall, lib/libintlcrypt_mod.so,
# tests/psk_token_writer, tests/trusted_cert_writer and
# bench/ike2_handshake_bench (a Release build with -DVT_BENCH=ON; see README.md).
# Exit status: 0 when the run worked, 77 when it cannot run here (not root, a tool or program missing), else 1.
# VT_HS_SECONDS, VT_HS_THREADS, VT_HS_WINDOW, VT_HS_FLOOD_RATE and VT_HS_FLOOD_SECONDS size the runs (see
# load_settings.h); VT_HS_RESPONDER_CPUS and VT_HS_LOAD_CPUS are the CPU lists the responders and the load run on;
# VT_HS_HALFOPEN is both responders' half-open threshold (default 30, charon's cookie_threshold);
# VT_HS_KEEP=1 keeps the work folder; VT_HS_LOG=1 makes charon log every message.
set -euo pipefail
build=$(cd "$1" && pwd)
shift
smoke=0
if [ "${1:-}" = --smoke ]; then
  smoke=1
  shift
fi
src=$(cd "$(dirname "$0")/../.." && pwd)
softhsm=/usr/lib/softhsm/libsofthsm2.so
charon=/usr/lib/ipsec/charon

skip() {
  echo "SKIPPED: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "network namespaces need root"
for tool in ip swanctl openssl python3 softhsm2-util taskset unshare; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
[ -x "$charon" ] || skip "charon is not installed"
[ -f "$softhsm" ] || skip "softhsm2's PKCS#11 module is not installed"
program=$build/bench/ike2_handshake_bench
[ "$smoke" -eq 0 ] || program=$build/bench/ike2_handshake_smoke
for p in "$build/bin/tunneld" "$build/bin/khost" "$build/lib/libsievedrv_mod.so" "$build/bin/hashcheck" "$build/bin/zpminstall" \
  "$build/lib/libintlcrypt_mod.so" "$build/tests/psk_token_writer" "$build/tests/trusted_cert_writer" "$program"; do
  [ -x "$p" ] || skip "$p is not built"
done

halfopen=${VT_HS_HALFOPEN:-30}
responder_cpus=${VT_HS_RESPONDER_CPUS:-4-5}
load_cpus=${VT_HS_LOAD_CPUS:-2-3,6-7}
work=$(mktemp -d /tmp/vt-handshake.XXXXXX)
chmod 0755 "$work"
tag=$$
nl=vhl$tag
nc=vhc$tag
nt=vht$tag
secret="handshake benchmark $tag $RANDOM$RANDOM"
root=$work/tunneld
engine_pid=""
daemon_pid=""
charon_pid=""

wait_for() {
  local tenths=$1
  shift
  for _ in $(seq 1 "$tenths"); do
    "$@" && return 0
    sleep 0.1
  done
  "$@"
}
ended() { ! kill -0 "$1" 2>/dev/null; }
stop_pid() {
  local pid=$1 signal=$2
  [ -n "$pid" ] || return 0
  kill "-$signal" "$pid" 2>/dev/null || true
  wait_for 300 ended "$pid" || kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  stop_pid "$daemon_pid" INT
  stop_pid "$engine_pid" TERM
  stop_pid "$charon_pid" TERM
  for n in "$nl" "$nc" "$nt"; do ip netns delete "$n" 2>/dev/null || true; done
  if [ "$status" -ne 0 ] && [ "$status" -ne 77 ]; then
    for f in "$root/daemon.out" "$root/var/log/veltran/tunneld_init.log" "$work/charon/charon.log" \
      "$work/charon/charon.out"; do
      [ -f "$f" ] && { echo "--- ${f#"$work/"}"; tail -n 40 "$f"; }
    done
  fi
  [ -n "${VT_HS_KEEP:-}" ] && echo "kept $work" || rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# The network: 192.0.2.1 (load) - 192.0.2.2 (charon), 198.51.100.1 (load) - 198.51.100.2 (tunneld). The flood's
# spoofed sources (10.99.0.0/16 towards charon, 10.98.0.0/16 towards the daemon) are local to the load's namespace
# and routed back to it, so that the replies to them are counted there.
for n in "$nl" "$nc" "$nt"; do
  ip netns add "$n"
  ip netns exec "$n" sysctl -qw net.ipv6.conf.all.disable_ipv6=1
  ip -n "$n" link set lo up
done
ip -n "$nl" link add lc type veth peer name lc netns "$nc"
ip -n "$nl" link add lt type veth peer name lt netns "$nt"
ip -n "$nl" addr add 192.0.2.1/24 dev lc
ip -n "$nc" addr add 192.0.2.2/24 dev lc
ip -n "$nl" addr add 198.51.100.1/24 dev lt
ip -n "$nt" addr add 198.51.100.2/24 dev lt
ip -n "$nl" link set lc up
ip -n "$nc" link set lc up
ip -n "$nl" link set lt up
ip -n "$nt" link set lt up
ip -n "$nl" route add local 10.99.0.0/16 dev lo
ip -n "$nl" route add local 10.98.0.0/16 dev lo
ip -n "$nc" route add 10.99.0.0/16 via 192.0.2.1
ip -n "$nt" route add 10.98.0.0/16 via 198.51.100.1
ip -n "$nc" addr add 10.7.0.1/32 dev lo
ip -n "$nt" addr add 10.7.0.1/32 dev lo

# One authority (P-256) issues the load's certificate (load.vt) and the responders' (charon.vt, tunneld.vt).
certs=$work/certs
mkdir -p "$certs"
(
  cd "$certs"
  printf '[req]\ndistinguished_name=dn\n[dn]\n[ca]\nbasicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash\n[leaf]\nbasicConstraints=CA:false\nkeyUsage=critical,digitalSignature\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\nsubjectAltName=DNS:$ENV::NAME\n' >x.cnf
  export NAME=none
  openssl req -x509 -nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256 -keyout ca.key -out ca.pem \
    -subj "/CN=handshake test CA" -days 30 -config x.cnf -extensions ca 2>/dev/null
  for name in load charon tunneld; do
    NAME=$name.vt openssl req -x509 -nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256 -keyout $name.key \
      -out $name.pem -subj "/CN=$name.vt" -days 10 -CA ca.pem -CAkey ca.key -config x.cnf -extensions leaf 2>/dev/null
  done
  openssl pkcs12 -export -inkey tunneld.key -in tunneld.pem -passout pass:pw -out tunneld.p12
) || fail "the certificates were not made"

# charon: its own strongswan.conf and /run, the load's two identities (PSK and certificate), the same ESP proposal
# and networks as the daemon's policy, its cookie threshold at the half-open limit. Both responders take IKE SAs from
# the load's address and from the flood's 255 sources.
cw=$work/charon
mkdir -p "$cw/run" "$cw/swanctl/x509" "$cw/swanctl/x509ca" "$cw/swanctl/private"
cp "$certs/ca.pem" "$cw/swanctl/x509ca/"
cp "$certs/charon.pem" "$cw/swanctl/x509/"
cp "$certs/charon.key" "$cw/swanctl/private/"
cat >"$cw/strongswan.conf" <<EOF
charon {
  load = random nonce kdf aes sha1 sha2 hmac gcm pem pkcs1 pkcs8 x509 pubkey constraints openssl kernel-libipsec kernel-netlink socket-default vici
  cookie_threshold = $halfopen
  # The load comes from one address: charon's limits of half-open SAs per address (5 before it drops requests, 3
  # before it asks for COOKIEs) would measure those, so they are lifted; the global threshold stays.
  block_threshold = 100000
  cookie_threshold_ip = 100000
  retransmit_tries = 2
  retransmit_timeout = 1
  retransmit_base = 1.4
  plugins { vici { socket = unix://$cw/charon.vici } }
  filelog { log { path = $cw/charon.log
    default = 0
    $([ -n "${VT_HS_LOG:-}" ] && printf 'ike = 2\n    cfg = 2\n    chd = 2\n    enc = 1')
    flush_line = yes } }
}
swanctl { socket = unix://$cw/charon.vici
  load = random pem pkcs1 pkcs8 x509 pubkey openssl }
EOF
children="children { c { esp_proposals = aes256gcm16
      local_ts = 10.7.0.0/24
      remote_ts = 10.6.0.0/24 } }"
cat >"$cw/swanctl/swanctl.conf" <<EOF
connections {
  psk { local_addrs = 192.0.2.2
    remote_addrs = 192.0.2.1, 10.99.0.0/24
    version = 2
    proposals = aes256gcm16-prfsha256-ecp256
    pools = inner
    local { auth = psk
      id = charon.vt }
    remote { auth = psk
      id = psk.load.vt }
    $children }
  ecdsa { local_addrs = 192.0.2.2
    remote_addrs = 192.0.2.1, 10.99.0.0/24
    version = 2
    proposals = aes256gcm16-prfsha256-ecp256
    pools = inner2
    local { auth = pubkey
      certs = charon.pem
      id = charon.vt }
    remote { auth = pubkey
      id = load.vt }
    $children }
}
# Our initiator asks for an inner address (charon builds no Child SA when it cannot give one): every SA of an
# identity gets its one again.
pools { inner { addrs = 10.6.0.1/32 }
  inner2 { addrs = 10.6.0.2/32 } }
secrets { ike { id-a = charon.vt
  id-b = psk.load.vt
  secret = "$secret" } }
EOF
(exec taskset -c "$responder_cpus" ip netns exec "$nc" unshare --mount --propagation private sh -c \
  "mount --bind $cw/run /run && exec env STRONGSWAN_CONF=$cw/strongswan.conf $charon" >"$cw/charon.out" 2>&1) &
charon_pid=$!
wait_for 100 test -S "$cw/charon.vici" || fail "charon does not answer"
swanctl_c() { ip netns exec "$nc" env STRONGSWAN_CONF="$cw/strongswan.conf" SWANCTL_DIR="$cw/swanctl" swanctl "$@"; }
wait_for 50 swanctl_c --stats >/dev/null 2>&1 || fail "charon's vici does not answer"
swanctl_c --load-all >"$cw/swanctl.out" 2>&1 || fail "charon did not load: $(cat "$cw/swanctl.out")"

# The daemon: a private root with its default settings, a soft token holding the preshared key and trusting the
# authority, the policy with both authentications, the kernel host with the packet driver and the ESP plug-in.
mkdir -p "$root/hsm/tokens" "$root/etc/veltran" "$root/var/lib/veltran" "$root/bin"
chmod 0700 "$root"
with_root() {
  env VELTRAN_ROOT="$root" XDG_DATA_HOME="$root/user" SOFTHSM2_CONF="$root/hsm/softhsm2.conf" "$@"
}
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$root/hsm/tokens" \
  >"$root/hsm/softhsm2.conf"
with_root softhsm2-util --init-token --free --label daemon --so-pin 12345678 --pin 1234 >/dev/null
with_root "$build/tests/psk_token_writer" "$softhsm" daemon 1234 k1 "$secret" >"$root/etc/veltran/tokens.cfg" ||
  fail "the preshared key was not written to the token"
trusted=$(with_root "$build/tests/trusted_cert_writer" "$softhsm" daemon 12345678 "$certs/ca.pem" | head -n 1) ||
  fail "the authority was not written to the token"
printf '[PROVIDER]\r\nname=softhsm2\r\npath=%s\r\n' "$softhsm" >"$root/etc/veltran/pkcs11_providers.cfg"
cp "$build/bin/tunneld" "$root/bin/tunneld"
{
  echo "[files]"
  "$build/bin/hashcheck" "-f$root/bin/tunneld" 2>&1 >/dev/null | sed '/^$/d'
} >"$root/bin/filelist.hash"
with_root "$root/bin/tunneld" --write-default-settings >/dev/null || fail "the daemon's default settings"
set_setting() {
  local file=$root/var/lib/veltran/localsettings.ini
  grep -q "^[[:space:]]*$1=" "$file" || fail "no setting $1"
  sed -i "s|^\([[:space:]]*$1=\)[^\r]*|\1$2|" "$file"
}
# The flood's sources are peers of the rule too (charon's connections name their range).
flood_peers=$(for i in $(seq 1 255); do printf 'ikepeer( ip = 10.98.0.%s ), ' "$i"; done)
flood_peers=${flood_peers%, }
cat >"$root/policy.lsp" <<EOF
# encoding: UTF-8
header h ( title = "handshake benchmark" )
auth_ike_key psk ( secret = k1 id_local = ipsecid( name_host = "tunneld.vt" )
  id_remote = ipsecid( name_host = "psk.load.vt" ) )
auth_ike_sign ec ( id_local = ipsecid( name_host = "tunneld.vt" )
  id_remote = ipsecid( name_host = "load.vt" ) cert_local = cert( x509s_dn = "CN=tunneld.vt" ) )
rule_isakmp load ( remote = ikepeer( ip = 198.51.100.1 ), $flood_peers keyman = proto_ike( auth_mm = psk, ec
  transforms = params_ike( cipher = AES-GCM128-256 prf = SHA2.256-HMAC ke = ECDH-ECP-256 ) ) )
rule_ipsec inner ( keyman = load
  tunnels = tunnel( remote = netip( ip = 198.51.100.1 ) local = netip( ip = 198.51.100.2 ) )
  bundles = ( proto_esp( transforms = params_esp( cipher = AES-GCM128-256 ) ) ) )
filter f ( local = netobj( ip = 10.7.0.0/24 ) peer = netobj( ip = 10.6.0.0/24 ) rules = ( inner ) )
EOF
set_setting SYSTEM_LSP_SOURCE SOURCE_FILE
set_setting SYSTEM_LSP_FROM_FILE "$root/policy.lsp"
set_setting IKE_CLIENT 0
set_setting TRUSTED_TOKEN "$trusted"
set_setting MAX_HALFOPEN "$halfopen"
# The kernel host with the packet driver, which takes the Child SAs; without --capture it sees none of the
# namespace's packets, so IKE reaches the daemon's sockets directly (as charon's does). It shares the responders'
# CPUs: charon's packet engine (kernel-libipsec) runs inside charon on them.
(exec taskset -c "$responder_cpus" ip netns exec "$nt" env VELTRAN_ROOT="$root" XDG_DATA_HOME="$root/user" \
  "$build/bin/khost" >"$root/engine.out" 2>&1) &
engine_pid=$!
# KHOST, the host's own device, is made last: the host is ready for the plug-in's installation.
wait_for 300 test -S "$root/run/veltran/dev/KHOST" || fail "the kernel host does not serve its device"
# The ESP algorithms come from the kernel crypto plug-in: the policy offers only what an installed plug-in has.
with_root "$build/bin/zpminstall" "$src/kmods/intlcrypt_mod/intlcrypt.cfg" "$build/lib/libintlcrypt_mod.so" \
  >"$root/zpminstall.out" 2>&1 || fail "the kernel crypto plug-in was not installed: $(cat "$root/zpminstall.out")"
(exec taskset -c "$responder_cpus" ip netns exec "$nt" env VELTRAN_ROOT="$root" XDG_DATA_HOME="$root/user" \
  SOFTHSM2_CONF="$root/hsm/softhsm2.conf" "$root/bin/tunneld" -f >"$root/daemon.out" 2>&1) &
daemon_pid=$!
started() {
  local n
  n=$(grep -c 'done$' "$root/var/log/veltran/tunneld_init.log" 2>/dev/null || true)
  [ "${n:-0}" -ge 11 ]
}
wait_for 900 started || fail "the daemon did not start"
client=$src/daemon/tunneld/tests/listeners_client.py
with_root python3 "$client" activate "$root/policy.lsp" >"$root/activate.out" 2>&1 ||
  fail "the policy was not activated: $(cat "$root/activate.out")"
with_root python3 "$client" cert-import daemon 1234 "$certs/tunneld.p12" >"$root/import.out" 2>&1 ||
  fail "the daemon's certificate was not imported: $(cat "$root/import.out")"
listening() { ip netns exec "$nt" ss -uanH 2>/dev/null | grep -q "198.51.100.2:500 "; }
wait_for 300 listening || fail "the daemon does not listen on 198.51.100.2:500"

# The load: "name our-address its-address its-identity first-spoofed-source" per responder.
# Then the processes whose memory the kept runs measure: ours the daemon and the kernel host (the packet engine
# holding the Child SAs), charon's itself (kernel-libipsec keeps its Child SAs in the same process).
for p in "$daemon_pid" "$engine_pid" "$charon_pid"; do
  [ -r "/proc/$p/smaps_rollup" ] || fail "process $p is gone"
done
export VT_HS_RESPONDERS="tunneld 198.51.100.1 198.51.100.2 tunneld.vt 10.98.0.1 $daemon_pid+$engine_pid,charon 192.0.2.1 192.0.2.2 charon.vt 10.99.0.1 $charon_pid"
export VT_HS_SECRET=$secret VT_HS_CERTS=$certs
echo "responders on CPUs $responder_cpus, load on $load_cpus, half-open threshold $halfopen"
mkdir -p "$work/load"
taskset -c "$load_cpus" ip netns exec "$nl" env VELTRAN_ROOT="$work/load" XDG_DATA_HOME="$work/load/user" \
  "$program" "$@"
