#!/usr/bin/env bash
# Fragments through a tunnel between two hosts (scripts/tunnel-pair.sh): scapy cuts UDP datagrams from one host's
# inner address to the other's into fragments and sends them through the host's stack in a shuffled order, one
# fragment twice; the sending engine classifies and protects them, the receiving one decapsulates them and lets
# them up, and a socket on the other host must receive every datagram whole, byte for byte. Both directions.
#   frag_pair.sh BUILD [ESP_CIPHER]
# Exit status: 0 when every datagram arrived, 77 when it cannot run here (not root, a tool missing; never under
# CI=true for scapy), else 1.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/tunnel-pair.sh
. "$here/../../../scripts/tunnel-pair.sh" "$1"
cipher=${2:-KUZNECHIK-MGM}
if ! python3 -c 'import scapy.all' 2>/dev/null; then
  [ "${CI:-}" = true ] && fail "python3-scapy is not installed (scripts/install-deps.sh installs it)"
  skip "python3-scapy is not installed"
fi
pair_make
pair_up "$cipher"
pair_connect 40 || fail "no answer through the tunnel"

port=5555
count=${FRAG_PAIR_DATAGRAMS:-12}

# Receives $count datagrams on the host's inner address (30 s at most) and prints each one's length and SHA-256.
receiver() {
  cat <<EOF
import hashlib, socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("$1", $port))
s.settimeout(30)
open(sys.argv[1], "w").close()
for _ in range($count):
    data = s.recv(65535)
    with open(sys.argv[1], "a") as out:
        out.write("%d %s\n" % (len(data), hashlib.sha256(data).hexdigest()))
EOF
}

# Sends $count datagrams of 2,000 to 9,000 bytes from the host's inner address to $2, each cut into fragments of
# 504 to 1,400 bytes, shuffled, one of them twice, through the host's IP stack (a raw socket, so that the host's
# engine sees them as the host's own packets), and prints what it sent as the receiver does.
sender() {
  cat <<EOF
import hashlib, random, sys
from scapy.all import IP, UDP, conf, fragment, raw, send
from scapy.supersocket import L3RawSocket
conf.L3socket = L3RawSocket
rng = random.Random($3)
sent = []
for i in range($count):
    data = bytes(rng.randrange(256) for _ in range(rng.randrange(2000, 9000)))
    pkt = IP(src="$1", dst="$2", id=0x5000 + i) / UDP(sport=$port + 1, dport=$port) / data
    frags = fragment(IP(raw(pkt)), fragsize=8 * rng.randrange(63, 176))
    rng.shuffle(frags)
    frags.insert(rng.randrange(len(frags) + 1), frags[rng.randrange(len(frags))])
    send(frags, verbose=0)
    sent.append("%d %s\n" % (len(data), hashlib.sha256(data).hexdigest()))
open(sys.argv[1], "w").write("".join(sent))
EOF
}

# shellcheck disable=SC2317 # called through wait_for
listening() { ip netns exec "${ns[$1]}" ss -uanH "src ${inner[$1]}:$port" | grep -q .; }

failed=0
for from in a b; do
  to=$(other "$from")
  seed=$RANDOM
  echo "--- $count datagrams in shuffled fragments, ${inner[$from]} -> ${inner[$to]} (seed $seed)"
  receiver "${inner[$to]}" >"$work/receiver.py"
  sender "${inner[$from]}" "${inner[$to]}" "$seed" >"$work/sender.py"
  (exec ip netns exec "${ns[$to]}" python3 "$work/receiver.py" "$work/received-$to" >"$work/receiver.out" 2>&1) &
  rx=$!
  pair_background+=("$rx")
  wait_for 100 listening "$to" || fail "the receiver on host $to does not listen"
  ip netns exec "${ns[$from]}" python3 "$work/sender.py" "$work/sent-$from" >"$work/sender.out" 2>&1 ||
    fail "scapy could not send: $(cat "$work/sender.out")"
  wait "$rx" || { echo "the receiver on host $to: $(cat "$work/receiver.out")"; failed=1; }
  if ! diff <(sort "$work/sent-$from") <(sort "$work/received-$to"); then
    echo "host $to did not receive every datagram whole" >&2
    failed=1
  else
    echo "all $count datagrams arrived whole"
  fi
done
for h in a b; do
  echo "--- host $h"
  report "$h" || true
done
exit "$failed"
