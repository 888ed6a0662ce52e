#include <cipherutil/base64.h>

#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace cipherutil_test;

namespace {

const std::string kHeader = "-----BEGIN CERTIFICATE-----\r\n";
const std::string kFooter = "-----END CERTIFICATE-----\r\n";

std::string pemOf(const std::vector<uint8_t>& der) {
  std::string out(size_t(base64_encode_cert_len(int(der.size()))), '\xee');
  const int n = base64_encode_cert(der.data(), int(der.size()), out.data());
  EXPECT_GT(n, 0);
  EXPECT_LE(n, int(out.size()));
  EXPECT_EQ(out[size_t(n) - 1], '\0');
  out.resize(size_t(n) - 1);
  return out;
}

std::vector<uint8_t> decodePem(const std::string& pem) {
  const int len = base64_decode_cert(pem.data(), int(pem.size()), nullptr, 0);
  if (len < 0) return {0xde, 0xad};
  std::vector<uint8_t> out(static_cast<size_t>(len));
  EXPECT_EQ(base64_decode_cert(pem.data(), int(pem.size()), out.data(), uint32_t(len)), len);
  return out;
}

TEST(PemCert, LineLayout) {
  const std::string p48 = pemOf(randomBytes(48, 1));
  ASSERT_EQ(p48.size(), kHeader.size() + 64 + 2 + kFooter.size());
  EXPECT_EQ(p48.substr(0, kHeader.size()), kHeader);
  EXPECT_EQ(p48.substr(kHeader.size() + 64, 2), "\r\n");
  EXPECT_EQ(p48.substr(p48.size() - kFooter.size()), kFooter);

  const std::string p49 = pemOf(randomBytes(49, 2));
  EXPECT_EQ(p49.size(), kHeader.size() + 66 + 4 + 2 + kFooter.size());
  EXPECT_EQ(p49.substr(kHeader.size() + 66 + 2, 4), "==\r\n");

  EXPECT_EQ(pemOf({}), kHeader + kFooter);
  EXPECT_EQ(base64_encode_cert_len(0), 59);
  EXPECT_EQ(int(pemOf({}).size()) + 1, 57);

  // Every body line but the last holds 64 characters; the bound is never exceeded.
  for (int n : {1, 2, 3, 47, 48, 49, 95, 96, 97, 1000}) {
    const std::string p = pemOf(randomBytes(size_t(n), uint32_t(n)));
    EXPECT_LE(int(p.size()) + 1, base64_encode_cert_len(n));
    size_t pos = kHeader.size();
    const size_t bodyEnd = p.size() - kFooter.size();
    while (pos < bodyEnd) {
      const size_t eol = p.find("\r\n", pos);
      const size_t len = eol - pos;
      EXPECT_TRUE(len == 64 || eol + 2 == bodyEnd) << n;
      pos = eol + 2;
    }
  }
}

TEST(PemCert, CustomHeaderAndFooter) {
  const auto der = randomBytes(10, 3);
  const char* header = "-----BEGIN X-----\n";
  const char* footer = "-----END X-----\n";
  std::string out(size_t(base64_encode_cert_len_hf(10, header, footer)), '\0');
  const int n = base64_encode_cert_hf(der.data(), 10, out.data(), header, footer);
  EXPECT_EQ(std::string(out.c_str()), std::string(header) + out.substr(18, 16) + "\r\n" + footer);
  EXPECT_EQ(n, int(std::strlen(out.c_str())) + 1);
  EXPECT_EQ(base64_encode_cert_len_hf(-1, header, footer), -1);
}

TEST(PemCert, DecodeRoundTripsAndVariants) {
  for (size_t n : {0u, 1u, 2u, 3u, 48u, 49u, 300u}) {
    const auto der = randomBytes(n, uint32_t(n) + 7);
    const std::string pem = pemOf(der);
    EXPECT_EQ(decodePem(pem), der) << n;
    // Line ends and trailing whitespace as files commonly have them.
    std::string lf = pem;
    for (size_t p; (p = lf.find("\r\n")) != std::string::npos;) lf.erase(p, 1);
    EXPECT_EQ(decodePem(lf), der) << n;
    EXPECT_EQ(decodePem(pem.substr(0, pem.size() - 2)), der) << n;  // footer without line end
    EXPECT_EQ(decodePem(pem + "\r\n\r\n"), der) << n;               // followed by an empty line
  }
  EXPECT_EQ(decodePem(kHeader + kFooter).size(), 0u);
}

TEST(PemCert, DecodeRefusesBadInput) {
  const auto der = randomBytes(30, 9);
  std::string pem = pemOf(der);
  std::string bad = pem;
  bad[kHeader.size() + 5] = '*';
  EXPECT_EQ(base64_decode_cert(bad.data(), int(bad.size()), nullptr, 0), -1);
  EXPECT_EQ(base64_decode_cert("no line feed", 12, nullptr, 0), -1);
  EXPECT_EQ(base64_decode_cert(pem.data(), 0, nullptr, 0), -1);
  EXPECT_EQ(base64_decode_cert(nullptr, 5, nullptr, 0), -1);
  uint8_t small[10];
  EXPECT_EQ(base64_decode_cert(pem.data(), int(pem.size()), small, sizeof small), -1);
  const std::string twoBlocks = pem + pem;
  EXPECT_EQ(base64_decode_cert(twoBlocks.data(), int(twoBlocks.size()), nullptr, 0), -1);
}

TEST(PemCert, DecodesOpensslOutput) {
  TempDir dir;
  const CommandResult r = runCommand("cd " + shellQuote(dir.path()) +
                                     " && openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem"
                                     " -subj /CN=test -days 1 && openssl x509 -in c.pem -outform DER -out c.der");
  if (r.status != 0) GTEST_SKIP() << "openssl is not available";
  std::string pem = readFile(dir.file("c.pem"));
  const std::string der = readFile(dir.file("c.der"));
  const auto decoded = decodePem(pem);
  EXPECT_EQ(std::string(decoded.begin(), decoded.end()), der);
  // Our PEM of the DER is accepted by openssl.
  writeFile(dir.file("ours.pem"), pemOf(std::vector<uint8_t>(der.begin(), der.end())));
  EXPECT_EQ(runCommand("openssl x509 -in " + shellQuote(dir.file("ours.pem")) + " -noout").status, 0);
}

TEST(PemCert, IsBase64EncodedCert) {
  const std::string full = "-----BEGIN CERTIFICATE-----";
  EXPECT_TRUE(is_base64_encoded_cert(full.data(), int(full.size())));
  EXPECT_FALSE(is_base64_encoded_cert("-----BEGIN", 10));
  EXPECT_FALSE(is_base64_encoded_cert("----------", 10));
  EXPECT_TRUE(is_base64_encoded_cert("BEGIN XYZ", 9));
  EXPECT_FALSE(is_base64_encoded_cert("--BEGINXYZW", 11));
  EXPECT_FALSE(is_base64_encoded_cert(full.data(), 10));  // len limits what is looked at
  EXPECT_FALSE(is_base64_encoded_cert(nullptr, 5));
}

}  // namespace
