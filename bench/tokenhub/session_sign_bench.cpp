// Signatures per second through TokenSession::Sign (a pooled session per signature, key search included) beside
// a raw C_SignInit/C_Sign loop on the same SoftHSM2 token, for RSA-2048 and P-256, with 1 and 12 threads. The
// ratios are printed when the run ends.
#include <benchmark/benchmark.h>
#include <p11vendor/vendor.h>
#include <tokenhub/manager.h>
#include <tokenhub/token_session.h>

#include "softhsm_store.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

namespace {

using th_test::kSoftHsm;
const std::string kPin = "1234";

// Failures go to stderr; progress is dropped.
class StderrLogger : public PKCS11::Logger {
public:
  // The level is ignored here, so a failed call is printed whatever severity the manager gives it.
  void LogCallError(Level_t, const char* function, unsigned long rv, const char* text) override {
    std::fprintf(stderr, "%s: %s (%s)\n", function, ResCodeToStr(rv), text);
  }
  void LogCallFailure(const char* text, unsigned long rv) override {
    std::fprintf(stderr, "%s: %s\n", text, ResCodeToStr(rv));
  }
  // Only level 0 gets through; any other level is dropped so that printing does not disturb the
  // timings.
  void LogMessage(Level_t level, const char* text) override {
    if (level == 0) std::fprintf(stderr, "%s\n", text);
  }
};

// Setup shared by all runs and threads. The constructor returns at the first step that fails, and
// ok becomes true only after the last one, so a benchmark that sees ok false must skip and leave
// token and f alone.
struct Fixture {
  StderrLogger logger;
  bool ok = false;
  PKCS11::TokenInfo token;
  CK_FUNCTION_LIST_PTR f = nullptr;
  th_test::SoftHsmStore store;

  Fixture() {
    if (access(kSoftHsm, R_OK) != 0) return;
    PKCS11::Manager::SetDefaultLogger(&logger);
    if (!store.Create("tokenhub-bench", "bench", kPin)) return;
    PKCS11::ProviderInfo info;
    info.path = kSoftHsm;
    info.name = "softhsm2";
    if (!PKCS11::Manager::Instance().AddProvider(info, false)) return;
    std::vector<PKCS11::TokenInfo> tokens;
    PKCS11::Manager::Instance().EnumTokens(tokens, nullptr, 0);
    for (const PKCS11::TokenInfo& t : tokens) {
      if (t.label == "bench") token = t;
    }
    PKCS11::TokenSession s(token, PKCS11::TokenSession::Login, &kPin, nullptr);
    // The ids "rsa" and "ec" tie the setup to the runs: Sign is given them as key names, and the
    // raw loop searches for them as CKA_ID.
    if (!s.IsValid() || !s.GenerateKeyPair(1, 2048, "rsa", false) || !s.GenerateKeyPair(17, 256, "ec", false)) return;
    // Opening a path that is already loaded yields the same library instance, so f reaches the
    // module the manager initialised and no second C_Initialize is needed. The handle stays open
    // because f points into the library.
    void* lib = dlopen(kSoftHsm, RTLD_NOW | RTLD_LOCAL);
    auto get = lib != nullptr ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList")) : nullptr;
    if (get == nullptr || get(&f) != CKR_OK) return;
    ok = true;
  }
  // The body runs before the members are destroyed, so the providers go while the store and the
  // logger still exist, and the logger is detached before it dies.
  ~Fixture() {
    PKCS11::Manager::Instance().FreeProviders();
    PKCS11::Manager::SetDefaultLogger(nullptr);
  }
};

// The static is built on first use. Its initialisation is thread-safe, so when 12 threads arrive
// together one builds it and the others wait.
Fixture& Get() {
  static Fixture fixture;
  return fixture;
}

// Signatures per second of each run, by name, for the closing ratios.
struct Rates {
  std::mutex lock;
  std::map<std::string, double> rate;
  // Runs at process exit. A pair with one side missing, for example after a benchmark filter,
  // prints nothing. 900 signatures/s against 1000 raw prints 0.900.
  ~Rates() {
    for (const char* key : {"rsa/1", "rsa/12", "ec/1", "ec/12"}) {
      auto s = rate.find(std::string("session/") + key);
      auto r = rate.find(std::string("raw/") + key);
      if (s != rate.end() && r != rate.end() && r->second > 0) {
        std::printf("TokenSession::Sign / raw C_Sign, %s threads: %.1f / %.1f signatures/s = %.3f\n", key, s->second,
                    r->second, s->second / r->second);
      }
    }
  }
} rates;

// The wall time of the threads' loops, from the first start to the last end.
struct Clock {
  std::mutex lock;
  std::chrono::steady_clock::time_point start, end;
  int running = 0;
} clockState;

void Begin(benchmark::State& state) {
  std::lock_guard<std::mutex> l(clockState.lock);
  if (state.thread_index() == 0 || clockState.running == 0) {
    // Only a thread that finds nobody running sets the start; later threads just raise the count.
    if (clockState.running == 0) clockState.start = std::chrono::steady_clock::now();
  }
  ++clockState.running;
}

void Finish(benchmark::State& state, const std::string& name) {
  std::lock_guard<std::mutex> l(clockState.lock);
  clockState.end = std::chrono::steady_clock::now();
  // The last thread out computes the rate, when end holds the latest finish.
  if (--clockState.running == 0) {
    const double seconds = std::chrono::duration<double>(clockState.end - clockState.start).count();
    // iterations() counts one thread's loop, hence the factor: 1000 iterations on each of 12
    // threads in 2 s give 12000 / 2 = 6000 signatures/s.
    const double total = static_cast<double>(state.iterations()) * state.threads();
    std::lock_guard<std::mutex> r(rates.lock);
    // The library may repeat a run with more iterations; each repeat overwrites the entry, so the
    // last one stays.
    rates.rate[name + "/" + std::to_string(state.threads())] = seconds > 0 ? total / seconds : 0;
  }
}

// CKM_ECDSA signs a ready digest, so the EC input has the 32 bytes of a SHA-256 value; the RSA
// mechanism hashes the message itself.
std::string Data(bool ec) { return ec ? std::string(32, '\x5A') : std::string("message to sign in the benchmark"); }

void BM_SessionSign(benchmark::State& state, bool ec) {
  Fixture& fx = Get();
  if (!fx.ok) {
    state.SkipWithError("softhsm2 is not available");
    return;
  }
  const std::string data = Data(ec);
  std::string signature;
  Begin(state);
  for (auto _ : state) {
    // The session is made inside the loop so that its opening and release are timed too. No PIN is
    // passed: this relies on the login done in Fixture.
    PKCS11::TokenSession s(fx.token, PKCS11::TokenSession::LoginSilent, nullptr, nullptr);
    if (!s.IsValid() || !s.Sign(ec ? 0x11 : 0x40001, ec ? "ec" : "rsa", data, signature)) {
      state.SkipWithError("Sign failed");
      // SkipWithError does not leave the loop by itself. Breaking rather than returning still
      // reaches Finish, which must balance Begin.
      break;
    }
  }
  Finish(state, std::string("session/") + (ec ? "ec" : "rsa"));
  state.counters["sig/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_RawSign(benchmark::State& state, bool ec) {
  Fixture& fx = Get();
  if (!fx.ok) {
    state.SkipWithError("softhsm2 is not available");
    return;
  }
  // The module is initialised by the manager; the token stays logged in.
  CK_SLOT_ID slots[8];
  CK_ULONG count = 8;
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE key = 0;
  if (fx.f->C_GetSlotList(CK_TRUE, slots, &count) == CKR_OK) {
    for (CK_ULONG i = 0; i < count && key == 0; ++i) {
      CK_TOKEN_INFO ti;
      // A token label is padded with blanks and has no terminating zero, so just its first five
      // characters are compared.
      if (fx.f->C_GetTokenInfo(slots[i], &ti) != CKR_OK || std::string(reinterpret_cast<char*>(ti.label), 5) != "bench")
        continue;
      // Each thread opens its own session, because a session holds one signing operation at a
      // time.
      fx.f->C_OpenSession(slots[i], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
      CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
      std::string id = ec ? "ec" : "rsa";
      CK_ATTRIBUTE match[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, id.data(), id.size()}};
      CK_ULONG found = 0;
      fx.f->C_FindObjectsInit(session, match, 2);
      fx.f->C_FindObjects(session, &key, 1, &found);
      fx.f->C_FindObjectsFinal(session);
      if (found == 0) key = 0;
    }
  }
  if (key == 0) {
    state.SkipWithError("no key");
    return;
  }
  std::string data = Data(ec);
  unsigned char signature[512];
  CK_MECHANISM mech{ec ? CKM_ECDSA : CKM_SHA256_RSA_PKCS, nullptr, 0};
  Begin(state);
  for (auto _ : state) {
    // C_Sign replaces the capacity in len with the signature's size (256 for RSA-2048, 64 for
    // P-256), so it is set anew for each call.
    CK_ULONG len = sizeof signature;
    // A completed C_Sign ends the operation, so every signature needs its own C_SignInit.
    if (fx.f->C_SignInit(session, &mech, key) != CKR_OK ||
        fx.f->C_Sign(session, reinterpret_cast<CK_BYTE_PTR>(data.data()), data.size(), signature, &len) != CKR_OK) {
      state.SkipWithError("C_Sign failed");
      break;
    }
  }
  Finish(state, std::string("raw/") + (ec ? "ec" : "rsa"));
  fx.f->C_CloseSession(session);
  state.counters["sig/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The capture name and thread count must match the keys in ~Rates, such as "rsa/12". UseRealTime
// bases the rates on wall time, not CPU time.
BENCHMARK_CAPTURE(BM_SessionSign, rsa, false)->Threads(1)->Threads(12)->UseRealTime();
BENCHMARK_CAPTURE(BM_RawSign, rsa, false)->Threads(1)->Threads(12)->UseRealTime();
BENCHMARK_CAPTURE(BM_SessionSign, ec, true)->Threads(1)->Threads(12)->UseRealTime();
BENCHMARK_CAPTURE(BM_RawSign, ec, true)->Threads(1)->Threads(12)->UseRealTime();

}  // namespace
