// The certificate, token and interface controllers against listeners of the test's own on modules 8, 6 and 12:
// replies the daemon sends only in rare states, and what exactly goes out.
#include "scripted_server.h"

#include <uilogic/certs_controller.h>
#include <uilogic/interf_controller.h>
#include <uilogic/sessions_pool.h>
#include <uilogic/texts.h>
#include <uilogic/tokens_controller.h>

#include <bridge/command_stream.h>
#include <ipclink/tuning.h>
#include <tokenhub/wire.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

namespace uilogic_test {
namespace {

// Answers each request through `answer` (false: code 4) and keeps what was asked.
class Scripted : public CommandListener {
public:
  using Answer = std::function<bool(uint32_t command, const std::string& payload, std::string& reply)>;
  explicit Scripted(int32_t module) : CommandListener(module) { AddCommandListener(this); }
  ~Scripted() override { DelCommandListener(this); }
  bool handleCommand(BridgeSession*, uint32_t command, const std::string& payload, std::string& reply) override {
    {
      std::lock_guard<std::mutex> g(lock_);
      commands_.push_back(command);
      payloads_.push_back(payload);
    }
    std::lock_guard<std::mutex> g(answerLock_);
    return answer ? answer(command, payload, reply) : false;
  }
  void setAnswer(Answer a) {
    std::lock_guard<std::mutex> g(answerLock_);
    answer = std::move(a);
  }
  std::vector<uint32_t> commands() {
    std::lock_guard<std::mutex> g(lock_);
    return commands_;
  }
  std::string lastPayload() {
    std::lock_guard<std::mutex> g(lock_);
    return payloads_.empty() ? std::string() : payloads_.back();
  }

private:
  std::mutex lock_, answerLock_;
  Answer answer;
  std::vector<uint32_t> commands_;
  std::vector<std::string> payloads_;
};

PKCS11::TokenInfo tokenNamed(const std::string& label) {
  PKCS11::TokenInfo t;
  t.id = 7;
  t.label = label;
  t.serial = "S-" + label;
  return t;
}

CRLInfo crlOf(const std::string& issuer) {
  CRLInfo crl;
  crl.issuer = issuer;
  crl.crlNumber = "1";
  return crl;
}

class ScriptedControllers : public ::testing::Test {
protected:
  void SetUp() override { server_.start(); }
  void TearDown() override {
    for (SessionId_t id : {SessionCommon, SessionCertificates, SessionTokens, SessionMonitor})
      SessionsPool::CloseSession(id);
    server_.stop();
    bridge::tuning::setTimedModeWaitMs(60000);
  }

  ScriptedServer server_;
  Scripted certs_{MODULE_CERTIFICATES};
  Scripted tokens_{MODULE_TOKENS};
  Scripted interfaces_{MODULE_NET_INTERFACES};
};

TEST_F(ScriptedControllers, CrlsAfterTheCountedOnesAreListedToo) {
  certs_.setAnswer([](uint32_t, const std::string&, std::string& reply) {
    CommandStreamOut out(reply);
    out.writeU32(2);
    for (const char* issuer : {"CN=a", "CN=b", "CN=cached"}) {
      PKCS11::WriteWire(out, tokenNamed(issuer));
      WriteCRLInfo(out, crlOf(issuer));
    }
    return true;
  });
  VpnCertsController controller;
  std::vector<CRLInfo> crls(5);
  std::vector<PKCS11::TokenInfo> tokens;
  ASSERT_TRUE(controller.EnumCRLs(crls, tokens));
  ASSERT_EQ(crls.size(), 3u);
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_EQ(crls[2].issuer, "CN=cached");
  EXPECT_EQ(tokens[2].label, "CN=cached");
  EXPECT_EQ(certs_.commands(), std::vector<uint32_t>{13});
}

TEST_F(ScriptedControllers, EmptyAndShortReplies) {
  struct Case {
    const char* what;
    std::string reply;
    bool result;
    bool throws;
  };
  std::string zero;
  CommandStreamOut(zero).writeU32(0);
  const Case cases[] = {
      {"no certificates", zero, true, false},
      {"empty reply", "", false, false},
      {"a count without its pairs", std::string("\x01\x00\x00\x00", 4), false, true},
      {"a forged count", std::string("\xff\xff\xff\x7f", 4), false, true},
  };
  for (const Case& c : cases) {
    certs_.setAnswer([&](uint32_t, const std::string&, std::string& reply) {
      reply = c.reply;
      return true;
    });
    VpnCertsController controller;
    std::vector<CertInfo> certs(2);
    std::vector<PKCS11::TokenInfo> tokens(2);
    if (c.throws) {
      EXPECT_THROW(controller.EnumCertificates(0, certs, tokens), const char*) << c.what;
      continue;
    }
    EXPECT_EQ(controller.EnumCertificates(0, certs, tokens), c.result) << c.what;
    if (c.result) {
      EXPECT_TRUE(certs.empty()) << c.what;
      EXPECT_TRUE(tokens.empty()) << c.what;
    }
  }
}

TEST_F(ScriptedControllers, AnImportWithoutPinEndsAfterTheFlag) {
  certs_.setAnswer([](uint32_t, const std::string&, std::string& reply) {
    CommandStreamOut(reply).writeU32(ImportCertOk);
    return true;
  });
  VpnCertsController controller;
  const PKCS11::TokenInfo token = tokenNamed("t");
  std::string expected;
  CommandStreamOut out(expected);
  PKCS11::WriteWire(out, token);
  out.writeU32(4);
  out.writeU32(CertImportTrusted);
  out.writeBool(true);
  EXPECT_EQ(controller.ImportCertificate(token, 4, CertImportTrusted, true, nullptr), ImportCertOk);
  EXPECT_EQ(certs_.lastPayload(), expected);
  EXPECT_EQ(controller.ImportCertificate(token, 4, CertImportTrusted, true, "1234"), ImportCertOk);
  out.writeString("1234");
  EXPECT_EQ(certs_.lastPayload(), expected);
}

TEST_F(ScriptedControllers, UnreadableFilesAndKeysWithoutPasswordAreNotSent) {
  VpnCertsController controller;
  std::vector<PKCS11::TokenInfo> tokens;
  std::vector<CertImportOption> options;
  std::vector<CRLInfo> crls;
  const std::string dir = ::testing::TempDir();
  const std::string empty = dir + "/uilogic_empty.cer", fifo = dir + "/uilogic_fifo.cer";
  std::ofstream(empty).close();
  unlink(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {empty, fifo, dir, dir + "/uilogic_missing.cer"})
    EXPECT_EQ(controller.ParseCertFile(path.c_str(), "", tokens, options, crls), ParseCertFileReadError) << path;
  EXPECT_EQ(controller.ParseCertFile(nullptr, "", tokens, options, crls), ParseCertFileReadError);
  unlink(fifo.c_str());
  unlink(empty.c_str());

  std::string why, data;
  EXPECT_EQ(controller.ExportCertificate(tokenNamed("t"), CertInfo{}, CertExportPkcs12, "", true, true, data, &why),
            ExportCertError);
  EXPECT_EQ(why, uilogic::txt::txt_A_private_key_is_exported_only_under_a_password);
  EXPECT_TRUE(certs_.commands().empty());
}

TEST_F(ScriptedControllers, ACertificateRequestMayOutlastTheSessionsWait) {
  VpnCertsController controller;
  // Short from here on, once the session is open: its hello has the ordinary wait.
  bridge::tuning::setTimedModeWaitMs(300);
  certs_.setAnswer([](uint32_t, const std::string&, std::string& reply) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    CommandStreamOut out(reply);
    out.writeU32(MakeCertRequestOk);
    out.writeString("request");
    return true;
  });
  CertRequestInfo info;
  info.privateKeyUsageMonths = 12;
  std::string text;
  EXPECT_EQ(controller.MakeCertRequest(tokenNamed("t"), info, text), MakeCertRequestOk);
  EXPECT_EQ(text, "request");
  // The period goes twice: the daemon keeps the last copy.
  const std::string payload = certs_.lastPayload();
  CommandStreamIn in(payload.data() + payload.size() - 4, 4);
  EXPECT_EQ(in.readU32(), 12u);
  // An ordinary request on the same session still has the session's wait.
  certs_.setAnswer([](uint32_t, const std::string&, std::string&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    return true;
  });
  EXPECT_FALSE(controller.ReloadAll(true));
  EXPECT_EQ(controller.MakeCertRequest(tokenNamed("t"), info, text), MakeCertRequestError);
}

TEST_F(ScriptedControllers, TheConsoleControllerPrintsADotASecond) {
  certs_.setAnswer([](uint32_t, const std::string& payload, std::string&) {
    if (CommandStreamIn(payload).readBool()) std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    return true;
  });
  VpnCertsCLIController controller;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(controller.ReloadAll(true));
  const std::string slow = testing::internal::GetCapturedStdout();
  // A dot a second while the request runs (2.5 s): two or three, and one more on a machine slow to answer.
  ASSERT_GE(slow.size(), 4u) << slow;
  EXPECT_EQ(slow.front(), '\n');
  EXPECT_EQ(slow.back(), '\n');
  const std::string dots = slow.substr(1, slow.size() - 2);
  EXPECT_TRUE(dots == ".." || dots == "..." || dots == "....") << slow;
  testing::internal::CaptureStdout();
  VpnCertsSilentController silent;
  EXPECT_TRUE(silent.ReloadAll(true));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(ScriptedControllers, TokenLoginReplies) {
  struct Case {
    const char* what;
    std::string reply;
    bool result;
    const char* russian;
    const char* english;
  };
  std::string refused;
  CommandStreamOut out(refused);
  out.writeBool(false);
  out.writeString("ru");
  out.writeString("en");
  const Case cases[] = {
      {"logged in", std::string("\x01", 1), true, "old", "old"},
      {"refused with texts", refused, false, "ru", "en"},
      {"refused without texts", std::string("\x00", 1), false, "old", "old"},
  };
  VpnTokensController controller;
  for (const Case& c : cases) {
    tokens_.setAnswer([&](uint32_t, const std::string&, std::string& reply) {
      reply = c.reply;
      return true;
    });
    PinStateMessage message{"old", "old"};
    EXPECT_EQ(controller.TokenLogin(tokenNamed("t"), "0000", true, &message), c.result) << c.what;
    EXPECT_EQ(message.russian, c.russian) << c.what;
    EXPECT_EQ(message.english, c.english) << c.what;
  }
  tokens_.setAnswer([](uint32_t, const std::string&, std::string& reply) {
    reply = std::string("\x00\x01\x00", 3);
    return true;
  });
  PinStateMessage message;
  EXPECT_THROW(controller.TokenLogin(tokenNamed("t"), "0000", false, &message), const char*);
}

TEST_F(ScriptedControllers, ARefusedProviderLoadLeavesTheRecordUnregistered) {
  tokens_.setAnswer([](uint32_t command, const std::string&, std::string& reply) {
    if (command != 0) return false;
    CommandStreamOut(reply).writeU32(0);
    return true;
  });
  VpnTokensController controller;
  PKCS11::ProviderInfo provider;
  provider.path = "/usr/lib/none.so";
  provider.name = "none";
  provider.loaded = true;
  provider.duplicate = true;
  EXPECT_FALSE(controller.ProviderLoad(provider));
  EXPECT_FALSE(provider.duplicate);
  EXPECT_TRUE(provider.loaded);
  EXPECT_EQ(provider.name, "none");
  std::vector<PKCS11::ProviderInfo> providers(3);
  EXPECT_TRUE(controller.EnumProviders(providers));
  EXPECT_TRUE(providers.empty());
  EXPECT_EQ(tokens_.commands(), (std::vector<uint32_t>{6, 0}));
}

TEST_F(ScriptedControllers, TheLongTokenRequestsGiveTheSessionBack) {
  tokens_.setAnswer([](uint32_t command, const std::string&, std::string& reply) {
    if (command == 4) CommandStreamOut(reply).writeBool(true);
    return command == 4 || command == 14;
  });
  VpnTokensController controller;
  BridgeSession* pooled = SessionsPool::GetSession(SessionTokens);
  ASSERT_NE(pooled, nullptr);
  EXPECT_TRUE(controller.ReloadAll());
  EXPECT_TRUE(controller.TokenInitialize(tokenNamed("t"), "label", "so", "user", false));
  EXPECT_EQ(SessionsPool::GetSession(SessionTokens), pooled);
  // An empty reply where the flag should be: the session still goes back.
  tokens_.setAnswer([](uint32_t, const std::string&, std::string&) { return true; });
  EXPECT_THROW(controller.TokenInitialize(tokenNamed("t"), "label", "so", "user", false), const char*);
  EXPECT_EQ(SessionsPool::GetSession(SessionTokens), pooled);
}

TEST_F(ScriptedControllers, TheInterfaceTable) {
  interfaces_.setAnswer([](uint32_t, const std::string&, std::string& reply) {
    CommandStreamOut out(reply);
    out.writeU32(1);
    out.writeString("eth0");
    out.writeString("aa:bb:cc:dd:ee:ff");
    out.writeString("eth0 (veth)");
    out.writeList(std::vector<uint32_t>{0xC0A80001u, 0x0A000001u});
    out.writeList(std::vector<uint32_t>{0xC0A800FFu, 0x0AFFFFFFu});
    out.writeU32(1500);
    return true;
  });
  InterfController controller;
  std::vector<NetInterfaceInfo> table(3);
  ASSERT_TRUE(controller.getInterfaces(table));
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].name, "eth0");
  EXPECT_EQ(table[0].description, "eth0 (veth)");
  EXPECT_EQ(table[0].mtu, 1500u);
  std::string text;
  InterfController::getLocalAddresses(table[0], text);
  EXPECT_EQ(text, "192.168.0.1, 10.0.0.1");
  InterfController::getLocalAddresses(table[0], text);
  EXPECT_EQ(text, "192.168.0.1, 10.0.0.1192.168.0.1, 10.0.0.1");
  EXPECT_EQ(interfaces_.commands(), std::vector<uint32_t>{1});

  interfaces_.setAnswer([](uint32_t, const std::string&, std::string& reply) {
    CommandStreamOut(reply).writeU32(0);
    return true;
  });
  EXPECT_TRUE(controller.getInterfaces(table));
  EXPECT_TRUE(table.empty());
  interfaces_.setAnswer([](uint32_t, const std::string&, std::string&) { return true; });
  EXPECT_THROW(controller.getInterfaces(table), const char*);
}

TEST(InterfaceAddresses, AreDottedAndSeparated) {
  struct Case {
    std::vector<uint32_t> addresses;
    const char* text;
  };
  const Case cases[] = {
      {{}, ""},
      {{0x7F000001u}, "127.0.0.1"},
      {{0xC0A80001u, 0x0A000001u}, "192.168.0.1, 10.0.0.1"},
      {{0u, 0xFFFFFFFFu, 0x01020304u}, "0.0.0.0, 255.255.255.255, 1.2.3.4"},
  };
  for (const Case& c : cases) {
    NetInterfaceInfo info;
    info.address = c.addresses;
    std::string text;
    InterfController::getLocalAddresses(info, text);
    EXPECT_EQ(text, c.text);
  }
}

}  // namespace
}  // namespace uilogic_test
