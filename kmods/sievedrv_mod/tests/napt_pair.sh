#!/usr/bin/env bash
# basic_napt through the product: the kernel host and the daemon in one namespace (host a of scripts/tunnel-pair.sh)
# with a policy whose filter of a's inside addresses (10.6.0.1 and 10.6.0.2) carries
# `firewall = basic_napt<translated_ip=203.0.113.1>`, and an outside namespace (b, no daemon) with a web server on
# its veth address that routes 203.0.113.0/24 back to a. A reference pair of namespaces runs the same traffic under
# nftables `snat to 203.0.113.1`. Checks, through both:
#   - 10 parallel curl transfers from the two inside addresses arrive intact;
#   - every connection reaches b from 203.0.113.1 (its SYN captured there), none from an inside address; through
#     the engine each from a port of its own from 16384 on;
#   - pings from both inside addresses at once are answered, and b sees the echo requests from 203.0.113.1 only.
#   napt_pair.sh BUILD
# Exit status 0, 77 when it cannot run here (not root, a tool missing; a missing tool fails under CI=true), else 1.
# PAIR_KEEP=1 keeps the work folder.
set -euo pipefail
# shellcheck source=scripts/tunnel-pair.sh
. "$(dirname "$0")/../../../scripts/tunnel-pair.sh" "$1"
for tool in curl nft tcpdump sha256sum; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
PAIR_PLUGINS=""
# b runs no daemon.
PAIR_ROOTS=a
pair_make

# The reference pair: the same link and addresses, nftables in place of the engine.
pair_reference vtn
# The inside addresses on a's lo (the pair gave the engine's a 10.6.0.1 already); the translated range behind a.
ip -n "${ref[a]}" addr add 10.6.0.1/32 dev lo
for n in "${ns[a]}" "${ref[a]}"; do
  ip -n "$n" addr add 10.6.0.2/32 dev lo
  ip netns exec "$n" sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.vt0.rp_filter=0
done
for n in "${ns[b]}" "${ref[b]}"; do ip -n "$n" route add 203.0.113.0/24 via "${outer[a]}"; done
ip netns exec "${ref[a]}" nft -f - <<'NFT' || fail "nftables refused the reference rules"
table ip napt {
  chain post {
    type nat hook postrouting priority 100;
    ip saddr 10.6.0.0/24 snat to 203.0.113.1
  }
}
NFT

# b's web server.
head -c 200000 /dev/urandom >"$work/blob"
want=$(sha256sum <"$work/blob" | cut -d' ' -f1)
for n in "${ns[b]}" "${ref[b]}"; do
  (exec ip netns exec "$n" python3 -m http.server 8000 --bind "${outer[b]}" --directory "$work" \
    >"$work/server.$n.out" 2>&1) &
  pair_background+=("$!")
done
serving() { grep -q 'Serving HTTP' "$work/server.$1.out"; }
for n in "${ns[b]}" "${ref[b]}"; do wait_for 100 serving "$n" || fail "the web server in $n did not start"; done

# The policy of host a: the inside addresses translated, the rest passed.
r=$(root_of a)
cat >"$r/policy.lsp" <<'EOF'
# encoding: UTF-8
header h ( title = "address translation" )
filter napt ( local = netobj( ip = 10.6.0.0/24 ) rules = ( PASS )
  firewall = basic_napt<translated_ip=203.0.113.1> )
filter rest ( rules = ( PASS ) )
EOF
pair_policy_up a "$r/policy.lsp"

# The traffic of namespace $1 (a's side); b's side is $2. The sources of the connections b saw go to $work/peers.$2,
# "address:port" a line.
traffic() {
  local inside=$1 outside=$2 i status=0 curls=()
  (exec ip netns exec "$outside" tcpdump -i vt0 -U -n -l \
    'icmp or (tcp dst port 8000 and tcp[tcpflags] & (tcp-syn|tcp-ack) == tcp-syn)' >"$work/icmp.$outside.out" 2>&1) &
  local capture=$!
  pair_background+=("$capture")
  within 10 grep -q 'listening on' "$work/icmp.$outside.out" || fail "tcpdump did not start in $outside"
  for i in $(seq 1 10); do
    ip netns exec "$inside" curl -sS --max-time 20 --interface "10.6.0.$((1 + i % 2))" \
      "http://${outer[b]}:8000/blob" -o "$work/got.$inside.$i" &
    curls+=("$!")
  done
  for i in "${curls[@]}"; do wait "$i" || status=1; done
  [ "$status" -eq 0 ] || fail "a transfer through $inside failed"
  for i in $(seq 1 10); do
    [ "$(sha256sum <"$work/got.$inside.$i" | cut -d' ' -f1)" = "$want" ] || fail "transfer $i through $inside differs"
  done
  ip netns exec "$inside" ping -n -c 3 -i 0.2 -W 2 -I 10.6.0.1 "${outer[b]}" >/dev/null &
  local p=$!
  ip netns exec "$inside" ping -n -c 3 -i 0.2 -W 2 -I 10.6.0.2 "${outer[b]}" >/dev/null || fail "ping from 10.6.0.2 through $inside"
  wait "$p" || fail "ping from 10.6.0.1 through $inside"
  sleep 0.5
  kill -INT "$capture" 2>/dev/null || true
  wait "$capture" 2>/dev/null || true
  grep -q "IP 203.0.113.1 > ${outer[b]}: ICMP echo request" "$work/icmp.$outside.out" ||
    fail "no echo request from 203.0.113.1 seen in $outside: $(cat "$work/icmp.$outside.out")"
  ! grep -q "IP 10.6.0" "$work/icmp.$outside.out" ||
    fail "an inside address left untranslated through $inside: $(cat "$work/icmp.$outside.out")"
  # "IP 203.0.113.1.16384 > 192.0.2.2.8000: Flags [S], ..."
  awk '$2 == "IP" && $7 == "[S]," { sub(/\.[0-9]+$/, ":&", $3); sub(/:\./, ":", $3); print $3 }' \
    "$work/icmp.$outside.out" | sort -u >"$work/peers.$outside"
}

traffic "${ns[a]}" "${ns[b]}"
traffic "${ref[a]}" "${ref[b]}"
engine_peers=$(cat "$work/peers.${ns[b]}")
nft_peers=$(cat "$work/peers.${ref[b]}")
for peers in "$engine_peers" "$nft_peers"; do
  [ "$(wc -l <<<"$peers")" -eq 10 ] || fail "b did not see 10 connections: $peers"
  [ -z "$(grep -v '^203\.0\.113\.1:' <<<"$peers")" ] || fail "connections not from 203.0.113.1: $peers"
done
# The engine hands out a port of its own to each connection, from the class's range (16384 on).
ports=$(sed 's/.*://' <<<"$engine_peers" | sort -un)
[ "$(wc -l <<<"$ports")" -eq 10 ] || fail "the engine's connections share ports: $engine_peers"
[ "$(head -n 1 <<<"$ports")" -ge 16384 ] || fail "a translated port below 16384: $engine_peers"
echo "ok: basic_napt of the daemon's policy translated as nftables snat did ($(tr '\n' ' ' <<<"$ports"))"
