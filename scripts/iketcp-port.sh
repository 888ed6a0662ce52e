#!/usr/bin/env bash
# IKE over TCP on a port other than the default between two daemons (the pair of tunnel-pair.sh, a initiating): with
# IKETCP_PORT set on both and IKE over TCP only, the IKE rule's autopass lets the connection in on that port, the SA
# comes up encapsulated in TCP and pings pass; nothing is sent to the default port.
#   iketcp-port.sh BUILD
# Exit status: 0 when every check held, 77 when it cannot run here (not root, a tool missing), else 1.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/tunnel-pair.sh
. "$here/tunnel-pair.sh" "$1"
command -v ss >/dev/null || skip "ss is not installed"
pair_make

port=4610
tcp_listening() { ip netns exec "${ns[$1]}" ss -tlnH 2>/dev/null | grep -q "${outer[$1]}:$port "; }
# The port each side listens on, and the one its rule names for the peer.
# shellcheck disable=SC2034 # read by pair_up
PAIR_PEER_EXTRA="tcp_port = $port"
# shellcheck disable=SC2034
PAIR_SETTINGS="IKETCP_ENABLED=2 IKETCP_PORT=$port IKETCP_ESP=1 MOBIKE_ENABLED=0"
pair_up KUZNECHIK-MGM
wait_for 100 tcp_listening b || fail "b does not listen for IKE over TCP on port $port"
pair_connect 40 || fail "no answer through the tunnel over TCP on port $port: the autopass filter dropped it?"
within 10 logged a "Tunnel (TCP encapsulated)" || fail "a's SAs are not encapsulated in TCP"
connected() { in_host a ss -tnH state established dst "${outer[b]}" dport = "$port" | grep -q .; }
connected || fail "a has no TCP connection to b's port $port"
echo "ok: an IKE SA over TCP on port $port carries pings"
