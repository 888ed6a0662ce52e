// The certificate command listener (module 8) over the real bridge, driven by an independent Python front end, on a
// SoftHSM2 token: a PKCS#12 file is parsed and its certificate imported, listed, exported (PEM equal to the file)
// and deleted (pkcs11-tool then finds none of its objects); a peer running as nobody is refused the commands that
// change tokens or give out the key until it logs in, while listings stay open, and a request on its own session
// token is not signed with another token's key.
#include <pkistore/cert_listener.h>
#include <pkistore/cert_manager.h>

#include "front_end.h"
#include "ike_softhsm_fixture.h"

#include <ipclink/server.h>
#include <ipclink/tuning.h>

#include <vt_test/private_root.h>
#include <vt_test/python.h>
#include <vt_test/test_authoriser.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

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
  std::string client(const std::string& mode, bool asNobody, int* status) {
    std::string cmd = asNobody ? "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    cmd += vt_test::python() + " " + shared_ + "/cert_listener_client.py " + mode + " " + shared_;
    return pki_test::runWithErrors(cmd, status);
  }

  std::string objects() {
    return pki_test::runWithErrors(std::string("pkcs11-tool --module ") + ike_softhsm::kSoftHsm +
                                   " --token-label ike --login --pin " + ike_softhsm::kPin + " -O");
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

// A non-administrator's request on his own session token may not have the envelope signed with a key of another
// token: it is refused before any key is made, and the certificate CN=rsa of the system token "ike" signs only after
// the administrator's login. His token
// "mine" belongs to a session module of nobody's, over a copy of the module with a store of its own (the module the
// daemon loaded has read its store already).
TEST_F(CertListenerSoftHsm, OwnTokenRequestSignsWithNoOtherTokensKey) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  const std::string user = dir_ + "/user";
  fs::create_directories(user + "/tokens");
  fs::copy_file(ike_softhsm::kSoftHsm, user + "/libsofthsm2.so");
  std::ofstream(user + "/softhsm2.conf") << "directories.tokendir = " << user
                                         << "/tokens\nobjectstore.backend = file\nlog.level = ERROR\n";
  const std::string systemConf = getenv("SOFTHSM2_CONF");
  setenv("SOFTHSM2_CONF", (user + "/softhsm2.conf").c_str(), 1);
  int status = -1;
  std::string out = pki_test::runWithErrors(
      "softhsm2-util --init-token --free --label mine --so-pin 12345678 --pin 2468 >/dev/null", &status);
  ASSERT_EQ(status, 0) << out;
  CK_FUNCTION_LIST_PTR module = th_user::LoadModule((user + "/libsofthsm2.so").c_str());
  ASSERT_NE(module, nullptr);
  constexpr uint64_t kHandle = 0x4d;
  th_user::ModuleServer server(module, kHandle);
  PKCS11::Manager& manager = PKCS11::Manager::Instance();
  struct Restore {
    CK_FUNCTION_LIST_PTR module;
    ~Restore() {
      PKCS11::Manager::Instance().FreeProviders();
      module->C_Finalize(nullptr);
    }
  } restore{module};
  PKCS11::ProviderInfo provider;
  provider.path = ike_softhsm::kSoftHsm;
  provider.name = "user softhsm2";
  provider.userModule = true;
  ASSERT_TRUE(manager.AddProvider(provider, false));
  PKCS11::ProviderInfo started = provider;
  started.user = "nobody";
  started.loaded = true;  // the front end announces a module it has loaded
  ASSERT_TRUE(manager.User_StartProvider(
      started,
      new th_user::DirectBridge([&server](uint32_t command, const std::string& request,
                                          std::string& reply) { return server.Serve(command, request, reply); },
                                kHandle)));
  setenv("SOFTHSM2_CONF", systemConf.c_str(), 1);
  std::vector<PKCS11::TokenInfo> tokens;
  manager.EnumTokens(tokens, &started, 0);
  const auto mine = std::find_if(tokens.begin(), tokens.end(),
                                 [](const PKCS11::TokenInfo& t) { return t.label.rfind("mine", 0) == 0; });
  ASSERT_NE(mine, tokens.end());
  ASSERT_TRUE(manager.TokenLogin(*mine, PKCS11::LOGIN_USER_KEEP_PIN, "2468", nullptr, nullptr));

  // The private keys on "mine", as the tool counts them.
  const auto keysOnMine = [&] {
    const std::string listed = pki_test::run("SOFTHSM2_CONF=" + user + "/softhsm2.conf pkcs11-tool --module " + user +
                                             "/libsofthsm2.so --token-label mine --login --pin 2468 -O");
    size_t n = 0;
    for (size_t at = listed.find("Private Key Object"); at != std::string::npos;
         at = listed.find("Private Key Object", at + 1)) {
      ++n;
    }
    return n;
  };
  ASSERT_EQ(keysOnMine(), 0u);
  const int refusalsBefore = auth_.refusals.load();
  out = client("cms", true, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("cms refused\ncms 0\nok"), std::string::npos) << out;
  EXPECT_EQ(auth_.refusals.load() - refusalsBefore, 1);
  // The refused request made no key; the one signed after the login keeps its new pair.
  EXPECT_EQ(keysOnMine(), 1u);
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
