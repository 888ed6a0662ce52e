// GOST R 34.10-2012 (256-bit) signatures per second over a 64-byte message, hashing included: C_Sign of emutoken1
// with a key container of the CSP layer, C_Sign of emutoken2 with a key in its own container, and cipherkit's
// GPCreateHash, GPHashData and GPSignHash called directly.
#include <benchmark/benchmark.h>
#include <cipherkit/gp.h>
#include <dlfcn.h>
#include <p11vendor/vendor.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <dirmap/dirmap.h>
#include <registry/registry.h>

// extcsp.h names parameters that cipherkit's header names too: only what is needed is declared here.
extern "C" {
typedef uintptr_t HCRYPTPROV;
typedef uintptr_t HCRYPTKEY;
// The Crypt functions return nonzero on success, the reverse of the PKCS#11 and GP calls below,
// where CKR_OK and GP_OK mark success.
int32_t CryptAcquireContextA(HCRYPTPROV* prov, const char* container, const char* provider, uint32_t type,
                             uint32_t flags);
int32_t CryptSetProvParam(HCRYPTPROV prov, uint32_t param, const uint8_t* data, uint32_t flags);
int32_t CryptGenKey(HCRYPTPROV prov, uint32_t alg, uint32_t flags, HCRYPTKEY* key);
int32_t CryptDestroyKey(HCRYPTKEY key);
int32_t CryptReleaseContext(HCRYPTPROV prov, uint32_t flags);
}

namespace {

const std::string kPin = "bench-pin";
const std::string kSoPin = "90817263";

// PKCS#11 takes PINs through non-const pointers, hence the cast. The result points into the string
// itself, so the string must outlive the call, and the length has to be passed separately.
CK_UTF8CHAR_PTR pin(const std::string& text) {
  return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text.data()));
}

// Containers live under a throw-away root, never the machine's. The folders are fixed when the paths library
// loads, so without a root of its own the program runs itself again with one and removes it afterwards.
[[maybe_unused]] const bool kOwnRoot = [] {
  // This test ends the recursion: the second run inherits the variable set below and goes on to
  // main. A root supplied by the caller is used as it is and is not removed here.
  if (std::getenv("VELTRAN_ROOT") != nullptr) return true;
  // mkdtemp replaces the X characters in place, so this must be a writable array.
  char root[] = "/tmp/emutoken1-bench-XXXXXX";
  if (mkdtemp(root) == nullptr) {
    std::perror("mkdtemp");
    std::_Exit(1);
  }
  setenv("VELTRAN_ROOT", root, 1);
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  // This runs during static initialisation, before main has received its arguments, so they are
  // read back from /proc. They are separated by NUL bytes there, and splitting on NUL keeps blanks
  // inside an argument.
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  std::vector<char*> argv;
  // The pointers are taken only once args is complete, because a later push_back could move the
  // strings. execv needs the closing null pointer.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    execv("/proc/self/exe", argv.data());
    // Reached only when execv failed, since a successful call does not return.
    std::perror("execv");
    std::_Exit(1);
  }
  // The value 1 is a raw wait status that WIFEXITED rejects, so a failed fork ends in exit code 1,
  // as does a child killed by a signal. In both cases the root is still removed first.
  int status = 1;
  if (child < 0 || waitpid(child, &status, 0) != child) std::perror("fork");
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}();

CK_FUNCTION_LIST_PTR load(const char* path) {
  // RTLD_LOCAL keeps the symbols of the two token modules apart, as both export C_GetFunctionList.
  // The handle is not closed on success, because the returned function table lives inside the
  // module.
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return nullptr;
  auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
  CK_FUNCTION_LIST_PTR f = nullptr;
  if (get == nullptr || get(&f) != CKR_OK || f->C_Initialize(nullptr) != CKR_OK) return nullptr;
  return f;
}

// Only ok tells whether the token is usable: a setup that stops halfway leaves the earlier fields
// filled in.
struct Token {
  CK_FUNCTION_LIST_PTR f = nullptr;
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE key = 0;
  bool ok = false;
};

// emutoken1: a REGISTRY reader with one container and its 256-bit pair.
Token& token1() {
  // The static runs the setup once, on the first call, and keeps it out of the timed loops even
  // though the framework may call a benchmark function several times. The reader is registered
  // first, then the container and key are made, and only then is the module loaded.
  static Token token = [] {
    Token t;
    const std::string folder = std::string(systemVarDir()) + "bench-registry";
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(systemEtcDir());
    std::string error;
    registry::Store::update(
        registry::defaultPath(),
        [&](registry::Store& s) {
          s.setValue(std::string(regKeyAgentParams()) + "\\ExtCsp\\Readers",
                     registry::Value{"REGISTRY", registry::REG_SZ, folder});
          return true;
        },
        &error);
    HCRYPTPROV p = 0;
    // Unescaped, the name is \\.\REGISTRY\bench: the reader registered above, then the container.
    // The token label searched for below is built from the same two parts.
    if (!CryptAcquireContextA(&p, "\\\\.\\REGISTRY\\bench", nullptr, 80, 0x8)) return t;
    const struct {
      uint8_t type;
      const char* pin;
    } record{0, kPin.c_str()};
    HCRYPTKEY k = 0;
    // The PIN is set before the key is generated, and the && skips generation if that fails. It is
    // the same kPin that C_Login uses later.
    const bool made =
        CryptSetProvParam(p, 107, reinterpret_cast<const uint8_t*>(&record), 0) && CryptGenKey(p, 1, 0, &k);
    if (k) CryptDestroyKey(k);
    CryptReleaseContext(p, 0);
    if (!made || (t.f = load(EMUTOKEN1_PATH)) == nullptr) return t;
    CK_SLOT_ID slots[16];
    // On input n is the capacity of slots, on output the number filled in. More than 16 slots make
    // the call fail, and the token stays unusable.
    CK_ULONG n = 16;
    if (t.f->C_GetSlotList(CK_TRUE, slots, &n) != CKR_OK) return t;
    for (CK_ULONG i = 0; i < n && t.session == 0; ++i) {
      CK_TOKEN_INFO info;
      // Token labels are padded with blanks and have no terminating NUL, so bytes are compared.
      // The 15 bytes are 8 for REGISTRY, 1 for the backslash, 5 for bench and 1 blank, which stops
      // a name such as bench2 from matching.
      if (t.f->C_GetTokenInfo(slots[i], &info) == CKR_OK && std::memcmp(info.label, "REGISTRY\\bench ", 15) == 0)
        t.f->C_OpenSession(slots[i], CKF_SERIAL_SESSION, nullptr, nullptr, &t.session);
    }
    // The login must precede the search, since private key objects are hidden from a session
    // without a logged-in user.
    if (t.session == 0 || t.f->C_Login(t.session, CKU_USER, pin(kPin), kPin.size()) != CKR_OK) return t;
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}};
    n = 0;
    if (t.f->C_FindObjectsInit(t.session, tmpl, 1) != CKR_OK || t.f->C_FindObjects(t.session, &t.key, 1, &n) != CKR_OK)
      return t;
    t.f->C_FindObjectsFinal(t.session);
    // At most one handle was asked for, so n is 0 when the container shows no private key and 1
    // otherwise.
    t.ok = n == 1;
    return t;
  }();
  return token;
}

// emutoken2: its one token, initialised here, with a 256-bit session pair.
Token& token2() {
  static Token token = [] {
    Token t;
    if ((t.f = load(EMUTOKEN2_PATH)) == nullptr) return t;
    if (t.f->C_InitToken(1, pin(kSoPin), kSoPin.size(), nullptr) != CKR_OK) return t;
    // The security officer's login is needed to set the user PIN, and that takes a read-write
    // session. The officer must log out before the user logs in, because a token holds one kind of
    // login at a time.
    t.f->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &t.session);
    if (t.f->C_Login(t.session, CKU_SO, pin(kSoPin), kSoPin.size()) != CKR_OK ||
        t.f->C_InitPIN(t.session, pin(kPin), kPin.size()) != CKR_OK)
      return t;
    t.f->C_Logout(t.session);
    if (t.f->C_Login(t.session, CKU_USER, pin(kPin), kPin.size()) != CKR_OK) return t;
    std::vector<CK_BYTE> p256 = {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x01, 0x01};
    std::vector<CK_BYTE> h256 = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};
    CK_BBOOL no = CK_FALSE;
    // The entries point into the vectors and the flag above, which must stay alive until the key
    // pair is made.
    CK_ATTRIBUTE tmpl[] = {{CKA_GOSTR3410_PARAMS, p256.data(), p256.size()},
                           {CKA_GOSTR3411_PARAMS, h256.data(), h256.size()},
                           {CKA_TOKEN, &no, 1}};
    CK_MECHANISM mech{CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE pub = 0;
    // The public template is all three entries; the private one starts at tmpl + 2 and has only
    // CKA_TOKEN. Both keys are therefore session objects and vanish with the session.
    t.ok = t.f->C_GenerateKeyPair(t.session, &mech, tmpl, 3, tmpl + 2, 1, &pub, &t.key) == CKR_OK;
    return t;
  }();
  return token;
}

const std::vector<CK_BYTE> kMessage(64, 0x42);

void sign_with(benchmark::State& state, Token& t) {
  if (!t.ok) {
    state.SkipWithError("the token could not be set up");
    return;
  }
  CK_MECHANISM mech{CKM_GOSTR3410_WITH_GOSTR3411_12_256, nullptr, 0};
  if (t.f->C_SignInit(t.session, &mech, t.key) != CKR_OK) {
    state.SkipWithError("C_SignInit failed");
    return;
  }
  CK_BYTE sig[128];
  for (auto _ : state) {
    // C_Sign overwrites length with the size of the signature, so the full capacity is restored
    // before each call.
    CK_ULONG length = sizeof sig;
    // emutoken1 keeps the operation for the next C_Sign; emutoken2 needs a new init each time.
    if (&t == &token2()) t.f->C_SignInit(t.session, &mech, t.key);
    if (t.f->C_Sign(t.session, const_cast<CK_BYTE*>(kMessage.data()), kMessage.size(), sig, &length) != CKR_OK) {
      state.SkipWithError("C_Sign failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Emutoken1_C_Sign(benchmark::State& state) { sign_with(state, token1()); }
BENCHMARK(BM_Emutoken1_C_Sign);

void BM_Emutoken2_C_Sign(benchmark::State& state) { sign_with(state, token2()); }
BENCHMARK(BM_Emutoken2_C_Sign);

// A provider and key of its own are used here; token2() is called only for its side effect on the
// process.
void BM_Cipherkit_GPSignHash(benchmark::State& state) {
  // emutoken2 initialised cipherkit for this process.
  if (!token2().ok) {
    state.SkipWithError("cipherkit could not be set up");
    return;
  }
  GPProvHandle provider = nullptr;
  GPKeyHandle* key = nullptr;
  if (GPOpenProvider(nullptr, &provider) != GP_OK ||
      GPGenKeyPair(provider, GP_KEYPAIR_GOST2012_256, 0, &key) != GP_OK) {
    state.SkipWithError("GP setup failed");
    return;
  }
  uint8_t sig[128];
  for (auto _ : state) {
    // The hash object is made and destroyed inside the loop, so its cost is part of the measured
    // rate.
    GPHashHandle hash = nullptr;
    GPCreateHash(provider, GP_HASH_STREEBOG256, nullptr, &hash);
    GPHashData(hash, kMessage.data(), static_cast<uint32_t>(kMessage.size()));
    uint32_t length = sizeof sig;
    if (GPSignHash(hash, key, sig, &length) != GP_OK) {
      state.SkipWithError("GPSignHash failed");
      GPDestroyHash(hash);
      // Leaving by break rather than return lets the key and provider below still be released.
      break;
    }
    GPDestroyHash(hash);
  }
  GPDestroyKey(key);
  GPCloseProvider(provider);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Cipherkit_GPSignHash);

}  // namespace
