#!/usr/bin/env bash
# Firewall procedures end to end: the kernel host and the daemon in one namespace (host a of scripts/tunnel-pair.sh),
# an outside namespace (b, with three addresses and two small web servers) on the veth, and a policy whose filters
# carry `firewall = ...` lists. Checks, in this order:
#   - the catalogue over the device before the daemon attaches: list 0 is "main", list 1 "legacy", list 2 fails;
#     main's entries from log_packet (with its help) to ipopt_sec, the ones past it failing;
#   - the policy's load reports in the daemon's log: an unknown option is reported and the procedure loads;
#   - curl and ping from a to the three addresses pass or drop as the three filters' procedures say, and exactly as
#     the same rules in nftables do in a reference pair of namespaces (same addresses, same servers, no engine);
#   - a log_packet text of a filter of log level EVENTS reaches the log, and a drop on a filter of log level DETAILS
#     is logged with the procedure that decided;
#   - one curl transfer captured on a's side of the veth and replayed through the TCP tracker (fwreplay --track-tcp)
#     moves through the connection's states in order to TIME_WAIT;
#   - policies whose procedures cannot load are refused with their reports: bad parameters (LOAD_FAILED), an
#     unknown name and an entry's name (both NOT_FOUND).
#   fwproc_pair.sh BUILD
# Exit status 0, 77 when it cannot run here (not root, a tool missing; a missing tool fails under CI=true), else 1.
# PAIR_KEEP=1 keeps the work folder.
set -euo pipefail
# shellcheck source=scripts/tunnel-pair.sh
. "$(dirname "$0")/../../../scripts/tunnel-pair.sh" "$1"
for tool in curl nft tcpdump ss; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
fwreplay="$build/bin/fwreplay"
[ -x "$fwreplay" ] || fwreplay=""
fwlist=""
for candidate in "$build/tests/fwproc_list_client" "$build/bin/fwproc_list_client"; do
  [ -x "$candidate" ] && fwlist=$candidate && break
done
{ [ -n "$fwreplay" ] && [ -n "$fwlist" ]; } || skip "fwreplay or fwproc_list_client is missing in $build"
PAIR_PLUGINS=""
# b runs no daemon.
PAIR_ROOTS=a
pair_make

# The reference pair: the same link and addresses, nftables in place of the engine.
pair_reference vtf
for p in 192.0.2.3 192.0.2.4; do
  ip -n "${ns[b]}" addr add "$p/24" dev vt0
  ip -n "${ref[b]}" addr add "$p/24" dev vt0
done

# The outside's web servers on ports 8080 and 8081 (every address), in both outside namespaces: an HTTP/1.1 answer
# of 64 KiB, then the connection stays open until the client closes it and is closed a moment later, so that the
# close is the four-way one (the server's ACK of the client's FIN goes out before its own FIN).
server_py='
import socket, sys, threading, time
body = b"x" * 65536
def serve(c):
    c.settimeout(10)
    try:
        data = b""
        while b"\r\n\r\n" not in data:
            more = c.recv(4096)
            if not more:
                return
            data += more
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nContent-Type: text/plain\r\n\r\n" % len(body) + body)
        while c.recv(4096):
            pass
        time.sleep(0.5)
    except OSError:
        pass
    finally:
        c.close()
def accept(s):
    while True:
        c, _ = s.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()
for port in (8080, 8081):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", port))
    s.listen(16)
    threading.Thread(target=accept, args=(s,), daemon=True).start()
print("serving", flush=True)
time.sleep(600)
'
for n in "${ns[b]}" "${ref[b]}"; do
  (exec ip netns exec "$n" python3 -c "$server_py" >"$work/server.$n.out" 2>&1) &
  pair_background+=("$!")
done
serving() { grep -q serving "$work/server.$1.out" 2>/dev/null; }
for n in "${ns[b]}" "${ref[b]}"; do wait_for 100 serving "$n" || fail "the web server in $n did not start"; done

# The policy of host a: three filters with procedures, one per outside address, and one passing the rest.
#   web (192.0.2.2): outgoing TCP to port 8081 dropped; an unknown option is only reported; a log_packet line.
#   ttl (192.0.2.3): packets with TTL 1 dropped, both ways; its log level (details) logs each drop with the
#   procedure that decided.
#   icmp (192.0.2.4): a dropping filter whose chain passes ICMP and TCP but for a SYN without ACK.
write_fw_policy() {
  cat <<EOF
# encoding: UTF-8
header h ( title = "firewall procedures" )
filter web ( peer = netobj( ip = 192.0.2.2 ) log_level = EVENTS rules = ( PASS )
  firewall = log_packet<text="web traffic">, sel_action<foo=1 ip_dst=192.0.2.2:8081 match=DROP> )
filter ttl ( peer = netobj( ip = 192.0.2.3 ) log_level = DETAILS rules = ( PASS )
  firewall = iph_action<ttl=1 match=DROP> )
filter icmp ( peer = netobj( ip = 192.0.2.4 ) rules = ( DROP )
  firewall = sel_action<p=ICMP match=PASS>, tcph_action<tcp_flags=SYN,ACK:SYN match=DROP else=PASS> )
filter rest ( rules = ( PASS ) )
EOF
}
# The same rules in nftables.
nft_rules='
table ip fw {
  chain out {
    type filter hook output priority 0; policy accept;
    ip daddr 192.0.2.2 tcp dport 8081 drop
    ip daddr 192.0.2.3 ip ttl 1 drop
    ip daddr 192.0.2.4 ip protocol icmp accept
    ip daddr 192.0.2.4 tcp flags & (syn | ack) == syn drop
  }
  chain in {
    type filter hook input priority 0; policy accept;
    ip saddr 192.0.2.3 ip ttl 1 drop
    ip saddr 192.0.2.4 ip protocol icmp accept
    ip saddr 192.0.2.4 tcp flags & (syn | ack) == syn drop
  }
}'
echo "$nft_rules" | ip netns exec "${ref[a]}" nft -f - || fail "nftables refused the reference rules"

# The traffic: "name|command"; each case passes when the command succeeds.
cases=(
  "curl web 8080|curl -sf -o /dev/null --max-time 3 http://192.0.2.2:8080/"
  "curl web 8081|curl -sf -o /dev/null --connect-timeout 1 --max-time 2 http://192.0.2.2:8081/"
  "ping web|ping -c 1 -W 1 192.0.2.2"
  "ping ttl|ping -c 1 -W 1 192.0.2.3"
  "ping ttl 1|ping -c 1 -W 1 -t 1 192.0.2.3"
  "curl ttl 8081|curl -sf -o /dev/null --max-time 3 http://192.0.2.3:8081/"
  "ping icmp|ping -c 1 -W 1 192.0.2.4"
  "curl icmp 8080|curl -sf -o /dev/null --connect-timeout 1 --max-time 2 http://192.0.2.4:8080/"
)
expected="curl web 8080=pass
curl web 8081=drop
ping web=pass
ping ttl=pass
ping ttl 1=drop
curl ttl 8081=pass
ping icmp=pass
curl icmp 8080=drop"
# Runs the cases in namespace $1 and prints "name=pass|drop" lines.
run_cases() {
  local c name cmd
  for c in "${cases[@]}"; do
    name=${c%%|*}
    cmd=${c#*|}
    # shellcheck disable=SC2086
    if ip netns exec "$1" $cmd >/dev/null 2>&1; then echo "$name=pass"; else echo "$name=drop"; fi
  done
}

nft_results=$(run_cases "${ref[a]}")
[ "$nft_results" = "$expected" ] || fail "nftables gave other results than expected:
$nft_results"

# The catalogue over the device, before the daemon attaches.
r=$(root_of a)
write_fw_policy >"$r/policy.lsp"
set_setting a SYSTEM_LSP_SOURCE SOURCE_FILE
set_setting a SYSTEM_LSP_FROM_FILE "$r/policy.lsp"
set_setting a IKE_CLIENT 0
start_engine a
with_root a "$fwlist" 0 0 1 0 2 0 0 1 0 2 0 3 0 4 0 5 0 6 0 7 0 8 0 9 0 10 0 11 0 12 0 13 >"$work/lists.out" 2>&1 ||
  fail "the catalogue was not listed: $(cat "$work/lists.out")"
head -n 3 "$work/lists.out" | diff <(printf '0 0 main\n1 0 legacy\n2 0 failed\n') - >/dev/null ||
  fail "the catalogue's lists: $(cat "$work/lists.out")"
# Main's classes by number (a class not built yet is passed over): log_packet first with its help (line feeds
# shown as \n), the built ones without a gap, ipopt_sec last, then refusals up to 13.
grep -q '^0 1 log_packet\\nlog packet with specified message text, parameters:\\n' "$work/lists.out" ||
  fail "main's entry 1: $(cat "$work/lists.out")"
entries=$(awk 'NR > 3 { sub(/\\n.*/, "", $3); print $3 }' "$work/lists.out" | tr '\n' ' ')
[[ "$entries" =~ ^(log_packet\ sel_action\ range_action\ iph_action\ tcph_action\ ([a-z_]+\ )*ipopt_sec\ )(failed\ )+$ ]] ||
  fail "main's entries 1 to 13: $entries"

start_daemon a
wait_for 900 started a || fail "a's daemon did not start"
bridge_client a activate "$r/policy.lsp" >"$r/activate.out" 2>&1 ||
  fail "the policy was not activated: $(cat "$r/activate.out")"

# Load reports of the policy in force.
within 10 logged a 'Firewall procedure "sel_action" of rule "web": unknown option: foo' ||
  fail "no report of the unknown option"

# Captured on a's side while the cases run; the first curl is the connection the tracker follows.
(exec ip netns exec "${ns[a]}" tcpdump -i vt0 -U -n -s 0 -w "$work/curl.pcap" 'tcp port 8080 and host 192.0.2.2' \
  >"$work/tcpdump.out" 2>&1) &
capture=$!
pair_background+=("$capture")
within 10 grep -q 'listening on' "$work/tcpdump.out" || fail "tcpdump did not start: $(cat "$work/tcpdump.out")"
engine_results=$(run_cases "${ns[a]}")
sleep 1
kill -INT "$capture"
wait "$capture" 2>/dev/null || true
if [ "$engine_results" != "$nft_results" ]; then
  diff <(echo "$nft_results") <(echo "$engine_results") || true
  fail "the engine's procedures and nftables disagree (left nftables, right the engine)"
fi
echo "$engine_results"
within 10 logged a 'Firewall procedure "log_packet" of rule "web' || fail "the log_packet line is not in the log"
grep -F '[LOG]: web traffic' "$(log_of a)" >/dev/null || fail "the log_packet text is not in the log"
within 10 logged a 'DROP ICMP 84 <8:' || fail "no record of the dropped ping"
grep -F 'DROP ICMP 84 <8:' "$(log_of a)" | grep -qF '192.0.2.1 => 192.0.2.3. Firewall procedure "iph_action" (rule "ttl' ||
  fail "the dropped ping's record does not name iph_action: $(grep -F 'DROP ICMP' "$(log_of a)")"

# The captured connection through the tracker: the state pairs (local remote) in the order they first appear.
"$fwreplay" --local 192.0.2.1 --track-tcp --proc 'sel_action<match=NEXT>' "$work/curl.pcap" "$work/curl.out.pcap" \
  >"$work/track.out" || fail "fwreplay failed on the capture"
states=$(awk '$2 == "tcp" { pair = $3 " " $4 " " $5; if (pair != last) print pair; last = pair }' "$work/track.out")
want="SYN_SENT CLOSED 120
SYN_SENT SYN_RCVD 60
ESTABLISHED SYN_RCVD 7200
ESTABLISHED ESTABLISHED 7200
FIN_WAIT ESTABLISHED 120
FIN_WAIT CLOSE_WAIT 1800
FIN_WAIT LAST_ACK 30
TIME_WAIT LAST_ACK 120"
[ "$states" = "$want" ] || fail "the tracker's states of the captured connection:
$states
(wanted)
$want"

# Policies whose procedures do not load are refused, each with its report.
refused() {
  local name=$1 text=$2
  shift 2
  {
    echo '# encoding: UTF-8'
    echo 'header h ( title = "refused" )'
    echo "filter $name ( peer = netobj( ip = 192.0.2.2 ) rules = ( PASS ) firewall = $text )"
    echo 'filter rest ( rules = ( PASS ) )'
  } >"$r/$name.lsp"
  if bridge_client a activate "$r/$name.lsp" >"$r/$name.out" 2>&1; then
    fail "the policy with $text was activated"
  fi
  local want
  for want in "Fail to load filter to driver. $name" "$@"; do
    within 10 logged a "$want" || fail "no \"$want\" in the log"
  done
}
refused bad_ihl 'iph_action<ihl=4>' \
  "Firewall procedure \"iph_action\" of rule \"bad_ihl\": bad params (bad 'ihl' value, must be in range [5..15]): \"ihl=4\", correct format:" \
  'Error while loading Firewall procedure "iph_action" of rule "bad_ihl" with parameters "<ihl=4>"'
refused unknown 'no_such_proc<>' 'Unknown Firewall procedure "no_such_proc" of rule "unknown"'
refused entry 'basic_napt:track_tcp<>' 'Unknown Firewall procedure "basic_napt:track_tcp" of rule "entry"'

# The policy in force before stays in force.
ip netns exec "${ns[a]}" curl -sf -o /dev/null --max-time 3 http://192.0.2.2:8080/ ||
  fail "port 8080 is closed after the refused policies"
ip netns exec "${ns[a]}" curl -sf -o /dev/null --connect-timeout 1 --max-time 2 http://192.0.2.2:8081/ &&
  fail "the refused policies lifted the drop of port 8081"
echo "ok: the procedures decided as nftables did; load reports and refusals logged; the tracker followed curl"
