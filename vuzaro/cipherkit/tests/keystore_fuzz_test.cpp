// Mutation fuzzing of the key store's readers of outside input: the DER reader, the PKCS#8 readers and
// the PFX and container readers. Every input sits in a heap block of exactly its size, so that the
// address sanitizer reports any read past its end.
#include <cipherkit/der_pkcs8.h>
#include <cipherkit/key_container.h>
#include <cipherkit/pfx.h>
#include <gtest/gtest.h>
#include <vt_test/depth.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>

#include "gp_test_env.h"
#include "keystore/keystore_internal.h"
#include "keystore_test_util.h"

using namespace cipherkit;

namespace {

asn_bytes seed_private_key_info() {
  uint8_t key[64];
  std::memset(key, 0x42, sizeof key);
  pkcs8_pki_gost_t pki{2, sizeof key, key};
  asn_bytes der;
  asn_write_pkcs8_pki_gost(pki, der);
  return der;
}

// A PrivateKeyInfo of the export form: parameter set and masked octets.
// A PrivateKeyInfo of the export form: the VuzaroPro-A parameter set and six 32-byte values.
asn_bytes seed_masked_key_info() {
  asn_bytes der = {0x30, 0x81, 0xDD, 0x02, 0x01, 0x00, 0x30, 0x15, 0x06, 0x08, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x01,
                   0x01, 0x01, 0x30, 0x09, 0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01, 0x04, 0x81, 0xC0};
  for (int i = 0; i < 192; ++i) der.push_back(static_cast<uint8_t>(i * 7 + 1));
  return der;
}

asn_bytes seed_envelope() {
  uint8_t salt[32] = {1}, ukm[16] = {2}, data[100] = {3};
  pkcs8_encrypted_pki_gost_t e;
  e.cipher = PBES2_KUZ_CTR_ACPKM;
  e.prf = PBES2_PRF_HMAC_STREEBOG512;
  e.salt = salt;
  e.salt_length = sizeof salt;
  e.iterations = 2000;
  e.iv = ukm;
  e.iv_length = sizeof ukm;
  e.data = data;
  e.data_length = sizeof data;
  asn_bytes der;
  asn_write_pkcs8_encrypted_pki_gost(e, der);
  return der;
}

asn_bytes seed_pfx() {
  pkcs12_easy_t e;
  pkcs12_bag_t cert;
  cert.kind = PFX_BAG_CERT;
  cert.value.assign(40, 0x33);
  cert.friendly_name = {'c', 0, 'e', 0, 'r', 0, 't', 0};
  cert.local_key_id = {1, 2, 3, 4, 5, 6, 7, 8};
  e.plain.push_back(cert);
  pkcs12_bag_t shrouded;
  shrouded.kind = PFX_BAG_SHROUDED;
  shrouded.value = seed_envelope();
  e.plain.push_back(shrouded);
  pkcs12_bag_t key;
  key.kind = PFX_BAG_KEY;
  key.value = seed_private_key_info();
  key.local_key_id = cert.local_key_id;
  e.encrypted.push_back(key);
  kstest::DigestPbe pbe;
  asn_bytes der;
  asn_write_pkcs12_easy(e, &pbe, der);
  return der;
}

asn_bytes seed_container() {
  GPContainerContents c;
  c.user = seed_pfx();
  c.so = seed_pfx();
  std::vector<GPCertIndexEntry> index(2);
  index[0].key_id = 1;
  index[0].certificate.assign(20, 1);
  index[1].key_id = 2;
  c.index = cert_index_write(index);
  return container_join(c);
}

asn_bytes mutate(const asn_bytes& seed, std::mt19937& rng) {
  asn_bytes m = seed;
  int edits = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < edits && !m.empty(); ++i) {
    size_t at = rng() % m.size();
    switch (rng() % 7) {
      case 0:
        m[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        m[at] = static_cast<uint8_t>(rng());
        break;
      case 2: {  // interesting length bytes
        static const uint8_t kLengths[] = {0x00, 0x7F, 0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0xFF};
        m[at] = kLengths[rng() % sizeof kLengths];
        break;
      }
      case 3:
        m.resize(at);
        break;
      case 4:
        m.insert(m.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(rng()));
        break;
      case 5:
        m.erase(m.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      default: {  // duplicate a run
        size_t n = std::min<size_t>(rng() % 16 + 1, m.size() - at);
        asn_bytes run(m.begin() + static_cast<std::ptrdiff_t>(at), m.begin() + static_cast<std::ptrdiff_t>(at + n));
        m.insert(m.begin() + static_cast<std::ptrdiff_t>(rng() % m.size()), run.begin(), run.end());
        break;
      }
    }
  }
  return m;
}

// Walks every element recursively, as a generic reader would.
void walk(const uint8_t* p, size_t n, int depth) {
  asn_cursor_t c(p, n);
  asn_element_t e;
  while (depth < 16 && asn_read_next(asn_tag_t::ANY, c, e)) {
    if (e.start[0] & 0x20) walk(e.content, e.length, depth + 1);
    if (e.start[0] == asn_tag_t::INTEGER) {
      uint32_t v = 0;
      asn_read_uint(e.content, e.length, &v);
    }
  }
}

// `rounds` is the count at full test depth; round 0 is the seed itself.
void fuzz(const asn_bytes& seed, int rounds, const std::function<void(const uint8_t*, size_t)>& target) {
  std::mt19937 rng(static_cast<uint32_t>(seed.size()) * 2654435761u);
  const int n = static_cast<int>(vt_test::cases(static_cast<size_t>(rounds)));
  for (int i = 0; i < n; ++i) {
    asn_bytes m = i == 0 ? seed : mutate(seed, rng);
    std::unique_ptr<uint8_t[]> exact(new uint8_t[m.size() + (m.empty() ? 1 : 0)]);
    if (!m.empty()) std::memcpy(exact.get(), m.data(), m.size());
    target(exact.get(), m.size());
  }
}

}  // namespace

TEST(KeystoreFuzz, DerReader) {
  for (const asn_bytes& seed : {seed_private_key_info(), seed_envelope(), seed_pfx()}) {
    fuzz(seed, 20000, [](const uint8_t* p, size_t n) {
      size_t len;
      asn1_read_tag_(asn_tag_t::ANY, p, n, &len);
      walk(p, n, 0);
    });
  }
}

TEST(KeystoreFuzz, Pkcs8Readers) {
  fuzz(seed_private_key_info(), 20000, [](const uint8_t* p, size_t n) {
    asn_pkcs8_priv_key_info_t info;
    asn_read_pkcs8_priv_key_info(p, n, info);
    pkcs8_pki_gost_t pki;
    if (asn_read_pkcs8_pki_gost(p, n, pki)) {
      ASSERT_LE(pki.key + pki.key_length, p + n);
    }
  });
  fuzz(seed_envelope(), 20000, [](const uint8_t* p, size_t n) {
    pkcs8_encrypted_pki_gost_t e;
    if (asn_read_pkcs8_encrypted_pki_gost(p, n, e)) {
      ASSERT_LE(e.data + e.data_length, p + n);
      ASSERT_LE(e.iv + e.iv_length, p + n);
      ASSERT_GT(e.iterations, 0u);
    }
    asn_cursor_t c(p, n);
    asn_alg_octets_t alg;
    asn_read_alg_octets(c, alg);
  });
  // The import's reader of the decrypted key: curve, parameter set and masks (the curves need GPInit).
  gptest::init();
  uint8_t d[64];
  uint32_t curve = 0, hash = 0;
  asn_bytes masked = seed_masked_key_info();
  ASSERT_EQ(pkcs8_read_key_info(masked.data(), masked.size(), d, curve, hash), static_cast<GPStatus>(GP_OK));
  EXPECT_EQ(curve, 0u);
  for (const asn_bytes& seed : {masked, seed_private_key_info()}) {
    fuzz(seed, 20000, [](const uint8_t* p, size_t n) {
      uint8_t key_out[64];
      uint32_t read_curve = 0, read_hash = 0;
      pkcs8_read_key_info(p, n, key_out, read_curve, read_hash);
    });
  }
}

TEST(KeystoreFuzz, PfxAndContainerReaders) {
  fuzz(seed_pfx(), 20000, [](const uint8_t* p, size_t n) {
    VuzaroPFXNull null_pbe;
    pkcs12_easy_t a;
    asn_read_pkcs12_easy(p, n, &null_pbe, a);
    // The test protection decrypts, so the encrypted contents are parsed as well.
    kstest::DigestPbe pbe;
    pkcs12_easy_t b;
    asn_read_pkcs12_easy(p, n, &pbe, b);
  });
  fuzz(seed_container(), 5000, [](const uint8_t* p, size_t n) {
    asn_bytes file(p, p + n);
    container_is_valid(file);
    GPContainerContents c;
    if (container_split(file, c)) cert_index_parse(c.index.data(), c.index.size());
  });
}
