// The GOST PKCS#12 MAC: HMAC and PBKDF2 over GOST R 34.11-2012 (512) against published vectors, openssl's
// HMAC with the GOST engine, and a plain PBKDF2 written from the definition.
#include <pkistore/pkcs12_gost_mac.h>

#include "pki_fixture.h"

#include <cipherutil/gost34_11_2012.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <vt_test/depth.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>
#include <span>

#include <wire/hex.h>

namespace {

using namespace CM;
using pki_test::run;

// Checks the GOST HMAC, the PBKDF2 built on it and the PKCS#12 MAC built on both, against fixed
// expected strings, a second computation inside the tests and the output of the openssl command.
// Results are compared as lower-case hex text, so a failed check prints digits that can be read.
// The plain derivation further down calls the HMAC under test, so it proves the chaining of blocks
// and steps, while the HMAC itself rests on its own vector and engine tests. The last tests use
// the MAC function to drive the checker and writer classes through their status codes and salts.
std::string hex(const uint8_t* p, size_t n) { return wire::to_hex(std::span<const uint8_t>(p, n)); }

// Takes two digits at a time, so "0126" gives the bytes 0x01 and 0x26. Writing the bound as i + 1
// < size avoids an unsigned underflow on an empty string and drops an odd last digit.
std::vector<uint8_t> unhex(const std::string& s) {
  std::vector<uint8_t> v;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    v.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  }
  return v;
}

TEST(GostMac, HmacExampleOfRfc7836) {
  std::vector<uint8_t> key = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  std::vector<uint8_t> data = unhex("0126bdb87800af214341456563780100");
  uint8_t out[64];
  Pkcs12GostHmac(key.data(), key.size(), data.data(), data.size(), out);
  EXPECT_EQ(hex(out, 64),
            "a59bab22ecae19c65fbde6e5f4e9f5d8549d31f037f9df9b905500e171923a773d5f1530f2ed7e964cb2eedc29e9ad2f3afe93b2"
            "814f79f5000ffc0366c251e6");
}

TEST(GostMac, Pbkdf2VectorsOfRfc9337) {
  struct Case {
    const char* password;
    // Lengths are passed on their own because the last case has zero bytes inside its texts:
    // strlen would see 4 characters of the 9 in its password.
    size_t passwordLen;
    const char* salt;
    size_t saltLen;
    uint32_t iterations;
    // The 100-byte case needs two 64-byte blocks, the second cut to 36 bytes, which the 64-byte
    // cases cannot show.
    size_t outLen;
    const char* expect;
  } cases[] = {
      {"password", 8, "salt", 4, 1, 64,
       "64770af7f748c3b1c9ac831dbcfd85c26111b30a8a657ddc3056b80ca73e040d2854fd36811f6d825cc4ab66ec0a68a490a9e5cf"
       "5156b3a2b7eecddbf9a16b47"},
      {"password", 8, "salt", 4, 2, 64,
       "5a585bafdfbb6e8830d6d68aa3b43ac00d2e4aebce01c9b31c2caed56f0236d4d34b2b8fbd2c4e89d54d46f50e47d45bbac30157"
       "1743119e8d3c42ba66d348de"},
      {"password", 8, "salt", 4, 4096, 64,
       "e52deb9a2d2aaff4e2ac9d47a41f34c20376591c67807f0477e32549dc341bc7867c09841b6d58e29d0347c996301d55df0d34e4"
       "7cf68f4e3c2cdaf1d9ab86c3"},
      {"passwordPASSWORDpassword", 24, "saltSALTsaltSALTsaltSALTsaltSALTsalt", 36, 4096, 100,
       "b2d8f1245fc4d29274802057e4b54e0a0753aa22fc53760b301cf008679e58fe4bee9addcae99ba2b0b20f431a9c5e50f395c89387d0"
       "945aedeca6eb4015dfc2bd2421ee9bb71183ba882ceebfef259f33f9e27dc6178cb89dc37428cf9cc52a2baa2d3a"},
      {"pass\0word", 9, "sa\0lt", 5, 4096, 64,
       "50df062885b69801a3c10248eb0a27ab6e522ffeb20c991c660f001475d73a4e167f782c18e97e92976d9c1d970831ea78ccb879f6"
       "7068cdac1910740844e830"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.iterations);
    std::vector<uint8_t> out(c.outLen);
    Pkcs12GostPbkdf2(c.password, c.passwordLen, c.salt, c.saltLen, c.iterations, out.size(), out.data());
    EXPECT_EQ(hex(out.data(), out.size()), c.expect);
  }
}

// PBKDF2 straight from its definition, one HMAC per step.
std::vector<uint8_t> plainPbkdf2(const std::string& pass, const std::string& salt, uint32_t iterations, size_t n) {
  std::vector<uint8_t> out;
  // Blocks are numbered from 1, and the loop adds one per 64 bytes still wanted: n = 100 takes
  // two, n = 0 takes none.
  for (uint32_t block = 1; out.size() < n; ++block) {
    std::string first = salt;
    // The block number follows the salt as four bytes, highest first, so block 1 appends 00 00 00
    // 01.
    first += {char(block >> 24), char(block >> 16), char(block >> 8), char(block)};
    uint8_t u[64], t[64];
    Pkcs12GostHmac(pass.data(), pass.size(), first.data(), first.size(), u);
    std::copy(u, u + 64, t);
    // The HMAC above already counts as the first iteration, so this runs iterations - 1 times;
    // with a count of 1 the block is that first HMAC unchanged.
    for (uint32_t i = 1; i < iterations; ++i) {
      uint8_t next[64];
      // The result goes to its own buffer because u is still the input of this call.
      Pkcs12GostHmac(pass.data(), pass.size(), u, 64, next);
      std::copy(next, next + 64, u);
      for (int j = 0; j < 64; ++j) {
        t[j] ^= u[j];
      }
    }
    // The last block is cut to what is missing: for n = 100 the first pass adds 64 bytes and the
    // second min(64, 36) = 36. The loop condition keeps the subtraction above zero.
    out.insert(out.end(), t, t + std::min<size_t>(64, n - out.size()));
  }
  return out;
}

TEST(GostMac, Pbkdf2AgreesWithThePlainDefinition) {
  // A fixed seed repeats the same inputs on every run, so a failure can be reproduced.
  std::mt19937 rng(7);
  for (size_t i = 0; i < vt_test::cases(300); ++i) {
    // Passwords of 0 to 63 bytes stay below the 64-byte HMAC block, which leaves longer ones to
    // the next test; salts of up to 139 bytes run over more than two blocks.
    std::string pass(rng() % 64, '\0'), salt(rng() % 140, '\0');
    for (char& c : pass) {
      c = char(rng());
    }
    for (char& c : salt) {
      c = char(rng());
    }
    uint32_t iterations = 1 + rng() % 5;
    // Lengths of 1 to 200 bytes cover one to four blocks, 200 being 3 * 64 + 8, with most of them
    // ending inside a block.
    size_t n = 1 + rng() % 200;
    std::vector<uint8_t> got(n);
    Pkcs12GostPbkdf2(pass.data(), pass.size(), salt.data(), salt.size(), iterations, n, got.data());
    EXPECT_EQ(got, plainPbkdf2(pass, salt, iterations, n));
  }
}

TEST(GostMac, LongPasswordIsReplacedByItsDigestAndEmptyPasswordWorks) {
  // HMAC digests a key longer than its 64-byte block first. The 100-byte password must therefore
  // derive the same bytes as its own 64-byte digest, which fills the block exactly and is not
  // digested again.
  std::string longPass(100, 'p');
  uint8_t digest[64];
  gost_34_11_2012(longPass.data(), longPass.size(), digest, 512);
  uint8_t a[96], b[96];
  Pkcs12GostPbkdf2(longPass.data(), longPass.size(), "salt", 4, 3, sizeof a, a);
  Pkcs12GostPbkdf2(digest, sizeof digest, "salt", 4, 3, sizeof b, b);
  EXPECT_EQ(hex(a, 96), hex(b, 96));

  uint8_t mac1[64], mac2[64];
  // A null password and an empty one must give the same MAC, and the return value is the MAC's
  // length in bytes.
  EXPECT_EQ(Pkcs12GostMac("data", 4, "", "12345678", 8, 10, mac1), 64u);
  EXPECT_EQ(Pkcs12GostMac("data", 4, nullptr, "12345678", 8, 10, mac2), 64u);
  EXPECT_EQ(hex(mac1, 64), hex(mac2, 64));
  // The MAC is the HMAC under the last 32 of 96 derived bytes.
  uint8_t k[96], expect[64];
  // The 96 bytes are one full block and half of the next, so the MAC key at offset 64 is the first
  // half of block two.
  Pkcs12GostPbkdf2("secret", 6, "12345678", 8, 10, sizeof k, k);
  Pkcs12GostHmac(k + 64, 32, "data", 4, expect);
  Pkcs12GostMac("data", 4, "secret", "12345678", 8, 10, mac1);
  EXPECT_EQ(hex(mac1, 64), hex(expect, 64));
}

TEST(GostMac, HmacAgreesWithOpensslGostEngine) {
  if (run("openssl engine gost -t").find("available") == std::string::npos) {
    GTEST_SKIP() << "no GOST engine";
  }
  std::mt19937 rng(11);
  for (size_t i = 0; i < vt_test::cases(40, 4); ++i) {
    // The key has at least one byte because the command line takes it as hexkey: text, and at most
    // 64, so it is not digested first. The data may be empty.
    std::string key(1 + rng() % 64, '\0'), data(rng() % 300, '\0');
    for (char& c : key) {
      c = char(rng());
    }
    for (char& c : data) {
      c = char(rng());
    }
    uint8_t out[64];
    Pkcs12GostHmac(key.data(), key.size(), data.data(), data.size(), out);
    // The data travels as hex and xxd turns it back into bytes, since raw random bytes could hold
    // zeros or quotes that a shell command cannot carry.
    std::string cmd = "printf '" + hex(reinterpret_cast<const uint8_t*>(data.data()), data.size()) +
                      "' | xxd -r -p | openssl dgst -engine gost -md_gost12_512 -mac HMAC -macopt hexkey:" +
                      hex(reinterpret_cast<const uint8_t*>(key.data()), key.size());
    std::string got = run(cmd);
    EXPECT_NE(got.find("= " + hex(out, 64)), std::string::npos) << got;
  }
}

}  // namespace

namespace {

// The authenticated-safe octets of a PFX in DER: PFX { version, ContentInfo { data, [0] { OCTET STRING } }, ... }.
bool authSafe(const std::string& pfx, std::string& out) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(pfx.data());
  const unsigned char* end = p + pfx.size();
  long len = 0;
  int tag = 0, cls = 0;
  // Reads one DER header at p and checks its tag and class. Without skip, p is left at the start
  // of the contents, so the next call reads the first element inside; with skip, p moves past the
  // contents to the next sibling.
  auto enter = [&](int wantTag, int wantClass, bool skip) {
    if (p >= end) {
      return false;
    }
    // ASN1_get_object moves p past the header, fills len, tag and cls, and reports an error in bit
    // 0x80 of its result.
    int r = ASN1_get_object(&p, &len, &tag, &cls, end - p);
    if ((r & 0x80) || tag != wantTag || cls != wantClass) {
      return false;
    }
    if (skip) {
      p += len;
    }
    return true;
  };
  // The version and the content type are skipped and the other elements are entered. The first
  // mismatch ends the chain and leaves out unchanged.
  if (!enter(V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, false) || !enter(V_ASN1_INTEGER, V_ASN1_UNIVERSAL, true) ||
      !enter(V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, false) || !enter(V_ASN1_OBJECT, V_ASN1_UNIVERSAL, true) ||
      !enter(0, V_ASN1_CONTEXT_SPECIFIC, false) || !enter(V_ASN1_OCTET_STRING, V_ASN1_UNIVERSAL, false)) {
    return false;
  }
  // After the last header p and len describe the contents of the OCTET STRING without tag and
  // length, and those are the bytes the MAC covers.
  out.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(len));
  return true;
}

TEST(GostMac, VerifiesFilesOfOpensslPkcs12WithGostMac) {
  if (run("openssl engine gost -t").find("available") == std::string::npos) {
    GTEST_SKIP() << "no GOST engine";
  }
  char tmpl[] = "/tmp/gostmac_XXXXXX";
  // mkdtemp writes the chosen name into its argument, so tmpl has to be a writable array.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  run("cd " + dir +
      " && openssl req -x509 -engine gost -newkey gost2012_256 -pkeyopt paramset:A -nodes -keyout k.pem -out c.pem"
      " -subj /CN=p12 -days 2 && openssl pkcs12 -engine gost -export -macalg md_gost12_512 -inkey k.pem -in c.pem"
      " -passout pass:secret -out f.p12");
  std::string der = pki_test::readFile(dir + "/f.p12");
  // The folder goes before the assertions, so a failing one leaves no files behind. A failed
  // openssl step shows as an empty der.
  run("rm -rf " + dir);
  ASSERT_FALSE(der.empty());
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, long(der.size()));
  ASSERT_NE(p12, nullptr);
  const ASN1_OCTET_STRING* digest = nullptr;
  const X509_ALGOR* alg = nullptr;
  const ASN1_OCTET_STRING* salt = nullptr;
  const ASN1_INTEGER* iter = nullptr;
  // The four pointers belong to p12 and are valid until PKCS12_free.
  PKCS12_get0_mac(&digest, &alg, &salt, &iter, p12);
  ASSERT_TRUE(digest && salt);
  // DER leaves out an iteration count equal to its default of 1, so a null pointer means 1.
  uint32_t iterations = iter ? uint32_t(ASN1_INTEGER_get(iter)) : 1;
  std::string data;
  ASSERT_TRUE(authSafe(der, data));
  uint8_t mac[64];
  Pkcs12GostMac(data.data(), data.size(), "secret", salt->data, size_t(salt->length), iterations, mac);
  // The length is asserted first because the next line reads 64 bytes of the digest.
  ASSERT_EQ(digest->length, 64);
  EXPECT_EQ(hex(mac, 64), hex(digest->data, 64));
  Pkcs12GostMac(data.data(), data.size(), "wrong", salt->data, size_t(salt->length), iterations, mac);
  EXPECT_NE(hex(mac, 64), hex(digest->data, 64));
  PKCS12_free(p12);
}

}  // namespace

namespace {

using namespace CM;

// The checker of derkit's reader: status 0 on a match, 2 on a mismatch, untouched for MACs it does not check.
TEST(GostMac, CheckerStatusFollowsTheMac) {
  const std::string data = "authenticated safe";
  const uint8_t salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t right[64];
  // The expected digest comes from the same MAC function, so the rows below test the checker's
  // decisions and not the algorithm.
  Pkcs12GostMac(data.data(), data.size(), "pw", salt, sizeof salt, 3, right);
  struct Case {
    const char* what;
    const char* password;
    uint32_t kind;
    size_t digestLen;
    bool result;
    uint32_t status;
  } cases[] = {
      {"right password", "pw", 1, 64, true, 0},
      {"wrong password", "px", 1, 64, false, 2},
      {"another MAC kind", "pw", 0, 64, false, 1},
      {"a 32-byte MAC", "pw", 1, 32, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pkcs12_mac_t mac;
    mac.kind = c.kind;
    mac.digest = right;
    // In the 32-byte row the digest still points at correct bytes, so a comparison of just
    // digest_len bytes would succeed; the row expects the length itself to be refused.
    mac.digest_len = c.digestLen;
    mac.salt = salt;
    mac.salt_len = sizeof salt;
    mac.iterations = 3;
    // Each row takes a new checker, so a status of 1 in the last two rows cannot be left over from
    // an earlier row.
    pkcs12_check_pass_t check(c.password);
    EXPECT_EQ(check.checkMac(mac, reinterpret_cast<const unsigned char*>(data.data()), data.size()), c.result);
    EXPECT_EQ(check.status, c.status);
    pkcs8_encrypted_pki_gost_t params;
    std::string text;
    EXPECT_FALSE(check.makeMac(nullptr, 0, mac));
    EXPECT_FALSE(check.decrypt(params, nullptr, 0, text));
    EXPECT_FALSE(check.encrypt(nullptr, 0, params, text));
  }
}

// Two MACs made one after the other carry different salts, and each verifies.
TEST(GostMac, WriterDrawsAFreshSaltEachTime) {
  const std::string data = "authenticated safe";
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  // Both writers get the same password and sign the same data, so a difference between the digests
  // has to come from the salts.
  pkcs12_w_vuzaro_t first(""), second("");
  pkcs12_mac_t a, b;
  ASSERT_TRUE(first.makeMac(bytes, data.size(), a));
  ASSERT_TRUE(second.makeMac(bytes, data.size(), b));
  EXPECT_EQ(a.kind, 1u);
  EXPECT_EQ(a.iterations, 2000u);
  // Asserted before the comparison below, which reads 8 bytes of salt.
  ASSERT_EQ(a.salt_len, 8u);
  EXPECT_NE(memcmp(a.salt, b.salt, 8), 0);
  EXPECT_NE(memcmp(a.digest, b.digest, 64), 0);
  for (const pkcs12_mac_t* mac : {&a, &b}) {
    pkcs12_check_pass_t check("");
    EXPECT_TRUE(check.checkMac(*mac, bytes, data.size()));
    EXPECT_EQ(check.status, 0u);
  }
  // The writer does not verify: it answers false even for its own MAC, which a checker has just
  // accepted.
  EXPECT_FALSE(first.checkMac(a, bytes, data.size()));
}

}  // namespace
