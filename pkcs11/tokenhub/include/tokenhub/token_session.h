// A session on one token, taken from the token's pool and logged in as its open type asks: the objects the system
// keeps on tokens (certificates, CRLs, preshared keys, keys), signatures, digests, random data and key pairs.
#pragma once

#include <tokenhub/export.h>
#include <tokenhub/logger.h>
#include <tokenhub/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace PKCS11 {

// A certificate on a token, or (category 333) a public key without one.
struct TOKENHUB_API CertObject {
  static constexpr uint32_t KeyOnlyCategory = 333;
  static constexpr uint64_t NoTime = ~uint64_t{0};

  std::string id;     // CKA_ID
  std::string value;  // DER certificate; empty for a key-only entry
  uint32_t category = 0;
  bool trusted = false;
  uint32_t keyAlg = 0;  // pki_alg_t of a key-only entry
  // End of the key's validity: year << 40 | month (0-11) << 32 | day << 24 | hour << 16 | minute << 8 | second.
  uint64_t keyNotAfter = NoTime;
};

struct TOKENHUB_API CRLObject {
  std::string id;
  std::string value;  // DER CRL
};

// A named secret kept as two data objects: a public one that lists the name, a private one with the value.
struct TOKENHUB_API PresharedKeyObject {
  std::string id;     // the key's name
  std::string value;  // the secret; empty in enumeration results
};

class TOKENHUB_API TokenSession {
public:
  enum OpenType : uint32_t {
    NoLogin = 0,
    Login = 1,        // asks the PIN handler when no PIN is given or saved
    LoginSilent = 2,  // only a given or saved PIN
    LogoutThenLogin = 3,
  };

  // Check IsValid; when false, WasLoginError tells a failed login from a missing token or session.
  TokenSession(const TokenInfo& token, OpenType type, const std::string* pin, Logger* logger);
  ~TokenSession();
  TokenSession(const TokenSession&) = delete;
  TokenSession& operator=(const TokenSession&) = delete;

  bool IsValid() const { return valid_; }
  bool WasLoginError() const { return loginError_; }
  bool SO_WasLoginError() const { return soLoginError_; }

  // Objects.
  void EnumCertificates(std::vector<CertObject>& out);
  void EnumCRLs(std::vector<CRLObject>& out);
  void EnumPresharedKeys(std::vector<PresharedKeyObject>& out);
  // A trusted certificate needs the security officer's PIN (pin, or one asked for).
  bool CreateCertObject(const CertObject& cert, const std::string& subject, const std::string* pin);
  bool CreateCRLObject(const CRLObject& crl);
  bool CreatePresharedKeyObject(const PresharedKeyObject& key);
  // Nothing matching is a success; a failed search or any failed destroy is not.
  bool DeleteCertObject(const std::string& id);
  // Only the certificate objects with the id whose CKA_VALUE is value (DER); othersLeft tells whether certificate
  // objects with the id and another value (or one that cannot be read) stay.
  bool DeleteCertObject(const std::string& id, const std::string& value, bool& othersLeft);
  bool DeleteCRLObject(const std::string& id);
  bool DeletePresharedKeyObject(const std::string& id);
  bool DeletePrivKeyObject(const std::string& id);
  bool DeletePubKeyObject(const std::string& id);
  bool GetPresharedKeyPrivateData(const std::string& id, std::string& value);
  // publicKeyInfo is a DER SubjectPublicKeyInfo.
  bool ContainPubKeyObject(const std::string& publicKeyInfo, std::string* idOut);
  bool TestCreatePresharedKeyObject();

  // Key operations. alg is a pki_alg_t. DSA and ECDSA signatures leave Sign and enter Verify as DER SEQUENCEs
  // {r, s}; RSASSA-PSS uses a salt as long as the hash and MGF1 of the same hash.
  bool Sign(uint32_t alg, const std::string& id, const std::string& data, std::string& signature);
  bool Verify(uint32_t alg, const std::string& publicKeyInfo, const std::string& data, const std::string& signature);
  // The content of an RSASSA-PKCS1-v1_5 signature (a DER DigestInfo).
  bool VerifyDecrypt(uint32_t alg, const std::string& publicKeyInfo, const std::string& signature,
                     std::string* decrypted);
  bool Digest(uint32_t alg, const std::string& data, std::string& digest);
  bool CreatePubKeyObject(const std::string& id, const std::string& publicKeyInfo);
  bool GenerateRandom(std::string& out, uint64_t count);
  bool SeedRandom(const std::string& seed);
  bool GetRandomSeed(std::string& seed);
  bool SetRandomSeed(const std::string& seed);

  // Key pairs and private keys. keyData of CreatePrivKeyObject is a DER PKCS#8 PrivateKeyInfo; ExportPrivateKey
  // gives one for keys in the clear and an EncryptedPrivateKeyInfo under password for GOST keys.
  bool GenerateKeyPair(uint32_t alg, uint32_t bits, const std::string& id, bool extractable);
  bool DeleteKeyPairObject(const std::string& id);
  bool CreatePrivKeyObject(uint32_t alg, const std::string& id, const std::string& keyData, bool extractable);
  bool ImportPrivKeyObject(uint32_t alg, const std::string& id, const std::string& encryptedKey,
                           const std::string& password, bool extractable);
  bool ExportPrivateKey(uint32_t alg, const std::string& id, const std::string& password, std::string& out);
  // out: DER SubjectPublicKeyInfo.
  bool GetRawPubKeyObjectData(uint32_t alg, const std::string& id, std::string& out);

  struct PrivateData;

private:
  PrivateData* sp() const { return sp_.get(); }

  bool valid_ = false;
  bool loginError_ = false;
  bool soLoginError_ = false;
  std::unique_ptr<PrivateData> sp_;
};

}  // namespace PKCS11
