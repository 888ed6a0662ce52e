#!/usr/bin/env bash
# Address-and-port translation beside the kernel's: the same two namespaces (an engine side with the local
# address 192.0.2.5, an outside side with iperf3 and nginx) once with our engine translating by
# basic_napt<translated_ip=203.0.113.1> on the netfilter queue, once with nftables `masquerade`; iperf3 TCP and
# `ab` new connections per second through both, printed side by side with their ratio.
#   nat-throughput.sh BUILD [SECONDS]    (root; BUILD is a Release build with VT_BENCH=ON that has nat_engine)
# VT_BENCH_CPUS pins everything to a processor list (taskset); VT_BENCH_REQUESTS sets ab's count (default 20000).
set -euo pipefail
build=$(cd "${1:?usage: nat-throughput.sh BUILD [SECONDS]}" && pwd)
seconds=${2:-5}
requests=${VT_BENCH_REQUESTS:-20000}
engine=$build/bench/nat_engine
pin=()
[ -n "${VT_BENCH_CPUS:-}" ] && pin=(taskset -c "$VT_BENCH_CPUS")
[ "$(id -u)" = 0 ] || { echo "needs root" >&2; exit 77; }
for tool in iperf3 ab nginx nft jq; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is not installed" >&2; exit 77; }
done
[ -x "$engine" ] || { echo "no $engine (cmake --build BUILD --target nat_engine)" >&2; exit 1; }

tag=$$
e=vtnb${tag}e
o=vtnb${tag}o
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
  ip netns del "$e" 2>/dev/null || true
  ip netns del "$o" 2>/dev/null || true
}
trap 'cleanup; rm -rf "$work"' EXIT

wait_for() {  # wait_for SECONDS COMMAND...: until the command succeeds, at most SECONDS
  local limit=$1
  shift
  for _ in $(seq $((limit * 10))); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

setup() {
  ip netns add "$e"
  ip netns add "$o"
  ip -n "$e" link set lo up
  ip -n "$o" link set lo up
  ip -n "$e" link add va type veth peer name vb netns "$o"
  ip -n "$e" addr add 10.53.0.1/24 dev va
  ip -n "$e" addr add 192.0.2.5/32 dev lo
  ip -n "$e" link set va up
  ip -n "$o" addr add 10.53.0.2/24 dev vb
  ip -n "$o" link set vb up
  ip -n "$o" route add 203.0.113.0/24 via 10.53.0.1
  for n in "$e" "$o"; do ip netns exec "$n" sysctl -qw net.ipv4.conf.all.rp_filter=0; done
  mkdir -p "$work/www" "$work/nginx"
  echo ok > "$work/www/index.html"
  cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  server { listen 10.53.0.2:8080 reuseport backlog=4096; root $work/www; }
}
CONF
  ip netns exec "$o" "${pin[@]}" nginx -c "$work/nginx/nginx.conf" -g 'daemon off;' &
  pids+=($!)
  ip netns exec "$o" "${pin[@]}" iperf3 -s -B 10.53.0.2 >/dev/null 2>&1 &
  pids+=($!)
  wait_for 10 ip netns exec "$o" sh -c 'ss -ltn | grep -q 10.53.0.2:8080 && ss -ltn | grep -q 10.53.0.2:5201'
}

measure() {  # prints "TCP-Mbit/s connections/s"
  local j rps
  j=$(ip netns exec "$e" "${pin[@]}" iperf3 -c 10.53.0.2 -B 192.0.2.5 -t "$seconds" -J)
  rps=$(ip netns exec "$e" "${pin[@]}" ab -q -n "$requests" -c 50 -B 192.0.2.5 http://10.53.0.2:8080/ |
    awk '/^Requests per second/ {print $4}')
  echo "$(echo "$j" | jq '.end.sum_received.bits_per_second / 1e6 | floor') ${rps:-0}"
}

declare -A tcp rps
for mode in engine nft; do
  setup
  if [ "$mode" = engine ]; then
    ip netns exec "$e" "${pin[@]}" "$engine" "basic_napt<translated_ip=203.0.113.1>" 192.0.2.0 192.0.2.255 \
      > "$work/engine.out" 2>&1 &
    pids+=($!)
    wait_for 20 grep -q ready "$work/engine.out" || { cat "$work/engine.out" >&2; exit 1; }
  else
    ip netns exec "$e" nft -f - <<'NFT'
table ip nat {
  chain post { type nat hook postrouting priority 100; ip saddr 192.0.2.0/24 oifname "va" masquerade; }
}
NFT
  fi
  read -r t r < <(measure)
  tcp[$mode]=$t
  rps[$mode]=$r
  cleanup
done

printf '%-28s %12s %12s\n' "" "TCP Mbit/s" "conn/s"
printf '%-28s %12s %12s\n' "basic_napt (engine)" "${tcp[engine]}" "${rps[engine]}"
printf '%-28s %12s %12s\n' "nftables masquerade" "${tcp[nft]}" "${rps[nft]}"
awk -v a="${tcp[engine]}" -v b="${tcp[nft]}" -v c="${rps[engine]}" -v d="${rps[nft]}" \
  'BEGIN { printf "%-28s %12.2f %12.2f\n", "engine / nftables", (b ? a / b : 0), (d ? c / d : 0) }'
