# Two strongSwan charons (kernel-libipsec) in network namespaces made here: a PSK IKE SA with a Child SA, the Child
# SA rekeyed (with PFS when the ESP proposal names a group), the IKE SA rekeyed, then deleted. Runs in the current
# folder, which receives a/charon.log and b/charon.log (IKE and CHD at level 4: every key) and cap.pcap.
# IKEP and ESPP give the proposals. Every wait is bounded; the namespaces are deleted at the end.
set -u
D=$(pwd); A=vtkyA$$; B=vtkyB$$
IKEP=${IKEP:-aes128-sha256-prfsha256-modp2048}
ESPP=${ESPP:-aes128-sha256-modp2048}
ip netns del $A 2>/dev/null; ip netns del $B 2>/dev/null
ip netns add $A && ip netns add $B && ip -n $A link add va type veth peer name vb netns $B &&
ip -n $A addr add 192.0.2.1/24 dev va && ip -n $B addr add 192.0.2.2/24 dev vb &&
ip -n $A link set va up && ip -n $B link set vb up && ip -n $A link set lo up && ip -n $B link set lo up &&
ip -n $A addr add 10.1.0.1/32 dev lo && ip -n $B addr add 10.2.0.1/32 dev lo || { ip netns del $A; ip netns del $B; exit 2; }
for n in a b; do
  mkdir -p $n/run $n/swanctl
  if [ $n = a ]; then me=192.0.2.1; peer=192.0.2.2; myid=a.vt; peerid=b.vt; lts=10.1.0.0/16; rts=10.2.0.0/16; else me=192.0.2.2; peer=192.0.2.1; myid=b.vt; peerid=a.vt; lts=10.2.0.0/16; rts=10.1.0.0/16; fi
  cat > $n/strongswan.conf <<EOC
charon {
  load = random nonce kdf aes sha1 sha2 hmac gcm gmp openssl kernel-libipsec kernel-netlink socket-default vici
  retransmit_tries = 2
  retransmit_timeout = 1
  retransmit_base = 1.4
  plugins { vici { socket = unix://$D/$n/charon.vici } }
  filelog { log { path = $D/$n/charon.log
    default = 1
    ike = 4
    chd = 4 } }
}
swanctl { socket = unix://$D/$n/charon.vici
  load = random openssl }
EOC
  cat > $n/swanctl/swanctl.conf <<EOC
connections { c { remote_addrs = $peer
  local_addrs = $me
  version = 2
  local { auth = psk
    id = $myid }
  remote { auth = psk
    id = $peerid }
  proposals = $IKEP
  children { c { esp_proposals = $ESPP
    local_ts = $lts
    remote_ts = $rts } } } }
secrets { ike { secret = "shared secret of the test"
  id-a = a.vt
  id-b = b.vt } }
EOC
done
ip netns exec $B timeout 25 tcpdump --immediate-mode -i vb -w cap.pcap udp >tcpdump.log 2>&1 &
TD=$!
ip netns exec $A unshare --mount --propagation private sh -c "mount --bind $D/a/run /run && exec env STRONGSWAN_CONF=$D/a/strongswan.conf /usr/lib/ipsec/charon" > a/charon.out 2>&1 &
CA=$!
ip netns exec $B unshare --mount --propagation private sh -c "mount --bind $D/b/run /run && exec env STRONGSWAN_CONF=$D/b/strongswan.conf /usr/lib/ipsec/charon" > b/charon.out 2>&1 &
CB=$!
i=0; while { [ ! -S a/charon.vici ] || [ ! -S b/charon.vici ]; } && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done
sleep 0.3
S() { n=$1; shift; ip netns exec $( [ $n = a ] && echo $A || echo $B ) env STRONGSWAN_CONF=$D/$n/strongswan.conf SWANCTL_DIR=$D/$n/swanctl timeout 10 swanctl "$@" >> $n/swanctl.log 2>&1; }
S b --load-all
S a --load-all
S a --initiate --child c --timeout 8
sleep 0.3
S a --rekey --child c
sleep 1
S a --rekey --ike c
sleep 1
S a --terminate --ike c --timeout 5
sleep 0.5
kill $TD 2>/dev/null; wait $TD
kill $CA $CB 2>/dev/null; wait $CA; wait $CB
ip netns del $A; ip netns del $B
exit 0
