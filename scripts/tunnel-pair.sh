# Two hosts in network namespaces of their own, joined by a veth pair: each runs the kernel host and the daemon under
# a private root with a preshared key on a soft token. Sourced by the scripts that run a tunnel between two daemons:
#   . scripts/tunnel-pair.sh BUILD
#   pair_make                      # checks, the namespaces, the private roots; everything is removed at exit
#   pair_up ESP_CIPHER             # policies written and in force on both hosts, both daemons listening
#   pair_connect                   # the first ping opens the SAs; waits for an answer through the tunnel
#   pair_reactivate ESP_CIPHER     # new policies (PAIR_* as they are now) in force on both running daemons
#   pair_down                      # both daemons and kernel hosts stopped
#   pair_reference PREFIX          # a second pair ${ref[a]}, ${ref[b]}: the same link and addresses, no engine (for
#                                  # the same traffic under nftables); removed at exit
#   pair_policy_up HOST FILE       # the host's kernel host and daemon started with the policy of FILE in force
# Host names are a and b; a initiates. What the caller may set before pair_up:
#   PAIR_IKE         the IKE rule's transforms (default: Kuznyechik-MGM, HMAC-Streebog-512, GOST 2012 256-bit KE)
#   PAIR_ESP_EXTRA   more text inside the ESP proposal's params_esp( ... ) (integrity...)
#   PAIR_IPSEC_EXTRA more text inside the IPsec rule (pfs = ..., lifetimes...)
#   PAIR_BUNDLE_EXTRA more protocols of the bundle after its ESP (", proto_ipcomp( ... )")
#   PAIR_KEYMAN_EXTRA more text inside the IKE rule's proto_ike( ... ) (ppk = ..., ppk_mandatory = ...); also per
#                    host: PAIR_KEYMAN_EXTRA_a / PAIR_KEYMAN_EXTRA_b
#   PAIR_PEER_EXTRA  more text inside the IKE rule's ikepeer( ... ) (tcp_port = ...)
#   PAIR_SETTINGS    "KEY=VALUE ..." settings of both daemons; PAIR_SETTINGS_a / PAIR_SETTINGS_b of one of them
#   PAIR_AUTH_a / PAIR_AUTH_b the text of a host's authentication entry named "office" in place of the preshared key
#                    (an auth_ike_sign entry with a certificate...)
#   PAIR_PLUGINS     kernel plug-ins installed into each kernel host: "kcrypt" (GOST, default), "intlcrypt"
#   PAIR_QUEUES      netfilter queues of each kernel host (default 2; 0: one per processor)
#   PAIR_POLICY_EXTRA_a / PAIR_POLICY_EXTRA_b more sections appended to a host's policy (an http_filter...)
#   PAIR_KEEP=1      keeps the work folder (printed at exit)
#   PAIR_ROOTS       the hosts that get a private root (default "a b"; "a" where b runs no daemon)
# The host's own network is never touched. A missing tool or program exits with 77 (skipped), or fails under CI=true.
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=own-child.sh
. "$src/scripts/own-child.sh"
softhsm=/usr/lib/softhsm/libsofthsm2.so

skip() {
  # CI installs every tool and runs as root: there a skip would hide a test that never ran.
  [ "${CI:-}" = true ] && fail "$* (CI=true: nothing may be missing)"
  echo "SKIPPED: $*"
  exit 77
}

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

hosts=(a b)
tag=$$
declare -A ns=([a]="vtg${tag}a" [b]="vtg${tag}b")
declare -A outer=([a]=192.0.2.1 [b]=192.0.2.2)
declare -A inner=([a]=10.6.0.1 [b]=10.7.0.1)
declare -A net=([a]=10.6.0.0/24 [b]=10.7.0.0/24)
declare -A name=([a]=west.vt [b]=east.vt)
declare -A engine_pid=() daemon_pid=()
declare -A ref=()
# Processes of the caller's that the clean-up ends (iperf3 servers, captures).
pair_background=()
work=""
writer=""
secret="tunnel pair $tag $RANDOM$RANDOM"
PAIR_IKE=${PAIR_IKE:-"cipher = KUZNECHIK-MGM prf = STREEBOG512-HMAC ke = GOST3410.2012.256"}
PAIR_ESP_EXTRA=${PAIR_ESP_EXTRA:-}
PAIR_IPSEC_EXTRA=${PAIR_IPSEC_EXTRA:-}
PAIR_BUNDLE_EXTRA=${PAIR_BUNDLE_EXTRA:-}
PAIR_KEYMAN_EXTRA=${PAIR_KEYMAN_EXTRA:-}
PAIR_PEER_EXTRA=${PAIR_PEER_EXTRA:-}
PAIR_PLUGINS=${PAIR_PLUGINS:-kcrypt}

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
# A command in a host's namespace.
in_host() {
  local h=$1
  shift
  ip netns exec "${ns[$h]}" "$@"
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

# Waits up to $2 seconds for a command to succeed, trying every $1 seconds.
wait_every() {
  local step=$1 end=$((SECONDS + $2))
  shift 2
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep "$step"
  done
}
# Every half second (for commands that take a while themselves, such as reading a capture).
wait_secs() { wait_every 0.5 "$@"; }
# Every fifth of a second.
within() { wait_every 0.2 "$@"; }

# The host's event log, whether it holds a text and on how many lines. The daemon writes its log once a second.
log_of() { echo "$(root_of "$1")/var/log/veltran/bin_log.txt"; }
logged() { grep -qF -- "$2" "$(log_of "$1")" 2>/dev/null; }
count_logged() { grep -cF -- "$2" "$(log_of "$1")" 2>/dev/null || true; }

# daemon/ikev2/tests/pair_bridge.py as host $1's root; state_of H KEY prints one list of its "state" answer.
bridge() {
  local h=$1
  shift
  with_root "$h" python3 "$src/daemon/ikev2/tests/pair_bridge.py" "$@"
}
state_of() { bridge "$1" state | python3 -c "import json,sys; d=json.load(sys.stdin); print(*d[sys.argv[1]])" "$2"; }

ended() { ! kill -0 "$1" 2>/dev/null; }

# The host's daemon ends by SIGINT (killed after 30 s); with "kill" it is killed at once, as by a crash.
stop_daemon() {
  local h=$1
  [ -n "${daemon_pid[$h]:-}" ] || return 0
  if [ "${2:-}" = kill ]; then
    kill -KILL "${daemon_pid[$h]}" 2>/dev/null || true
  else
    kill -INT "${daemon_pid[$h]}" 2>/dev/null || true
    wait_for 300 ended "${daemon_pid[$h]}" || kill -KILL "${daemon_pid[$h]}" 2>/dev/null || true
  fi
  wait "${daemon_pid[$h]}" 2>/dev/null || true
  daemon_pid[$h]=""
}

stop_engine() {
  local h=$1
  [ -n "${engine_pid[$h]:-}" ] || return 0
  kill -TERM "${engine_pid[$h]}" 2>/dev/null || true
  wait_for 100 ended "${engine_pid[$h]}" || kill -KILL "${engine_pid[$h]}" 2>/dev/null || true
  wait "${engine_pid[$h]}" 2>/dev/null || true
  engine_pid[$h]=""
}

pair_down() {
  local h
  for h in "${hosts[@]}"; do stop_daemon "$h"; done
  for h in "${hosts[@]}"; do stop_engine "$h"; done
}

pair_cleanup() {
  local status=$?
  trap - EXIT INT TERM
  local p h f
  for p in "${pair_background[@]}"; do
    own_child "$p" || continue
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  pair_down
  for h in "${hosts[@]}"; do ip netns delete "${ns[$h]}" 2>/dev/null || true; done
  for h in "${!ref[@]}"; do ip netns delete "${ref[$h]}" 2>/dev/null || true; done
  [ -n "$work" ] || exit "$status"
  if [ "$status" -ne 0 ] && [ "$status" -ne 77 ] && [ -z "${PAIR_KEEP:-}" ]; then
    for h in "${hosts[@]}"; do
      for f in "$(root_of "$h")/daemon.out" "$(root_of "$h")/engine.out" "$(root_of "$h")/var/log/veltran/bin_log.txt"; do
        [ -f "$f" ] && { echo "--- host $h: ${f#"$work/"}"; tail -n 60 "$f"; }
      done
    done
  fi
  [ -n "${PAIR_KEEP:-}" ] && echo "kept $work" || rm -rf "$work"
  exit "$status"
}

# Checks what the pair needs, makes the network and both private roots.
pair_make() {
  [ "$(id -u)" -eq 0 ] || skip "network namespaces, the netfilter queue and the raw socket need root"
  local tool h o r candidate program
  for tool in ip iptables ping python3 softhsm2-util; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
  done
  [ -f "$softhsm" ] || skip "softhsm2's PKCS#11 module is not installed"
  for candidate in "$build/bin/psk_token_writer" "$build/tests/psk_token_writer"; do
    [ -x "$candidate" ] && writer=$candidate && break
  done
  for program in "$build/bin/tunneld" "$build/bin/khost" "$build/bin/provtool" "$build/bin/zpminstall" \
    "$build/bin/hashcheck" "$writer"; do
    [ -n "$program" ] && [ -x "$program" ] || skip "a program is missing in $build (psk_token_writer, tunneld, khost...)"
  done
  [ -f "$build/lib/kcrypt_mod.so" ] || skip "the kernel GOST plug-in was not built in $build"

  work=$(mktemp -d /tmp/veltran-pair.XXXXXX)
  chmod 0755 "$work"
  trap pair_cleanup EXIT
  trap 'exit 1' INT TERM

  # One veth pair between the namespaces, the inner addresses on `lo`, a route to the other inner net.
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

  # Each private root: default settings, a soft token with the preshared key and its saved PIN, the hash list the
  # daemon checks at start.
  {
    echo "[files]"
    "$build/bin/hashcheck" "-f$build/bin/tunneld" 2>&1 >/dev/null | sed '/^$/d'
  } >"$work/filelist.hash"
  for h in ${PAIR_ROOTS:-${hosts[*]}}; do
    r=$(root_of "$h")
    mkdir -p "$r/hsm/tokens" "$r/etc/veltran" "$r/etc/pam.d" "$r/var/lib/veltran" "$r/bin"
    cp "$src/daemon/tunneld/pam/tunneld" "$r/etc/pam.d/tunneld"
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
}

# The reference pair: namespaces named $1, the tag and the host, joined by a veth with the hosts' outer addresses,
# without engine or daemon.
pair_reference() {
  local h
  for h in "${hosts[@]}"; do
    ref[$h]="$1${tag}$h"
    ip netns add "${ref[$h]}"
  done
  ip -n "${ref[a]}" link add vt0 type veth peer name vt0 netns "${ref[b]}"
  for h in "${hosts[@]}"; do
    ip netns exec "${ref[$h]}" sysctl -qw net.ipv6.conf.all.disable_ipv6=1
    ip -n "${ref[$h]}" link set lo up
    ip -n "${ref[$h]}" addr add "${outer[$h]}/24" dev vt0
    ip -n "${ref[$h]}" link set vt0 up
  done
}

# A secret key named $2 with the bytes of text $3 on host $1's token (the preshared key is "k1").
token_key() {
  with_root "$1" "$writer" "$softhsm" daemon 1234 "$2" "$3" >"$(root_of "$1")/etc/veltran/tokens.cfg" ||
    fail "key $2 was not written to host $1's token"
}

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
  local h=$1 o keyman auth extra
  o=$(other "$h")
  keyman="PAIR_KEYMAN_EXTRA_$h"
  keyman="$PAIR_KEYMAN_EXTRA ${!keyman:-}"
  auth="PAIR_AUTH_$h"
  auth=${!auth:-"auth_ike_key office ( secret = k1 id_local = ipsecid( name_host = \"${name[$h]}\" )
  id_remote = ipsecid( name_host = \"${name[$o]}\" ) )"}
  cat <<EOF
# encoding: UTF-8
header h ( title = "tunnel pair" )
$auth
rule_isakmp peer ( remote = ikepeer( ip = ${outer[$o]} $PAIR_PEER_EXTRA ) autopass = TRUE keyman = proto_ike( auth_mm = office
  transforms = params_ike( $PAIR_IKE ) $keyman ) )
rule_ipsec inner ( keyman = peer $PAIR_IPSEC_EXTRA
  tunnels = tunnel( remote = netip( ip = ${outer[$o]} ) local = netip( ip = ${outer[$h]} ) )
  bundles = ( proto_esp( transforms = params_esp( cipher = $2 $PAIR_ESP_EXTRA ) )$PAIR_BUNDLE_EXTRA ) )
filter f ( local = netobj( ip = ${net[$h]} ) rules = ( inner ) )
EOF
  extra="PAIR_POLICY_EXTRA_$h"
  [ -z "${!extra:-}" ] || printf '%s\n' "${!extra}"
}

# The host's own device (KHOST), which zpminstall and provtool ask to load a plug-in, is made last: once it is there
# the host is ready.
engine_serves() {
  test -S "$(root_of "$1")/run/veltran/dev/SIEVEDRV" && test -S "$(root_of "$1")/run/veltran/dev/KHOST" &&
    ip netns exec "${ns[$1]}" iptables -w -t raw -C OUTPUT -j VTCAP_OUT 2>/dev/null
}

# The kernel host of host $1 (PAIR_QUEUES netfilter queues) with the plug-ins of PAIR_PLUGINS, installed once per root while
# no daemon answers.
start_engine() {
  local h=$1 r plugin
  r=$(root_of "$h")
  spawn_in_host "$h" "$r/engine.out" "$build/bin/khost" --capture "${PAIR_QUEUES:-2}"
  engine_pid[$h]=$!
  wait_for 300 engine_serves "$h" || fail "host $h's kernel host does not serve its device or capture"
  for plugin in $PAIR_PLUGINS; do
    [ -f "$r/$plugin.installed" ] && continue
    case $plugin in
    kcrypt)
      with_root "$h" "$build/bin/provtool" -i "$src/kmods/kcrypt_mod/kcrypt.cfg" -b "$build/lib/kcrypt_mod.so" \
        >"$r/provtool.out" 2>&1 || fail "host $h: provtool: $(cat "$r/provtool.out")"
      grep -q ' - \[ok\]' "$r/provtool.out" ||
        fail "host $h: the GOST plug-in was not installed: $(cat "$r/provtool.out")"
      ;;
    intlcrypt)
      with_root "$h" "$build/bin/zpminstall" "$src/kmods/intlcrypt_mod/intlcrypt.cfg" \
        "$build/lib/libintlcrypt_mod.so" >"$r/zpminstall.out" 2>&1 ||
        fail "host $h: zpminstall: $(cat "$r/zpminstall.out")"
      ;;
    *) fail "unknown plug-in $plugin" ;;
    esac
    touch "$r/$plugin.installed"
  done
}

start_daemon() {
  local h=$1 r
  r=$(root_of "$h")
  rm -f "$r/var/log/veltran/tunneld_init.log"
  spawn_in_host "$h" "$r/daemon.out" "$r/bin/tunneld" -f
  daemon_pid[$h]=$!
}

started() { grep -Eq 'initializing module service status +done$' "$(root_of "$1")/var/log/veltran/tunneld_init.log" 2>/dev/null; }
listening() { ip netns exec "${ns[$1]}" ss -uanH 2>/dev/null | grep -q "${outer[$1]}:500 "; }

# The listeners' bridge client of the tests, as host $1's user.
bridge_client() {
  local h=$1
  shift
  with_root "$h" python3 "$src/daemon/tunneld/tests/listeners_client.py" "$@"
}

# The daemon of host $1 started, its policy handed over by the activation, and listening on the IKE port.
daemon_up() {
  local h=$1
  start_daemon "$h"
  wait_for 900 started "$h" || fail "host $h's daemon did not start"
  bridge_client "$h" activate "$(root_of "$h")/policy.lsp" >"$(root_of "$h")/activate.out" ||
    fail "host $h's policy was not activated: $(cat "$(root_of "$h")/activate.out")"
  wait_for 300 listening "$h" || fail "host $h's daemon does not listen on ${outer[$h]}:500"
}

# Host $1's kernel host and daemon started with the policy of file $2 (read from the file, no IKE client) in force.
pair_policy_up() {
  local h=$1 file=$2 r
  r=$(root_of "$h")
  set_setting "$h" SYSTEM_LSP_SOURCE SOURCE_FILE
  set_setting "$h" SYSTEM_LSP_FROM_FILE "$file"
  set_setting "$h" IKE_CLIENT 0
  start_engine "$h"
  start_daemon "$h"
  wait_for 900 started "$h" || fail "host $h's daemon did not start"
  bridge_client "$h" activate "$file" >"$r/activate.out" 2>&1 || fail "host $h's policy: $(cat "$r/activate.out")"
}

# Policies with ESP cipher $1 and the settings of PAIR_SETTINGS* on both hosts, then both hosts started.
pair_up() {
  local h setting own
  for h in "${hosts[@]}"; do
    write_policy "$h" "$1" >"$(root_of "$h")/policy.lsp"
    set_setting "$h" SYSTEM_LSP_SOURCE SOURCE_FILE
    set_setting "$h" SYSTEM_LSP_FROM_FILE "$(root_of "$h")/policy.lsp"
    set_setting "$h" IKE_CLIENT 0
    own="PAIR_SETTINGS_$h"
    for setting in ${PAIR_SETTINGS:-} ${!own:-}; do set_setting "$h" "${setting%%=*}" "${setting#*=}"; done
    start_engine "$h"
  done
  for h in "${hosts[@]}"; do daemon_up "$h"; done
}

# New policies with ESP cipher $1 (and the PAIR_* texts as they are now) put in force on both running daemons.
pair_reactivate() {
  local h
  for h in "${hosts[@]}"; do
    write_policy "$h" "$1" >"$(root_of "$h")/policy.lsp"
    bridge_client "$h" activate "$(root_of "$h")/policy.lsp" >"$(root_of "$h")/activate.out" ||
      fail "host $h's new policy was not activated: $(cat "$(root_of "$h")/activate.out")"
  done
}

# The first packets start IKE and are dropped while it runs; then the tunnel carries them. Waits up to $1 one-second
# pings (default 40) for an answer.
pair_connect() {
  in_host a ping -c 1 -W 1 "${inner[b]}" >/dev/null 2>&1 || true
  wait_for "${1:-40}" in_host a ping -c 1 -W 1 "${inner[b]}" >/dev/null 2>&1
}

# Dispatcher counters and SAs of a host, over its bridge.
report() { with_root "$1" python3 "$src/scripts/sa_report.py" "${2:-0}"; }
