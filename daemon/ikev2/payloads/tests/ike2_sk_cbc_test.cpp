// SK protection with AES-CBC and truncated HMAC-SHA-2 ICVs: framing round trips for every key length and
// integrity transform, random IVs, refusals of a changed ICV or data, and Python's cryptography package as the
// oracle of the wire form in both directions.
#include <ikev2/payloads/ike2_sk.h>

#include <ike/alg_vocab.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <vt_test/private_root.h>
#include <vt_test/python.h>

namespace {

using Bytes = std::vector<uint8_t>;

// One combination under test. The low octet of the cipher id is the key length in octets, 16, 24
// or 32, and `hash` goes to Python's hmac as its digest name.
struct Suite {
  IkeAlgId cipher;
  IkeAlgId integrity;
  const char* hash;  // Python's name of the HMAC hash
};
// AES-CBC 128, 192, 256 with HMAC-SHA2-256-128, -384-192 and -512-256.
const Suite kSuites[] = {
    {0x02002F00 | 16, 0x67005000, "sha256"},
    {0x02002F00 | 24, 0xA7005100, "sha384"},
    {0x02002F00 | 32, 0xC7005200, "sha512"},
    {0x02002F00 | 32, 0x67005000, "sha256"},
};

// Draws from the caller's generator, whose fixed seed makes keys and messages repeat from run to
// run; the IVs don't come from it.
Bytes random_bytes(std::mt19937& rng, size_t n) {
  Bytes out(n);
  for (uint8_t& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

std::string hex(const Bytes& bytes) {
  std::string out;
  char t[3];
  for (uint8_t b : bytes) {
    std::snprintf(t, sizeof(t), "%02x", b);
    out += t;
  }
  return out;
}

// Reads pairs of digits and ignores a single character at the end, so the newline that Python
// prints after the hex text does no harm.
Bytes from_hex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return out;
}

// Returns just the output; the exit status is dropped, so callers judge by the text. A pipe that
// can't be opened gives an empty string.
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

// Header (IKE_AUTH request of the initiator), an SK payload and Notify payloads with random bodies behind it.
Bytes plain_message(std::mt19937& rng, const Ike2SkCipher& cipher, uint32_t& sk, Bytes& inner) {
  // The 28 octets of the IKE header: two random SPIs, version 2.0, exchange 35 (IKE_AUTH), the
  // Initiator flag and message ID 1.
  Bytes m(28, 0);
  for (int i = 0; i < 16; ++i) m[static_cast<size_t>(i)] = static_cast<uint8_t>(rng());
  m[17] = 0x20;
  m[18] = 35;
  m[19] = 0x08;
  m[23] = 1;
  sk = ike2_sk_start(m, 16, cipher);
  // Links the inner chain: the SK payload's first octet says that a Notify, type 41, comes first
  // inside it.
  m[sk] = 41;
  inner.clear();
  // Between 1 and 300 octets, so that repeated rounds meet different amounts of padding.
  const uint32_t body = 1 + rng() % 300;
  // The Notify header takes 8 octets and counts in its own length: a body of 300 gives 308, octets
  // 0x01 0x34. The leading 0 ends the chain.
  inner = {0, 0, static_cast<uint8_t>((body + 8) >> 8), static_cast<uint8_t>(body + 8), 1, 0, 0x40, 0x10};
  const Bytes data = random_bytes(rng, body);
  inner.insert(inner.end(), data.begin(), data.end());
  m.insert(m.end(), inner.begin(), inner.end());
  return m;
}

// Holds the raw keys next to the ciphers because the Python oracle needs them too. The two ciphers
// mirror each other: what one seals, the other opens.
struct Keys {
  Bytes ei, er, ai, ar;
  std::unique_ptr<Ike2ZpCbcHmacCipher> initiator, responder;
};

Keys open_suite(const Suite& s, std::mt19937& rng) {
  Keys k;
  // Key sizes follow from the algorithm ids, so a new row in the suite table needs no change here.
  const uint32_t key = ike_alg_key_size(s.cipher), auth = ike_alg_key_size(s.integrity);
  k.ei = random_bytes(rng, key);
  k.er = random_bytes(rng, key);
  k.ai = random_bytes(rng, auth);
  k.ar = random_bytes(rng, auth);
  // Sending keys go first, receiving keys second; the responder below gets the same keys with the
  // pairs swapped.
  k.initiator =
      Ike2ZpCbcHmacCipher::open(s.cipher, s.integrity, k.ei.data(), k.er.data(), key, k.ai.data(), k.ar.data(), auth);
  k.responder =
      Ike2ZpCbcHmacCipher::open(s.cipher, s.integrity, k.er.data(), k.ei.data(), key, k.ar.data(), k.ai.data(), auth);
  return k;
}

}  // namespace

TEST(Ike2SkCbc, SizesAndRefusedSuites) {
  std::mt19937 rng(12);
  for (const Suite& s : kSuites) {
    Keys k = open_suite(s, rng);
    ASSERT_NE(k.initiator, nullptr) << std::hex << s.cipher << " " << s.integrity;
    EXPECT_EQ(k.initiator->blockSize(), 16u);
    EXPECT_EQ(k.initiator->ivLength(), 16u);
    // These transforms cut the HMAC to half of its key length: 32 gives 16 octets, 48 gives 24 and
    // 64 gives 32.
    EXPECT_EQ(k.initiator->icvLength(), ike_alg_key_size(s.integrity) / 2);
  }
  // Long enough for the largest length passed below, 36, so the refusals concern the parameters
  // and not the buffer.
  const Bytes key(64, 1);
  // An AEAD cipher, no integrity, a wrong key length.
  EXPECT_EQ(
      Ike2ZpCbcHmacCipher::open(0x64002F00 | 32, 0x67005000, key.data(), key.data(), 36, key.data(), key.data(), 32),
      nullptr);
  EXPECT_EQ(Ike2ZpCbcHmacCipher::open(0x02002F00 | 32, 1, key.data(), key.data(), 32, key.data(), key.data(), 0),
            nullptr);
  EXPECT_EQ(
      Ike2ZpCbcHmacCipher::open(0x02002F00 | 32, 0x67005000, key.data(), key.data(), 31, key.data(), key.data(), 32),
      nullptr);
}

// Close and open over every suite; the IV differs per message; any changed octet of the protected part is 129.
TEST(Ike2SkCbc, RoundTripsAndTampering) {
  std::mt19937 rng(13);
  for (const Suite& s : kSuites) {
    SCOPED_TRACE(testing::Message() << std::hex << s.cipher << " " << s.integrity);
    Keys k = open_suite(s, rng);
    ASSERT_NE(k.initiator, nullptr);
    // Empty before the first round, so that round's comparison holds trivially; from the second
    // on, each IV is compared with the one before.
    Bytes previous_iv;
    for (int round = 0; round < 20; ++round) {
      uint32_t sk = 0;
      Bytes inner;
      Bytes m = plain_message(rng, *k.initiator, sk, inner);
      ASSERT_EQ(ike2_sk_close(m, sk, *k.initiator), 0u);
      // The IV follows the 4-octet header of the SK payload and has the size of one AES block.
      const Bytes iv(m.begin() + sk + 4, m.begin() + sk + 20);
      EXPECT_NE(iv, previous_iv);
      previous_iv = iv;
      Bytes bad = m;
      // The mask lies between 1 and 255, never 0, so the octet really changes. The position may be
      // anywhere, the IKE header included, as the ICV covers the message from its first octet.
      bad[rng() % bad.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
      EXPECT_EQ(ike2_sk_open(bad.data(), static_cast<uint32_t>(bad.size()), sk, *k.responder).error,
                IKE2_ERR_INTEGRITY);
      const Ike2SkOpened opened = ike2_sk_open(m.data(), static_cast<uint32_t>(m.size()), sk, *k.responder);
      ASSERT_EQ(opened.error, 0u);
      ASSERT_EQ(opened.innerLength, inner.size());
      EXPECT_EQ(Bytes(m.begin() + opened.innerOffset, m.begin() + opened.innerOffset + opened.innerLength), inner);
      // Our own direction does not verify with our receiving keys.
      EXPECT_EQ(ike2_sk_open(m.data(), static_cast<uint32_t>(m.size()), sk, *k.initiator).error, IKE2_ERR_INTEGRITY);
    }
  }
}

// Python verifies and decrypts our messages, and seals messages we open.
TEST(Ike2SkCbc, PythonOracle) {
  const std::string python = vt_test::python();
  if (python.empty() || run(python + " -c 'import cryptography' 2>&1").find("Error") != std::string::npos)
    GTEST_SKIP() << "python3 with the cryptography package is missing";
  const std::string script = vt_test::privateRoot() + "/sk_cbc_oracle.py";
  {
    // The inner scope closes the stream, and with it writes out the script, before Python is
    // started.
    std::ofstream out(script);
    out << R"(import sys, hmac, os
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
mode, hash_name, ek, ak, icv, sk, msg = sys.argv[1], sys.argv[2], bytes.fromhex(sys.argv[3]), bytes.fromhex(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]), bytes.fromhex(sys.argv[7])
if mode == 'open':
    tag = hmac.new(ak, msg[:-icv], hash_name).digest()[:icv]
    if not hmac.compare_digest(tag, msg[-icv:]):
        print('bad icv'); sys.exit(0)
    iv = msg[sk + 4:sk + 20]
    d = Cipher(algorithms.AES(ek), modes.CBC(iv)).decryptor()
    print((d.update(msg[sk + 20:-icv]) + d.finalize()).hex())
else:
    iv = os.urandom(16)
    body = msg[sk + 20:]
    e = Cipher(algorithms.AES(ek), modes.CBC(iv)).encryptor()
    out = msg[:sk + 4] + iv + e.update(body) + e.finalize()
    print((out + hmac.new(ak, out, hash_name).digest()[:icv]).hex())
)";
  }
  std::mt19937 rng(14);
  for (const Suite& s : kSuites) {
    SCOPED_TRACE(testing::Message() << std::hex << s.cipher << " " << s.integrity);
    Keys k = open_suite(s, rng);
    ASSERT_NE(k.initiator, nullptr);
    const uint32_t icv = k.initiator->icvLength();
    uint32_t sk = 0;
    Bytes inner;
    Bytes m = plain_message(rng, *k.initiator, sk, inner);
    ASSERT_EQ(ike2_sk_close(m, sk, *k.initiator), 0u);
    // The order in which the script reads its arguments after the mode; the message itself is
    // added last by each call. Both directions use the initiator's sending keys.
    const std::string args = std::string(" ") + s.hash + " " + hex(k.ei) + " " + hex(k.ai) + " " + std::to_string(icv) +
                             " " + std::to_string(sk) + " ";
    // The pad counts its closing length octet. With a pad of 12 the octets are 0 to 10 and then
    // 11, the number of padding octets before the last.
    const uint32_t pad = ike2_sk_pad_length(static_cast<uint32_t>(inner.size()), 16);
    Bytes expected = inner;
    for (uint32_t i = 0; i + 1 < pad; ++i) expected.push_back(static_cast<uint8_t>(i));
    expected.push_back(static_cast<uint8_t>(pad - 1));
    // The script prints the whole decrypted text, so this checks the padding as well as the
    // payloads. A mismatch of the ICV would print "bad icv" instead.
    EXPECT_EQ(run(python + " " + script + " open" + args + hex(m) + " 2>&1"), hex(expected) + "\n");

    // Python seals a padded plain message under SK_ei/SK_ai; the responder opens it.
    Bytes p(m.begin(), m.begin() + sk + 20);
    p.insert(p.end(), expected.begin(), expected.end());
    const uint32_t total = static_cast<uint32_t>(p.size() + icv);
    // Both lengths must be final before sealing, because the HMAC covers them. They include the
    // ICV that Python has yet to append: the SK payload runs from `sk` to the end of the message.
    p[sk + 2] = static_cast<uint8_t>((total - sk) >> 8);
    p[sk + 3] = static_cast<uint8_t>(total - sk);
    for (int i = 0; i < 4; ++i) p[24 + static_cast<size_t>(i)] = static_cast<uint8_t>(total >> (24 - 8 * i));
    std::string sealed = run(python + " " + script + " seal" + args + hex(p) + " 2>&1");
    Bytes wire = from_hex(sealed);
    // When Python fails, the size is wrong and its own message is shown.
    ASSERT_EQ(wire.size(), total) << sealed;
    const Ike2SkOpened opened = ike2_sk_open(wire.data(), total, sk, *k.responder);
    ASSERT_EQ(opened.error, 0u);
    EXPECT_EQ(Bytes(wire.begin() + opened.innerOffset, wire.begin() + opened.innerOffset + opened.innerLength), inner);
  }
  std::remove(script.c_str());
}
