// A token's cached information, its change detection and the extended information texts.
#include "th_test.h"

#include <set>

namespace {

using PKCS11::TokenExtendedInfo;

class TokenStateTest : public ::testing::Test {
protected:
  void SetUp() override {
    d.set("slot_count", 2);
    d.Token(0, "state", "ST0");
  }
  th_test::RecordingLogger log;
  th_test::Double d;
};

TEST_F(TokenStateTest, FlagsFromSlotTokenAndModuleVersion) {
  struct Case {
    unsigned long major, minor;
    unsigned long slotFlags, tokenFlags;
    uint32_t flags;
  } cases[] = {
      {2, 40, 0, CKF_RNG | CKF_LOGIN_REQUIRED, 0x126},
      {2, 19, 0, CKF_RNG | CKF_LOGIN_REQUIRED, 0x124},
      {2, 20, CKF_REMOVABLE_DEVICE, CKF_WRITE_PROTECTED, 0x30A},
      {3, 0, CKF_HW_SLOT, 0, 0x502},
      {1, 99, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT, CKF_RNG, 0x720},
  };
  std::set<uint64_t> ids;
  for (const Case& c : cases) {
    d.reset();
    d.set("slot_count", 1);
    d.Token(0, "state", "ST0");
    d.set("cryptoki_major", c.major);
    d.set("cryptoki_minor", c.minor);
    d.setSlot(0, "slot_flags", c.slotFlags);
    d.setSlot(0, "token_flags", c.tokenFlags);
    auto entry = th_test::Start(th_test::Info(d.Path()));
    th_test::TokenRef token(th_test::FindToken(entry.get(), 0));
    ASSERT_NE(token.token, nullptr);
    EXPECT_EQ(token->Flags(), c.flags) << c.major << "." << c.minor;
    // The handle clients get is a number of its own, never the token's address, and never given twice.
    const uint64_t id = token->Info().id;
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, reinterpret_cast<uintptr_t>(token.token));
    EXPECT_TRUE(ids.insert(id).second) << id;
  }
}

TEST_F(TokenStateTest, TextsAndUnreadableTokens) {
  d.Token(1, "", "");
  d.setSlotText(1, "model", "M");
  d.setSlotText(1, "manufacturer", "Maker\0");
  auto entry = th_test::Start(th_test::Info(d.Path()));
  {
    th_test::TokenRef token(th_test::FindToken(entry.get(), 1));
    PKCS11::TokenInfo info = token->Info();
    EXPECT_EQ(info.label, " ");  // a blank label reads as one blank
    EXPECT_EQ(info.serial, " ");
    EXPECT_EQ(info.model, "M");
    EXPECT_EQ(info.manufacturer, "Maker");
    EXPECT_EQ(token->SlotDescription(), "Double slot");
    EXPECT_EQ(token->MinPinLen(), 4u);
    EXPECT_EQ(token->MaxPinLen(), 32u);
  }
  // A token whose information can no longer be read counts as changed and is replaced by an "undefined" one.
  d.setSlot(1, "tokeninfo_rv", CKR_DEVICE_ERROR);
  PKCS11::ReloadTokens(entry.get(), false, false, "test");
  th_test::TokenRef token(th_test::FindToken(entry.get(), 1));
  EXPECT_EQ(token->Info().label, "undefined");
  EXPECT_EQ(token->MinPinLen(), 0u);
  EXPECT_EQ(log.Containing("E0 C_GetTokenInfo CKR_DEVICE_ERROR provider: double (").size(), 2u);
  EXPECT_EQ(log.Containing("L1 TokenRemove:   /  , slot id: 1").size(), 1u);
}

TEST_F(TokenStateTest, CheckChangedUpdatesFlagsOfTheSameToken) {
  auto entry = th_test::Start(th_test::Info(d.Path()));
  th_test::TokenRef token(th_test::FindToken(entry.get(), 0));
  token->SetFlags(PKCS11::TOKEN_LOGGED_IN, true);
  d.setSlot(0, "token_flags", CKF_WRITE_PROTECTED | CKF_LOGIN_REQUIRED);
  EXPECT_FALSE(token->CheckChanged(false));
  EXPECT_EQ(token->Flags(), 0x10Fu);  // write-protected now, no RNG, still logged in
  d.setSlotText(0, "serial", "other");
  EXPECT_TRUE(token->CheckChanged(false));
  EXPECT_EQ(token->Info().serial, "ST0");
  EXPECT_EQ(token->Flags(), 0x10Fu);
}

TEST_F(TokenStateTest, VendorExtensionFlags) {
  d.setSlot(0, "ext_flags", CKF_EXT_RNG_NOT_INITIALIZED | CKF_EXT_USER_LOGGED_IN);
  d.setSlot(0, "max_attempts", 10);
  auto entry = th_test::Start(th_test::Info(d.Path()));
  th_test::TokenRef token(th_test::FindToken(entry.get(), 0));
  EXPECT_EQ(token->Flags() & 0x41u, 0x41u);
  EXPECT_EQ(token->ExtFlags(), 0xCu);
  EXPECT_EQ(token->MaxLoginAttempts(), 10u);
  // The logged-in bit is never cleared from the extension; the seed bit follows it.
  d.setSlot(0, "ext_flags", 0);
  token->RefreshExtFlags();
  EXPECT_EQ(token->Flags() & 0x41u, 0x1u);
}

TEST_F(TokenStateTest, ExtendedInformationTexts) {
  constexpr unsigned long kNA = CK_UNAVAILABLE_INFORMATION;
  struct Case {
    const char* name;
    unsigned long count, max, rw, maxRw;
    unsigned long freePub, totalPub, freePriv, totalPriv;
    int held;  // sessions the manager keeps open
    const char* sessions;
    const char* memory;
  } cases[] = {
      {"all counters", 2, 10, 1, 0, 1000, 32000, kNA, kNA, 3, "2 (10), rw: 1 (no limit) [3]", "public: 1000 (32000)"},
      {"count only", 2, kNA, kNA, kNA, 0, 0, 0, 0, 2, "2", ""},
      {"count unavailable", kNA, 5, kNA, kNA, kNA, kNA, kNA, kNA, 1, "- (5) [1]", ""},
      {"no limit", kNA, 0, kNA, kNA, 0, kNA, 50, 100, 0, "- (no limit) [0]", "private: 50 (100)"},
      {"rw equal", 1, 0, 1, 7, kNA, 10, kNA, kNA, 1, "1 (no limit)", "public: - (10)"},
      {"both memories", 0, kNA, 0, kNA, 1, 2, 3, kNA, 0, "0", "public: 1 (2), private: 3"},
  };
  for (const Case& c : cases) {
    d.reset();
    d.set("slot_count", 1);
    d.Token(0, "state", "ST0");
    d.setSlot(0, "session_count", c.count);
    d.setSlot(0, "max_session_count", c.max);
    d.setSlot(0, "rw_session_count", c.rw);
    d.setSlot(0, "max_rw_session_count", c.maxRw);
    d.setSlot(0, "free_public", c.freePub);
    d.setSlot(0, "total_public", c.totalPub);
    d.setSlot(0, "free_private", c.freePriv);
    d.setSlot(0, "total_private", c.totalPriv);
    auto entry = th_test::Start(th_test::Info(d.Path()));
    th_test::TokenRef token(th_test::FindToken(entry.get(), 0));
    std::vector<CK_SESSION_HANDLE> sessions;
    for (int i = 0; i < c.held; ++i) sessions.push_back(token->AcquireSession(nullptr));
    for (CK_SESSION_HANDLE s : sessions) token->ReleaseSessionHandle(s, CKR_OK, nullptr);
    TokenExtendedInfo info;
    ASSERT_TRUE(token->GetExtendedInfo(info, TokenExtendedInfo::NumbersAndTexts)) << c.name;
    EXPECT_EQ(info.sessions, c.sessions) << c.name;
    EXPECT_EQ(info.memory, c.memory) << c.name;
  }
}

TEST_F(TokenStateTest, ExtendedInformationNumbersAndNames) {
  d.setSlot(0, "slot_flags", CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
  d.setSlot(0, "token_flags",
            CKF_RNG | CKF_WRITE_PROTECTED | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED |
                CKF_SO_PIN_LOCKED | CKF_USER_PIN_COUNT_LOW | CKF_SO_PIN_COUNT_LOW | CKF_DUAL_CRYPTO_OPERATIONS);
  d.setSlot(0, "ext_flags", CKF_EXT_RNG_NOT_INITIALIZED | CKF_EXT_USER_LOGGED_IN);
  d.setSlot(0, "max_attempts", 10);
  d.setSlot(0, "attempts_left", 3);
  d.setSlot(0, "min_pin", 6);
  d.setSlot(0, "max_pin", 12);
  d.setSlotText(0, "slot_manufacturer", "Slot Maker");
  auto entry = th_test::Start(th_test::Info(d.Path()));
  th_test::TokenRef token(th_test::FindToken(entry.get(), 0));

  TokenExtendedInfo numbers;
  numbers.slotDescription = numbers.sessions = numbers.flagNames = "kept";
  ASSERT_TRUE(token->GetExtendedInfo(numbers, TokenExtendedInfo::NumbersOnly));
  EXPECT_EQ(numbers.slotDescription, "kept");
  EXPECT_EQ(numbers.sessions, "kept");
  EXPECT_EQ(numbers.flagNames, "kept");
  EXPECT_EQ(numbers.slotId, 0u);
  EXPECT_EQ(numbers.minPinLen, 6u);
  EXPECT_EQ(numbers.maxPinLen, 12u);
  EXPECT_EQ(numbers.maxLoginAttempts, 10u);
  EXPECT_EQ(numbers.loginAttemptsLeft, 3u);
  EXPECT_EQ(numbers.pinState, PKCS11::PIN_STATE_SO_LOCKED | PKCS11::PIN_STATE_USER_COUNT_LOW);

  TokenExtendedInfo all;
  ASSERT_TRUE(token->GetExtendedInfo(all, TokenExtendedInfo::NumbersAndTexts));
  EXPECT_EQ(all.flagNames,
            "REMOVABLE_DEVICE, HW_SLOT, RNG, WRITE_PROTECTED, USER_PIN_INITIALIZED, TOKEN_INITIALIZED, "
            "USER_PIN_COUNT_LOW, SO_PIN_COUNT_LOW, SO_PIN_LOCKED, RNG_NOTINITIALIZED, LOGGED_IN");
  EXPECT_EQ(all.slotDescription, "Double slot (Slot Maker)");
  EXPECT_EQ(all.hardwareVersion, "1.0");
  EXPECT_EQ(all.firmwareVersion, "2.5");
  EXPECT_EQ(all.tokenFlags, 0x51060Fu);

  // Without the PIN counter the remaining attempts are the maximum; a slot named after its maker gets no suffix.
  d.reset();
  d.set("slot_count", 1);
  d.Token(0, "plain", "P0");
  d.setSlot(0, "max_attempts", 5);
  d.setSlotText(0, "slot_manufacturer", "Reader Inc");
  d.setSlotText(0, "slot_description", "Reader Inc");
  auto second = th_test::Start(th_test::Info(d.Path()));
  th_test::TokenRef other(th_test::FindToken(second.get(), 0));
  TokenExtendedInfo info;
  ASSERT_TRUE(other->GetExtendedInfo(info, TokenExtendedInfo::NumbersAndTexts));
  EXPECT_EQ(info.loginAttemptsLeft, 5u);
  EXPECT_EQ(info.slotDescription, "Reader Inc");
  EXPECT_EQ(info.flagNames, "RNG, TOKEN_INITIALIZED");
  // The same maker as the token's: no suffix either.
  d.setSlotText(0, "slot_description", "Reader slot 1");
  d.setSlotText(0, "slot_manufacturer", "Double Works");
  info = TokenExtendedInfo{};
  ASSERT_TRUE(other->GetExtendedInfo(info, TokenExtendedInfo::NumbersAndTexts));
  EXPECT_EQ(info.slotDescription, "Reader slot 1");
  // Only a failing C_GetTokenInfo fails the call.
  d.setSlot(0, "slotinfo_rv", CKR_DEVICE_ERROR);
  info = TokenExtendedInfo{};
  EXPECT_TRUE(other->GetExtendedInfo(info, TokenExtendedInfo::NumbersAndTexts));
  EXPECT_EQ(info.slotDescription, "");
  d.setSlot(0, "tokeninfo_rv", CKR_DEVICE_ERROR);
  EXPECT_FALSE(other->GetExtendedInfo(info, TokenExtendedInfo::NumbersAndTexts));
}

}  // namespace
