// Real IKEv2 traffic through the reception checks: two strongSwan charons in network namespaces negotiate with RSA
// certificates (so IKE_AUTH is fragmented) and a NAT-T remote port (so IKE_SA_INIT carries the non-ESP marker);
// every captured datagram must pass the header check, and its chain, walked before decryption, must show the
// payload types and lengths that tshark shows, with no flaw.
#include <ike/in_message.h>
#include <ike/vendor_ids.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "service_doubles.h"

namespace {

using Bytes = std::vector<uint8_t>;

int run(const std::string& command, std::string* output = nullptr) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
    if (output != nullptr) output->append(buffer, n);
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool have(const std::string& tool) { return run("command -v " + tool + " >/dev/null 2>&1") == 0; }

void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// The negotiation: certificates made with openssl, two charons, tcpdump on the responder's side.
const char* const kScript = R"SH(
set -u
D=$(pwd); A=vtimA$$; B=vtimB$$
ip netns del $A 2>/dev/null; ip netns del $B 2>/dev/null
ip netns add $A && ip netns add $B && ip -n $A link add va type veth peer name vb netns $B &&
ip -n $A addr add 192.0.2.1/24 dev va && ip -n $B addr add 192.0.2.2/24 dev vb &&
ip -n $A link set va up && ip -n $B link set vb up && ip -n $A link set lo up && ip -n $B link set lo up || exit 2
openssl req -x509 -newkey rsa:3072 -nodes -keyout ca.key -out ca.pem -subj /CN=vt-ca -days 2 2>/dev/null || exit 3
for n in a b; do
  mkdir -p $n/run $n/swanctl/x509 $n/swanctl/x509ca $n/swanctl/private
  openssl req -newkey rsa:3072 -nodes -keyout $n/swanctl/private/$n.key -out $n.csr -subj /CN=$n.vt 2>/dev/null &&
  printf "subjectAltName=DNS:$n.vt\n" > $n.ext &&
  openssl x509 -req -in $n.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out $n/swanctl/x509/$n.pem -days 2 \
    -extfile $n.ext 2>/dev/null || exit 3
  cp ca.pem $n/swanctl/x509ca/
  if [ $n = a ]; then me=192.0.2.1; peer=192.0.2.2; extra="local_port = 4500
  remote_port = 4500"; else me=192.0.2.2; peer=192.0.2.1; extra=""; fi
  cat > $n/strongswan.conf <<EOC
charon {
  load = random nonce kdf aes sha1 sha2 hmac gcm pem pkcs1 pkcs8 x509 pubkey openssl kernel-libipsec kernel-netlink socket-default vici
  send_vendor_id = yes
  retransmit_tries = 2
  retransmit_timeout = 1
  retransmit_base = 1.4
  plugins { vici { socket = unix://$D/$n/charon.vici } }
  filelog { log { path = $D/$n/charon.log
    default = 1 } }
}
swanctl { socket = unix://$D/$n/charon.vici
  load = random pem pkcs1 pkcs8 x509 pubkey openssl }
EOC
  cat > $n/swanctl/swanctl.conf <<EOC
connections { c { remote_addrs = $peer
  local_addrs = $me
  version = 2
  $extra
  fragmentation = yes
  send_cert = always
  local { auth = pubkey
    certs = $n.pem
    id = $n.vt }
  remote { auth = pubkey }
  children { c { esp_proposals = aes128gcm16 } } } }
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
ip netns exec $B env STRONGSWAN_CONF=$D/b/strongswan.conf SWANCTL_DIR=$D/b/swanctl swanctl --load-all > b/swanctl.log 2>&1
ip netns exec $A env STRONGSWAN_CONF=$D/a/strongswan.conf SWANCTL_DIR=$D/a/swanctl swanctl --load-all > a/swanctl.log 2>&1
ip netns exec $A env STRONGSWAN_CONF=$D/a/strongswan.conf timeout 10 swanctl --initiate --ike c --timeout 8 >> a/swanctl.log 2>&1
sleep 0.5
kill $TD 2>/dev/null; wait $TD
kill $CA $CB 2>/dev/null; wait $CA; wait $CB
ip netns del $A; ip netns del $B
exit 0
)SH";

struct Datagram {
  uint16_t source_port;
  uint16_t destination_port;
  Bytes bytes;
};

// The UDP payloads of an Ethernet pcap file.
std::vector<Datagram> read_pcap(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<Datagram> out;
  if (file.size() < 24) return out;
  size_t at = 24;
  while (file.size() - at >= 16) {
    const uint32_t captured = file[at + 8] | file[at + 9] << 8 | file[at + 10] << 16 | uint32_t(file[at + 11]) << 24;
    at += 16;
    if (file.size() - at < captured) break;
    const uint8_t* frame = file.data() + at;
    at += captured;
    if (captured < 14 + 20 + 8 || frame[12] != 0x08 || frame[13] != 0x00) continue;
    const uint8_t* ip = frame + 14;
    const size_t ihl = (ip[0] & 15) * 4u;
    if (ip[9] != 17 || captured < 14 + ihl + 8) continue;
    const uint8_t* udp = ip + ihl;
    const size_t length = (udp[4] << 8 | udp[5]);
    if (length < 8 || 14 + ihl + length > captured) continue;
    out.push_back(Datagram{static_cast<uint16_t>(udp[0] << 8 | udp[1]), static_cast<uint16_t>(udp[2] << 8 | udp[3]),
                           Bytes(udp + 8, udp + length)});
  }
  return out;
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream s(text);
  for (std::string part; std::getline(s, part, separator);) parts.push_back(part);
  return parts;
}

}  // namespace

TEST(IkeCapture, StrongSwanDatagramsPassTheChecksAndMatchTshark) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  if (access("/usr/lib/ipsec/charon", X_OK) != 0 || !have("swanctl") || !have("tshark") || !have("tcpdump") ||
      !have("openssl"))
    GTEST_SKIP() << "strongSwan's charon and swanctl, tcpdump, tshark and openssl are needed";
  const std::string dir = "/tmp/ike_capture_" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  write_file(dir + "/run.sh", kScript);
  std::string output;
  ASSERT_EQ(run("cd " + dir + " && timeout 90 sh run.sh 2>&1", &output), 0) << output;
  const std::vector<Datagram> datagrams = read_pcap(dir + "/cap.pcap");
  // Per packet: payload types and their lengths; types below 33 are proposals and transforms inside SA.
  std::string fields;
  ASSERT_EQ(run("tshark -r " + dir +
                    "/cap.pcap -T fields -E separator='|' -E occurrence=a -E aggregator=','"
                    " -e isakmp.typepayload -e isakmp.payloadlength 2>/dev/null",
                &fields),
            0);
  std::string logs;
  run("cat " + dir + "/a/swanctl.log " + dir + "/a/charon.log 2>/dev/null | tail -20", &logs);
  const std::vector<std::string> lines = split(fields, '\n');
  ASSERT_GE(datagrams.size(), 6u) << logs;
  ASSERT_EQ(lines.size(), datagrams.size());

  size_t fragments = 0, marked = 0, charon_vids = 0;
  for (size_t i = 0; i < datagrams.size(); ++i) {
    SCOPED_TRACE("datagram " + std::to_string(i + 1));
    const Datagram& d = datagrams[i];
    // A datagram sent from or to the NAT-T socket carries the marker, as the receiving socket there expects.
    const uint16_t local_port = d.source_port == 4500 || d.destination_port == 4500 ? 4500 : d.destination_port;
    Bytes bytes = d.bytes;
    IkeInMessage m(IkeEndpointRecord{0xC0000201, d.source_port, 17, 0},
                   IkeEndpointRecord{0xC0000202, local_port, 17, 0}, bytes.data(), static_cast<uint32_t>(bytes.size()));
    m.conditionA |= IKE_MSG_HANDED_OVER;
    ASSERT_TRUE(m.checkHeader()) << m.errorCode();
    if (m.headerOffset() == 4) ++marked;
    const uint8_t* h = m.header();
    const uint32_t declared = uint32_t(h[24]) << 24 | uint32_t(h[25]) << 16 | uint32_t(h[26]) << 8 | h[27];
    ASSERT_TRUE(m.parsePayloadChain(h[16], h + 28, declared - 28, IKE_CHAIN_OUTER, nullptr)) << m.errorCode();
    EXPECT_EQ(m.flaws(), 0u);
    // Our chain.
    std::vector<std::pair<uint32_t, uint32_t>> ours;
    for (uint32_t next = h[16], at = 28; next != 0 && at + 4 <= declared;) {
      const uint32_t length = uint32_t(h[at + 2]) << 8 | h[at + 3];
      ours.emplace_back(next, length);
      if (next == 53) ++fragments;
      if (next == 46 || next == 53) break;
      next = h[at];
      at += length;
    }
    // tshark's.
    const std::vector<std::string> columns = split(lines[i], '|');
    ASSERT_EQ(columns.size(), 2u) << lines[i];
    const std::vector<std::string> types = split(columns[0], ','), lengths = split(columns[1], ',');
    ASSERT_EQ(types.size(), lengths.size());
    std::vector<std::pair<uint32_t, uint32_t>> theirs;
    for (size_t k = 0; k < types.size(); ++k) {
      const uint32_t type = static_cast<uint32_t>(std::stoul(types[k]));
      if (type >= 33) theirs.emplace_back(type, static_cast<uint32_t>(std::stoul(lengths[k])));
    }
    EXPECT_EQ(ours, theirs) << lines[i];
    // The printed chain names the payloads in order.
    size_t from = 0;
    for (const auto& [type, length] : ours) {
      const std::string name = ike_payload_short_name(type, 2, "?");
      const size_t found = m.text.text.find(name, from);
      EXPECT_NE(found, std::string::npos) << name << " in " << m.text.text;
      if (found != std::string::npos) from = found + name.size();
    }
    if ((m.peerVendorFlags & (1u << (IKE_VID_STRONGSWAN - 1))) != 0) ++charon_vids;
  }
  EXPECT_GE(fragments, 4u);             // both IKE_AUTH messages in fragments
  EXPECT_EQ(marked, datagrams.size());  // on the NAT-T port from the first request on
  EXPECT_EQ(charon_vids, 2u);           // send_vendor_id: in both IKE_SA_INIT messages
  std::filesystem::remove_all(dir);
}
