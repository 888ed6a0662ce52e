// Saved PINs: the list rules, the encrypted file form and the older forms it still reads.
#include "cfg_file.h"
#include "saved_pins.h"
#include "th_test.h"

#include <dirmap/dirmap.h>
#include <vt_test/depth.h>
#include <vt_test/private_root.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using PKCS11::TokenInfo;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TokenInfo Token(const std::string& label, const std::string& serial = "S1") {
  TokenInfo t;
  t.id = 7;
  t.label = label;
  t.model = "M";
  t.manufacturer = "Maker";
  t.serial = serial;
  return t;
}

class RecordingPinLogger : public th_test::RecordingLogger {
public:
  void LogTokenPasswordSave(const TokenInfo& token) override { Add("SAVE " + token.label); }
  void LogTokenPasswordErase(const TokenInfo& token) override { Add("ERASE " + token.label); }
};

class SavedPinsTest : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(systemEtcDir());
    fs::create_directories(systemVarDir());
    path = PKCS11::TokensCfgPath();
    fs::remove(path);
    fs::remove(path + ".bak");
    Reload();
  }
  void TearDown() override {
    fs::remove(path);
    Reload();
  }
  void Reload() {
    std::unique_lock<std::shared_mutex> lock(PKCS11::SavedPinLock());
    PKCS11::LoadTokensPasswordsCfg(&log);
  }
  std::size_t Count() {
    std::shared_lock<std::shared_mutex> lock(PKCS11::SavedPinLock());
    return PKCS11::SavedPins().size();
  }

  RecordingPinLogger log;
  std::string path;
};

TEST_F(SavedPinsTest, FileHoldsCiphertextOnly) {
  PKCS11::SavePin(Token("t1"), "Zq7PinTest", &log);
  const std::string text = ReadFile(path);
  EXPECT_EQ(text.find("Zq7PinTest"), std::string::npos);
  EXPECT_NE(text.find("PIN=AG1:"), std::string::npos);
  EXPECT_NE(text.find("\r\nsave_time="), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(PKCS11::TokensKeyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  Reload();
  std::string pin;
  ASSERT_TRUE(PKCS11::FindSavedPin(Token("t1"), &pin));
  EXPECT_EQ(pin, "Zq7PinTest");
  EXPECT_FALSE(PKCS11::FindSavedPin(Token("t1", "other"), nullptr));
  EXPECT_TRUE(log.Containing("not decrypted").empty());
}

TEST_F(SavedPinsTest, SaveRules) {
  PKCS11::SavePin(Token("t1"), "1111", &log);
  EXPECT_EQ(log.Containing("SAVE").size(), 1u);
  const std::string first = ReadFile(path);
  // The same PIN again: nothing logged, nothing written.
  log.Clear();
  PKCS11::SavePin(Token("t1"), "1111", &log);
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(ReadFile(path), first);
  // Two records of one token collapse to one with the new PIN.
  {
    std::unique_lock<std::shared_mutex> lock(PKCS11::SavedPinLock());
    PKCS11::SavedPin second{Token("t1"), {}, "", ""};
    ASSERT_TRUE(second.pin.seal("2222"));
    PKCS11::SavedPins().push_back(std::move(second));
  }
  PKCS11::SavePin(Token("t1"), "3333", &log);
  EXPECT_EQ(Count(), 1u);
  std::string pin;
  ASSERT_TRUE(PKCS11::FindSavedPin(Token("t1"), &pin));
  EXPECT_EQ(pin, "3333");
  log.Clear();
  PKCS11::ErasePin(Token("t1"), &log);
  EXPECT_EQ(log.Containing("ERASE t1").size(), 1u);
  EXPECT_EQ(Count(), 0u);
  Reload();
  EXPECT_EQ(Count(), 0u);
  log.Clear();
  PKCS11::ErasePin(Token("t1"), &log);
  EXPECT_TRUE(log.Containing("ERASE").empty());
}

// Each of the four texts is written on a line of its own: one that holds CR, LF or NUL gets no saved PIN.
TEST_F(SavedPinsTest, TextsThatBreakLinesAreNotSaved) {
  PKCS11::SavePin(Token("t1"), "1111", &log);
  const std::string before = ReadFile(path);
  for (std::string TokenInfo::*field :
       {&TokenInfo::label, &TokenInfo::manufacturer, &TokenInfo::model, &TokenInfo::serial}) {
    for (const std::string& bad : {std::string("\r"), std::string("\n"), std::string(1, '\0')}) {
      TokenInfo t = Token("t2");
      t.*field += bad + "PIN=2222";
      log.Clear();
      PKCS11::SavePin(t, "2222", &log);
      EXPECT_EQ(ReadFile(path), before);
      EXPECT_EQ(log.Starting("E1 SavePin CKR_FUNCTION_FAILED line break or NUL").size(), 1u);
      EXPECT_FALSE(PKCS11::FindSavedPin(t, nullptr));
    }
  }
  EXPECT_EQ(Count(), 1u);
}

TEST_F(SavedPinsTest, OlderFormsAreReadAndRewritten) {
  struct Case {
    std::string value;
    std::string pin;
    bool clear;
  };
  const Case cases[] = {
      {PKCS11::ScramblePin("Zq7PinTest"), "Zq7PinTest", false},
      {PKCS11::ScramblePin(std::string(40, 'k')), std::string(40, 'k'), false},
      {"XX" + PKCS11::ScramblePin("A").substr(2, 2) + "XX", "A", false},
      {"XX0aXX", "XX0aXX", true},    // lower-case digit: in clear
      {"XX123XX", "XX123XX", true},  // odd length
      {"\"quoted pin\"", "quoted pin", true},
      {"\"", "\"", true},
      {"plain", "plain", true},
  };
  for (const Case& c : cases) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        << "[TOKEN]\r\nname=t1\r\nmanufacturer=Maker\r\nmodel=M\r\nserial=S1\r\nPIN=" << c.value << "\r\n";
    log.Clear();
    Reload();
    std::string pin;
    ASSERT_TRUE(PKCS11::FindSavedPin(Token("t1"), &pin)) << c.value;
    EXPECT_EQ(pin, c.pin) << c.value;
    EXPECT_EQ(log.Containing("password for token: t1 - not decrypted").size(), c.clear ? 1u : 0u) << c.value;
    // The next save writes the new form, with a time stamp for the record that had none.
    PKCS11::SavePin(Token("t2"), "other", &log);
    const std::string text = ReadFile(path);
    EXPECT_EQ(text.find("PIN=" + c.value + "\r\n"), std::string::npos) << c.value;
    EXPECT_EQ(text.find("PIN=AG1:"), text.find("PIN="));
    EXPECT_NE(text.find("save_time="), std::string::npos);
    Reload();
    ASSERT_TRUE(PKCS11::FindSavedPin(Token("t1"), &pin));
    EXPECT_EQ(pin, c.pin);
  }
}

// The stored file's token names reach the log as text: an escape sequence or a backslash in one stays visible.
TEST_F(SavedPinsTest, StoredTokenNamesAreLoggedAsText) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      << "[TOKEN]\r\nname=t\x1b[2J\\\r\nmanufacturer=Maker\r\nmodel=M\r\nserial=S1\r\nPIN=plain\r\n";
  log.Clear();
  Reload();
  EXPECT_EQ(log.Containing("password for token: t\\x1B[2J\\x5C - not decrypted").size(), 1u);
  EXPECT_TRUE(log.Containing("\x1b").empty());
}

TEST_F(SavedPinsTest, CiphertextIsBoundToItsToken) {
  PKCS11::SavePin(Token("t1"), "secret", &log);
  std::string text = ReadFile(path);
  // Moving the value to another token's record makes it unreadable, never a PIN in clear.
  std::size_t at = text.find("serial=S1");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 9, "serial=S2");
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  log.Clear();
  Reload();
  EXPECT_FALSE(PKCS11::FindSavedPin(Token("t1", "S2"), nullptr));
  EXPECT_FALSE(PKCS11::FindSavedPin(Token("t1"), nullptr));
  EXPECT_EQ(log.Containing("can't be decrypted, kept as stored").size(), 1u);
}

// A key file that fails its check: nothing can be encrypted, so no save replaces the file, and the PINs in it come
// back once the key file is mended.
TEST_F(SavedPinsTest, AnUnusableKeyLeavesTheFile) {
  PKCS11::SavePin(Token("alpha"), "1111", &log);
  PKCS11::SavePin(Token("beta"), "2222", &log);
  const std::string before = ReadFile(path);
  const std::string key = PKCS11::TokensKeyPath();
  ASSERT_EQ(chmod(key.c_str(), 0640), 0);
  struct Mend {
    std::string key;
    ~Mend() { chmod(key.c_str(), 0600); }
  } mend{key};
  log.Clear();
  Reload();
  EXPECT_EQ(Count(), 2u);
  EXPECT_FALSE(PKCS11::FindSavedPin(Token("alpha"), nullptr));
  EXPECT_EQ(log.Containing("can't be decrypted, kept as stored").size(), 2u);

  // A new PIN cannot be encrypted: the file keeps what it had and the save reports the failure.
  log.Clear();
  PKCS11::SavePin(Token("gamma"), "3333", &log);
  EXPECT_EQ(ReadFile(path), before);
  EXPECT_EQ(log.Containing("can't encrypt password for token: gamma").size(), 1u);
  EXPECT_TRUE(log.Containing("Tokens passwords saved").empty());
  {
    std::unique_lock<std::shared_mutex> lock(PKCS11::SavedPinLock());
    EXPECT_FALSE(PKCS11::SaveTokensPasswordsCfg(&log));
  }
  EXPECT_EQ(ReadFile(path), before);
  // Without the new one, the kept records are written back as they were.
  PKCS11::ErasePin(Token("gamma"), &log);
  EXPECT_EQ(log.Containing("Tokens passwords saved").size(), 1u);
  EXPECT_EQ(ReadFile(path), before);

  ASSERT_EQ(chmod(key.c_str(), 0600), 0);
  Reload();
  std::string pin;
  ASSERT_TRUE(PKCS11::FindSavedPin(Token("alpha"), &pin));
  EXPECT_EQ(pin, "1111");
  ASSERT_TRUE(PKCS11::FindSavedPin(Token("beta"), &pin));
  EXPECT_EQ(pin, "2222");
  EXPECT_FALSE(PKCS11::FindSavedPin(Token("gamma"), nullptr));
}

TEST_F(SavedPinsTest, MalformedSectionKeepsTheNext) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      << "[TOKEN]\r\nname=a\r\nmanufacturer=Maker\r\nmodel=M\r\nserial=S1\r\nPIN=\r\n"
      << "[TOKEN]\r\nname=b\r\nmanufacturer=Maker\r\nmodel=M\r\nserial=S1\r\nPIN=\"9\"\r\nsave_time=x\r\n";
  log.Clear();
  Reload();
  EXPECT_EQ(log.Starting("E0 LoadTokensPasswordsCfg CKR_FUNCTION_FAILED " + path +
                         " parse error: ReadStringParam\n\t at line 5> PIN=")
                .size(),
            1u);
  EXPECT_EQ(Count(), 1u);
  EXPECT_TRUE(PKCS11::FindSavedPin(Token("b"), nullptr));

  // A PIN line found where the serial should be (an older file's PIN in clear) is named in the log, not shown.
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      << "[TOKEN]\r\nname=a\r\nmanufacturer=Maker\r\nmodel=M\r\nPIN=\"Clear-Pin-4711\"\r\n";
  log.Clear();
  Reload();
  EXPECT_EQ(log.Starting("E0 LoadTokensPasswordsCfg CKR_FUNCTION_FAILED " + path +
                         " parse error: ReadStringParam\n\t at line 4> PIN=")
                .size(),
            1u);
  EXPECT_TRUE(log.Containing("Clear-Pin-4711").empty());
}

// A PIN past the bound is not kept; the file would only grow with it.
TEST_F(SavedPinsTest, APinPastTheBoundIsNotSaved) {
  PKCS11::SavePin(Token("t1"), "1111", &log);
  const std::string before = ReadFile(path);
  log.Clear();
  PKCS11::SavePin(Token("t1"), std::string(PKCS11::kMaxPinSize + 1, 'x'), &log);
  EXPECT_EQ(ReadFile(path), before);
  EXPECT_EQ(log.Containing("password not saved for token: t1").size(), 1u);
  std::string pin;
  ASSERT_TRUE(PKCS11::FindSavedPin(Token("t1"), &pin));
  EXPECT_EQ(pin, "1111");
  PKCS11::SavePin(Token("t1"), std::string(PKCS11::kMaxPinSize, 'y'), &log);
  Reload();
  ASSERT_TRUE(PKCS11::FindSavedPin(Token("t1"), &pin));
  EXPECT_EQ(pin, std::string(PKCS11::kMaxPinSize, 'y'));
}

// A text the reader would refuse is never written: the previous file, with every PIN it holds, stays.
TEST_F(SavedPinsTest, AFileTooLargeToReadIsNotWritten) {
  PKCS11::SavePin(Token("system"), "admin-pin", &log);
  const std::string before = ReadFile(path);
  {
    std::unique_lock<std::shared_mutex> lock(PKCS11::SavedPinLock());
    PKCS11::SavedPin big{Token("big"), {}, "", ""};
    ASSERT_TRUE(big.pin.seal(std::string(PKCS11::kMaxCfgFileSize / 2, 'b')));
    PKCS11::SavedPins().push_back(std::move(big));
    log.Clear();
    EXPECT_FALSE(PKCS11::SaveTokensPasswordsCfg(&log));
  }
  EXPECT_EQ(ReadFile(path), before);
  EXPECT_FALSE(fs::exists(path + ".bak"));
  EXPECT_EQ(
      log.Containing("E1 SaveTokensPasswordsCfg CKR_FUNCTION_FAILED file would be larger than 1048576 bytes").size(),
      1u);
  Reload();
  EXPECT_TRUE(PKCS11::FindSavedPin(Token("system"), nullptr));
}

// A file that is there but cannot be taken is reported as a reading error, not as a file of no PINs; a missing or
// empty one is no error.
TEST_F(SavedPinsTest, AFileThatCannotBeReadIsReported) {
  const std::string error = "E0 LoadTokensPasswordsCfg CKR_FUNCTION_FAILED " + path + " parse error: file not read";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(PKCS11::kMaxCfgFileSize + 1, '\n');
  log.Clear();
  Reload();
  EXPECT_EQ(log.Starting(error).size(), 1u);
  EXPECT_TRUE(log.Containing("passwords count").empty());
  for (bool empty : {true, false}) {
    if (empty) {
      std::ofstream(path, std::ios::binary | std::ios::trunc).flush();
    } else {
      fs::remove(path);
    }
    log.Clear();
    Reload();
    EXPECT_TRUE(log.Starting(error).empty()) << empty;
    EXPECT_EQ(log.Containing("passwords count: 0").size(), 1u) << empty;
  }
}

// A user's session module may report a new token again and again: its user keeps the newest few records, and
// another user's and the system tokens' records stay, also a system token whose label ends like a user's.
TEST_F(SavedPinsTest, AUsersSessionTokensKeepTheNewestFewRecords) {
  auto userToken = [](const std::string& user, int serial) {
    TokenInfo t = Token("u1 (" + user + ")", std::to_string(serial));
    t.flags |= PKCS11::TOKEN_USER_MODULE;
    return t;
  };
  PKCS11::SavePin(Token("system (alice)"), "admin-pin", &log);
  PKCS11::SavePin(userToken("bob", 1), "b1", &log);
  for (int i = 1; i <= 12; ++i) PKCS11::SavePin(userToken("alice", i), "a" + std::to_string(i), &log);
  PKCS11::SavePin(userToken("bob", 2), "b2", &log);
  EXPECT_EQ(Count(), 2u + 4u + 1u);
  EXPECT_EQ(log.Containing("ERASE u1 (alice)").size(), 8u);
  for (int i = 1; i <= 12; ++i) EXPECT_EQ(PKCS11::FindSavedPin(userToken("alice", i), nullptr), i > 8) << i;
  Reload();
  EXPECT_TRUE(PKCS11::FindSavedPin(Token("system (alice)"), nullptr));
  EXPECT_TRUE(PKCS11::FindSavedPin(userToken("bob", 1), nullptr));
  EXPECT_TRUE(PKCS11::FindSavedPin(userToken("bob", 2), nullptr));
  EXPECT_TRUE(PKCS11::FindSavedPin(userToken("alice", 12), nullptr));
}

// The bound holds across daemon starts: the file marks a user's session records, and a load keeps each user's newest
// few. A file without the marks (every older one) reads its records as system tokens', as before.
TEST_F(SavedPinsTest, TheUsersBoundHoldsAcrossLoads) {
  auto userToken = [](const std::string& user, int serial) {
    TokenInfo t = Token("u1 (" + user + ")", std::to_string(serial));
    t.flags |= PKCS11::TOKEN_USER_MODULE;
    return t;
  };
  auto countOf = [](const std::string& label) {
    std::shared_lock<std::shared_mutex> lock(PKCS11::SavedPinLock());
    std::size_t n = 0;
    for (const PKCS11::SavedPin& record : PKCS11::SavedPins()) n += record.token.label == label ? 1 : 0;
    return n;
  };
  PKCS11::SavePin(Token("system (alice)"), "admin-pin", &log);
  for (int i = 1; i <= 4; ++i) PKCS11::SavePin(userToken("alice", i), "a", &log);
  Reload();
  log.Clear();
  PKCS11::SavePin(userToken("alice", 5), "a", &log);
  EXPECT_EQ(countOf("u1 (alice)"), 4u);
  EXPECT_EQ(log.Containing("ERASE u1 (alice)").size(), 1u);
  EXPECT_FALSE(PKCS11::FindSavedPin(userToken("alice", 1), nullptr));
  EXPECT_TRUE(PKCS11::FindSavedPin(userToken("alice", 5), nullptr));
  EXPECT_TRUE(PKCS11::FindSavedPin(Token("system (alice)"), nullptr));

  // A file past the bound keeps the newest marked records by their time; unmarked ones all stay, and stay past a save.
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  const char* times[] = {"2024.01.05", "2024.01.01", "2024.01.06", "2024.01.02", "2024.01.04", "2024.01.03"};
  for (int i = 0; i < 6; ++i) {
    const std::string serial = std::to_string(i + 1);
    file << "[TOKEN]\r\nname=u1 (alice)\r\nmanufacturer=Maker\r\nmodel=M\r\nserial=" << serial
         << "\r\nPIN=\"a\"\r\nsave_time=" << times[i] << " 00:00:00 GMT\r\nuser_module=1\r\n\r\n"
         << "[TOKEN]\r\nname=old (alice)\r\nmanufacturer=Maker\r\nmodel=M\r\nserial=" << serial
         << "\r\nPIN=\"o\"\r\nsave_time=" << times[i] << " 00:00:00 GMT\r\n\r\n";
  }
  file.close();
  Reload();
  EXPECT_EQ(countOf("u1 (alice)"), 4u);
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(PKCS11::FindSavedPin(userToken("alice", i), nullptr), i != 2 && i != 4) << i;
  EXPECT_EQ(log.Containing("- more than 4 saved for the user's session tokens, dropped").size(), 2u);
  PKCS11::SavePin(userToken("alice", 7), "a", &log);
  Reload();
  EXPECT_EQ(countOf("u1 (alice)"), 4u);
  EXPECT_EQ(countOf("old (alice)"), 6u);
}

TEST(SavedPinForms, RoundTripRandom) {
  fs::create_directories(systemVarDir());
  std::mt19937 rng(7);
  for (std::size_t i = 0; i < vt_test::cases(2000); ++i) {
    std::string pin(rng() % 70, '\0');
    for (char& c : pin) c = static_cast<char>(rng() % 256);
    TokenInfo t = Token(std::to_string(i));
    std::string out;
    std::string enc = PKCS11::EncryptPin(t, pin);
    ASSERT_EQ(PKCS11::DecodePin(t, enc, out), PKCS11::PinForm::Encrypted);
    EXPECT_EQ(out, pin);
    if (!pin.empty()) {
      ASSERT_EQ(PKCS11::DecodePin(t, PKCS11::ScramblePin(pin), out), PKCS11::PinForm::Scrambled);
      EXPECT_EQ(out, pin);
    }
    // Any flipped character of the ciphertext is refused.
    std::size_t at = 4 + rng() % (enc.size() - 4);
    enc[at] = enc[at] == '0' ? '1' : '0';
    EXPECT_EQ(PKCS11::DecodePin(t, enc, out), PKCS11::PinForm::Broken);
  }
}

}  // namespace
