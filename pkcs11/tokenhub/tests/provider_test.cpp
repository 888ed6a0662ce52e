// Loading modules, their vendor extensions and log callback, and the stop sequence.
#include "events.h"
#include "th_test.h"

#include <vt_test/wait.h>

#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;

class ProviderTest : public ::testing::Test {
protected:
  th_test::RecordingLogger log;
  th_test::Double d;
};

TEST_F(ProviderTest, LoadsAndDescribesTheModule) {
  d.set("cryptoki_major", 2);
  d.set("cryptoki_minor", 20);
  d.setText("manufacturer", "Double Works");
  d.setText("description", "");
  auto entry = std::make_unique<PKCS11::ProviderEntry>();
  ASSERT_TRUE(entry->LoadModule(th_test::Info(d.Path(), "dbl", 7)));
  const PKCS11::ProviderInfo& info = entry->Info();
  EXPECT_TRUE(info.loaded);
  EXPECT_FALSE(info.duplicate);
  EXPECT_EQ(info.cryptokiVersion, "2.20");
  EXPECT_EQ(info.libraryVersion, "1.7");
  EXPECT_EQ(info.manufacturer, "Double Works");
  EXPECT_EQ(info.description, " ");  // all blanks: the first one stays
  EXPECT_EQ(info.pollInterval, 7u);
  EXPECT_TRUE(entry->IsTrusted());
  EXPECT_TRUE(entry->CheckAlive());
  ASSERT_NE(entry->Functions()->GetFunctionList(), nullptr);
  // The module's own reports reach the generic slots, mapped by level and kind.
  EXPECT_EQ(log.Starting("W1 double | initialised").size(), 1u);
  entry.reset();
  EXPECT_EQ(d.calls("C_Finalize"), 1u);
}

TEST_F(ProviderTest, ModuleLogCallbackMapsLevelsAndKinds) {
  struct Case {
    int level, kind;
    const char* line;
  } cases[] = {
      {1, 30, "X0 a | b"}, {2, 30, "X1 a | b"}, {3, 30, "X2 a | b"}, {0, 20, "W2 a | b"},
      {1, 20, "W0 a | b"}, {2, 10, "I1 a | b"}, {-1, 0, "I2 a | b"},
  };
  for (const Case& c : cases) {
    log.Clear();
    PKCS11::ModuleLogCallback(c.level, c.kind, "a", "b");
    EXPECT_EQ(log.Lines(), std::vector<std::string>{c.line}) << c.level << " " << c.kind;
  }
  log.Clear();
  PKCS11::ModuleLogCallback(1, 30, nullptr, nullptr);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"X0  | "});
}

TEST_F(ProviderTest, RefusedModules) {
  const std::string longPath = "/" + std::string(4095, 'a');
  struct Case {
    std::string path;
    std::string line;
  } cases[] = {
      {"/nonexistent/libnothing.so", "L1 Can't open pkcs11 provider library: m (/nonexistent/libnothing.so)"},
      {longPath, "L1 Can't open pkcs11 provider library: m (" + longPath + ")"},
      {"libm.so.6", "L1 Can't get functions list from pkcs11 provider library: m (libm.so.6)"},
  };
  for (const Case& c : cases) {
    log.Clear();
    PKCS11::ProviderEntry entry;
    EXPECT_FALSE(entry.LoadModule(th_test::Info(c.path, "m")));
    EXPECT_FALSE(entry.IsLoaded());
    EXPECT_EQ(entry.Functions(), nullptr);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{c.line});
  }
}

TEST_F(ProviderTest, SecondCopyIsADuplicate) {
  auto first = th_test::Start(th_test::Info(d.Path(), "one"));
  ASSERT_TRUE(first->IsLoaded());
  // The same file under another name is the same module.
  PKCS11::ProviderEntry second;
  EXPECT_FALSE(second.LoadModule(th_test::Info(d.Path(), "two")));
  EXPECT_TRUE(second.Info().duplicate);
  EXPECT_FALSE(second.IsLoaded());
  EXPECT_EQ(log.Starting("L2 Duplicated pkcs11 provider: two (" + std::string(d.Path()) + ")").size(), 1u);
}

TEST_F(ProviderTest, FailingInitializeOrInfo) {
  {
    d.set("getinfo_rv", CKR_DEVICE_ERROR);
    d.set("slot_count", 1);
    d.Token(0, "t", "s");
    auto entry = th_test::Start(th_test::Info(d.Path()), true);
    EXPECT_FALSE(entry->IsLoaded());
    EXPECT_EQ(th_test::TokenCount(entry.get()), 0u);
    EXPECT_FALSE(entry->HasWatcher());
    EXPECT_EQ(log.Starting("E0 C_GetInfo CKR_DEVICE_ERROR provider: double (").size(), 1u);
  }
  // Never finalised, only freed: the module still counts as initialised.
  EXPECT_EQ(d.calls("C_Finalize"), 0u);
  PKCS11::ProviderEntry again;
  EXPECT_FALSE(again.LoadModule(th_test::Info(d.Path())));
  EXPECT_TRUE(again.Info().duplicate);
}

TEST_F(ProviderTest, ModuleWithoutVendorExtensions) {
  th_test::Double plain(P11DOUBLE_PLAIN_PATH);
  plain.set("slot_count", 1);
  plain.Token(0, "plain", "P1");
  auto entry = th_test::Start(th_test::Info(plain.Path()));
  ASSERT_TRUE(entry->IsLoaded());
  PKCS11::ProviderFunctionsExt* ext = entry->Extensions();
  ASSERT_NE(ext, nullptr);
  CK_ULONG value = 0;
  CK_BYTE byte = 0;
  CK_SLOT_ID slot = 0;
  EXPECT_EQ(ext->C_GetRandomSeed(1, &byte, &value), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(ext->C_SetRandomSeed(1, &byte, 1), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(ext->C_GetTokenExtFlags(0, &value), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(ext->C_ReloadSlotsRequest(1), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(ext->C_GetTokenParent(0, &slot), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(ext->C_RIDO_GetProfile(0, &byte), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(ext->C_RIDO_GetPinCounter(1, 1, &byte), CKR_FUNCTION_NOT_SUPPORTED);
  // Entry points the module left empty answer the same.
  EXPECT_EQ(entry->Functions()->C_Login(1, CKU_USER, nullptr, 0), CKR_FUNCTION_NOT_SUPPORTED);
  // Otherwise fully usable.
  th_test::TokenRef token(th_test::FindToken(entry.get(), 0));
  ASSERT_NE(token.token, nullptr);
  EXPECT_EQ(token->Info().label, "plain");
  EXPECT_EQ(token->ExtFlags(), 0u);
  EXPECT_EQ(token->MaxLoginAttempts(), 0u);
  // No log callback to register, so the module reports nothing of its own.
  EXPECT_TRUE(log.Starting("W").empty());
}

TEST_F(ProviderTest, StopCallsTokenRemovedBeforeFinalizeAndWaitsForHolders) {
  th_test::Events events;
  d.set("slot_count", 2);
  d.Token(0, "first", "F1");
  d.Token(1, "second", "S2");
  std::vector<unsigned long> finalizeCountsAtRemoval;
  events.onRemoved = [&](const PKCS11::TokenInfo&) { finalizeCountsAtRemoval.push_back(d.calls("C_Finalize")); };
  auto entry = th_test::Start(th_test::Info(d.Path()));
  ASSERT_EQ(th_test::TokenCount(entry.get()), 2u);

  // A holder keeps a reference to the first token (and a session) for a while.
  PKCS11::TokenEntry* held = th_test::FindToken(entry.get(), 0);
  ASSERT_NE(held, nullptr);
  CK_SESSION_HANDLE session = held->AcquireSession(nullptr);
  ASSERT_NE(session, 0u);
  std::atomic<bool> released{false};
  std::thread holder([&] {
    std::this_thread::sleep_for(300ms);
    held->ReleaseSessionHandle(session, CKR_OK, nullptr);
    released = true;
    PKCS11::ReleaseTokenRef(held);
  });
  auto start = std::chrono::steady_clock::now();
  entry.reset();
  holder.join();
  EXPECT_TRUE(released.load());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_EQ(events.Seen(), (std::vector<std::string>{"-first", "-second"}));
  EXPECT_EQ(finalizeCountsAtRemoval, (std::vector<unsigned long>{0, 0}));
  EXPECT_EQ(d.calls("C_Finalize"), 1u);
  // The pooled session was closed with its token, before the module was finalised.
  EXPECT_EQ(d.calls("C_CloseSession"), 1u);
}

// A token still held when the stop's limit runs out keeps the module initialised and loaded; the next stop goes on.
TEST_F(ProviderTest, StopPastItsLimitLeavesTheModuleToTheHolders) {
  d.set("slot_count", 1);
  d.Token(0, "held", "H1");
  auto entry = th_test::Start(th_test::Info(d.Path()));
  PKCS11::TokenEntry* held = th_test::FindToken(entry.get(), 0);
  ASSERT_NE(held, nullptr);
  EXPECT_FALSE(entry->Stop(50ms));
  EXPECT_EQ(th_test::TokenCount(entry.get()), 0u);
  EXPECT_EQ(d.calls("C_Finalize"), 0u);
  ASSERT_NE(entry->Functions(), nullptr);
  EXPECT_EQ(log.Starting("L0 Provider stop: 1 token(s) still in use after 50 ms").size(), 1u);
  PKCS11::ReleaseTokenRef(held);
  EXPECT_TRUE(entry->Stop(50ms));
  EXPECT_EQ(d.calls("C_Finalize"), 1u);
  EXPECT_EQ(entry->Functions(), nullptr);
}

}  // namespace
