// The one-time import of "localsettings.xml" when no "localsettings.ini" exists.
#include "test_support.h"

#include <optstore/groups.h>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace ZOZIDUV::Server;
using optstore_test::RecordingSink;

namespace {

RecordingSink g_sink;

std::string xmlPath() { return optstore_test::varDir() + "localsettings.xml"; }

std::string document(const std::string& sourceType, const std::string& source, const std::string& natt) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<LocalSettings>\n"
         "  <Module Name=\"OTHER_MODULE\"><Param Name=\"POLICY_SOURCE_TYPE\">1</Param></Module>\n"
         "  <Module Name=\"USER_ACT_MODULE_ID\">\n"
         "    <Param Name=\"POLICY_SOURCE_TYPE\">" +
         sourceType +
         "</Param>\n"
         "    <Param Name=\"POLICY_SOURCE\">" +
         source +
         "</Param>\n"
         "    <Param Name=\"LOCAL_CERT_FOR_PM_SUBJECT\">CN=Client &amp; Co</Param>\n"
         "    <Param Name=\"PMS_LOG_LEVEL\">3</Param>\n"
         "    <Param Name=\"UNKNOWN\"/>\n"
         "  </Module>\n"
         "  <Module Name=\"ISAKMP_MODULE_ID\">\n"
         "    <Param Name=\"ike_nat_t_policy\">" +
         natt +
         "</Param>\n"
         "  </Module>\n"
         "</LocalSettings>\n";
}

}  // namespace

TEST(LegacyImport, MapsPolicyAndNatTraversalThenDeletesTheXml) {
  struct Case {
    std::string type, source, natt;
    int32_t lspSource;
    std::string servers, fromFile;
    int32_t idType, nattPolicy;
  };
  const std::vector<Case> cases = {
      // Older policies without a variant of their own today (132, 131, 3, 4) end at the default
      // NATT_POLICY_STD: the text of the tree taken after the load repairs them, as every save would.
      {"1", "pmp1.example;pmp2.example", "101", 2, "pmp1.example;pmp2.example", "", 4, 1},
      {"2", "/etc/policy.lsp", "102", 1, "", "/etc/policy.lsp", 0, 129},
      {"3", "ignored", "103", 0, "", "", 0, 1},
      {"1", "pmp.example", "2", 2, "pmp.example", "", 4, 1},
      {"2", "f", "0", 1, "", "f", 0, 0},
      {"2", "f", "77", 1, "", "f", 0, 1},
      {"2", "f", "abc", 1, "", "f", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.natt);
    unlink(settingsFilePath().c_str());
    optstore_test::writeFile(xmlPath(), document(c.type, c.source, c.natt));
    Server_t s;
    EXPECT_TRUE(s.load(&g_sink));
    EXPECT_TRUE(g_sink.take().empty());
    EXPECT_EQ(s.POLICY.SYSTEM_LSP_SOURCE.get(), c.lspSource);
    EXPECT_EQ(s.POLICY.PMP_SERVERS.get(), c.servers);
    EXPECT_EQ(s.POLICY.SYSTEM_LSP_FROM_FILE.get(), c.fromFile);
    EXPECT_EQ(s.POLICY.PMP_IDTYPE.get(), c.idType);
    EXPECT_EQ(s.POLICY.PMP_AUTH.get(), 0);
    EXPECT_EQ(s.POLICY.LOCAL_CERT_SUBJECT.get(), "CN=Client & Co");
    EXPECT_EQ(s.POLICY.PMP_LOGLEVEL.get(), 3);
    EXPECT_EQ(s.IKE.NATT_POLICY.get(), c.nattPolicy);
    EXPECT_EQ(access(xmlPath().c_str(), F_OK), -1) << "imported once";
    EXPECT_EQ(access(settingsFilePath().c_str(), F_OK), -1) << "the next save writes the file, not the import";
    // The imported values are a change: the next save writes them, and the next start reads them back.
    EXPECT_TRUE(s.isChanged());
    std::string text;
    EXPECT_TRUE(s.save(&text));
    EXPECT_NE(text.find("file: "), std::string::npos) << text;
    Server_t again;
    EXPECT_TRUE(again.load(&g_sink));
    EXPECT_EQ(again.POLICY.PMP_SERVERS.get(), c.servers);
    EXPECT_EQ(again.IKE.NATT_POLICY.get(), c.nattPolicy);
    EXPECT_FALSE(again.isChanged());
  }
}

TEST(LegacyImport, MalformedDocumentKeepsWhatWasReadAndTextsWithLineBreaksAreLeftOut) {
  unlink(settingsFilePath().c_str());
  optstore_test::writeFile(xmlPath(),
                           "<LocalSettings><Module Name=\"USER_ACT_MODULE_ID\">"
                           "<Param Name=\"LOCAL_CERT_FOR_PM_SUBJECT\">CN=a\nKEY=1</Param>"
                           "<Param Name=\"PMS_LOG_LEVEL\">2</Param>"
                           "<Param Name=\"PMS_LOG_LEVEL\">not a number</Param>"
                           "<Param Name=\"POLICY_SOURCE_TYPE\">1</Param>");
  Server_t s;
  EXPECT_TRUE(s.load(&g_sink));
  EXPECT_EQ(s.POLICY.PMP_LOGLEVEL.get(), 2);
  EXPECT_EQ(s.POLICY.LOCAL_CERT_SUBJECT.get(), "");
  EXPECT_EQ(s.POLICY.SYSTEM_LSP_SOURCE.get(), 0);
  EXPECT_EQ(access(xmlPath().c_str(), F_OK), -1);
}

TEST(LegacyImport, NattPolicyTable) {
  const std::vector<std::pair<const char*, int32_t>> table = {
      {"0", 0}, {"2", 1}, {"3", 3}, {"101", 132}, {"102", 129}, {"103", 131}, {"1", 4}, {"-5", 4}, {"", 0}, {"x", 0}};
  for (const auto& [text, expected] : table) EXPECT_EQ(legacyNattPolicy(text), expected) << text;
}
