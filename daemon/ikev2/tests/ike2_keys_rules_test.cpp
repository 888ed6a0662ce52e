// The rules around the derivations: nonce lengths, SK protection checked with OpenSSL, AUTH failures, MACed IDs and
// the lifetime formulas.
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <vt_test/depth.h>

#include "cm_services_table.h"
#include "ike/alg_vocab.h"
#include "ike/crypto_adapter.h"
#include "ikev2/ike2_vuzaro.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes key_bytes(uint64_t key) {
  uint32_t length = 0;
  EXPECT_EQ(ike_zp_export_keyblob(key, nullptr, &length), 0);
  Bytes blob(length);
  EXPECT_EQ(ike_zp_export_keyblob(key, blob.data(), &length), 0);
  return Bytes(blob.begin() + 24, blob.end());
}

struct Secret {
  explicit Secret(const Bytes& bytes) {
    EXPECT_EQ(ike_zp_open_key_bytes(0, 0x07005000, IKE2_CTX_PRF, 0, bytes.data(), static_cast<uint32_t>(bytes.size()),
                                    &handle),
              0);
  }
  ~Secret() { ike_zp_close(&handle); }
  uint64_t handle = 0;
};

// Both ends of one IKE SA, keyed from the same SKEYSEED.
struct Pair {
  Pair(IkeAlgId encryption, IkeAlgId integrity, IkeAlgId prf = 0x07005000) {
    Ike2VuzaroAlgs algs;
    algs.encryption = encryption;
    algs.integrity = integrity;
    algs.prf = prf;
    nonces.assign(64, 0x4E);
    for (size_t i = 0; i < nonces.size(); ++i) nonces[i] = static_cast<uint8_t>(i * 7);
    Secret gir(Bytes(256, 0x5A));
    const Ike2Nonces n{nonces.data(), 64, 32};
    for (uint32_t side = 0; side < 2; ++side) {
      Ike2Vuzaro& sa = side == 0 ? initiator : responder;
      EXPECT_EQ(sa.openProviders(algs), 0);
      uint64_t skeyseed = 0;
      EXPECT_EQ(sa.computeSkeyseed(gir.handle, n, &skeyseed), 0);
      Ike2IkeKeyInput input;
      input.responder = side == 1;
      input.localSpi = side == 0 ? 0x1111111111111111ull : 0x2222222222222222ull;
      input.remoteSpi = side == 0 ? 0x2222222222222222ull : 0x1111111111111111ull;
      EXPECT_EQ(sa.deriveIkeKeys(skeyseed, input, n, &skp[side]), 0);
      ike_zp_close(&skeyseed);
    }
  }
  ~Pair() {
    for (auto& side : skp) {
      for (uint64_t& slot : side) ike_zp_close(&slot);
    }
  }
  Bytes nonces;
  Ike2Vuzaro initiator, responder;
  uint64_t skp[2][2] = {};
};

// A message with a 28-byte IKE header and a 4-byte SK header before the IV, a body padded to the block size and room
// for the ICV.
Bytes message(const Ike2Vuzaro& sa, std::mt19937& rng, uint32_t body, uint32_t& length) {
  const uint32_t ivOffset = 32;
  const uint32_t block = sa.blockSize();
  const uint32_t padded = (body + block - 1) / block * block;
  length = ivOffset + sa.ivLength() + padded;
  Bytes m(length + sa.icvLength());
  for (uint32_t i = 0; i < ivOffset; ++i) m[i] = static_cast<uint8_t>(rng());
  for (uint32_t i = ivOffset + sa.ivLength(); i < length; ++i) m[i] = static_cast<uint8_t>(rng());
  return m;
}

TEST(Ike2KeysRules, SkProtectionAgreesWithOpenSsl) {
  std::mt19937 rng(4306);
  const struct {
    IkeAlgId encryption, integrity;
    const char* cipher;
    const char* digest;
  } suites[] = {{0x02002F10, 0x67005000, "AES-128-CBC", "SHA256"},
                {0x02002F20, 0xA7005100, "AES-256-CBC", "SHA384"},
                {0x03002F10, 0x67005000, "AES-128-CTR", "SHA256"},
                {0x64002F20, 0, "AES-256-GCM", nullptr},
                {0x64002F10, 0, "AES-128-GCM", nullptr}};
  for (const auto& suite : suites) {
    SCOPED_TRACE(suite.cipher);
    Pair pair(suite.encryption, suite.integrity);
    const Ike2Vuzaro& in = pair.initiator;
    for (size_t round = 0; round < vt_test::cases(40, 4); ++round) {
      uint32_t length = 0;
      Bytes m = message(in, rng, 1 + rng() % 300, length);
      const Bytes plain = m;
      ASSERT_EQ(pair.initiator.protectOutbound(m.data(), 32, length), 0);
      const uint32_t text = 32 + in.ivLength();
      EXPECT_EQ(Bytes(m.begin(), m.begin() + 32), Bytes(plain.begin(), plain.begin() + 32));
      EXPECT_NE(Bytes(m.begin() + text, m.begin() + length), Bytes(plain.begin() + text, plain.begin() + length));
      // OpenSSL, keyed with SK_ei and SK_ai, decrypts and authenticates it.
      const Bytes ke = key_bytes(in.cipher(0));
      Bytes out(length - text + 32);
      int n = 0, total = 0;
      EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
      EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, suite.cipher, nullptr);
      if (suite.integrity != 0) {
        // RFC 3686 counter blocks for CTR: the nonce after the key, the IV, then a block counter from 1.
        Bytes iv(m.begin() + 32, m.begin() + text);
        if (ike_cipher_block_size(suite.encryption) == 1) {
          iv.insert(iv.begin(), ke.end() - 4, ke.end());
          iv.insert(iv.end(), {0, 0, 0, 1});
        }
        ASSERT_EQ(EVP_DecryptInit_ex2(ctx, cipher, ke.data(), iv.data(), nullptr), 1);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        ASSERT_EQ(EVP_DecryptUpdate(ctx, out.data(), &n, m.data() + text, static_cast<int>(length - text)), 1);
        total = n;
        ASSERT_EQ(EVP_DecryptFinal_ex(ctx, out.data() + n, &n), 1);
        const Bytes ka = key_bytes(in.integrity(0));
        uint8_t mac[64];
        unsigned mac_length = 0;
        HMAC(EVP_get_digestbyname(suite.digest), ka.data(), static_cast<int>(ka.size()), m.data(), length, mac,
             &mac_length);
        EXPECT_EQ(Bytes(mac, mac + in.icvLength()), Bytes(m.begin() + length, m.end()));
      } else {
        // RFC 5282: the salt follows the key; the nonce is salt | IV; everything before the IV is authenticated.
        const size_t key_length = ke.size() - 4;
        Bytes nonce(ke.end() - 4, ke.end());
        nonce.insert(nonce.end(), m.begin() + 32, m.begin() + text);
        ASSERT_EQ(EVP_DecryptInit_ex2(ctx, cipher, nullptr, nullptr, nullptr), 1);
        ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr), 1);
        ASSERT_EQ(EVP_CIPHER_CTX_get_key_length(ctx), static_cast<int>(key_length));
        ASSERT_EQ(EVP_DecryptInit_ex2(ctx, nullptr, ke.data(), nonce.data(), nullptr), 1);
        ASSERT_EQ(EVP_DecryptUpdate(ctx, nullptr, &n, m.data(), 32), 1);
        ASSERT_EQ(EVP_DecryptUpdate(ctx, out.data(), &n, m.data() + text, static_cast<int>(length - text)), 1);
        total = n;
        ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, in.icvLength(), m.data() + length), 1);
        ASSERT_EQ(EVP_DecryptFinal_ex(ctx, out.data() + n, &n), 1);
      }
      EVP_CIPHER_free(cipher);
      EVP_CIPHER_CTX_free(ctx);
      EXPECT_EQ(Bytes(out.begin(), out.begin() + total), Bytes(plain.begin() + text, plain.begin() + length));
      // The responder reads it back; a flipped bit anywhere fails the ICV.
      Bytes tampered = m;
      ASSERT_EQ(pair.responder.unprotectInbound(m.data(), 32, length), 0);
      EXPECT_EQ(Bytes(m.begin() + text, m.begin() + length), Bytes(plain.begin() + text, plain.begin() + length));
      tampered[rng() % tampered.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
      EXPECT_EQ(pair.responder.unprotectInbound(tampered.data(), 32, length), -1);
      // The other direction uses the other keys: the initiator cannot read its own message.
      uint32_t back_length = 0;
      Bytes back = message(in, rng, 40, back_length);
      ASSERT_EQ(pair.responder.protectOutbound(back.data(), 32, back_length), 0);
      Bytes copy = back;
      EXPECT_EQ(pair.responder.unprotectInbound(copy.data(), 32, back_length), -1);
      EXPECT_EQ(pair.initiator.unprotectInbound(back.data(), 32, back_length), 0);
    }
    // Lengths that do not hold the IV are refused without touching memory.
    uint8_t small[8] = {};
    EXPECT_NE(pair.initiator.protectOutbound(small, 4, 6), 0);
    EXPECT_NE(pair.initiator.unprotectInbound(small, 7, 6), 0);
  }
}

// The SK framing over the key object: what one end closes, the other opens; the inner payloads come back as sent.
TEST(Ike2KeysRules, SkFramingBetweenTheEnds) {
  for (const auto& suite : {std::pair<IkeAlgId, IkeAlgId>{0x02002F20, 0xC7005200}, {0x64002F10, 0}}) {
    Pair pair(suite.first, suite.second);
    Ike2VuzaroSkCipher initiator(pair.initiator), responder(pair.responder);
    std::mt19937 rng(7383);
    for (size_t round = 0; round < vt_test::cases(50, 5); ++round) {
      Bytes message(28, 0);
      message[17] = 0x20;
      message[18] = 37;
      const uint32_t sk = ike2_sk_start(message, 16, initiator);
      message[sk] = 41;  // Notify
      Bytes inner(8 + rng() % 200);
      for (auto& b : inner) b = static_cast<uint8_t>(rng());
      inner[0] = 0;
      inner[1] = 0;
      inner[2] = static_cast<uint8_t>(inner.size() >> 8);
      inner[3] = static_cast<uint8_t>(inner.size());
      message.insert(message.end(), inner.begin(), inner.end());
      ASSERT_EQ(ike2_sk_close(message, sk, initiator), 0u);
      Bytes copy = message;
      const Ike2SkOpened opened = ike2_sk_open(message.data(), static_cast<uint32_t>(message.size()), sk, responder);
      ASSERT_EQ(opened.error, 0u);
      ASSERT_EQ(opened.status, 0u);
      EXPECT_EQ(opened.firstType, 41);
      EXPECT_EQ(Bytes(message.begin() + opened.innerOffset, message.begin() + opened.innerOffset + opened.innerLength),
                inner);
      // The sender's own receiving keys are the other direction's: its own message does not verify.
      EXPECT_EQ(ike2_sk_open(copy.data(), static_cast<uint32_t>(copy.size()), sk, initiator).error, IKE2_ERR_INTEGRITY);
    }
  }
}

// Whatever a peer sends, opening it fails cleanly: random lengths, offsets and bytes, and AUTH values of any length.
TEST(Ike2KeysRules, ArbitraryInputNeverOpens) {
  std::mt19937 rng(2014);
  for (const auto& suite : {std::pair<IkeAlgId, IkeAlgId>{0x02002F10, 0x67005000}, {0x64002F20, 0}}) {
    Pair pair(suite.first, suite.second);
    for (size_t round = 0; round < vt_test::cases(2000, 200); ++round) {
      Bytes m(rng() % 200 + 64);
      for (auto& b : m) b = static_cast<uint8_t>(rng());
      const uint32_t length = static_cast<uint32_t>(rng() % (m.size() - 63));
      const uint32_t offset = static_cast<uint32_t>(rng() % 64);
      EXPECT_NE(pair.responder.unprotectInbound(m.data(), offset, length), 0);
    }
    CM::SetPresharedKey("k", "v");
    Ike2AuthInput input;
    const Bytes octets(100, 1);
    input.octets = {{octets.data(), 100}};
    for (uint32_t length : {0u, 1u, 31u, 33u, 64u, 1000u}) {
      const Bytes received(length, 0);
      bool matches = true;
      EXPECT_EQ(pair.responder.verifyAuth({IKE2_CRED_NAMED_PSK, "k", 0}, input, 0, received.data(), length, &matches),
                0);
      EXPECT_FALSE(matches);
    }
    CM::ClearPresharedKeys();
  }
}

TEST(Ike2KeysRules, NonceLengthsForFixedKeyPrfs) {
  const struct {
    IkeAlgId prf;
    uint32_t ni, nr;
    int32_t result;
  } cases[] = {
      {0x07005010, 8, 8, IKE2_KEYS_NONCE_TOO_SHORT},  // 16-byte fixed key: 128-bit nonces at least
      {0x07005010, 16, 15, IKE2_KEYS_NONCE_TOO_SHORT},
      {0x07005010, 16, 16, 0},
      {0x07005040, 31, 40, IKE2_KEYS_NONCE_TOO_SHORT},  // 64-byte key: half of it from each nonce
      {0x07005040, 32, 32, 0},
      {0x07005000, 8, 8, 0},  // HMAC takes the whole of Ni | Nr
  };
  Secret gir(Bytes(32, 1));
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.prf << std::dec << " " << c.ni << "/" << c.nr);
    Ike2Vuzaro sa;
    Ike2VuzaroAlgs algs;
    algs.prf = c.prf;
    ASSERT_EQ(sa.openProviders(algs), 0);
    Bytes nonces(c.ni + c.nr, 0x33);
    uint64_t out = 0;
    EXPECT_EQ(sa.computeSkeyseed(gir.handle, {nonces.data(), c.ni + c.nr, c.ni}, &out), c.result);
    EXPECT_EQ(out != 0, c.result == 0);
    ike_zp_close(&out);
  }
}

TEST(Ike2KeysRules, CombinedModeTakesNoIntegrityKeys) {
  // With AES-GCM the stream goes from SK_d straight to SK_ei: SK_ei is what SK_ai would be under CBC-HMAC.
  Pair gcm(0x64002F20, 0);
  Pair cbc(0x02002F20, 0xC7005200);
  EXPECT_EQ(gcm.initiator.integrity(0), 0u);
  EXPECT_EQ(gcm.initiator.icvLength(), 16);
  EXPECT_EQ(key_bytes(gcm.initiator.skd()), key_bytes(cbc.initiator.skd()));
  const Bytes sk_ai = key_bytes(cbc.initiator.integrity(0));
  const Bytes sk_ei = key_bytes(gcm.initiator.cipher(0));
  ASSERT_EQ(sk_ei.size(), 36u);
  EXPECT_EQ(Bytes(sk_ai.begin(), sk_ai.begin() + 36), sk_ei);
  // Each side sends with the other's receiving keys.
  EXPECT_EQ(key_bytes(gcm.initiator.cipher(0)), key_bytes(gcm.responder.cipher(1)));
  EXPECT_EQ(key_bytes(cbc.initiator.integrity(1)), key_bytes(cbc.responder.integrity(0)));
  EXPECT_EQ(key_bytes(gcm.skp[0][0]), key_bytes(gcm.skp[1][0]));
}

// swap hands the keys over: the other object protects and opens with them, the IV counter goes on where it was,
// and the handles are closed once, by their last owner.
TEST(Ike2KeysRules, SwapHandsTheKeysOver) {
  for (const auto& suite : {std::pair<IkeAlgId, IkeAlgId>{0x02002F20, 0xC7005200}, {0x64002F10, 0}}) {
    SCOPED_TRACE(testing::Message() << std::hex << suite.first);
    Pair pair(suite.first, suite.second);
    const uint64_t skd = pair.initiator.skd(), sending = pair.initiator.cipher(0);
    std::mt19937 rng(5127);
    uint32_t length = 0;
    Bytes before = message(pair.initiator, rng, 40, length);
    Bytes after = before;
    ASSERT_EQ(pair.initiator.protectOutbound(before.data(), 32, length), 0);
    uint64_t moved_skd = 0;
    {
      Ike2Vuzaro taker;
      taker.swap(pair.initiator);
      moved_skd = taker.skd();
      EXPECT_EQ(moved_skd, skd);
      EXPECT_EQ(taker.cipher(0), sending);
      EXPECT_EQ(taker.algs().encryption, suite.first);
      EXPECT_EQ(taker.ivLength(), pair.responder.ivLength());
      // What is left is an empty key object.
      EXPECT_EQ(pair.initiator.skd(), 0u);
      EXPECT_EQ(pair.initiator.cipher(0), 0u);
      EXPECT_EQ(pair.initiator.provider(), 0u);
      EXPECT_NE(pair.initiator.protectOutbound(after.data(), 32, length), 0);
      ASSERT_EQ(taker.protectOutbound(after.data(), 32, length), 0);
      if (taker.blockSize() == 1) {
        // A counter IV is never used twice under the key, whichever object holds it.
        EXPECT_NE(Bytes(after.begin() + 32, after.begin() + 32 + taker.ivLength()),
                  Bytes(before.begin() + 32, before.begin() + 32 + taker.ivLength()));
      }
      EXPECT_EQ(pair.responder.unprotectInbound(after.data(), 32, length), 0);
      // Back again: the pair's initiator has its own keys, the taker's destructor closes nothing of them.
      taker.swap(pair.initiator);
      EXPECT_EQ(taker.skd(), 0u);
    }
    EXPECT_EQ(pair.initiator.skd(), skd);
    EXPECT_EQ(key_bytes(pair.initiator.skd()).size(), 32u);
    EXPECT_EQ(pair.responder.unprotectInbound(before.data(), 32, length), 0);
    // Kept by a key object that ends: the handles close with it.
    {
      Ike2Vuzaro taker;
      taker.swap(pair.initiator);
    }
    uint32_t blob = 0;
    EXPECT_NE(ike_zp_export_keyblob(moved_skd, nullptr, &blob), 0);
  }
}

TEST(Ike2KeysRules, AuthCredentialsAndComparison) {
  Pair pair(0x02002F10, 0x67005000);
  CM::SetPresharedKey("office", "correct horse battery staple");
  const std::string signed_octets = "the octets that the AUTH covers";
  Ike2AuthInput input;
  input.logLevel = 1;
  input.octets = {
      {reinterpret_cast<const uint8_t*>(signed_octets.data()), 10},
      {reinterpret_cast<const uint8_t*>(signed_octets.data()) + 10, static_cast<uint32_t>(signed_octets.size() - 10)}};
  const Ike2AuthCredential psk{IKE2_CRED_NAMED_PSK, "office", 0};
  uint8_t mine[32];
  ASSERT_EQ(pair.initiator.computeAuth(psk, input, pair.skp[0][0], mine, 32), 0);
  // The peer verifies with the same key; a changed byte or another length does not match.
  bool matches = false;
  EXPECT_EQ(pair.responder.verifyAuth(psk, input, pair.skp[1][0], mine, 32, &matches), 0);
  EXPECT_TRUE(matches);
  uint8_t wrong[32];
  std::memcpy(wrong, mine, 32);
  wrong[31] ^= 1;
  EXPECT_EQ(pair.responder.verifyAuth(psk, input, pair.skp[1][0], wrong, 32, &matches), 0);
  EXPECT_FALSE(matches);
  EXPECT_EQ(pair.responder.verifyAuth(psk, input, pair.skp[1][0], mine, 16, &matches), 0);
  EXPECT_FALSE(matches);
  // A credential with its own key gives the same value as the named key with those bytes.
  const std::string secret = "correct horse battery staple";
  uint64_t own = 0;
  ASSERT_EQ(
      ike_zp_open_key_bytes(0, 0x07005000, IKE2_CTX_PRF, 0, secret.data(), static_cast<uint32_t>(secret.size()), &own),
      0);
  uint8_t again[32];
  ASSERT_EQ(pair.initiator.computeAuth({IKE2_CRED_OWN_KEY, nullptr, own}, input, pair.skp[0][0], again, 32), 0);
  EXPECT_EQ(Bytes(again, again + 32), Bytes(mine, mine + 32));
  ike_zp_close(&own);
  // No key of its own, an unknown kind, a missing named key.
  EXPECT_EQ(pair.initiator.computeAuth({IKE2_CRED_OWN_KEY, nullptr, 0}, input, pair.skp[0][0], again, 32),
            IKE2_KEYS_UNKNOWN_CREDENTIAL);
  EXPECT_EQ(pair.initiator.computeAuth({3, "office", 0}, input, pair.skp[0][0], again, 32),
            IKE2_KEYS_UNKNOWN_CREDENTIAL);
  EXPECT_EQ(pair.initiator.computeAuth({IKE2_CRED_NAMED_PSK, "nobody", 0}, input, pair.skp[0][0], again, 32),
            ZP_ERR_KEY_NOT_FOUND);
  EXPECT_EQ(pair.initiator.computeAuth({IKE2_CRED_NAMED_PSK, nullptr, 0}, input, pair.skp[0][0], again, 32),
            ZP_ERR_KEY_NOT_FOUND);
  // The resumed AUTH ignores the credential: prf(SK_p, octets), the same at both ends with SK_pi.
  input.resumed = true;
  uint8_t resumed[32];
  ASSERT_EQ(pair.initiator.computeAuth({0, nullptr, 0}, input, pair.skp[0][0], resumed, 32), 0);
  EXPECT_EQ(pair.responder.verifyAuth({0, nullptr, 0}, input, pair.skp[1][0], resumed, 32, &matches), 0);
  EXPECT_TRUE(matches);
  EXPECT_NE(Bytes(resumed, resumed + 32), Bytes(mine, mine + 32));
  CM::ClearPresharedKeys();
}

TEST(Ike2KeysRules, MacedIdLeavesBufferOnFailure) {
  Pair pair(0x02002F10, 0x67005000);
  const uint8_t head[4] = {2, 0, 0, 0};
  const std::string id = "client.example";
  std::vector<uint8_t> out(3, 0xEE);
  ASSERT_EQ(pair.initiator.computeMacedId(pair.skp[0][0], head, reinterpret_cast<const uint8_t*>(id.data()),
                                          static_cast<uint32_t>(id.size()), out),
            0);
  EXPECT_EQ(out.size(), 32u);
  // The peer computes the same MACedIDForI with its copy of SK_pi.
  std::vector<uint8_t> peer;
  ASSERT_EQ(pair.responder.computeMacedId(pair.skp[1][0], head, reinterpret_cast<const uint8_t*>(id.data()),
                                          static_cast<uint32_t>(id.size()), peer),
            0);
  EXPECT_EQ(peer, out);
  const std::vector<uint8_t> before = out;
  uint64_t forged = 0x4141414141414141ull;
  EXPECT_NE(pair.initiator.computeMacedId(forged, head, nullptr, 0, out), 0);
  EXPECT_EQ(out, before);
  EXPECT_NE(pair.initiator.computeMacedId(0, head, nullptr, 0, out), 0);
  EXPECT_EQ(out, before);
}

TEST(Ike2KeysRules, RekeyAndKeymatNeedSkd) {
  Ike2Vuzaro empty;
  Ike2VuzaroAlgs algs;
  algs.prf = 0x07005000;
  ASSERT_EQ(empty.openProviders(algs), 0);
  Secret gir(Bytes(32, 1));
  Bytes nonces(32, 2);
  uint64_t out = 0;
  EXPECT_NE(empty.computeRekeySkeyseed(empty, gir.handle, {nonces.data(), 32, 16}, {}, &out), 0);
  EXPECT_EQ(out, 0u);
  Ike2ChildSaRecords records;
  records[IKE2_CHILD_ESP].first = 0x02002F20;
  EXPECT_NE(empty.deriveChildKeys(records, 0, {nonces.data(), 32, 16}, nullptr, false, {}), 0);
  EXPECT_EQ(records[IKE2_CHILD_ESP].keys[0][0], 0u);
  // A forged shared secret fails the rekey and leaves SK_d clean for the next derivation.
  Pair pair(0x02002F10, 0x67005000);
  const Bytes skd = key_bytes(pair.initiator.skd());
  Ike2Vuzaro next;
  ASSERT_EQ(next.openProviders(algs), 0);
  Ike2AdditionalSecrets forged{};
  forged[2] = 0x4141414141414141ull;
  EXPECT_NE(next.computeRekeySkeyseed(pair.initiator, gir.handle, {nonces.data(), 32, 16}, forged, &out), 0);
  uint64_t a = 0, b = 0;
  ASSERT_EQ(next.computeRekeySkeyseed(pair.initiator, gir.handle, {nonces.data(), 32, 16}, {}, &a), 0);
  ASSERT_EQ(next.computeRekeySkeyseed(pair.responder, gir.handle, {nonces.data(), 32, 16}, {}, &b), 0);
  EXPECT_EQ(key_bytes(a), key_bytes(b));
  EXPECT_EQ(key_bytes(pair.initiator.skd()), skd);
  ike_zp_close(&a);
  ike_zp_close(&b);
}

TEST(Ike2KeysRules, SoftLimits) {
  const struct {
    uint64_t hard, margin;
    uint16_t jitter;
    uint64_t soft;
  } cases[] = {
      {28800, 60, 0, 28740},
      {150, 60, 0, 101},
      {180, 60, 0, 121},
      {181, 60, 0, 121},
      {28800, 60, 65535, 28681},
      {150, 60, 65535, 52},
      {100000000, 2048 * 1024, 0, 97902848},
      {3, 60, 0, 3},
      {0, 60, 0, 1},
      {~0ull, 1, 65535, ~0ull - 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ike2_soft_limit(c.hard, c.margin, c.jitter), c.soft) << c.hard << " " << c.margin << " " << c.jitter;
  }
}

TEST(Ike2KeysRules, RecordLifetimes) {
  const struct {
    uint32_t seconds;
    uint64_t bytes, third;
    uint32_t timeout, traffic;
    uint32_t hardSeconds, softSeconds;
    uint64_t softBytes, softThird;
  } cases[] = {
      {0, 0, 0, 60, 2048, 28800, 28740, 0, 0},  // a 0/0 policy
      {150, 0, 0, 60, 2048, 150, 101, 0, 0},
      {0, 100000000, 0, 60, 2048, 0, 0, 97902848, 0},
      {3600, 100000000, 1000000, 60, 2048, 3600, 3540, 97902848, 1000000 - 20971},
      {3600, 50000, 0, 60, 2048, 3600, 3540, 33333, 0},  // below 3 margins: the first formula
  };
  for (const auto& c : cases) {
    Ike2ChildSaRecord record;
    record.hardSeconds = c.seconds;
    record.hardBytes = c.bytes;
    record.hardThird = c.third;
    ike2_child_lifetimes(record, c.timeout, c.traffic, 0);
    EXPECT_EQ(record.hardSeconds, c.hardSeconds);
    EXPECT_EQ(record.softSeconds, c.softSeconds);
    EXPECT_EQ(record.softBytes, c.softBytes);
    EXPECT_EQ(record.softThird, c.softThird);
  }
}

}  // namespace
