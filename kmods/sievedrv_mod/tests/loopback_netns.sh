#!/usr/bin/env bash
# loopback and loopback_in in a network namespace of their own, through the kernel host's netfilter queue, beside
# the kernel's own NAT. The queue takes packets in the raw table at PREROUTING and OUTPUT and skips `lo` and the
# capture TUN vtcap0 (checked below): an outgoing packet the engine loops back reaches the host through vtcap0 as
# received and is never queued again, and a rewritten incoming destination is in place before the host routes it.
#   loopback_netns.sh KHOST PROBE
# The engine namespace holds 192.0.2.5 on a veth to an outside namespace (192.0.2.9) and routes 198.51.100.0/24 to
# it; rp_filter is 0. loopback_probe takes the engine's channel as the daemon does and pushes the filters:
# loopback<port=8080> on TCP to 198.51.100.0/24 port 80 and loopback_in<addr=192.0.2.5 port=3128> on TCP to
# 192.0.2.5 port 80; it serves on 8080 and 3128. Checks:
#   - a local `curl http://198.51.100.9/` lands on the listener on 8080, whose kcall_fw_loopback_get_orig_info
#     answers 198.51.100.9:80, as SO_ORIGINAL_DST does for the same connection under nftables `redirect to :8080`
#     (in a namespace pair of its own); every packet reaching the client comes from 198.51.100.9:80 and nothing leaves;
#   - an outside `curl http://192.0.2.5/` is served on 3128 and every answer leaves from port 80, as under nftables
#     `redirect to :3128` at prerouting.
# Exit status 0 when every check held, 77 when it cannot run here (not root, a tool missing; a missing tool fails
# under CI=true), else 1.
set -euo pipefail
khost=$1
probe=$2
# shellcheck source=scripts/own-child.sh
. "$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)/scripts/own-child.sh"

fail() {
  echo "FAILED: $*" >&2
  exit 1
}
skip() {
  [ "${CI:-}" = true ] && fail "$* (CI=true: nothing may be missing)"
  echo "SKIPPED: $*"
  exit 77
}

[ "$(id -u)" -eq 0 ] || skip "network namespaces and the netfilter queue need root"
for tool in ip iptables nft curl tcpdump; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

tag=$$
eng="vtlb${tag}e"
out="vtlb${tag}o"
ref="vtlb${tag}r"
refout="vtlb${tag}q"
made=()
background=()
captures=()
work=$(mktemp -d /tmp/veltran-loopback.XXXXXX)

cleanup() {
  local status=$? p n
  trap - EXIT INT TERM
  for p in "${captures[@]}" "${background[@]}"; do
    own_child "$p" || continue
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  for n in "${made[@]}"; do ip netns delete "$n" 2>/dev/null || true; done
  if [ "$status" -ne 0 ] && [ "$status" -ne 77 ]; then
    for f in engine.out probe.out ref.out; do
      [ -f "$work/$f" ] && { echo "--- $f"; tail -n 40 "$work/$f"; }
    done
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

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

for n in "$eng" "$out" "$ref" "$refout"; do
  ip netns add "$n"
  made+=("$n")
  ip -n "$n" link set lo up
  ip netns exec "$n" sysctl -qw net.ipv6.conf.all.disable_ipv6=1
  ip netns exec "$n" sysctl -qw net.ipv4.conf.all.rp_filter=0
  ip netns exec "$n" sysctl -qw net.ipv4.conf.default.rp_filter=0
done
ip -n "$eng" link add veng type veth peer name vout netns "$out"
ip -n "$eng" addr add 192.0.2.5/24 dev veng
ip -n "$eng" link set veng up
ip -n "$out" addr add 192.0.2.9/24 dev vout
ip -n "$out" link set vout up
ip -n "$eng" route add 198.51.100.0/24 via 192.0.2.9
# The reference: the same addresses and an outside namespace of its own, the kernel's NAT redirecting to the
# listeners.
ip -n "$ref" link add veng type veth peer name vout netns "$refout"
ip -n "$ref" addr add 192.0.2.5/24 dev veng
ip -n "$ref" link set veng up
ip -n "$refout" addr add 192.0.2.9/24 dev vout
ip -n "$refout" link set vout up
ip -n "$ref" route add 198.51.100.0/24 via 192.0.2.9
ip netns exec "$ref" nft -f - <<'NFT'
table ip lbref {
  chain output {
    type nat hook output priority -100;
    ip daddr 198.51.100.0/24 tcp dport 80 redirect to :8080
  }
  chain prerouting {
    type nat hook prerouting priority -100;
    ip daddr 192.0.2.5 tcp dport 80 redirect to :3128
  }
}
NFT

root="$work/root"
mkdir -p "$root"
chmod 0700 "$root"
device="$root/run/veltran/dev/SIEVEDRV"
(exec ip netns exec "$eng" env VELTRAN_ROOT="$root" "$khost" --capture 1 >"$work/engine.out" 2>&1) &
background+=("$!")
engine_serves() { test -S "$device" && ip netns exec "$eng" iptables -w -t raw -C OUTPUT -j VTCAP_OUT 2>/dev/null; }
wait_for 300 engine_serves || fail "the kernel host does not serve its device or capture"

# How the port takes packets: the raw table at PREROUTING and OUTPUT, lo and vtcap0 passed over before the queue.
rules=$(ip netns exec "$eng" iptables -w -t raw -S)
for want in "-A PREROUTING -j VTCAP_IN" "-A OUTPUT -j VTCAP_OUT" "-A VTCAP_IN -i lo -j RETURN" \
  "-A VTCAP_IN -i vtcap0 -j RETURN" "-A VTCAP_OUT -o lo -j RETURN" "-A VTCAP_OUT -o vtcap0 -j RETURN"; do
  grep -qF -- "$want" <<<"$rules" || fail "the queue rules lack \"$want\": $rules"
done

(exec ip netns exec "$eng" "$probe" engine "$device" 60 >"$work/probe.out" 2>&1) &
background+=("$!")
wait_for 100 grep -qx ready "$work/probe.out" || fail "the probe does not serve: $(cat "$work/probe.out")"
(exec ip netns exec "$ref" "$probe" sockopt 60 >"$work/ref.out" 2>&1) &
background+=("$!")
wait_for 100 grep -qx ready "$work/ref.out" || fail "the reference listener does not serve: $(cat "$work/ref.out")"

# tcpdump in namespace $1 writing $2 with filter $3, until stop_captures.
capture() {
  local ns=$1 file=$2 filter=$3
  (exec ip netns exec "$ns" tcpdump -i any -nn -U --immediate-mode -w "$file" "$filter" >"$file.out" 2>&1) &
  captures+=("$!")
  wait_for 100 grep -q listening "$file.out" || fail "tcpdump does not capture in $ns: $(cat "$file.out")"
}
stop_captures() {
  local p
  sleep 0.5
  for p in "${captures[@]}"; do
    kill -INT "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  captures=()
}

# --- loopback: a local client's connection redirected to the listener on 8080 ---
capture "$eng" "$work/eng.pcap" "tcp"
capture "$out" "$work/out.pcap" "tcp"
got=$(ip netns exec "$eng" curl -s --max-time 10 --local-port 45000 http://198.51.100.9/) ||
  fail "curl through loopback failed: $got"
want=$(ip netns exec "$ref" curl -s --max-time 10 --local-port 45000 http://198.51.100.9/) ||
  fail "curl through the kernel's redirect failed: $want"
stop_captures
[ "$want" = "orig 198.51.100.9:80" ] || fail "SO_ORIGINAL_DST under the kernel's redirect gave \"$want\""
[ "$got" = "$want" ] || fail "kcall_fw_loopback_get_orig_info gave \"$got\", the kernel's redirect \"$want\""
grep -q "^filter 1 connection [1-9]" "$work/probe.out" ||
  fail "the engine did not name the redirecting filter: $(cat "$work/probe.out")"
echo "ok: the listener learned $got through kcall_fw_loopback_get_orig_info, as SO_ORIGINAL_DST under redirect"

to_client=$(tcpdump -r "$work/eng.pcap" -nn 2>/dev/null | grep -F " > 192.0.2.5.45000:" || true)
[ "$(wc -l <<<"$to_client")" -ge 3 ] || fail "too few packets reached the client: $to_client"
stray=$(grep -vF "IP 198.51.100.9.80 > 192.0.2.5.45000:" <<<"$to_client" || true)
[ -z "$stray" ] || fail "packets reached the client from elsewhere than 198.51.100.9:80: $stray"
left=$(tcpdump -r "$work/out.pcap" -nn 2>/dev/null | grep -F "198.51.100.9" || true)
[ -z "$left" ] || fail "the redirected connection left the engine's namespace: $left"
echo "ok: every packet reaching the client came from 198.51.100.9:80 and nothing left the namespace"

# --- loopback_in: an outside client's connection to port 80 served on 3128 ---
answers_from_80() {
  local ns=$1 name=$2 got from stray
  capture "$ns" "$work/$name.pcap" "tcp and host 192.0.2.5"
  got=$(ip netns exec "$ns" curl -s --max-time 10 http://192.0.2.5/) || fail "$name: curl failed: $got"
  stop_captures
  [ "$got" = "service 3128" ] || fail "$name: the outside client was answered \"$got\""
  from=$(tcpdump -r "$work/$name.pcap" -nn 2>/dev/null | grep -F "IP 192.0.2.5." || true)
  [ "$(wc -l <<<"$from")" -ge 3 ] || fail "$name: too few answers reached the outside client: $from"
  stray=$(grep -vF "IP 192.0.2.5.80 > " <<<"$from" || true)
  [ -z "$stray" ] || fail "$name: answers left from elsewhere than port 80: $stray"
}
answers_from_80 "$out" loopback_in
answers_from_80 "$refout" redirect
echo "ok: the outside client was served on 3128 and every answer came from port 80, as under the kernel's redirect"
