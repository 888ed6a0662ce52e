#!/usr/bin/env bash
# The proxy engine against nginx direct and squid, on the loopback address, in one run (root only for the resolver
# step):
#   wrk -c200 -d10s: requests per second and 99th-percentile latency, direct to nginx, through our proxy and through
#   squid, printed with the ratios to direct; CONNECT throughput (curl -p to nginx with TLS) against direct curl;
#   the proxy's resident memory before and after a 2 GB download through it; as root, a resolver that never answers:
#   requests for names it is asked about wait beside a wrk run through the same proxy, against a run without them.
# Usage: bench/http_proxy/proxy-bench.sh BUILD   (BUILD: a Release build with -DVT_BENCH=ON, see README.md)
set -euo pipefail
build=$(cd "$1" && pwd)
server=$build/bench/proxy_bench_server
for tool in wrk nginx squid curl openssl; do command -v "$tool" >/dev/null || { echo "missing: $tool"; exit 77; }; done
[ -x "$server" ] || { echo "missing: $server"; exit 77; }

work=$(mktemp -d /tmp/proxy-bench.XXXXXX)
# nginx serves from worker processes of another user: the files must be readable to it.
chmod 0755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
web=$(free_port) tls=$(free_port) ours=$(free_port) theirs=$(free_port)

mkdir -p "$work/www" "$work/nginx"
head -c 1024 /dev/urandom >"$work/www/1k"
truncate -s 2G "$work/www/2g"
chmod -R a+rX "$work/www"
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout "$work/nginx/key.pem" \
  -out "$work/nginx/cert.pem" >/dev/null 2>&1
cat >"$work/nginx/nginx.conf" <<CONF
daemon off; worker_processes 2; pid $work/nginx/pid; error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off; keepalive_requests 1000000;
  client_body_temp_path $work/nginx/b; proxy_temp_path $work/nginx/p; fastcgi_temp_path $work/nginx/f;
  uwsgi_temp_path $work/nginx/u; scgi_temp_path $work/nginx/s;
  server { listen 127.0.0.1:$web; root $work/www; }
  server { listen 127.0.0.1:$tls ssl; ssl_certificate $work/nginx/cert.pem; ssl_certificate_key $work/nginx/key.pem;
           root $work/www; }
}
CONF
cat >"$work/squid.conf" <<CONF
http_port 127.0.0.1:$theirs
http_access allow all
cache deny all
access_log none
cache_log $work/squid-cache.log
pid_filename $work/squid.pid
coredump_dir $work
max_filedescriptors 8192
CONF
nginx -c "$work/nginx/nginx.conf" & pids+=($!)
squid -N -f "$work/squid.conf" >"$work/squid.out" 2>&1 & pids+=($!)
"$server" "$ours" >"$work/server.out" 2>&1 & server_pid=$!; pids+=($server_pid)
for i in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$web/1k" && curl -s -o /dev/null -x "http://127.0.0.1:$ours" "http://127.0.0.1:$web/1k" &&
    curl -s -o /dev/null -x "http://127.0.0.1:$theirs" "http://127.0.0.1:$web/1k" && break
  sleep 0.2
done

# wrk through a forward proxy: the absolute form of the target, the origin's Host.
cat >"$work/absolute.lua" <<CONF
wrk.path = "http://127.0.0.1:$web/1k"
wrk.headers["Host"] = "127.0.0.1:$web"
CONF
run_wrk() {  # prints "requests/s p99_ms"
  wrk -c200 -t4 -d10s --latency "$@" | awk '/Requests\/sec/ {r=$2} /^ +99%/ {v=$2; u=v; gsub(/[0-9.]/,"",u); gsub(/[a-z]/,"",v);
    if (u=="us") v/=1000; else if (u=="s") v*=1000; p=v} END {print r, p}'
}
read -r direct_rps direct_p99 < <(run_wrk "http://127.0.0.1:$web/1k")
read -r ours_rps ours_p99 < <(run_wrk -s "$work/absolute.lua" "http://127.0.0.1:$ours/")
read -r squid_rps squid_p99 < <(run_wrk -s "$work/absolute.lua" "http://127.0.0.1:$theirs/")
ratio() { python3 -c "print(f'{float($1)/float($2):.2f}')"; }
echo "squid: $(squid -v | head -n 1)"
printf '%-8s %12s %10s %10s %10s\n' "" "requests/s" "p99 ms" "rps/direct" "p99/direct"
printf '%-8s %12s %10s %10s %10s\n' direct "$direct_rps" "$direct_p99" 1.00 1.00
printf '%-8s %12s %10s %10s %10s\n' proxy "$ours_rps" "$ours_p99" "$(ratio "$ours_rps" "$direct_rps")" \
  "$(ratio "$ours_p99" "$direct_p99")"
printf '%-8s %12s %10s %10s %10s\n' squid "$squid_rps" "$squid_p99" "$(ratio "$squid_rps" "$direct_rps")" \
  "$(ratio "$squid_p99" "$direct_p99")"

# CONNECT: the 2 GB file over TLS, direct and through the tunnel ("bytes seconds" each).
fetch_tls() {
  curl -sk --max-time 120 -o /dev/null -w '%{size_download} %{time_total}\n' "$@" "https://127.0.0.1:$tls/2g" || true
}
# Each way twice, alternating, the faster run of each counted (the first transfer warms caches for the rest); the
# bytes printed show a transfer that broke off.
best_of() {  # keeps the "bytes seconds" line with the highest rate
  awk '$2 > 0 && (!n++ || $1 / $2 > r) {b = $1; t = $2; r = $1 / $2} END {printf "%.0f %s\n", b, t + 0}'
}
{ fetch_tls; fetch_tls -p -x "http://127.0.0.1:$ours" >"$work/tunnel.1"; fetch_tls
  fetch_tls -p -x "http://127.0.0.1:$ours" >>"$work/tunnel.1"; } >"$work/direct.1"
read -r direct_bytes direct_time < <(best_of <"$work/direct.1")
read -r tunnel_bytes tunnel_time < <(best_of <"$work/tunnel.1")
mbs() { python3 -c "print(f'{float($1)/1e6/max(float($2),1e-9):.1f}')"; }
echo "CONNECT: direct $(mbs "$direct_bytes" "$direct_time") MB/s ($direct_bytes bytes)," \
  "through the proxy $(mbs "$tunnel_bytes" "$tunnel_time") MB/s ($tunnel_bytes bytes)"

# Resident memory of the proxy around a 2 GB plain download through it.
rss() { awk '/^VmRSS/ {print $2}' "/proc/$server_pid/status"; }
before=$(rss)
curl -s --max-time 300 -o /dev/null -x "http://127.0.0.1:$ours" "http://127.0.0.1:$web/2g" || echo "the 2 GB download through the proxy failed"
after=$(rss)
echo "RSS: $((before / 1024)) MiB before, $((after / 1024)) MiB after a 2 GB download (growth $(((after - before) / 1024)) MiB, limit 64)"
[ $((after - before)) -lt $((64 * 1024)) ] || { echo "FAILED: RSS grew by 64 MiB or more"; exit 1; }

# A resolver that never answers (root: a mount namespace gives a second proxy a resolv.conf of its own naming a UDP
# socket that reads queries and never replies). Twenty requests for names wait on it while wrk runs through the same
# proxy; each of them must get "504 Unknown Host" at the proxy's time limit, and wrk must go on as without them.
if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null; then
  echo "resolver: not measured (needs root and unshare)"
  exit 0
fi
mute=127.0.0.77
python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 53))
print("ready", flush=True)
while True:
    s.recvfrom(4096)
' "$mute" >"$work/mute.out" 2>&1 &
pids+=($!)
printf 'nameserver %s\noptions timeout:30 attempts:1\n' "$mute" >"$work/resolv.conf"
lone=$(free_port)
unshare -m sh -c 'mount --bind "$1" /etc/resolv.conf && exec "$2" "$3"' sh "$work/resolv.conf" "$server" "$lone" \
  >"$work/lone.out" 2>&1 &
pids+=($!)
for i in $(seq 100); do
  grep -q ready "$work/mute.out" 2>/dev/null &&
    curl -s -o /dev/null -x "http://127.0.0.1:$lone" "http://127.0.0.1:$web/1k" && break
  sleep 0.2
done
run_quiet() {  # prints "requests/s p99_ms errors" for 50 connections over 5 s
  wrk -c50 -t2 -d5s --latency -s "$work/absolute.lua" "http://127.0.0.1:$lone/" | awk '
    /Requests\/sec/ {r=$2} /^ +99%/ {v=$2; u=v; gsub(/[0-9.]/,"",u); gsub(/[a-z]/,"",v);
      if (u=="us") v/=1000; else if (u=="s") v*=1000; p=v}
    /Socket errors|Non-2xx/ {e=1} END {print r, p, e+0}'
}
read -r calm_rps calm_p99 calm_errors < <(run_quiet)
start=$(date +%s.%N)
stalled=()
for i in $(seq 20); do
  curl -s --max-time 40 -o /dev/null -w '%{http_code} %{time_total}\n' -x "http://127.0.0.1:$lone" \
    "http://never-answered-$i.test/" >"$work/stalled.$i" 2>&1 &
  stalled+=($!)
done
sleep 0.5
read -r stall_rps stall_p99 stall_errors < <(run_quiet)
for p in "${stalled[@]}"; do wait "$p" || true; done
codes=$(cat "$work"/stalled.* | awk '{print $1}' | sort | uniq -c | xargs)
slowest=$(cat "$work"/stalled.* | awk 'BEGIN {m=0} $2>m {m=$2} END {print m}')
echo "resolver: 20 requests for names it never answers got [$codes] within $slowest s;" \
  "meanwhile $stall_rps requests/s (p99 $stall_p99 ms) against $calm_rps requests/s (p99 $calm_p99 ms)" \
  "without them, ratio $(ratio "$stall_rps" "$calm_rps")"
[ "$codes" = "20 504" ] || { echo "FAILED: every request for an unanswered name must get 504 Unknown Host"; exit 1; }
[ "$stall_errors" = 0 ] && [ "$calm_errors" = 0 ] || { echo "FAILED: wrk met errors through the proxy"; exit 1; }
python3 -c "import sys; sys.exit(0 if float('$stall_rps') >= 0.5 * float('$calm_rps') else 1)" ||
  { echo "FAILED: the waiting resolutions held up the other sessions"; exit 1; }
