// ECDSA P-256 C_Sign per second on a SoftHSM2 token of a user-session module: the daemon's proxy sends each call
// over the command bridge to a receiver of the front end, whose executor calls SoftHSM2; beside it the same
// C_SignInit/C_Sign on SoftHSM2 directly. The ratio is printed when the run ends.
#include "bridge_front_end.h"
#include "softhsm_store.h"

#include <tokenhub/manager.h>
#include <tokenhub/token_session.h>

#include <bridge/ids.h>
#include <ipclink/receiver.h>
#include <ipclink/server.h>
#include <ipclink/server_pool.h>
#include <ipclink/tuning.h>
#include <vt_test/test_authoriser.h>

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace {

using th_test::kSoftHsm;
const std::string kPin = "2468";
constexpr uint64_t kHandle = 0x5eed;
constexpr int kReplySeconds = 10;
constexpr auto kStartWait = std::chrono::seconds(10);

// The daemon's bridge of the module: each call on a borrowed receiver of the front end.
class ReceiverBridge : public PKCS11::UserProviderBridge {
public:
  ReceiverBridge() { moduleHandle = kHandle; }
  bool SendCommand(const PKCS11::ProviderInfo&, uint32_t command, const std::string& request,
                   std::string& reply) override {
    bridge::server::SendSession* receiver = bridge::server::SendSession::Begin();
    if (receiver == nullptr) return false;
    const bool ok = receiver->SendServerCommand(MODULE_TOKENS, command, request, &reply, kReplySeconds) == 0;
    bridge::server::SendSession::End(receiver);
    return ok;
  }
};

// Both ends in this process, in a private runtime root, with one token holding a P-256 key pair "ec".
struct Fixture {
  th_test::SoftHsmStore store;
  std::string root;
  vt_test::TestAuthoriser auth;
  CK_FUNCTION_LIST_PTR f = nullptr;
  std::unique_ptr<th_user::ModuleServer> server;
  std::unique_ptr<th_user::BridgeFrontEnd> frontEnd;
  PKCS11::TokenInfo token;
  std::string error;

  Fixture() {
    if (access(kSoftHsm, R_OK) != 0) {
      error = "softhsm2 is not installed";
      return;
    }
    char tmpl[] = "/tmp/p11agent_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    root = tmpl;
    setenv("VELTRAN_ROOT", root.c_str(), 1);
    if (!store.Create("p11agent-bench", "bench", kPin)) {
      error = "cannot make the SoftHSM2 token";
      return;
    }
    f = th_user::LoadModule(kSoftHsm);
    if (f == nullptr) {
      error = "cannot load softhsm2";
      return;
    }
    AddCommandListener(&auth);
    BridgeServerSide_init();
    server = std::make_unique<th_user::ModuleServer>(f, kHandle);
    frontEnd = std::make_unique<th_user::BridgeFrontEnd>(*server);
    bridge::client::AddCommandListener(frontEnd.get());
    bridge::client::CommandReceiver_init();
    // The receivers connect on their own.
    const auto until = std::chrono::steady_clock::now() + kStartWait;
    bridge::server::SendSession* ready = nullptr;
    while (ready == nullptr && std::chrono::steady_clock::now() < until) {
      ready = bridge::server::SendSession::Begin();
      if (ready == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (ready == nullptr) {
      error = "no receiver of the front end";
      return;
    }
    bridge::server::SendSession::End(ready);

    PKCS11::ProviderInfo info;
    info.path = kSoftHsm;
    info.name = "bench user softhsm";
    info.userModule = true;
    PKCS11::Manager& m = PKCS11::Manager::Instance();
    if (!m.AddProvider(info, false)) return;
    info.user = "bench";
    info.loaded = true;  // the front end announces a module it has loaded
    if (!m.User_StartProvider(info, new ReceiverBridge) || !info.loaded) {
      error = "the user-session module did not start";
      return;
    }
    std::vector<PKCS11::TokenInfo> tokens;
    m.EnumTokens(tokens, nullptr, 0);
    for (const PKCS11::TokenInfo& t : tokens) {
      if (t.label.rfind("bench", 0) == 0) token = t;
    }
    PKCS11::TokenSession s(token, PKCS11::TokenSession::Login, &kPin, nullptr);
    if (!s.IsValid() || !s.GenerateKeyPair(17, 256, "ec", false)) {
      error = "no key pair on the token";
      return;
    }
  }
  ~Fixture() {
    PKCS11::Manager::Instance().FreeProviders();
    bridge::client::CommandReceiver_fini();
    if (frontEnd) bridge::client::DelCommandListener(frontEnd.get());
    BridgeServerSide_finit();
    DelCommandListener(&auth);
    std::error_code ec;
    if (!root.empty()) std::filesystem::remove_all(root, ec);
  }
  bool ok() const { return error.empty() && token.id != 0; }
};

Fixture& Get() {
  static Fixture fixture;
  return fixture;
}

std::mutex g_rateLock;
std::map<std::string, double> g_rates;

// The ratio of the two runs, printed at exit.
struct Ratio {
  ~Ratio() {
    const auto proxied = g_rates.find("proxied");
    const auto direct = g_rates.find("direct");
    if (proxied != g_rates.end() && direct != g_rates.end() && direct->second > 0)
      std::printf(
          "ECDSA P-256 C_Sign through proxy, bridge and executor / directly on softhsm2: %.1f / %.1f "
          "signatures/s = %.3f\n",
          proxied->second, direct->second, proxied->second / direct->second);
  }
} g_ratio;

void Record(benchmark::State& state, const char* name, std::chrono::steady_clock::time_point start) {
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::lock_guard<std::mutex> g(g_rateLock);
  g_rates[name] = seconds > 0 ? static_cast<double>(state.iterations()) / seconds : 0;
  state.counters["sig/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

const std::string kDigest(32, '\x5A');

// Signs through the proxy: the token manager's session on the user-session module.
void BM_ProxiedSign(benchmark::State& state) {
  Fixture& fx = Get();
  if (!fx.ok()) {
    state.SkipWithError(fx.error.empty() ? "set-up failed" : fx.error.c_str());
    return;
  }
  PKCS11::TokenSession s(fx.token, PKCS11::TokenSession::LoginSilent, nullptr, nullptr);
  if (!s.IsValid()) {
    state.SkipWithError("no session");
    return;
  }
  std::string signature;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!s.Sign(0x11, "ec", kDigest, signature)) {
      state.SkipWithError("Sign failed");
      break;
    }
  }
  Record(state, "proxied", start);
}

// The same key, C_SignInit and C_Sign directly on the module.
void BM_DirectSign(benchmark::State& state) {
  Fixture& fx = Get();
  if (!fx.ok()) {
    state.SkipWithError(fx.error.empty() ? "set-up failed" : fx.error.c_str());
    return;
  }
  CK_FUNCTION_LIST_PTR f = fx.f;
  CK_SLOT_ID slots[8];
  CK_ULONG count = 8;
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE key = 0;
  if (f->C_GetSlotList(CK_TRUE, slots, &count) == CKR_OK) {
    for (CK_ULONG i = 0; i < count && key == 0; ++i) {
      CK_TOKEN_INFO ti;
      if (f->C_GetTokenInfo(slots[i], &ti) != CKR_OK || std::string(reinterpret_cast<char*>(ti.label), 5) != "bench")
        continue;
      if (f->C_OpenSession(slots[i], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) != CKR_OK)
        continue;
      CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
      std::string id = "ec";
      CK_ATTRIBUTE match[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, id.data(), id.size()}};
      CK_ULONG found = 0;
      f->C_FindObjectsInit(session, match, 2);
      f->C_FindObjects(session, &key, 1, &found);
      f->C_FindObjectsFinal(session);
      if (found == 0) key = 0;
    }
  }
  if (key == 0) {
    state.SkipWithError("no key");
    return;
  }
  std::string data = kDigest;
  unsigned char signature[128];
  CK_MECHANISM mech{CKM_ECDSA, nullptr, 0};
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    CK_ULONG len = sizeof signature;
    if (f->C_SignInit(session, &mech, key) != CKR_OK ||
        f->C_Sign(session, reinterpret_cast<CK_BYTE_PTR>(data.data()), data.size(), signature, &len) != CKR_OK) {
      state.SkipWithError("C_Sign failed");
      break;
    }
  }
  Record(state, "direct", start);
  f->C_CloseSession(session);
}

BENCHMARK(BM_ProxiedSign)->UseRealTime();
BENCHMARK(BM_DirectSign)->UseRealTime();

}  // namespace
