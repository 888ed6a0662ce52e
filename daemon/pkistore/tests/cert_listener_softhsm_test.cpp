// The certificate command listener (module 8) over the real bridge, driven by an independent Python front end, on a
// SoftHSM2 token: a PKCS#12 file is parsed and its certificate imported, listed, exported (PEM equal to the file)
// and deleted (pkcs11-tool then finds none of its objects); a peer running as nobody is refused the commands that
// change tokens or give out the key until it logs in, while listings stay open, and a request on its own session
// token is not signed with another token's key; the exemption for that token holds only for the token its record
// reaches; a peer's IKEv1 signature is not left to the user's module; the daemon neither hands a user's module an
// imported key or a preshared key for IKE nor makes its own key pairs there; what one user's sessions keep from file
// parses stays within his share.
#include <pkistore/cert_listener.h>
#include <pkistore/cert_manager.h>
#include <pkistore/cert_request_make.h>
#include <pkistore/ike_sign.h>
#include <pkistore/token_commands.h>

#include "front_end.h"
#include "ike_softhsm_fixture.h"

#include <ipclink/server.h>
#include <ipclink/tuning.h>
#include <logsink/message.h>

#include <vt_test/private_root.h>
#include <vt_test/python.h>
#include <vt_test/test_authoriser.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using namespace CM;
namespace fs = std::filesystem;

// The daemon's rule as the tests play it: a root peer passes, any other needs the login.
class RootOrLogin : public vt_test::TestAuthoriser {
public:
  bool handleCommand(BridgeSession* s, uint32_t command, const std::string& payload, std::string& reply) override {
    if (command == 0 && s != nullptr && s->peer().uid == 0) return true;
    return vt_test::TestAuthoriser::handleCommand(s, command, payload, reply);
  }
};

class CertListenerSoftHsm : public ike_softhsm::TokenChain {
protected:
  void SetUp() override {
    TokenChain::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (vt_test::python().empty()) GTEST_SKIP() << "python3 is missing";
    shared_ = dir_ + "/shared";
    fs::create_directories(shared_);
    chmod(dir_.c_str(), 0711);
    chmod(shared_.c_str(), 0777);
    int rc = -1;
    const std::string log = pki_test::runWithErrors(
        "cd " + shared_ + " && pki --gen --type rsa --size 2048 --outform pem > leaf.key" +
            " && pki --issue --in leaf.key --type priv --cacert ../ca.pem --cakey ../ca.key --dn CN=leaf" +
            " --outform pem | openssl x509 -out leaf.pem" +
            " && openssl pkcs12 -export -inkey leaf.key -in leaf.pem -passout pass:pw -out leaf.p12" +
            " && chmod 0644 leaf.p12 leaf.pem",
        &rc);
    ASSERT_EQ(rc, 0) << log;
    for (const std::string& script : {std::string(VT_SOURCE_DIR) + "/daemon/pkistore/tests/cert_listener_client.py",
                                      vt_test::bridgeClientScript()}) {
      const std::string copy = shared_ + "/" + fs::path(script).filename().string();
      fs::copy_file(script, copy, fs::copy_options::overwrite_existing);
      chmod(copy.c_str(), 0644);
    }
    AddCommandListener(&auth_);
    listener_ = std::make_unique<CertListener>(CertDatabase::instance());
    bridge::tuning::setConnectWaitMs(3000);
    BridgeServerSide_init();
    const std::string socketPath = vt_test::privateRoot() + "/run/veltran/pipe/tunneld_bridge_pipe0";
    for (int i = 0; i < 500 && access(socketPath.c_str(), F_OK) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    started_ = true;
  }

  void TearDown() override {
    if (started_) {
      BridgeServerSide_finit();
      listener_.reset();
      DelCommandListener(&auth_);
    }
    TokenChain::TearDown();
  }

  // The client's output; status receives its exit status.
  std::string client(const std::string& mode, bool asNobody, int* status, const std::string& argument = "") {
    std::string cmd = asNobody ? "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    cmd += vt_test::python() + " " + shared_ + "/cert_listener_client.py " + mode + " " + shared_;
    if (!argument.empty()) cmd += " '" + argument + "'";
    return pki_test::runWithErrors(cmd, status);
  }

  std::string objects(const std::string& label = "ike") {
    return pki_test::runWithErrors(std::string("pkcs11-tool --module ") + ike_softhsm::kSoftHsm + " --token-label '" +
                                   label + "' --login --pin " + ike_softhsm::kPin + " -O");
  }

  RootOrLogin auth_;
  std::unique_ptr<CertListener> listener_;
  std::string shared_;
  bool started_ = false;
};

TEST_F(CertListenerSoftHsm, ImportListExportDelete) {
  int status = -1;
  std::string out = client("import", false, &status);
  ASSERT_EQ(status, 0) << out;
  ASSERT_NE(out.find("\nok"), std::string::npos) << out;
  const size_t at = out.find("id ");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string id = out.substr(at + 3, out.find('\n', at) - at - 3);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(pki_test::readFile(shared_ + "/export.pem"), pki_test::readFile(shared_ + "/leaf.pem"));
  std::string before = objects();
  EXPECT_NE(before.find(id), std::string::npos) << before;

  out = client("delete", false, &status);
  ASSERT_EQ(status, 0) << out;
  const std::string after = objects();
  EXPECT_EQ(after.find(id), std::string::npos) << after;
}

TEST_F(CertListenerSoftHsm, NobodyIsRefusedUntilTheLogin) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  int status = -1;
  std::string out = client("import", false, &status);
  ASSERT_EQ(status, 0) << out;
  const std::string before = objects();
  const int refusalsBefore = auth_.refusals.load();
  out = client("guarded", true, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("export 1\n"), std::string::npos) << out;
  EXPECT_GE(auth_.refusals.load() - refusalsBefore, 7);
  // The export with the key is a PKCS#12 file under the password given.
  int rc = -1;
  const std::string p12 = pki_test::runWithErrors(
      "openssl pkcs12 -in " + shared_ + "/export.p12 -passin pass:export-pw -nodes | grep -c 'PRIVATE KEY-----'", &rc);
  EXPECT_EQ(rc, 0) << p12;
  // The preshared key was added and the certificate deleted, after the login.
  const std::string after = objects();
  EXPECT_EQ(before.find("'preshared key'"), std::string::npos) << before;
  EXPECT_NE(after.find("'preshared key'"), std::string::npos) << after;
  EXPECT_NE(out.find("import 1\n"), std::string::npos) << out;  // already there
  EXPECT_NE(before.find("DN: CN=leaf"), std::string::npos) << before;
  EXPECT_EQ(after.find("DN: CN=leaf"), std::string::npos) << after;
}

// What the sessions of one user other than root or an administrator keep from file parses is bounded over all of
// them, with small limits for the test: a fourth bundle of nobody's is answered as an unreadable file until one of
// his sessions ends, a file of more objects than allowed likewise; another user, root and nobody after the
// administrator login are not held to nobody's share. Each user's refusals are logged once, with the caller.
class CertListenerParseBound : public CertListenerSoftHsm {
protected:
  // The daemon's budgets as the tests play them: nothing is charged, root and a logged-in session are exempt.
  struct Limits : CallerLimits {
    explicit Limits(RootOrLogin& auth) : auth_(auth) {}
    bool mayRun(BridgeSession*, int32_t, uint32_t, bridge::RequestCost) override { return true; }
    bool exempt(BridgeSession* s) override { return s->peer().uid == 0 || auth_.loggedIn(s); }
    RootOrLogin& auth_;
  };

  void SetUp() override {
    BridgeServerSide_SetCallerLimits(&limits_);
    CertListenerSoftHsm::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    int rc = -1;
    const std::string log = pki_test::runWithErrors(
        "cd " + dir_ + " && cat ca.pem rsa.pem ec.pem > bundle.pem && cat bundle.pem ca.pem rsa.pem > big.pem" +
            " && openssl crl2pkcs7 -nocrl -certfile bundle.pem -outform DER -out shared/bundle.p7b" +
            " && openssl crl2pkcs7 -nocrl -certfile big.pem -outform DER -out shared/big.p7b",
        &rc);
    ASSERT_EQ(rc, 0) << log;
    const uint64_t bundle = pki_test::readFile(shared_ + "/bundle.p7b").size();
    ASSERT_GT(bundle, 0u);
    listener_.reset();
    listener_ = std::make_unique<CertListener>(CertDatabase::instance(), ParseKeepLimits{3 * bundle + bundle / 2, 4});
    CertDatabase::instance().SetMessageHook([this](TLogMessage& m) {
      std::string text;
      m.getText(text);
      if (text.find("ParseCertFile") == std::string::npos) return;
      std::lock_guard<std::mutex> g(lock_);
      refusals_.push_back(text);
    });
  }
  void TearDown() override {
    CertDatabase::instance().SetMessageHook(nullptr);
    CertListenerSoftHsm::TearDown();
    BridgeServerSide_SetCallerLimits(nullptr);
  }

  Limits limits_{auth_};
  std::mutex lock_;
  std::vector<std::string> refusals_;
};

TEST_F(CertListenerParseBound, SessionsOfOneUserKeepWithinTheirShare) {
  int status = -1;
  const std::string out = client("bound", false, &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find("ok"), std::string::npos) << out;
  std::lock_guard<std::mutex> g(lock_);
  ASSERT_EQ(refusals_.size(), 2u);
  const auto logged = [&](const char* user, const char* reason) {
    return std::any_of(refusals_.begin(), refusals_.end(), [&](const std::string& t) {
      return t.find(std::string("user: ") + user) != std::string::npos && t.find(reason) != std::string::npos;
    });
  };
  EXPECT_TRUE(logged("nobody", "would hold more than")) << refusals_[0] << "\n" << refusals_[1];
  EXPECT_TRUE(logged("65533", "more than 4 certificates and CRLs")) << refusals_[0] << "\n" << refusals_[1];
}

// A user's front end may answer every signature check with yes.
CK_RV yesToEverySignature(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG) { return CKR_OK; }

// The user's module under his front end, and the objects handed to it: a created object (the transport key of an
// imported key among them) or a key to unwrap.
CK_FUNCTION_LIST_PTR gMineModule = nullptr;
std::atomic<int> gHandedToMine{0};

CK_RV countedCreate(CK_SESSION_HANDLE s, CK_ATTRIBUTE_PTR t, CK_ULONG n, CK_OBJECT_HANDLE_PTR h) {
  ++gHandedToMine;
  return gMineModule->C_CreateObject(s, t, n, h);
}

CK_RV countedUnwrap(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k, CK_BYTE_PTR w, CK_ULONG wl,
                    CK_ATTRIBUTE_PTR t, CK_ULONG n, CK_OBJECT_HANDLE_PTR h) {
  ++gHandedToMine;
  return gMineModule->C_UnwrapKey(s, m, k, w, wl, t, n, h);
}

// nobody's own session token "mine": a session module of nobody's over a copy of the module with a store of its own
// (the module the daemon loaded has read its store already). A front end describes its tokens as it likes: with
// reportAs, the module gives its token that token's label (less the user's suffix the manager adds) and serial; with
// yesToEveryVerify_, its C_Verify accepts anything; with countHanded_, the objects created or unwrapped there are
// counted in gHandedToMine.
class MineSoftHsm : public CertListenerSoftHsm {
protected:
  void SetUp() override {
    CertListenerSoftHsm::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  }

  void TearDown() override {
    if (module_ != nullptr) {
      PKCS11::Manager::Instance().FreeProviders();
      module_->C_Finalize(nullptr);
    }
    CertListenerSoftHsm::TearDown();
  }

  void startMine(const PKCS11::TokenInfo* reportAs = nullptr) {
    user_ = dir_ + "/user";
    fs::create_directories(user_ + "/tokens");
    fs::copy_file(ike_softhsm::kSoftHsm, user_ + "/libsofthsm2.so");
    std::ofstream(user_ + "/softhsm2.conf")
        << "directories.tokendir = " << user_ << "/tokens\nobjectstore.backend = file\nlog.level = ERROR\n";
    const std::string systemConf = getenv("SOFTHSM2_CONF");
    setenv("SOFTHSM2_CONF", (user_ + "/softhsm2.conf").c_str(), 1);
    int status = -1;
    const std::string out = pki_test::runWithErrors(
        "softhsm2-util --init-token --free --label mine --so-pin 12345678 --pin 2468 >/dev/null", &status);
    ASSERT_EQ(status, 0) << out;
    module_ = th_user::LoadModule((user_ + "/libsofthsm2.so").c_str());
    ASSERT_NE(module_, nullptr);
    constexpr uint64_t kHandle = 0x4d;
    served_ = *module_;
    if (yesToEveryVerify_) served_.C_Verify = yesToEverySignature;
    if (countHanded_) {
      gMineModule = module_;
      gHandedToMine = 0;
      served_.C_CreateObject = countedCreate;
      served_.C_UnwrapKey = countedUnwrap;
    }
    server_ = std::make_unique<th_user::ModuleServer>(&served_, kHandle);
    PKCS11::Manager& manager = PKCS11::Manager::Instance();
    PKCS11::ProviderInfo provider;
    provider.path = ike_softhsm::kSoftHsm;
    provider.name = "user softhsm2";
    provider.userModule = true;
    ASSERT_TRUE(manager.AddProvider(provider, false));
    userModule_ = provider;
    userModule_.user = "nobody";
    userModule_.loaded = true;  // the front end announces a module it has loaded
    std::string label, serial;
    if (reportAs != nullptr) {
      label = reportAs->label.substr(0, reportAs->label.rfind(" (nobody)"));
      serial = reportAs->serial;
    }
    ASSERT_TRUE(manager.User_StartProvider(
        userModule_, new th_user::DirectBridge(
                         [this, label, serial](uint32_t command, const std::string& request, std::string& reply) {
                           const bool ok = server_->Serve(command, request, reply);
                           // The answer: the result, then the label (32), maker (32), model (16), serial (16)
                           // and flags; the module's free slot keeps its own description.
                           if (ok && !label.empty() && command == PKCS11::UserWire::GetTokenInfo &&
                               reply.size() >= 104 && reply.compare(0, 4, std::string(4, '\0')) == 0 &&
                               (static_cast<uint8_t>(reply[101]) & (CKF_TOKEN_INITIALIZED >> 8)) != 0) {
                             reply.replace(4, 32, (label + std::string(32, ' ')).substr(0, 32));
                             reply.replace(84, 16, (serial + std::string(16, ' ')).substr(0, 16));
                           }
                           return ok;
                         },
                         kHandle)));
    setenv("SOFTHSM2_CONF", systemConf.c_str(), 1);
    std::vector<PKCS11::TokenInfo> tokens;
    manager.EnumTokens(tokens, &userModule_, 0);
    const std::string mineLabel = reportAs != nullptr ? reportAs->label : "mine (nobody)";
    const auto mine =
        std::find_if(tokens.begin(), tokens.end(), [&](const PKCS11::TokenInfo& t) { return t.label == mineLabel; });
    ASSERT_NE(mine, tokens.end());
    mine_ = *mine;
    // By its own id, also when it carries another token's strings.
    ASSERT_TRUE(manager.TokenLogin(mine_, PKCS11::LOGIN_USER_KEEP_PIN, "2468", nullptr, nullptr));
  }

  // The private keys on "mine", as the tool counts them.
  size_t keysOnMine() const {
    const std::string listed = pki_test::run("SOFTHSM2_CONF=" + user_ + "/softhsm2.conf pkcs11-tool --module " + user_ +
                                             "/libsofthsm2.so --token-label mine --login --pin 2468 -O");
    size_t n = 0;
    for (size_t at = listed.find("Private Key Object"); at != std::string::npos;
         at = listed.find("Private Key Object", at + 1)) {
      ++n;
    }
    return n;
  }

  std::string user_;
  CK_FUNCTION_LIST_PTR module_ = nullptr;
  bool yesToEveryVerify_ = false;
  bool countHanded_ = false;
  CK_FUNCTION_LIST served_{};
  std::unique_ptr<th_user::ModuleServer> server_;
  PKCS11::ProviderInfo userModule_;
  PKCS11::TokenInfo mine_;
};

// A non-administrator's request on his own session token may not have the envelope signed with a key of another
// token: it is refused before any key is made, and the certificate CN=rsa of the system token "ike" signs only after
// the administrator's login.
TEST_F(MineSoftHsm, OwnTokenRequestSignsWithNoOtherTokensKey) {
  ASSERT_NO_FATAL_FAILURE(startMine());
  ASSERT_EQ(keysOnMine(), 0u);
  const int refusalsBefore = auth_.refusals.load();
  int status = -1;
  const std::string out = client("cms", true, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("cms refused\ncms 0\nok"), std::string::npos) << out;
  EXPECT_EQ(auth_.refusals.load() - refusalsBefore, 1);
  // The refused request made no key; the one signed after the login keeps its new pair.
  EXPECT_EQ(keysOnMine(), 1u);
}

// The IKEv1 peer signature is never left to a user's session module, even one the administrator's list puts before
// the system module: a forgery it would accept is refused, and a genuine signature is checked on the system token.
TEST_F(MineSoftHsm, IkeV1PeerSignatureIsNotLeftToAUsersModule) {
  yesToEveryVerify_ = true;
  ASSERT_NO_FATAL_FAILURE(startMine());
  unsigned char digest[20];
  ASSERT_TRUE(IkeCalculateSHA1("exchange", 8, digest));
  const std::string hash(reinterpret_cast<char*>(digest), sizeof digest);
  std::string genuine;
  ASSERT_TRUE(IkeSign(rsa_, hash, genuine, DefaultLogIdent()));
  PKCS11::Manager& manager = PKCS11::Manager::Instance();
  for (const bool userFirst : {false, true}) {
    SCOPED_TRACE(userFirst ? "users' module first" : "system module first");
    if (userFirst) manager.LevelUpProvider(userModule_);
    std::vector<PKCS11::TokenInfo> tokens;
    manager.EnumTokens(tokens, nullptr, rsa_->info.keyAlg);
    ASSERT_FALSE(tokens.empty());
    ASSERT_EQ((tokens.front().flags & PKCS11::TOKEN_USER_MODULE) != 0, userFirst);
    std::string copy(256, 'A');  // no key made this
    EXPECT_FALSE(IkeVerify(rsa_, hash, copy, DefaultLogIdent()));
    copy = genuine;
    EXPECT_TRUE(IkeVerify(rsa_, hash, copy, DefaultLogIdent()));
  }
}

// The lines of the tool's listing, in an order of their own (the tool's order is the module's).
std::vector<std::string> sortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The exemption for the user's own token judges the token the work reaches: a record with the id of "mine" and the
// four strings of the system token "ike" would open "ike" (the manager goes by the strings), so every command that
// changes a token or gives out a key is refused on it, and "ike" keeps its objects and the administrator's key; his
// token's own record still changes his token without the login.
TEST_F(MineSoftHsm, OwnTokenIdWithTheSystemTokensStringsIsRefused) {
  ASSERT_TRUE(CM::CreatePresharedKey(CertDatabase::instance(), token_, "admin-psk", "admin secret"));
  ASSERT_NO_FATAL_FAILURE(startMine());
  const std::string before = objects();
  ASSERT_NE(before.find("'preshared key'"), std::string::npos) << before;
  const int refusalsBefore = auth_.refusals.load();
  int status = -1;
  const std::string out = client("foreign", true, &status, "ike");
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("own preshared key\nok"), std::string::npos) << out;
  EXPECT_EQ(auth_.refusals.load() - refusalsBefore, 5);
  EXPECT_EQ(sortedLines(objects()), sortedLines(before));
}

// A session module describing its token with the exact strings of a system token (one whose label happens to end in
// the user's name) does not make that token his: a record of the system token reaches the system token, which is
// refused, and his own token's record reaches his own token, which he changes without the login.
TEST_F(MineSoftHsm, OwnTokenReportingASystemTokensStringsIsRefused) {
  PKCS11::Manager& manager = PKCS11::Manager::Instance();
  std::vector<PKCS11::TokenInfo> tokens;
  manager.EnumTokens(tokens, nullptr, 0);
  const auto free = std::find_if(tokens.begin(), tokens.end(), [](const PKCS11::TokenInfo& t) {
    return t.label != "ike" && !(t.flags & PKCS11::TOKEN_USER_MODULE);
  });
  ASSERT_NE(free, tokens.end());
  ASSERT_TRUE(manager.TokenInitialize(*free, "twin (nobody)", ike_softhsm::kSoPin, ike_softhsm::kPin, false, nullptr));
  manager.ReloadTokensContent(1, "test");
  tokens.clear();
  manager.EnumTokens(tokens, nullptr, 0);
  const auto twin =
      std::find_if(tokens.begin(), tokens.end(), [](const PKCS11::TokenInfo& t) { return t.label == "twin (nobody)"; });
  ASSERT_NE(twin, tokens.end());
  const PKCS11::TokenInfo system = *twin;
  ASSERT_TRUE(manager.TokenLogin(system, PKCS11::LOGIN_USER_KEEP_PIN, ike_softhsm::kPin, nullptr, nullptr));
  ASSERT_TRUE(CM::CreatePresharedKey(CertDatabase::instance(), system, "admin-psk", "admin secret"));
  ASSERT_NO_FATAL_FAILURE(startMine(&system));
  ASSERT_EQ(mine_.label + mine_.model + mine_.manufacturer + mine_.serial,
            system.label + system.model + system.manufacturer + system.serial);
  CertDatabase::instance().ReloadAll();
  const std::string before = objects(system.label);
  ASSERT_NE(before.find("'preshared key'"), std::string::npos) << before;
  const int refusalsBefore = auth_.refusals.load();
  int status = -1;
  const std::string out = client("foreign", true, &status, system.label);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("own preshared key\nok"), std::string::npos) << out;
  EXPECT_EQ(auth_.refusals.load() - refusalsBefore, 5);
  EXPECT_EQ(sortedLines(objects(system.label)), sortedLines(before));
}

// A certificate file's key pair never goes to a user's session token, even one that says it holds the public key:
// the import finds no token for it, and nothing is created or unwrapped on the user's module.
TEST_F(MineSoftHsm, ImportFromFileGivesNoKeyToAUsersToken) {
  countHanded_ = true;
  ASSERT_NO_FATAL_FAILURE(startMine());
  int rc = -1;
  const std::string out = pki_test::runWithErrors(
      "cd " + shared_ +
          " && openssl x509 -in leaf.pem -pubkey -noout | openssl pkey -pubin -outform DER -out leaf.pub.der" +
          " && SOFTHSM2_CONF=" + user_ + "/softhsm2.conf pkcs11-tool --module " + user_ +
          "/libsofthsm2.so --token-label mine --login --pin 2468 --write-object leaf.pub.der --type pubkey --id 77",
      &rc);
  ASSERT_EQ(rc, 0) << out;
  std::string error;
  EXPECT_FALSE(ImportCertsFromFile(pki_test::readFile(shared_ + "/leaf.p12"), "pw", &error, CertDatabase::instance()));
  EXPECT_EQ(error, "Key Pair not found for cert: CN=leaf");
  EXPECT_EQ(gHandedToMine.load(), 0);
  EXPECT_EQ(keysOnMine(), 0u);
}

// The daemon's own certificate request (the policy server's, with no session) never makes its key pair on a user's
// session token, though that one is logged in and the system token is not.
TEST_F(MineSoftHsm, DaemonRequestMakesNoKeyOnAUsersToken) {
  ASSERT_NO_FATAL_FAILURE(startMine());
  PKCS11::Manager& manager = PKCS11::Manager::Instance();
  std::vector<PKCS11::TokenInfo> tokens;
  manager.EnumTokens(tokens, nullptr, 0);
  for (const PKCS11::TokenInfo& t : tokens) {
    if (t.label == "ike") manager.TokenLogout(t, nullptr);
  }
  std::string result;
  MakeCertRequest(
      "<cert-genreq><key alg=\"RSA\" len=\"2048\"/><digest alg=\"SHA256\"/><subject dn=\"CN=machine\"/></cert-genreq>",
      result, DefaultLogIdent(), nullptr);
  EXPECT_EQ(keysOnMine(), 0u) << result;
}

// IKE is given preshared keys of system tokens only: one only a user's token holds is not found, and of two of one
// name the system token's is given, even with the user's module listed first.
TEST_F(MineSoftHsm, PresharedKeyOfAUsersTokenIsNotGivenToIke) {
  ASSERT_NO_FATAL_FAILURE(startMine());
  CertDatabase& db = CertDatabase::instance();
  ASSERT_TRUE(CreatePresharedKey(db, mine_, "user-psk", "user secret"));
  ASSERT_TRUE(CreatePresharedKey(db, mine_, "shared-psk", "user secret"));
  {
    // Beside the user's key of that name (the command refuses a second).
    bool loginFailed = false;
    std::unique_ptr<TokenCommandSession> session = db.Source()->OpenForCommand(token_, 1, nullptr, loginFailed);
    ASSERT_TRUE(session && session->CreatePresharedKeyObject("shared-psk", "admin secret"));
  }
  PKCS11::Manager::Instance().LevelUpProvider(userModule_);
  db.ReloadAll();
  std::string value;
  EXPECT_FALSE(GetPresharedKeyByName("user-psk", value));
  EXPECT_TRUE(GetPresharedKeyByName("shared-psk", value));
  EXPECT_EQ(value, "admin secret");
}

// A key name on a user's own session token takes nothing from the system tokens: IKE does not count it, and the
// administrator still creates a key of that name on a system token. The user's token takes no name that it or a
// system token already has.
TEST_F(MineSoftHsm, APresharedKeyNameOnAUsersTokenTakesNoNameFromTheSystem) {
  ASSERT_NO_FATAL_FAILURE(startMine());
  CertDatabase& db = CertDatabase::instance();
  ASSERT_TRUE(CreatePresharedKey(db, mine_, "gw1", "user secret"));
  EXPECT_FALSE(IsValidPresharedKey("gw1", nullptr));
  EXPECT_FALSE(db.IsValidPresharedKey("gw1"));  // what the policy's check asks
  EXPECT_FALSE(CreatePresharedKey(db, mine_, "gw1", "again"));
  EXPECT_TRUE(CreatePresharedKey(db, token_, "gw1", "admin secret"));
  EXPECT_TRUE(IsValidPresharedKey("gw1", nullptr));
  ASSERT_TRUE(CreatePresharedKey(db, token_, "gw2", "admin secret"));
  EXPECT_FALSE(CreatePresharedKey(db, mine_, "gw2", "user secret"));
  std::string value;
  EXPECT_TRUE(GetPresharedKeyByName("gw1", value));
  EXPECT_EQ(value, "admin secret");
}

// Start and stop of the manager: the four token handlers and the listener come and go.
TEST(CertManagerLifecycle, InitAndFinitAddAndRemoveHandlersAndListener) {
  const size_t sizes[] = {PKCS11::Callbacks.tokenInserted.size(), PKCS11::Callbacks.tokenRemoved.size(),
                          PKCS11::Callbacks.tokenLoggedIn.size(), PKCS11::Callbacks.providerStarted.size()};
  EXPECT_FALSE(ListenerRunning());
  Init();
  EXPECT_TRUE(ListenerRunning());
  EXPECT_EQ(PKCS11::Callbacks.tokenInserted.size(), sizes[0] + 1);
  EXPECT_EQ(PKCS11::Callbacks.tokenRemoved.size(), sizes[1] + 1);
  EXPECT_EQ(PKCS11::Callbacks.tokenLoggedIn.size(), sizes[2] + 1);
  EXPECT_EQ(PKCS11::Callbacks.providerStarted.size(), sizes[3] + 1);
  // Module 8 is taken while the manager runs.
  EXPECT_THROW(CertListener second(CertDatabase::instance()), const char*);
  Finit();
  EXPECT_FALSE(ListenerRunning());
  EXPECT_EQ(PKCS11::Callbacks.tokenInserted.size(), sizes[0]);
  EXPECT_EQ(PKCS11::Callbacks.tokenRemoved.size(), sizes[1]);
  EXPECT_EQ(PKCS11::Callbacks.tokenLoggedIn.size(), sizes[2]);
  EXPECT_EQ(PKCS11::Callbacks.providerStarted.size(), sizes[3]);
}

}  // namespace
