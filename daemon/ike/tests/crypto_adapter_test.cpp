// The crypto adapter over the core: prf+ against an independent implementation, MODP against the OpenSSL
// command line, the preshared-key PRF, message protection for every cipher, and the edge cases.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>
#include <vt_test/depth.h>

#include "cm_services_table.h"
#include "ike/alg_vocab.h"
#include "ike/crypto_adapter.h"

namespace {

std::string hex(const std::vector<uint8_t>& v) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : v) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::vector<uint8_t> key_bytes(uint64_t key) {
  uint32_t length = 0;
  EXPECT_EQ(ike_zp_export_keyblob(key, nullptr, &length), 0);
  std::vector<uint8_t> blob(length);
  EXPECT_EQ(ike_zp_export_keyblob(key, blob.data(), &length), 0);
  return std::vector<uint8_t>(blob.begin() + 24, blob.end());
}

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::vector<uint8_t> random_bytes(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// prf+ (RFC 7296 section 2.13) the way the engine runs it: T1 = prf(K, S | 1), Tn = prf(K, Tn-1 | S | n),
// appended to key material; returns the stream of blocks.
std::vector<uint8_t> prf_plus(IkeAlgId prf_id, const std::vector<uint8_t>& key, const std::vector<uint8_t>& seed,
                              size_t length) {
  uint64_t prf = 0, keymat = 0, block = 0;
  EXPECT_EQ(ike_zp_open_key_bytes(0, prf_id, 5, 0, key.data(), static_cast<uint32_t>(key.size()), &prf), 0);
  EXPECT_EQ(ike_zp_open_keymat(prf, &keymat), 0);
  std::vector<uint8_t> out;
  for (uint8_t counter = 1; ike_zp_keymat_len(keymat) < length; ++counter) {
    if (block != 0) {
      EXPECT_EQ(ike_zp_mix_key(prf, block), 0);
    }
    EXPECT_EQ(ike_zp_mix_data(prf, seed.data(), static_cast<uint32_t>(seed.size())), 0);
    EXPECT_EQ(ike_zp_mix_data(prf, &counter, 1), 0);
    EXPECT_EQ(ike_zp_prf_derive_key(prf, &block), 0);
    EXPECT_EQ(ike_zp_keymat_append_key(keymat, block), 0);
    const std::vector<uint8_t> t = key_bytes(block);
    out.insert(out.end(), t.begin(), t.end());
  }
  EXPECT_EQ(ike_zp_keymat_len(keymat), out.size());
  ike_zp_close(&block);
  ike_zp_close(&keymat);
  ike_zp_close(&prf);
  out.resize(length);
  return out;
}

TEST(CryptoAdapter, PrfPlusMatchesIndependentImplementation) {
  const struct {
    IkeAlgId id;
    const char* python;
  } prfs[] = {{0x07001200, "md5"},      {0x07001400, "sha1"},        {0x07005000, "sha256"},
              {0x07005100, "sha384"},   {0x07005200, "sha512"},      {0x07005300, "sha3_224"},
              {0x07005400, "sha3_256"}, {0x07005500, "sha3_384"},    {0x07005600, "sha3_512"},
              {0x07003200, "gost94"},   {0x07013200, "streebog256"}, {0x07013300, "streebog512"}};
  const bool have_gost = run("printf x | openssl dgst -engine gost -md_gost12_256 -binary 2>/dev/null | wc -c") == "32";
  const std::string script = std::string(VT_SOURCE_DIR) + "/daemon/ike/tests/prfplus.py";
  std::mt19937 rng(7296);
  struct Case {
    IkeAlgId id;
    std::vector<uint8_t> key, seed;
    std::string label;
  };
  std::vector<Case> cases;
  std::string input;
  for (const auto& prf : prfs) {
    const bool gost = std::string(prf.python).find("sha") == std::string::npos && std::string(prf.python) != "md5";
    if (gost && !have_gost) {
      std::fprintf(stderr, "no GOST engine for the OpenSSL command line: %s skipped\n", prf.python);
      continue;
    }
    // A key longer than the hash block, one shorter than the output, and a nonce-sized one.
    for (size_t key_length : {16u, 48u, 200u}) {
      Case c{prf.id, random_bytes(rng, key_length), random_bytes(rng, 64), std::string(prf.python)};
      input += c.label + " " + hex(c.key) + " " + hex(c.seed) + " 200\n";
      cases.push_back(std::move(c));
    }
  }
  // One run of the oracle for every case.
  char path[] = "/tmp/ike-prfplus-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fd);
  const std::string output = run("python3 " + script + " < " + path);
  unlink(path);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= output.size()) {
    const size_t end = output.find('\n', start);
    lines.push_back(output.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(hex(prf_plus(cases[i].id, cases[i].key, cases[i].seed, 200)), lines[i])
        << cases[i].label << " key " << cases[i].key.size();
  }
}

// The preshared-key AUTH PRF (RFC 7296 section 2.15): prf(prf(PSK, "Key Pad for IKEv2"), octets).
TEST(CryptoAdapter, NamedPskAuthValue) {
  CM::SetPresharedKey("office", "correct horse battery staple");
  const IkeAlgId prf_id = 0x07005000;
  uint64_t psk = 0, pad_key = 0, keymat = 0, context = 0;
  ASSERT_EQ(ike_zp_open_named_psk(0, prf_id, 5, 0, "office", &psk), 0);
  ASSERT_EQ(ike_zp_mix_data(psk, "Key Pad for IKEv2", 17), 0);
  ASSERT_EQ(ike_zp_prf_derive_key(psk, &pad_key), 0);
  ASSERT_EQ(ike_zp_open_keymat(psk, &keymat), 0);
  ASSERT_EQ(ike_zp_keymat_append_key(keymat, pad_key), 0);
  ASSERT_EQ(ike_zp_open_handle(0, prf_id, 5, 0, keymat, &context), 0);
  ike_zp_close(&keymat);
  ike_zp_close(&pad_key);
  ASSERT_EQ(ike_zp_transform(context, "signed ", 7), 0);
  ASSERT_EQ(ike_zp_transform(context, "octets", 6), 0);
  std::vector<uint8_t> out(32);
  uint32_t length = 32;
  ASSERT_EQ(ike_zp_prf(context, out.data(), &length), 0);
  ASSERT_EQ(length, 32u);
  uint8_t pad[32], expected[32];
  size_t n = 0;
  const std::string secret = "correct horse battery staple";
  ASSERT_NE(EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, secret.data(), secret.size(),
                      reinterpret_cast<const unsigned char*>("Key Pad for IKEv2"), 17, pad, 32, &n),
            nullptr);
  ASSERT_NE(EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, pad, 32,
                      reinterpret_cast<const unsigned char*>("signed octets"), 13, expected, 32, &n),
            nullptr);
  EXPECT_EQ(hex(out), hex(std::vector<uint8_t>(expected, expected + 32)));
  ike_zp_close(&context);
  ike_zp_close(&psk);
  EXPECT_EQ(ike_zp_open_named_psk(0, prf_id, 5, 0, "no such key", &psk), 55);
  EXPECT_EQ(psk, 0u);
  CM::ClearPresharedKeys();
}

TEST(CryptoAdapter, EdgeCases) {
  // open_keymat on a filled slot answers 0 and leaves the slot alone.
  uint64_t slot = 0x1234;
  EXPECT_EQ(ike_zp_open_keymat(0, &slot), 0);
  EXPECT_EQ(slot, 0x1234u);
  // prf on an empty slot or on a cipher context: 1.
  uint8_t out[64];
  uint32_t length = sizeof(out);
  EXPECT_EQ(ike_zp_prf(0, out, &length), 1);
  const std::vector<uint8_t> key(32, 7);
  uint64_t cipher = 0;
  ASSERT_EQ(ike_zp_open_key_bytes(0, 0x02002F20, 1, 0, key.data(), 32, &cipher), 0);
  EXPECT_EQ(ike_zp_prf(cipher, out, &length), 1);
  // Closing twice is harmless.
  EXPECT_EQ(ike_zp_close(&cipher), 0);
  EXPECT_EQ(cipher, 0u);
  EXPECT_EQ(ike_zp_close(&cipher), 0);
  // Stale and forged handles.
  uint64_t forged = 0x4141414141414141ull;
  EXPECT_EQ(ike_zp_transform(forged, "x", 1), ZP_ERR_INVALID_HANDLE);
  EXPECT_EQ(ike_zp_close(&forged), ZP_ERR_INVALID_HANDLE);
  EXPECT_EQ(forged, 0u);
  uint64_t provider = 0;
  ASSERT_EQ(ike_zp_open_provider(0x01007400, &provider), 0);
  uint64_t alias = provider;
  EXPECT_EQ(ike_zp_close(&alias), ZP_ERR_INVALID_HANDLE);  // providers close only with their own call
  EXPECT_EQ(ike_zp_close_provider(&provider), 0);
  EXPECT_EQ(ike_zp_close_provider(&provider), 0);
  EXPECT_EQ(ike_zp_open_provider(0x01009900, &provider), ZP_ERR_ALG_NOT_FOUND);
  // SHA-1 through the certificate manager's service.
  uint8_t digest[20];
  EXPECT_EQ(ike_sha1_digest("abc", 3, digest), 0);
  EXPECT_EQ(hex(std::vector<uint8_t>(digest, digest + 20)), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_NE(ike_sha1_digest("abc", 3, nullptr), 0);
  uint8_t r1[32] = {}, r2[32] = {};
  ike_random(r1, sizeof(r1));
  ike_random(r2, sizeof(r2));
  EXPECT_NE(std::vector<uint8_t>(r1, r1 + 32), std::vector<uint8_t>(r2, r2 + 32));
}

// Integrity contexts give the truncated ICV: SHA1-HMAC96 is the first 12 bytes of HMAC-SHA1 (RFC 2404).
TEST(CryptoAdapter, IntegrityTruncation) {
  const std::vector<uint8_t> key(20, 0x0b);
  uint64_t raw = 0, keymat = 0, context = 0;
  ASSERT_EQ(ike_zp_open_key_bytes(0, 0x07001400, 5, 0, key.data(), 20, &raw), 0);
  ASSERT_EQ(ike_zp_open_keymat(raw, &keymat), 0);
  ASSERT_EQ(ike_zp_keymat_append_key(keymat, raw), 0);
  ASSERT_EQ(ike_zp_open_handle(0, 0x47001400, 64, 0, keymat, &context), 0);
  ASSERT_EQ(ike_zp_transform(context, "Hi There", 8), 0);
  std::vector<uint8_t> icv(20);
  uint32_t length = 20;
  ASSERT_EQ(ike_zp_prf(context, icv.data(), &length), 0);
  ASSERT_EQ(length, 12u);
  icv.resize(12);
  EXPECT_EQ(hex(icv), "b617318655057264e28bc0b6");
  for (uint64_t* h : {&context, &keymat, &raw}) ike_zp_close(h);
}

// Key exchange through the adapter's steps, responder first.
TEST(CryptoAdapter, KeyExchangeSteps) {
  for (IkeAlgId id : {0x01007400u, 0x0100A000u, 0x01006300u, 0x01014200u}) {
    SCOPED_TRACE(testing::Message() << std::hex << id);
    uint64_t provider = 0, initiator = 0, responder = 0, s1 = 0, s2 = 0;
    ASSERT_EQ(ike_zp_open_provider(id, &provider), 0);
    ASSERT_EQ(ike_zp_new_dh(provider, id, 0x1000000, &initiator), 0);
    uint32_t length = 0;
    ASSERT_EQ(ike_zp_get_public_dh(initiator, nullptr, &length), 0);
    std::vector<uint8_t> gi(length);
    ASSERT_EQ(ike_zp_get_public_dh(initiator, gi.data(), &length), 0);
    ASSERT_EQ(ike_zp_new_dh(provider, id, 0x2000000, &responder), 0);
    ASSERT_EQ(ike_zp_derive_dh(responder, gi.data(), length, &s2), 0);
    std::vector<uint8_t> gr(length);
    ASSERT_EQ(ike_zp_get_public_dh(responder, gr.data(), &length), 0);
    ASSERT_EQ(ike_zp_derive_dh(initiator, gr.data(), length, &s1), 0);
    EXPECT_EQ(key_bytes(s1), key_bytes(s2));
    uint64_t empty = 0;
    ASSERT_EQ(ike_zp_open_dh_context(provider, id, &empty), 0);
    EXPECT_NE(ike_zp_get_public_dh(empty, nullptr, &length), 0);
    for (uint64_t* h : {&initiator, &responder, &s1, &s2, &empty}) ike_zp_close(h);
    ike_zp_close_provider(&provider);
  }
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

// MODP 2048 to 8192: the shared secret equals `openssl pkeyutl -derive` on the same keys.
TEST(CryptoAdapter, ModpMatchesOpensslPkeyutl) {
  if (run("command -v openssl").empty()) GTEST_SKIP() << "no openssl command";
  char folder[] = "/tmp/ike-modp-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string dir = folder;
  const struct {
    IkeAlgId id;
    const char* group;
  } groups[] = {{0x01006300, "modp_2048"},
                {0x01006400, "modp_3072"},
                {0x01006500, "modp_4096"},
                {0x01006600, "modp_6144"},
                {0x01006700, "modp_8192"}};
  for (const auto& g : groups) {
    SCOPED_TRACE(g.group);
    const std::string peer_pem = dir + "/peer.pem", ours_pem = dir + "/ours.pem";
    ASSERT_EQ(std::system(("openssl genpkey -algorithm DH -pkeyopt group:" + std::string(g.group) + " -out " +
                           peer_pem + " 2>/dev/null")
                              .c_str()),
              0);
    uint64_t context = 0, secret = 0;
    ASSERT_EQ(ike_zp_new_dh(0, g.id, 0x1000000, &context), 0);
    uint32_t length = 0;
    ASSERT_EQ(ike_zp_get_public_dh(context, nullptr, &length), 0);
    std::vector<uint8_t> ours(length);
    ASSERT_EQ(ike_zp_get_public_dh(context, ours.data(), &length), 0);
    // Our public value as a PEM public key of the group, and the peer's public value from its PEM.
    FILE* f = fopen(peer_pem.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::unique_ptr<EVP_PKEY, PkeyFree> peer(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
    fclose(f);
    ASSERT_TRUE(peer);
    BIGNUM* peer_pub = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(peer.get(), OSSL_PKEY_PARAM_PUB_KEY, &peer_pub), 1);
    std::vector<uint8_t> theirs(length);
    ASSERT_EQ(BN_bn2binpad(peer_pub, theirs.data(), static_cast<int>(length)), static_cast<int>(length));
    BN_free(peer_pub);
    BIGNUM* our_pub = BN_bin2bn(ours.data(), static_cast<int>(ours.size()), nullptr);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(g.group), 0),
                           OSSL_PARAM_construct_end(), OSSL_PARAM_construct_end()};
    std::vector<uint8_t> pub_native(ours.rbegin(), ours.rend());  // native (little-endian) order for the BN param
    params[1] = OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_PUB_KEY, pub_native.data(), pub_native.size());
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    EVP_PKEY* pub_key = nullptr;
    ASSERT_EQ(EVP_PKEY_fromdata_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_fromdata(ctx, &pub_key, EVP_PKEY_PUBLIC_KEY, params), 1);
    EVP_PKEY_CTX_free(ctx);
    BN_free(our_pub);
    f = fopen(ours_pem.c_str(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(PEM_write_PUBKEY(f, pub_key), 1);
    fclose(f);
    EVP_PKEY_free(pub_key);
    // The shared value is as long as the prime, leading zeros kept; openssl drops them unless asked to pad (one
    // run in 256 has a leading zero byte).
    const std::string expected = run("openssl pkeyutl -derive -pkeyopt dh_pad:1 -inkey " + peer_pem + " -peerkey " +
                                     ours_pem + " 2>/dev/null | od -An -v -tx1 | tr -d ' \\n'");
    ASSERT_EQ(ike_zp_derive_dh(context, theirs.data(), length, &secret), 0);
    EXPECT_EQ(hex(key_bytes(secret)), expected);
    ike_zp_close(&secret);
    ike_zp_close(&context);
  }
  std::system(("rm -rf " + dir).c_str());
}

// Message protection for every cipher of the vocabulary: keys from key material, a message with its IV
// and ICV space, encryption and decryption back; a damaged ICV gives -1.
TEST(CryptoAdapter, MessageProtectionRoundTrips) {
  std::mt19937 rng(4303);
  const size_t rounds = vt_test::cases(200, 3);
  for (const IkeAlgRow& row : kIkeAlgTable) {
    if (row.family != IKE_FAMILY_CIPHER) continue;
    std::vector<IkeAlgId> ids;
    if (row.fixed) {
      ids.push_back(row.id | row.key_lengths[0]);
    } else {
      for (uint8_t k : row.key_lengths) ids.push_back(row.id | k);
    }
    for (IkeAlgId id : ids) {
      SCOPED_TRACE(testing::Message() << row.name << " " << std::hex << id);
      const uint32_t usage = ike_cipher_is_aead(id) ? 65 : 1;
      const uint32_t material = ike_alg_key_size(id);
      uint64_t prf = 0, keymat = 0, raw = 0, context = 0;
      const std::vector<uint8_t> bytes = random_bytes(rng, material + 5);
      ASSERT_EQ(ike_zp_open_key_bytes(0, 0x07005000, 5, 0, bytes.data(), static_cast<uint32_t>(bytes.size()), &raw), 0);
      ASSERT_EQ(ike_zp_open_keymat(raw, &keymat), 0);
      ASSERT_EQ(ike_zp_keymat_append_key(keymat, raw), 0);
      ASSERT_EQ(ike_zp_open_handle(0, id, usage, 0, keymat, &context), 0);
      const uint32_t iv_length = ike_cipher_iv_size(id);
      const uint32_t icv_length = ike_alg_output_size(id);
      const uint32_t block = ike_cipher_block_size(id);
      for (size_t round = 0; round < rounds; ++round) {
        const uint32_t offset = static_cast<uint32_t>(rng() % 40);
        // Round 0 carries no text: the ICV must still be computed and checked.
        uint32_t text_length = round == 0 ? 0 : static_cast<uint32_t>(rng() % 300);
        text_length -= text_length % block;
        std::vector<uint8_t> message = random_bytes(rng, offset + iv_length + text_length);
        const std::vector<uint8_t> original = message;
        const uint8_t* iv = message.data() + offset;
        std::vector<uint8_t> icv(icv_length);
        ZPBuffer buffers[2] = {{message.data(), static_cast<uint32_t>(message.size())}, {icv.data(), icv_length}};
        ASSERT_EQ(ike_zp_encrypt(context, iv, buffers, icv_length ? 2 : 1, offset, iv_length, icv_length), 0);
        EXPECT_TRUE(std::equal(message.begin(), message.begin() + offset + iv_length, original.begin()));
        if (text_length >= 16 && row.id != 0x01001A00 && ike_alg_mode(id) != IKE_MODE_GMAC &&
            ike_alg_mode(id) != IKE_MODE_MGMAC) {
          EXPECT_NE(message, original);
        }
        if (icv_length != 0 && (round % 2 == 1 || text_length == 0)) {
          std::vector<uint8_t> damaged = message;
          std::vector<uint8_t> bad_icv = icv;
          bad_icv[rng() % icv_length] ^= static_cast<uint8_t>(1 + rng() % 255);
          ZPBuffer bad[2] = {{damaged.data(), static_cast<uint32_t>(damaged.size())}, {bad_icv.data(), icv_length}};
          EXPECT_EQ(ike_zp_decrypt(context, iv, bad, 2, offset, iv_length, icv_length), -1);
          EXPECT_EQ(damaged, message);
        }
        ASSERT_EQ(ike_zp_decrypt(context, iv, buffers, icv_length ? 2 : 1, offset, iv_length, icv_length), 0);
        EXPECT_EQ(message, original);
      }
      ike_zp_close(&context);
      ike_zp_close(&keymat);
      ike_zp_close(&raw);
      ike_zp_close(&prf);
    }
  }
}

// Twelve threads, each on its own handles, running exchanges, prf+ and message protection at once.
TEST(CryptoAdapter, ThreadsOnSeparateHandles) {
  std::vector<std::thread> threads;
  std::vector<int> failures(12, 0);
  const size_t rounds = vt_test::cases(40, 2);
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([t, rounds, &failures] {
      for (size_t round = 0; round < rounds; ++round) {
        uint64_t a = 0, b = 0, s1 = 0, s2 = 0, keymat = 0, context = 0;
        const IkeAlgId ke = (t % 3 == 0) ? 0x0100A000u : (t % 3 == 1) ? 0x01007400u : 0x01014200u;
        bool ok = ike_zp_new_dh(0, ke, 0x1000000, &a) == 0 && ike_zp_new_dh(0, ke, 0x2000000, &b) == 0;
        uint8_t ga[128], gb[128];
        uint32_t la = sizeof(ga), lb = sizeof(gb);
        ok = ok && ike_zp_get_public_dh(a, ga, &la) == 0 && ike_zp_get_public_dh(b, gb, &lb) == 0 &&
             ike_zp_derive_dh(a, gb, lb, &s1) == 0 && ike_zp_derive_dh(b, ga, la, &s2) == 0;
        // SKEYSEED-like: prf(nonces, shared secret), then one block of key material.
        uint64_t nonces = 0, block = 0;
        ok = ok && ike_zp_open_key_bytes(0, 0x07005200, 5, 0, "Ni|Nr", 5, &nonces) == 0 &&
             ike_zp_mix_key(nonces, s1) == 0 && ike_zp_open_keymat(nonces, &keymat) == 0;
        ok = ok && ike_zp_prf_derive_key(nonces, &block) == 0 && ike_zp_keymat_append_key(keymat, block) == 0;
        ok = ok && ike_zp_open_handle(0, 0x6800F020, 65, 0, keymat, &context) == 0;
        uint8_t message[64] = {};
        uint8_t icv[16];
        ZPBuffer buffers[2] = {{message, sizeof(message)}, {icv, 16}};
        ok = ok && ike_zp_encrypt(context, message + 8, buffers, 2, 8, 8, 16) == 0 &&
             ike_zp_decrypt(context, message + 8, buffers, 2, 8, 8, 16) == 0;
        for (uint64_t* h : {&a, &b, &s1, &s2, &keymat, &context, &block, &nonces}) ike_zp_close(h);
        if (!ok) ++failures[static_cast<size_t>(t)];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 12; ++t) EXPECT_EQ(failures[static_cast<size_t>(t)], 0) << "thread " << t;
}

}  // namespace

namespace {

std::vector<uint8_t> unhex(const std::string& text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return out;
}

// Known answers through the adapter's key-exchange steps; only the fixed private values go to the core
// directly (the engine itself always generates them).
TEST(CryptoAdapter, KnownExchangesThroughTheAdapter) {
  const struct {
    IkeAlgId id;
    const char *priv_a, *pub_b, *secret;
  } rows[] = {
      {0x0100A000, "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
      {0x01007400, "c88f01f510d9ac3f70a292daa2316de544e9aab8afe84049c62a9c57862d1433",
       "d12dfb5289c8d4f81208b70270398c342296970a0bccb74c736fc7554494bf63"
       "56fbf3ca366cc23e8157854c13c58d6aac23f046ada30f8353e74f33039872ab",
       "d6840f6b42f6edafd13116e0e12565202fef8e9ece7dce03812464d04b9442de"},
      // RFC 5903 sections 8.2 and 8.3.
      {0x01007500, "099f3c7034d4a2c699884d73a375a67f7624ef7c6b3c0f160647b67414dce655e35b538041e649ee3faef896783ab194",
       "e558dbef53eecde3d3fccfc1aea08a89a987475d12fd950d83cfa41732bc509d0d1ac43a0336def96fda41d0774a3571"
       "dcfbec7aacf3196472169e838430367f66eebe3c6e70c416dd5f0c68759dd1fff83fa40142209dff5eaad96db9e6386c",
       "11187331c279962d93d604243fd592cb9d0a926f422e47187521287e7156c5c4d603135569b9e9d09cf5d4a270f59746"},
      {0x01007600,
       "0037ade9319a89f4dabdb3ef411aaccca5123c61acab57b5393dce47608172a0"
       "95aa85a30fe1c2952c6771d937ba9777f5957b2639bab072462f68c27a57382d4a52",
       "00d0b3975ac4b799f5bea16d5e13e9af971d5e9b984c9f39728b5e5739735a21"
       "9b97c356436adc6e95bb0352f6be64a6c2912d4ef2d0433ced2b6171640012d9460f"
       "015c68226383956e3bd066e797b623c27ce0eac2f551a10c2c724d9852077b87"
       "220b6536c5c408a1d2aebb8e86d678ae49cb57091f4732296579ab44fcd17f0fc56a",
       "01144c7d79ae6956bc8edb8e7c787c4521cb086fa64407f97894e5e6b2d79b04"
       "d1427e73ca4baa240a34786859810c06b3c715a3a8cc3151f2bee417996d19f3ddea"},
  };
  for (const auto& row : rows) {
    uint64_t provider = 0, context = 0, secret = 0;
    ASSERT_EQ(ike_zp_open_provider(row.id, &provider), 0);
    ASSERT_EQ(ike_zp_open_dh_context(provider, row.id, &context), 0);
    const std::vector<uint8_t> priv = unhex(row.priv_a), peer = unhex(row.pub_b);
    ASSERT_EQ(zp_vpn_app_set_dh_param(context, ZP_DH_PARAM_PRIVATE, priv.data(), static_cast<uint32_t>(priv.size())),
              ZP_OK);
    ASSERT_EQ(ike_zp_derive_dh(context, peer.data(), static_cast<uint32_t>(peer.size()), &secret), 0);
    EXPECT_EQ(hex(key_bytes(secret)), row.secret);
    ike_zp_close(&secret);
    ike_zp_close(&context);
    ike_zp_close_provider(&provider);
  }
}

// RFC 8439 section 2.8.2 in the RFC 7634 framing through the adapter's cipher entries.
TEST(CryptoAdapter, ChaCha20Poly1305ThroughTheAdapter) {
  const std::vector<uint8_t> material =
      unhex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f07000000");
  uint64_t raw = 0, keymat = 0, context = 0;
  ASSERT_EQ(ike_zp_open_key_bytes(0, 0x07005000, 5, 0, material.data(), 36, &raw), 0);
  ASSERT_EQ(ike_zp_open_keymat(raw, &keymat), 0);
  ASSERT_EQ(ike_zp_keymat_append_key(keymat, raw), 0);
  ASSERT_EQ(ike_zp_open_handle(0, 0x6800F020, 65, 0, keymat, &context), 0);
  std::vector<uint8_t> message = unhex("50515253c0c1c2c3c4c5c6c74041424344454647");
  const std::string text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
      "it.";
  message.insert(message.end(), text.begin(), text.end());
  std::vector<uint8_t> icv(16);
  ZPBuffer buffers[2] = {{message.data(), static_cast<uint32_t>(message.size())}, {icv.data(), 16}};
  ASSERT_EQ(ike_zp_encrypt(context, message.data() + 12, buffers, 2, 12, 8, 16), 0);
  EXPECT_EQ(hex(std::vector<uint8_t>(message.begin() + 20, message.begin() + 36)), "d31a8d34648e60db7b86afbc53ef7ec2");
  EXPECT_EQ(hex(icv), "1ae10b594f09e26a7e902ecbd0600691");
  icv[0] ^= 1;
  EXPECT_EQ(ike_zp_decrypt(context, message.data() + 12, buffers, 2, 12, 8, 16), -1);
  icv[0] ^= 1;
  EXPECT_EQ(ike_zp_decrypt(context, message.data() + 12, buffers, 2, 12, 8, 16), 0);
  EXPECT_EQ(std::string(message.begin() + 20, message.end()), text);
  for (uint64_t* h : {&context, &keymat, &raw}) ike_zp_close(h);
}

}  // namespace

namespace {

// ECP 192 to 521, X25519 and X448: the shared secret equals `openssl pkeyutl -derive` on the same keys.
TEST(CryptoAdapter, EcpAndMontgomeryMatchOpensslPkeyutl) {
  if (run("command -v openssl").empty()) GTEST_SKIP() << "no openssl command";
  char folder[] = "/tmp/ike-ecp-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string dir = folder;
  const struct {
    IkeAlgId id;
    const char* genpkey;  // genpkey arguments
    const char* group;    // libcrypto group name, null for X25519 and X448
    const char* type;
  } methods[] = {
      {0x01007200, "-algorithm EC -pkeyopt ec_paramgen_curve:P-192", "P-192", "EC"},
      {0x01007300, "-algorithm EC -pkeyopt ec_paramgen_curve:P-224", "P-224", "EC"},
      {0x01007500, "-algorithm EC -pkeyopt ec_paramgen_curve:P-384", "P-384", "EC"},
      {0x01007600, "-algorithm EC -pkeyopt ec_paramgen_curve:P-521", "P-521", "EC"},
      {0x0100A000, "-algorithm X25519", nullptr, "X25519"},
      {0x0100A100, "-algorithm X448", nullptr, "X448"},
  };
  for (const auto& m : methods) {
    SCOPED_TRACE(m.genpkey);
    const std::string peer_pem = dir + "/peer.pem", ours_pem = dir + "/ours.pem";
    ASSERT_EQ(std::system(("openssl genpkey " + std::string(m.genpkey) + " -out " + peer_pem + " 2>/dev/null").c_str()),
              0);
    uint64_t context = 0, secret = 0;
    ASSERT_EQ(ike_zp_new_dh(0, m.id, 0x1000000, &context), 0);
    uint32_t length = 0;
    ASSERT_EQ(ike_zp_get_public_dh(context, nullptr, &length), 0);
    std::vector<uint8_t> ours(length);
    ASSERT_EQ(ike_zp_get_public_dh(context, ours.data(), &length), 0);
    FILE* f = fopen(peer_pem.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::unique_ptr<EVP_PKEY, PkeyFree> peer(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
    fclose(f);
    ASSERT_TRUE(peer);
    std::vector<uint8_t> theirs(length + 1);
    size_t n = 0;
    EVP_PKEY* pub_key = nullptr;
    if (m.group != nullptr) {
      // The peer's point without its format byte; ours with it.
      ASSERT_EQ(EVP_PKEY_get_octet_string_param(peer.get(), OSSL_PKEY_PARAM_PUB_KEY, theirs.data(), theirs.size(), &n),
                1);
      ASSERT_EQ(n, length + 1u);
      theirs.erase(theirs.begin());
      std::vector<uint8_t> point = {4};
      point.insert(point.end(), ours.begin(), ours.end());
      OSSL_PARAM params[] = {
          OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(m.group), 0),
          OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
          OSSL_PARAM_construct_end()};
      EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
      ASSERT_EQ(EVP_PKEY_fromdata_init(ctx), 1);
      ASSERT_EQ(EVP_PKEY_fromdata(ctx, &pub_key, EVP_PKEY_PUBLIC_KEY, params), 1);
      EVP_PKEY_CTX_free(ctx);
    } else {
      n = theirs.size();
      ASSERT_EQ(EVP_PKEY_get_raw_public_key(peer.get(), theirs.data(), &n), 1);
      theirs.resize(n);
      pub_key = EVP_PKEY_new_raw_public_key_ex(nullptr, m.type, nullptr, ours.data(), ours.size());
      ASSERT_NE(pub_key, nullptr);
    }
    f = fopen(ours_pem.c_str(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(PEM_write_PUBKEY(f, pub_key), 1);
    fclose(f);
    EVP_PKEY_free(pub_key);
    const std::string expected = run("openssl pkeyutl -derive -inkey " + peer_pem + " -peerkey " + ours_pem +
                                     " 2>/dev/null | od -An -v -tx1 | tr -d ' \\n'");
    ASSERT_EQ(ike_zp_derive_dh(context, theirs.data(), static_cast<uint32_t>(theirs.size()), &secret), 0);
    EXPECT_EQ(hex(key_bytes(secret)), expected);
    EXPECT_FALSE(expected.empty());
    ike_zp_close(&secret);
    ike_zp_close(&context);
  }
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
