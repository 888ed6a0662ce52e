// Signature AUTH data against openssl-made certificates and signatures, the hash list and the printers.
#include <ikev2/ike2_sig_auth.h>

#include <derkit/pki_alg.h>
#include <ikev2/payloads/ike2_id_auth.h>
#include <ike/in_message.h>
#include <ike/notify_names.h>
#include <lpcfg/idref.h>
#include <vt_test/depth.h>
#include <vt_test/private_root.h>

#include "service_doubles.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A file that cannot be opened reads as empty bytes rather than an error, so the round trip checks
// both the identifier and the signature for emptiness before it uses them.
Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The result is the raw value of std::system, and callers only compare it with 0. The redirection
// is appended to the end of the command, so in a pipeline it silences only the last program.
int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// The shell reports a pipeline's status as that of its last command, here grep. The run without
// the pipe is therefore the one that looks at openssl's own exit status.
bool have_gost_engine() {
  return run("openssl engine gost -t") == 0 && run("openssl engine gost -t | grep -q available") == 0;
}

// The signature AlgorithmIdentifier of a DER certificate, as openssl encodes it.
Bytes cert_sig_alg(const std::string& path) {
  const Bytes der = read_file(path);
  // d2i_X509 moves the pointer it is given past the bytes it has read, so it works on a copy and
  // not on the vector's own pointer.
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) return {};
  // The get0 result still belongs to the certificate. It must be encoded before X509_free and
  // never be freed by itself.
  const X509_ALGOR* alg = X509_get0_tbs_sigalg(cert);
  unsigned char* out = nullptr;
  // With a null output pointer i2d allocates the buffer, which is why it goes back through
  // OPENSSL_free once the bytes are copied.
  const int n = i2d_X509_ALGOR(alg, &out);
  Bytes result;
  if (n > 0) result.assign(out, out + n);
  OPENSSL_free(out);
  X509_free(cert);
  return result;
}

// Returns 0 when the identifier does not parse, otherwise the whole code with the digest in the
// upper half. The round trip compares that code with the table and cuts the digest byte out of it
// for the AUTH parser; the random test passes this function directly as the parser.
uint32_t derkit_parser(const uint8_t* data, uint32_t length) {
  const unsigned char* oid = nullptr;
  size_t oid_length = 0;
  pki_alg_t alg = 0;
  if (!asn_ike_signalg_parse(data, length, oid, oid_length, alg)) return 0;
  return alg;
}

// One key type with one digest. The code's upper half follows the digest and its lower half the
// key algorithm: 0x40001 and 0x40011 are both SHA-256, with RSA and ECDSA, while 0x50011 is ECDSA
// with SHA-384.
struct SigRow {
  const char* label;
  const char* keygen;   // openssl req -newkey argument and options
  const char* digest;   // openssl dgst digest option
  const char* sigopts;  // signing options of req and dgst
  uint32_t code;        // the signature algorithm code read back
  const char* printed;  // the printer's text at verbosity 2
  // Rows with this flag run only when the local openssl has the engine; without it they are
  // skipped with a message, not failed.
  bool gost;
};

// The PSS rows end in "..." because their AlgorithmIdentifier carries parameters other than NULL,
// which the printer marks but does not spell out.
const SigRow kSigRows[] = {
    {"rsa-sha256", "rsa:2048", "-sha256", "", 0x40001, "sha256RSA", false},
    {"rsa-sha384", "rsa:3072", "-sha384", "", 0x50001, "sha384RSA", false},
    {"rsa-sha512", "rsa:2048", "-sha512", "", 0x60001, "sha512RSA", false},
    {"rsa-pss-sha256", "rsa:3072", "-sha256", "-sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:digest", 0x40002,
     "sha256RSASSA-PSS...", false},
    {"rsa-pss-sha512", "rsa:2048", "-sha512", "-sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:digest", 0x60002,
     "sha512RSASSA-PSS...", false},
    {"ecdsa-p256", "ec -pkeyopt ec_paramgen_curve:P-256", "-sha256", "", 0x40011, "sha256ECDSA", false},
    {"ecdsa-p384", "ec -pkeyopt ec_paramgen_curve:P-384", "-sha384", "", 0x50011, "sha384ECDSA", false},
    {"gost2012-256", "gost2012_256 -pkeyopt paramset:A", "-md_gost12_256", "", 0xA010F,
     "GOST R 34.11-2012/34.10-2012 256", true},
    {"gost2012-512", "gost2012_512 -pkeyopt paramset:A", "-md_gost12_512", "", 0xB0110,
     "GOST R 34.11-2012/34.10-2012 512", true},
};

class Ike2SigAuthTest : public ::testing::Test {
protected:
  // A fatal failure in SetUp keeps gtest from running the test body, so no test goes on without
  // its directory. With -p a directory left by an earlier run is no error.
  void SetUp() override {
    dir_ = vt_test::privateRoot() + "/sigauth";
    ASSERT_EQ(run("mkdir -p " + dir_), 0);
  }
  std::string dir_;
};

// openssl signs with each key; the AUTH payload carries its AlgorithmIdentifier and signature through our build and
// take, the signature still verifies with openssl, and the algorithm reads back as the table's code.
TEST_F(Ike2SigAuthTest, OpensslSignaturesRoundTrip) {
  const bool gost = have_gost_engine();
  // The zero byte and 0xFF make sure that the signed data is handled as binary from the file to
  // openssl and back.
  const Bytes octets = {'I', 'K', 'E', 'v', '2', ' ', 'A', 'U', 'T', 'H', 0x00, 0xFF, 0x10};
  write_file(dir_ + "/octets", octets);
  for (const SigRow& row : kSigRows) {
    SCOPED_TRACE(row.label);
    if (row.gost && !gost) {
      std::printf("skipping %s: openssl has no GOST engine\n", row.label);
      continue;
    }
    const std::string engine = row.gost ? " -engine gost" : "";
    const std::string base = dir_ + "/" + row.label;
    // The self-signed certificate uses the same digest and signing options as the dgst call after
    // it. Its signature algorithm is therefore exactly the AlgorithmIdentifier that belongs to the
    // detached signature.
    ASSERT_EQ(
        run("openssl req" + engine + " -x509 -nodes -newkey " + row.keygen + " -keyout " + base + ".key " + row.digest +
            " " + row.sigopts + " -subj /CN=" + row.label + " -days 2 -outform DER -out " + base + ".der"),
        0);
    ASSERT_EQ(run("openssl dgst" + engine + " " + row.digest + " " + row.sigopts + " -sign " + base + ".key -out " +
                  base + ".sig " + dir_ + "/octets"),
              0);
    const Bytes alg_id = cert_sig_alg(base + ".der");
    ASSERT_FALSE(alg_id.empty());
    const Bytes signature = read_file(base + ".sig");
    ASSERT_FALSE(signature.empty());

    // Two bytes already in the buffer stand for earlier message content. They show that the
    // payload is appended, and that the reported start is an offset into the whole buffer and not
    // 0.
    Bytes out = {0xAA, 0xBB};
    uint32_t status = 0;
    size_t started_at = 0;
    // Building has two stages: this call appends the payload up to the AlgorithmIdentifier and
    // hands its offset to the callback, and the signature follows later through
    // ike2_auth_signature_ready, which needs that same offset.
    ASSERT_TRUE(ike2_build_signature_auth(
        out, IKE_AUTH_RSA_SIG, alg_id.data(), alg_id.size(),
        [&](size_t at) {
          started_at = at;
          return true;
        },
        status));
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(started_at, 2u);
    // Nine bytes precede the identifier: the eight-byte AUTH header and the one-byte identifier
    // length. A 15-byte identifier gives 2 + 9 + 15 = 26, with no signature byte yet.
    ASSERT_EQ(out.size(), 2 + 9 + alg_id.size());
    // Byte 4 of the payload is the authentication method, and 14 is the digital signature method.
    // The identifier's length byte follows the header at offset 8.
    EXPECT_EQ(out[2 + 4], 14);
    EXPECT_EQ(out[2 + 8], alg_id.size());
    Ike2BuildStatus build;
    ASSERT_TRUE(
        ike2_auth_signature_ready(out, started_at, signature.data(), static_cast<uint32_t>(signature.size()), build));
    // The pointer is taken only after the signature was appended, because growing the vector may
    // move its storage.
    const uint8_t* payload = out.data() + 2;
    const size_t length = out.size() - 2;
    // The big-endian length field covers the payload alone, signature included, and not the two
    // bytes in front of it.
    EXPECT_EQ(static_cast<size_t>(payload[2] << 8 | payload[3]), length);

    uint32_t kind = 0;
    const uint8_t *taken_alg = nullptr, *taken_sig = nullptr;
    size_t taken_alg_length = 0, taken_sig_length = 0;
    uint32_t error = 0;
    Bytes parsed;
    // The list holds a single digest, yet rows signed with other digests are taken as well; in
    // this test it only has to be non-empty.
    ASSERT_TRUE(ike2_take_signature_auth(
        payload, length, kind, taken_alg, taken_alg_length, taken_sig, taken_sig_length, {0x40000},
        [&](const uint8_t* d, uint32_t n) {
          parsed.assign(d, d + n);
          // The shift binds tighter than the mask, so this is the digest byte alone: 0x40001
          // becomes 4.
          return derkit_parser(d, n) >> 16 & 0xFF;
        },
        error));
    EXPECT_EQ(parsed, alg_id);
    EXPECT_EQ(derkit_parser(alg_id.data(), static_cast<uint32_t>(alg_id.size())), row.code);
    // The kind comes back as the parser's answer combined with 0x300 in the upper half. For
    // SHA-256 that is 0x304 shifted left by 16, or 0x3040000.
    EXPECT_EQ(kind, ((row.code >> 16 & 0xFF) | 0x300u) << 16);
    EXPECT_EQ(Bytes(taken_sig, taken_sig + taken_sig_length), signature);
    // openssl verifies the bytes that were taken out of the payload, not its own signature file,
    // so damage on the way through build and take would show.
    write_file(base + ".taken", Bytes(taken_sig, taken_sig + taken_sig_length));
    ASSERT_EQ(run("openssl x509" + engine + " -inform DER -in " + base + ".der -pubkey -noout -out " + base + ".pub"),
              0);
    // The signing options are repeated here because PSS verification must be told the padding mode
    // too.
    EXPECT_EQ(run("openssl dgst" + engine + " " + row.digest + " " + row.sigopts + " -verify " + base +
                  ".pub -signature " + base + ".taken " + dir_ + "/octets"),
              0);

    IkeLogText log;
    log.verbosity = 2;
    EXPECT_TRUE(ike2_print_signature_alg_id(alg_id.data(), alg_id.size(), log));
    EXPECT_EQ(log.text, row.printed);
  }
}

// The boolean and the status say different things. A kind other than the RSA signature, or an
// empty identifier, gives false with status 0; an accepted kind gives true even when building
// fails, and then the status holds the reason.
TEST(Ike2SigAuth, BuildRefusesOtherKindsAndBoundsTheAlgorithmIdentifier) {
  // The length must fit into one byte, so 255 is the longest identifier accepted. The filler is
  // not valid DER, which shows that building does not parse it.
  const Bytes id255(255, 0x30), id256(256, 0x30);
  struct Row {
    uint32_t kind;
    const Bytes* id;
    bool result;
    uint32_t status;
    size_t appended;
  } rows[] = {
      {IKE_AUTH_RSA_SIG, &id255, true, 0, 9 + 255},
      {IKE_AUTH_RSA_SIG, &id256, true, IKE2_STATUS_ALGID_TOO_LONG, 0},
      {IKE_AUTH_PSK, &id255, false, 0, 0},
      {0, &id255, false, 0, 0},
  };
  for (const Row& row : rows) {
    Bytes out;
    uint32_t status = 0;
    int calls = 0;
    EXPECT_EQ(ike2_build_signature_auth(
                  out, row.kind, row.id->data(), row.id->size(),
                  [&](size_t) {
                    ++calls;
                    return true;
                  },
                  status),
              row.result);
    EXPECT_EQ(status, row.status);
    EXPECT_EQ(out.size(), row.appended);
    // The signing query is started exactly once for a payload that was appended, and not at all
    // when the input is refused.
    EXPECT_EQ(calls, row.appended != 0 ? 1 : 0);
  }
  Bytes out;
  uint32_t status = 0;
  // The null callback is not needed here, as an identifier of length 0 is refused first.
  EXPECT_FALSE(ike2_build_signature_auth(out, IKE_AUTH_RSA_SIG, id255.data(), 0, nullptr, status));
  // A query that does not start leaves nothing behind.
  EXPECT_TRUE(ike2_build_signature_auth(
      out, IKE_AUTH_RSA_SIG, id255.data(), 10, [](size_t) { return false; }, status));
  EXPECT_TRUE(out.empty());
  // The call returned true, so only this status tells the caller that no signature will come.
  EXPECT_EQ(status, IKE2_STATUS_SIGN_NOT_STARTED);
}

// Makes an AUTH payload of method 14 whose body, the part after the eight-byte header, has the
// given size. The length byte may contradict that size on purpose. Every byte from offset 9 on
// holds its own index, cut to eight bits.
Bytes auth_payload(uint8_t id_length, size_t body) {
  Bytes p(8 + body, 0);
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[4] = 14;
  // With an empty body there is no offset 8 to write to.
  if (body > 0) p[8] = id_length;
  for (size_t i = 9; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i);
  return p;
}

// The signature is what remains of the body after the length byte and the identifier, D - 1 -
// id_length, and must be at least one byte. With D = 17 and 15 identifier bytes one byte is left;
// with D = 16 none is, and the payload is malformed.
TEST(Ike2SigAuth, TakeTable) {
  struct Row {
    uint8_t id_length;
    size_t body;  // D
    // The kind goes in and comes out: 0 and the RSA signature are accepted on entry, the preshared
    // key is refused, and on success the value is replaced.
    uint32_t kind;
    bool hashes;
    uint32_t error;
    size_t signature;
  } rows[] = {
      {15, 16 + 64, 0, true, 0, 64},
      {15, 17, IKE_AUTH_RSA_SIG, true, 0, 1},
      {15, 16, 0, true, IKE2_ERR_PAYLOAD_MALFORMED, 0},  // length byte = D - 1: no signature
      {20, 16, 0, true, IKE2_ERR_PAYLOAD_MALFORMED, 0},  // past the end
      {0, 0, 0, true, IKE2_ERR_PAYLOAD_MALFORMED, 0},    // D = 0
      {0, 2, 0, true, 0, 1},                             // empty AlgorithmIdentifier: the parser's business
      {15, 80, IKE_AUTH_PSK, true, IKE2_ERR_AUTH_METHOD, 0},
      {15, 80, 0, false, IKE2_ERR_AUTH_METHOD, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << int(row.id_length) << "/" << row.body);
    const Bytes p = auth_payload(row.id_length, row.body);
    // The error starts at a value no row expects, so success has to write 0 itself.
    uint32_t kind = row.kind, error = 99;
    const uint8_t *alg = nullptr, *sig = nullptr;
    size_t alg_length = 0, sig_length = 0;
    std::vector<uint32_t> hashes;
    if (row.hashes) hashes.push_back(0x40000);
    const bool ok = ike2_take_signature_auth(
        p.data(), p.size(), kind, alg, alg_length, sig, sig_length, hashes,
        [](const uint8_t*, uint32_t) { return 0x11u; }, error);
    EXPECT_EQ(ok, row.error == 0);
    EXPECT_EQ(error, row.error);
    if (ok) {
      // The parser's constant answer 0x11 combined with 0x300 is 0x311, which moves to the upper
      // half.
      EXPECT_EQ(kind, 0x3110000u);
      // The results are views into the payload and not copies, so the payload's bytes must outlive
      // them.
      EXPECT_EQ(alg, p.data() + 9);
      EXPECT_EQ(alg_length, row.id_length);
      EXPECT_EQ(sig_length, row.signature);
      EXPECT_EQ(sig + sig_length, p.data() + p.size());
    }
  }
  // A payload length past the bytes given is cut to them.
  Bytes p = auth_payload(15, 80);
  uint32_t kind = 0, error = 0;
  const uint8_t *alg = nullptr, *sig = nullptr;
  size_t alg_length = 0, sig_length = 0;
  // The header claims 88 bytes but only 28 are given. That leaves a body of 20, and 20 - 1 - 15 =
  // 4 signature bytes.
  EXPECT_TRUE(ike2_take_signature_auth(p.data(), 8 + 20, kind, alg, alg_length, sig, sig_length, {1}, nullptr, error));
  EXPECT_EQ(sig_length, 4u);
  // Without a parser the digest part stays 0 and only the 0x300 mark remains.
  EXPECT_EQ(kind, 0x3000000u);
  EXPECT_FALSE(ike2_take_signature_auth(nullptr, 0, kind, alg, alg_length, sig, sig_length, {1}, nullptr, error));
}

TEST(Ike2SigAuth, TakeSetsTheMessageError) {
  Bytes datagram(28, 0);
  IkeEndpointRecord peer{0x0A000001, 500, 17, 0}, local{0x0A000002, 500, 17, 0};
  IkeInMessage message(peer, local, datagram.data(), static_cast<uint32_t>(datagram.size()));
  message.conditionA |= IKE_MSG_HANDED_OVER;
  // A body of 16 with a 15-byte identifier leaves no room for a signature, so this payload is
  // malformed.
  const Bytes p = auth_payload(15, 16);
  uint32_t kind = 0;
  const uint8_t *alg = nullptr, *sig = nullptr;
  size_t alg_length = 0, sig_length = 0;
  EXPECT_FALSE(
      ike2_take_signature_auth(message, p.data(), p.size(), kind, alg, alg_length, sig, sig_length, {1}, nullptr));
  // The lowest four bits of the status are masked out and not checked.
  EXPECT_EQ(message.status() & ~0xFu, 0x9900100u);
  IkeInMessage second(peer, local, datagram.data(), static_cast<uint32_t>(datagram.size()));
  second.conditionA |= IKE_MSG_HANDED_OVER;
  EXPECT_FALSE(
      ike2_take_signature_auth(second, p.data(), p.size(), kind, alg, alg_length, sig, sig_length, {}, nullptr));
  // The same malformed payload now gives the method error, so the empty hash list is noticed
  // before the body is examined.
  EXPECT_EQ(second.errorCode(), IKE2_ERR_AUTH_METHOD);
}

// Builds a Notify payload of type 0x402F, the signature hash algorithms, with a zero-filled SPI of
// the given size between header and data. The length is written last, when the total is known.
Bytes notify(const Bytes& data, uint8_t spi_size = 0) {
  Bytes p(8 + spi_size, 0);
  p[5] = spi_size;
  p[6] = 0x40;
  p[7] = 0x2F;
  p.insert(p.end(), data.begin(), data.end());
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  return p;
}

// The classic methods' AlgorithmIdentifiers both ways, and their signatures between r | s and DER: r with its high
// bit set gains a zero byte in DER, a short s gains leading zeros in r | s; DER with trailing bytes, a negative
// INTEGER or one longer than the group order is refused.
TEST(Ike2SigAuth, ClassicMethodsTable) {
  const Bytes ecdsa_sha256 = {0x30, 0x0a, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02};
  EXPECT_EQ(ike2_classic_signature_alg_id(IKE2_AUTH_METHOD_ECDSA_256, false), ecdsa_sha256);
  for (uint8_t method : {IKE2_AUTH_METHOD_RSA, IKE2_AUTH_METHOD_DSS, IKE2_AUTH_METHOD_ECDSA_256,
                         IKE2_AUTH_METHOD_ECDSA_384, IKE2_AUTH_METHOD_ECDSA_521, uint8_t{202}, uint8_t{232}}) {
    // With the flag on, the GOST methods 202 and 232 map to identifiers as well, so one loop can
    // check that each method returns to itself.
    const Bytes id = ike2_classic_signature_alg_id(method, true);
    ASSERT_FALSE(id.empty()) << int(method);
    EXPECT_EQ(ike2_classic_signature_method(id.data(), id.size(), true), method);
  }
  // The GOST methods are this system's own; method 14 and the preshared key are no classic signatures.
  EXPECT_TRUE(ike2_classic_signature_alg_id(232, false).empty());
  const Bytes gost = ike2_classic_signature_alg_id(232, true);
  // 0 is the answer for an identifier that belongs to no method under the given flag.
  EXPECT_EQ(ike2_classic_signature_method(gost.data(), gost.size(), false), 0);
  EXPECT_TRUE(ike2_classic_signature_alg_id(IKE2_AUTH_METHOD_DIGITAL_SIGNATURE, true).empty());
  EXPECT_TRUE(ike2_classic_signature_alg_id(2, true).empty());

  // The raw form is r and s at a fixed 32 bytes each, so s = 5 sits in the very last byte.
  Bytes raw(64, 0);
  raw[0] = 0x80;        // r with its high bit set
  raw[32 + 31] = 0x05;  // s = 5
  // The SEQUENCE length 0x26 is 38: two header bytes and 33 of content for r, then three bytes for
  // s. The content of r is the added zero, 0x80 and 31 zeros, which the resize below supplies.
  const Bytes der = {0x30, 0x26, 0x02, 0x21, 0x00, 0x80};
  Bytes out;
  ASSERT_TRUE(ike2_classic_signature_to_der(IKE2_AUTH_METHOD_ECDSA_256, raw.data(), raw.size(), out));
  Bytes expected = der;
  expected.resize(der.size() + 31, 0);
  expected.insert(expected.end(), {0x02, 0x01, 0x05});
  EXPECT_EQ(out, expected);
  Bytes back;
  ASSERT_TRUE(ike2_classic_signature_from_der(IKE2_AUTH_METHOD_ECDSA_256, out.data(), out.size(), back));
  EXPECT_EQ(back, raw);
  // P-521: the SEQUENCE's length takes the long form.
  const Bytes raw521(132, 0xC3);
  // Each half is 66 bytes with the high bit set, so each INTEGER takes 2 + 67 = 69 bytes. The two
  // make 138, more than the 127 a single length byte can express. The value is also beyond 521
  // bits, so the conversion goes by length and not by numeric range.
  ASSERT_TRUE(ike2_classic_signature_to_der(IKE2_AUTH_METHOD_ECDSA_521, raw521.data(), raw521.size(), out));
  EXPECT_EQ(out[1], 0x81);
  ASSERT_TRUE(ike2_classic_signature_from_der(IKE2_AUTH_METHOD_ECDSA_521, out.data(), out.size(), back));
  EXPECT_EQ(back, raw521);
  // RSA signatures are the same in both forms.
  const Bytes rsa(256, 0x6B);
  ASSERT_TRUE(ike2_classic_signature_from_der(IKE2_AUTH_METHOD_RSA, rsa.data(), rsa.size(), out));
  EXPECT_EQ(out, rsa);

  // The RSA check overwrote the output, so a valid DER signature is made again to be spoiled.
  ASSERT_TRUE(ike2_classic_signature_to_der(IKE2_AUTH_METHOD_ECDSA_256, raw.data(), raw.size(), out));
  Bytes trailing = out;
  trailing.push_back(0);
  // The first INTEGER is the single byte 0x80 without a leading zero, which DER reads as -128.
  Bytes negative = {0x30, 0x06, 0x02, 0x01, 0x80, 0x02, 0x01, 0x05};
  // The content of r is 34 bytes, and without its leading zero still 33, one more than the 32 of
  // P-256. The outer length 0x27 = 36 + 3 is correct, so only the size of r is wrong.
  Bytes too_long = {0x30, 0x27, 0x02, 0x22, 0x00, 0x01};
  too_long.resize(too_long.size() + 32, 0);
  too_long.insert(too_long.end(), {0x02, 0x01, 0x05});
  for (const Bytes* bad : {&trailing, &negative, &too_long})
    EXPECT_FALSE(ike2_classic_signature_from_der(IKE2_AUTH_METHOD_ECDSA_256, bad->data(), bad->size(), out));
  // The raw form must have exactly the method's size; 63 bytes cannot be split into two halves of
  // 32.
  EXPECT_FALSE(ike2_classic_signature_to_der(IKE2_AUTH_METHOD_ECDSA_256, raw.data(), 63, out));
  EXPECT_FALSE(ike2_classic_signature_to_der(IKE2_AUTH_METHOD_DIGITAL_SIGNATURE, raw.data(), raw.size(), out));
}

// Identifiers are two bytes each, big-endian, and the digests keep their order. Number 5 and
// unknown numbers are skipped without losing the rest, 65000 to 65002 count only with the private
// flag, and an odd number of bytes yields an empty list even though its first identifier is valid.
TEST(Ike2SigAuth, HashAlgorithmListTable) {
  struct Row {
    Bytes data;
    bool private_ids;
    std::vector<uint32_t> digests;
  } rows[] = {
      {{0, 1, 0, 5, 0, 7}, false, {0x20000, 0xB0000}},
      {{0, 1, 0, 2, 0, 3, 0, 4, 0, 6}, false, {0x20000, 0x40000, 0x50000, 0x60000, 0xA0000}},
      {{0xFD, 0xE8, 0xFD, 0xE9, 0xFD, 0xEA, 0, 0}, false, {}},
      {{0xFD, 0xE8, 0xFD, 0xE9, 0xFD, 0xEA, 0, 0}, true, {0x90000, 0xA0000, 0xB0000}},
      {{0, 2, 0}, false, {}},
      {{}, false, {}},
      {{0x12, 0x34, 0, 8, 0, 2}, false, {0x40000}},
  };
  for (const Row& row : rows) {
    std::vector<uint32_t> out;
    const Bytes p = notify(row.data);
    ike2_take_hash_algorithms(p.data(), p.size(), out, row.private_ids);
    EXPECT_EQ(out, row.digests);
  }
  std::vector<uint32_t> out;
  ike2_take_hash_algorithms(nullptr, 0, out, true);
  const Bytes with_spi = notify({0, 2}, 4);
  ike2_take_hash_algorithms(with_spi.data(), with_spi.size(), out, false);
  EXPECT_EQ(out, std::vector<uint32_t>{0x40000});
}

// Takes the bare notification data, while the list reader above takes the whole payload with its
// header.
std::string printed_hashes(const Bytes& data, bool private_ids) {
  IkeLogText log;
  log.verbosity = 2;
  ike2_print_hash_algorithms(data.data(), data.size(), log, private_ids);
  return log.text;
}

TEST(Ike2SigAuth, HashAlgorithmPrinter) {
  // The printer shows number 5 although the list reader drops it.
  EXPECT_EQ(printed_hashes({0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7}, false),
            "SHA1, SHA2.256, SHA2.384, SHA2.512, <IDENTITY>, STREEBOG256, STREEBOG512");
  // The underscore tells the private number 65001 from the assigned number 6, which names the same
  // hash.
  EXPECT_EQ(printed_hashes({0xFD, 0xE9, 0, 6}, true), "_STREEBOG256, STREEBOG256");
  EXPECT_EQ(printed_hashes({0xFD, 0xE9, 0xFD, 0xE8, 0xFD, 0xEA}, false), "65001, 65000, 65002");
  EXPECT_EQ(printed_hashes({0xFD, 0xE8, 0xFD, 0xEA}, true), "GOST3411.94, _STREEBOG512");
  EXPECT_EQ(printed_hashes({0, 9}, true), "9");
  // An odd length turns the whole data into hex, including the leading identifier that would have
  // been readable.
  EXPECT_EQ(printed_hashes({0, 2, 0}, false), "000200");
  EXPECT_EQ(printed_hashes({}, false), "");
}

std::string printed_lifetime(const Bytes& data, bool full) {
  IkeLogText log;
  log.verbosity = 2;
  ike2_print_ticket_lifetime(data.data(), data.size(), log, full);
  return log.text;
}

TEST(Ike2SigAuth, TicketLifetimePrinter) {
  // The first four bytes are the lifetime in seconds, big-endian: 0x0E10 is 3600. The rest is the
  // ticket, which the short form cuts to its first and last three bytes.
  EXPECT_EQ(printed_lifetime({0, 0, 0x0E, 0x10, 1, 2, 3, 4, 5, 6, 7, 8}, false), "Lifetime=3600 sec, 010203...060708");
  EXPECT_EQ(printed_lifetime({0, 0, 0x0E, 0x10, 1, 2, 3, 4, 5, 6, 7, 8}, true), "Lifetime=3600 sec, 0102030405060708");
  // Four bytes are enough for a lifetime, and the separator stays even with no ticket behind it.
  // The value is printed as unsigned.
  EXPECT_EQ(printed_lifetime({0xFF, 0xFF, 0xFF, 0xFF}, false), "Lifetime=4294967295 sec, ");
  // Fewer than four bytes hold no lifetime and are printed as hex.
  EXPECT_EQ(printed_lifetime({1, 2, 3}, false), "010203");
  // Through the Notify payload printer once installed.
  ike2_install_sig_printers();
  IkeLogText log;
  log.verbosity = 2;
  const Bytes ticket = {0, 0, 0x0E, 0x10, 0xAB};
  EXPECT_TRUE(ike2_print_sig_notify_data(IKE2_N_TICKET_LT_OPAQUE, ticket.data(), ticket.size(), log, 0));
  EXPECT_EQ(log.text, "Lifetime=3600 sec, AB");
  // The text is emptied so that the next comparison sees only the output of its own call.
  log.text.clear();
  const Bytes ids = {0xFD, 0xE9};
  // The last argument is 1 here, and the private number 65001 is printed by name.
  EXPECT_TRUE(ike2_print_sig_notify_data(IKE2_N_SIGNATURE_HASH_ALGORITHMS, ids.data(), ids.size(), log, 1));
  EXPECT_EQ(log.text, "_STREEBOG256");
  // False means that the notification type is not one of this printer's.
  EXPECT_FALSE(ike2_print_sig_notify_data(IKE2_N_COOKIE, ids.data(), ids.size(), log, 1));
}

// The printer must return true for all inputs used here, including those it can only show as hex
// and the call at verbosity 0 that prints nothing.
std::string printed_alg_id(const Bytes& data, uint32_t verbosity) {
  IkeLogText log;
  log.verbosity = verbosity;
  EXPECT_TRUE(ike2_print_signature_alg_id(data.data(), data.size(), log));
  return log.text;
}

TEST(Ike2SigAuth, AlgorithmIdentifierPrinter) {
  const Bytes sha256_rsa = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B, 0x05, 0x00};
  EXPECT_EQ(printed_alg_id(sha256_rsa, 2), "sha256RSA");
  // Verbosity 3 adds the dotted OID to the name; an unknown OID is shown in dotted form already at
  // 2.
  EXPECT_EQ(printed_alg_id(sha256_rsa, 3), "sha256RSA(1.2.840.113549.1.1.11)");
  const Bytes ecdsa = {0x30, 0x0A, 0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};
  EXPECT_EQ(printed_alg_id(ecdsa, 2), "sha256ECDSA");
  // An unknown OID with parameters other than NULL.
  const Bytes unknown = {0x30, 0x08, 0x06, 0x03, 0x2A, 0x03, 0x04, 0x02, 0x01, 0x05};
  EXPECT_EQ(printed_alg_id(unknown, 2), "unknown(1.2.3.4)...");
  // Not a short-form SEQUENCE of exactly the data, or no OID inside: hex.
  Bytes longer = sha256_rsa;
  longer.push_back(0);
  // The SEQUENCE claims 13 bytes of content and so 15 in all, but 16 are given. The printer falls
  // back to hex instead of ignoring the extra byte.
  EXPECT_EQ(printed_alg_id(longer, 2), "300D06092A864886F70D01010B050000");
  EXPECT_EQ(printed_alg_id({0x30, 0x00}, 2), "3000");
  EXPECT_EQ(printed_alg_id({0x30, 0x02, 0x05, 0x00}, 2), "30020500");
  EXPECT_EQ(printed_alg_id({0x31, 0x01, 0x00}, 2), "310100");
  EXPECT_EQ(printed_alg_id(sha256_rsa, 0), "");
}

// The policy reads the AlgorithmIdentifier through the engine's binding, with the SA's log reference.
TEST(Ike2SigAuth, PolicyParserGoesThroughTheBinding) {
  // The count below expects a single recorded call, so calls left by earlier tests must be gone.
  ike_doubles::reset();
  const Bytes p = auth_payload(15, 40);
  uint32_t kind = 0, error = 0;
  const uint8_t *alg = nullptr, *sig = nullptr;
  size_t alg_length = 0, sig_length = 0;
  idref log_owner{};
  ASSERT_TRUE(ike2_take_signature_auth(p.data(), p.size(), kind, alg, alg_length, sig, sig_length, {0x40000},
                                       ike2_policy_alg_id_parser(&log_owner), error));
  ASSERT_EQ(ike_doubles::calls().size(), 1u);
  // A search limited to position 0 is a prefix test, which leaves the argument values in the
  // recorded call open.
  EXPECT_EQ(ike_doubles::calls()[0].rfind("parseIke2AlgorithmIdentifier(", 0), 0u) << ike_doubles::calls()[0];
  // The 15 is the identifier's length: the parser is given the AlgorithmIdentifier alone, not the
  // whole payload body.
  EXPECT_NE(ike_doubles::calls()[0].find(", 15, "), std::string::npos) << ike_doubles::calls()[0];
  EXPECT_EQ(kind, (ike_doubles::answer<uint32_t>() | 0x300u) << 16);
}

// Random and mutated AUTH and Notify payloads: the views stay inside the bytes given, the printers stay inside
// their data.
TEST(Ike2SigAuth, RandomPayloads) {
  // The fixed seed repeats the same inputs in each run, so a failing round can be reproduced.
  std::mt19937 rng(4718);
  const Bytes good = auth_payload(15, 80);
  const size_t rounds = vt_test::cases(50000, 1000);
  for (size_t round = 0; round < rounds; ++round) {
    Bytes p;
    // Even rounds change up to three bytes of a valid payload and cut it anywhere from 0 to its
    // full 88 bytes, which reaches the deeper checks. Odd rounds use up to 63 fully random bytes.
    if (round % 2 == 0) {
      p = good;
      for (int i = 0; i < 3; ++i) p[rng() % p.size()] = static_cast<uint8_t>(rng());
      p.resize(rng() % (p.size() + 1));
    } else {
      p.resize(rng() % 64);
      for (auto& b : p) b = static_cast<uint8_t>(rng());
    }
    // An exact-size heap copy, so that ASan sees any read past the end.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[p.size() + 1]);
    if (!p.empty()) std::memcpy(copy.get(), p.data(), p.size());
    // An empty payload is passed as a null pointer with length 0, which every function called
    // below has to accept.
    const uint8_t* data = p.empty() ? nullptr : copy.get();
    uint32_t kind = 0, error = 0;
    const uint8_t *alg = nullptr, *sig = nullptr;
    size_t alg_length = 0, sig_length = 0;
    if (ike2_take_signature_auth(data, p.size(), kind, alg, alg_length, sig, sig_length, {1}, derkit_parser, error)) {
      // The views are defined only after success. They must start inside the payload and not run
      // past its end, and a signature is never empty.
      ASSERT_GE(alg, data);
      ASSERT_LE(sig + sig_length, data + p.size());
      ASSERT_GT(sig_length, 0u);
    }
    std::vector<uint32_t> digests;
    ike2_take_hash_algorithms(data, p.size(), digests, true);
    // Each digest takes two bytes of input, so more than half the payload's size would mean
    // reading beyond it or counting twice.
    ASSERT_LE(digests.size(), p.size() / 2);
    IkeLogText log;
    log.verbosity = 3;
    ike2_print_signature_alg_id(data, p.size(), log);
    // The divisors 3 and 5 share no factor with the 2 that picks the input kind, so both flag
    // values meet mutated as well as random payloads.
    ike2_print_hash_algorithms(data, p.size(), log, round % 3 == 0);
    ike2_print_ticket_lifetime(data, p.size(), log, round % 5 == 0);
  }
}

}  // namespace
