#!/usr/bin/env bash
# The user's guide to a certificate tunnel (the README's section) run as written: its "sh client" blocks on this
# host's side (the daemon in one network namespace), its "sh gateway" blocks on the gateway's (charon in the other),
# in the guide's order, with the build tree's programs first on PATH. The product's folders and strongSwan's
# configuration folder are those of private roots (VELTRAN_ROOT, SWANCTL_DIR), so the guide's absolute paths are
# moved there; SoftHSM2 keeps its tokens in the work folder; both sides share one working folder (the copies between
# the machines). The daemon runs from the start, as the earlier sections leave it; a block's "systemctl restart
# tunneld" line restarts it at that point. Then its policy is activated, and pings pass through the tunnel.
#   cert-tunnel-guide.sh BUILD
# Exit status: 0 when the tunnel carried the pings, 77 when it cannot run here (not root, a tool missing), else 1.
set -euo pipefail
PAIR_PLUGINS=intlcrypt
# shellcheck source=scripts/tunnel-pair.sh
. "$(dirname "$0")/tunnel-pair.sh" "$1"
# VT_CERT_GUIDE names another text of the same form (a variant of the guide).
guide=${VT_CERT_GUIDE:-$src/README.md}
charon=/usr/lib/ipsec/charon

[ "$(id -u)" -eq 0 ] || skip "network namespaces, the netfilter queue and charon need root"
for tool in ip iptables ping python3 softhsm2-util pkcs11-tool p11tool pki swanctl; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
[ -x "$charon" ] || skip "strongSwan's charon is not installed"
[ -f "$softhsm" ] || skip "softhsm2's PKCS#11 module is not installed"
for program in tunneld khost zpminstall hashcheck lpcfg_check admintool; do
  [ -x "$build/bin/$program" ] || skip "$program was not built in $build"
done

work=$(mktemp -d /tmp/veltran-certguide.XXXXXX)
chmod 0755 "$work"
trap pair_cleanup EXIT
trap 'exit 1' INT TERM
for h in "${hosts[@]}"; do ip netns add "${ns[$h]}"; done
ip -n "${ns[a]}" link add vt0 type veth peer name vt0 netns "${ns[b]}"
for h in "${hosts[@]}"; do
  o=$(other "$h")
  ip netns exec "${ns[$h]}" sysctl -qw net.ipv6.conf.all.disable_ipv6=1
  ip -n "${ns[$h]}" link set lo up
  ip -n "${ns[$h]}" addr add "${inner[$h]}/32" dev lo
  ip -n "${ns[$h]}" addr add "${outer[$h]}/24" dev vt0
  ip -n "${ns[$h]}" link set vt0 up
done
ip -n "${ns[a]}" route add "${net[b]}" via "${outer[b]}" src "${inner[a]}"

# This host: the daemon's private root with its default settings, a copy of the program with its hash list.
r=$(root_of a)
mkdir -p "$r/hsm/tokens" "$r/etc/veltran" "$r/etc/pam.d" "$r/var/lib/veltran" "$r/bin" "$work/share"
cp "$src/daemon/tunneld/pam/tunneld" "$r/etc/pam.d/tunneld"
chmod 0700 "$r"
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$r/hsm/tokens" \
  >"$r/hsm/softhsm2.conf"
cp "$build/bin/tunneld" "$r/bin/tunneld"
{
  echo "[files]"
  "$build/bin/hashcheck" "-f$r/bin/tunneld" 2>&1 >/dev/null | sed '/^$/d'
} >"$r/bin/filelist.hash"
with_root a "$r/bin/tunneld" --write-default-settings >/dev/null || fail "the daemon's default settings"

# The gateway: charon with its own /run, a fixed plug-in list and the guide's swanctl folder layout.
g="$work/gateway"
mkdir -p "$g/run" "$g/swanctl/"{x509,x509ca,private,conf.d}
cat >"$g/strongswan.conf" <<EOF
charon {
  load = random nonce kdf aes sha1 sha2 hmac gcm pem pkcs1 pkcs8 x509 pubkey constraints openssl kernel-libipsec kernel-netlink socket-default vici
  retransmit_tries = 2
  retransmit_timeout = 1
  retransmit_base = 1.4
  plugins { vici { socket = unix://$g/charon.vici } }
  filelog { log { path = $g/charon.log
    default = 1
    ike = 2
    cfg = 2
    flush_line = yes } }
}
swanctl { socket = unix://$g/charon.vici
  load = random pem pkcs1 pkcs8 x509 pubkey openssl }
pki { load = random pem pkcs1 pkcs8 x509 pubkey openssl sha1 sha2 }
EOF
echo 'include conf.d/*.conf' >"$g/swanctl/swanctl.conf"
(exec ip netns exec "${ns[b]}" unshare --mount --propagation private sh -c \
  "mount --bind '$g/run' /run && exec env STRONGSWAN_CONF='$g/strongswan.conf' $charon" >"$g/charon.out" 2>&1) &
pair_background+=($!)
wait_for 100 test -S "$g/charon.vici" || fail "charon did not start: $(cat "$g/charon.out")"

# The engine with the international algorithms, as an installation has it before the guide starts: lpcfg_check
# looks the policy's algorithms up in the plug-in database.
start_engine a

# The daemon as the earlier sections leave it: installed and running.
restart_daemon() {
  stop_daemon a
  start_daemon a
  wait_for 900 started a || fail "the daemon did not start"
}
restart_daemon

# The guide's "sh client" and "sh gateway" blocks in its order, each a script of its own with the folders moved. A
# client block's "systemctl restart tunneld" ends a part of it: the script restarts the daemon there (a "restart" step),
# and the block's rest is a part of its own.
awk -v dir="$work" 'function open_part(kind) { file = sprintf("%s/block-%02d-%s.sh", dir, ++n, kind) }
  /^```/ {
    if (file != "") { close(file); file = ""; next }
    if ($0 == "```sh client" || $0 == "```sh gateway") { side = $2; open_part(side) }
    next }
  file != "" && side == "client" && /^systemctl (re)?start tunneld$/ {
    close(file); open_part("restart"); print "" > file; close(file); open_part(side); next }
  file != "" { print > file }' "$guide"
ls "$work"/block-*-client.sh "$work"/block-*-gateway.sh >/dev/null 2>&1 || fail "no client or gateway block in $guide"
for script in "$work"/block-*.sh; do
  if [[ $script == *-restart.sh ]]; then
    echo "--- the guide's block ${script##*/block-}: systemctl restart tunneld"
    restart_daemon
    continue
  fi
  sed -i -e "s|/etc/veltran/|$r/etc/veltran/|g" -e "s|/var/lib/veltran/|$r/var/lib/veltran/|g" \
    -e "s|/etc/swanctl/|$g/swanctl/|g" "$script"
  echo "--- the guide's block ${script##*/block-}"
  cat "$script"
  (
    cd "$work/share"
    export PATH="$build/bin:$PATH"
    case $script in
    *-client.sh) VELTRAN_ROOT="$r" XDG_DATA_HOME="$r/user" SOFTHSM2_CONF="$r/hsm/softhsm2.conf" \
      bash -euo pipefail "$script" ;;
    *) ip netns exec "${ns[b]}" env STRONGSWAN_CONF="$g/strongswan.conf" SWANCTL_DIR="$g/swanctl" \
      bash -euo pipefail "$script" ;;
    esac
  ) >"$script.out" 2>&1 || fail "the guide's block ${script##*/}: $(cat "$script.out")"
done

# The guide's last step: the policy put in force with admintool.
with_root a "$build/bin/admintool" activate >"$r/activate.out" 2>&1 ||
  fail "the policy was not activated: $(cat "$r/activate.out")"
wait_for 300 listening a || fail "the daemon does not listen on ${outer[a]}:500"

echo "pinging ${inner[b]} from ${inner[a]} through the tunnel"
failed=0
if ! pair_connect 20; then
  echo "no answer through the tunnel" >&2
  failed=1
else
  in_host a ping -c 3 -i 0.2 -W 2 -I "${inner[a]}" "${inner[b]}" || failed=1
fi
sas=$(ip netns exec "${ns[b]}" env STRONGSWAN_CONF="$g/strongswan.conf" timeout 10 swanctl --list-sas 2>&1 || true)
echo "$sas"
grep -q "ESTABLISHED" <<<"$sas" || failed=1
for text in "authentication of 'client.example.org' with" "received end entity cert \"CN=client.example.org\""; do
  grep -qF "$text" "$g/charon.log" || {
    echo "charon's log lacks: $text"
    failed=1
  }
done
if [ "$failed" -ne 0 ]; then
  tail -n 40 "$g/charon.log"
  fail "certificate tunnel of the guide"
fi
echo "certificate tunnel of the guide: $(grep -o "authentication of 'client.example.org' with [^ ]*" "$g/charon.log"), pings passed"
