// The IKE services of the certificate manager over OpenSSL 3, for the tests of the policy decisions.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "policy_cm_test.h"

#include <derkit/printable_dn.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include <openssl/bio.h>
#include <openssl/ecdsa.h>
#include <openssl/engine.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

struct CM::X509Cert {
  X509* x = nullptr;
  EVP_PKEY* key = nullptr;  // the private key of a local certificate
  PKCS11::TokenInfo token;
};

namespace {

std::atomic<int> g_open{0};

struct Local {
  X509* x;
  EVP_PKEY* key;
  PKCS11::TokenInfo token;
};

struct Store {
  std::mutex lock;
  std::vector<Local> locals;
  std::vector<std::pair<X509*, bool>> authorities;
  std::set<std::string> keys;
  std::vector<pki_alg_t> supported;
};

Store& store() {
  static Store s;
  return s;
}

ENGINE* gostEngine() {
  static ENGINE* e = [] {
    ENGINE_load_builtin_engines();
    ENGINE* g = ENGINE_by_id("gost");
    if (g && ENGINE_init(g)) {
      ENGINE_set_default(g, ENGINE_METHOD_ALL);
      return g;
    }
    if (g) ENGINE_free(g);
    return static_cast<ENGINE*>(nullptr);
  }();
  return e;
}

CM::X509Cert* newHandle(X509* x, EVP_PKEY* key, const PKCS11::TokenInfo& token) {
  auto* h = new CM::X509Cert;
  X509_up_ref(x);
  h->x = x;
  if (key) {
    EVP_PKEY_up_ref(key);
    h->key = key;
  }
  h->token = token;
  ++g_open;
  return h;
}

X509* readCert(const std::string& path) {
  gostEngine();
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return nullptr;
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return x;
}

EVP_PKEY* readKey(const std::string& path) {
  gostEngine();
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return nullptr;
  EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return k;
}

bool spkiHash(X509* x, CM::CertDataFormat format, uint8_t out[20]) {
  if (format == CM::CERT_DATA_KEY_SHA1) {
    const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(x);
    if (!bits) return false;
    SHA1(bits->data, static_cast<size_t>(bits->length), out);
    return true;
  }
  unsigned char* der = nullptr;
  const int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &der);
  if (n <= 0) return false;
  SHA1(der, static_cast<size_t>(n), out);
  OPENSSL_free(der);
  return true;
}

// The authority that issued x among the known ones (not x itself), or null.
X509* issuerOf(X509* x, Store& s) {
  if (X509_check_issued(x, x) == X509_V_OK) return nullptr;
  for (auto& a : s.authorities)
    if (a.first != x && X509_check_issued(a.first, x) == X509_V_OK) return a.first;
  return nullptr;
}

const EVP_MD* mdOf(uint32_t hash) {
  switch (hash) {
    case 2:
      return EVP_sha1();
    case 3:
      return EVP_sha224();
    case 4:
      return EVP_sha256();
    case 5:
      return EVP_sha384();
    case 6:
      return EVP_sha512();
    case 8:
      return EVP_md5();
    case 9:
      return EVP_get_digestbyname("md_gost94");
    case 10:
      return EVP_get_digestbyname("md_gost12_256");
    case 11:
      return EVP_get_digestbyname("md_gost12_512");
    default:
      return nullptr;
  }
}

bool keyFits(EVP_PKEY* key, uint32_t keyAlg) {
  const int id = EVP_PKEY_get_base_id(key);
  switch (keyAlg) {
    case 1:
    case 2:
      return id == EVP_PKEY_RSA || id == EVP_PKEY_RSA_PSS;
    case 3:
      return id == EVP_PKEY_DSA;
    case 17:
      return id == EVP_PKEY_EC;
    case 270:
      return id == NID_id_GostR3410_2001;
    case 271:
      return id == NID_id_GostR3410_2012_256;
    case 272:
      return id == NID_id_GostR3410_2012_512;
    default:
      return false;
  }
}

// Sets up a signing or verifying context for the algorithm: the hash, and for RSA-PSS the padding, the salt as
// long as the hash and MGF1 of the hash.
EVP_MD_CTX* contextFor(EVP_PKEY* key, pki_alg_t alg, bool sign) {
  const uint32_t keyAlg = alg & 0xFFFFu;
  const EVP_MD* md = mdOf((alg >> 16) & 0xFFu);
  if (!md || !keyFits(key, keyAlg)) return nullptr;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  const int ok =
      sign ? EVP_DigestSignInit(ctx, &pctx, md, nullptr, key) : EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, key);
  if (ok != 1) {
    EVP_MD_CTX_free(ctx);
    return nullptr;
  }
  if (keyAlg == 2) {
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, EVP_MD_get_size(md)) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) != 1) {
      EVP_MD_CTX_free(ctx);
      return nullptr;
    }
  } else if (keyAlg == 1) {
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING);
  }
  return ctx;
}

// DER ECDSA-Sig-Value to r || s of the curve's length, and back.
bool ecdsaDerToPlain(EVP_PKEY* key, const std::string& der, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (!sig) return false;
  const int n = (EVP_PKEY_get_bits(key) + 7) / 8;
  out.assign(static_cast<size_t>(2 * n), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const bool ok = BN_bn2binpad(ECDSA_SIG_get0_r(sig), o, n) == n && BN_bn2binpad(ECDSA_SIG_get0_s(sig), o + n, n) == n;
  ECDSA_SIG_free(sig);
  return ok;
}

bool ecdsaPlainToDer(const std::string& plain, std::string& out) {
  if (plain.empty() || plain.size() % 2) return false;
  const int n = static_cast<int>(plain.size() / 2);
  const auto* p = reinterpret_cast<const unsigned char*>(plain.data());
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(p, n, nullptr);
  BIGNUM* s = BN_bin2bn(p + n, n, nullptr);
  if (!sig || !r || !s || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return false;
  }
  unsigned char* der = nullptr;
  const int len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (len <= 0) return false;
  out.assign(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return true;
}

bool signWith(EVP_PKEY* key, pki_alg_t alg, const std::string& data, std::string& signature, bool digitalSignature) {
  EVP_MD_CTX* ctx = contextFor(key, alg, true);
  if (!ctx) return false;
  size_t n = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  bool ok = EVP_DigestSign(ctx, nullptr, &n, in, data.size()) == 1;
  std::string out(n, '\0');
  ok = ok && EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(out.data()), &n, in, data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return false;
  out.resize(n);
  if ((alg & 0xFFFFu) == 17 && !digitalSignature) return ecdsaDerToPlain(key, out, signature);
  signature = std::move(out);
  return true;
}

bool verifyWith(EVP_PKEY* key, pki_alg_t alg, const std::string& data, const std::string& signature,
                bool digitalSignature) {
  std::string sig = signature;
  if ((alg & 0xFFFFu) == 17 && !digitalSignature && !ecdsaPlainToDer(signature, sig)) return false;
  EVP_MD_CTX* ctx = contextFor(key, alg, false);
  if (!ctx) return false;
  const bool ok = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                   reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// The classic IKE signature of a key: RSA over SHA-1, ECDSA by its curve's hash, GOST by its own hash.
pki_alg_t classicAlg(EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      return 0x20001;
    case EVP_PKEY_EC:
      return EVP_PKEY_get_bits(key) > 384 ? 0x60011 : EVP_PKEY_get_bits(key) > 256 ? 0x50011 : 0x40011;
    case NID_id_GostR3410_2012_256:
      return 0xA010F;
    case NID_id_GostR3410_2012_512:
      return 0xB0110;
    default:
      return 0;
  }
}

}  // namespace

namespace lp_cm_test {

void reset() {
  Store& s = store();
  std::lock_guard<std::mutex> g(s.lock);
  for (Local& l : s.locals) {
    X509_free(l.x);
    EVP_PKEY_free(l.key);
  }
  for (auto& a : s.authorities) X509_free(a.first);
  s.locals.clear();
  s.authorities.clear();
  s.keys.clear();
  s.supported.clear();
}

void addPresharedKey(const std::string& name) {
  std::lock_guard<std::mutex> g(store().lock);
  store().keys.insert(name);
}

bool addLocalCertificate(const std::string& certPem, const std::string& keyPem, const std::string& tokenLabel,
                         const std::string& tokenModel) {
  X509* x = readCert(certPem);
  EVP_PKEY* k = readKey(keyPem);
  if (!x || !k || X509_check_private_key(x, k) != 1) {
    X509_free(x);
    EVP_PKEY_free(k);
    return false;
  }
  PKCS11::TokenInfo token;
  token.label = tokenLabel;
  token.model = tokenModel;
  std::lock_guard<std::mutex> g(store().lock);
  store().locals.push_back({x, k, token});
  return true;
}

bool addAuthority(const std::string& certPem, bool trusted) {
  X509* x = readCert(certPem);
  if (!x) return false;
  std::lock_guard<std::mutex> g(store().lock);
  store().authorities.emplace_back(x, trusted);
  return true;
}

void setSupportedAlgs(const std::vector<pki_alg_t>& algs) {
  std::lock_guard<std::mutex> g(store().lock);
  store().supported = algs;
}

CM::X509Cert* openCertificate(const std::string& certPem) {
  X509* x = readCert(certPem);
  if (!x) return nullptr;
  CM::X509Cert* h = newHandle(x, nullptr, {});
  X509_free(x);
  return h;
}

int openHandles() { return g_open.load(); }

bool gostAvailable() { return gostEngine() != nullptr; }

}  // namespace lp_cm_test

namespace CM {

SelectLocalResult IkeSelectLocalCertificate(LPCFG::ipsecid_t& identity, const LPCFG::auth_ike_t& auth,
                                            UseHandleFromAuthType, const char* excludeSubject,
                                            const IkeCertRequestIter* requests, const idref&) {
  Store& s = store();
  std::lock_guard<std::mutex> g(s.lock);
  bool anyFits = false;
  for (Local& l : s.locals) {
    if (auth.method != 0 && !keyFits(l.key, auth.method & 0xFFFFu)) continue;
    // The excluded subject is compared with the certificate's one-line subject ("CN=...").
    if (excludeSubject != nullptr && *excludeSubject != '\0') {
      char line[512];
      X509_NAME_oneline(X509_get_subject_name(l.x), line, sizeof line);
      if (std::string("/") + excludeSubject == line) continue;
    }
    anyFits = true;
    if (requests && requests->accepts) {
      bool named = false;
      for (X509* a = issuerOf(l.x, s); a && !named; a = issuerOf(a, s)) {
        uint8_t hash[20];
        named = spkiHash(a, requests->format, hash) && requests->accepts(hash, requests->context);
      }
      if (!named) continue;
    }
    identity.type = 3;
    unsigned char* der = nullptr;
    const int n = i2d_X509_NAME(X509_get_subject_name(l.x), &der);
    if (n > 0) {
      identity.data.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
      identity.text.clear();
      asn_dn_to_printable(der, static_cast<size_t>(n), identity.text, PRINTABLE_DN_ORDER_DIRECT,
                          OID_MAP_HANDLE_DEFAULT_FILE);
      OPENSSL_free(der);
    }
    return {kSelectLocalSelected, newHandle(l.x, l.key, l.token)};
  }
  return {anyFits ? kSelectLocalNotRequested : kSelectLocalNothing, nullptr};
}

// No failure here hands out a certificate, so there is no date to add.
void SelectLocalResult::GetInfo(const SelectLocalResult&, std::string*) {}

bool IsValidPresharedKey(const char* name, const idref&) {
  std::lock_guard<std::mutex> g(store().lock);
  return name && store().keys.count(name) != 0;
}

bool GetCertInfo(X509Cert* cert, CertInfo& info) { return cert && CertEngine_ReadCertInfo(cert->x, info); }

int64_t GetCertExpireTime(X509Cert* cert) {
  if (!cert) return 0;
  const ASN1_TIME* t = X509_get0_notAfter(cert->x);
  struct tm tm {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  return static_cast<int64_t>(timegm(&tm));
}

int64_t GetCertPrivKeyExpireTime(X509Cert* cert) { return cert && cert->key ? GetCertExpireTime(cert) : 0; }

PKCS11::TokenInfo GetCertToken(X509Cert* cert) { return cert ? cert->token : PKCS11::TokenInfo{}; }

std::string GetCertAltSubject(X509Cert* cert) {
  if (!cert) return {};
  GENERAL_NAMES* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert->x, NID_subject_alt_name, nullptr, nullptr));
  std::string out;
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS || n->type == GEN_EMAIL) {
      const ASN1_IA5STRING* v = n->type == GEN_DNS ? n->d.dNSName : n->d.rfc822Name;
      out.assign(reinterpret_cast<const char*>(v->data), static_cast<size_t>(v->length));
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

void VCertHandleClose(X509Cert* cert) {
  if (!cert) return;
  X509_free(cert->x);
  EVP_PKEY_free(cert->key);
  delete cert;
  --g_open;
}

bool Ike2CheckHashAlg(X509Cert* cert, pki_alg_t alg) {
  if (!cert || !cert->key || !mdOf((alg >> 16) & 0xFFu) || !keyFits(cert->key, alg & 0xFFFFu)) return false;
  std::lock_guard<std::mutex> g(store().lock);
  const auto& only = store().supported;
  return only.empty() || std::find(only.begin(), only.end(), alg) != only.end();
}

X509Cert* IkeVerifyPeerCertificate(const LPCFG::auth_ike_t&, const LPCFG::ipsecid_t&, const VCertsList& certs,
                                   ZOZIDUV::CRL_PROC_t, std::string& text, const idref&) {
  if (certs.empty()) {
    text = "no certificate";
    return nullptr;
  }
  Store& s = store();
  std::lock_guard<std::mutex> g(s.lock);
  X509_STORE* trusted = X509_STORE_new();
  for (auto& a : s.authorities)
    if (a.second) X509_STORE_add_cert(trusted, a.first);
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (size_t i = 1; i < certs.size(); ++i) sk_X509_push(untrusted, certs[i]->x);
  for (auto& a : s.authorities)
    if (!a.second) sk_X509_push(untrusted, a.first);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509Cert* out = nullptr;
  if (ctx && X509_STORE_CTX_init(ctx, trusted, certs[0]->x, untrusted) == 1 && X509_verify_cert(ctx) == 1)
    out = newHandle(certs[0]->x, nullptr, {});
  else
    text = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  X509_STORE_free(trusted);
  return out;
}

bool VCertsListAddRawPKCS7(VCertsList& list, const uint8_t* bytes, uint32_t length, const idref&) {
  std::vector<X509*> certs;
  if (CertEngine_ParsePkcs7(bytes, length, certs, nullptr) != 0) return false;
  // The bag's certificates come last first.
  for (auto it = certs.rbegin(); it != certs.rend(); ++it) {
    list.push_back(newHandle(*it, nullptr, {}));
    X509_free(*it);
  }
  return !certs.empty();
}

bool VCertsListAddRawX509(VCertsList& list, const uint8_t* bytes, uint32_t length, const idref&) {
  X509* x = CertEngine_CertFromDer(bytes, length);
  if (!x) return false;
  list.push_back(newHandle(x, nullptr, {}));
  X509_free(x);
  return true;
}

bool VCertHandleToRawX509(X509Cert* cert, std::string& der, const idref&) {
  return cert && CertEngine_CertDer(cert->x, der);
}

bool BuildLocalCertChain(VCertsList& out, X509Cert* cert, const idref&) {
  if (!cert) return false;
  Store& s = store();
  std::lock_guard<std::mutex> g(s.lock);
  out.push_back(newHandle(cert->x, nullptr, {}));
  X509* at = cert->x;
  for (int depth = 0; depth < 16; ++depth) {
    X509* issuer = issuerOf(at, s);
    if (!issuer) break;
    out.push_back(newHandle(issuer, nullptr, {}));
    at = issuer;
  }
  return true;
}

bool VCertsListToRawPKCS7(const VCertsList& list, uint32_t count, std::string& der, const idref&) {
  PKCS7* p7 = PKCS7_new();
  PKCS7_SIGNED* sd = nullptr;
  bool ok = p7 && PKCS7_set_type(p7, NID_pkcs7_signed) == 1 && (sd = p7->d.sign) != nullptr &&
            PKCS7_content_new(p7, NID_pkcs7_data) == 1;
  for (uint32_t i = 0; ok && i < count && i < list.size(); ++i) ok = PKCS7_add_certificate(p7, list[i]->x) == 1;
  unsigned char* out = nullptr;
  const int n = ok ? i2d_PKCS7(p7, &out) : -1;
  PKCS7_free(p7);
  if (n <= 0) return false;
  der.assign(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return true;
}

uint32_t CutCertChainLength(const VCertsList& chain, CertDataFormat format, const uint8_t* body, uint32_t length) {
  for (size_t i = 0; i < chain.size(); ++i) {
    uint8_t hash[20];
    if (!spkiHash(chain[i]->x, format, hash)) continue;
    for (uint32_t at = 0; at + 20 <= length; at += 20)
      if (std::memcmp(body + at, hash, 20) == 0) return static_cast<uint32_t>(i + 1);
  }
  return 0;
}

bool IkeBuildCertRequestList(CertRequestCallback callback, void* context, CertDataFormat format,
                             const LPCFG::auth_ike_t*, const idref&) {
  std::string hashes;
  {
    std::lock_guard<std::mutex> g(store().lock);
    for (auto& a : store().authorities) {
      uint8_t hash[20];
      if (a.second && spkiHash(a.first, format, hash)) hashes.append(reinterpret_cast<char*>(hash), 20);
    }
  }
  if (hashes.empty()) return false;
  callback(hashes, context);
  return true;
}

bool IkeSign(X509Cert* cert, const std::string& data, std::string& signature, const idref&) {
  return cert && cert->key && signWith(cert->key, classicAlg(cert->key), data, signature, false);
}

bool Ike2Sign(X509Cert* cert, pki_alg_t alg, const std::string& data, std::string& signature, bool digitalSignature,
              const idref&) {
  return cert && cert->key && signWith(cert->key, alg, data, signature, digitalSignature);
}

bool IkeVerify(X509Cert* cert, const std::string& data, const std::string& signature, const idref&) {
  if (!cert) return false;
  EVP_PKEY* key = X509_get0_pubkey(cert->x);
  return key && verifyWith(key, classicAlg(key), data, signature, false);
}

bool Ike2Verify(X509Cert* cert, pki_alg_t alg, const std::string& data, const std::string& signature,
                bool digitalSignature, const idref&) {
  if (!cert) return false;
  EVP_PKEY* key = X509_get0_pubkey(cert->x);
  return key && verifyWith(key, alg, data, signature, digitalSignature);
}

}  // namespace CM
