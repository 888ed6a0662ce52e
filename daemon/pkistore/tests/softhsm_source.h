// A token source for the database tests that reads a SoftHSM2 store straight through its PKCS#11 functions,
// without login: certificates, public keys (a public key whose identifier names no certificate stands for a key
// pair without certificate) and, for ContainPubKeyObject, RSA moduli.
#pragma once

#include <pkistore/cert_database.h>

#include <p11vendor/vendor.h>

#include <dlfcn.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace softhsm_test {

// Lets a CertDatabase read a PKCS#11 module directly: the source loads the library, lists its
// initialized tokens and opens a read-only session on one of them, and the session reads objects
// by finding handles of a class and then fetching attributes. Callers must see ok() return true
// first, since the other methods use the function list without checking it. Sessions borrow that
// list, so they must be gone before the source is destroyed. The helper here strips the blanks
// that pad fixed-width PKCS#11 texts; a field of blanks gives an empty string.
inline std::string trimmed(const CK_UTF8CHAR* text, size_t len) {
  std::string s(reinterpret_cast<const char*>(text), len);
  const size_t end = s.find_last_not_of(' ');
  return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

// Once constructed, f_ is non-null exactly when the library was loaded and initialized, and both
// ok() and the destructor rely on this.
class SoftHsmSource : public CM::TokenObjectSource {
public:
  explicit SoftHsmSource(const char* module) {
    lib_ = dlopen(module, RTLD_NOW | RTLD_LOCAL);
    if (lib_ == nullptr) return;
    auto get = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(dlsym(lib_, "C_GetFunctionList"));
    // f_ is also reset when the list was obtained but C_Initialize failed, so the destructor does
    // not finalize a library that did not start.
    if (get == nullptr || get(&f_) != CKR_OK || f_->C_Initialize(nullptr) != CKR_OK) f_ = nullptr;
  }
  ~SoftHsmSource() override {
    // Finalizing comes before dlclose because its code lives in the library being unloaded.
    if (f_ != nullptr) f_->C_Finalize(nullptr);
    if (lib_ != nullptr) dlclose(lib_);
  }
  bool ok() const { return f_ != nullptr; }

  void EnumTokens(std::vector<PKCS11::TokenInfo>& out) override {
    CK_ULONG n = 0;
    // The first call with a null list returns the number of slots; the second fills the list and
    // updates n, which bounds the loop.
    if (f_->C_GetSlotList(CK_TRUE, nullptr, &n) != CKR_OK) return;
    std::vector<CK_SLOT_ID> slots(n);
    if (f_->C_GetSlotList(CK_TRUE, slots.data(), &n) != CKR_OK) return;
    for (CK_ULONG i = 0; i < n; ++i) {
      CK_TOKEN_INFO info;
      // SoftHSM also shows a slot with an uninitialized token, ready for the next one to be made;
      // it is passed over.
      if (f_->C_GetTokenInfo(slots[i], &info) != CKR_OK || !(info.flags & CKF_TOKEN_INITIALIZED)) continue;
      PKCS11::TokenInfo t;
      // Token ids are slot numbers plus one, so slot 0 becomes id 1; Open subtracts the one again.
      t.id = slots[i] + 1;
      t.label = trimmed(info.label, sizeof info.label);
      t.serial = trimmed(info.serialNumber, sizeof info.serialNumber);
      t.flags = PKCS11::TOKEN_PRESENT;
      out.push_back(t);
    }
  }

  class Session : public CM::TokenObjectSession {
  public:
    // The session takes over the handle and closes it in its destructor, but does not own f.
    Session(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE h) : f_(f), h_(h) {}
    ~Session() override { f_->C_CloseSession(h_); }

    void EnumCertificates(std::vector<CM::TokenCertObject>& out) override {
      // Certificates must be read first, since their identifiers decide which public keys are
      // dropped below: with a certificate under 01, key 01 is left out and key 03 is reported.
      std::set<std::string> certIds;
      for (CK_OBJECT_HANDLE o : find(CKO_CERTIFICATE)) {
        CM::TokenCertObject c;
        c.id = attr(o, CKA_ID);
        c.value = attr(o, CKA_VALUE);
        const std::string trusted = attr(o, CKA_TRUSTED);
        c.trusted = !trusted.empty() && trusted[0] != 0;
        const std::string category = attr(o, CKA_CERTIFICATE_CATEGORY);
        // A missing attribute comes back as an empty string, so the size check guards the cast and
        // leaves the category at its default.
        if (category.size() == sizeof(CK_ULONG))
          c.category = uint32_t(*reinterpret_cast<const CK_ULONG*>(category.data()));
        certIds.insert(c.id);
        out.push_back(c);
      }
      for (CK_OBJECT_HANDLE o : find(CKO_PUBLIC_KEY)) {
        CM::TokenCertObject k;
        k.id = attr(o, CKA_ID);
        if (certIds.count(k.id) != 0) continue;
        k.category = CM::kKeyPairCategory;
        k.keyAlg = 1;
        out.push_back(k);
      }
    }
    // Compares the RSA modulus alone. A key of another type has no such parameter, so modulus
    // stays empty and the answer is false.
    bool ContainPubKeyObject(const std::string& spki) override {
      const unsigned char* p = reinterpret_cast<const unsigned char*>(spki.data());
      EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, long(spki.size()));
      if (key == nullptr) return false;
      BIGNUM* n = nullptr;
      std::string modulus;
      if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1) {
        modulus.resize(size_t(BN_num_bytes(n)));
        // BN_bn2bin writes the highest byte first without leading zeros, the form of CKA_MODULUS;
        // a 1024-bit modulus gives 128 bytes.
        BN_bn2bin(n, reinterpret_cast<unsigned char*>(modulus.data()));
      }
      BN_free(n);
      EVP_PKEY_free(key);
      if (modulus.empty()) return false;
      for (CK_OBJECT_HANDLE o : find(CKO_PUBLIC_KEY)) {
        if (attr(o, CKA_MODULUS) == modulus) return true;
      }
      return false;
    }
    bool GetRawPubKeyObjectData(pki_alg_t, const std::string&, std::string&) override { return false; }
    void EnumPresharedKeys(std::vector<std::string>&) override {}
    void EnumCRLs(std::vector<CM::TokenCrlRecord>&) override {}

  private:
    std::vector<CK_OBJECT_HANDLE> find(CK_OBJECT_CLASS cls) {
      CK_ATTRIBUTE t{CKA_CLASS, &cls, sizeof cls};
      std::vector<CK_OBJECT_HANDLE> out;
      if (f_->C_FindObjectsInit(h_, &t, 1) != CKR_OK) return out;
      CK_OBJECT_HANDLE buf[32];
      CK_ULONG n = 0;
      while (f_->C_FindObjects(h_, buf, 32, &n) == CKR_OK && n > 0) out.insert(out.end(), buf, buf + n);
      // A session allows one search at a time, so without this the next C_FindObjectsInit would
      // fail.
      f_->C_FindObjectsFinal(h_);
      return out;
    }
    std::string attr(CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type) {
      CK_ATTRIBUTE a{type, nullptr, 0};
      // The call with a null pointer asks for the length and the second one fetches the bytes.
      // Failure and an unavailable value both give an empty string, so callers cannot tell them
      // from an empty attribute.
      if (f_->C_GetAttributeValue(h_, o, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION) return {};
      std::string v(a.ulValueLen, '\0');
      a.pValue = v.data();
      if (f_->C_GetAttributeValue(h_, o, &a, 1) != CKR_OK) return {};
      v.resize(a.ulValueLen);
      return v;
    }

    CK_FUNCTION_LIST_PTR f_;
    CK_SESSION_HANDLE h_;
  };

  std::unique_ptr<CM::TokenObjectSession> Open(const PKCS11::TokenInfo& token) override {
    CK_SESSION_HANDLE h = 0;
    // Without CKF_RW_SESSION the session is read-only, and without a login private objects stay
    // hidden.
    if (f_->C_OpenSession(CK_SLOT_ID(token.id - 1), CKF_SERIAL_SESSION, nullptr, nullptr, &h) != CKR_OK) return nullptr;
    return std::make_unique<Session>(f_, h);
  }

private:
  void* lib_ = nullptr;
  CK_FUNCTION_LIST_PTR f_ = nullptr;
};

}  // namespace softhsm_test
