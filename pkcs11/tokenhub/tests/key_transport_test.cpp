// Private keys in the clear through a token that wraps only with DES: a DES key the token makes for the one call
// (wrap, unwrap, encrypt and decrypt allowed), DES-CBC-PAD with one 8-byte IV for the encryption and the unwrap (a
// key stored) or for the wrap and the decryption (a key exported), and that key destroyed on every path. The bytes
// the token was handed are checked against openssl's own DES-CBC.
#include "th_test.h"

#include <tokenhub/manager.h>
#include <tokenhub/token_session.h>

#include <dirmap/dirmap.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <wire/hex.h>

namespace {

namespace fs = std::filesystem;

using PKCS11::Manager;
using PKCS11::TokenInfo;
using PKCS11::TokenSession;

std::string hex(const std::string& bytes) { return wire::to_hex(bytes); }

// DES-CBC with PKCS#7 padding by the openssl program: its output in hex, "" when it failed.
std::string opensslDesCbc(const std::string& keyHex, const std::string& ivHex, const std::string& data) {
  const std::string dir = fs::temp_directory_path() / ("vt_des_" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir + "/in", std::ios::binary) << data;
  const std::string command = "openssl enc -des-cbc -provider legacy -provider default -K " + keyHex + " -iv " + ivHex +
                              " -in " + dir + "/in -out " + dir + "/out 2>" + dir + "/err";
  std::string out;
  if (std::system(command.c_str()) == 0) {
    std::ifstream f(dir + "/out", std::ios::binary);
    out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  fs::remove_all(dir);
  return hex(out);
}

// A template as the test module notes it: "type=value" in hex.
std::string attr(unsigned long type, const std::string& value) {
  char t[32];
  std::snprintf(t, sizeof t, "%lx", type);
  return std::string(t) + "=" + hex(value);
}
std::string ulong(CK_ULONG v) { return std::string(reinterpret_cast<const char*>(&v), sizeof v); }
std::string flag(bool v) { return std::string(1, v ? '\1' : '\0'); }

class KeyTransportTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (std::system("openssl enc -des-cbc -provider legacy -provider default -K 0011223344556677 "
                    "-iv 0011223344556677 -in /dev/null > /dev/null 2>&1") != 0) {
      GTEST_SKIP() << "openssl with its legacy provider (DES) is missing";
    }
    dbl.set("slot_count", 1);
    dbl.Token(0, "des", "D1");
    // No AES key wrap: the key goes through DES.
    dbl.addMechanism(0, CKM_DES_KEY_GEN, CKF_GENERATE, 8, 8);
    dbl.addMechanism(0, CKM_DES_CBC_PAD, CKF_ENCRYPT | CKF_DECRYPT | CKF_WRAP | CKF_UNWRAP, 8, 8);
    PKCS11::ProviderInfo info = th_test::Info(dbl.Path());
    ASSERT_TRUE(Manager::Instance().AddProvider(info, false));
    std::vector<TokenInfo> tokens;
    Manager::Instance().EnumTokens(tokens, nullptr, 0);
    ASSERT_EQ(tokens.size(), 1u);
    token = tokens[0];
  }
  void TearDown() override { Manager::Instance().FreeProviders(); }

  std::string recorded(const char* what) const { return dbl.recorded(what); }

  th_test::Double dbl;
  th_test::RecordingLogger log;
  TokenInfo token;
  const std::string pin = "1234";
  // Any bytes stand for the PKCS#8 key here; 45 of them leave the last block part full.
  const std::string key = "a private key, 45 bytes long, padded by DES.!";
};

TEST_F(KeyTransportTest, AKeyIsStoredAndExportedThroughADesKeyOfItsOwn) {
  TokenSession s(token, TokenSession::Login, &pin, nullptr);
  ASSERT_TRUE(s.IsValid());
  ASSERT_TRUE(s.CreatePrivKeyObject(17, "k1", key, true)) << ::testing::PrintToString(log.Lines());
  // The transport key: made by the token with wrap, unwrap, encrypt and decrypt allowed.
  EXPECT_EQ(recorded("generate_template"), attr(CKA_WRAP, flag(true)) + "," + attr(CKA_UNWRAP, flag(true)) + "," +
                                               attr(CKA_ENCRYPT, flag(true)) + "," + attr(CKA_DECRYPT, flag(true)));
  const std::string iv = recorded("encrypt_iv");
  EXPECT_EQ(iv.size(), 16u);
  EXPECT_EQ(recorded("unwrap_iv"), iv);  // one IV for both steps
  EXPECT_EQ(recorded("unwrap_input"), opensslDesCbc(recorded("des_key"), iv, key));
  EXPECT_EQ(recorded("unwrap_input"), recorded("encrypt_output"));
  EXPECT_EQ(recorded("unwrap_template"), attr(CKA_CLASS, ulong(CKO_PRIVATE_KEY)) + "," +
                                             attr(CKA_KEY_TYPE, ulong(CKK_EC)) + "," + attr(CKA_TOKEN, flag(true)) +
                                             "," + attr(CKA_PRIVATE, flag(true)) + "," +
                                             attr(CKA_MODIFIABLE, flag(false)) + "," + attr(CKA_LABEL, "private key") +
                                             "," + attr(CKA_ID, "k1") + "," + attr(CKA_SIGN, flag(true)) + "," +
                                             attr(CKA_DECRYPT, flag(true)) + "," + attr(CKA_UNWRAP, flag(true)) + "," +
                                             attr(CKA_SENSITIVE, flag(true)) + "," + attr(CKA_EXTRACTABLE, flag(true)));
  // The transport key is gone; the stored key is the one object left.
  EXPECT_EQ(dbl.calls("C_DestroyObject"), 1u);
  EXPECT_EQ(dbl.objects(), 1u);

  std::string out;
  ASSERT_TRUE(s.ExportPrivateKey(17, "k1", "", out)) << ::testing::PrintToString(log.Lines());
  EXPECT_EQ(out, key);
  const std::string wrapIv = recorded("wrap_iv");
  EXPECT_EQ(recorded("decrypt_iv"), wrapIv);
  EXPECT_EQ(recorded("wrap_output"), opensslDesCbc(recorded("des_key"), wrapIv, key));
  EXPECT_EQ(recorded("decrypt_output"), hex(key));
  EXPECT_EQ(dbl.calls("C_GenerateKey"), 2u);  // a fresh transport key for each call
  EXPECT_EQ(dbl.calls("C_DestroyObject"), 2u);
  EXPECT_EQ(dbl.objects(), 1u);
}

TEST_F(KeyTransportTest, AFailedStepStillDestroysTheTransportKeyAndLeavesNoKeyBytes) {
  struct Case {
    const char* setting;
    CK_RV rv;
    bool store;  // else an export of a stored key
    const char* reported;
  };
  const Case cases[] = {{"encrypt_rv", CKR_DEVICE_ERROR, true, "C_Encrypt"},
                        {"unwrap_rv", CKR_WRAPPED_KEY_INVALID, true, "C_UnwrapKey"},
                        {"wrap_rv", CKR_DEVICE_ERROR, false, "C_WrapKey"},
                        {"decrypt_rv", CKR_DEVICE_ERROR, false, "C_Decrypt"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    TokenSession s(token, TokenSession::Login, &pin, nullptr);
    ASSERT_TRUE(s.IsValid());
    const unsigned long before = dbl.objects();
    if (!c.store) {
      ASSERT_TRUE(s.CreatePrivKeyObject(17, c.setting, key, true));
    }
    const unsigned long stored = dbl.objects();
    log.Clear();
    dbl.set(c.setting, c.rv);
    std::string out;
    const bool ok =
        c.store ? s.CreatePrivKeyObject(17, c.setting, key, true) : s.ExportPrivateKey(17, c.setting, "", out);
    dbl.set(c.setting, CKR_OK);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(log.Containing(std::string(" ") + c.reported + " ").empty()) << ::testing::PrintToString(log.Lines());
    // Only a stored key remains: the transport key went on the failed path too.
    EXPECT_EQ(dbl.objects(), c.store ? before : stored);
    // A failed export hands out nothing: not even a buffer the size of the key.
    EXPECT_TRUE(out.empty()) << out.size();
  }
}

// A device error retires the session: the pool closes it in the module, so a token that allows two sessions still
// gives one to every later caller, however many calls broke before.
TEST_F(KeyTransportTest, ADeviceErrorClosesTheSessionItRetires) {
  dbl.setSlot(0, "max_sessions", 2);
  std::unique_ptr<PKCS11::TokenEntry, void (*)(PKCS11::TokenEntry*)> entry(Manager::Instance().FindToken(token),
                                                                           PKCS11::ReleaseTokenRef);
  ASSERT_NE(entry, nullptr);
  dbl.set("encrypt_rv", CKR_DEVICE_ERROR);
  for (int i = 0; i < 3; ++i) {
    TokenSession s(token, TokenSession::Login, &pin, nullptr);
    ASSERT_TRUE(s.IsValid()) << i << ::testing::PrintToString(log.Lines());
    EXPECT_FALSE(s.CreatePrivKeyObject(17, "k", key, true));
  }
  dbl.set("encrypt_rv", CKR_OK);
  EXPECT_EQ(dbl.calls("C_CloseSession"), 3u);
  EXPECT_EQ(dbl.openSessions(0), entry->OpenSessionCount());
  EXPECT_EQ(log.Containing(", because of error: CKR_DEVICE_ERROR").size(), 3u) << ::testing::PrintToString(log.Lines());
  TokenSession later(token, TokenSession::Login, &pin, nullptr);
  EXPECT_TRUE(later.IsValid());
  EXPECT_TRUE(later.CreatePrivKeyObject(17, "k", key, true)) << ::testing::PrintToString(log.Lines());
}

}  // namespace
