#!/usr/bin/env bash
# The HTTP filtering proxy in a running daemon: host a runs the kernel host and tunneld with an http_filter whose
# listener clients address directly (curl -x, curl -p, raw requests) and a second one whose traffic the packet
# engine redirects to the proxy (plain `curl http://198.51.100.9/`); host b runs the origins (python's http.server,
# nginx with TLS and nginx on 198.51.100.9:80) and no daemon. Checks the forwarded request, the proxy's own answers,
# a CONNECT tunnel to TLS, a refused tunnel, framing probes, the event log's texts without the password of a URI, and
# for redirected clients: the addressed server in the session, the proxy's own connection reaching the origin under
# its proxy filter, a response rule refusing an answer that lacks a header, an IPsec rule's proxy filter; and
# statcon -proxy listing twenty held connections with their rule.
# Usage: proxy_pair.sh BUILD   (root; exits 77 when something is missing, fails instead under CI=true)
. "$(dirname "$0")/../../../scripts/tunnel-pair.sh" "$1"

for tool in curl nginx openssl; do command -v "$tool" >/dev/null || skip "$tool is not installed"; done
pair_make
[ -x "$build/bin/statcon" ] || skip "statcon is not built in $build"

proxy=10.6.0.1:3128
origin=${outer[b]}
# The redirected clients' server: an address of host b that host a routes through the veth.
server=198.51.100.9
ip -n "${ns[b]}" addr add "$server/32" dev lo
ip -n "${ns[a]}" route add 198.51.100.0/24 via "$origin"
# A CONNECT tunnel gets no filter of its own: the host's policy lets the TLS origin's ports through.
PAIR_POLICY_EXTRA_a="http_filter web ( local = netobj( ip = 198.51.100.0/24 ) peer = netobj( ip = 198.51.100.0/24 )
  proxy = http_proxy( port = 3128 addr = 10.6.0.1 )
  rules = http_rule( path = \"contain:/secret\" action = DROP ), ( action = PASS ) )
filter tls ( peer = netobj( ip = $origin protocol = 6 port = 8443, 8444 ) rules = ( PASS ) )
http_filter redir ( local = netobj( ip = ${outer[a]} ) peer = netobj( ip = $server protocol = 6 port = 80 )
  proxy = http_proxy( port = 3129 addr = 10.6.0.1 )
  rules = http_rule( path = \"contain:/guarded\" action = PASS
    response = http_response( header = http_header( name = \"X-Block\" ) action = PASS ) ),
  http_rule( path = \"contain:/sealed\" action = ipsec( rule = inner ) ), ( action = PASS ) )"

# Origins on host b: plain HTTP on 8000, TLS on 8443.
b_root=$(root_of b)
mkdir -p "$b_root/www/a" "$b_root/nginx"
echo "hello from b" >"$b_root/www/a/b"
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=$origin" -keyout "$b_root/nginx/key.pem" \
  -out "$b_root/nginx/cert.pem" >/dev/null 2>&1 || fail "no test certificate"
cat >"$b_root/nginx/nginx.conf" <<EOF
daemon off;
pid $b_root/nginx/nginx.pid;
error_log $b_root/nginx/error.log;
events { worker_connections 64; }
http {
  access_log $b_root/nginx/access.log;
  client_body_temp_path $b_root/nginx/body; proxy_temp_path $b_root/nginx/proxy;
  fastcgi_temp_path $b_root/nginx/fastcgi; uwsgi_temp_path $b_root/nginx/uwsgi; scgi_temp_path $b_root/nginx/scgi;
  server { listen $origin:8443 ssl; ssl_certificate $b_root/nginx/cert.pem;
           ssl_certificate_key $b_root/nginx/key.pem; location / { return 200 "tls ok\n"; } }
  server { listen $server:80; location /guarded/marked { add_header X-Block 1; return 200 "marked\n"; }
           location / { return 200 "served by $server\n"; } }
}
EOF
spawn_in_host b "$b_root/http.out" python3 -m http.server 8000 --bind "$origin" --directory "$b_root/www"
pair_background+=($!)
spawn_in_host b "$b_root/nginx.out" nginx -c "$b_root/nginx/nginx.conf"
pair_background+=($!)

write_policy a KUZNECHIK-MGM >"$(root_of a)/policy.lsp"
set_setting a SYSTEM_LSP_SOURCE SOURCE_FILE
set_setting a SYSTEM_LSP_FROM_FILE "$(root_of a)/policy.lsp"
set_setting a IKE_CLIENT 0
set_setting a LOG_LEVEL _LL_DETAILS
start_engine a
daemon_up a

proxy_listens() { in_host a ss -tlnH 2>/dev/null | grep -q "$proxy "; }
origin_serves() {
  local open
  open=$(in_host b ss -tlnH 2>/dev/null)
  grep -q "$origin:8000 " <<<"$open" && grep -q "$origin:8443 " <<<"$open" && grep -q "$server:80 " <<<"$open"
}
redir_listens() { in_host a ss -tlnH 2>/dev/null | grep -q "10.6.0.1:3129 "; }
wait_for 100 proxy_listens || fail "the proxy does not listen on $proxy"
wait_for 100 redir_listens || fail "the proxy does not listen on 10.6.0.1:3129"
wait_for 100 origin_serves || fail "the origins do not serve"

# A raw request through the proxy; prints the answer (up to the close or 3 s).
raw() {
  in_host a python3 - "$1" <<'EOF'
import socket, sys
s = socket.create_connection(("10.6.0.1", 3128), timeout=3)
s.sendall(sys.argv[1].encode("latin-1").decode("unicode_escape").encode("latin-1"))
out = b""
try:
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        out += chunk
except socket.timeout:
    pass
sys.stdout.write(out.decode("latin-1"))
EOF
}

expect_eq() { [ "$1" = "$2" ] || fail "$3: got [$1], wanted [$2]"; }

echo "--- forwarded: GET /a/b"
got=$(in_host a curl -s --max-time 5 -x "http://$proxy" "http://$origin:8000/a/b")
expect_eq "$got" "hello from b" "GET /a/b through the proxy"

echo "--- refused: DROP, HEAD, unknown host"
got=$(raw "GET http://$origin:8000/secret HTTP/1.1\r\nHost: $origin:8000\r\n\r\n")
expect_eq "$got" $'HTTP/1.1 403 Not Allowed\r\nContent-Length: 15\r\n\r\n403 Not Allowed' "DROP"
got=$(in_host a curl -s --max-time 5 -I -x "http://$proxy" "http://$origin:8000/secret" | head -c 200)
expect_eq "$got" $'HTTP/1.1 403 Not Allowed\r\nContent-Length: 0\r\n\r' "curl -I of a refused request"
got=$(raw "GET /x HTTP/1.1\r\nHost: h:70000\r\n\r\n")
expect_eq "$got" $'HTTP/1.1 504 Unknown Host\r\nContent-Length: 16\r\n\r\n504 Unknown Host' "Host h:70000"

echo "--- framing probes"
for probe in "POST /a/b HTTP/1.1\r\nHost: $origin:8000\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n" \
  "POST /a/b HTTP/1.1\r\nHost: $origin:8000\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!"; do
  got=$(raw "$probe" | head -n 1)
  expect_eq "$got" $'HTTP/1.1 400 Bad Request\r' "a framing probe"
done
! grep -q smuggled "$b_root/http.out" || fail "a smuggled request reached the origin"

echo "--- CONNECT to TLS"
got=$(in_host a curl -s --max-time 5 -k -p -x "http://$proxy" "https://$origin:8443/")
expect_eq "$got" "tls ok" "TLS through a CONNECT tunnel"
got=$(raw "CONNECT $origin:8444 HTTP/1.1\r\nHost: $origin:8444\r\n\r\n")
expect_eq "$got" $'HTTP/1.1 504 Connect Error\r\nContent-Length: 0\r\n\r' "CONNECT to a refused port"

echo "--- the event log"
raw "GET http://user:pw-secret@$origin:8000/a/b HTTP/1.1\r\nHost: $origin:8000\r\n\r\n" >/dev/null
wait_for 50 logged a "PROXY:CLIENT_RESPONSE_PASS" || fail "no PROXY records in the event log"
# A record reaches the file a moment after its answer (and the wait above may meet an earlier request's record):
# each text gets a wait of its own.
for text in "PROXY:LISTEN_START" "PROXY:SESSION_OPEN" "PROXY:CLIENT_REQUEST_PASS" "Not Allowed, size:" \
  "PROXY:TARGET_CONNECT_ERROR" "connect error"; do
  wait_for 50 logged a "$text" || fail "the event log lacks \"$text\""
done
! grep -q "pw-secret" "$(log_of a)" || fail "the event log shows a URI's password"
echo "--- redirected: plain curl to $server"
logged_re() { grep -Eq -- "$1" "$(log_of a)" 2>/dev/null; }
filter_rows() { with_root a "$build/bin/statcon" -f 2>/dev/null; }
# The proxy's own connection to the server passes under a filter of its own, here in clear (PASS).
proxy_filter() { filter_rows | grep -Eq "\|proxy:redir\(#[0-9a-f]+\) +\|$1 +\|"; }
got=$(in_host a curl -s --max-time 5 "http://$server/a")
expect_eq "$got" "served by $server" "a redirected GET"
wait_for 50 logged_re "PROXY:SESSION_OPEN orig=10\.6\.0\.1:[0-9]+ - $server:80" ||
  fail "no session for the redirected client with its server $server:80"
wait_for 50 proxy_filter PASS || fail "no proxy filter passes the proxy's connection: $(filter_rows)"
# The server met the proxy (its connection leaves from the listener's address), never the client's own address.
seen=$(grep -F '"GET /a HTTP/1.1"' "$b_root/nginx/access.log" | cut -d' ' -f1 | sort -u)
expect_eq "$seen" "10.6.0.1" "the address the server saw for GET /a"

echo "--- redirected: a response rule requiring X-Block"
got=$(in_host a curl -s --max-time 5 -w ' %{http_code}' "http://$server/guarded/plain")
expect_eq "$got" "403 Not Allowed 403" "an answer without X-Block"
got=$(in_host a curl -s --max-time 5 "http://$server/guarded/marked")
expect_eq "$got" "marked" "an answer with X-Block"
wait_for 50 logged a "PROXY:CLIENT_RESPONSE_DROP" || fail "the refused answer left no PROXY:CLIENT_RESPONSE_DROP"
grep -qF '"GET /guarded/plain HTTP/1.1"' "$b_root/nginx/access.log" ||
  fail "the refused answer's request never reached $server"

echo "--- redirected: a request sent through an IPsec rule"
# Host b runs no IKE daemon: the connection waits for its SAs, which is when its filter is looked at.
spawn_in_host a "$(root_of a)/sealed.out" curl -s --max-time 20 "http://$server/sealed"
sealed=$!
pair_background+=("$sealed")
wait_for 100 proxy_filter APPLY || fail "no proxy filter applies the IPsec rule: $(filter_rows)"
kill "$sealed" 2>/dev/null || true

echo "--- statcon -proxy while 20 clients hold their connections"
spawn_in_host a "$(root_of a)/held.out" python3 -c '
import socket, time
held = [socket.create_connection(("10.6.0.1", 3128), timeout=3) for _ in range(20)]
time.sleep(60)'
holder=$!
pair_background+=("$holder")
proxy_rows() { with_root a "$build/bin/statcon" -proxy "$@" 2>/dev/null; }
twenty_web() { [ "$(proxy_rows | grep -c $'\tweb\t')" -ge 20 ]; }
wait_for 100 twenty_web || fail "statcon -proxy does not list the 20 connections: $(proxy_rows)"
kept=$(proxy_rows -filter laddr inrange 10.6.0.0/24 -view LIST | grep -c $'^Rule name:\tweb$')
[ "$kept" -ge 20 ] || fail "-filter laddr inrange 10.6.0.0/24 kept $kept of the 20: $(proxy_rows -view LIST)"
none=$(proxy_rows -filter laddr inrange 10.1.1.0/24 -view count)
[[ "$none" == *"/ filtered count 0" ]] || fail "-filter laddr inrange 10.1.1.0/24 kept some: $none"
kill "$holder" 2>/dev/null || true
echo "PASSED"
