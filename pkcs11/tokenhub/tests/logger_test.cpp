// Result names, the logger's dispatch and the texts of records.
#include "th_test.h"

#include "text.h"

#include <p11vendor/vendor.h>

#include <set>

namespace {

using PKCS11::Logger;

TEST(ResCodeToStr, NamesTheDefinedResults) {
  struct Case {
    unsigned long rv;
    const char* name;
  } cases[] = {
      {0x0, "CKR_OK"},
      {0x1, "CKR_CANCEL"},
      {0x3, "CKR_SLOT_ID_INVALID"},
      {0x8, "CKR_NO_EVENT"},
      {0x54, "CKR_FUNCTION_NOT_SUPPORTED"},
      {0xB1, "CKR_SESSION_COUNT"},
      {0xB3, "CKR_SESSION_HANDLE_INVALID"},
      {0xE0, "CKR_TOKEN_NOT_PRESENT"},
      {0xE2, "CKR_TOKEN_WRITE_PROTECTED"},
      {0x150, "CKR_BUFFER_TOO_SMALL"},
      {0x190, "CKR_CRYPTOKI_NOT_INITIALIZED"},
      {0x191, "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
      {0x1A0, "CKR_MUTEX_BAD"},
      {0x200, "CKR_FUNCTION_REJECTED"},
      {0x80001000, "CKR_USER_PROVIDER_CONNECTION_LOST"},
      // Undefined values, later additions of the standard and values beyond 32 bits.
      {0x4, "UNKNOWN"},
      {0x1B5, "UNKNOWN"},
      {0x1B, "UNKNOWN"},
      {0x140, "UNKNOWN"},
      {0x80000000, "UNKNOWN"},
      {0x100000000UL, "UNKNOWN"},
  };
  for (const Case& c : cases) EXPECT_STREQ(Logger::ResCodeToStr(c.rv), c.name) << std::hex << c.rv;
}

TEST(ResCodeToStr, HasEightySevenStandardNamesAndTheOwnCode) {
  std::set<std::string> names;
  for (unsigned long rv = 0; rv < 0x300; ++rv) {
    const char* name = Logger::ResCodeToStr(rv);
    if (std::string(name) != "UNKNOWN") {
      EXPECT_EQ(std::string(name).rfind("CKR_", 0), 0u) << name;
      names.insert(name);
    }
  }
  EXPECT_EQ(names.size(), 87u);
  EXPECT_STREQ(Logger::ResCodeToStr(CKR_USER_PROVIDER_CONNECTION_LOST), "CKR_USER_PROVIDER_CONNECTION_LOST");
}

TEST(Logger, Pkcs11LogDispatchesByType) {
  th_test::RecordingLogger log;
  log.pkcs11Log(0, 2, "a0", "b0");
  log.pkcs11Log(1, 1, "a1", "b1");
  log.pkcs11Log(2, 0, "a2", "b2");
  log.pkcs11Log(3, 0, "a3", "b3");
  log.pkcs11Log(0xFFFFFFFF, 0, "a4", "b4");
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"I2 a0 | b0", "W1 a1 | b1", "X0 a2 | b2"}));
}

TEST(Logger, DefaultLoggerIsRestoredByNull) {
  PKCS11::Logger* builtin = PKCS11::Manager::GetDefaultLogger();
  ASSERT_NE(builtin, nullptr);
  {
    th_test::RecordingLogger log;
    EXPECT_EQ(PKCS11::Manager::GetDefaultLogger(), &log);
    PKCS11::Manager::GetDefaultLogger()->LogMessage(2, "kept");
    EXPECT_EQ(log.Lines().size(), 1u);
  }
  EXPECT_EQ(PKCS11::Manager::GetDefaultLogger(), builtin);
  // The built-in logger drops everything, through every slot.
  builtin->LogMessage(0, "dropped");
  builtin->LogCallError(0, "f", 5, "dropped");
  builtin->LogCallFailure("dropped", 5);
  builtin->pkcs11Log(2, 0, "a", "b");
  PKCS11::DefaultLogger copy(*static_cast<PKCS11::DefaultLogger*>(builtin));
  copy.LogTokenLoginSO(PKCS11::TokenInfo{});
}

TEST(Records, TrimmedFieldsKeepTheFirstByte) {
  struct Case {
    std::string field;
    std::string text;
  } cases[] = {
      {"label   ", "label"},
      {"        ", " "},
      {std::string("ab\0\0  \0", 7), "ab"},
      {std::string("\0\0\0", 3), std::string("\0", 1)},
      {" x  ", " x"},
      {"full", "full"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PKCS11::TrimField(reinterpret_cast<const unsigned char*>(c.field.data()), c.field.size()), c.text);
  }
  EXPECT_EQ(PKCS11::TrimBlanks(reinterpret_cast<const unsigned char*>("ab\0 "), 4), std::string("ab\0", 3));
}

TEST(Records, ProviderAndTokenTexts) {
  PKCS11::ProviderInfo p = th_test::Info("/usr/lib/x.so", "X");
  EXPECT_EQ(p.Text(), "X (/usr/lib/x.so)");
  p.userModule = true;
  EXPECT_EQ(p.Text(), "X (/usr/lib/x.so), user: *");
  p.user = "bob";
  EXPECT_EQ(p.Text(), "X (/usr/lib/x.so), user: bob");
  PKCS11::ProviderInfo q = p;
  EXPECT_TRUE(p.SameProvider(q));
  q.cryptokiVersion = "2.40";
  EXPECT_TRUE(p.SameProvider(q));
  q.user = "alice";
  EXPECT_FALSE(p.SameProvider(q));
  PKCS11::TokenInfo t;
  t.label = "card";
  t.serial = "0042";
  EXPECT_EQ(t.Text(), "card / 0042");
}

}  // namespace
