// The Encrypted payload and IKE fragmentation: framing and padding over every AEAD suite of the vocabulary,
// Python's AEAD implementations as oracle for the wire form, fragment sizes, reassembly and its refusals.
#include <wire/bytes.h>
#include <ikev2/payloads/ike2_sk.h>

#include <ike/alg_vocab.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include <vt_test/depth.h>
#include <vt_test/private_root.h>
#include <vt_test/python.h>

namespace {

struct Suite {
  IkeAlgId id;
  uint32_t keyLength;
  std::vector<uint8_t> initiatorKey;
  std::vector<uint8_t> responderKey;
  std::unique_ptr<Ike2ZpSkCipher> initiator;  // sends with SK_ei
  std::unique_ptr<Ike2ZpSkCipher> responder;  // sends with SK_er
};

std::vector<uint8_t> random_bytes(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> out(n);
  for (uint8_t& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

Suite make_suite(IkeAlgId id, std::mt19937& rng) {
  Suite suite;
  suite.id = id;
  suite.keyLength = ike_alg_key_size(id);
  suite.initiatorKey = random_bytes(rng, suite.keyLength);
  suite.responderKey = random_bytes(rng, suite.keyLength);
  suite.initiator = Ike2ZpSkCipher::open(id, suite.initiatorKey.data(), suite.responderKey.data(), suite.keyLength);
  suite.responder = Ike2ZpSkCipher::open(id, suite.responderKey.data(), suite.initiatorKey.data(), suite.keyLength);
  return suite;
}

// Every AEAD cipher of the vocabulary at each of its key lengths.
std::vector<IkeAlgId> aead_ids() {
  std::vector<IkeAlgId> ids;
  for (const IkeAlgRow& row : kIkeAlgTable) {
    if (row.family != IKE_FAMILY_CIPHER) continue;
    for (uint8_t k : row.key_lengths) {
      if (k == 0) continue;
      const IkeAlgId id = row.fixed ? row.id | row.key_lengths[0] : row.id | k;
      if (ike_cipher_is_aead(id) && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
      if (row.fixed) break;
    }
  }
  return ids;
}

// An IKE header (exchange IKE_AUTH, initiator request) and, behind it, an SK payload over the given inner payloads.
std::vector<uint8_t> header(uint8_t exchange = 35) {
  std::vector<uint8_t> m(28, 0);
  for (int i = 0; i < 8; ++i) m[static_cast<size_t>(i)] = static_cast<uint8_t>(0x11 * (i + 1));
  for (int i = 8; i < 16; ++i) m[static_cast<size_t>(i)] = static_cast<uint8_t>(0xA0 + i);
  m[17] = 0x20;
  m[18] = exchange;
  m[19] = 0x08;
  m[23] = 1;
  return m;
}

// Inner payloads: a chain of generic payloads of the given body sizes (type 41, Notify), random bodies.
std::vector<uint8_t> inner_chain(std::mt19937& rng, const std::vector<uint32_t>& sizes) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < sizes.size(); ++i) {
    const uint32_t length = sizes[i] + 4;
    out.push_back(i + 1 < sizes.size() ? 41 : 0);
    out.push_back(0);
    out.push_back(static_cast<uint8_t>(length >> 8));
    out.push_back(static_cast<uint8_t>(length));
    const std::vector<uint8_t> body = random_bytes(rng, sizes[i]);
    out.insert(out.end(), body.begin(), body.end());
  }
  return out;
}

// A plain message with an SK payload holding `inner`; the SK offset in sk.
std::vector<uint8_t> plain_message(const Ike2SkCipher& cipher, const std::vector<uint8_t>& inner, uint32_t& sk) {
  std::vector<uint8_t> m = header();
  sk = ike2_sk_start(m, 16, cipher);
  m[sk] = inner.empty() ? 0 : 41;
  m.insert(m.end(), inner.begin(), inner.end());
  return m;
}

std::string hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  char buffer[3];
  for (uint8_t b : bytes) {
    std::snprintf(buffer, sizeof(buffer), "%02x", b);
    out += buffer;
  }
  return out;
}

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

}  // namespace

TEST(Ike2Sk, PadLengthIsShortest) {
  struct Case {
    uint32_t inner, block, pad;
  } cases[] = {{0, 16, 16}, {15, 16, 1}, {16, 16, 16}, {17, 16, 15}, {100, 8, 4}, {7, 1, 1}, {5, 0, 1}, {3, 4, 1}};
  for (const Case& c : cases) EXPECT_EQ(ike2_sk_pad_length(c.inner, c.block), c.pad) << c.inner << "/" << c.block;
}

// Each AEAD suite: our message opens at the peer, the padding is 0, 1, 2, ... and minimal, lengths are written,
// a flipped ICV byte or ciphertext byte gives 129, a short body 145.
TEST(Ike2Sk, CloseAndOpenOverEveryAeadSuite) {
  std::mt19937 rng(1381);
  const std::vector<IkeAlgId> ids = aead_ids();
  ASSERT_GE(ids.size(), 3u);
  for (IkeAlgId id : ids) {
    SCOPED_TRACE(testing::Message() << ike_cipher_name(id, "?") << " " << std::hex << id);
    Suite suite = make_suite(id, rng);
    ASSERT_NE(suite.initiator, nullptr);
    ASSERT_NE(suite.responder, nullptr);
    for (uint32_t size : {0u, 1u, 7u, 15u, 16u, 100u, 1000u}) {
      const std::vector<uint8_t> inner = size == 0 ? std::vector<uint8_t>{} : inner_chain(rng, {size});
      uint32_t sk = 0;
      std::vector<uint8_t> m = plain_message(*suite.initiator, inner, sk);
      ASSERT_EQ(ike2_sk_close(m, sk, *suite.initiator), 0u);
      EXPECT_EQ(wire::load_be16(&m[sk + 2]), m.size() - sk);
      EXPECT_EQ(static_cast<uint32_t>(m[24]) << 24 | m[25] << 16 | m[26] << 8 | m[27], m.size());
      EXPECT_EQ(m[16], IKE2_PAYLOAD_SK);
      const uint32_t block = std::max<uint32_t>(suite.initiator->blockSize(), 1);
      const uint32_t pad = ike2_sk_pad_length(static_cast<uint32_t>(inner.size()), block);
      EXPECT_EQ(m.size(), sk + 4 + suite.initiator->ivLength() + inner.size() + pad + suite.initiator->icvLength());

      std::vector<uint8_t> flipped = m;
      flipped[flipped.size() - 1 - rng() % suite.initiator->icvLength()] ^= 0x01;
      EXPECT_EQ(ike2_sk_open(flipped.data(), static_cast<uint32_t>(flipped.size()), sk, *suite.responder).error,
                IKE2_ERR_INTEGRITY);
      std::vector<uint8_t> header_changed = m;
      header_changed[20] ^= 0x80;  // the message ID is authenticated
      EXPECT_EQ(ike2_sk_open(header_changed.data(), static_cast<uint32_t>(m.size()), sk, *suite.responder).error,
                IKE2_ERR_INTEGRITY);
      // The sender's own key does not open it.
      std::vector<uint8_t> own = m;
      EXPECT_EQ(ike2_sk_open(own.data(), static_cast<uint32_t>(own.size()), sk, *suite.initiator).error,
                IKE2_ERR_INTEGRITY);

      const Ike2SkOpened opened = ike2_sk_open(m.data(), static_cast<uint32_t>(m.size()), sk, *suite.responder);
      ASSERT_EQ(opened.error, 0u);
      ASSERT_EQ(opened.status, 0u);
      EXPECT_EQ(opened.firstType, inner.empty() ? 0 : 41);
      ASSERT_EQ(opened.innerLength, inner.size());
      EXPECT_TRUE(std::equal(inner.begin(), inner.end(), m.begin() + opened.innerOffset));
      for (uint32_t i = 0; i + 1 < pad; ++i) EXPECT_EQ(m[opened.innerOffset + inner.size() + i], i);
      EXPECT_EQ(m[opened.innerOffset + inner.size() + pad - 1], pad - 1);
    }
  }
}

// Framing refusals: bodies too short for IV, pad length and ICV (145), a pad length that reaches before the IV
// (129 like an integrity failure), a payload longer than the message (145).
TEST(Ike2Sk, FramingRefusals) {
  std::mt19937 rng(77);
  Suite suite = make_suite(0x64002F00 | 32, rng);
  ASSERT_NE(suite.responder, nullptr);
  const uint32_t iv = suite.initiator->ivLength();
  const uint32_t icv = suite.initiator->icvLength();
  for (uint32_t body = 0; body <= iv + icv + 1; ++body) {
    std::vector<uint8_t> m = header();
    m[16] = 46;
    m.resize(28 + 4 + body, 0);
    m[30] = static_cast<uint8_t>((4 + body) >> 8);
    m[31] = static_cast<uint8_t>(4 + body);
    const Ike2SkOpened opened = ike2_sk_open(m.data(), static_cast<uint32_t>(m.size()), 28, *suite.responder);
    EXPECT_EQ(opened.error, body < iv + 1 + icv ? IKE2_ERR_PAYLOAD_LENGTH : IKE2_ERR_INTEGRITY) << body;
  }
  // A pad-length octet pointing before the IV, correctly encrypted and protected.
  for (uint32_t pad_value : {0u, 20u, 21u, 200u, 255u}) {
    std::vector<uint8_t> m = header();
    m[16] = 46;
    m.resize(28 + 4 + iv, 0);
    m[28] = 41;
    const std::vector<uint8_t> inner = inner_chain(rng, {16});
    m.insert(m.end(), inner.begin(), inner.end());
    m.push_back(static_cast<uint8_t>(pad_value));
    m.resize(m.size() + icv, 0);
    m[30] = static_cast<uint8_t>((m.size() - 28) >> 8);
    m[31] = static_cast<uint8_t>(m.size() - 28);
    ASSERT_EQ(suite.initiator->encrypt(m.data(), 32, static_cast<uint32_t>(m.size())), 0);
    const Ike2SkOpened opened = ike2_sk_open(m.data(), static_cast<uint32_t>(m.size()), 28, *suite.responder);
    // 20 octets of inner data: pad lengths up to 20 stay inside the body.
    EXPECT_EQ(opened.error, pad_value <= 20 ? 0u : IKE2_ERR_INTEGRITY) << pad_value;
    if (pad_value <= 20) {
      EXPECT_EQ(opened.innerLength, 20 - pad_value);
    }
  }
  std::vector<uint8_t> m = header();
  m[16] = 46;
  m.resize(28 + 4 + iv + 1 + icv, 0);
  m[30] = 0x10;  // 4096: longer than the message
  EXPECT_EQ(ike2_sk_open(m.data(), static_cast<uint32_t>(m.size()), 28, *suite.responder).error,
            IKE2_ERR_PAYLOAD_LENGTH);
  EXPECT_EQ(ike2_check_sk_payload(3), IKE2_ERR_PAYLOAD_LENGTH);
  EXPECT_EQ(ike2_check_sk_payload(4), 0u);
}

// Above 65535 octets the SK payload is refused (status LP 1) unless large messages are on; then its length is 0.
TEST(Ike2Sk, LongSkPayload) {
  std::mt19937 rng(5);
  Suite suite = make_suite(0x6800F000 | 32, rng);
  ASSERT_NE(suite.initiator, nullptr);
  const std::vector<uint8_t> inner = inner_chain(rng, {60000, 6000});
  uint32_t sk = 0;
  std::vector<uint8_t> m = plain_message(*suite.initiator, inner, sk);
  std::vector<uint8_t> copy = m;
  EXPECT_EQ(ike2_sk_close(copy, sk, *suite.initiator), IKE2_STATUS_SK_TOO_LONG);
  ASSERT_EQ(ike2_sk_close(m, sk, *suite.initiator, true), 0u);
  EXPECT_EQ(wire::load_be16(&m[sk + 2]), 0u);
}

// Python's AEAD implementations read our SK payloads (nonce: salt from the key's end and the IV; associated
// data: IKE header to the end of the SK header), and we read theirs; a flipped ICV byte is 129.
TEST(Ike2Sk, PythonAeadOracle) {
  const std::string python = vt_test::python();
  if (python.empty() || run(python + " -c 'import cryptography' 2>&1").find("Error") != std::string::npos) {
    GTEST_SKIP() << "python3 with the cryptography package is missing";
  }
  std::mt19937 rng(4242);
  const std::string dir = vt_test::privateRoot();
  const std::string script = dir + "/sk_oracle.py";
  {
    std::ofstream out(script);
    out << R"(import sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305
mode, alg, key, iv_len, icv_len, sk, msg = sys.argv[1], sys.argv[2], bytes.fromhex(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]), bytes.fromhex(sys.argv[7])
k, salt = key[:-4], key[-4:]
c = AESGCM(k) if alg == 'gcm' else ChaCha20Poly1305(k)
if mode == 'open':
    iv = msg[sk + 4:sk + 4 + iv_len]
    plain = c.decrypt(salt + iv, msg[sk + 4 + iv_len:], msg[:sk + 4])
    print(plain.hex())
else:
    iv = bytes(range(1, iv_len + 1))
    body = msg[sk + 4 + iv_len:]
    out = c.encrypt(salt + iv, body, msg[:sk + 4])
    print((msg[:sk + 4] + iv + out).hex())
)";
  }
  for (IkeAlgId id : {IkeAlgId{0x64002F00 | 16}, IkeAlgId{0x64002F00 | 32}, IkeAlgId{0x6800F000 | 32}}) {
    SCOPED_TRACE(testing::Message() << std::hex << id);
    Suite suite = make_suite(id, rng);
    ASSERT_NE(suite.initiator, nullptr);
    const std::string alg = (id & 0xFF00FF00) == 0x6800F000 ? "chacha" : "gcm";
    const uint32_t iv = suite.initiator->ivLength();
    const uint32_t icv = suite.initiator->icvLength();
    const std::vector<uint8_t> inner = inner_chain(rng, {37, 200});
    uint32_t sk = 0;
    std::vector<uint8_t> m = plain_message(*suite.initiator, inner, sk);
    ASSERT_EQ(ike2_sk_close(m, sk, *suite.initiator), 0u);
    const std::string args = " " + alg + " " + hex(suite.initiatorKey) + " " + std::to_string(iv) + " " +
                             std::to_string(icv) + " " + std::to_string(sk) + " ";
    const std::string plain = run(python + " " + script + " open" + args + hex(m) + " 2>&1");
    const uint32_t pad = ike2_sk_pad_length(static_cast<uint32_t>(inner.size()), suite.initiator->blockSize());
    std::vector<uint8_t> expected = inner;
    for (uint32_t i = 0; i + 1 < pad; ++i) expected.push_back(static_cast<uint8_t>(i));
    expected.push_back(static_cast<uint8_t>(pad - 1));
    EXPECT_EQ(plain, hex(expected) + "\n");

    // The other way: Python seals a plain message to the responder under SK_ei.
    std::vector<uint8_t> p = plain_message(*suite.initiator, inner, sk);
    p.push_back(0);
    p[sk + 2] = static_cast<uint8_t>((p.size() - sk + icv) >> 8);
    p[sk + 3] = static_cast<uint8_t>(p.size() - sk + icv);
    const uint32_t total = static_cast<uint32_t>(p.size() + icv);
    p[24] = static_cast<uint8_t>(total >> 24);
    p[25] = static_cast<uint8_t>(total >> 16);
    p[26] = static_cast<uint8_t>(total >> 8);
    p[27] = static_cast<uint8_t>(total);
    std::string sealed = run(python + " " + script + " seal" + args + hex(p) + " 2>&1");
    ASSERT_FALSE(sealed.empty());
    sealed.pop_back();
    std::vector<uint8_t> wire;
    for (size_t i = 0; i + 1 < sealed.size(); i += 2)
      wire.push_back(static_cast<uint8_t>(std::stoul(sealed.substr(i, 2), nullptr, 16)));
    ASSERT_EQ(wire.size(), total);
    std::vector<uint8_t> bad = wire;
    bad.back() ^= 0x40;
    EXPECT_EQ(ike2_sk_open(bad.data(), total, sk, *suite.responder).error, IKE2_ERR_INTEGRITY);
    const Ike2SkOpened opened = ike2_sk_open(wire.data(), total, sk, *suite.responder);
    ASSERT_EQ(opened.error, 0u);
    ASSERT_EQ(opened.innerLength, inner.size());
    EXPECT_TRUE(std::equal(inner.begin(), inner.end(), wire.begin() + opened.innerOffset));
  }
  std::remove(script.c_str());
}

TEST(Ike2Sk, PurposesNeverFragmented) {
  for (uint32_t purpose = 0; purpose < 40; ++purpose) {
    const bool never = purpose == 10 || purpose == 11 || purpose == 12 || purpose == 16 || purpose == 17 ||
                       purpose == 18 || purpose == 19 || purpose == 21 || purpose == 22 || purpose == 23;
    EXPECT_EQ(ike2_purpose_may_fragment(purpose), !never) << purpose;
  }
}

TEST(Ike2Sk, SkfStructuralChecks) {
  struct Case {
    uint32_t length, number, total;
    uint8_t ike_next;
    uint32_t error;
  } cases[] = {
      {7, 1, 1, 53, IKE2_ERR_PAYLOAD_LENGTH},
      {8, 1, 1, 53, 0},
      {8, 0, 1, 53, IKE2_ERR_FRAGMENT_NUMBER},
      {8, 2, 1, 53, IKE2_ERR_FRAGMENT_NUMBER},
      {8, 2, 3, 53, 0},
      {8, 2, 3, 41, IKE2_ERR_FRAGMENT_NUMBER},
      {8, 1, 3, 41, 0},
      {8, 0, 0, 53, IKE2_ERR_FRAGMENT_NUMBER},
      {8, 65535, 65535, 53, 0},
  };
  for (const Case& c : cases) {
    const uint8_t payload[8] = {0,
                                0,
                                0,
                                static_cast<uint8_t>(c.length),
                                static_cast<uint8_t>(c.number >> 8),
                                static_cast<uint8_t>(c.number),
                                static_cast<uint8_t>(c.total >> 8),
                                static_cast<uint8_t>(c.total)};
    EXPECT_EQ(ike2_check_skf_payload(payload, c.length, c.ike_next), c.error) << c.number << "/" << c.total;
  }
}

// Fragment sizes for several suites, heads and limits: none over the limit (with the marker room), full
// fragments without padding, the fewest fragments that fit, numbered from 1 with one total, and the message
// reassembles in any order.
TEST(Ike2Sk, FragmentsFitAndReassemble) {
  std::mt19937 rng(548);
  const size_t rounds = vt_test::cases(200, 10);
  const std::vector<IkeAlgId> ids = aead_ids();
  for (size_t round = 0; round < rounds; ++round) {
    const IkeAlgId id = ids[round % ids.size()];
    SCOPED_TRACE(testing::Message() << "round " << round << " " << std::hex << id);
    Suite suite = make_suite(id, rng);
    ASSERT_NE(suite.initiator, nullptr);
    const uint32_t limit = round % 5 == 4 ? 300 + static_cast<uint32_t>(rng() % 2000) : IKE2_FRAGMENT_LIMIT_UDP;
    std::vector<uint32_t> sizes;
    const uint32_t payloads = 1 + static_cast<uint32_t>(rng() % 4);
    for (uint32_t i = 0; i < payloads; ++i) sizes.push_back(static_cast<uint32_t>(rng() % 1500));
    const std::vector<uint8_t> inner = inner_chain(rng, sizes);
    // Some rounds carry an unencrypted payload in front of the SK payload.
    std::vector<uint8_t> m = header();
    uint32_t last_next = 16;
    if (round % 3 == 1) {
      m[16] = 41;
      const std::vector<uint8_t> plain_payload = inner_chain(rng, {static_cast<uint32_t>(rng() % 40)});
      last_next = static_cast<uint32_t>(m.size());
      m.insert(m.end(), plain_payload.begin(), plain_payload.end());
    }
    const uint32_t sk = ike2_sk_start(m, last_next, *suite.initiator);
    m[sk] = 41;
    m.insert(m.end(), inner.begin(), inner.end());

    std::vector<std::vector<uint8_t>> fragments;
    ASSERT_EQ(ike2_fragment_message(m.data(), static_cast<uint32_t>(m.size()), sk, *suite.initiator, limit, fragments),
              0u);
    const Ike2FragmentPlan plan = ike2_fragment_plan(sk, static_cast<uint32_t>(inner.size()), *suite.initiator, limit);
    ASSERT_EQ(fragments.size(), plan.count);
    const uint32_t block = std::max<uint32_t>(suite.initiator->blockSize(), 1);
    EXPECT_EQ((plan.first + 1) % block, 0u);
    EXPECT_EQ((plan.further + 1) % block, 0u);
    for (size_t i = 0; i < fragments.size(); ++i) {
      const std::vector<uint8_t>& f = fragments[i];
      const uint32_t skf = i == 0 ? sk : 28;
      EXPECT_LE(f.size() + 4, limit) << i;
      EXPECT_EQ(f[16], i == 0 && last_next != 16 ? 41 : 53);
      if (last_next != 16 && i == 0) {
        EXPECT_EQ(f[last_next], 53);
      }
      EXPECT_EQ(f[skf], i == 0 ? 41 : 0);
      EXPECT_EQ(wire::load_be16(&f[skf + 2]), f.size() - skf);
      EXPECT_EQ(wire::load_be16(&f[skf + 4]), i + 1);
      EXPECT_EQ(wire::load_be16(&f[skf + 6]), fragments.size());
      // One block more per fragment would not have fit.
      if (i + 1 < fragments.size()) {
        const uint32_t head = i == 0 ? sk : 28;
        EXPECT_GT(4 + head + 8 + suite.initiator->ivLength() + (i == 0 ? plan.first : plan.further) + 1 + block +
                      suite.initiator->icvLength(),
                  limit);
      }
    }
    std::vector<size_t> order(fragments.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    Ike2Reassembly reassembly;
    for (size_t k = 0; k < order.size(); ++k) {
      std::vector<uint8_t> f = fragments[order[k]];
      const uint32_t skf = order[k] == 0 ? sk : 28;
      const Ike2Reassembly::Outcome outcome =
          reassembly.add(f.data(), static_cast<uint32_t>(f.size()), skf, *suite.responder);
      ASSERT_EQ(outcome, k + 1 == order.size() ? Ike2Reassembly::COMPLETE : Ike2Reassembly::STORED) << k;
    }
    const std::vector<uint8_t>& whole = reassembly.message();
    EXPECT_EQ(reassembly.firstType(), 41);
    ASSERT_EQ(reassembly.innerLength(), inner.size());
    EXPECT_TRUE(std::equal(inner.begin(), inner.end(), whole.begin() + reassembly.innerOffset()));
    // The header and unencrypted payloads as sent; the length is the reassembled one.
    EXPECT_TRUE(std::equal(m.begin() + 17, m.begin() + 24, whole.begin() + 17));
    EXPECT_TRUE(std::equal(m.begin() + 28, m.begin() + sk, whole.begin() + 28));
    EXPECT_EQ(static_cast<uint32_t>(whole[24]) << 24 | whole[25] << 16 | whole[26] << 8 | whole[27], whole.size());
    EXPECT_EQ(whole[16], m[16]);
    EXPECT_EQ(whole[sk], 41);
    EXPECT_EQ(wire::load_be16(&whole[sk + 2]), whole.size() - sk);
    EXPECT_EQ(wire::load_be16(&whole[whole.size() - 2]), fragments.size());
    EXPECT_FALSE(reassembly.collecting());
  }
}

// A 1500-octet IKE_AUTH over UDP leaves in SKF payloads of at most 548 octets; fragment 2 of 3 twice counts
// once as duplicate; totals 4 against 3 are 182; a whole message while collecting is 183; a forged fragment is
// dropped; 65280 octets of plain data reassemble and 65281 are 184 unless large messages are on.
TEST(Ike2Sk, ReassemblyEdges) {
  std::mt19937 rng(182);
  Suite suite = make_suite(0x64002F00 | 32, rng);
  ASSERT_NE(suite.initiator, nullptr);
  uint32_t sk = 0;
  const std::vector<uint8_t> m1500 = plain_message(*suite.initiator, inner_chain(rng, {1500 - 28 - 4 - 8 - 4}), sk);
  ASSERT_EQ(m1500.size(), 1500u);
  EXPECT_TRUE(ike2_needs_fragments(1500, sk, *suite.initiator, IKE2_FRAGMENT_LIMIT_UDP));
  EXPECT_FALSE(ike2_needs_fragments(500, sk, *suite.initiator, IKE2_FRAGMENT_LIMIT_UDP));
  std::vector<std::vector<uint8_t>> fragments;
  ASSERT_EQ(ike2_fragment_message(m1500.data(), static_cast<uint32_t>(m1500.size()), sk, *suite.initiator,
                                  IKE2_FRAGMENT_LIMIT_UDP, fragments),
            0u);
  ASSERT_GE(fragments.size(), 3u);
  for (const auto& f : fragments) EXPECT_LE(f.size() + 4, 548u);

  {
    Ike2Reassembly r;
    const uint32_t n = static_cast<uint32_t>(fragments.size());
    EXPECT_EQ(r.unfragmented(), 0u);
    for (uint32_t i = 0; i + 1 < n; ++i) {
      std::vector<uint8_t> f = fragments[i];
      EXPECT_EQ(r.add(f.data(), static_cast<uint32_t>(f.size()), i == 0 ? sk : 28, *suite.responder),
                Ike2Reassembly::STORED);
      EXPECT_EQ(r.unfragmented(), IKE2_ERR_UNFRAGMENTED);
    }
    std::vector<uint8_t> again = fragments[1];
    EXPECT_EQ(r.add(again.data(), static_cast<uint32_t>(again.size()), 28, *suite.responder),
              Ike2Reassembly::DUPLICATE);
    EXPECT_EQ(r.duplicates(), 1u);
    // A forged last fragment fails its integrity check and is dropped; the real one still completes.
    std::vector<uint8_t> forged = fragments[n - 1];
    forged.back() ^= 1;
    EXPECT_EQ(r.add(forged.data(), static_cast<uint32_t>(forged.size()), 28, *suite.responder),
              Ike2Reassembly::DROPPED);
    std::vector<uint8_t> other_total = fragments[n - 1];
    other_total[28 + 7] = static_cast<uint8_t>(n + 1);
    EXPECT_EQ(r.add(other_total.data(), static_cast<uint32_t>(other_total.size()), 28, *suite.responder),
              Ike2Reassembly::REFUSED);
    EXPECT_EQ(r.error(), IKE2_ERR_FRAGMENT_TOTAL);
    std::vector<uint8_t> last = fragments[n - 1];
    EXPECT_EQ(r.add(last.data(), static_cast<uint32_t>(last.size()), 28, *suite.responder), Ike2Reassembly::COMPLETE);
    EXPECT_EQ(r.message().size(), m1500.size() + ike2_sk_pad_length(r.innerLength(), suite.initiator->blockSize()) + 2);
    EXPECT_TRUE(std::equal(m1500.begin() + sk + 4 + 8, m1500.end(), r.message().begin() + r.innerOffset()));
  }

  for (const bool large : {false, true}) {
    for (const uint32_t plain : {65280u, 65281u}) {
      SCOPED_TRACE(testing::Message() << plain << (large ? " large" : ""));
      const std::vector<uint8_t> inner = inner_chain(rng, {30000, 30000, plain - 30000 - 30000 - 12});
      ASSERT_EQ(inner.size(), plain);
      std::vector<uint8_t> m = plain_message(*suite.initiator, inner, sk);
      ASSERT_EQ(ike2_fragment_message(m.data(), static_cast<uint32_t>(m.size()), sk, *suite.initiator,
                                      IKE2_FRAGMENT_LIMIT_UDP, fragments),
                0u);
      Ike2Reassembly r;
      Ike2Reassembly::Outcome last = Ike2Reassembly::STORED;
      for (auto& f : fragments) last = r.add(f.data(), static_cast<uint32_t>(f.size()), 28, *suite.responder, large);
      if (plain == 65281 && !large) {
        EXPECT_EQ(last, Ike2Reassembly::REFUSED);
        EXPECT_EQ(r.error(), IKE2_ERR_TOO_LARGE);
      } else {
        EXPECT_EQ(last, Ike2Reassembly::COMPLETE);
        EXPECT_EQ(r.innerLength(), plain);
        const size_t sk_length = r.message().size() - sk;
        EXPECT_EQ(wire::load_be16(&r.message()[sk + 2]), sk_length > 65535 ? 0u : sk_length);
      }
    }
  }
}

namespace {

// An SKF message of the initiator's, fragment `number` of `total`, carrying nothing; it passes integrity.
std::vector<uint8_t> empty_fragment(const Suite& suite, uint16_t number, uint16_t total) {
  std::vector<uint8_t> f = header();
  f[16] = 53;
  f.resize(28 + 8 + suite.initiator->ivLength(), 0);
  const uint32_t pad = ike2_sk_pad_length(0, std::max<uint32_t>(suite.initiator->blockSize(), 1));
  f.resize(f.size() + pad - 1, 0);
  f.push_back(static_cast<uint8_t>(pad - 1));
  f.resize(f.size() + suite.initiator->icvLength(), 0);
  wire::store_be16(&f[28 + 2], static_cast<uint32_t>(f.size()) - 28);
  wire::store_be16(&f[28 + 4], number);
  wire::store_be16(&f[28 + 6], total);
  wire::store_be32(&f[24], static_cast<uint32_t>(f.size()));
  EXPECT_EQ(suite.initiator->encrypt(f.data(), 28 + 8, static_cast<uint32_t>(f.size())), 0);
  return f;
}

}  // namespace

// One fragment that passes integrity and announces 65535 fragments holds what it brought, not a table for all
// of them (any initiator past IKE_SA_INIT has the keys to send it, on as many exchanges as it likes); the
// collection still goes on and refuses a changed total.
TEST(Ike2Sk, ReassemblyHoldsOnlyWhatArrived) {
  std::mt19937 rng(65535);
  Suite suite = make_suite(0x64002F00 | 32, rng);
  ASSERT_NE(suite.initiator, nullptr);
  const auto fragment = [&](uint16_t number, uint16_t total) { return empty_fragment(suite, number, total); };
  Ike2Reassembly r;
  std::vector<uint8_t> f = fragment(2, 65535);
  ASSERT_EQ(r.add(f.data(), static_cast<uint32_t>(f.size()), 28, *suite.responder), Ike2Reassembly::STORED);
  EXPECT_LE(r.heldBytes(), 4096u);
  f = fragment(65535, 65535);
  ASSERT_EQ(r.add(f.data(), static_cast<uint32_t>(f.size()), 28, *suite.responder), Ike2Reassembly::STORED);
  EXPECT_LE(r.heldBytes(), 4096u);
  f = fragment(2, 65535);
  EXPECT_EQ(r.add(f.data(), static_cast<uint32_t>(f.size()), 28, *suite.responder), Ike2Reassembly::DUPLICATE);
  f = fragment(3, 65534);
  EXPECT_EQ(r.add(f.data(), static_cast<uint32_t>(f.size()), 28, *suite.responder), Ike2Reassembly::REFUSED);
  EXPECT_EQ(r.error(), IKE2_ERR_FRAGMENT_TOTAL);
  EXPECT_EQ(r.received(), 2u);
  r.clear();
  EXPECT_EQ(r.heldBytes(), 0u);
}

// Fragments that pass integrity and carry nothing: each adds nothing to the reassembled length, so the byte bound of
// the reassembly never refuses them, yet each is kept. An initiator past IKE_SA_INIT sends 65,534 of them (one
// number short of the total it named, so the collection never completes) and the exchange holds them until its
// deadline: what it keeps must stay within the bound a whole message may reach.
TEST(Ike2Sk, EmptyFragmentsStayWithinTheReassemblyBound) {
  std::mt19937 rng(65534);
  Suite suite = make_suite(0x64002F00 | 32, rng);
  ASSERT_NE(suite.initiator, nullptr);
  const auto fragment = [&](uint16_t number, uint16_t total) { return empty_fragment(suite, number, total); };
  Ike2Reassembly r;
  size_t wire = 0;
  uint32_t stored = 0;
  for (uint32_t number = 2; number <= 65535; ++number) {
    std::vector<uint8_t> f = fragment(static_cast<uint16_t>(number), 65535);
    wire += f.size();
    if (r.add(f.data(), static_cast<uint32_t>(f.size()), 28, *suite.responder) != Ike2Reassembly::STORED) break;
    ++stored;
  }
  EXPECT_LE(r.heldBytes(), size_t{2} * IKE2_REASSEMBLY_LIMIT)
      << stored << " empty fragments kept from " << wire << " bytes of IKE messages";
}

// Damaged fragments and SK payloads: random truncations, length fields and octets; every outcome is an
// answer, never a read outside the message (ASan).
TEST(Ike2Sk, RandomDamageIsRefused) {
  std::mt19937 rng(9001);
  Suite suite = make_suite(0x6800F000 | 32, rng);
  ASSERT_NE(suite.initiator, nullptr);
  uint32_t sk = 0;
  std::vector<uint8_t> m = plain_message(*suite.initiator, inner_chain(rng, {900}), sk);
  std::vector<std::vector<uint8_t>> fragments;
  ASSERT_EQ(ike2_fragment_message(m.data(), static_cast<uint32_t>(m.size()), sk, *suite.initiator, 548, fragments), 0u);
  ASSERT_EQ(ike2_sk_close(m, sk, *suite.initiator), 0u);
  const size_t rounds = vt_test::cases(20000, 200);
  Ike2Reassembly r;
  size_t accepted = 0;
  for (size_t round = 0; round < rounds; ++round) {
    const bool fragment = round % 2 == 1;
    std::vector<uint8_t> bytes = fragment ? fragments[rng() % fragments.size()] : m;
    switch (rng() % 4) {
      case 0:
        bytes.resize(rng() % bytes.size());
        break;
      case 1:
        bytes[rng() % bytes.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
        break;
      case 2:
        if (bytes.size() > 32) bytes[30 + rng() % 2] ^= static_cast<uint8_t>(1 + rng() % 255);
        break;
      default:
        break;
    }
    // Heap copy of exactly the message's size, so that ASan sees any read beyond it.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[std::max<size_t>(bytes.size(), 1)]);
    std::copy(bytes.begin(), bytes.end(), exact.get());
    const uint32_t length = static_cast<uint32_t>(bytes.size());
    if (fragment) {
      const Ike2Reassembly::Outcome outcome = r.add(exact.get(), length, 28, *suite.responder);
      if (outcome == Ike2Reassembly::COMPLETE) {
        ++accepted;
        EXPECT_EQ(r.innerLength(), 904u);
      }
    } else {
      const Ike2SkOpened opened = ike2_sk_open(exact.get(), length, 28, *suite.responder);
      if (opened.error == 0 && opened.status == 0) ++accepted;
    }
  }
  EXPECT_GT(accepted, 0u);
}
