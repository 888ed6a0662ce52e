// IKEv2 AUTH signatures per second on a SoftHSM2 token: CM::Ike2Sign and CM::Ike2Verify (RSA-2048 with SHA-256,
// P-256 with SHA-256; 1 and 12 threads) beside a raw C_Sign / C_Verify loop on libsofthsm2 with the same keys and
// mechanisms; the *VsRaw runs report the time ratio (ours / raw). Skipped without the module or the openssl command.
#include <pkistore/cert_database.h>
#include <pkistore/ike_sign.h>
#include <pkistore/token_commands.h>

#include <benchmark/benchmark.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <p11vendor/vendor.h>
#include <tokenhub/manager.h>

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace {

const char* const kModule = "/usr/lib/softhsm/libsofthsm2.so";

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct Keys {
  bool ok = false;
  CM::X509Cert* rsa = nullptr;
  CM::X509Cert* ec = nullptr;
  CK_FUNCTION_LIST_PTR f = nullptr;
};

void importPersonal(const std::string& dir, const std::string& name, const PKCS11::TokenInfo& token) {
  const std::string pem = readFile(dir + "/" + name + ".key");
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) return;
  CM::X509Cert* cert = new CM::X509Cert(CM::CertEngine_ParseCert(readFile(dir + "/" + name + ".pem")), key);
  const std::string pin = "1234";
  CM::ImportCertificate(CM::CertDatabase::instance(), token, *cert, CM::CertImportPersonal, false, &pin);
  CM::X509Cert::Release(cert);
}

// A token with an RSA-2048 and a P-256 certificate and key, loaded once; the user is logged in.
Keys& keys() {
  static Keys k = [] {
    Keys out;
    if (access(kModule, R_OK) != 0) return out;
    char tmpl[] = "/tmp/ikesignbench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return out;
    static std::string dir = tmpl;
    std::atexit([] {
      PKCS11::Manager::Instance().FreeProviders();
      std::filesystem::remove_all(dir);
    });
    std::filesystem::create_directories(dir + "/tokens");
    std::ofstream(dir + "/softhsm2.conf")
        << "directories.tokendir = " << dir << "/tokens\nobjectstore.backend = file\nlog.level = ERROR\n";
    setenv("SOFTHSM2_CONF", (dir + "/softhsm2.conf").c_str(), 1);
    const std::string make =
        "cd " + dir + " && softhsm2-util --init-token --free --label bench --so-pin 12345678 --pin 1234 >/dev/null" +
        " && openssl req -x509 -nodes -newkey rsa:2048 -keyout rsa.key -out rsa.pem -subj /CN=rsa -days 2"
        " -addext basicConstraints=CA:false 2>/dev/null" +
        " && openssl req -x509 -nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256 -keyout ec.key -out ec.pem"
        " -subj /CN=ec -days 2 -addext basicConstraints=CA:false 2>/dev/null";
    if (std::system(make.c_str()) != 0) return out;
    PKCS11::ProviderInfo info;
    info.path = kModule;
    info.name = "softhsm2";
    if (!PKCS11::Manager::Instance().AddProvider(info, false)) return out;
    std::vector<PKCS11::TokenInfo> tokens;
    PKCS11::Manager::Instance().EnumTokens(tokens, nullptr, 0);
    if (tokens.empty()) return out;
    CM::CertDatabase& db = CM::CertDatabase::instance();
    db.SetChangeNotifier([] {});
    db.ReloadAll();
    importPersonal(dir, "rsa", tokens[0]);
    importPersonal(dir, "ec", tokens[0]);
    PKCS11::Manager::Instance().TokenLogin(tokens[0], PKCS11::LOGIN_USER_KEEP_PIN, "1234", nullptr, nullptr);
    for (CM::X509Cert* cert : db.CopyStore(CM::CertStore::Personal)) {
      (cert->info.subject == "CN=rsa" ? out.rsa : out.ec) = cert;
    }
    // The module is already loaded by the token manager: this handle shares its state.
    void* lib = dlopen(kModule, RTLD_NOW | RTLD_LOCAL);
    auto get = lib ? reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(dlsym(lib, "C_GetFunctionList")) : nullptr;
    if (get == nullptr || get(&out.f) != CKR_OK) return out;
    out.ok = out.rsa != nullptr && out.ec != nullptr;
    return out;
  }();
  return k;
}

// One session of the raw loop with the key pair's two objects.
struct RawSession {
  CK_FUNCTION_LIST_PTR f = nullptr;
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE priv = 0;
  CK_OBJECT_HANDLE pub = 0;

  RawSession(CK_FUNCTION_LIST_PTR functions, const std::string& id) : f(functions) {
    CK_SLOT_ID slots[8];
    CK_ULONG n = 8;
    if (f->C_GetSlotList(CK_TRUE, slots, &n) != CKR_OK || n == 0) return;
    if (f->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) return;
    priv = find(CKO_PRIVATE_KEY, id);
    pub = find(CKO_PUBLIC_KEY, id);
  }
  ~RawSession() {
    if (session) f->C_CloseSession(session);
  }
  CK_OBJECT_HANDLE find(CK_OBJECT_CLASS cls, const std::string& id) {
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_ID, const_cast<char*>(id.data()), static_cast<CK_ULONG>(id.size())}};
    CK_OBJECT_HANDLE h = 0;
    CK_ULONG count = 0;
    f->C_FindObjectsInit(session, t, 2);
    f->C_FindObjects(session, &h, 1, &count);
    f->C_FindObjectsFinal(session);
    return count ? h : 0;
  }
  // RSA: the combined SHA-256 mechanism; EC: SHA-256 in software then CKM_ECDSA, as the token offers no combined one.
  bool sign(bool rsa, const std::string& data, std::string& sig) {
    CK_MECHANISM m{rsa ? CKM_SHA256_RSA_PKCS : CKM_ECDSA, nullptr, 0};
    unsigned char digest[32];
    const unsigned char* in = reinterpret_cast<const unsigned char*>(data.data());
    CK_ULONG inLen = data.size();
    if (!rsa) {
      SHA256(in, data.size(), digest);
      in = digest;
      inLen = sizeof digest;
    }
    unsigned char out[512];
    CK_ULONG outLen = sizeof out;
    if (f->C_SignInit(session, &m, priv) != CKR_OK) return false;
    if (f->C_Sign(session, const_cast<unsigned char*>(in), inLen, out, &outLen) != CKR_OK) return false;
    sig.assign(reinterpret_cast<char*>(out), outLen);
    return true;
  }
  bool verify(bool rsa, const std::string& data, const std::string& sig) {
    CK_MECHANISM m{rsa ? CKM_SHA256_RSA_PKCS : CKM_ECDSA, nullptr, 0};
    unsigned char digest[32];
    const unsigned char* in = reinterpret_cast<const unsigned char*>(data.data());
    CK_ULONG inLen = data.size();
    if (!rsa) {
      SHA256(in, data.size(), digest);
      in = digest;
      inLen = sizeof digest;
    }
    if (f->C_VerifyInit(session, &m, pub) != CKR_OK) return false;
    return f->C_Verify(session, const_cast<unsigned char*>(in), inLen,
                       reinterpret_cast<unsigned char*>(const_cast<char*>(sig.data())), sig.size()) == CKR_OK;
  }
};

const std::string kData(96, 'a');  // about what an IKE_AUTH signs

pki_alg_t algOf(bool rsa) { return rsa ? 0x40001 : 0x40011; }

void ours(benchmark::State& state, bool rsa, bool sign) {
  Keys& k = keys();
  if (!k.ok) {
    state.SkipWithError("no SoftHSM2 token");
    return;
  }
  CM::X509Cert* cert = rsa ? k.rsa : k.ec;
  std::string signature;
  CM::Ike2Sign(cert, algOf(rsa), kData, signature, false, CM::DefaultLogIdent());
  for (auto _ : state) {
    if (sign) {
      std::string s;
      if (!CM::Ike2Sign(cert, algOf(rsa), kData, s, false, CM::DefaultLogIdent())) state.SkipWithError("sign");
    } else {
      std::string s = signature;
      if (!CM::Ike2Verify(cert, algOf(rsa), kData, s, false, CM::DefaultLogIdent())) state.SkipWithError("verify");
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void raw(benchmark::State& state, bool rsa, bool sign) {
  Keys& k = keys();
  if (!k.ok) {
    state.SkipWithError("no SoftHSM2 token");
    return;
  }
  RawSession s(k.f, (rsa ? k.rsa : k.ec)->info.label);
  std::string signature;
  if (!s.sign(rsa, kData, signature)) {
    state.SkipWithError("raw sign");
    return;
  }
  for (auto _ : state) {
    if (sign) {
      std::string out;
      if (!s.sign(rsa, kData, out)) state.SkipWithError("raw sign");
    } else if (!s.verify(rsa, kData, signature)) {
      state.SkipWithError("raw verify");
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// Both in one loop: the counter is ours / raw.
void ratio(benchmark::State& state, bool rsa, bool sign) {
  using clock = std::chrono::steady_clock;
  Keys& k = keys();
  if (!k.ok) {
    state.SkipWithError("no SoftHSM2 token");
    return;
  }
  CM::X509Cert* cert = rsa ? k.rsa : k.ec;
  RawSession s(k.f, cert->info.label);
  std::string signature;
  CM::Ike2Sign(cert, algOf(rsa), kData, signature, false, CM::DefaultLogIdent());
  std::string rawSignature;
  s.sign(rsa, kData, rawSignature);
  clock::duration a{}, b{};
  for (auto _ : state) {
    const auto t0 = clock::now();
    std::string x = signature;
    sign ? CM::Ike2Sign(cert, algOf(rsa), kData, x, false, CM::DefaultLogIdent())
         : CM::Ike2Verify(cert, algOf(rsa), kData, x, false, CM::DefaultLogIdent());
    const auto t1 = clock::now();
    sign ? s.sign(rsa, kData, x) : s.verify(rsa, kData, rawSignature);
    const auto t2 = clock::now();
    a += t1 - t0;
    b += t2 - t1;
  }
  state.counters["ratio"] = b.count() > 0 ? double(a.count()) / double(b.count()) : 0.0;
}

void Ike2SignRsa2048(benchmark::State& s) { ours(s, true, true); }
void Ike2VerifyRsa2048(benchmark::State& s) { ours(s, true, false); }
void RawSignRsa2048(benchmark::State& s) { raw(s, true, true); }
void RawVerifyRsa2048(benchmark::State& s) { raw(s, true, false); }
void Ike2SignP256(benchmark::State& s) { ours(s, false, true); }
void Ike2VerifyP256(benchmark::State& s) { ours(s, false, false); }
void RawSignP256(benchmark::State& s) { raw(s, false, true); }
void RawVerifyP256(benchmark::State& s) { raw(s, false, false); }
void Ike2SignVsRawRsa2048(benchmark::State& s) { ratio(s, true, true); }
void Ike2VerifyVsRawRsa2048(benchmark::State& s) { ratio(s, true, false); }
void Ike2SignVsRawP256(benchmark::State& s) { ratio(s, false, true); }
void Ike2VerifyVsRawP256(benchmark::State& s) { ratio(s, false, false); }

BENCHMARK(Ike2SignRsa2048)->Threads(1)->Threads(12)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(RawSignRsa2048)->Threads(1)->Threads(12)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(Ike2VerifyRsa2048)->Threads(1)->Threads(12)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(RawVerifyRsa2048)->Threads(1)->Threads(12)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(Ike2SignP256)->Threads(1)->Threads(12)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(RawSignP256)->Threads(1)->Threads(12)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(Ike2VerifyP256)->Threads(1)->Threads(12)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(RawVerifyP256)->Threads(1)->Threads(12)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(Ike2SignVsRawRsa2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(Ike2VerifyVsRawRsa2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(Ike2SignVsRawP256)->Unit(benchmark::kMicrosecond);
BENCHMARK(Ike2VerifyVsRawP256)->Unit(benchmark::kMicrosecond);

}  // namespace
