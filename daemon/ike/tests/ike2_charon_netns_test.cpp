// IKE_SA_INIT requests made of our SA, KE (through the crypto adapter) and Nonce payloads, sent from one network
// namespace to strongSwan's charon in another: charon's answers pass our initiator-side SA and KE processing, and
// the secret our KE state derives equals the one charon logs; an offer charon does not allow gets
// NO_PROPOSAL_CHOSEN, and a KE payload of a group it does not prefer INVALID_KE_PAYLOAD naming the one it wants.
#include <ike/crypto_adapter.h>
#include <ike/ike2_ke_payload.h>
#include <ike/ike2_sa_payload.h>
#include <ike/in_message.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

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

// charon answers in namespace B; a UDP socket in A sends each request file and keeps the answer. After an answer
// with an SA payload it sends an IKE_AUTH request whose SK payload cannot be decrypted: charon derives the SA's
// keys first, and logs the shared secret at level 4.
const char* const kScript = R"SH(
set -u
D=$(pwd); A=vtkeA$$; B=vtkeB$$
ip netns del $A 2>/dev/null; ip netns del $B 2>/dev/null
ip netns add $A && ip netns add $B && ip -n $A link add va type veth peer name vb netns $B &&
ip -n $A addr add 192.0.2.1/24 dev va && ip -n $B addr add 192.0.2.2/24 dev vb &&
ip -n $A link set va up && ip -n $B link set vb up && ip -n $A link set lo up && ip -n $B link set lo up || exit 2
mkdir -p b/run b/swanctl
cat > b/strongswan.conf <<EOC
charon {
  load = random nonce kdf aes sha1 sha2 hmac gcm openssl kernel-libipsec kernel-netlink socket-default vici
  dos_protection = no
  plugins { vici { socket = unix://$D/b/charon.vici } }
  filelog { log { path = $D/b/charon.log
    default = 1
    ike = 4 } }
}
swanctl { socket = unix://$D/b/charon.vici }
EOC
cat > b/swanctl/swanctl.conf <<EOC
connections { r { local_addrs = 192.0.2.2
  remote_addrs = 192.0.2.1
  version = 2
  proposals = aes256gcm16-prfsha256-x25519-ecp256-modp2048
  local { auth = psk
    id = b.vt }
  remote { auth = psk
    id = a.vt }
  children { c { esp_proposals = aes256gcm16 } } } }
secrets { ike { id-a = a.vt
  id-b = b.vt
  secret = 0sdnQtdGVzdC1rZXk= } }
EOC
cat > send.py <<'EOP'
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(('192.0.2.1', 500))
s.settimeout(3)
for i in range(int(sys.argv[1])):
    req = open('req_%d.bin' % i, 'rb').read()
    s.sendto(req, ('192.0.2.2', 500))
    data = b''
    try:
        # The answer on this request's SA; anything else (an answer to an earlier IKE_AUTH) is passed over.
        while not (len(data) >= 28 and data[0:8] == req[0:8] and data[18] == 34):
            data, _ = s.recvfrom(65535)
    except socket.timeout:
        continue
    open('resp_%d.bin' % i, 'wb').write(data)
    if len(data) >= 28 and data[16] == 33:
        sk = bytes([35, 0, 0, 60]) + bytes(56)
        head = data[0:16] + bytes([46, 0x20, 35, 0x08, 0, 0, 0, 1]) + (28 + len(sk)).to_bytes(4, 'big')
        s.sendto(head + sk, ('192.0.2.2', 500))
EOP
ip netns exec $B unshare --mount --propagation private sh -c "mount --bind $D/b/run /run && exec env STRONGSWAN_CONF=$D/b/strongswan.conf /usr/lib/ipsec/charon" > b/charon.out 2>&1 &
CB=$!
i=0; while [ ! -S b/charon.vici ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done
sleep 0.3
ip netns exec $B env STRONGSWAN_CONF=$D/b/strongswan.conf SWANCTL_DIR=$D/b/swanctl swanctl --load-all > b/swanctl.log 2>&1
ip netns exec $A timeout 30 python3 send.py $1 > send.log 2>&1
sleep 0.5
kill $CB 2>/dev/null; wait $CB
ip netns del $A; ip netns del $B
exit 0
)SH";

constexpr IkeAlgId kAesGcm16_256 = 0x64002F20, kAesCbc128 = 0x02002F10, kSha256Prf = 0x07005000;
constexpr IkeAlgId kSha1Prf = 0x07001400, kSha1Integ = 0x47001400;
constexpr IkeAlgId kModp2048 = 0x01006300, kEcp256 = 0x01007400, kX25519 = 0x0100A000;

Bytes secret_bytes(uint64_t key) {
  uint32_t length = 0;
  if (ike_zp_export_keyblob(key, nullptr, &length) != 0 || length < 24) return {};
  Bytes blob(length);
  if (ike_zp_export_keyblob(key, blob.data(), &length) != 0) return {};
  return Bytes(blob.begin() + 24, blob.end());
}

// The secrets charon logs ("shared Diffie Hellman secret => N bytes @ ..." and a hex dump), in order.
std::vector<Bytes> logged_secrets(const std::string& log) {
  std::vector<Bytes> out;
  std::istringstream in(log);
  size_t want = 0;
  for (std::string line; std::getline(in, line);) {
    const size_t mark = line.find("shared Diffie Hellman secret => ");
    if (mark != std::string::npos) {
      want = std::stoul(line.substr(mark + 32));
      out.emplace_back();
      continue;
    }
    if (want == 0 || out.empty()) continue;
    const size_t colon = line.find(": ");
    if (colon == std::string::npos) {
      want = 0;
      continue;
    }
    std::istringstream words(line.substr(colon + 2));
    for (std::string w; out.back().size() < want && words >> w;) {
      if (w.size() != 2 || !isxdigit(static_cast<unsigned char>(w[0])) || !isxdigit(static_cast<unsigned char>(w[1])))
        break;
      out.back().push_back(static_cast<uint8_t>(std::stoul(w, nullptr, 16)));
    }
    if (out.back().size() >= want) want = 0;
  }
  return out;
}

struct Request {
  std::vector<IkeAlgId> kes;  // offered in the SA payload
  IkeAlgId keSent;
  bool aead;
  Bytes bytes;
  std::unique_ptr<Ike2KeState> state = std::make_unique<Ike2KeState>();
};

Bytes make_request(Request& r, uint64_t spi) {
  IkeSaSingleProposal set(nullptr, 0);
  if (r.aead) {
    set.add(SA_PROTO_IKE, SLOT_ENCRYPTION, kAesGcm16_256, false);
    set.add(SA_PROTO_IKE, SLOT_PRF, kSha256Prf, false);
  } else {
    set.add(SA_PROTO_IKE, SLOT_ENCRYPTION, kAesCbc128, false);
    set.add(SA_PROTO_IKE, SLOT_PRF, kSha1Prf, false);
    set.add(SA_PROTO_IKE, SLOT_INTEGRITY, kSha1Integ, false);
  }
  for (IkeAlgId ke : r.kes) set.add(SA_PROTO_IKE, SLOT_KE, ke, false);
  Ike2SaContext ctx;
  ctx.hasKeState = true;
  IkeSaChoice choice;
  Bytes sa;
  EXPECT_TRUE(ike2_build_sa_payload(ctx, &set, choice, sa));
  r.state->method = r.keSent;
  Bytes ke;
  EXPECT_EQ(ike2_build_ke_payload(*r.state, true, 0, ke).code, 0u);
  Bytes nonce = {0, 0, 0, 36};
  std::mt19937 rng(static_cast<uint32_t>(spi));
  for (int i = 0; i < 32; ++i) nonce.push_back(static_cast<uint8_t>(rng()));
  Bytes m(28, 0);
  for (int i = 0; i < 8; ++i) m[i] = static_cast<uint8_t>(spi >> (56 - 8 * i));
  m[16] = 33;
  m[17] = 0x20;
  m[18] = 34;
  m[19] = 0x08;
  sa[0] = 34;
  ke[0] = 40;
  for (const Bytes* p : {&sa, &ke, &nonce}) m.insert(m.end(), p->begin(), p->end());
  const uint32_t size = static_cast<uint32_t>(m.size());
  for (int i = 0; i < 4; ++i) m[24 + i] = static_cast<uint8_t>(size >> (24 - 8 * i));
  return m;
}

// The payloads of an answer: (type, offset of the generic header, length).
std::vector<std::tuple<uint8_t, size_t, size_t>> chain_of(const Bytes& m) {
  std::vector<std::tuple<uint8_t, size_t, size_t>> out;
  uint8_t next = m.size() >= 28 ? m[16] : 0;
  size_t at = 28;
  while (next != 0 && at + 4 <= m.size()) {
    const size_t length = size_t(m[at + 2]) << 8 | m[at + 3];
    if (length < 4 || at + length > m.size()) break;
    out.emplace_back(next, at, length);
    next = m[at];
    at += length;
  }
  return out;
}

}  // namespace

TEST(Ike2Charon, AnswersToOurRequestsAreAcceptedAndTheSecretsAgree) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  if (access("/usr/lib/ipsec/charon", X_OK) != 0 || !have("swanctl") || !have("python3"))
    GTEST_SKIP() << "strongSwan's charon and swanctl and python3 are needed";
  const std::string dir = "/tmp/ike2_charon_" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::vector<Request> requests;
  requests.push_back(Request{{kX25519}, kX25519, true, {}});
  requests.push_back(Request{{kEcp256}, kEcp256, true, {}});
  requests.push_back(Request{{kModp2048}, kModp2048, true, {}});
  requests.push_back(Request{{kModp2048}, kModp2048, false, {}});          // charon allows no AES-CBC/SHA1
  requests.push_back(Request{{kModp2048, kX25519}, kModp2048, true, {}});  // charon prefers X25519
  for (size_t i = 0; i < requests.size(); ++i) {
    requests[i].bytes = make_request(requests[i], 0x1000000000000000ull + i * 0x1111);
    std::ofstream(dir + "/req_" + std::to_string(i) + ".bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(requests[i].bytes.data()),
               static_cast<std::streamsize>(requests[i].bytes.size()));
  }
  std::ofstream(dir + "/run.sh") << kScript;
  std::string output;
  ASSERT_EQ(run("cd " + dir + " && timeout 60 sh run.sh " + std::to_string(requests.size()) + " 2>&1", &output), 0)
      << output;
  std::string log;
  run("cat " + dir + "/b/charon.log", &log);
  const std::vector<Bytes> secrets = logged_secrets(log);
  ASSERT_EQ(secrets.size(), 3u) << log.substr(0, 4000);

  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    std::ifstream in(dir + "/resp_" + std::to_string(i) + ".bin", std::ios::binary);
    Bytes answer((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(answer.size(), 28u) << log.substr(0, 4000);
    IkeInMessage m(IkeEndpointRecord{0xC0000202, 500, 17, 0}, IkeEndpointRecord{0xC0000201, 500, 17, 0}, answer.data(),
                   static_cast<uint32_t>(answer.size()));
    m.conditionA |= IKE_MSG_HANDED_OVER;
    ASSERT_TRUE(m.checkHeader());
    ASSERT_TRUE(m.parsePayloadChain(answer[16], answer.data() + 28, static_cast<uint32_t>(answer.size() - 28),
                                    IKE_CHAIN_OUTER, nullptr))
        << m.errorCode();
    const auto chain = chain_of(answer);
    if (i == 3 || i == 4) {
      // An error notification, not a proposal: NO_PROPOSAL_CHOSEN (14), or INVALID_KE_PAYLOAD (17) with the
      // group charon wants.
      uint32_t error = 0, wanted = 0;
      std::string seen;
      for (const auto& [type, at, length] : chain) {
        seen += std::to_string(type) + "/" + std::to_string(length) + " ";
        EXPECT_NE(type, 33);
        if (type != 41 || length < 8) continue;
        const uint32_t notify = uint32_t(answer[at + 6]) << 8 | answer[at + 7];
        if (notify >= 16384) continue;
        error = notify;
        if (length == 10) wanted = uint32_t(answer[at + 8]) << 8 | answer[at + 9];
      }
      if (i == 3) {
        EXPECT_EQ(error, 14u) << seen;
      } else {
        EXPECT_EQ(error, 17u);
        EXPECT_EQ(wanted, 31u);
      }
      continue;
    }
    Ike2SaContext ctx;
    ctx.initiator = true;
    ctx.hasKeState = true;
    ctx.message = &m;
    ctx.rateTransform = [](int32_t, uint32_t, IkeSaParams&, uint32_t*) { return 0u; };
    std::vector<std::string> errors;
    ctx.log = [&](uint32_t, const std::string& text) { errors.push_back(text); };
    IkeSaChoice choice;
    choice.expected = SA_PROTO_IKE;
    bool saw_sa = false, saw_ke = false;
    for (const auto& [type, at, length] : chain) {
      if (type == 33) {
        std::string error;
        EXPECT_EQ(ike2_process_sa_payload(ctx, answer.data() + at, static_cast<uint32_t>(length), choice, error), 0u);
        EXPECT_EQ(errors, std::vector<std::string>{});
        EXPECT_EQ(choice.block[0].values[SLOT_KE], requests[i].keSent);
        EXPECT_EQ(choice.block[0].values[SLOT_ENCRYPTION], kAesGcm16_256);
        saw_sa = true;
      }
      if (type == 34) {
        EXPECT_TRUE(ike2_process_ke_payload(m, *requests[i].state, true, 0, answer.data() + at,
                                            static_cast<uint32_t>(answer.size() - at)));
        saw_ke = true;
      }
    }
    ASSERT_TRUE(saw_sa && saw_ke);
    ASSERT_EQ(ike2_ke_derive(*requests[i].state), 0);
    EXPECT_EQ(secret_bytes(requests[i].state->secret), secrets[i]);
  }
  std::filesystem::remove_all(dir);
}
