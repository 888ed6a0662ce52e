// The certificate engine against certificates, CRLs and bags that the openssl command makes.
#include <pkistore/cert_engine.h>

#include "pki_fixture.h"

#include <gtest/gtest.h>
#include <textutil/textutil.h>
#include <vt_test/depth.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include <openssl/pem.h>
#include <span>

#include <wire/hex.h>

namespace {

using namespace CM;
using pki_test::readFile;
using pki_test::run;

// Binary mode keeps DER bytes unchanged. The stream closes on return, so an openssl command
// started next sees the whole file.
void writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

// The value after "name=" in openssl's output, up to the end of its line.
std::string field(const std::string& out, const std::string& name) {
  // Takes the first match in the whole text. With "serial=0A1B" and a line end after it, "serial"
  // gives "0A1B"; a missing name gives an empty string. On a last line without a line end, substr
  // stops at the end of the text.
  size_t p = out.find(name + "=");
  if (p == std::string::npos) {
    return {};
  }
  p += name.size() + 1;
  return out.substr(p, out.find('\n', p) - p);
}

// openssl prints fingerprints as byte pairs with colons, while the engine also gives them without;
// this brings both to one form.
std::string stripColons(std::string s) {
  std::erase(s, ':');
  return s;
}

// Prints a PackedTime the way openssl does with -dateopt iso_8601, so the two can be compared as
// strings. The stored month counts from zero, hence the + 1. The year is all that lies above bit
// 40 and is taken without a mask.
std::string packedIso(PackedTime t) {
  char buf[32];
  snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02uZ", unsigned(t >> 40), unsigned((t >> 32) & 0xFF) + 1,
           unsigned((t >> 24) & 0xFF), unsigned((t >> 16) & 0xFF), unsigned((t >> 8) & 0xFF), unsigned(t & 0xFF));
  return buf;
}

// Holds one scratch directory for all tests of the suite. The tests share it, so each must give
// its certificates names of their own, or make() overwrites the files of another.
class Corpus : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/certeng_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    gost_ = run("openssl engine gost -t").find("available") != std::string::npos;
  }
  static void TearDownTestSuite() { run("rm -rf " + dir_); }

  // A self-signed certificate; the file name (PEM) or empty when openssl failed.
  static std::string make(const std::string& name, const std::string& keyopts, const std::string& extra = {}) {
    // The name serves as file name and as common name, and the key stays beside the certificate as
    // name.key, where the CRL test picks it up. The serial is the same for each certificate, which
    // lets tests compare with a constant.
    std::string pem = dir_ + "/" + name + ".pem";
    int rc = -1;
    run("openssl req -x509 -nodes " + keyopts + " -keyout " + dir_ + "/" + name + ".key -out " + pem +
            " -subj '/C=RU/O=Test Org/CN=" + name + "' -days 30 -set_serial 0x" + "0A1B2C3D4E5F " + extra,
        &rc);
    return rc == 0 ? pem : std::string();
  }

  static std::string dir_;
  static bool gost_;
};
std::string Corpus::dir_;
bool Corpus::gost_ = false;

// One key type with the openssl options that make it and the codes the engine must report. A
// signAlg of 0 means that the full code is not compared, only its low 16 bits.
struct KeyCase {
  const char* name;
  const char* keyopts;
  bool gost;
  pki_alg_t keyAlg;
  pki_alg_t signAlg;
  uint32_t keyBits;
};

TEST_F(Corpus, CertificatesAgreeWithOpensslInEveryForm) {
  const KeyCase cases[] = {
      {"rsa", "-newkey rsa:2048 -sha256", false, 1, 0, 2048},
      {"ecdsa", "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -sha384", false, 17, 0, 256},
      {"gost256", "-engine gost -newkey gost2012_256 -pkeyopt paramset:A", true, 271, 0xA010F, 512},
      {"gost512", "-engine gost -newkey gost2012_512 -pkeyopt paramset:A", true, 272, 0xB0110, 1024},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the gost engine these rows are passed over and the test still succeeds on the other
    // two.
    if (c.gost && !gost_) {
      continue;
    }
    std::string pemPath = make(c.name, c.keyopts);
    ASSERT_FALSE(pemPath.empty());
    std::string info = run("openssl x509 -in " + pemPath +
                           " -noout -serial -subject -issuer -dates -dateopt iso_8601 -nameopt RFC2253");
    std::string md5 = field(run("openssl x509 -in " + pemPath + " -noout -fingerprint -md5"), "md5 Fingerprint");
    std::string sha1 = field(run("openssl x509 -in " + pemPath + " -noout -fingerprint -sha1"), "sha1 Fingerprint");
    std::string der = run("openssl x509 -in " + pemPath + " -outform DER");
    std::string pem = readFile(pemPath);
    // Cuts the boundary lines off and keeps the base64 lines, each with its line end. From this
    // come the single-line form and the one with CR LF.
    std::string body = pem.substr(pem.find('\n') + 1);
    body = body.substr(0, body.find("-----END"));
    std::string oneLine = body, crlf;
    std::erase(oneLine, '\n');
    for (char ch : body) {
      crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    }

    // The same certificate in five encodings; all must lead to the same values below. The array
    // parses them all at once, and each pass of the loop frees its own certificate.
    struct Form {
      const char* what;
      X509* cert;
    } forms[] = {
        {"der", CertEngine_CertFromDer(der.data(), uint32_t(der.size()))},
        {"pem", CertEngine_ParseCert(pem)},
        {"pem after text", CertEngine_ParseCert("some heading\n" + pem)},
        {"bare base64", CertEngine_ParseCert("  " + oneLine + "\n")},
        {"base64 crlf", CertEngine_ParseCert(crlf)},
    };
    for (Form& f : forms) {
      SCOPED_TRACE(f.what);
      ASSERT_NE(f.cert, nullptr);
      CertInfo ci;
      EXPECT_TRUE(CertEngine_ReadCertInfo(f.cert, ci));
      EXPECT_EQ(ci.serial, field(info, "serial"));
      // The constant guards the comparison before it, which would also hold if both sides were
      // empty.
      EXPECT_EQ(ci.serial, "0A1B2C3D4E5F");
      // Names read in the order of the encoding, country first. The RFC2253 option of openssl
      // reverses that order, so the subject is compared with a literal and not with the command's
      // output.
      EXPECT_EQ(ci.subject, "C=RU,O=Test Org,CN=" + std::string(c.name));
      EXPECT_EQ(ci.issuer, ci.subject);
      EXPECT_EQ(packedIso(ci.notBefore), field(info, "notBefore"));
      EXPECT_EQ(packedIso(ci.notAfter), field(info, "notAfter"));
      EXPECT_EQ(ci.keyAlg, c.keyAlg);
      if (c.signAlg != 0) {
        EXPECT_EQ(ci.signAlg, c.signAlg);
      } else {
        // The low 16 bits of a signature code are the key's code, and the bits above tell the
        // rest: 0xA010F has 0x010F, which is 271, the gost256 key.
        EXPECT_EQ(ci.signAlg & 0xFFFF, c.keyAlg);
      }
      EXPECT_EQ(ci.keyBits, c.keyBits);
      // The version is the one people speak of, 3; the encoding itself stores 2 for it.
      EXPECT_EQ(ci.version, 3u);
      EXPECT_TRUE(ci.isCA);  // req -x509 adds basicConstraints CA:TRUE

      std::string back;
      EXPECT_EQ(CertEngine_ExportDer(f.cert, back), EXPORT_CERT_WRITTEN);
      // Export must give back the exact bytes, since fingerprints and signatures are computed over
      // them.
      EXPECT_EQ(back, der);
      unsigned char m5[16], s1[20];
      ASSERT_TRUE(CertEngine_Md5(back.data(), back.size(), m5));
      ASSERT_TRUE(CertEngine_Sha1(back.data(), back.size(), s1));
      std::string hex;
      EXPECT_TRUE(CertEngine_Sha1Hex(back, hex, ':'));
      EXPECT_EQ(hex, sha1);
      hex.clear();
      // A NUL separator means no separator at all, so the digits run together.
      EXPECT_TRUE(CertEngine_Sha1Hex(back, hex, '\0'));
      EXPECT_EQ(hex, stripColons(sha1));
      EXPECT_EQ(wire::to_hex(std::span<const uint8_t>(m5, 16), wire::HexCase::Upper), stripColons(md5));

      std::string spki, spkiSha1, keyOid, sigOid;
      // -pubkey prints the SubjectPublicKeyInfo as PEM, so decoding it gives the bytes to compare
      // with. The gost keys need the engine here too, as openssl has to load the key.
      ASSERT_TRUE(CertEngine_CertSpki(f.cert, spki, spkiSha1));
      EXPECT_EQ(spki, run(std::string("openssl x509 ") + (c.gost ? "-engine gost " : "") + "-in " + pemPath +
                          " -noout -pubkey | openssl base64 -d"));
      // The digest is 20 raw bytes, not 40 hex digits.
      EXPECT_EQ(spkiSha1.size(), 20u);
      CertEngine_CertKeyAlgOid(f.cert, keyOid);
      CertEngine_CertSignAlgOid(f.cert, sigOid);
      EXPECT_FALSE(keyOid.empty());
      EXPECT_FALSE(sigOid.empty());

      std::string tbs, sig;
      EXPECT_TRUE(CertEngine_CertTbs(f.cert, tbs));
      EXPECT_TRUE(CertEngine_CertSignature(f.cert, sig));
      // The signed part and the signature must appear unchanged within the certificate, because a
      // re-encoded copy could no longer be verified.
      EXPECT_NE(der.find(tbs), std::string::npos);
      EXPECT_NE(der.find(sig), std::string::npos);

      std::string outPem;
      EXPECT_EQ(CertEngine_ExportPem(f.cert, outPem), EXPORT_CERT_WRITTEN);
      // The text must match openssl's file to the byte, line lengths and last line end included.
      EXPECT_EQ(outPem, pem);
      CertEngine_FreeCert(f.cert);
    }
  }
}

// ParsePkcs7 returns the certificates last to first, while ExportPkcs7 writes a list in the order
// given. Reading a bag and writing it back therefore reverses it: A, B, C becomes C, B, A.
TEST_F(Corpus, BagYieldsCertificatesInReverseAndExportRoundTrips) {
  std::string a = make("bagA", "-newkey ec -pkeyopt ec_paramgen_curve:P-256");
  std::string b = make("bagB", "-newkey ec -pkeyopt ec_paramgen_curve:P-256");
  std::string c = make("bagC", "-newkey ec -pkeyopt ec_paramgen_curve:P-256");
  ASSERT_FALSE(a.empty() || b.empty() || c.empty());
  std::string bagDer =
      run("openssl crl2pkcs7 -nocrl -outform DER -certfile " + a + " -certfile " + b + " -certfile " + c);
  std::string bagPem = run("openssl crl2pkcs7 -nocrl -certfile " + a + " -certfile " + b + " -certfile " + c);
  // The same call takes DER and PEM, and both must give the same list.
  for (const std::string& bag : {bagDer, bagPem}) {
    std::vector<X509*> certs;
    std::vector<X509_CRL*> crls;
    ASSERT_EQ(CertEngine_ParsePkcs7(bag.data(), uint32_t(bag.size()), certs, &crls), 0u);
    ASSERT_EQ(certs.size(), 3u);
    EXPECT_TRUE(crls.empty());
    const char* order[] = {"bagC", "bagB", "bagA"};
    for (size_t i = 0; i < 3; ++i) {
      CertInfo ci;
      CertEngine_ReadCertInfo(certs[i], ci);
      std::string cn;
      std::string name;
      // The optional third argument receives the common name alone, while name gets the whole
      // subject.
      CertEngine_NameText(X509_get_subject_name(certs[i]), name, &cn);
      EXPECT_EQ(cn, order[i]);
      EXPECT_EQ(name, ci.subject);
    }
    // Written back in list order (C, B, A), openssl lists them the same way.
    std::string out;
    ASSERT_EQ(CertEngine_ExportPkcs7(certs, out), EXPORT_CERT_WRITTEN);
    writeFile(dir_ + "/out.p7b", out);
    std::string listed = run("openssl pkcs7 -inform DER -in " + dir_ + "/out.p7b -print_certs -noout");
    // A failed search gives npos, the largest value, so the order checks below mean something only
    // once all three are found.
    size_t pc = listed.find("CN = bagC"), pb = listed.find("CN = bagB"), pa = listed.find("CN = bagA");
    EXPECT_TRUE(pc != std::string::npos && pb != std::string::npos && pa != std::string::npos) << listed;
    EXPECT_LT(pc, pb);
    EXPECT_LT(pb, pa);
    // ParsePkcs7 hands the certificates to the caller, which frees each one.
    for (X509* x : certs) {
      CertEngine_FreeCert(x);
    }
  }
  std::vector<X509*> none;
  std::string empty;
  // An empty list is no error: it gives a valid bag without certificates, which openssl reads and
  // the engine parses back to nothing.
  ASSERT_EQ(CertEngine_ExportPkcs7(none, empty), EXPORT_CERT_WRITTEN);
  writeFile(dir_ + "/empty.p7b", empty);
  int rc = -1;
  run("openssl pkcs7 -inform DER -in " + dir_ + "/empty.p7b -noout", &rc);
  EXPECT_EQ(rc, 0);
  std::vector<X509*> got;
  // The CRL list may be null when the caller does not want CRLs.
  EXPECT_EQ(CertEngine_ParsePkcs7(empty.data(), uint32_t(empty.size()), got, nullptr), 0u);
  EXPECT_TRUE(got.empty());
  // Input that is no bag gives 1, where success is 0.
  EXPECT_EQ(CertEngine_ParsePkcs7("junk", 4, got, nullptr), 1u);
}

TEST_F(Corpus, CrlAndRevokedEntriesAgreeWithOpenssl) {
  std::string d = dir_ + "/ca";
  // openssl ca keeps its state in files: the index may start empty, but crlnumber must hold the
  // number of the next CRL, in hex. Starting at 1000 makes the expected number known.
  run("mkdir -p " + d + " && touch " + d + "/index.txt && echo 1000 > " + d + "/crlnumber");
  writeFile(d + "/ca.cnf", "[ca]\ndefault_ca=CA_default\n[CA_default]\ndir=" + d +
                               "\ndatabase=$dir/index.txt\ncrlnumber=$dir/crlnumber\ndefault_md=sha256\n"
                               "default_crl_days=7\npolicy=p\n[p]\ncommonName=supplied\n");
  std::string ca = make("crlca", "-newkey ec -pkeyopt ec_paramgen_curve:P-256");
  // The leaf is self-signed and not issued by crlca. That suffices, as -revoke enters it in the
  // index and -gencrl builds the list from there.
  std::string leaf = make("leaf", "-newkey ec -pkeyopt ec_paramgen_curve:P-256");
  ASSERT_FALSE(ca.empty() || leaf.empty());
  std::string key = dir_ + "/crlca.key";
  int rc = -1;
  run("openssl ca -config " + d + "/ca.cnf -cert " + ca + " -keyfile " + key + " -revoke " + leaf +
          " -crl_reason keyCompromise",
      &rc);
  ASSERT_EQ(rc, 0);
  run("openssl ca -config " + d + "/ca.cnf -cert " + ca + " -keyfile " + key + " -gencrl -out " + d + "/crl.pem", &rc);
  ASSERT_EQ(rc, 0);
  std::string pem = readFile(d + "/crl.pem");
  std::string body = pem.substr(pem.find('\n') + 1);
  // Cuts before the last line end, so this form is bare base64 that ends without one.
  body = body.substr(0, body.find("\n-----END"));
  std::string der = run("openssl crl -in " + d + "/crl.pem -outform DER");
  // PEM, bare base64 and DER of one CRL; the loop holds all three to the same expectations and
  // frees them.
  X509_CRL* forms[] = {CertEngine_ParseCrl(pem), CertEngine_ParseCrl(body),
                       CertEngine_CrlFromDer(der.data(), uint32_t(der.size()))};
  std::string info =
      run("openssl crl -in " + d + "/crl.pem -noout -lastupdate -nextupdate -crlnumber -dateopt iso_8601");
  for (X509_CRL* crl : forms) {
    ASSERT_NE(crl, nullptr);
    CRLInfo ri;
    ASSERT_TRUE(CertEngine_ReadCrlInfo(crl, ri));
    EXPECT_EQ(ri.issuer, "C=RU,O=Test Org,CN=crlca");
    EXPECT_EQ(packedIso(ri.thisUpdate), field(info, "lastUpdate"));
    EXPECT_EQ(packedIso(ri.nextUpdate), field(info, "nextUpdate"));
    // openssl prints the number with 0x in front, the engine without.
    EXPECT_EQ("0x" + ri.crlNumber, field(info, "crlNumber"));
    EXPECT_EQ(ri.crlNumber, "1000");
    EXPECT_TRUE(ri.deltaCrlNumber.empty());
    // The CRL is signed with an EC key, so the low 16 bits are 17, the key code of the ecdsa row
    // above.
    EXPECT_EQ(ri.signAlg & 0xFFFF, 17u);
    std::vector<RevokedEntry> rev;
    ASSERT_TRUE(CertEngine_ReadRevoked(crl, rev));
    ASSERT_EQ(rev.size(), 1u);
    EXPECT_EQ(rev[0].serial, "0A1B2C3D4E5F");
    // Reason 1 is keyCompromise, as given to -revoke.
    EXPECT_EQ(rev[0].reason, 1);
    EXPECT_NE(rev[0].revocationDate, kPackedTimeAbsent);
    std::string back;
    EXPECT_TRUE(CertEngine_CrlDer(crl, back));
    // The DER must come back unchanged from all three forms, for the signature covers its bytes.
    EXPECT_EQ(back, der);
    std::string tbs, sig;
    EXPECT_TRUE(CertEngine_CrlTbs(crl, tbs));
    EXPECT_TRUE(CertEngine_CrlSignature(crl, sig));
    EXPECT_NE(der.find(tbs), std::string::npos);
    EXPECT_NE(der.find(sig), std::string::npos);
    CertEngine_FreeCrl(crl);
  }
  EXPECT_EQ(CertEngine_ParseCrl(""), nullptr);
  // The boundary is matched with its case, so a lower-case one does not open a PEM block.
  EXPECT_EQ(CertEngine_ParseCrl("-----begin x509 crl-----\nAAAA\n"), nullptr);
}

// Two-digit years up to 49 fall in 2049, from 50 on in 1950. Fields are checked by range only: 30
// February and second 60 pass, while month 13, day 0, day 32 and hour 24 do not. Missing seconds,
// an offset, a fraction, a wrong length, a letter or another string type give the absent value.
TEST(CertEngineTime, Table) {
  struct Case {
    int type;
    const char* text;
    const char* iso;  // null: absent
  } cases[] = {
      {V_ASN1_UTCTIME, "491231235959Z", "2049-12-31 23:59:59Z"},
      {V_ASN1_UTCTIME, "500101000000Z", "1950-01-01 00:00:00Z"},
      {V_ASN1_GENERALIZEDTIME, "20500101000000Z", "2050-01-01 00:00:00Z"},
      {V_ASN1_UTCTIME, "230230120000Z", "2023-02-30 12:00:00Z"},
      {V_ASN1_UTCTIME, "231231235960Z", "2023-12-31 23:59:60Z"},
      {V_ASN1_UTCTIME, "231301000000Z", nullptr},
      {V_ASN1_UTCTIME, "230100000000Z", nullptr},
      {V_ASN1_UTCTIME, "230132000000Z", nullptr},
      {V_ASN1_UTCTIME, "230101240000Z", nullptr},
      {V_ASN1_UTCTIME, "2301011200Z", nullptr},
      {V_ASN1_UTCTIME, "230101120000+0300", nullptr},
      {V_ASN1_GENERALIZEDTIME, "20230101120000.5Z", nullptr},
      {V_ASN1_GENERALIZEDTIME, "2023010112000Z", nullptr},
      {V_ASN1_UTCTIME, "23010112000aZ", nullptr},
      {V_ASN1_OCTET_STRING, "230101120000Z", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // ASN1_STRING_set stores the text without checking it as a time, which is how malformed values
    // reach the decoder.
    ASN1_STRING* s = ASN1_STRING_type_new(c.type);
    ASSERT_TRUE(ASN1_STRING_set(s, c.text, int(strlen(c.text))));
    PackedTime t = CertEngine_DecodeTime(s);
    if (c.iso == nullptr) {
      EXPECT_EQ(t, kPackedTimeAbsent);
    } else {
      EXPECT_EQ(packedIso(t), c.iso);
    }
    ASN1_STRING_free(s);
  }
  // A missing time is treated like an unreadable one.
  EXPECT_EQ(CertEngine_DecodeTime(nullptr), kPackedTimeAbsent);
  // A leap second is the first second of the next minute, not a time that cannot be told: a certificate ending on
  // one still limits what relies on it.
  ASN1_STRING* leap = ASN1_STRING_type_new(V_ASN1_GENERALIZEDTIME);
  ASN1_STRING_set(leap, "20301231235960Z", 15);
  const PackedTime end = CertEngine_DecodeTime(leap);
  ASN1_STRING_free(leap);
  std::string text;
  packed_time_append_local(end, text);
  // 1924992000 is 2031-01-01 00:00:00 UTC, one second after 2030-12-31 23:59:59.
  EXPECT_EQ(packed_time_to_time_t(end), 1924992000);
  EXPECT_NE(text, "Error time");
  // Later times are larger numbers.
  ASN1_STRING* a = ASN1_STRING_type_new(V_ASN1_UTCTIME);
  ASN1_STRING* b = ASN1_STRING_type_new(V_ASN1_UTCTIME);
  ASN1_STRING_set(a, "231231235959Z", 13);
  // The year lies in the highest bits, so 2024 outweighs the larger month, day and clock fields of
  // the last second of 2023. Callers may compare packed times as plain numbers.
  ASN1_STRING_set(b, "240101000000Z", 13);
  EXPECT_LT(CertEngine_DecodeTime(a), CertEngine_DecodeTime(b));
  ASN1_STRING_free(a);
  ASN1_STRING_free(b);
}

// With a BEGIN line, the matching END line must follow with the same label. Text without
// boundaries is taken as bare base64, leaves the label empty and may contain white space. Empty
// text succeeds with an empty body.
TEST(CertEngineText, UnwrapPem) {
  struct Case {
    const char* text;
    bool ok;
    const char* body;
    const char* label;
  } cases[] = {
      {"-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n", true, "hello", "CERTIFICATE"},
      {"-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END X509 CRL-----\n", false, "", ""},
      {"-----BEGIN CERTIFICATE-----\naGVsbG8=\n", false, "", ""},
      {"-----BEGIN CERTIFICATE\naGVsbG8=\n", false, "", ""},
      {"\t aGVs bG8=\r\n", true, "hello", ""},
      {"-----begin CERTIFICATE-----", false, "", ""},
      {"", true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The "x" shows that a success replaces the output. After a failure the outputs are not
    // checked, so callers should not rely on them.
    std::string out = "x", label;
    EXPECT_EQ(CertEngine_UnwrapPem(c.text, strlen(c.text), out, label), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.body);
      EXPECT_EQ(label, c.label);
    }
  }
  // White space around the labels, and NUL bytes behind the body.
  static const char kSpaced[] = " \r\n-----BEGIN  X509 CRL-----  aGVs\r\nbG8=\0\0-----END   X509 CRL-----";
  std::string out, label;
  // sizeof minus one passes the length up to the last dash; strlen would stop at the NUL bytes
  // within the text.
  EXPECT_TRUE(CertEngine_UnwrapPem(kSpaced, sizeof kSpaced - 1, out, label));
  EXPECT_EQ(out, "hello");
  // The space around a label is dropped, and the two labels match although their spacing differs,
  // while the space inside stays.
  EXPECT_EQ(label, "X509 CRL");
  // Base64 allows two padding characters at most, so three are refused.
  EXPECT_FALSE(CertEngine_DecodeBase64("a===", 4, out));
  EXPECT_TRUE(CertEngine_DecodeBase64("AAEC", 4, out));
  // The result starts with a NUL byte, so the expected string needs its length spelled out.
  EXPECT_EQ(out, std::string("\0\1\2", 3));
}

TEST(CertEngineText, OidTextModes) {
  struct Case {
    const char* oid;
    int mode;
    // Null where the text contains OpenSSL's name for the identifier; such rows are checked by
    // shape below, not by the name.
    const char* expect;
  } cases[] = {
      {"1.3.6.1.5.5.7.3.1", OID_TEXT_NAME, nullptr},
      {"1.3.6.1.5.5.7.3.1", OID_TEXT_NAME_AND_NUMBER, nullptr},
      {"1.3.6.1.5.5.7.3.1", OID_TEXT_NUMBER, "1.3.6.1.5.5.7.3.1"},
      {"1.2.3.4.5.6.7.8.9.424242", OID_TEXT_NAME, "1.2.3.4.5.6.7.8.9.424242"},
      {"1.2.3.4.5.6.7.8.9.424242", OID_TEXT_NAME_AND_NUMBER, "1.2.3.4.5.6.7.8.9.424242"},
      {"1.2.3.4.5.6.7.8.9.424242", OID_TEXT_NUMBER, "1.2.3.4.5.6.7.8.9.424242"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.oid);
    // The 1 makes OpenSSL accept numbers only, so the string is not looked up as a name.
    ASN1_OBJECT* obj = OBJ_txt2obj(c.oid, 1);
    ASSERT_NE(obj, nullptr);
    // OidText appends, so the text already there must survive; its four characters are the 4 in
    // the size checks.
    std::string text = "pre:";
    ASSERT_TRUE(CertEngine_OidText(obj, text, c.mode));
    if (c.expect != nullptr) {
      EXPECT_EQ(text, std::string("pre:") + c.expect);
    } else if (c.mode == OID_TEXT_NAME) {
      // A name has no dot, so a dot here would mean that the number was written in its place.
      EXPECT_EQ(text.find('.'), std::string::npos) << text;
      EXPECT_GT(text.size(), 4u);
    } else {
      EXPECT_TRUE(text.ends_with(" (1.3.6.1.5.5.7.3.1)")) << text;
      // Longer than prefix and number together, so a name must stand between them. An identifier
      // OpenSSL has no name for gives the bare number in all three modes, without brackets.
      EXPECT_GT(text.size(), 4 + strlen(" (1.3.6.1.5.5.7.3.1)"));
    }
    ASN1_OBJECT_free(obj);
  }
  std::string none;
  EXPECT_FALSE(CertEngine_OidText(nullptr, none, 0));
}

TEST(CertEngineText, IntegerTextAndNoneArguments) {
  ASN1_INTEGER* i = ASN1_INTEGER_new();
  ASN1_INTEGER_set(i, 0x1234);
  std::string t = "old";
  EXPECT_TRUE(CertEngine_IntegerText(i, t));
  // Integers are written in hex without a prefix, and the former text is replaced.
  EXPECT_EQ(t, "1234");
  ASN1_INTEGER_free(i);
  EXPECT_FALSE(CertEngine_IntegerText(nullptr, t));
  std::string out;
  EXPECT_EQ(CertEngine_ExportDer(nullptr, out), EXPORT_CERT_FAILED);
  EXPECT_EQ(CertEngine_ExportPem(nullptr, out), EXPORT_CERT_FAILED);
  EXPECT_EQ(CertEngine_ParseCert(nullptr, 0), nullptr);
  // The length is given because of the NUL at the end; blanks and NUL bytes alone are no
  // certificate.
  EXPECT_EQ(CertEngine_ParseCert(std::string(" \r\n\0", 4)), nullptr);
  // The boundaries are right and AAAA decodes to three zero bytes, so the refusal comes from the
  // certificate decoding.
  EXPECT_EQ(CertEngine_ParseCert(std::string("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----")), nullptr);
  EXPECT_EQ(CertEngine_KeyBits(1, "junk", 4), 0u);
  // For this algorithm the size follows from the code, without key data, and the bits above the
  // low 16 do not disturb it: 272 gives 1024. Algorithm 1 above needs a readable key and gives 0
  // for junk.
  EXPECT_EQ(CertEngine_KeyBits(0x1000000 | 272, nullptr, 0), 1024u);
  EXPECT_EQ(CertEngine_KeyBits(0x99, nullptr, 0), 0u);
  EXPECT_EQ(CertEngine_AlgOfAlgorithmId(nullptr), 0u);
  // The free functions accept null, so callers can release without asking first.
  CertEngine_FreeCert(nullptr);
  CertEngine_FreeCrl(nullptr);
  CertEngine_FreeRequest(nullptr);
  CertEngine_FreeKey(nullptr);
}

// RSASSA-PSS names its hash in the parameters, and the standard's default is SHA-1. Absent
// parameters and an explicit NULL must therefore both give the SHA-1 code, and not an unknown
// algorithm.
TEST(CertEngineAlg, RsaPssWithoutParametersIsSha1) {
  X509_ALGOR* a = X509_ALGOR_new();
  ASSERT_TRUE(X509_ALGOR_set0(a, OBJ_nid2obj(NID_rsassaPss), V_ASN1_UNDEF, nullptr));
  EXPECT_EQ(CertEngine_AlgOfAlgorithmId(a), 0x20002u);
  // X509_ALGOR_set0 takes over what it is given and releases what was there, so one structure
  // serves all three cases and is freed once.
  ASSERT_TRUE(X509_ALGOR_set0(a, OBJ_nid2obj(NID_rsassaPss), V_ASN1_NULL, nullptr));
  EXPECT_EQ(CertEngine_AlgOfAlgorithmId(a), 0x20002u);
  ASSERT_TRUE(X509_ALGOR_set0(a, OBJ_nid2obj(NID_sha256), V_ASN1_UNDEF, nullptr));
  EXPECT_NE(CertEngine_AlgOfAlgorithmId(a), 0u);
  X509_ALGOR_free(a);
}

// Mutated certificates, bags and texts: the parsers answer without crashing or leaking.
TEST_F(Corpus, MutatedInputIsRefusedOrReadSafely) {
  std::string pemPath = make("fuzz", "-newkey ec -pkeyopt ec_paramgen_curve:P-256");
  ASSERT_FALSE(pemPath.empty());
  std::string pem = readFile(pemPath);
  std::string der = run("openssl x509 -in " + pemPath + " -outform DER");
  std::string bag = run("openssl crl2pkcs7 -nocrl -outform DER -certfile " + pemPath);
  // The fixed seed makes each run produce the same edits, so a failing case can be repeated.
  std::mt19937 rng(1234);
  const std::string seeds[] = {pem, der, bag};
  for (size_t i = 0; i < vt_test::cases(20000); ++i) {
    std::string s = seeds[i % 3];
    size_t edits = 1 + rng() % 4;
    // Erasing or cutting can leave nothing, and the remainder by a size of zero below would be
    // undefined.
    for (size_t e = 0; e < edits && !s.empty(); ++e) {
      size_t at = rng() % s.size();
      switch (rng() % 3) {
        case 0:
          s[at] = char(rng());
          break;
        case 1:
          // Removes up to eight bytes; near the end erase takes just what is left.
          s.erase(at, 1 + rng() % 8);
          break;
        default:
          s.resize(at);
      }
    }
    // Each mutated input goes to all parsers, whatever seed it came from, so a damaged bag is also
    // read as a certificate or CRL. The results are not judged, but whatever is returned must be
    // freed.
    if (X509* c = CertEngine_ParseCert(s)) {
      CertInfo ci;
      CertEngine_ReadCertInfo(c, ci);
      std::string o;
      CertEngine_ExportPem(c, o);
      CertEngine_FreeCert(c);
    }
    if (X509* c = CertEngine_CertFromDer(s.data(), uint32_t(s.size()))) {
      CertInfo ci;
      CertEngine_ReadCertInfo(c, ci);
      CertExtentions ext;
      CertEngine_ReadExtensions(c, ext);
      CertEngine_FreeCert(c);
    }
    std::vector<X509*> certs;
    std::vector<X509_CRL*> crls;
    // The return value is ignored on purpose here: the lists are walked in any case, so
    // certificates and CRLs delivered are released.
    CertEngine_ParsePkcs7(s.data(), uint32_t(s.size()), certs, &crls);
    for (X509* c : certs) {
      CertEngine_FreeCert(c);
    }
    for (X509_CRL* c : crls) {
      CertEngine_FreeCrl(c);
    }
    if (X509_CRL* c = CertEngine_ParseCrl(s)) {
      CertEngine_FreeCrl(c);
    }
    std::string out, label;
    CertEngine_UnwrapPem(s.data(), s.size(), out, label);
  }
}

}  // namespace

namespace {

// Uses the directory and make() of Corpus. GoogleTest runs the inherited set-up and tear-down for
// this suite as well, so it works in a directory of its own.
class Extensions : public Corpus {
protected:
  // A self-signed certificate with the extension lines given; null when openssl refused them.
  static X509* withExtensions(const std::string& name, const std::string& lines, std::string* pemOut = nullptr) {
    // openssl req wants a distinguished_name section even though -subj gives the subject, so an
    // empty one is written. The lines go to [ext], which -extensions selects.
    writeFile(dir_ + "/" + name + ".cnf", "[req]\ndistinguished_name=dn\n[dn]\n[ext]\n" + lines + "\n");
    std::string pemPath = make(name, "-newkey ec -pkeyopt ec_paramgen_curve:P-256",
                               "-config " + dir_ + "/" + name + ".cnf -extensions ext");
    if (pemPath.empty()) {
      return nullptr;
    }
    if (pemOut) {
      *pemOut = pemPath;
    }
    // The caller owns the certificate and frees it.
    return CertEngine_ParseCert(readFile(pemPath));
  }
};

// One certificate carries all the extension kinds, so that one call must sort each into its own
// members and leave just the two private identifiers for otherExtensions.
TEST_F(Extensions, EveryKindFillsItsMembers) {
  const std::string lines =
      "subjectKeyIdentifier=hash\n"
      "authorityKeyIdentifier=keyid:always,issuer:always\n"
      "keyUsage=critical,digitalSignature,keyEncipherment\n"
      "privateKeyUsagePeriod=DER:30:22:80:0F:32:30:32:36:30:31:30:31:30:30:30:30:30:30:5A:"
      "81:0F:32:30:32:37:30:32:30:33:31:32:30:30:30:30:5A\n"
      "subjectAltName=DNS:alpha,DNS:beta,IP:10.0.0.1,IP:2001:db8::1,email:a@b.example,"
      "otherName:1.3.6.1.4.1.311.20.2.3;UTF8:user@dom.example\n"
      "issuerAltName=URI:http://issuer.example/,DNS:issuer.example\n"
      "basicConstraints=critical,CA:TRUE,pathlen:3\n"
      "certificatePolicies=1.2.3.4,1.2.3.5\n"
      "crlDistributionPoints=URI:http://crl.example/a.crl,URI:http://crl.example/b.crl\n"
      "extendedKeyUsage=1.3.6.1.4.1.311.20.2.2,1.3.6.1.5.5.7.3.17,1.3.6.1.5.5.7.3.1\n"
      "authorityInfoAccess=OCSP;URI:http://ocsp.example,caIssuers;URI:http://ca.example/ca.crt\n"
      "policyConstraints=requireExplicitPolicy:1\n"
      "nameConstraints=permitted;DNS:example.com,excluded;DNS:bad.example.com\n"
      "policyMappings=1.2.3.4:1.2.3.5\n"
      "1.2.3.4.5.6.7.8.1=critical,DER:05:00\n"
      "1.2.3.4.5.6.7.8.2=ASN1:UTF8String:hello\n";
  std::string pemPath;
  X509* cert = withExtensions("full", lines, &pemPath);
  ASSERT_NE(cert, nullptr);
  CertExtentions e;
  CertEngine_ReadExtensions(cert, e);
  // Freed before the checks: the members of e have to be copies that do not point into the
  // certificate.
  CertEngine_FreeCert(cert);

  std::string md5 = field(run("openssl x509 -in " + pemPath + " -noout -fingerprint -md5"), "md5 Fingerprint");
  std::string sha1 = field(run("openssl x509 -in " + pemPath + " -noout -fingerprint -sha1"), "sha1 Fingerprint");
  EXPECT_EQ(e.md5Fingerprint, stripColons(md5));
  EXPECT_EQ(e.sha1Fingerprint, stripColons(sha1));
  std::string ski = run("openssl x509 -in " + pemPath + " -noout -ext subjectKeyIdentifier");
  // openssl prints a heading line and then the indented key id. The heading, the indent and the
  // line end are cut off, and the colons become blanks, which is how the engine separates the
  // bytes.
  ski = ski.substr(ski.find('\n') + 1);
  ski.erase(0, ski.find_first_not_of(' '));
  ski.erase(ski.find_last_not_of("\n ") + 1);
  std::replace(ski.begin(), ski.end(), ':', ' ');
  EXPECT_EQ(e.subjectKeyIdHex, ski);
  // The certificate is its own issuer, so both key ids are the same, and issuer and serial below
  // are its own too.
  EXPECT_EQ(e.authorityKeyIdHex, ski);
  std::string serial = field(run("openssl x509 -in " + pemPath + " -noout -serial"), "serial");
  EXPECT_EQ(e.authorityKeyIdText, ski +
                                      ", authorityCertIssuer: DIRNAME=C=RU,O=Test Org,CN=full, "
                                      "authorityCertSerialNumber: " +
                                      serial);

  // digitalSignature is 0x80 and keyEncipherment 0x20, together 0xA0. The text lists them from the
  // lowest bit up, so Key Encipherment comes first.
  EXPECT_EQ(e.keyUsageFlags, 0xA0);
  EXPECT_EQ(e.keyUsageText, "Key Encipherment, Digital Signature");
  EXPECT_EQ(packedIso(e.privateKeyNotBefore), "2026-01-01 00:00:00Z");
  EXPECT_EQ(packedIso(e.privateKeyNotAfter), "2027-02-03 12:00:00Z");
  EXPECT_TRUE(e.privateKeyUsagePeriodText.starts_with("notBefore=")) << e.privateKeyUsagePeriodText;
  EXPECT_NE(e.privateKeyUsagePeriodText.find(", notAfter="), std::string::npos);

  const std::string v6 = "IP=20:01:0D:B8:00:00:00:00:00:00:00:00:00:00:00:01";
  EXPECT_TRUE(
      e.subjectAltNameText.starts_with("DNS=alpha,DNS=beta,IP=10.0.0.1," + v6 + ",EMAIL=a@b.example,OTHERNAME="))
      << e.subjectAltNameText;
  EXPECT_TRUE(e.subjectAltNameText.ends_with(": user@dom.example")) << e.subjectAltNameText;
  // With several names of one kind the last one stays in the single member: beta and not alpha,
  // the IPv6 address and not 10.0.0.1. The text above keeps them all.
  EXPECT_EQ(e.dnsName, "beta");
  // The address is stored as raw bytes, sixteen for IPv6, and its length must be given because of
  // the zeros.
  EXPECT_EQ(e.ipAddress, std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01", 16));
  EXPECT_EQ(e.email, "a@b.example");
  EXPECT_EQ(e.upn, "user@dom.example");
  EXPECT_EQ(e.issuerAltNameText, "URI=http://issuer.example/,DNS=issuer.example");

  EXPECT_TRUE(e.basicConstraints.isCA);
  EXPECT_EQ(e.basicConstraints.pathLen, 3);
  EXPECT_EQ(e.basicConstraintsText, "Subject Type=CA, Path Length Constraint=3");
  EXPECT_EQ(e.policiesText,
            "[1] Certificate Policy:\n    Policy Identifier=1.2.3.4\n[2] Certificate Policy:\n    Policy "
            "Identifier=1.2.3.5");
  EXPECT_EQ(e.crlDistributionPointsText,
            "[1] CRL Distribution Point\n    URI=http://crl.example/a.crl\n[2] CRL Distribution Point\n    "
            "URI=http://crl.example/b.crl");
  EXPECT_EQ(e.crlUrls, (std::vector<std::string>{"http://crl.example/a.crl", "http://crl.example/b.crl"}));
  EXPECT_EQ(e.extKeyUsageOids, "1.3.6.1.4.1.311.20.2.2, 1.3.6.1.5.5.7.3.17, 1.3.6.1.5.5.7.3.1");
  EXPECT_NE(e.extKeyUsageNames.find(" (1.3.6.1.5.5.7.3.17), "), std::string::npos) << e.extKeyUsageNames;
  // Smart card logon and IPsec IKE each set a flag. The third identifier, for server
  // authentication, sets none and shows up in the texts only.
  EXPECT_EQ(e.ekuFlags, EKU_IPSEC_IKE | EKU_SMARTCARD_LOGON);
  EXPECT_TRUE(e.authorityInfoAccessText.starts_with("[1] Access Description\n   accessMethod: "));
  EXPECT_NE(e.authorityInfoAccessText.find("\n   accessLocation: URI=http://ocsp.example\n[2] Access Description"),
            std::string::npos)
      << e.authorityInfoAccessText;
  EXPECT_TRUE(e.authorityInfoAccessText.ends_with("\n   accessLocation: URI=http://ca.example/ca.crt"));
  // The permitted and excluded parts follow each other without a separator.
  EXPECT_EQ(e.nameConstraintsText, "permittedSubtrees: DNS=example.comexcludedSubtrees: DNS=bad.example.com");
  EXPECT_EQ(e.policyConstraintsText, "Require Explicit Policy:1");
  EXPECT_EQ(e.policyMappingsText, "1.2.3.4:1.2.3.5");

  ASSERT_EQ(e.otherExtensions.size(), 2u);
  EXPECT_EQ(e.otherExtensions[0].name, "1.2.3.4.5.6.7.8.1(critical)");
  // The name in the list carries the "(critical)" mark, but this member holds the bare identifier.
  EXPECT_EQ(e.firstCriticalOther, "1.2.3.4.5.6.7.8.1");
  EXPECT_EQ(e.otherExtensions[1].name, "1.2.3.4.5.6.7.8.2");
  EXPECT_NE(e.otherExtensions[1].value.find("hello"), std::string::npos) << e.otherExtensions[1].value;
  // The private key usage period fills its own two members and leaves keyExpiry absent.
  EXPECT_EQ(e.keyExpiry, kPackedTimeAbsent);
}

TEST_F(Extensions, EdgeCases) {
  struct Case {
    const char* lines;
    // Kept apart from the flags, since an extension can be present without naming a use: the
    // DER:04:00 row expects true with flags 0, and it is also listed among the others.
    bool hasKeyUsage;
    uint16_t keyUsageFlags;
    const char* keyUsageText;
    bool isCA;
    // -1 means that no path length is given, which differs from 0. The basic constraints text
    // stays empty for a certificate that is no CA, even when it has a path length.
    int32_t pathLen;
    const char* basicText;
    size_t others;
  } cases[] = {
      {"keyUsage=decipherOnly", true, 0x100, "Decipher Only", false, -1, "", 0},
      {"keyUsage=cRLSign,encipherOnly,keyCertSign", true, 0x07, "Encipher Only, CRL Sign, Certificate Sign", false, -1,
       "", 0},
      {"keyUsage=DER:04:00", true, 0, "", false, -1, "", 1},
      {"basicConstraints=CA:FALSE", false, 0, "", false, -1, "", 0},
      {"basicConstraints=CA:TRUE", false, 0, "", true, -1, "Subject Type=CA, Path Length Constraint=None", 0},
      {"basicConstraints=CA:FALSE,pathlen:2", false, 0, "", false, 0, "", 0},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    // The counter gives each row its own configuration, key and certificate file.
    X509* cert = withExtensions("edge" + std::to_string(i++), c.lines);
    ASSERT_NE(cert, nullptr);
    CertExtentions e;
    CertEngine_ReadExtensions(cert, e);
    CertEngine_FreeCert(cert);
    EXPECT_EQ(e.hasKeyUsage, c.hasKeyUsage);
    EXPECT_EQ(e.keyUsageFlags, c.keyUsageFlags);
    EXPECT_EQ(e.keyUsageText, c.keyUsageText);
    EXPECT_EQ(e.basicConstraints.isCA, c.isCA);
    EXPECT_EQ(e.basicConstraints.pathLen, c.pathLen);
    EXPECT_EQ(e.basicConstraintsText, c.basicText);
    EXPECT_EQ(e.otherExtensions.size(), c.others);
    // The fingerprints do not depend on the extensions, so they are there in each row: 16 bytes as
    // 32 hex digits and 20 bytes as 40.
    EXPECT_EQ(e.md5Fingerprint.size(), 32u);
    EXPECT_EQ(e.sha1Fingerprint.size(), 40u);
  }
}

}  // namespace
