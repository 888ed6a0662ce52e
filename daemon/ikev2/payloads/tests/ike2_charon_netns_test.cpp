// IKE_SA_INIT requests made of our SA, KE (through the crypto adapter) and Nonce payloads, sent from one network
// namespace to strongSwan's charon in another: charon's answers pass our initiator-side SA and KE processing, and
// the secret our KE state derives equals the one charon logs; an offer charon does not allow gets
// NO_PROPOSAL_CHOSEN, and a KE payload of a group it does not prefer INVALID_KE_PAYLOAD naming the one it wants.
#include <ike/crypto_adapter.h>
#include <ikev2/payloads/ike2_ke_payload.h>
#include <ikev2/payloads/ike2_sa_payload.h>
#include <ike/in_message.h>

#include <gtest/gtest.h>
#include <vt_test/strongswan.h>
#include <vt_test/wait.h>

#include <unistd.h>

#include <algorithm>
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

namespace ss = vt_test::strongswan;

// A UDP socket in A sends each request file to charon in B and keeps the answer. After an answer with an SA payload
// it sends an IKE_AUTH request whose SK payload cannot be decrypted: charon derives the SA's keys first, and logs
// the shared secret at level 4.
const char* const kSender = R"PY(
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
)PY";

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
  if (const std::string why = ss::missing({"python3"}); !why.empty()) GTEST_SKIP() << why;
  ss::Scratch scratch("ike2_charon");
  const std::string dir = scratch.path();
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
  std::ofstream(dir + "/send.py") << kSender;
  ss::NetnsPair ns("ke");
  ASSERT_TRUE(ns.ok());
  ss::Charon b(ns.b(), dir + "/b");
  b.options.settings = "dos_protection = no";
  b.options.log = "default = 1\n    ike = 4";
  b.writeSwanctlConf(
      "connections { r { local_addrs = 192.0.2.2\n  remote_addrs = 192.0.2.1\n  version = 2\n"
      "  proposals = aes256gcm16-prfsha256-x25519-ecp256-modp2048\n  local { auth = psk\n    id = b.vt }\n"
      "  remote { auth = psk\n    id = a.vt }\n  children { c { esp_proposals = aes256gcm16 } } } }\n"
      "secrets { ike { id-a = a.vt\n  id-b = b.vt\n  secret = 0sdnQtdGVzdC1rZXk= } }\n");
  ASSERT_TRUE(b.start()) << b.tail();
  ASSERT_TRUE(b.loadAll()) << b.tail();
  std::string output;
  EXPECT_EQ(ns.runIn(ns.a(), dir, "timeout 30 python3 send.py " + std::to_string(requests.size()) + " 2>&1", &output),
            0)
      << output;
  // The secrets charon logs ("shared Diffie Hellman secret => N bytes @ ..." and a hex dump), in order; the last
  // IKE_AUTH request may still be on its way.
  const auto secrets_logged = [&] { return ss::loggedDumps(b.log(), "shared Diffie Hellman secret"); };
  vt_test::waitUntil([&] { return secrets_logged().size() >= 3; }, std::chrono::seconds(10));
  b.stop();
  const std::string log = b.log();
  const std::vector<Bytes> secrets = secrets_logged();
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
    // charon's worker threads may log the secrets of requests close together in either order.
    const Bytes ours = secret_bytes(requests[i].state->secret);
    EXPECT_EQ(std::count(secrets.begin(), secrets.end(), ours), 1) << "request " << i;
  }
}
