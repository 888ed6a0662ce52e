// Certificate and CRL objects from token objects and parsed data, their checks, pattern matching and the end of the
// private key's validity.
#include <pkistore/cert_objects.h>

#include <pkistore/cert_describe.h>
#include <pkistore/cert_engine.h>

#include "pki_fixture.h"

#include <logsink/message.h>
#include <optstore/groups.h>
#include <optstore/listener.h>

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>

namespace {

using namespace CM;
using pki_test::PkiFiles;

// Builds certificate and CRL objects from files made by the fixture or from token records, then
// compares their fields, and the results of the functions that read them, with literal
// expectations. Several tests walk a table of cases; where a case alters a certificate, it parses
// a fresh one, so no change reaches the next case. Server settings are shared by the whole
// process, so the tests that depend on them set them for each case. Times are written with packed,
// which stores the month from zero and the larger fields in the higher bits: packed(2030, 5, 6)
// holds 2030, 4 and 6 from bit 40 down.
PackedTime packed(unsigned year, unsigned month1, unsigned day, unsigned h = 0, unsigned m = 0, unsigned s = 0) {
  return PackedTime(year) << 40 | PackedTime(month1 - 1) << 32 | PackedTime(day) << 24 | PackedTime(h) << 16 |
         PackedTime(m) << 8 | PackedTime(s);
}

// Lets a unique_ptr give back one reference instead of deleting the object, whose lifetime is
// governed by its count.
struct Releaser {
  void operator()(const X509Cert* c) const { X509Cert::Release(c); }
};
using CertPtr = std::unique_ptr<X509Cert, Releaser>;

// A new object starts with a count of one, and the returned pointer takes over that reference.
CertPtr fromPem(const std::string& pem) { return CertPtr(new X509Cert(CertEngine_ParseCert(pem), nullptr)); }

// Copies each attribute by its stated size, so zero bytes are kept and no terminator is needed.
// The copies can still be inspected after the hook has returned.
std::vector<std::string> texts(TLogMessage& m) {
  std::vector<std::string> out;
  for (const auto* a : m.attrs) {
    out.emplace_back(reinterpret_cast<const char*>(a->bytes()), a->size);
  }
  return out;
}

class CertObjects : public PkiFiles {};

// The record goes through TokenCertRecordOf as in real use, then into the constructor. An object
// without a readable certificate must still give a usable X509Cert, with a fixed text as subject
// and a null x509.
TEST_F(CertObjects, TokenObjectsOfEveryKind) {
  PKCS11::TokenInfo token;
  token.label = "T1";
  token.serial = "0042";
  std::string der = pki_test::run("openssl x509 -in " + dir_ + "/leaf.pem -outform DER");
  struct Case {
    const char* what;
    uint32_t category;
    std::string value;
    bool parsed;
    const char* subject;
    // Null means that the serial is not compared. An object that did not parse has none of its
    // own, so it shows "#" and the object id in hex: the bytes 01 and AB give "#01AB".
    const char* serial;
    // Tells whether the token's end date for the key must reach the extensions. For garbage it is
    // dropped and the field stays kPackedTimeAbsent.
    bool keyExpiryKept;
  } cases[] = {
      {"key pair without certificate", kKeyPairCategory, "", false, "Key Pair without Certificate", "#01AB", true},
      {"garbage", 1, "garbage", false, "Certificate object of unknown format", "#01AB", false},
      {"certificate", 1, der, true, "O=Test,OU=Unit,CN=leaf", nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // As a token session lists it.
    PKCS11::CertObject object;
    object.id = "\x01\xAB";
    object.value = c.value;
    object.category = c.category;
    object.keyAlg = 271;
    object.keyNotAfter = packed(2030, 5, 6);
    const TokenCertRecord rec = TokenCertRecordOf(object);
    CertPtr cert(new X509Cert(token, rec));
    EXPECT_EQ(cert->x509 != nullptr, c.parsed);
    EXPECT_EQ(cert->info.subject, c.subject);
    if (c.serial) {
      EXPECT_EQ(cert->info.serial, c.serial);
    }
    EXPECT_EQ(cert->info.label, rec.id);
    // The object's bytes are kept as they came, even when they could not be parsed.
    EXPECT_EQ(cert->der, c.value);
    EXPECT_EQ(cert->token.label, "T1");
    EXPECT_EQ(cert->extensions.keyExpiry, c.keyExpiryKept ? rec.keyExpiry : kPackedTimeAbsent);
    // Every case offers 271 as the token's key algorithm, but only the key pair takes it. The
    // certificate reports 1 from its own key, and garbage reports 0.
    EXPECT_EQ(cert->info.keyAlg, c.category == kKeyPairCategory ? 271u : c.parsed ? 1u : 0u);
    EXPECT_EQ(cert->RefCount(), 1u);
    if (c.parsed) {
      EXPECT_EQ(cert->spkiSha1.size(), 20u);
      EXPECT_FALSE(cert->subjectDer.empty());
      EXPECT_EQ(cert->extensions.upn, "user@example.org");
      EXPECT_FALSE(cert->selfSigned);
      EXPECT_EQ(cert->info.issuer, "O=Test,CN=Root CA");
    }
  }
  // The counterpart to the leaf above: issuer and subject are the same here, and the DER kept from
  // a PEM input must equal openssl's own conversion.
  CertPtr ca = fromPem(file("ca.pem"));
  EXPECT_TRUE(ca->selfSigned);
  EXPECT_TRUE(ca->info.isCA);
  EXPECT_EQ(ca->der, pki_test::run("openssl x509 -in " + dir_ + "/ca.pem -outform DER"));
}

// The count goes from 1 to 3 with two AddRef calls and back to 1 with two releases, so the object
// may still be read on the line before the last release.
TEST_F(CertObjects, ReferencesAreCountedAndTheLastReleaseDestroys) {
  X509Cert* cert = new X509Cert(CertEngine_ParseCert(file("ca.pem")), nullptr);
  cert->AddRef();
  cert->AddRef();
  EXPECT_EQ(cert->RefCount(), 3u);
  X509Cert::Release(cert);
  X509Cert::Release(cert);
  EXPECT_EQ(cert->RefCount(), 1u);
  X509Cert::Release(cert);  // destroyed here: the sanitizer would report a leak otherwise
  // Releasing a null pointer must do nothing.
  X509Cert::Release(nullptr);

  std::string der = file("crl.der");
  X509Crl* crl = new X509Crl(CertEngine_CrlFromDer(der.data(), uint32_t(der.size())), true);
  crl->AddRef();
  X509Crl::Release(crl);
  EXPECT_EQ(crl->RefCount(), 1u);
  X509Crl::Release(crl);
}

// A value that is no CRL still gives an object with label, source and bytes, only with a fixed
// issuer text and no revoked entries.
TEST_F(CertObjects, CrlsFromTokenObjectsAndParsedData) {
  PKCS11::TokenInfo token;
  token.label = "crl token";
  std::string der = file("crl.der");
  // Taken before the objects are made, so that loadedAt can be checked against a range instead of
  // an exact second.
  time_t before = time(nullptr);
  struct Case {
    const char* what;
    std::string value;
    const char* issuer;
    size_t revoked;
  } cases[] = {
      {"CRL", der, "O=Test,CN=Root CA", 1},
      {"garbage", "\x30\x03\x02\x01\x01", "CRL object of unknown format", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    X509Crl* crl = new X509Crl(token, TokenCrlRecordOf(PKCS11::CRLObject{"id", c.value}));
    EXPECT_EQ(crl->info.issuer, c.issuer);
    EXPECT_EQ(crl->info.label, "id");
    EXPECT_EQ(crl->der, c.value);
    EXPECT_EQ(crl->source, "crl token");
    EXPECT_GE(crl->loadedAt, int64_t(before));
    EXPECT_LE(crl->loadedAt, int64_t(time(nullptr)));
    // Must stop the test on a mismatch, because the first entry is read next.
    ASSERT_EQ(crl->revoked.size(), c.revoked);
    if (c.revoked) {
      EXPECT_EQ(crl->revoked[0].reason, 1);  // keyCompromise
      EXPECT_EQ(crl->info.crlNumber, "1000");
    }
    X509Crl::Release(crl);
  }
  // Built from parsed data, the object has no token to name and no load time, so source is empty
  // and loadedAt is 0.
  X509Crl* parsed = new X509Crl(CertEngine_CrlFromDer(der.data(), uint32_t(der.size())), true);
  EXPECT_EQ(parsed->der, der);
  EXPECT_EQ(parsed->loadedAt, 0);
  EXPECT_TRUE(parsed->source.empty());
  X509Crl::Release(parsed);
}

// The acceptance check over a good certificate with one defect at a time.
TEST_F(CertObjects, ContentCheckTable) {
  auto& allow = ZOZIDUV::server.IKE.CERT_IMPORT_WITH_UNKNOWN_CRITICAL;
  // The signature cases show that the code needs both parts: 1 has only the key part and 0x40000
  // only the hash part, and both give message 170. 0x01000000 has neither in its low 24 bits, yet
  // it is accepted.
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture anything and work only
    // on the certificate passed in.
    void (*defect)(X509Cert&);
    bool allowCritical;
    ImportCertResult result;
    int message;  // -1: none
  } cases[] = {
      {"good", [](X509Cert&) {}, false, ImportCertOk, -1},
      {"unknown key algorithm", [](X509Cert& c) { c.info.keyAlg = 0; }, false, ImportCertErrorUnknownKeyAlg, 169},
      {"signature without hash", [](X509Cert& c) { c.info.signAlg = 1; }, false, ImportCertErrorUnknownSignAlg, 170},
      {"signature without key", [](X509Cert& c) { c.info.signAlg = 0x40000; }, false, ImportCertErrorUnknownSignAlg,
       170},
      {"vendor signature", [](X509Cert& c) { c.info.signAlg = 0x01000000; }, false, ImportCertOk, -1},
      {"no signature", [](X509Cert& c) { c.info.signAlg = 0; }, false, ImportCertErrorUnknownSignAlg, 170},
      {"unknown critical, refused", [](X509Cert& c) { c.extensions.firstCriticalOther = "1.2.3"; }, false,
       ImportCertErrorUnknownCriticalExtension, 167},
      {"unknown critical, allowed", [](X509Cert& c) { c.extensions.firstCriticalOther = "1.2.3"; }, true, ImportCertOk,
       168},
      {"no times", [](X509Cert& c) { c.info.notBefore = c.info.notAfter = kPackedTimeAbsent; }, false,
       ImportCertErrorInvalidTime, 171},
      {"no valid from", [](X509Cert& c) { c.info.notBefore = kPackedTimeAbsent; }, false,
       ImportCertErrorInvalidValidFrom, 172},
      {"no valid to", [](X509Cert& c) { c.info.notAfter = kPackedTimeAbsent; }, false, ImportCertErrorInvalidValidTo,
       173},
      {"empty subject", [](X509Cert& c) { c.info.subject.clear(); }, false, ImportCertErrorEmptySubject, -1},
      {"empty issuer", [](X509Cert& c) { c.info.issuer.clear(); }, false, ImportCertErrorEmptyIssuer, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CertPtr cert = fromPem(file("leaf.pem"));
    c.defect(*cert);
    // Set for each case, since the previous case may have left the other value behind.
    allow.set(c.allowCritical);
    std::vector<std::pair<int, std::vector<std::string>>> seen;
    auto hook = [&seen](TLogMessage& m) {
      // The id has to be saved first, because marking the message as consumed overwrites it.
      seen.emplace_back(m.id, texts(m));
      m.id = TLogMessage::kConsumed;
    };
    EXPECT_EQ(CheckCertContent(*cert, hook), c.result);
    // A check reports at most one message. An empty subject or issuer is refused with a result
    // code alone, so -1 does not mean that the certificate was accepted.
    ASSERT_EQ(seen.size(), c.message < 0 ? 0u : 1u);
    if (c.message < 0) {
      continue;
    }
    EXPECT_EQ(seen[0].first, c.message);
    const std::vector<std::string>& attrs = seen[0].second;
    ASSERT_FALSE(attrs.empty());
    // The last attribute describes the certificate, whatever the message.
    EXPECT_NE(attrs.back().find("Subject: O=Test,OU=Unit,CN=leaf"), std::string::npos);
    // For 169 and 170 the first attribute is the OID from the certificate itself. The defect
    // changed only the decoded number in info, so the log can still name the algorithm that was
    // not recognised.
    if (c.message == 169) {
      EXPECT_EQ(attrs[0], "1.2.840.113549.1.1.1");
    } else if (c.message == 170) {
      EXPECT_EQ(attrs[0], "1.2.840.113549.1.1.11");
    } else if (c.message == 168) {
      // The accepted case still leaves a trace: the extension's OID, the name of the setting that
      // let it through, and the certificate.
      ASSERT_EQ(attrs.size(), 3u);
      EXPECT_EQ(attrs[0], "1.2.3");
      EXPECT_EQ(attrs[1], "CERT_IMPORT_WITH_UNKNOWN_CRITICAL");
    }
  }
  // A certificate with an unknown critical extension made by openssl.
  CertPtr crit = fromPem(file("crit.pem"));
  // Set here so that the result does not hang on the last table case.
  allow.set(false);
  int id = 0;
  EXPECT_EQ(CheckCertContent(*crit,
                             [&id](TLogMessage& m) {
                               id = m.id;
                               m.id = TLogMessage::kConsumed;
                             }),
            ImportCertErrorUnknownCriticalExtension);
  EXPECT_EQ(id, 167);
}

// The table fixes an order of precedence: the token's own end date, then the certificate's private
// key usage period, then valid-from plus the configured months for the GOST algorithms, and
// otherwise valid-to.
TEST_F(CertObjects, PrivateKeyEndTable) {
  auto& sw = ZOZIDUV::server.PRIVKEY.LIFETIME_IMPORTED_SW;
  auto& hw = ZOZIDUV::server.PRIVKEY.LIFETIME_IMPORTED_HW;
  // Later than the results of the other sources in all cases but the capped one. There 2020 plus
  // 1200 months gives 2120, which shows that the computed end is not cut to valid-to.
  const PackedTime notAfter = packed(2040, 1, 1);
  struct Case {
    const char* what;
    pki_alg_t keyAlg;
    // The start for the month count. A day that the target month lacks runs over into the next
    // one: 31 January 2023 plus one month is 31 February, which becomes 3 March, or 2 March in the
    // leap year 2024.
    PackedTime notBefore;
    // Only one of the two is used, depending on the slot: from 15 June 2020, 15 software months
    // end on 15 September 2021 and 36 hardware months on 15 June 2023. Zero switches the count off
    // and leaves valid-to.
    uint32_t swMonths, hwMonths;
    bool hwSlot;
    PackedTime tokenEnd, usageEnd;
    PackedTime expected;
  } cases[] = {
      {"31 January plus one month, common year", 271, packed(2023, 1, 31, 12), 1, 36, false, kPackedTimeAbsent,
       kPackedTimeAbsent, packed(2023, 3, 3, 12)},
      {"31 January plus one month, leap year", 272, packed(2024, 1, 31), 1, 36, false, kPackedTimeAbsent,
       kPackedTimeAbsent, packed(2024, 3, 2)},
      {"5000 months are 1200", 270, packed(2020, 6, 15), 5000, 36, false, kPackedTimeAbsent, kPackedTimeAbsent,
       packed(2120, 6, 15)},
      {"the hardware setting on a hardware slot", 271, packed(2020, 6, 15), 15, 36, true, kPackedTimeAbsent,
       kPackedTimeAbsent, packed(2023, 6, 15)},
      {"the software setting elsewhere", 271, packed(2020, 6, 15), 15, 36, false, kPackedTimeAbsent, kPackedTimeAbsent,
       packed(2021, 9, 15)},
      {"GOST R 34.10-94", 14, packed(2020, 12, 1), 1, 36, false, kPackedTimeAbsent, kPackedTimeAbsent,
       packed(2021, 1, 1)},
      {"no months: valid-to", 271, packed(2020, 6, 15), 0, 36, false, kPackedTimeAbsent, kPackedTimeAbsent, notAfter},
      {"the token's end first", 271, packed(2020, 6, 15), 1, 36, false, packed(2025, 2, 3), packed(2026, 1, 1),
       packed(2025, 2, 3)},
      {"then the usage period", 271, packed(2020, 6, 15), 1, 36, false, kPackedTimeAbsent, packed(2026, 1, 1),
       packed(2026, 1, 1)},
      {"RSA: valid-to", 1, packed(2020, 6, 15), 1, 36, false, kPackedTimeAbsent, kPackedTimeAbsent, notAfter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sw.set(c.swMonths);
    hw.set(c.hwMonths);
    CertPtr cert = fromPem(file("leaf.pem"));
    cert->info.keyAlg = c.keyAlg;
    cert->info.notBefore = c.notBefore;
    cert->info.notAfter = notAfter;
    // The hardware flag on the certificate's token is what selects between the two settings.
    cert->token.flags = c.hwSlot ? uint32_t(PKCS11::TOKEN_HW_SLOT) : 0u;
    cert->extensions.keyExpiry = c.tokenEnd;
    cert->extensions.privateKeyNotAfter = c.usageEnd;
    EXPECT_EQ(EffectivePrivKeyExpireTime(*cert), c.expected);
  }
  // The settings outlive this test, so they are not left at the values of the last case.
  sw.set(15);
  hw.set(36);
  // The addition is in UTC whatever the zone: a time in a daylight-saving gap of Berlin does not move.
  setenv("TZ", "Europe/Berlin", 1);
  // The C library takes up a changed TZ only through this call, so it is needed after setting the
  // variable and again after removing it.
  tzset();
  // The month is added before the day is checked: 31 February becomes 31 March, which is a real
  // date. In 2024 that is the day on which Berlin skips the hour from 2:00 to 3:00, so local-time
  // arithmetic would move 2:30.
  EXPECT_EQ(PackedTimeAddMonths(packed(2024, 2, 31, 2, 30), 1), packed(2024, 3, 31, 2, 30));
  unsetenv("TZ");
  tzset();
  EXPECT_EQ(PackedTimeAddMonths(kPackedTimeAbsent, 1), kPackedTimeAbsent);
  // The year has 24 bits, and this is the largest one. A month after December would need one more,
  // so the result is absent instead of wrapping round.
  EXPECT_EQ(PackedTimeAddMonths(packed((1u << 24) - 1, 12, 1), 1), kPackedTimeAbsent);
}

TEST_F(CertObjects, PatternTable) {
  CertPtr leaf = fromPem(file("leaf.pem"));
  TokenCertRecord rec;
  rec.id = "\x01";
  rec.category = kKeyPairCategory;
  rec.keyAlg = 271;
  // Has no certificate behind it, so a condition on serial, fingerprint or name must fail. Only
  // the empty pattern and the search for its algorithm 271 find it.
  CertPtr keyPair(new X509Cert(PKCS11::TokenInfo{}, rec));
  const std::string md5 = leaf->extensions.md5Fingerprint;
  const std::string sha1 = leaf->extensions.sha1Fingerprint;
  const std::string serial = leaf->info.serial;
  ASSERT_EQ(sha1.size(), 40u);
  // Without the exact flag a name matches when the listed attributes occur in it, so
  // "OU=Unit,CN=leaf" finds the leaf. With the flag the whole name must be given, and "CN=leaf" no
  // longer does.
  struct Case {
    const char* what;
    CertSearchPattern pattern;
    // Applies only when the pattern names no algorithm: with 1 in the pattern and 271 here, the
    // RSA leaf matches and the key pair does not.
    pki_alg_t required;
    bool leafMatches;
    bool keyPairMatches;
  } cases[] = {
      {"empty", {}, 0, true, true},
      {"key algorithm", {.keyAlg = 1}, 0, true, false},
      {"required algorithm", {}, 271, false, true},
      {"pattern's algorithm before the required one", {.keyAlg = 1}, 271, true, false},
      {"serial", {.serial = serial}, 0, true, false},
      {"other serial", {.serial = "00"}, 0, false, false},
      {"MD5", {.md5 = md5}, 0, true, false},
      {"SHA-1", {.sha1 = sha1}, 0, true, false},
      {"lower-case SHA-1", {.sha1 = "ab" + sha1.substr(2)}, 0, false, false},
      {"subject attributes", {.subject = "OU=Unit,CN=leaf"}, 0, true, false},
      {"subject attribute missing", {.subject = "CN=other"}, 0, false, false},
      {"subject exact", {.subject = "O=Test,OU=Unit,CN=leaf", .subjectExact = true}, 0, true, false},
      {"subject exact, part only", {.subject = "CN=leaf", .subjectExact = true}, 0, false, false},
      {"issuer attributes", {.issuer = "CN=Root CA"}, 0, true, false},
      {"issuer exact", {.issuer = "O=Test,CN=Root CA", .issuerExact = true}, 0, true, false},
      {"issuer mismatch", {.issuer = "CN=leaf"}, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(MatchCertPattern(*leaf, c.pattern, c.required), c.leafMatches);
    EXPECT_EQ(MatchCertPattern(*keyPair, c.pattern, c.required), c.keyPairMatches);
  }
}

// The handle's description names the UPN right after the subject, and only when there is one.
TEST_F(CertObjects, DescriptionOfAHandle) {
  CertPtr leaf = fromPem(file("leaf.pem"));
  CertPtr ca = fromPem(file("ca.pem"));
  const std::string p = kFieldPrefix;
  // Text already in the string must survive, since the description is appended.
  std::string text = "before";
  DescribeCert(*leaf, text);
  // Searching backwards from position 0 is a test for a prefix, so what follows "KeyAlg: " is left
  // open.
  EXPECT_EQ(text.rfind("before" + p + "Subject: O=Test,OU=Unit,CN=leaf    / UPN: user@example.org" + p +
                           "Issuer: O=Test,CN=Root CA" + p + "Sn: " + leaf->info.serial + p + "KeyAlg: ",
                       0),
            0u);
  text.clear();
  DescribeCert(*ca, text);
  EXPECT_EQ(text.find("UPN"), std::string::npos);
  EXPECT_EQ(text.rfind(p + "Subject: O=Test,CN=Root CA" + p + "Issuer: ", 0), 0u);
  std::string info;
  // Without a UPN, the description made from the info alone must be the same as that of the whole
  // certificate.
  EXPECT_EQ(DescribeCertInfo(ca->info, info), text);
  // Any peer's certificate chooses its UPN, described before its chain is checked: a line break in it stays text.
  leaf->extensions.upn = "a\\\n\t\tIssuer: CN=Trusted";
  text.clear();
  DescribeCert(*leaf, text);
  EXPECT_EQ(text.find(p + "Issuer: CN=Trusted"), std::string::npos) << text;
  // The backslash is escaped as well as the line feed. Otherwise a UPN with a typed backslash and
  // n would look the same as one with a real line break.
  EXPECT_NE(text.find("UPN: a\\x5C\\n"), std::string::npos) << text;
}

}  // namespace
