// The token manager over a real module: SoftHSM2 with a private token store, checked against pkcs11-tool.
#include "events.h"
#include "th_test.h"

#include <vt_test/wait.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;

using th_test::kSoftHsm;

// Checks provider and token entries directly, without the Manager, on the installed SoftHSM2
// library. SetUp creates the private store and sets its environment variable, which has to happen
// before Start loads the module. Output runs a shell command and returns its standard output, or
// an empty string if it cannot be started. The text from pkcs11-tool is taken apart with Field and
// regular expressions and compared with what the manager reports for the same store. Tests hold t1
// through a TokenRef declared after the entry, so the token reference goes first.
std::string Output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

// Returns the rest of the line after the colon, so "token label   : t1" gives "t1", and an empty
// string if the field is missing. The first match wins when several slots are listed. The name
// goes into the pattern as it is, so characters special to regular expressions would act as such.
std::string Field(const std::string& text, const std::string& name) {
  std::smatch m;
  if (std::regex_search(text, m, std::regex(name + R"(\s*: (.*))"))) return m[1];
  return {};
}

// A private SoftHSM2 store with one initialised token ("t1") and the free slot beside it.
class SoftHsmTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!th_test::SoftHsmStore::Available("softhsm2-util pkcs11-tool")) {
      GTEST_SKIP() << "softhsm2 and opensc are not installed";
    }
    ASSERT_TRUE(store.Create("tokenhub-softhsm", "t1", "1234"));
    tool = std::string("pkcs11-tool --module ") + kSoftHsm;
  }

  // The initialised token as the manager lists it, with a reference for the caller.
  PKCS11::TokenEntry* TokenT1(PKCS11::ProviderEntry* entry) {
    // The list is locked for the whole search, and the reference is taken before the lock is
    // released. A reload therefore cannot drop the token between finding it and handing it out.
    std::shared_lock<std::shared_mutex> list(entry->tokenListLock);
    for (PKCS11::TokenEntry* token : entry->tokens) {
      if (token->Info().label == "t1") {
        token->AddRef();
        return token;
      }
    }
    return nullptr;
  }

  th_test::RecordingLogger log;
  th_test::SoftHsmStore store;
  std::string tool;
};

TEST_F(SoftHsmTest, TokensAsPkcs11ToolListsThem) {
  auto entry = th_test::Start(th_test::Info(kSoftHsm, "softhsm"));
  ASSERT_TRUE(entry->IsLoaded());
  EXPECT_EQ(entry->Info().cryptokiVersion, "2.40");
  ASSERT_EQ(th_test::TokenCount(entry.get()), 2u);
  th_test::TokenRef t1(TokenT1(entry.get()));
  ASSERT_NE(t1.token, nullptr);
  const std::string listed = Output(tool + " -L 2>/dev/null");
  PKCS11::TokenInfo info = t1->Info();
  EXPECT_EQ(info.label, Field(listed, "token label"));
  EXPECT_EQ(info.manufacturer, Field(listed, "token manufacturer"));
  EXPECT_EQ(info.model, Field(listed, "token model"));
  EXPECT_EQ(info.serial, Field(listed, "serial num"));
  EXPECT_EQ(info.flags, 0x126u);
  std::ostringstream slotHex;
  // pkcs11-tool prints the slot id as hex in brackets; slot id 26, for example, would be looked
  // for as "(0x1a)".
  slotHex << "(0x" << std::hex << t1->SlotId() << ")";
  EXPECT_NE(listed.find(slotHex.str()), std::string::npos) << listed;

  // The free slot holds a token whose blank label reads as one blank.
  std::shared_lock<std::shared_mutex> list(entry->tokenListLock);
  for (PKCS11::TokenEntry* token : entry->tokens) {
    if (token != t1.token) {
      EXPECT_EQ(token->Info().label, " ");
    }
  }
}

TEST_F(SoftHsmTest, ExtendedInformationOfUnavailableCounters) {
  auto entry = th_test::Start(th_test::Info(kSoftHsm, "softhsm"));
  th_test::TokenRef t1(TokenT1(entry.get()));
  ASSERT_NE(t1.token, nullptr);
  PKCS11::TokenExtendedInfo info;
  ASSERT_TRUE(t1->GetExtendedInfo(info, PKCS11::TokenExtendedInfo::NumbersAndTexts));
  // The number in square brackets is the count of pooled sessions when the text was made. The
  // query itself leaves one session in the pool, so it says [0] now and [1] the second time.
  EXPECT_EQ(info.sessions, "- (no limit) [0]");
  EXPECT_EQ(info.memory, "");
  EXPECT_EQ(info.minPinLen, 4u);
  EXPECT_EQ(info.maxLoginAttempts, 0u);  // no vendor extensions
  EXPECT_EQ(info.flagNames, "RNG, USER_PIN_INITIALIZED, TOKEN_INITIALIZED");
  // One session is now pooled.
  info = PKCS11::TokenExtendedInfo{};
  ASSERT_TRUE(t1->GetExtendedInfo(info, PKCS11::TokenExtendedInfo::NumbersAndTexts));
  EXPECT_EQ(info.sessions, "- (no limit) [1]");
}

TEST_F(SoftHsmTest, MechanismListsAgreeWithPkcs11Tool) {
  auto entry = th_test::Start(th_test::Info(kSoftHsm, "softhsm"));
  th_test::TokenRef t1(TokenT1(entry.get()));
  ASSERT_NE(t1.token, nullptr);
  const std::string listed = Output(tool + " -M --slot " + std::to_string(t1->SlotId()) + " 2>/dev/null");
  // name -> key sizes, for the mechanisms with the flag that the manager maps to an algorithm.
  std::map<std::string, std::pair<uint32_t, uint32_t>> digests, signers;
  std::istringstream lines(listed);
  std::string line;
  // Group 1 is the name, groups 2 and 3 the optional key sizes, group 4 the remaining flags with
  // their commas. A row "  SHA-1, digest" gives "SHA-1", no sizes and ", digest"; headings and
  // other lines do not match and are passed over.
  std::regex row(R"(^\s+([A-Za-z0-9-]+)(?:, keySize=\{(\d+),(\d+)\})?((?:, [^,]+)*)$)");
  while (std::getline(lines, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, row)) continue;
    // Brings the tool's spelling into the form of MechanismName: "SHA-1" becomes "CKM_SHA_1".
    std::string name = "CKM_" + std::regex_replace(m[1].str(), std::regex("-"), "_");
    // A row without key sizes counts as 0 and 0, and the manager's record must hold the same.
    std::pair<uint32_t, uint32_t> sizes{m[2].matched ? std::stoul(m[2]) : 0, m[3].matched ? std::stoul(m[3]) : 0};
    // The added comma closes the last flag too, so " sign," is found at the end of a row, while "
    // sign_recover," is not taken for it.
    std::string flags = m[4].str() + ",";
    bool known = false;
    // Finds the number for a name by trying the values below 0x2000 until MechanismName returns
    // the same text. A name not found there, or one that MechanismToAlg maps to 0, stays unknown
    // and its row is left out.
    for (unsigned long mech = 0; mech < 0x2000 && !known; ++mech) {
      if (name == PKCS11::MechanismName(mech)) {
        CK_MECHANISM_INFO predefined;
        known = PKCS11::MechanismToAlg(mech, predefined) != 0;
      }
    }
    if (!known) continue;
    if (flags.find(" digest,") != std::string::npos) digests[name] = sizes;
    if (flags.find(" sign,") != std::string::npos) signers[name] = sizes;
  }
  // Two empty maps would compare equal, so a listing that could not be parsed has to stop the test
  // here.
  ASSERT_FALSE(digests.empty()) << listed;
  ASSERT_FALSE(signers.empty()) << listed;
  // Gives the manager's records the same shape as the parsed rows. Keyed by name, they compare
  // without regard to order, but the key sizes still have to agree.
  auto ours = [](const std::vector<PKCS11::MechanismInfo>& records) {
    std::map<std::string, std::pair<uint32_t, uint32_t>> out;
    for (const auto& r : records) out[PKCS11::MechanismName(r.mechanism)] = {r.minKeySize, r.maxKeySize};
    return out;
  };
  EXPECT_EQ(ours(t1->DigestMechanisms()), digests);
  EXPECT_EQ(ours(t1->SignatureMechanisms()), signers);
  for (const auto& r : t1->DigestMechanisms()) {
    if (r.mechanism == CKM_SHA256) {
      EXPECT_EQ(r.alg, 0x40000u);
    }
  }
  for (const auto& r : t1->SignatureMechanisms()) {
    if (r.mechanism == CKM_RSA_PKCS) {
      EXPECT_EQ(r.alg, 0x1u);
    }
  }
  struct Case {
    pki_alg_t alg;
    bool supported;
  } cases[] = {{0x40001, true}, {0x40002, true}, {0x40011, true}, {0x40000, true}, {0xA010F, false}, {0x9010E, false}};
  for (const Case& c : cases) EXPECT_EQ(t1->SupportsAlgorithm(c.alg), c.supported) << std::hex << c.alg;
}

TEST_F(SoftHsmTest, EventWatcherFallsBackToPollingAndStopsAtOnce) {
  auto entry = th_test::Start(th_test::Info(kSoftHsm, "softhsm"), true);
  ASSERT_TRUE(entry->IsLoaded());
  const std::string p = ", provider: softhsm (" + std::string(kSoftHsm) + ")";
  EXPECT_EQ(log.Containing("C_WaitForSlotEvent(block) -> rv: CKR_FUNCTION_NOT_SUPPORTED, slot: 0" + p).size(), 1u);
  auto polls = [&] { return log.Containing("C_WaitForSlotEvent(CKF_DONT_BLOCK) -> rv: CKR_NO_EVENT").size(); };
  if (!entry->HasWatcher()) {
    // A build that refuses both modes leaves the module without a watcher.
    EXPECT_EQ(log.Containing("C_WaitForSlotEvent(CKF_DONT_BLOCK) -> rv: CKR_FUNCTION_NOT_SUPPORTED").size(), 1u);
    return;
  }
  // This one poll is the trial made during Start, which showed that the non-blocking mode works.
  EXPECT_EQ(polls(), 1u);
  // The next poll is due after the pause of about three seconds; 3500 ms leaves some room for a
  // slow machine.
  ASSERT_TRUE(vt_test::waitUntil([&] { return polls() == 2; }, 3500ms));
  EXPECT_EQ(polls(), 2u);
  auto start = std::chrono::steady_clock::now();
  entry.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
}

TEST_F(SoftHsmTest, PolledUnchangedStoreLogsNothing) {
  th_test::Events events;
  auto entry = th_test::Start(th_test::Info(kSoftHsm, "softhsm", 1), true);
  ASSERT_TRUE(entry->HasWatcher());
  log.Clear();
  // Longer than the polling interval, so at least one reload takes place while the log is watched.
  std::this_thread::sleep_for(2300ms);
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_TRUE(events.Seen().empty());
  entry.reset();
  // Closing the entry reports both listed tokens as removed, t1 and the blank one in the free
  // slot.
  EXPECT_EQ(events.Seen().size(), 2u);
}

TEST_F(SoftHsmTest, SessionsArePooledOnTheRealModule) {
  auto entry = th_test::Start(th_test::Info(kSoftHsm, "softhsm"));
  th_test::TokenRef t1(TokenT1(entry.get()));
  ASSERT_NE(t1.token, nullptr);
  CK_SESSION_HANDLE a = t1->AcquireSession(nullptr);
  // The first session is still in use, so the pool has to open a second one.
  CK_SESSION_HANDLE b = t1->AcquireSession(nullptr);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  CK_BYTE random[16];
  EXPECT_EQ(entry->Functions()->C_GenerateRandom(a, random, sizeof random), CKR_OK);
  t1->ReleaseSessionHandle(a, CKR_OK, nullptr);
  t1->ReleaseSessionHandle(b, CKR_OK, nullptr);
  // Both handles are idle again; getting a back shows reuse, and that the one released first is
  // handed out first.
  EXPECT_EQ(t1->AcquireSession(nullptr), a);
  // A handle the module no longer knows is dropped.
  EXPECT_EQ(entry->Functions()->C_CloseSession(a), CKR_OK);
  CK_RV rv = entry->Functions()->C_GenerateRandom(a, random, sizeof random);
  EXPECT_EQ(rv, CKR_SESSION_HANDLE_INVALID);
  // The failing result tells the pool not to keep the handle. Of the two sessions only b is left,
  // hence the count of 1.
  t1->ReleaseSessionHandle(a, rv, nullptr);
  EXPECT_EQ(t1->OpenSessionCount(), 1u);
  t1->CloseAllSessions(nullptr, "test");
  EXPECT_EQ(t1->OpenSessionCount(), 0u);
}

}  // namespace
