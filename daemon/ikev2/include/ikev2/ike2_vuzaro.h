// The keys of one IKEv2 SA: SK protection of messages, SKEYSEED (initial and rekey, with additional key
// exchanges), the SK_* keys by prf+, AUTH of preshared-key and resumed authentication, MACed identities and the
// KEYMAT of Child SAs. Every key byte stays inside the crypto-provider core: the daemon holds only handles.
// Calls answer 0 for success, else the provider's status (callers turn it into the crypto internal error).
#pragma once

#include <ikev2_keys/export.h>

#include <array>
#include <cstdint>
#include <vector>

#include <ikev2/payloads/ike2_sk.h>
#include <ike/log_records.h>
#include <zp/alg_vocabulary.h>

// Context types by which keys are opened.
inline constexpr uint32_t IKE2_CTX_PRF = 5, IKE2_CTX_INTEGRITY = 64, IKE2_CTX_CIPHER = 1, IKE2_CTX_AEAD = 65,
                          IKE2_CTX_COMPRESSION = 2;

// Results of computeSkeyseed and computeAuth beyond provider statuses.
inline constexpr int32_t IKE2_KEYS_NONCE_TOO_SHORT = 1;
inline constexpr int32_t IKE2_KEYS_UNKNOWN_CREDENTIAL = 404;

// The most additional key exchanges of RFC 9370.
inline constexpr uint32_t IKE2_MAX_ADDITIONAL_KE = 7;

// A run of bytes that the caller owns.
struct Ike2Chunk {
  const uint8_t* data = nullptr;
  uint32_t length = 0;
};

// Ni | Nr in one buffer with the length of Ni.
struct Ike2Nonces {
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  uint32_t initiatorLength = 0;
};

// The negotiated algorithms of an IKE SA.
struct Ike2VuzaroAlgs {
  IkeAlgId encryption = 0;
  IkeAlgId integrity = 0;  // 0 for a combined-mode cipher
  IkeAlgId prf = 0;
  IkeAlgId keyExchange = 0;
  std::array<IkeAlgId, IKE2_MAX_ADDITIONAL_KE> additional{};
};

// Up to seven additional shared secrets (RFC 9370), in exchange order; 0 for one that is absent.
using Ike2AdditionalSecrets = std::array<uint64_t, IKE2_MAX_ADDITIONAL_KE>;

// What deriveIkeKeys needs of the IKE SA and the exchange.
struct Ike2IkeKeyInput {
  bool responder = false;  // the exchange is a responder exchange (flag 0x10000)
  uint64_t localSpi = 0;   // as on the wire (8 bytes, network order in memory)
  uint64_t remoteSpi = 0;
};

// The credential that computeAuth keys the AUTH PRF with.
inline constexpr uint32_t IKE2_CRED_OWN_KEY = 1, IKE2_CRED_NAMED_PSK = 2;
struct Ike2AuthCredential {
  uint32_t kind = 0;
  const char* pskName = nullptr;  // kind 2: the certificate manager's name of the preshared key
  uint64_t keyContext = 0;        // kind 1: the credential's own PRF key context
};

// What computeAuth needs of the IKE SA and the exchange: the octets to be signed (RFC 7296 2.15) in order.
struct Ike2AuthInput {
  bool resumed = false;  // the IKE SA was resumed (SA flag 0x400): AUTH is prf(SK_p, octets)
  uint32_t logLevel = 0;
  IkeSaRef logRef{};  // the exchange's reference, carried by the log message of a missing preshared key
  std::vector<Ike2Chunk> octets;
};

// The flags that the policy gives the keys of each protocol of the rule's bundle (AH, ESP, IPcomp): 0x80000000 for
// a key opened in the packet engine, 0x08000000 added for a multicore bundle.
using Ike2ChildKeyFlags = std::array<uint32_t, 3>;

// Child SA protocol slots.
inline constexpr uint32_t IKE2_CHILD_AH = 0, IKE2_CHILD_ESP = 1, IKE2_CHILD_IPCOMP = 2;

// One protocol of the Child SA that an exchange creates. SPIs as on the wire (network order in memory; IPcomp:
// the CPI's two bytes in the low half). Direction index 0 is outbound, 1 inbound. The record owns its key contexts.
struct IKEV2_KEYS_API Ike2ChildSaRecord {
  Ike2ChildSaRecord() = default;
  Ike2ChildSaRecord(const Ike2ChildSaRecord&) = delete;
  Ike2ChildSaRecord& operator=(const Ike2ChildSaRecord&) = delete;
  ~Ike2ChildSaRecord();
  // With taken, the SAs holding the keys were added: the packet engine owns their instances and closes them itself.
  void closeKeys(bool taken = false);

  uint32_t inSpi = 0;
  uint32_t outSpi = 0;
  IkeAlgId first = 0;   // AH integrity, ESP encryption, IPcomp compression
  IkeAlgId second = 0;  // ESP integrity, 0 none
  uint32_t esn = 0;     // 1 without, 2 with extended sequence numbers
  // Lifetimes: hard values from the policy, soft values derived by installChildSas.
  uint32_t hardSeconds = 0, softSeconds = 0;
  uint64_t hardBytes = 0, softBytes = 0;
  uint64_t hardThird = 0, softThird = 0;
  // Key contexts per direction: [direction][first, second].
  uint64_t keys[2][2] = {};
};

using Ike2ChildSaRecords = std::array<Ike2ChildSaRecord, 3>;

// The lifetimes of one record from its hard values: jitter is the 16-bit random value (0 when jitter is off),
// timeout EXCHANGE_TIMEOUT, provTraffic IPSEC_PROV_TRAFFIC (kilobytes).
IKEV2_KEYS_API void ike2_child_lifetimes(Ike2ChildSaRecord& record, uint32_t timeout, uint32_t provTraffic,
                                         uint16_t jitter);
// The soft value of a hard limit L with margin M and jitter r: for L <= 3M, floor(L/3)*2 - floor(r*floor(L/3)/65536)
// + 1; else L - (floor(r*M/65536) + M).
IKEV2_KEYS_API uint64_t ike2_soft_limit(uint64_t hard, uint64_t margin, uint16_t jitter);

class IKEV2_KEYS_API Ike2Vuzaro {
public:
  Ike2Vuzaro() = default;
  Ike2Vuzaro(const Ike2Vuzaro&) = delete;
  Ike2Vuzaro& operator=(const Ike2Vuzaro&) = delete;
  virtual ~Ike2Vuzaro();

  // Exchanges everything with `other`: algorithms, provider, keys and the IV counter that goes with the keys. The
  // handles change owner; none is duplicated or closed, so each is still closed exactly once.
  void swap(Ike2Vuzaro& other) noexcept;

  // Stores the algorithms and their sizes; opens the provider for providerAlg (the key-exchange method when 0)
  // unless it is already open for that algorithm.
  virtual int32_t openProviders(const Ike2VuzaroAlgs& algs, IkeAlgId providerAlg = 0);

  // SK payload protection: message[0, length + ICV) with the IV at ivOffset; length excludes the ICV. protect
  // writes the IV (unless the caller did), encrypts behind it and writes the ICV; unprotect verifies and decrypts
  // in place and answers -1 when the ICV does not match.
  int32_t protectOutbound(uint8_t* message, uint32_t ivOffset, uint32_t length);
  int32_t unprotectInbound(uint8_t* message, uint32_t ivOffset, uint32_t length);

  // SKEYSEED = prf(Ni | Nr, g^ir) into a PRF context in *out (closed first). IKE2_KEYS_NONCE_TOO_SHORT when the
  // PRF takes a fixed-length key and a nonce is shorter than half of it or than 16 bytes.
  int32_t computeSkeyseed(uint64_t sharedSecret, const Ike2Nonces& nonces, uint64_t* out) const;
  // SKEYSEED = prf(SK_d(old), g^ir(new) | Ni | Nr | SK(1) | ... | SK(7)), opened under this SA's PRF.
  int32_t computeRekeySkeyseed(const Ike2Vuzaro& old, uint64_t sharedSecret, const Ike2Nonces& nonces,
                               const Ike2AdditionalSecrets& additional, uint64_t* out) const;
  // The prf+ stream of SKEYSEED into SK_d, SK_ai/ar, SK_ei/er and, when skp is given, SK_pi/pr (skp[0] SK_pi).
  int32_t deriveIkeKeys(uint64_t skeyseed, const Ike2IkeKeyInput& input, const Ike2Nonces& nonces,
                        uint64_t (*skp)[2] = nullptr);

  // AUTH of RFC 7296 2.15 / RFC 5723 into out[0, length); length up to the PRF's output size.
  int32_t computeAuth(const Ike2AuthCredential& credential, const Ike2AuthInput& input, uint64_t skp, uint8_t* out,
                      uint32_t length) const;
  // The same over a buffer of the received length; *matches is set when the bytes agree (constant time).
  int32_t verifyAuth(const Ike2AuthCredential& credential, const Ike2AuthInput& input, uint64_t skp,
                     const uint8_t* received, uint32_t length, bool* matches) const;

  // KEYMAT = prf+(SK_d, [g^ir(new)] | Ni | Nr | [SK(1) ... SK(7)]) into the records' key contexts.
  int32_t deriveChildKeys(Ike2ChildSaRecords& records, uint64_t sharedSecret, const Ike2Nonces& nonces,
                          const Ike2AdditionalSecrets* additional, bool responder,
                          const Ike2ChildKeyFlags& flags) const;

  // MACedIDForI/R = prf(SK_px, IDx'): out is resized to the PRF's output length; left alone on failure.
  int32_t computeMacedId(uint64_t skp, const uint8_t head[4], const uint8_t* id, uint32_t idLength,
                         std::vector<uint8_t>& out) const;

  // Keys of one direction (0 outbound, 1 inbound) from prf+(key, seed) (RFC 7296 2.13): the integrity key first
  // (when the suite has one), then the cipher key. The keys this object protects its own records with.
  int32_t deriveDirectionKeys(uint64_t key, const uint8_t* seed, uint32_t seedLength, uint32_t direction);
  // The octets of SK_d, for a resumption ticket record; the caller wipes them.
  int32_t exportSkd(std::vector<uint8_t>& out) const;
  // SK_d = prf+(PPK, SK_d) of RFC 8784, with the certificate manager's PPK of that name; 0 or the provider's code
  // (SK_d unchanged on error).
  int32_t mixPpkIntoSkd(const char* ppkName);

  const Ike2VuzaroAlgs& algs() const { return algs_; }
  uint64_t provider() const { return provider_; }
  IkeAlgId providerAlg() const { return providerAlg_; }
  uint8_t icvLength() const { return icv_; }
  uint8_t ivLength() const { return iv_; }
  uint8_t blockSize() const { return block_; }
  uint32_t prfOutput() const;
  uint64_t skd() const { return skd_; }
  // [0] this side's sending direction, [1] its receiving direction.
  uint64_t integrity(uint32_t index) const { return integ_[index & 1]; }
  uint64_t cipher(uint32_t index) const { return cipher_[index & 1]; }

private:
  void closeKeys();

  Ike2VuzaroAlgs algs_;
  IkeAlgId providerAlg_ = 0;
  uint64_t provider_ = 0;
  uint8_t icv_ = 0, iv_ = 0, block_ = 0;
  uint64_t skd_ = 0;
  uint64_t integ_[2] = {};
  uint64_t cipher_[2] = {};
  uint64_t ivCounter_ = 0;
};

// The key object's SK protection in the shape that the SK framing and fragment reassembly (ikev2/payloads/ike2_sk.h)
// use: their lengths include the ICV.
class IKEV2_KEYS_API Ike2VuzaroSkCipher final : public Ike2SkCipher {
public:
  explicit Ike2VuzaroSkCipher(Ike2Vuzaro& keys) : keys_(keys) {}
  uint32_t blockSize() const override { return keys_.blockSize(); }
  uint32_t ivLength() const override { return keys_.ivLength(); }
  uint32_t icvLength() const override { return keys_.icvLength(); }
  int32_t encrypt(uint8_t* message, uint32_t iv_offset, uint32_t length) override {
    return length < keys_.icvLength() ? 1 : keys_.protectOutbound(message, iv_offset, length - keys_.icvLength());
  }
  int32_t decrypt(uint8_t* message, uint32_t iv_offset, uint32_t length) override {
    return length < keys_.icvLength() ? -1 : keys_.unprotectInbound(message, iv_offset, length - keys_.icvLength());
  }

private:
  Ike2Vuzaro& keys_;
};
