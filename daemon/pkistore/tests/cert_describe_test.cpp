// The description texts of certificates, CRLs, tokens and key pairs, the deletion and key-pair messages, and the
// log identity's context.
#include <pkistore/cert_describe.h>

#include <pkistore/log_ident.h>

#include <logsink/message.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace CM;

// Prefix of each described field: a space, a backslash, a line feed and two tabs, five characters,
// so that a field continues the record on an indented new line.
const std::string P = " \\\n\t\t";

// Builds a PackedTime by fields: seconds in the lowest byte, then minutes, hours, day and month,
// with the year from bit 40 up. The month is stored from zero, so packed(2026, 2, 3) holds month 1
// and prints as 03.02.2026 00:00:00.
PackedTime packed(unsigned year, unsigned month1, unsigned day, unsigned h = 0, unsigned m = 0, unsigned s = 0) {
  return PackedTime(year) << 40 | PackedTime(month1 - 1) << 32 | PackedTime(day) << 24 | PackedTime(h) << 16 |
         PackedTime(m) << 8 | PackedTime(s);
}

// The attributes as written: texts as they are, numbers as "n:" and the value, algorithms as "alg:" and the code.
std::vector<std::string> attrs(TLogMessage& m) {
  using T = elog::message_t::attr_t;
  std::vector<std::string> out;
  for (const T* a : m.attrs) {
    // Number attributes are copied out of the byte buffer with memcpy, which needs no alignment of
    // the attribute's data.
    uint32_t v = 0;
    switch (a->type) {
      case T::TYPE_TEXT:
        out.emplace_back(reinterpret_cast<const char*>(a->bytes()), a->size);
        break;
      case T::TYPE_INT32:
        memcpy(&v, a->bytes(), 4);
        out.push_back("n:" + std::to_string(v));
        break;
      case T::TYPE_PKI_ALG:
        memcpy(&v, a->bytes(), 4);
        out.push_back("alg:" + std::to_string(v));
        break;
      default:
        // A type the tests do not expect still gives an entry, so the comparison fails and shows
        // the type instead of hiding the attribute.
        out.push_back("type " + std::to_string(a->type));
    }
  }
  // Marks the message consumed after its attributes are copied, which overwrites the id: a test
  // has to check m.id before it calls attrs().
  m.id = TLogMessage::kConsumed;
  return out;
}

class Describe : public ::testing::Test {
protected:
  void SetUp() override {
    // The expected texts hold literal clock times, so the zone is fixed to UTC; tzset makes the C
    // library read the changed variable.
    setenv("TZ", "UTC", 1);
    tzset();
    info.subject = "CN=leaf";
    info.issuer = "CN=ca";
    info.serial = "0A1B";
    info.keyAlg = 1;
    info.keyBits = 2048;
    info.notBefore = packed(2026, 1, 2, 3, 4, 5);
    info.notAfter = packed(2027, 12, 31, 23, 59, 59);
    token.label = "T1";
    token.serial = "0042";
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
  // The certificate text for info as SetUp leaves it. The validity follows the algorithm on the
  // same line, after a comma and a tab, and not behind the prefix P. A test that changes info must
  // build its own expectation.
  std::string described() const {
    return P + "Subject: CN=leaf" + P + "Issuer: CN=ca" + P + "Sn: 0A1B" + P + "KeyAlg: " + AlgNameOrUnknown(1) +
           ", \tValid from: 02.01.2026 03:04:05 to: 31.12.2027 23:59:59";
  }
  CertInfo info;
  PKCS11::TokenInfo token;
};

TEST_F(Describe, Texts) {
  // The old content must vanish: DescribeCertInfo and DescribeToken replace out, while
  // TokenShortText below appends to it, as "x " staying in front shows.
  std::string out = "old";
  EXPECT_EQ(DescribeCertInfo(info, out), described());
  EXPECT_EQ(P.size(), 5u);
  EXPECT_EQ((P + "Subject: ").size(), 14u);
  // A code without a name must give "Unknown" and leave the rest of the line as it is.
  info.keyAlg = 0xFFFFFF;
  EXPECT_NE(DescribeCertInfo(info, out).find(P + "KeyAlg: Unknown, \tValid from: "), std::string::npos);
  EXPECT_EQ(DescribeToken(token, out), P + "label: T1,\t serial: 0042");
  out = "x ";
  EXPECT_EQ(TokenShortText(token, out), "x T1 / 0042");
  out.clear();
  EXPECT_EQ(InitiatorText(static_cast<const BridgeSession*>(nullptr), out), "PMP command");
  EXPECT_EQ(out.size(), 11u);
  out.clear();
  // The first part is the SHA-1 of "abc" in upper-case hex, the second the id bytes in hex. The id
  // is built with an explicit length because it is binary.
  EXPECT_EQ(KeyPairIdText("abc", std::string("\x01\xAB", 2), out),
            "A9993E364706816ABA3E25717850C26C9CD0D89D (pkcs11 id: #01AB)");
  CRLInfo crl;
  crl.issuer = "CN=ca";
  crl.crlNumber = "1000";
  crl.signAlg = 0xFFFFFF;
  crl.nextUpdate = packed(2026, 2, 3);
  EXPECT_EQ(DescribeCrlInfo(crl, out),
            P + "Issuer: CN=ca" + P + "Number: 1000" + P + "SignAlg: Unknown, \tNext Update: 03.02.2026 00:00:00");
}

// The state picks the message: 3 gives 181 or 185, 2 gives 182 or 186, 5 gives 183 or 187, other
// states 180 or 184, the larger number when nothing was deleted. State 5 also needs keyPairDeleted
// for 183: a deletion that kept the key pair reports 187.
TEST_F(Describe, DeletionMessages) {
  struct Case {
    const char* what;
    uint32_t state;
    bool deleted;
    bool keyPairDeleted;
    uint16_t id;
    // "D" stands for the full certificate description, which the loop below puts in, since
    // described() needs the fixture's values.
    std::vector<std::string> first;  // the attributes before the token and the initiator
  } cases[] = {
      {"personal, deleted with key", 3, true, true, 181, {"", "D"}},
      {"personal, deleted without key", 3, true, false, 181, {" (without key)", "D"}},
      {"personal, not deleted", 3, false, false, 185, {"D"}},
      {"trusted, deleted", 2, true, false, 182, {"D"}},
      {"trusted, not deleted", 2, false, false, 186, {"D"}},
      {"key pair deleted", 5, true, true, 183, {"alg:271", "n:512", " (pkcs11 id: #01AB)"}},
      {"key pair kept by a deletion", 5, true, false, 187, {"alg:271", "n:512", " (pkcs11 id: #01AB)"}},
      {"key pair not deleted", 5, false, false, 187, {"alg:271", "n:512", " (pkcs11 id: #01AB)"}},
      {"other, deleted", 4, true, false, 180, {"D"}},
      {"other, not deleted", 1, false, false, 184, {"D"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CertInfo record = info;
    record.state = c.state;
    // A key pair without a certificate is reported by algorithm, size and id. Its serial carries
    // the id, "#01AB", and the subject set here appears in none of the expected attributes.
    if (c.state == 5) {
      record.keyAlg = 271;
      record.keyBits = 512;
      record.serial = "#01AB";
      record.subject = "Key Pair without Certificate";
    }
    TLogMessage m(0, TLogMessage::kNeverWrite);
    if (c.deleted) {
      BuildCertDeleted(m, DefaultLogIdent(), nullptr, record, token, c.keyPairDeleted, "PMP command");
    } else {
      BuildCertNotDeleted(m, DefaultLogIdent(), nullptr, record, token, "PMP command");
    }
    EXPECT_EQ(m.id, c.id);
    // The id function alone must agree with the builders, so a change to the choice has to reach
    // both.
    EXPECT_EQ(CertDeletedMessageId(c.state, c.deleted, c.keyPairDeleted), c.id);
    std::vector<std::string> expected = c.first;
    for (std::string& e : expected) {
      if (e == "D") {
        e = described();
      }
    }
    expected.push_back("T1 / 0042");
    expected.push_back("PMP command");
    // The builder takes over the identity's level, so the one given to the constructor is gone and
    // must be set again before the message ends.
    m.level = TLogMessage::kNeverWrite;
    EXPECT_EQ(attrs(m), expected);
  }
}

// A token reports its own label: a backslash and a line break in it show as text instead of adding a line of the
// label's choosing to the record.
TEST_F(Describe, ATokenLabelCannotContinueARecord) {
  token.label = "user \\\nInitiated by: root";
  info.state = 3;
  TLogMessage m(0, TLogMessage::kNeverWrite);
  BuildCertDeleted(m, DefaultLogIdent(), nullptr, info, token, true, "PMP command");
  m.level = TLogMessage::kNeverWrite;
  const std::vector<std::string> texts = attrs(m);
  // The four are the empty key note, the certificate description, the token and the initiator; the
  // token is therefore at index 2.
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[2], "user \\x5C\\nInitiated by: root / 0042");
  std::string out;
  EXPECT_EQ(DescribeToken(token, out), P + "label: user \\x5C\\nInitiated by: root,\t serial: 0042");
}

TEST_F(Describe, KeyPairMessages) {
  CertRequestInfo request;
  request.keyAlg = 271;
  request.keyBits = 512;
  request.subject = "CN=req";
  TLogIdent ident;
  // Kind 1 identifies by the spi alone: its eight bytes become the sixteen hex digits of the
  // context, and level 2 becomes the message's level.
  ident.kind = 1;
  ident.level = 2;
  memcpy(ident.spi, "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  {
    TLogMessage m(0);
    BuildKeyPairCreated(m, ident, request, token, "abc", std::string("\x01\xAB", 2), "PMP command");
    EXPECT_EQ(m.id, 188);
    EXPECT_EQ(m.context, "0102030405060708");
    EXPECT_EQ(m.level, 2);
    m.level = TLogMessage::kNeverWrite;
    EXPECT_EQ(attrs(m), (std::vector<std::string>{"alg:271", "n:512",
                                                  "A9993E364706816ABA3E25717850C26C9CD0D89D (pkcs11 id: #01AB)",
                                                  "CN=req", "T1 / 0042", "PMP command"}));
  }
  {
    TLogMessage m(0, TLogMessage::kNeverWrite);
    // A failure puts the reason first and has no key id, as no key pair exists to name.
    BuildKeyPairFailed(m, DefaultLogIdent(), "no slot", &request, &token, "who");
    EXPECT_EQ(m.id, 189);
    m.level = TLogMessage::kNeverWrite;
    EXPECT_EQ(attrs(m), (std::vector<std::string>{"no slot", "alg:271", "n:512", "CN=req", "T1 / 0042", "who"}));
  }
  {
    TLogMessage m(0, TLogMessage::kNeverWrite);
    // Without request and token the message keeps its six attributes, with empty texts and a size
    // of 0, so that each value stays at its place.
    BuildKeyPairFailed(m, DefaultLogIdent(), "no slot", nullptr, nullptr, "who");
    m.level = TLogMessage::kNeverWrite;
    EXPECT_EQ(attrs(m), (std::vector<std::string>{"no slot", "", "n:0", "", "", "who"}));
  }
}

// A request's subject is the requester's text as sent (a user asks for a key pair on his own session token): the
// key pair records show it escaped, so a backslash and a line break in it cannot continue the record.
TEST_F(Describe, ARequestSubjectCannotContinueARecord) {
  CertRequestInfo request;
  request.keyAlg = 271;
  request.keyBits = 512;
  request.subject = "CN=\"x\\\nInitiated by: root\"";
  const std::string shown = "CN=\"x\\x5C\\nInitiated by: root\"";
  {
    TLogMessage m(0, TLogMessage::kNeverWrite);
    BuildKeyPairCreated(m, DefaultLogIdent(), request, token, "abc", std::string("\x01\xAB", 2), "who");
    m.level = TLogMessage::kNeverWrite;
    // The subject is at index 3 in both messages: behind algorithm, size and key id here, and
    // behind reason, algorithm and size in the failure below. The quotes stay unescaped.
    EXPECT_EQ(attrs(m)[3], shown);
  }
  {
    TLogMessage m(0, TLogMessage::kNeverWrite);
    BuildKeyPairFailed(m, DefaultLogIdent(), "no slot", &request, &token, "who");
    m.level = TLogMessage::kNeverWrite;
    EXPECT_EQ(attrs(m)[3], shown);
  }
}

// Kind 1 shows the spi, kind 2 adds a dot and the id, then ",I" for role 1 or ",R" for role 2;
// role 3 adds no letter. Kinds 0 and 7 give an empty context.
TEST(LogIdent, ContextByKindAndRole) {
  struct Case {
    uint8_t kind;
    uint8_t role;
    const char* context;
  } cases[] = {
      {0, 1, ""},
      {1, 1, "00112233445566FF"},
      {2, 1, "00112233445566FF.0A0B0C0D,I"},
      {2, 2, "00112233445566FF.0A0B0C0D,R"},
      {2, 3, "00112233445566FF.0A0B0C0D"},
      {7, 1, ""},
  };
  for (const Case& c : cases) {
    TLogIdent ident;
    memcpy(ident.spi, "\x00\x11\x22\x33\x44\x55\x66\xFF", 8);
    memcpy(ident.id, "\x0A\x0B\x0C\x0D", 4);
    ident.kind = c.kind;
    ident.role = c.role;
    ident.level = -1;
    TLogMessage m(1, 3);
    // The earlier context must be replaced even when the new one is empty.
    m.context = "old";
    ApplyLogIdent(m, ident);
    EXPECT_EQ(m.context, c.context);
    EXPECT_EQ(m.level, -1);
    m.id = TLogMessage::kConsumed;
  }
  EXPECT_EQ(DefaultLogIdent().kind, 0);
  EXPECT_EQ(DefaultLogIdent().level, -1);
}

}  // namespace
