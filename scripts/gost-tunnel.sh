#!/usr/bin/env bash
# Two hosts in network namespaces of their own, joined by a veth pair: each runs the kernel host and the daemon under
# a private root, with a policy that protects 10.6.0.0/24 <-> 10.7.0.0/24 by a GOST IKEv2 SA (Kuznyechik-MGM,
# GOST R 34.10-2012 256-bit key exchange, HMAC-Streebog-512, a preshared key on a soft token). With the ESP cipher
# named (default: KUZNECHIK-MGM) the policy goes into force on both hosts, a ping from the first host's
# inner address opens the SAs, pings go through the tunnel, and the SAs and the dispatcher's counters of both hosts
# are printed. Everything is removed at the end, whatever happened. The host's own network is never touched.
#   gost-tunnel.sh BUILD [ESP_CIPHER]
# Exit status: 0 when the tunnel carried the pings, 77 when it cannot run here (not root, a tool missing), else 1.
# For looking at a run by hand: VT_GOST_KEEP=1 keeps the work folder; VT_GOST_SETTINGS="KEY=VALUE ..." changes
# settings of both daemons (log levels); VT_GOST_PCAP=0 skips the capture of the second host's traffic
# (<work>/<cipher>.pcap) and the checks of the ESP on the wire that use it;
# VT_GOST_HOLD=SECONDS waits before the pings (until <work>/ping exists) and after them (until <work>/go exists);
# VT_GOST_WAIT=N bounds the wait for the first answer to N one-second pings (default 40); VT_GOST_IPERF=0 skips the
# short iperf3 TCP and UDP runs through the tunnel.
set -euo pipefail
build=$(cd "$1" && pwd)
shift
# One cipher per run: each run starts from fresh private roots.
ciphers=("${1:-KUZNECHIK-MGM}")
src=$(cd "$(dirname "$0")/.." && pwd)
softhsm=/usr/lib/softhsm/libsofthsm2.so

skip() {
  echo "SKIPPED: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "network namespaces, the netfilter queue and the raw socket need root"
for tool in ip iptables ping python3 softhsm2-util; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
[ -f "$softhsm" ] || skip "softhsm2's PKCS#11 module is not installed"
writer=""
for candidate in "$build/bin/psk_token_writer" "$build/tests/psk_token_writer"; do
  [ -x "$candidate" ] && writer=$candidate && break
done
for program in "$build/bin/tunneld" "$build/bin/khost" "$build/bin/provtool" "$build/bin/hashcheck" "$writer"; do
  [ -n "$program" ] && [ -x "$program" ] || skip "a program is missing in $build (psk_token_writer, tunneld, khost...)"
done
[ -f "$build/lib/kcrypt_mod.so" ] || skip "the kernel GOST plug-in was not built in $build"

work=$(mktemp -d /tmp/veltran-gost.XXXXXX)
chmod 0755 "$work"
tag=$$
hosts=(a b)
declare -A ns=([a]="vtg${tag}a" [b]="vtg${tag}b")
declare -A outer=([a]=192.0.2.1 [b]=192.0.2.2)
declare -A inner=([a]=10.6.0.1 [b]=10.7.0.1)
declare -A net=([a]=10.6.0.0/24 [b]=10.7.0.0/24)
declare -A name=([a]=west.vt [b]=east.vt)
declare -A engine_pid=() daemon_pid=()
iperf_pid=""
secret="gost tunnel demo $tag $RANDOM$RANDOM"

other() { [ "$1" = a ] && echo b || echo a; }
root_of() { echo "$work/$1"; }
# A program started in the background in a host's namespace, its output in a file: the subshell becomes the program,
# so that $! is the program's own PID (and signals reach it).
spawn_in_host() {
  local h=$1 out=$2
  shift 2
  (exec ip netns exec "${ns[$h]}" env VELTRAN_ROOT="$(root_of "$h")" XDG_DATA_HOME="$(root_of "$h")/user" \
    SOFTHSM2_CONF="$(root_of "$h")/hsm/softhsm2.conf" "$@" >"$out" 2>&1) &
}
# A program outside the namespaces with a host's private root (the bridge socket is a file of that root).
with_root() {
  local h=$1
  shift
  env VELTRAN_ROOT="$(root_of "$h")" XDG_DATA_HOME="$(root_of "$h")/user" \
    SOFTHSM2_CONF="$(root_of "$h")/hsm/softhsm2.conf" "$@"
}
# Waits up to $1 tenths of a second for a command to succeed.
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

stop_hosts() {
  local h
  for h in "${hosts[@]}"; do
    if [ -n "${daemon_pid[$h]:-}" ]; then
      kill -INT "${daemon_pid[$h]}" 2>/dev/null || true
      # A daemon that does not stop within 30 s is killed.
      wait_for 300 ended "${daemon_pid[$h]}" || kill -KILL "${daemon_pid[$h]}" 2>/dev/null || true
      wait "${daemon_pid[$h]}" 2>/dev/null || true
      daemon_pid[$h]=""
    fi
  done
  for h in "${hosts[@]}"; do
    if [ -n "${engine_pid[$h]:-}" ]; then
      kill -TERM "${engine_pid[$h]}" 2>/dev/null || true
      wait_for 100 ended "${engine_pid[$h]}" || kill -KILL "${engine_pid[$h]}" 2>/dev/null || true
      wait "${engine_pid[$h]}" 2>/dev/null || true
      engine_pid[$h]=""
    fi
  done
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  [ -z "$iperf_pid" ] || { kill "$iperf_pid" 2>/dev/null || true; wait "$iperf_pid" 2>/dev/null || true; }
  stop_hosts
  local h
  for h in "${hosts[@]}"; do ip netns delete "${ns[$h]}" 2>/dev/null || true; done
  if [ "$status" -ne 0 ] && [ "$status" -ne 77 ] && [ -z "${VT_GOST_KEEP:-}" ]; then
    for h in "${hosts[@]}"; do
      for f in "$(root_of "$h")/daemon.out" "$(root_of "$h")/engine.out" "$(root_of "$h")/var/log/veltran/bin_log.txt"; do
        [ -f "$f" ] && { echo "--- host $h: ${f#"$work/"}"; tail -n 60 "$f"; }
      done
    done
  fi
  [ -n "${VT_GOST_KEEP:-}" ] && echo "kept $work" || rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# The network: one veth pair between the namespaces, the inner addresses on `lo`, a route to the other inner net.
for h in "${hosts[@]}"; do ip netns add "${ns[$h]}"; done
ip -n "${ns[a]}" link add vt0 type veth peer name vt0 netns "${ns[b]}"
for h in "${hosts[@]}"; do
  o=$(other "$h")
  ip netns exec "${ns[$h]}" sysctl -qw net.ipv6.conf.all.disable_ipv6=1
  ip -n "${ns[$h]}" link set lo up
  ip -n "${ns[$h]}" addr add "${inner[$h]}/32" dev lo
  ip -n "${ns[$h]}" addr add "${outer[$h]}/24" dev vt0
  ip -n "${ns[$h]}" link set vt0 up
  ip -n "${ns[$h]}" route add "${net[$o]}" via "${outer[$o]}" src "${inner[$h]}"
done

# Each host's private root: default settings, a soft token with the preshared key and its saved PIN, the hash list
# the daemon checks at start.
{
  echo "[files]"
  "$build/bin/hashcheck" "-f$build/bin/tunneld" 2>&1 >/dev/null | sed '/^$/d'
} >"$work/filelist.hash"
for h in "${hosts[@]}"; do
  r=$(root_of "$h")
  mkdir -p "$r/hsm/tokens" "$r/etc/veltran" "$r/var/lib/veltran" "$r/bin"
  chmod 0700 "$r"
  printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$r/hsm/tokens" \
    >"$r/hsm/softhsm2.conf"
  with_root "$h" softhsm2-util --init-token --free --label daemon --so-pin 12345678 --pin 1234 >/dev/null
  with_root "$h" "$writer" "$softhsm" daemon 1234 k1 "$secret" >"$r/etc/veltran/tokens.cfg" ||
    fail "the preshared key was not written to host $h's token"
  printf '[PROVIDER]\r\nname=softhsm2\r\npath=%s\r\n' "$softhsm" >"$r/etc/veltran/pkcs11_providers.cfg"
  # The daemon checks the hash list beside its program: a copy of the program with a list of its own.
  cp "$build/bin/tunneld" "$r/bin/tunneld"
  sed "s|$build/bin/tunneld=|$r/bin/tunneld=|" "$work/filelist.hash" >"$r/bin/filelist.hash"
  with_root "$h" "$r/bin/tunneld" --write-default-settings >/dev/null || fail "host $h's default settings"
done

# One setting line of a host's settings file (CR LF lines).
set_setting() {
  local file
  file="$(root_of "$1")/var/lib/veltran/localsettings.ini"
  grep -q "^[[:space:]]*$2=" "$file" || fail "no setting $2"
  sed -i "s|^\([[:space:]]*$2=\)[^\r]*|\1$3|" "$file"
}

# The policy of host $1 with ESP cipher $2. The IKE rule lets its own IKE traffic through (autopass). The filter
# names only the host's own inner net: a tunnel's initiator offers its whole local range (TSi 0.0.0.0/0) and the
# responder takes a proposal only into a filter that covers it, so neither filter limits the peer side.
write_policy() {
  local h=$1 o
  o=$(other "$h")
  cat <<EOF
# encoding: UTF-8
header h ( title = "gost tunnel" )
auth_ike_key office ( secret = k1 id_local = ipsecid( name_host = "${name[$h]}" )
  id_remote = ipsecid( name_host = "${name[$o]}" ) )
rule_isakmp peer ( remote = ikepeer( ip = ${outer[$o]} ) autopass = TRUE keyman = proto_ike( auth_mm = office
  transforms = params_ike( cipher = KUZNECHIK-MGM prf = STREEBOG512-HMAC ke = GOST3410.2012.256 ) ) )
rule_ipsec inner ( keyman = peer
  tunnels = tunnel( remote = netip( ip = ${outer[$o]} ) local = netip( ip = ${outer[$h]} ) )
  bundles = ( proto_esp( transforms = params_esp( cipher = $2 ) ) ) )
filter f ( local = netobj( ip = ${net[$h]} ) rules = ( inner ) )
EOF
}

start_host() {
  local h=$1 r
  r=$(root_of "$h")
  # Two queues: the host's packets reach the packet driver through the netfilter queue of the namespace.
  spawn_in_host "$h" "$r/engine.out" "$build/bin/khost" --capture 2
  engine_pid[$h]=$!
  wait_for 300 test -S "$r/run/veltran/dev/SIEVEDRV" || fail "host $h's kernel host does not serve its device"
  wait_for 300 ip netns exec "${ns[$h]}" iptables -w -t raw -C OUTPUT -j VTCAP_OUT 2>/dev/null ||
    fail "host $h's kernel host does not capture"
  if [ ! -f "$r/kcrypt.installed" ]; then
    # The GOST plug-in goes into the plug-in database while no daemon answers; the kernel host loads it.
    with_root "$h" "$build/bin/provtool" -i "$src/kmods/kcrypt_mod/kcrypt.cfg" -b "$build/lib/kcrypt_mod.so" \
      >"$r/provtool.out" 2>&1 || fail "host $h: provtool: $(cat "$r/provtool.out")"
    grep -q ' - \[ok\]' "$r/provtool.out" || fail "host $h: the GOST plug-in was not installed: $(cat "$r/provtool.out")"
    touch "$r/kcrypt.installed"
  fi
  rm -f "$r/var/log/veltran/tunneld_init.log"
  spawn_in_host "$h" "$r/daemon.out" "$r/bin/tunneld" -f
  daemon_pid[$h]=$!
}

started() { grep -Eq 'initializing module service status +done$' "$(root_of "$1")/var/log/veltran/tunneld_init.log" 2>/dev/null; }
listening() { ip netns exec "${ns[$1]}" ss -uanH 2>/dev/null | grep -q "${outer[$1]}:500 "; }

# Dispatcher counters and SAs of a host, over its bridge.
report() { with_root "$1" python3 "$src/scripts/sa_report.py" "${2:-0}"; }

# The key-tree index and packet number of each captured ESP packet; a captured packet of the first host resent from
# it counts as a replay on the second, and resent with a raised sequence number as failed authentication (which must
# not move the replay window: the next ping still passes).
wire_checks() {
  echo "--- ESP on the wire (${outer[b]})"
  # One Python run in the first host's namespace (to send there) with the second host's root (to read its counters).
  with_root b ip netns exec "${ns[a]}" python3 "$src/scripts/gost_wire.py" "$1" "${outer[a]}" "${outer[b]}" vt0 ||
    return 1
  ip netns exec "${ns[a]}" ping -c 1 -W 2 "${inner[b]}" >/dev/null || { echo "no ping after the forged packet"; return 1; }
}

# Short iperf3 runs (1 MB each) from the first host's inner address to the second's: TCP, then UDP (every run ends within 20 s).
iperf_listening() { ip netns exec "${ns[b]}" ss -tlnH "src ${inner[b]}:5201" | grep -q .; }
iperf_runs() {
  local run
  echo "--- iperf3 ${inner[a]} -> ${inner[b]}"
  (exec ip netns exec "${ns[b]}" iperf3 -s -B "${inner[b]}" >"$work/iperf3-server.out" 2>&1) &
  iperf_pid=$!
  wait_for 50 iperf_listening || { echo "the iperf3 server does not listen"; return 1; }
  for run in "" "-u -b 20M -l 1200"; do
    # shellcheck disable=SC2086 # the UDP options are words of their own
    timeout 20 ip netns exec "${ns[a]}" iperf3 -c "${inner[b]}" -n 1M --connect-timeout 5000 $run >"$work/iperf3.out" 2>&1 ||
      { cat "$work/iperf3.out"; return 1; }
    grep -E ' (sender|receiver)$' "$work/iperf3.out" | sed 's/^\[ *[0-9]*\] *//'
  done
  kill "$iperf_pid" 2>/dev/null || true
  wait "$iperf_pid" 2>/dev/null || true
  iperf_pid=""
}

failed=0
for cipher in "${ciphers[@]}"; do
  echo "=== ESP with $cipher"
  for h in "${hosts[@]}"; do
    write_policy "$h" "$cipher" >"$(root_of "$h")/policy.lsp"
    set_setting "$h" SYSTEM_LSP_SOURCE SOURCE_FILE
    set_setting "$h" SYSTEM_LSP_FROM_FILE "$(root_of "$h")/policy.lsp"
    set_setting "$h" IKE_CLIENT 0
    # VT_GOST_SETTINGS="KEY=VALUE ..." changes more settings (log levels, for instance).
    for setting in ${VT_GOST_SETTINGS:-}; do set_setting "$h" "${setting%%=*}" "${setting#*=}"; done
    start_host "$h"
  done
  for h in "${hosts[@]}"; do
    wait_for 900 started "$h" || fail "host $h's daemon did not start"
    # The policy file becomes the host's policy by the activation that hands its text over.
    with_root "$h" python3 "$src/daemon/tunneld/tests/listeners_client.py" activate "$(root_of "$h")/policy.lsp" \
      >"$(root_of "$h")/activate.out" || fail "host $h's policy was not activated: $(cat "$(root_of "$h")/activate.out")"
    wait_for 300 listening "$h" || fail "host $h's daemon does not listen on ${outer[$h]}:500"
  done
  echo "Both daemons run with the policy in force; pinging ${inner[b]} from ${inner[a]}"
  capture=""
  command -v tcpdump >/dev/null || echo "tcpdump is not installed: no capture, no checks of the ESP on the wire"
  if [ "${VT_GOST_PCAP:-1}" != 0 ] && command -v tcpdump >/dev/null; then
    ip netns exec "${ns[b]}" tcpdump -i vt0 -n -U --immediate-mode -w "$work/$cipher.pcap" >"$work/tcpdump.out" 2>&1 &
    capture=$!
    wait_for 100 grep -q listening "$work/tcpdump.out" || true
  fi
  [ -z "${VT_GOST_HOLD:-}" ] || { echo "ready $work"; wait_for "$((VT_GOST_HOLD * 10))" test -e "$work/ping" || true; }
  # The first packets start IKE and are dropped while it runs; then the tunnel carries them.
  ip netns exec "${ns[a]}" ping -c 1 -W 1 "${inner[b]}" >/dev/null 2>&1 || true
  if ! wait_for "${VT_GOST_WAIT:-40}" ip netns exec "${ns[a]}" ping -c 1 -W 1 "${inner[b]}" >/dev/null 2>&1; then
    echo "no answer through the tunnel" >&2
    failed=1
  else
    ip netns exec "${ns[a]}" ping -c 5 -i 0.2 -W 2 "${inner[b]}" || failed=1
  fi
  # VT_GOST_HOLD=SECONDS keeps both hosts up that long (or until $work/go exists) to look at them by hand.
  [ -z "${VT_GOST_HOLD:-}" ] || { echo "holding $work"; wait_for "$((VT_GOST_HOLD * 10))" test -e "$work/go" || true; }
  if [ -n "$capture" ]; then
    kill -INT "$capture" 2>/dev/null || true
    wait "$capture" 2>/dev/null || true
    [ "$failed" -ne 0 ] || wire_checks "$work/$cipher.pcap" || failed=1
  fi
  if [ "$failed" -eq 0 ] && [ "${VT_GOST_IPERF:-1}" != 0 ] && command -v iperf3 >/dev/null; then
    iperf_runs || failed=1
  fi
  for h in "${hosts[@]}"; do
    echo "--- host $h (${outer[$h]}, inner ${net[$h]})"
    report "$h" 1 || failed=1
  done
  stop_hosts
  [ "$failed" -eq 0 ] || fail "ESP with $cipher"
done
echo "GOST tunnel: ${ciphers[0]} ESP carried the pings"
