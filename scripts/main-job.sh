#!/usr/bin/env bash
# The system's main job on a built tree: the daemon started in a fresh private root with its default
# configuration, asked for its product information over the command bridge, and stopped again; then, as root, two
# daemons in network namespaces of their own tunnel pings through GOST IPsec (scripts/gost-tunnel.sh).
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
bin="$build/bin"
daemon="$bin/tunneld"
checker="$bin/hashcheck"
engine="$bin/khost"
list="$bin/filelist.hash"

for program in "$daemon" "$checker" "$engine"; do
  if [ ! -x "$program" ]; then
    echo "$(basename "$program") was not built in $build" >&2
    exit 1
  fi
done

# The hash list the daemon checks at start, beside it: one line per built library and program.
{
  echo "[files]"
  find "$build/lib" "$bin" -maxdepth 1 -type f \( -name '*.so*' -o -perm -u+x \) 2>/dev/null | sort |
    while read -r file; do
      "$checker" "-f$file" 2>&1 >/dev/null | sed '/^$/d'
    done
} >"$list.tmp"
mv "$list.tmp" "$list"
echo "Listed $(grep -c '=' "$list") built files in $list"

root=$(mktemp -d /tmp/veltran-main-job.XXXXXX)
chmod 0700 "$root"
export VELTRAN_ROOT="$root"
init_log="$root/var/log/veltran/tunneld_init.log"
state="$root/var/lib/veltran/tunneld.state"
pid=""
engine_pid=""

fail() {
  echo "FAILED: $*" >&2
  if [ -f "$init_log" ]; then
    echo "--- $init_log" >&2
    cat "$init_log" >&2
  fi
  if [ -f "$root/tunneld.out" ]; then
    echo "--- tunneld output" >&2
    cat "$root/tunneld.out" >&2
  fi
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  [ -n "$engine_pid" ] && kill -TERM "$engine_pid" 2>/dev/null
  exit 1
}

state_bytes() { od -An -tx1 "$state" | tr -s ' ' | sed 's/^ //'; }

# The embedded default configuration: the settings store's defaults as "localsettings.ini".
mkdir -p "$root/var/lib/veltran"

# The PAM service of administrator logins, as an installation puts it in /etc/pam.d.
mkdir -p "$root/etc/pam.d"
cp "$src/daemon/tunneld/pam/tunneld" "$root/etc/pam.d/tunneld"

# The token manager's provider list names the soft GOST token, so the daemon starts with it present.
if [ -f "$build/lib/libemutoken2.so" ]; then
  mkdir -p "$root/etc/veltran"
  printf '[PROVIDER]\r\nname=emutoken2\r\npath=%s\r\n\r\n' "$build/lib/libemutoken2.so" \
    >"$root/etc/veltran/pkcs11_providers.cfg"
fi
"$daemon" --write-default-settings || fail "the default settings could not be written"

# The kernel host serves the packet driver's control device first: the daemon does not start without it.
"$engine" >"$root/engine.out" 2>&1 &
engine_pid=$!
for _ in $(seq 1 100); do
  [ -S "$root/run/veltran/dev/SIEVEDRV" ] && break
  kill -0 "$engine_pid" 2>/dev/null || fail "the kernel host ended: $(cat "$root/engine.out")"
  sleep 0.05
done
[ -S "$root/run/veltran/dev/SIEVEDRV" ] || fail "the kernel host does not serve the packet driver's device"

# The kernel plug-ins are installed by default before the daemon starts: the international algorithms with the
# installer, the GOST plug-in with the plug-in tool (it works directly on the plug-in database while no daemon
# answers). The kernel host loads them and the plug-in configuration lists them, so the daemon's lookups find them.
kernel_plugins=0
if [ -f "$build/lib/libintlcrypt_mod.so" ] && [ -x "$bin/zpminstall" ]; then
  "$bin/zpminstall" "$src/kmods/intlcrypt_mod/intlcrypt.cfg" "$build/lib/libintlcrypt_mod.so" >"$root/zpminstall.out" 2>&1 ||
    fail "intlcrypt was not installed: $(cat "$root/zpminstall.out")"
  [ -S "$root/run/veltran/dev/intlcrypt" ] || fail "the kernel host does not serve intlcrypt's device"
  kernel_plugins=$((kernel_plugins + 1))
fi
kcrypt_module="$build/lib/kcrypt_mod.so"
if [ -x "$bin/provtool" ] && [ -f "$kcrypt_module" ]; then
  "$bin/provtool" -i "$src/kmods/kcrypt_mod/kcrypt.cfg" -b "$kcrypt_module" >"$root/provtool.out" 2>&1 ||
    fail "provtool could not install the kernel GOST plug-in: $(cat "$root/provtool.out")"
  grep -q ' - \[ok\]' "$root/provtool.out" || fail "provtool did not install the kernel GOST plug-in: $(cat "$root/provtool.out")"
  [ -S "$root/run/veltran/dev/kcrypt" ] || fail "the kernel host does not serve the kernel GOST plug-in's device"
  echo "Installed the kernel GOST plug-in: $(grep -c '^  .*| kernel' < <("$bin/provtool" -p -a 2>/dev/null)) algorithms"
  kernel_plugins=$((kernel_plugins + 1))
fi

"$daemon" -f >"$root/tunneld.out" 2>&1 &
pid=$!
# Started once the last row of the module table ("service status", the state file) says done.
for _ in $(seq 1 600); do
  if grep -Eq 'initializing module service status +done$' "$init_log" 2>/dev/null &&
     [ "$(grep -c 'initializing module' "$init_log")" -ge 7 ]; then
    break
  fi
  kill -0 "$pid" 2>/dev/null || { wait "$pid" || true; fail "tunneld ended during its start"; }
  sleep 0.1
done
grep -Eq 'initializing module service status +done$' "$init_log" 2>/dev/null || fail "tunneld did not start"
if grep -q 'initializing module' "$init_log" && grep 'initializing module' "$init_log" | grep -vq 'done$'; then
  fail "a module did not start"
fi
cat "$init_log"

# The crypto plug-in configuration started with the core, with the plug-ins installed above loaded. The event log
# has a writer thread of its own: the line may land a moment after the start is reported.
for _ in $(seq 1 50); do
  grep -qF 'Conf_LoadPlugins: ' "$root/var/log/veltran/bin_log.txt" 2>/dev/null && break
  sleep 0.1
done
plugins=$(grep -h 'Conf_LoadPlugins: ' "$root/var/log/veltran/bin_log.txt" 2>/dev/null || true)
n=$kernel_plugins
grep -qF "Conf_LoadPlugins: OK. (all=$n; active=$n; success load=$n)" <<<"$plugins" ||
  fail "the plug-in configuration did not report its start: $plugins"
echo "Plug-ins: ${plugins##*Conf_LoadPlugins: }"

# Module 9999 over the bridge: product name, version and description, then the start time.
info=$(python3 "$src/daemon/tunneld/tests/tunneld_client.py" info) || fail "module 9999 did not answer"
python3 - "$info" <<'PY' || fail "module 9999 answered wrongly: $info"
import json, sys, time
info = json.loads(sys.argv[1])
assert info["code0"] == 0 and info["rest0"] == 0 and len(info["texts"]) == 3, info
assert info["code1"] == 0 and info["len1"] == 8 and abs(time.time() - info["start"]) < 600, info
assert info["code2"] == 4, info
name, version, specs = info["texts"]
print("Product name:        %s" % name)
print("Product version:     %s" % version)
print("Product description: %s" % specs)
print("Started at:          %s" % time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(info["start"])))
PY
running=$(state_bytes)
echo "State while running: $running"
[ "$running" = "ce fa 00 00" ] || fail "the state file does not say running (0xFACE)"

kill -INT "$pid"
status=0
wait "$pid" || status=$?
pid=""
[ "$status" -eq 0 ] || fail "tunneld exited with $status"
stopped=$(state_bytes)
echo "State after the stop: $stopped"
[ "$stopped" = "ad de 00 00" ] || fail "the state file does not say stopped (0xDEAD)"
sed -n '/finalization started:/,$p' "$init_log"
grep -q 'finalizing module service status' "$init_log" || fail "the stop did not reach the first row"
kill -TERM "$engine_pid"
wait "$engine_pid" || true
engine_pid=""
rm -rf "$root"
echo "tunneld started, answered and stopped cleanly"

# The system's main job: two hosts in network namespaces of their own, each with its kernel host and daemon, open a
# GOST IPsec tunnel and ping through it. Namespaces, the netfilter queue and raw sockets need root.
if [ "$(id -u)" -ne 0 ]; then
  echo "Not root: the two-host GOST tunnel (network namespaces, the netfilter queue, raw sockets) needs root;"
  echo "shown instead: one daemon started, asked and stopped in a private root (above)."
  exit 0
fi
if [ ! -x "$build/tests/psk_token_writer" ]; then
  echo "psk_token_writer was not built in $build: the two-host GOST tunnel needs it for the preshared key" >&2
  exit 1
fi
"$src/scripts/gost-tunnel.sh" "$build" KUZNECHIK-MGM
"$src/scripts/gost-tunnel.sh" "$build" MAGMA-MGM
