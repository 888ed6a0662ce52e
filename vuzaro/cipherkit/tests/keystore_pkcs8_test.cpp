// Password-protected PKCS#8 export and import: round trips on every curve, the refusals, and keys
// exchanged with OpenSSL's GOST engine in both directions.
#include <cipherkit/bignum.h>
#include <cipherkit/der_pkcs8.h>
#include <cipherkit/ec.h>
#include <cipherkit/gp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "engine/bytes.h"

#include "gp_test_env.h"
#include "keystore_test_util.h"
#include "test_util.h"

using namespace cipherkit;

namespace {

// Takes key pairs out through GPExportKeyPkcs8 and back in through GPImportPkcs8Key, and checks
// what is accepted, what is refused and with which status. Good envelopes come from the exporter
// or from OpenSSL; bad ones are made by altering one decoded field, or by encrypting a hand-built
// PrivateKeyInfo so that a chosen private value reaches the importer. Two handles are mostly
// compared by signing with one and verifying with the other, since repeated exports of one key
// differ in their bytes. The fixture supplies a new provider for each test, and storing into the
// container needs a user login on it first.
const std::string kPass = "export passphrase";
const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
uint32_t n32(const std::string& s) { return static_cast<uint32_t>(s.size()); }

// Walks the length protocol in full: a null buffer yields the size, a buffer one byte short gives
// GP_ERR_MORE_DATA and writes the needed size back, and the exact size succeeds. This relies on
// the size staying the same from call to call for one key and passphrase, although the contents
// are randomised.
asn_bytes export_key(GPKeyHandle* key, const std::string& pass = kPass) {
  uint32_t size = 0;
  EXPECT_EQ(GPExportKeyPkcs8(key, u8(pass), n32(pass), nullptr, &size), static_cast<GPStatus>(GP_OK));
  asn_bytes out(size);
  uint32_t short_size = size - 1;
  EXPECT_EQ(GPExportKeyPkcs8(key, u8(pass), n32(pass), out.data(), &short_size),
            static_cast<GPStatus>(GP_ERR_MORE_DATA));
  EXPECT_EQ(short_size, size);
  uint32_t length = size;
  EXPECT_EQ(GPExportKeyPkcs8(key, u8(pass), n32(pass), out.data(), &length), static_cast<GPStatus>(GP_OK));
  EXPECT_EQ(length, size);
  return out;
}

// With stored 0 the result is a GP_KIND_PAIR handle; with 1 it is a GP_KIND_STORED one, which
// takes a user session.
GPStatus import_key(GPProvHandle p, const asn_bytes& der, GPKeyHandle** out, const std::string& pass = kPass,
                    uint32_t stored = 0) {
  return GPImportPkcs8Key(p, der.data(), static_cast<uint32_t>(der.size()), stored, 1, u8(pass), n32(pass), out);
}

// A signature made with `signer` verifies under `verifier`'s public key: both hold the same private key.
void expect_same_key(GPProvHandle p, GPKeyHandle* signer, GPKeyHandle* verifier, uint32_t hash_alg) {
  // The hash must suit the key size: Streebog-256 for 256-bit pairs and Streebog-512 for 512-bit
  // ones. The verifier must carry a public key, so an imported pair, which has none, goes in as
  // the signer.
  GPHashHandle h = nullptr;
  ASSERT_EQ(GPCreateHash(p, hash_alg, nullptr, &h), static_cast<GPStatus>(GP_OK));
  const std::string msg = "message";
  ASSERT_EQ(GPHashData(h, u8(msg), n32(msg)), static_cast<GPStatus>(GP_OK));
  // A 512-bit signature is two 64-byte numbers, which fills the 128 bytes exactly; a 256-bit one
  // takes 64. GPSignHash receives the capacity in sig_len and leaves the real length there for the
  // verification.
  uint8_t sig[128];
  uint32_t sig_len = sizeof sig;
  ASSERT_EQ(GPSignHash(h, signer, sig, &sig_len), static_cast<GPStatus>(GP_OK));
  // The same hash object serves both calls, so signing has to leave it usable for verifying.
  EXPECT_EQ(GPVerifySignature(h, verifier, sig, sig_len), static_cast<GPStatus>(GP_OK));
  GPDestroyHash(h);
}

// Re-encodes an envelope with one field changed.
asn_bytes reencode(const asn_bytes& der, const std::function<void(pkcs8_encrypted_pki_gost_t&)>& change) {
  // Decoding, changing and writing again builds the enclosing lengths anew, so the importer meets
  // one wrong value and not a broken outer structure.
  pkcs8_encrypted_pki_gost_t env;
  EXPECT_TRUE(asn_read_pkcs8_encrypted_pki_gost(der.data(), der.size(), env));
  change(env);
  asn_bytes out;
  asn_write_pkcs8_encrypted_pki_gost(env, out);
  return out;
}

// The raw private-key octets of an unencrypted PrivateKeyInfo as the GOST engine writes it.
asn_bytes raw_key_of(const std::string& der_file) {
  asn_bytes der = kstest::read_file(der_file);
  asn_pkcs8_priv_key_info_t info;
  // An unreadable file gives an empty result, so a caller comparing two results must first check
  // that one is not empty.
  if (!asn_read_pkcs8_priv_key_info(der.data(), der.size(), info)) return {};
  return asn_bytes(info.key, info.key + info.key_length);
}

// The tc26 512-bit set C (context 8), whose order is below 2^511.
const uint8_t kTc26Set512C[] = {0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x03};

// An envelope under kPass around a PrivateKeyInfo in the unmasked form: OCTET STRING { OCTET STRING { d } },
// d little-endian. Without a parameter set the 512-bit key OID means context 6 and the 256-bit one context 3.
asn_bytes unmasked_envelope(GPProvHandle p, bool is512, const asn_bytes& d_le, bool set_512c = false) {
  static const uint8_t kVersion0[] = {0x02, 0x01, 0x00};
  asn_tlv<32> alg(asn_tag_t::SEQUENCE);
  // One length serves both OIDs, which is right only while the 256-bit and 512-bit key OIDs are
  // equally long.
  alg.append(
      asn_tlv<12>(asn_tag_t::OID, is512 ? oid::kGost2012Key512 : oid::kGost2012Key256, sizeof oid::kGost2012Key256));
  if (set_512c) {
    asn_tlv<16> params(asn_tag_t::SEQUENCE);
    params.append(asn_tlv<12>(asn_tag_t::OID, kTc26Set512C, sizeof kTc26Set512C));
    alg.append(params);
  }
  // With a 64-byte d the inner OCTET STRING takes 66 bytes and the outer one 68, as both lengths
  // fit in one length byte.
  asn_tlv<80> key(asn_tag_t::OCTET_STRING);
  key.append(asn_tlv<72>(asn_tag_t::OCTET_STRING, d_le));
  asn_tlv<128> pki(asn_tag_t::SEQUENCE);
  pki.append(kVersion0, sizeof kVersion0);
  pki.append(alg);
  pki.append(key);
  asn_bytes data;
  pki.append_to(data);

  // Constant values are enough here: what matters is that the envelope and the key derivation
  // below use the same ones.
  uint8_t salt[32], ukm[16];
  std::memset(salt, 0x11, sizeof salt);
  std::memset(ukm, 0x22, sizeof ukm);
  pkcs8_encrypted_pki_gost_t env;
  env.cipher = PBES2_KUZ_CTR_ACPKM;
  env.prf = PBES2_PRF_HMAC_STREEBOG512;
  env.salt = salt;
  env.salt_length = sizeof salt;
  env.iterations = 2000;
  env.iv = ukm;
  env.iv_length = sizeof ukm;
  GPKeyHandle* k = nullptr;
  EXPECT_EQ(
      GPDeriveKeyPBKDF2(p, GP_CIPHER_KUZNYECHIK, u8(kPass), n32(kPass), salt, sizeof salt, env.iterations, 32, 0, &k),
      static_cast<GPStatus>(GP_OK));
  // Mode, UKM and section size must agree with what the importer sets up for this cipher, or it
  // would decrypt to noise. The data is far shorter than one section, so the key does not change
  // midway.
  const uint32_t mode = GP_KEYMODE_CTR_ACPKM, section = 262144;
  EXPECT_EQ(GPSetKeyParam(k, KP_Mode, &mode), static_cast<GPStatus>(GP_OK));
  EXPECT_EQ(GPSetKeyParam(k, KP_IV, ukm), static_cast<GPStatus>(GP_OK));
  EXPECT_EQ(GPSetKeyParam(k, KP_SectionSize, &section), static_cast<GPStatus>(GP_OK));
  // Counter mode adds no padding, so the data is encrypted in place and data.size() is still the
  // right length afterwards.
  uint32_t n = static_cast<uint32_t>(data.size());
  EXPECT_EQ(GPEncrypt(k, 1, data.data(), &n), static_cast<GPStatus>(GP_OK));
  GPDestroyKey(k);
  // The envelope only refers to data, salt and ukm, so it has to be written out before the buffer
  // is wiped.
  env.data = data.data();
  env.data_length = data.size();
  asn_bytes out;
  asn_write_pkcs8_encrypted_pki_gost(env, out);
  secure_wipe(data.data(), data.size());
  return out;
}

// The subgroup order of a curve context times factor (1 or 2), little-endian in L bytes.
asn_bytes order_times(uint32_t curve, uint32_t factor) {
  const ec_context_t* X = gp_curve_context(static_cast<int>(curve));
  uint32_t v[kBnMaxWords] = {};
  bn_copy(v, X->q.m, X->q.n);
  // Doubling suits only an order below 2^511, such as that of context 8; a larger 512-bit order
  // would carry out of the top word, and the sum would no longer be 2q.
  if (factor == 2) {
    EXPECT_EQ(bn_add(v, v, v, X->q.n), 0u);  // 2q still fits in L bytes
  }
  asn_bytes le(4 * X->q.n);
  // Byte i comes from word i / 4, lowest byte first: i = 5 takes v[1] shifted right by 8.
  for (size_t i = 0; i < le.size(); ++i) le[i] = static_cast<uint8_t>(v[i / 4] >> (8 * (i % 4)));
  return le;
}

// The library must be initialised before a provider is created, hence the order in SetUp.
class KeystorePkcs8 : public ::testing::Test {
protected:
  void SetUp() override {
    gptest::init();
    provider_ = std::make_unique<gptest::Provider>();
  }
  GPProvHandle p() const { return *provider_; }
  std::unique_ptr<gptest::Provider> provider_;
};

}  // namespace

TEST_F(KeystorePkcs8, RoundTripOnEveryCurve) {
  // The curve is the context the generator should choose: the alternative flag turns 5 into 3 for
  // 256-bit pairs and 8 into 6 for 512-bit ones.
  struct Case {
    int32_t alg;
    uint32_t flags;
    uint32_t curve;
    uint32_t hash;
  } cases[] = {
      {GP_KEYPAIR_GOST2012_256, 0, 5, GP_HASH_STREEBOG256},
      {GP_KEYPAIR_GOST2012_256, GP_KEYPAIR_ALT_PARAMSET, 3, GP_HASH_STREEBOG256},
      {GP_KEYPAIR_GOST2012_512, 0, 8, GP_HASH_STREEBOG512},
      {GP_KEYPAIR_GOST2012_512, GP_KEYPAIR_ALT_PARAMSET, 6, GP_HASH_STREEBOG512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.curve);
    GPKeyHandle* original = nullptr;
    ASSERT_EQ(GPGenKeyPair(p(), c.alg, c.flags, &original), static_cast<GPStatus>(GP_OK));
    ASSERT_EQ(gp_pair(original)->curve, c.curve);
    asn_bytes der = export_key(original);

    // An independent parser confirms the algorithm identifiers; without OpenSSL the round trip
    // below still runs.
    if (kstest::have_openssl()) {
      std::string f = gptest::root() + "/key.p8";
      kstest::write_file(f, der);
      std::string parsed = kstest::asn1parse_deep(f);
      for (const char* name : {"PBES2", "PBKDF2", "HMAC GOST 34.11-2012 512 bit", "kuznyechik-ctr-acpkm"}) {
        EXPECT_NE(parsed.find(name), std::string::npos) << name << "\n" << parsed;
      }
      EXPECT_EQ(parsed.find("Error"), std::string::npos) << parsed;
    }

    GPKeyHandle* imported = nullptr;
    ASSERT_EQ(import_key(p(), der, &imported), static_cast<GPStatus>(GP_OK));
    EXPECT_EQ(imported->kind, static_cast<uint32_t>(GP_KIND_PAIR));
    EXPECT_EQ(gp_pair(imported)->curve, c.curve);  // the parameter set came along
    // The import does not fill in a public key, which is why the original does the verifying
    // below.
    EXPECT_EQ(gp_pair(imported)->public_length, 0u);
    expect_same_key(p(), imported, original, c.hash);

    // A second export of the imported key (fresh masks and salts) brings back the same key again.
    asn_bytes again = export_key(imported);
    EXPECT_NE(again, der);
    GPKeyHandle* twice = nullptr;
    ASSERT_EQ(import_key(p(), again, &twice), static_cast<GPStatus>(GP_OK));
    expect_same_key(p(), twice, original, c.hash);

    GPKeyHandle* none = nullptr;
    // This cipher suite carries no MAC, so a wrong passphrase has no status of its own and is
    // reported like malformed input.
    EXPECT_EQ(import_key(p(), der, &none, "wrong passphrase"), static_cast<GPStatus>(GP_ERR_INVALID_ARG));
    EXPECT_EQ(none, nullptr);
    for (GPKeyHandle* k : {original, imported, twice}) GPDestroyKey(k);
  }
}

TEST_F(KeystorePkcs8, Refusals) {
  GPKeyHandle* k2001 = nullptr;
  ASSERT_EQ(GPGenKeyPair(p(), GP_KEYPAIR_GOST2001, 0, &k2001), static_cast<GPStatus>(GP_OK));
  uint32_t size = 0;
  EXPECT_EQ(GPExportKeyPkcs8(k2001, u8(kPass), n32(kPass), nullptr, &size),
            static_cast<GPStatus>(GP_ERR_INVALID_HANDLE));
  // The key type is unacceptable here too, but the missing size pointer is reported first.
  EXPECT_EQ(GPExportKeyPkcs8(k2001, u8(kPass), n32(kPass), nullptr, nullptr),
            static_cast<GPStatus>(GP_ERR_INVALID_ARG));
  GPDestroyKey(k2001);
  GPKeyHandle* secret = nullptr;
  ASSERT_EQ(GPGenKey(p(), GP_CIPHER_KUZNYECHIK, &secret), static_cast<GPStatus>(GP_OK));
  EXPECT_EQ(GPExportKeyPkcs8(secret, u8(kPass), n32(kPass), nullptr, &size),
            static_cast<GPStatus>(GP_ERR_INVALID_HANDLE));
  GPDestroyKey(secret);

  GPKeyHandle* key = nullptr;
  ASSERT_EQ(GPGenKeyPair(p(), GP_KEYPAIR_GOST2012_256, 0, &key), static_cast<GPStatus>(GP_OK));
  asn_bytes der = export_key(key);
  GPDestroyKey(key);

  // Each change is applied to a fresh decoding of der, so the cases do not add up.
  struct Case {
    const char* what;
    std::function<void(pkcs8_encrypted_pki_gost_t&)> change;
    GPStatus status;
  } cases[] = {
      {"Kuznyechik OMAC", [](auto& e) { e.cipher = PBES2_KUZ_CTR_ACPKM_OMAC; }, GP_ERR_INVALID_ARG},
      {"Magma OMAC",
       [](auto& e) {
         e.cipher = PBES2_MAGMA_CTR_ACPKM_OMAC;
         // The UKM length is set to the one Magma uses, so that the refusal is owed to the cipher
         // and not to the length.
         e.iv_length = 12;
       },
       GP_ERR_INVALID_ARG},
      {"GOST 28147-89",
       [](auto& e) {
         e.cipher = PBES2_GOST89;
         e.iv_length = 8;
       },
       GP_ERR_INVALID_ARG},
      {"12-byte Kuznyechik UKM", [](auto& e) { e.iv_length = 12; }, GP_ERR_INVALID_ARG},
      {"Magma with a 16-byte UKM", [](auto& e) { e.cipher = PBES2_MAGMA_CTR_ACPKM; }, GP_ERR_INVALID_ARG},
      {"PRF HMAC GOST R 34.11-94", [](auto& e) { e.prf = PBES2_PRF_HMAC_GOST94; }, GP_ERR_UNSUPPORTED},
      {"cut data", [](auto& e) { e.data_length -= 1; }, GP_ERR_INVALID_ARG},
  };
  for (const auto& c : cases) {
    GPKeyHandle* out = nullptr;
    EXPECT_EQ(import_key(p(), reencode(der, c.change), &out), c.status) << c.what;
    EXPECT_EQ(out, nullptr) << c.what;
  }
  GPKeyHandle* out = nullptr;
  asn_bytes junk = {0x30, 0x03, 0x02, 0x01, 0x00};
  EXPECT_EQ(import_key(p(), junk, &out), static_cast<GPStatus>(GP_ERR_INVALID_ARG));
  EXPECT_EQ(GPImportPkcs8Key(p(), nullptr, 0, 0, 0, nullptr, 0, &out), static_cast<GPStatus>(GP_ERR_INVALID_ARG));
  // The null provider is reported ahead of the truncated length and the missing passphrase.
  EXPECT_EQ(GPImportPkcs8Key(nullptr, der.data(), 10, 0, 0, nullptr, 0, &out),
            static_cast<GPStatus>(GP_ERR_INVALID_HANDLE));

  // A stored import without a user session fails and leaves nothing in the container.
  EXPECT_EQ(import_key(p(), der, &out, kPass, 1), static_cast<GPStatus>(GP_ERR_FAILED));
  EXPECT_EQ(out, nullptr);
  GPKeyHandle* listed = nullptr;
  // Listing needs no login, so an empty container can be told from an inaccessible one.
  EXPECT_EQ(GPEnumKeys(p(), nullptr, &listed), static_cast<GPStatus>(GP_ERR_NO_MORE_OBJECTS));
}

// A key given in the unmasked form must lie in 1..q-1: q itself (or 2q) would be a key of 0 in effect.
TEST_F(KeystorePkcs8, UnmaskedKeyOutsideTheOrderIsRefused) {
  struct Case {
    bool is512;
    uint32_t curve;
    uint32_t factor;
  } cases[] = {{true, 8, 1}, {true, 8, 2}, {true, 6, 1}, {false, 3, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "curve " << c.curve << " times " << c.factor);
    // Only context 8 needs its parameter set named; 6 and 3 are what the importer assumes when
    // none is given.
    const asn_bytes envelope = unmasked_envelope(p(), c.is512, order_times(c.curve, c.factor), c.curve == 8);
    // No user is logged in, and a valid key with stored 1 would end in GP_ERR_FAILED. Getting
    // GP_ERR_INVALID_ARG in both rounds shows that the range is checked before the container is
    // involved.
    for (uint32_t stored : {0u, 1u}) {
      GPKeyHandle* out = nullptr;
      EXPECT_EQ(import_key(p(), envelope, &out, kPass, stored), static_cast<GPStatus>(GP_ERR_INVALID_ARG));
      EXPECT_EQ(out, nullptr);
      if (out) GPDestroyKey(out);
    }
  }
  GPKeyHandle* out = nullptr;
  // Zero is the lower end of the range; a test for d below q alone would let it through.
  EXPECT_EQ(import_key(p(), unmasked_envelope(p(), true, asn_bytes(64, 0)), &out),
            static_cast<GPStatus>(GP_ERR_INVALID_ARG));
  EXPECT_EQ(out, nullptr);

  // A valid key in the same form imports and signs as the original.
  GPKeyHandle* original = nullptr;
  // The alternative parameter set is required, because an envelope without a set is read as
  // context 6.
  ASSERT_EQ(GPGenKeyPair(p(), GP_KEYPAIR_GOST2012_512, GP_KEYPAIR_ALT_PARAMSET, &original),
            static_cast<GPStatus>(GP_OK));
  ASSERT_EQ(gp_pair(original)->curve, 6u);
  asn_bytes d(64);
  gp_pair_plain_private(gp_pair(original), d.data());
  // The plain private key comes out most significant byte first, while the unmasked form wants it
  // little-endian.
  std::reverse(d.begin(), d.end());
  GPKeyHandle* imported = nullptr;
  ASSERT_EQ(import_key(p(), unmasked_envelope(p(), true, d), &imported), static_cast<GPStatus>(GP_OK));
  secure_wipe(d.data(), d.size());
  EXPECT_EQ(gp_pair(imported)->curve, 6u);
  expect_same_key(p(), imported, original, GP_HASH_STREEBOG512);
  GPDestroyKey(imported);
  GPDestroyKey(original);
}

TEST_F(KeystorePkcs8, StoredPairExportsAfterUserLogin) {
  const std::string pin = "90817263";  // the default container's user passphrase
  ASSERT_EQ(GPStorageLogin(p(), GP_ROLE_USER, u8(pin), n32(pin)), static_cast<GPStatus>(GP_OK));
  GPKeyHandle* stored = nullptr;
  ASSERT_EQ(GPGenKeyPair(p(), GP_KEYPAIR_STORED_GOST2012_512, 0, &stored), static_cast<GPStatus>(GP_OK));
  asn_bytes der = export_key(stored);
  GPKeyHandle* back = nullptr;
  // The same stored import that Refusals sees fail succeeds here because of the user session.
  ASSERT_EQ(import_key(p(), der, &back, kPass, 1), static_cast<GPStatus>(GP_OK));
  EXPECT_EQ(back->kind, static_cast<uint32_t>(GP_KIND_STORED));
  expect_same_key(p(), back, stored, GP_HASH_STREEBOG512);
  GPStorageLogout(p(), GP_ROLE_USER);
  uint32_t size = 0;
  // The handle outlives the logout, but even the size query, which returns no key data, is refused
  // without a session.
  EXPECT_EQ(GPExportKeyPkcs8(stored, u8(kPass), n32(kPass), nullptr, &size),
            static_cast<GPStatus>(GP_ERR_NOT_LOGGED_IN));
  GPDestroyKey(stored);
  GPDestroyKey(back);
}

// Keys made by the GOST engine import, and come back to it unchanged after our export.
TEST_F(KeystorePkcs8, KeysExchangedWithOpenSslGostEngine) {
  if (!kstest::have_gost_engine()) GTEST_SKIP() << "OpenSSL GOST engine not installed";
  struct Case {
    const char* algorithm;
    const char* paramset;
    const char* cipher;
    uint32_t curve;
  } cases[] = {
      // Every curve context that has a parameter set: 0 to 8.
      {"gost2012_256", "A", "kuznyechik-ctr-acpkm", 0},  {"gost2012_256", "B", "kuznyechik-ctr-acpkm", 1},
      {"gost2012_256", "C", "kuznyechik-ctr-acpkm", 2},  {"gost2012_256", "XA", "magma-ctr-acpkm", 3},
      {"gost2012_256", "XB", "kuznyechik-ctr-acpkm", 4}, {"gost2012_256", "TCA", "kuznyechik-ctr-acpkm", 5},
      {"gost2012_512", "A", "kuznyechik-ctr-acpkm", 6},  {"gost2012_512", "B", "kuznyechik-ctr-acpkm", 7},
      {"gost2012_512", "C", "magma-ctr-acpkm", 8},
  };
  const std::string dir = gptest::root() + "/";
  const std::string engine_pass = "engine pass";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.algorithm) + " " + c.paramset);
    // The engine's key exists as PEM, as plain DER for reference and as the encrypted file to
    // import; ours.p8 and back.der carry it the other way.
    std::string key = dir + "k.pem", plain = dir + "k.der", enc = dir + "k.p8", ours = dir + "ours.p8",
                back = dir + "back.der";
    kstest::run(std::string("openssl genpkey -engine gost -algorithm ") + c.algorithm +
                " -pkeyopt paramset:" + c.paramset + " -out " + key + " 2>&1");
    kstest::run("openssl pkcs8 -topk8 -nocrypt -engine gost -in " + key + " -outform DER -out " + plain + " 2>&1");
    // The PRF is named explicitly because the importer does not take every one: HMAC GOST R
    // 34.11-94 ends in GP_ERR_UNSUPPORTED. The quotes keep the space in the passphrase from
    // splitting the argument.
    kstest::run("openssl pkcs8 -topk8 -engine gost -in " + key + " -v2 " + c.cipher +
                " -v2prf id-tc26-hmac-gost-3411-2012-512 -passout pass:'" + engine_pass + "' -outform DER -out " + enc +
                " 2>&1");
    asn_bytes original = raw_key_of(plain);
    // Without this check, two failed reads would compare equal at the end and the case would pass.
    ASSERT_FALSE(original.empty());
    GPKeyHandle* imported = nullptr;
    ASSERT_EQ(import_key(p(), kstest::read_file(enc), &imported, engine_pass), static_cast<GPStatus>(GP_OK));
    EXPECT_EQ(gp_pair(imported)->curve, c.curve);
    kstest::write_file(ours, export_key(imported));
    std::string out = kstest::run("openssl pkcs8 -engine gost -inform DER -in " + ours + " -passin pass:'" + kPass +
                                  "' -outform DER -out " + back + " 2>&1");
    // Raw octets can be compared here, unlike two of our exports, because both files were written
    // unencrypted by the engine.
    EXPECT_EQ(raw_key_of(back), original) << out;
    GPDestroyKey(imported);
  }
}
