// What the token session's source files share: the session's private part, attribute templates, searches and the
// reporting that records results for the pool.
#pragma once

#include "functions.h"
#include "token_entry.h"

#include <secret/secret_string.h>
#include <tokenhub/token_session.h>

#include <textutil/textutil.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace PKCS11 {

// The pair made last in a session; its handles stand in for a search while the id matches.
struct GeneratedKeyPair {
  std::string id;
  CK_OBJECT_HANDLE publicKey = 0;
  CK_OBJECT_HANDLE privateKey = 0;
};

// An attribute template whose values it keeps itself.
class Template {
public:
  Template() = default;
  Template(const Template&) = delete;
  Template& operator=(const Template&) = delete;
  // Values may be secrets (a key's CKA_VALUE): the copies are overwritten.
  ~Template() {
    for (std::string& value : store_) secret::wipe(value);
  }

  Template& Ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) { return Bytes(type, &value, sizeof value); }
  Template& Bool(CK_ATTRIBUTE_TYPE type, bool value) {
    const CK_BBOOL b = value ? CK_TRUE : CK_FALSE;
    return Bytes(type, &b, 1);
  }
  Template& Bytes(CK_ATTRIBUTE_TYPE type, const void* data, std::size_t size) {
    store_.emplace_back(static_cast<const char*>(data), size);
    attrs_.push_back(CK_ATTRIBUTE{type, size != 0 ? store_.back().data() : nullptr, static_cast<CK_ULONG>(size)});
    return *this;
  }
  Template& Text(CK_ATTRIBUTE_TYPE type, const std::string& text) { return Bytes(type, text.data(), text.size()); }
  // Leaves out the first attribute of that type.
  void Remove(CK_ATTRIBUTE_TYPE type) {
    for (auto it = attrs_.begin(); it != attrs_.end(); ++it) {
      if (it->type == type) {
        attrs_.erase(it);
        return;
      }
    }
  }
  CK_ATTRIBUTE* Data() { return attrs_.data(); }
  CK_ULONG Count() const { return static_cast<CK_ULONG>(attrs_.size()); }

private:
  std::vector<CK_ATTRIBUTE> attrs_;
  std::deque<std::string> store_;
};

inline constexpr char kApplication[] = "tunneld";
inline constexpr char kLabelCertificate[] = "certificate";
inline constexpr char kLabelCrl[] = "CRL object";
inline constexpr char kLabelPresharedKey[] = "preshared key";
inline constexpr char kLabelPrivateKey[] = "private key";
inline constexpr char kSessionKeyId[] = "session key";

// Two upper-case hex digits per byte.
inline std::string HexBytes(const void* data, std::size_t size) {
  std::string out;
  hex_append_upper(data, size, out, 0);
  return out;
}
inline std::string HexBytes(const std::string& s) { return HexBytes(s.data(), s.size()); }
// The low four bytes of a value in memory order (least significant first), as eight hex digits.
std::string HexLe32(unsigned long value);

struct TokenSession::PrivateData {
  CK_SESSION_HANDLE hSession = 0;
  CK_RV lastResult = CKR_OK;
  ProviderFunctions* functions = nullptr;
  TokenEntry* token = nullptr;
  Logger* logger = nullptr;
  std::unique_ptr<GeneratedKeyPair> keyPair;

  // "label / serial [handle] "
  std::string Prefix() const;
  // Keeps the code that decides whether the pool keeps the handle: a dead session or token stays recorded.
  void Record(CK_RV rv);
  void Failure(const std::string& text, CK_RV rv);
  void Error(const std::string& text, CK_RV rv, const std::string& details);
  void Note(Logger::Level_t level, const std::string& text);

  // Calls visit for every object that matches, between two C_FindObjects calls; false when C_FindObjectsInit failed.
  bool Search(Template& match, const std::function<void(CK_OBJECT_HANDLE)>& visit);
  // The first match, or 0.
  CK_OBJECT_HANDLE FindOne(Template& match);
  // The two-call read of one attribute; the length query's code when that fails, else the second call's.
  CK_RV ReadAttribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, std::string& out);
  // A fixed-size read into value; false when the call fails or the length differs.
  bool ReadFixed(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, void* value, std::size_t size);
  bool ReadUlong(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, CK_ULONG& value);
  // pki_alg_t of a key object; 0 when unknown.
  uint32_t KeyAlgorithm(CK_OBJECT_HANDLE object);
  // The vendor's end-of-validity time of an object, packed; all bits set when not available.
  uint64_t VendorTime(CK_OBJECT_HANDLE object);
  // Data objects keep their id in CKA_ID, or in CKA_OBJECT_ID on modules that refuse CKA_ID for them. fill builds
  // the template with the id under the attribute type it is given.
  CK_RV CreateDataObject(const std::function<void(Template&, CK_ATTRIBUTE_TYPE)>& fill, CK_OBJECT_HANDLE& out);
  CK_RV ReadDataId(CK_OBJECT_HANDLE object, std::string& id);
  // A data object by label and id; isPrivate -1 leaves CKA_PRIVATE out of the search.
  CK_OBJECT_HANDLE FindData(const char* label, int isPrivate, const std::string& id);
  // Deletes every object of the class with the id (and label); nothing found is a success.
  bool DeleteByClass(CK_OBJECT_CLASS cls, const std::string& id, const char* label);
  // Creates a public-key object from a SubjectPublicKeyInfo; the result code of the step that failed.
  CK_RV CreatePublicKey(uint32_t keyAlg, const std::string& publicKeyInfo, const std::string& id, bool token,
                        CK_OBJECT_HANDLE& out, bool forDecrypt = false);
  void Destroy(CK_OBJECT_HANDLE object) {
    if (object != 0) functions->C_DestroyObject(hSession, object);
  }
};

// Drops the token's kept private keys when an operation that may change them ends, whatever its outcome; a null
// token keeps them.
struct KeyChange {
  explicit KeyChange(TokenEntry* changed) : token(changed) {}
  KeyChange(const KeyChange&) = delete;
  KeyChange& operator=(const KeyChange&) = delete;
  ~KeyChange() {
    if (token != nullptr) token->ForgetKeys();
  }

  TokenEntry* token;
};

// Signature and digest mechanisms of algorithm codes; the parameter points into the record.
struct MechanismRecord {
  CK_MECHANISM mechanism{0, nullptr, 0};
  CK_RSA_PKCS_PSS_PARAMS pss{0, 0, 0};
  unsigned char eddsa[sizeof(CK_BYTE) + sizeof(CK_ULONG) + sizeof(void*)] = {};

  MechanismRecord() = default;
  MechanismRecord(const MechanismRecord&) = delete;
  MechanismRecord& operator=(const MechanismRecord&) = delete;
};
// False when the code has no signature mechanism. pssSalt 0 takes the hash length.
bool SignatureMechanism(uint32_t alg, MechanismRecord& out, CK_ULONG pssSalt);
CK_MECHANISM_TYPE DigestMechanism(uint32_t alg);
// The named curves key pairs are made on: DER OID element, key size in bits and group-order size in bytes.
struct NamedCurve {
  const unsigned char* oid;
  std::size_t oidSize;
  uint32_t bits;
  std::size_t orderSize;
};
inline constexpr unsigned char kP192[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x01};
inline constexpr unsigned char kP224[] = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x21};
inline constexpr unsigned char kP256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
inline constexpr unsigned char kP384[] = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};
inline constexpr unsigned char kP521[] = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23};
inline constexpr NamedCurve kNamedCurves[] = {
    {kP192, sizeof kP192, 192, 24}, {kP224, sizeof kP224, 224, 28}, {kP256, sizeof kP256, 256, 32},
    {kP384, sizeof kP384, 384, 48}, {kP521, sizeof kP521, 521, 66},
};

// The group-order size in bytes of a named curve given as its DER OID element; 0 when unknown.
std::size_t CurveOrderSize(const void* params, std::size_t len);

// The key part of the system's algorithm codes.
inline constexpr uint32_t kKeyRsa = 1, kKeyRsaPss = 2, kKeyDsa = 3, kKeyGost94 = 14, kKeyEc = 17, kKeyGost2001 = 270,
                          kKeyGost256 = 271, kKeyGost512 = 272, kKeyEd25519 = 0xC0012, kKeyEd448 = 0xC0013;

// GOST parameter sets as DER OID elements: the key set A of 256- and 512-bit keys and the digest set of each key kind.
inline constexpr unsigned char kGostA[] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01};
inline constexpr unsigned char kGost512A[] = {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x01};
inline constexpr unsigned char kGost2001Digest[] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01};
inline constexpr unsigned char kGost2012Digest256[] = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};
inline constexpr unsigned char kGost2012Digest512[] = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x03};

// One DER element with the shortest length form.
std::string DerElement(unsigned char tag, const void* data, std::size_t len);
inline std::string DerElement(unsigned char tag, const std::string& content) {
  return DerElement(tag, content.data(), content.size());
}

}  // namespace PKCS11
