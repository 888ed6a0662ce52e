#!/usr/bin/env bash
# A request the HTTP filtering proxy sends through an IPsec rule: both hosts run the kernel host and tunneld; host a
# redirects plain HTTP to 198.51.100.10 (an address of host b) to its proxy, whose rule sends "/sealed" through the
# IPsec rule `inner`; host b's policy lets 198.51.100.10 talk to the proxy's address only through that rule, so the
# answer proves the tunnel. Checks the answer, the request's record, the IPsec SA bundle the proxy filter asked for,
# the proxy filter applying the rule, and the address the server saw.
# Usage: proxy_ipsec_pair.sh BUILD   (root; exits 77 when something is missing, fails instead under CI=true)
. "$(dirname "$0")/../../../scripts/tunnel-pair.sh" "$1"

for tool in curl nginx; do command -v "$tool" >/dev/null || skip "$tool is not installed"; done
pair_make
[ -x "$build/bin/statcon" ] || skip "statcon is not built in $build"

server=198.51.100.10
ip -n "${ns[b]}" addr add "$server/32" dev lo
ip -n "${ns[a]}" route add 198.51.100.0/24 via "${outer[b]}"
PAIR_POLICY_EXTRA_a="http_filter redir ( local = netobj( ip = ${outer[a]} )
  peer = netobj( ip = $server protocol = 6 port = 80 ) proxy = http_proxy( port = 3129 addr = ${inner[a]} )
  rules = http_rule( path = \"contain:/sealed\" action = ipsec( rule = inner ) ), ( action = DROP ) )"
PAIR_POLICY_EXTRA_b="filter sealed ( local = netobj( ip = $server ) peer = netobj( ip = ${inner[a]} )
  rules = ( inner ) )"

b_root=$(root_of b)
mkdir -p "$b_root/nginx"
cat >"$b_root/nginx/nginx.conf" <<EOF
daemon off;
pid $b_root/nginx/nginx.pid;
error_log $b_root/nginx/error.log;
events { worker_connections 64; }
http {
  access_log $b_root/nginx/access.log;
  client_body_temp_path $b_root/nginx/body; proxy_temp_path $b_root/nginx/proxy;
  fastcgi_temp_path $b_root/nginx/fastcgi; uwsgi_temp_path $b_root/nginx/uwsgi; scgi_temp_path $b_root/nginx/scgi;
  server { listen $server:80; location / { return 200 "sealed by $server\n"; } }
}
EOF
spawn_in_host b "$b_root/nginx.out" nginx -c "$b_root/nginx/nginx.conf"
pair_background+=($!)
PAIR_SETTINGS_a="LOG_LEVEL=_LL_DETAILS"
pair_up KUZNECHIK-MGM

serves() { in_host b ss -tlnH 2>/dev/null | grep -q "$server:80 "; }
proxy_listens() { in_host a ss -tlnH 2>/dev/null | grep -q "${inner[a]}:3129 "; }
wait_for 100 serves || fail "nginx does not serve on $server:80"
wait_for 100 proxy_listens || fail "the proxy does not listen on ${inner[a]}:3129"

expect_eq() { [ "$1" = "$2" ] || fail "$3: got [$1], wanted [$2]"; }
filter_rows() { with_root a "$build/bin/statcon" -f 2>/dev/null; }
applies() { filter_rows | grep -Eq "\|proxy:redir\(#[0-9a-f]+\) +\|APPLY +\|"; }

# The first packets of the proxy's connection wait for the SAs the IKE exchange makes.
got=$(in_host a curl -s --max-time 20 "http://$server/sealed")
expect_eq "$got" "sealed by $server" "a request sent through the IPsec rule"
for text in "PROXY:CLIENT_REQUEST_IPSEC rule name: inner" "IPsec SA bundle created"; do
  wait_for 50 logged a "$text" || fail "host a's event log lacks \"$text\""
done
wait_for 50 applies || fail "no proxy filter applies the IPsec rule: $(filter_rows)"
seen=$(grep -F '"GET /sealed HTTP/1.1"' "$b_root/nginx/access.log" | cut -d' ' -f1 | sort -u)
expect_eq "$seen" "${inner[a]}" "the address the server saw"
# Each connection has a proxy filter of its own, so the next one needs a Child SA of its own: a CREATE_CHILD_SA
# whose selectors host b narrows to the connection's pair.
got=$(in_host a curl -s --max-time 20 "http://$server/sealed?again")
expect_eq "$got" "sealed by $server" "a second connection through the IPsec rule"
bundles() { grep -c "IPsec SA bundle created" "$(log_of b)"; }
two_bundles() { [ "$(bundles)" -ge 2 ]; }
wait_for 50 two_bundles || fail "host b made $(bundles) bundles for two connections"
# Anything else the section sees is refused by the proxy itself.
got=$(in_host a curl -s --max-time 5 -w ' %{http_code}' "http://$server/open")
expect_eq "$got" "403 Not Allowed 403" "a request the rules drop"
echo "PASSED"
