// Peer verifications of a three-level chain (RSA-2048 and P-256): IkeVerifyPeerCertificate (candidate search,
// chain building from the database's trusted store, validation, report) beside OpenSSL's X509_verify_cert of the
// same chain; PeerVerifyVsOpenssl* report the time ratio (ours / OpenSSL's). Our signature checks run on a fresh
// SoftHSM2 token when the module is installed (the "token" counter says so), in software otherwise.
#include <pkistore/cert_database.h>
#include <pkistore/ike_peer_verify.h>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <tokenhub/manager.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include <unistd.h>

namespace {

class AnchorSource : public CM::TokenObjectSource {
public:
  class Session : public CM::TokenObjectSession {
  public:
    explicit Session(std::vector<CM::TokenCertObject> certs) : certs_(std::move(certs)) {}
    void EnumCertificates(std::vector<CM::TokenCertObject>& out) override { out = certs_; }
    bool ContainPubKeyObject(const std::string&) override { return false; }
    bool GetRawPubKeyObjectData(pki_alg_t, const std::string&, std::string&) override { return false; }
    void EnumPresharedKeys(std::vector<std::string>&) override {}
    void EnumCRLs(std::vector<CM::TokenCrlRecord>&) override {}

  private:
    std::vector<CM::TokenCertObject> certs_;
  };
  void EnumTokens(std::vector<PKCS11::TokenInfo>& out) override {
    PKCS11::TokenInfo t;
    t.id = 1;
    t.label = "anchors";
    out.push_back(t);
  }
  std::unique_ptr<CM::TokenObjectSession> Open(const PKCS11::TokenInfo&) override {
    return std::make_unique<Session>(certs);
  }
  std::vector<CM::TokenCertObject> certs;
};

void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* makeCert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool ca, long serial) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_subject_name(x, name);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509_NAME_free(name);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 30);
  X509_set_pubkey(x, key);
  X509* signer = issuer ? issuer : x;
  addExt(x, signer, NID_subject_key_identifier, "hash");
  if (issuer) addExt(x, signer, NID_authority_key_identifier, "keyid");
  if (ca) {
    addExt(x, signer, NID_basic_constraints, "critical,CA:true");
    addExt(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(x, signer, NID_basic_constraints, "CA:false");
    addExt(x, signer, NID_key_usage, "critical,digitalSignature");
    addExt(x, signer, NID_subject_alt_name, "DNS:peer.example");
  }
  X509_sign(x, issuerKey ? issuerKey : key, EVP_sha256());
  return x;
}

struct Chain {
  CM::CertDatabase db;
  AnchorSource source;
  std::vector<CM::X509Cert*> received;
  X509* root = nullptr;
  X509* inter = nullptr;
  X509* leaf = nullptr;
  X509_STORE* store = nullptr;
  STACK_OF(X509) * untrusted = nullptr;

  explicit Chain(bool rsa) {
    auto gen = [rsa] { return rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"); };
    EVP_PKEY* rootKey = gen();
    EVP_PKEY* interKey = gen();
    EVP_PKEY* leafKey = gen();
    root = makeCert("Bench Root", rootKey, nullptr, nullptr, true, 1);
    inter = makeCert("Bench Inter", interKey, root, rootKey, true, 2);
    leaf = makeCert("Bench Leaf", leafKey, inter, interKey, false, 3);
    EVP_PKEY_free(rootKey);
    EVP_PKEY_free(interKey);
    EVP_PKEY_free(leafKey);

    CM::TokenCertObject anchor;
    anchor.id = "root";
    unsigned char* der = nullptr;
    const int n = i2d_X509(root, &der);
    anchor.value.assign(reinterpret_cast<char*>(der), n);
    OPENSSL_free(der);
    anchor.category = 2;
    anchor.trusted = true;
    source.certs.push_back(anchor);
    db.SetTokenSource(&source);
    db.SetChangeNotifier(nullptr);
    db.ReloadAll();
    for (X509* x : {leaf, inter}) {
      X509_up_ref(x);
      auto* c = new CM::X509Cert(x, nullptr);
      c->info.state = CM::CertKindIncome;
      received.push_back(c);
    }

    store = X509_STORE_new();
    X509_STORE_add_cert(store, root);
    untrusted = sk_X509_new_null();
    sk_X509_push(untrusted, inter);
  }
  ~Chain() {
    for (CM::X509Cert* c : received) CM::X509Cert::Release(c);
    db.StopDatabase();
    sk_X509_free(untrusted);
    X509_STORE_free(store);
    X509_free(leaf);
    X509_free(inter);
    X509_free(root);
  }

  void ours() {
    CM::PeerAuthSection section;
    section.name = "bench";
    CM::PeerIdentity id{1, false, "peer.example", ""};
    CM::X509Cert* accepted =
        CM::IkeVerifyPeerCertificate(section, id, received, 0, std::string(), CM::DefaultLogIdent(), db);
    if (accepted == nullptr) std::abort();
    CM::X509Cert::Release(accepted);
  }
  void openssl() {
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, leaf, untrusted);
    if (X509_verify_cert(ctx) != 1) std::abort();
    X509_STORE_CTX_free(ctx);
  }
};

// A SoftHSM2 token in a folder of its own, loaded into the token manager once; false when the module is missing.
bool softToken() {
  static const bool loaded = [] {
    const char* module = "/usr/lib/softhsm/libsofthsm2.so";
    if (access(module, R_OK) != 0) return false;
    char tmpl[] = "/tmp/peerbench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    static std::string dir = tmpl;
    std::atexit([] {
      PKCS11::Manager::Instance().FreeProviders();
      std::filesystem::remove_all(dir);
    });
    std::filesystem::create_directories(dir + "/tokens");
    std::ofstream(dir + "/softhsm2.conf")
        << "directories.tokendir = " << dir << "/tokens\nobjectstore.backend = file\nlog.level = ERROR\n";
    setenv("SOFTHSM2_CONF", (dir + "/softhsm2.conf").c_str(), 1);
    if (std::system("softhsm2-util --init-token --free --label bench --so-pin 12345678 --pin 1234 >/dev/null") != 0) {
      return false;
    }
    PKCS11::ProviderInfo info;
    info.path = module;
    info.name = "softhsm2";
    return PKCS11::Manager::Instance().AddProvider(info, false);
  }();
  return loaded;
}

Chain& chain(bool rsa) {
  softToken();
  static Chain rsaChain(true);
  static Chain ecChain(false);
  return rsa ? rsaChain : ecChain;
}

void run(benchmark::State& state, bool rsa, bool ourSide) {
  Chain& c = chain(rsa);
  for (auto _ : state) ourSide ? c.ours() : c.openssl();
  state.SetItemsProcessed(state.iterations());
  state.counters["token"] = softToken() ? 1 : 0;
}

void ratio(benchmark::State& state, bool rsa) {
  using clock = std::chrono::steady_clock;
  Chain& c = chain(rsa);
  clock::duration a{}, b{};
  for (auto _ : state) {
    auto t0 = clock::now();
    c.ours();
    auto t1 = clock::now();
    c.openssl();
    auto t2 = clock::now();
    a += t1 - t0;
    b += t2 - t1;
  }
  state.counters["ratio"] = b.count() > 0 ? double(a.count()) / double(b.count()) : 0.0;
  state.counters["token"] = softToken() ? 1 : 0;
}

void PeerVerifyRsa2048(benchmark::State& s) { run(s, true, true); }
void OpensslVerifyRsa2048(benchmark::State& s) { run(s, true, false); }
void PeerVerifyVsOpensslRsa2048(benchmark::State& s) { ratio(s, true); }
void PeerVerifyP256(benchmark::State& s) { run(s, false, true); }
void OpensslVerifyP256(benchmark::State& s) { run(s, false, false); }
void PeerVerifyVsOpensslP256(benchmark::State& s) { ratio(s, false); }

BENCHMARK(PeerVerifyRsa2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(OpensslVerifyRsa2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(PeerVerifyVsOpensslRsa2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(PeerVerifyP256)->Unit(benchmark::kMicrosecond);
BENCHMARK(OpensslVerifyP256)->Unit(benchmark::kMicrosecond);
BENCHMARK(PeerVerifyVsOpensslP256)->Unit(benchmark::kMicrosecond);

}  // namespace
