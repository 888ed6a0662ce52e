#!/usr/bin/env bash
# The system's main job on a built tree: the product installed into a fresh private root, the daemon started there
# with its default configuration, asked for its product information over the command bridge, and stopped again;
# then, as root, two daemons in network namespaces of their own tunnel pings through GOST IPsec
# (scripts/gost-tunnel.sh).
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
for program in tunneld hashcheck khost zpminstall provtool; do
  if [ ! -x "$build/bin/$program" ]; then
    echo "$program was not built in $build" >&2
    exit 1
  fi
done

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

# The product installed into the private root as into a machine's /usr and /etc: programs, libraries, plug-ins, the
# provider list naming the soft GOST token, the PAM service and the hash list the daemon checks at start.
cmake --install "$build" --prefix "$root/usr" >"$root/install.out" || fail "the installation failed: $(cat "$root/install.out")"
bin="$root/usr/lib/veltran/bin"
lib="$root/usr/lib/veltran/lib"
daemon="$bin/tunneld"
echo "Installed $(grep -c '=' "$bin/filelist.hash") files under $root/usr/lib/veltran"

# The embedded default configuration: the settings store's defaults as "localsettings.ini".
mkdir -p "$root/var/lib/veltran"
"$daemon" --write-default-settings || fail "the default settings could not be written"

# The kernel host serves the packet driver's control device first: the daemon does not start without it. Its own
# device (KHOST, which loads plug-ins) comes last, once every driver of its list is loaded: the host is ready.
"$bin/khost" >"$root/engine.out" 2>&1 &
engine_pid=$!
for _ in $(seq 1 100); do
  [ -S "$root/run/veltran/dev/SIEVEDRV" ] && [ -S "$root/run/veltran/dev/KHOST" ] && break
  kill -0 "$engine_pid" 2>/dev/null || fail "the kernel host ended: $(cat "$root/engine.out")"
  sleep 0.05
done
[ -S "$root/run/veltran/dev/SIEVEDRV" ] || fail "the kernel host does not serve the packet driver's device"
[ -S "$root/run/veltran/dev/KHOST" ] || fail "the kernel host does not serve its own device"

# The kernel plug-ins installed by default, as the kernel host's unit installs them at its first start: the
# international and the GOST algorithms. The kernel host loads them and the plug-in configuration lists them, so the
# daemon's lookups find them.
kernel_plugins=0
for plugin in intlcrypt:libintlcrypt_mod.so kcrypt:kcrypt_mod.so; do
  name=${plugin%%:*}
  "$bin/zpminstall" "$lib/$name.cfg" "$lib/${plugin#*:}" >"$root/zpminstall.out" 2>&1 ||
    fail "$name was not installed: $(cat "$root/zpminstall.out")"
  [ -S "$root/run/veltran/dev/$name" ] || fail "the kernel host does not serve $name's device"
  kernel_plugins=$((kernel_plugins + 1))
done
echo "Kernel plug-ins installed: intlcrypt and kcrypt, $(grep -c '^  .*| kernel' < <("$bin/provtool" -p -a 2>/dev/null)) algorithms"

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
