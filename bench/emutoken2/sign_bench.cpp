// GOST R 34.10-2012 signatures per second: C_Sign of the soft token (hashing included) beside GPCreateHash,
// GPHashData and GPSignHash called directly, and beside OpenSSL's GOST engine signing the same message with a key
// of the same curve (EVP_DigestSign, hashing included). All use session keys of the same family.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <cipherkit/gp.h>
#include <dlfcn.h>
#include <p11vendor/vendor.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#ifdef EMUTOKEN2_HAVE_OPENSSL
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#endif

namespace {

const std::string kSoPin = "90817263";
const std::string kUserPin = "bench-pin";

CK_UTF8CHAR_PTR pin(const std::string& text) {
  return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text.data()));
}

// The token's container lives under a throw-away root, never the machine's. The folders are fixed when the paths
// library loads, before any code of this program runs, so without a root of its own the program runs itself again
// with one and removes the root after that run (the libraries write their state as they unload).
[[maybe_unused]] const bool kOwnRoot = [] {
  if (std::getenv("VELTRAN_ROOT") != nullptr) return true;
  char root[] = "/tmp/emutoken2-bench-XXXXXX";
  if (mkdtemp(root) == nullptr) {
    std::perror("mkdtemp");
    std::_Exit(1);
  }
  setenv("VELTRAN_ROOT", root, 1);
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    execv("/proc/self/exe", argv.data());
    std::perror("execv");
    std::_Exit(1);
  }
  int status = 1;
  if (child < 0 || waitpid(child, &status, 0) != child) std::perror("fork");
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}();

struct Token {
  CK_FUNCTION_LIST_PTR f = nullptr;
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE keys[2] = {0, 0};  // 256-bit, 512-bit private keys
  bool ok = false;

  Token() {
    void* handle = dlopen(EMUTOKEN2_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    if (get == nullptr || get(&f) != CKR_OK || f->C_Initialize(nullptr) != CKR_OK) return;
    if (f->C_InitToken(1, pin(kSoPin), kSoPin.size(), nullptr) != CKR_OK) return;
    f->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
    if (f->C_Login(session, CKU_SO, pin(kSoPin), kSoPin.size()) != CKR_OK) return;
    if (f->C_InitPIN(session, pin(kUserPin), kUserPin.size()) != CKR_OK) return;
    f->C_Logout(session);
    if (f->C_Login(session, CKU_USER, pin(kUserPin), kUserPin.size()) != CKR_OK) return;
    std::vector<CK_BYTE> p256 = {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x01, 0x01};
    std::vector<CK_BYTE> h256 = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};
    std::vector<CK_BYTE> p512 = {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x01};
    std::vector<CK_BYTE> h512 = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x03};
    CK_BBOOL no = CK_FALSE;
    for (int i = 0; i < 2; ++i) {
      std::vector<CK_BYTE>& p = i == 0 ? p256 : p512;
      std::vector<CK_BYTE>& h = i == 0 ? h256 : h512;
      CK_ATTRIBUTE tmpl[] = {
          {CKA_GOSTR3410_PARAMS, p.data(), p.size()}, {CKA_GOSTR3411_PARAMS, h.data(), h.size()}, {CKA_TOKEN, &no, 1}};
      CK_MECHANISM mech{i == 0 ? CKM_GOSTR3410_KEY_PAIR_GEN : CKM_GOSTR3410_512_KEY_PAIR_GEN, nullptr, 0};
      CK_OBJECT_HANDLE pub = 0;
      if (f->C_GenerateKeyPair(session, &mech, tmpl, 3, tmpl + 2, 1, &pub, &keys[i]) != CKR_OK) return;
    }
    ok = true;
  }
};

Token& token() {
  static Token t;
  return t;
}

const std::vector<CK_BYTE> kMessage(64, 0x42);

void BM_C_Sign(benchmark::State& state) {
  Token& t = token();
  if (!t.ok) {
    state.SkipWithError("the soft token could not be set up");
    return;
  }
  const int index = static_cast<int>(state.range(0));
  CK_MECHANISM mech{index == 0 ? CKM_GOSTR3410_WITH_GOSTR3411_12_256 : CKM_GOSTR3410_WITH_GOSTR3411_12_512, nullptr, 0};
  CK_BYTE sig[128];
  for (auto _ : state) {
    CK_ULONG length = sizeof sig;
    t.f->C_SignInit(t.session, &mech, t.keys[index]);
    if (t.f->C_Sign(t.session, const_cast<CK_BYTE*>(kMessage.data()), kMessage.size(), sig, &length) != CKR_OK) {
      state.SkipWithError("C_Sign failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_C_Sign)->Arg(0)->Arg(1);

void BM_GPSignHash(benchmark::State& state) {
  Token& t = token();  // GPInit has run in the module, for this process
  if (!t.ok) {
    state.SkipWithError("the soft token could not be set up");
    return;
  }
  const int index = static_cast<int>(state.range(0));
  GPProvHandle provider = nullptr;
  GPKeyHandle* key = nullptr;
  if (GPOpenProvider(nullptr, &provider) != GP_OK ||
      GPGenKeyPair(provider, index == 0 ? GP_KEYPAIR_GOST2012_256 : GP_KEYPAIR_GOST2012_512, GP_KEYPAIR_ALT_PARAMSET,
                   &key) != GP_OK) {
    state.SkipWithError("GP setup failed");
    return;
  }
  uint8_t sig[128];
  for (auto _ : state) {
    GPHashHandle hash = nullptr;
    GPCreateHash(provider, index == 0 ? GP_HASH_STREEBOG256 : GP_HASH_STREEBOG512, nullptr, &hash);
    GPHashData(hash, kMessage.data(), static_cast<uint32_t>(kMessage.size()));
    uint32_t length = sizeof sig;
    GPSignHash(hash, key, sig, &length);
    GPDestroyHash(hash);
  }
  state.SetItemsProcessed(state.iterations());
  GPDestroyKey(key);
  GPCloseProvider(provider);
}
BENCHMARK(BM_GPSignHash)->Arg(0)->Arg(1);

#ifdef EMUTOKEN2_HAVE_OPENSSL
ENGINE* gost_engine() {
  static ENGINE* e = [] {
    ENGINE_load_builtin_engines();
    ENGINE* g = ENGINE_by_id("gost");
    if (g != nullptr && !ENGINE_init(g)) {
      ENGINE_free(g);
      g = nullptr;
    }
    // The GOST key types and digests are found through the registered engines only.
    if (g != nullptr) ENGINE_set_default(g, ENGINE_METHOD_ALL);
    return g;
  }();
  return e;
}

// The engine's curves for the same parameter sets: 256-bit set B, 512-bit set A.
void BM_EngineSign(benchmark::State& state) {
  ENGINE* engine = gost_engine();
  if (engine == nullptr) {
    state.SkipWithError("OpenSSL's GOST engine is not installed");
    return;
  }
  const int index = static_cast<int>(state.range(0));
  const int type = index == 0 ? NID_id_GostR3410_2012_256 : NID_id_GostR3410_2012_512;
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* gen = EVP_PKEY_CTX_new_id(type, engine);
  const bool made = gen != nullptr && EVP_PKEY_keygen_init(gen) == 1 &&
                    EVP_PKEY_CTX_ctrl_str(gen, "paramset", index == 0 ? "B" : "A") > 0 &&
                    EVP_PKEY_keygen(gen, &key) == 1;
  EVP_PKEY_CTX_free(gen);
  const EVP_MD* md = EVP_get_digestbynid(index == 0 ? NID_id_GostR3411_2012_256 : NID_id_GostR3411_2012_512);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!made || md == nullptr || ctx == nullptr) {
    state.SkipWithError("the engine's key could not be made");
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return;
  }
  unsigned char sig[128];
  for (auto _ : state) {
    size_t length = sizeof sig;
    if (EVP_DigestSignInit(ctx, nullptr, md, engine, key) != 1 ||
        EVP_DigestSign(ctx, sig, &length, kMessage.data(), kMessage.size()) != 1) {
      state.SkipWithError("EVP_DigestSign failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
}
BENCHMARK(BM_EngineSign)->Arg(0)->Arg(1);
#endif

}  // namespace
