#!/usr/bin/env bash
# The product as a user gets it: the Debian package made from BUILD, installed with apt-get into a throw-away copy of
# this machine's root (an overlay over / in a private mount namespace, entered with chroot), and the README's user
# guide run as it is written: every `sh` block of its "User guide" section, in order, inside the client's network
# namespace. `systemctl` there starts a unit as systemd would: its folders, its ExecStart line read from the installed
# unit file with $NOTIFY_SOCKET set, READY=1 awaited, then its ExecStartPost lines. The gateway is strongSwan's charon
# in a second namespace, configured with the README's gateway text. The guide's pings must cross the tunnel.
#   scripts/package-test.sh BUILD
# Root only: exits 77 (skipped) without root or a tool, and fails instead under CI=true.
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)

skip() {
  [ "${CI:-}" = true ] && fail "$* (CI=true: nothing may be missing)"
  echo "SKIPPED: $*"
  exit 77
}
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || skip "the package installation, network namespaces and the netfilter queue need root"
for tool in cpack dpkg-deb apt-get ip iptables unshare chroot softhsm2-util swanctl; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
[ -x /usr/lib/ipsec/charon ] || skip "strongSwan's charon is not installed"
[ -f "$build/CPackConfig.cmake" ] || fail "$build has no CPack configuration"

tag=$$
ns_a="vtpk${tag}a"
ns_b="vtpk${tag}b"
work=$(mktemp -d /tmp/veltran-package.XXXXXX)
charon_pid=""

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [ -n "$charon_pid" ]; then
    kill "$charon_pid" 2>/dev/null || true
    wait "$charon_pid" 2>/dev/null || true
  fi
  ip netns delete "$ns_a" 2>/dev/null || true
  ip netns delete "$ns_b" 2>/dev/null || true
  if [ "$status" -ne 0 ] && [ "$status" -ne 77 ]; then
    for f in "$work/cpack.out" "$work/charon.log"; do
      [ -f "$f" ] && { echo "--- ${f#"$work/"}"; tail -n 40 "$f"; }
    done
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# The package, made once per run; uncompressed, since a test build's package is large.
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" -D CPACK_DEBIAN_COMPRESSION_TYPE=none \
  >"$work/cpack.out" 2>&1 || fail "cpack did not make the package"
deb=$(find "$work/pkg" -maxdepth 1 -name 'veltran_*_amd64.deb' | head -n 1)
[ -n "$deb" ] || fail "cpack made no veltran_*_amd64.deb"
dpkg-deb -f "$deb" Package Version Depends

# The guide's commands: the `sh` blocks of the "User guide" section, and the gateway's side (its `text` block).
python3 - "$src/README.md" "$work/guide.sh" "$work/gateway.conf" <<'PY'
import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
start = text.index("\n## User guide\n")
end = text.find("\n## ", start + 1)
guide = text[start:end if end >= 0 else len(text)]
blocks = re.findall(r"^```(\w*)\n(.*?)^```$", guide, re.S | re.M)
commands = [body for kind, body in blocks if kind == "sh"]
gateway = [body for kind, body in blocks if kind == "text"]
if len(commands) < 5 or len(gateway) != 1:
    sys.exit("the user guide lost its command or gateway blocks")
with open(sys.argv[2], "w") as out:
    for body in commands:
        out.write(body + "\n")
open(sys.argv[3], "w").write(gateway[0])
PY

# The network: the client (a) and the gateway (b) on one veth, each with its inner network on lo.
ip netns add "$ns_a"
ip netns add "$ns_b"
ip -n "$ns_a" link add vt0 type veth peer name vt0 netns "$ns_b"
for side in a:192.0.2.1:10.6.0.1:192.0.2.2:10.7.0.0/24 b:192.0.2.2:10.7.0.1:192.0.2.1:10.6.0.0/24; do
  IFS=: read -r h outer inner peer far <<<"$side"
  ns="ns_$h"
  ns=${!ns}
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1
  ip -n "$ns" link set lo up
  ip -n "$ns" addr add "$inner/32" dev lo
  ip -n "$ns" addr add "$outer/24" dev vt0
  ip -n "$ns" link set vt0 up
  ip -n "$ns" route add "$far" via "$peer" src "$inner"
done

# charon with its own /run, the README's gateway connection and a short retransmission.
mkdir -p "$work/charon/run" "$work/charon/swanctl"
cp "$work/gateway.conf" "$work/charon/swanctl/swanctl.conf"
cat >"$work/charon/strongswan.conf" <<EOF
charon {
  load = random nonce kdf aes sha1 sha2 hmac gcm openssl kernel-libipsec kernel-netlink socket-default vici
  retransmit_tries = 3
  retransmit_timeout = 1
  retransmit_base = 1.4
  plugins { vici { socket = unix://$work/charon/charon.vici } }
  filelog { log { path = $work/charon.log
    default = 1
    ike = 2 } }
}
swanctl { socket = unix://$work/charon/charon.vici }
EOF
(exec ip netns exec "$ns_b" unshare --mount --propagation private sh -c \
  "mount --bind '$work/charon/run' /run && exec env STRONGSWAN_CONF='$work/charon/strongswan.conf' /usr/lib/ipsec/charon" \
  >"$work/charon.out" 2>&1) &
charon_pid=$!
swan() {
  ip netns exec "$ns_b" env STRONGSWAN_CONF="$work/charon/strongswan.conf" SWANCTL_DIR="$work/charon/swanctl" \
    timeout 20 swanctl "$@"
}
for _ in $(seq 1 100); do
  [ -S "$work/charon/charon.vici" ] && break
  kill -0 "$charon_pid" 2>/dev/null || fail "charon ended: $(cat "$work/charon.out")"
  sleep 0.1
done
swan --load-all >"$work/swanctl.out" 2>&1 || fail "swanctl --load-all: $(cat "$work/swanctl.out")"

# The client: a private mount namespace with an overlay over / (its changes on a tmpfs), the package and the guide in
# it (the work folder is seen through the overlay), and one shell in the chroot and in the client's namespace that runs the guide. The source tree is the working
# folder, as for a user who built the package there.
cat >"$work/client.sh" <<'EOF'
set -euo pipefail
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
declare -A unit_pid=()

unit_file() { echo "/usr/lib/systemd/system/${1%.service}.service"; }
unit_value() { sed -n "s/^$2=//p" "$(unit_file "$1")"; }

# A unit started as systemd starts it: what it requires first, its folders, ExecStart with a notification socket,
# READY=1 within a minute, then each ExecStartPost line.
unit_start() {
  local unit=${1%.service} dep kind folder line notify
  [ -n "${unit_pid[$unit]:-}" ] && return 0
  [ -f "$(unit_file "$unit")" ] || { echo "no unit $unit" >&2; return 1; }
  for dep in $(unit_value "$unit" Requires); do unit_start "$dep"; done
  for kind in RuntimeDirectory:/run StateDirectory:/var/lib LogsDirectory:/var/log ConfigurationDirectory:/etc; do
    for folder in $(unit_value "$unit" "${kind%%:*}"); do mkdir -p "${kind#*:}/$folder"; done
  done
  notify=/tmp/$unit.notify
  rm -f "$notify" "$notify.log"
  python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
while True:
    with open(sys.argv[2], "ab") as f:
        f.write(s.recv(4096) + b"\n")
' "$notify" "$notify.log" &
  for _ in $(seq 1 50); do [ -S "$notify" ] && break; sleep 0.1; done
  line=$(unit_value "$unit" ExecStart)
  echo "+ $line"
  # shellcheck disable=SC2086
  NOTIFY_SOCKET=$notify $line >"/tmp/$unit.out" 2>&1 &
  unit_pid[$unit]=$!
  for _ in $(seq 1 600); do
    grep -q '^READY=1' "$notify.log" 2>/dev/null && break
    kill -0 "${unit_pid[$unit]}" 2>/dev/null || { cat "/tmp/$unit.out" >&2; echo "$unit ended" >&2; return 1; }
    sleep 0.1
  done
  grep -q '^READY=1' "$notify.log" || { echo "$unit sent no READY=1" >&2; return 1; }
  while read -r line; do
    [ -n "$line" ] || continue
    echo "+ $line"
    # shellcheck disable=SC2086
    $line
  done < <(unit_value "$unit" ExecStartPost)
}

unit_stop() {
  local unit=${1%.service} pid status=0
  pid=${unit_pid[$unit]:-}
  [ -n "$pid" ] || return 0
  kill -TERM "$pid"
  for _ in $(seq 1 600); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  wait "$pid" || status=$?
  unit_pid[$unit]=""
  echo "$unit stopped ($status)"
  [ "$status" -eq 0 ] || { tail -n 20 "/tmp/$unit.out" >&2; return 1; }
}

systemctl() {
  local verb=$1 unit
  shift
  [ "${1:-}" = --now ] && shift
  for unit in "$@"; do
    case $verb in
    enable | start) unit_start "$unit" ;;
    stop) unit_stop "$unit" ;;
    *) echo "systemctl $verb: not emulated" >&2; return 1 ;;
    esac
  done
}

on_exit() {
  local status=$? unit
  if [ "$status" -ne 0 ]; then
    for unit in tunneld khost; do [ -f "/tmp/$unit.out" ] && { echo "--- $unit"; tail -n 30 "/tmp/$unit.out"; }; done
    for f in /var/log/veltran/tunneld_init.log /var/log/veltran/bin_log.txt; do
      [ -f "$f" ] && { echo "--- $f"; tail -n 60 "$f"; }
    done
  fi
  for unit in tunneld khost; do [ -n "${unit_pid[$unit]:-}" ] && kill -KILL "${unit_pid[$unit]}" 2>/dev/null; done
  kill $(jobs -p) 2>/dev/null || true
  exit "$status"
}
trap on_exit EXIT

cd "$VT_SOURCE"
cp "$VT_WORK"/pkg/veltran_*_amd64.deb .
# Each line of the guide is printed as it is read.
set -v
. "$VT_WORK/guide.sh"
set +v
# What the policy does not protect passes as before (its last filter): the gateway's own address answers.
ping -c 2 -W 2 192.0.2.2 >/dev/null
EOF

unshare --mount --propagation private bash -s "$work" "$src" "$ns_a" <<'EOF'
set -euo pipefail
work=$1 src=$2 ns=$3
mkdir -p "$work/root"
mount -t tmpfs tmpfs "$work/root"
mkdir -p "$work/root/upper" "$work/root/over" "$work/root/merged"
mount -t overlay overlay -o "lowerdir=/,upperdir=$work/root/upper,workdir=$work/root/over" "$work/root/merged"
for folder in proc sys dev; do mount --rbind "/$folder" "$work/root/merged/$folder"; done
mount -t tmpfs tmpfs "$work/root/merged/run"
ip netns exec "$ns" chroot "$work/root/merged" env VT_WORK="$work" VT_SOURCE="$src" /bin/bash "$work/client.sh"
EOF
echo "The README's PSK tunnel to charon carried pings; the package installed and both units started and stopped"
