// The Encrypted payload (SK, 46) around the IKEv2 SA's cipher, and IKE fragmentation (SKF, 53): padding and
// framing, fragment sizes, and the reassembly of received fragments. The messages here begin with the IKE
// header; the 4 octets of non-ESP marker room are only counted in the fragment size limit.
#pragma once

#include <ikev2/payloads/ike2_wire_types.h>
#include <ike/alg_vocab.h>
#include <ike/reassembly.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

// Message errors of this share.
inline constexpr uint32_t IKE2_ERR_INTEGRITY = 129;
inline constexpr uint32_t IKE2_ERR_PAYLOAD_LENGTH = 145;
inline constexpr uint32_t IKE2_ERR_FRAGMENT_NUMBER = 181;
inline constexpr uint32_t IKE2_ERR_FRAGMENT_TOTAL = 182;
inline constexpr uint32_t IKE2_ERR_UNFRAGMENTED = 183;
inline constexpr uint32_t IKE2_ERR_TOO_LARGE = 184;

// Exchange statuses: the SK payload would be longer than 65535 octets (LP 1), encryption failed (201),
// decryption failed for another reason than integrity (202).
inline constexpr uint32_t IKE2_STATUS_SK_TOO_LONG = 1;
inline constexpr uint32_t IKE2_STATUS_ENCRYPT = 201;
inline constexpr uint32_t IKE2_STATUS_DECRYPT = 202;

// Fragment size limits by the IKE SA's transport.
inline constexpr uint32_t IKE2_FRAGMENT_LIMIT_UDP = 548;
inline constexpr uint32_t IKE2_FRAGMENT_LIMIT_TCP = 65000;
// Sum of the plain data of all fragments, without and with large messages.
inline constexpr uint32_t IKE2_REASSEMBLY_LIMIT = 65280;
inline constexpr uint32_t IKE2_REASSEMBLY_LIMIT_LARGE = 4294967040u;

// The IKEv2 SA's message protection as the framing needs it.
class Ike2SkCipher {
public:
  virtual ~Ike2SkCipher() = default;
  virtual uint32_t blockSize() const = 0;
  virtual uint32_t ivLength() const = 0;
  virtual uint32_t icvLength() const = 0;
  // message[0, length) is the whole message with the IV at iv_offset and the ICV in its last octets. Writes the
  // IV, encrypts behind it up to the ICV and writes the ICV; everything before the IV is authenticated.
  // 0 or a crypto-provider code.
  virtual int32_t encrypt(uint8_t* message, uint32_t iv_offset, uint32_t length) = 0;
  // Verifies the ICV and decrypts in place: 0, -1 when the ICV does not verify, else a crypto-provider code.
  virtual int32_t decrypt(uint8_t* message, uint32_t iv_offset, uint32_t length) = 0;
};

// An AEAD suite over the crypto adapter with one key per direction (SK_ei/SK_er with their salts).
class Ike2ZpSkCipher final : public Ike2SkCipher {
public:
  // Null when the id is no AEAD cipher of the vocabulary or a key does not open.
  static std::unique_ptr<Ike2ZpSkCipher> open(IkeAlgId id, const uint8_t* out_key, const uint8_t* in_key,
                                              uint32_t key_length);
  ~Ike2ZpSkCipher() override;

  uint32_t blockSize() const override { return block_; }
  uint32_t ivLength() const override { return iv_; }
  uint32_t icvLength() const override { return icv_; }
  int32_t encrypt(uint8_t* message, uint32_t iv_offset, uint32_t length) override;
  int32_t decrypt(uint8_t* message, uint32_t iv_offset, uint32_t length) override;

private:
  Ike2ZpSkCipher() = default;
  uint64_t out_ = 0;
  uint64_t in_ = 0;
  uint64_t outMaterial_[2] = {};
  uint64_t inMaterial_[2] = {};
  uint32_t block_ = 0;
  uint32_t iv_ = 0;
  uint32_t icv_ = 0;
  uint64_t counter_ = 0;
};

// A block cipher in CBC mode with a separate HMAC integrity transform over the crypto adapter: SK_e and SK_a per
// direction. The IV is random per message (RFC 7296 section 3.14); the ICV is the truncated HMAC over the message
// from the IKE header to the end of the encrypted data, and is checked before anything is decrypted.
class Ike2ZpCbcHmacCipher final : public Ike2SkCipher {
public:
  // Null when the ids are no CBC cipher and HMAC integrity transform of the vocabulary, or a key does not open.
  static std::unique_ptr<Ike2ZpCbcHmacCipher> open(IkeAlgId cipher_id, IkeAlgId integrity_id, const uint8_t* out_key,
                                                   const uint8_t* in_key, uint32_t key_length,
                                                   const uint8_t* out_auth_key, const uint8_t* in_auth_key,
                                                   uint32_t auth_key_length);
  ~Ike2ZpCbcHmacCipher() override;

  uint32_t blockSize() const override { return block_; }
  uint32_t ivLength() const override { return iv_; }
  uint32_t icvLength() const override { return icv_; }
  int32_t encrypt(uint8_t* message, uint32_t iv_offset, uint32_t length) override;
  int32_t decrypt(uint8_t* message, uint32_t iv_offset, uint32_t length) override;

private:
  Ike2ZpCbcHmacCipher() = default;
  // Cipher context, MAC context and their key material, per direction.
  struct Side {
    uint64_t cipher = 0;
    uint64_t mac = 0;
    uint64_t material[4] = {};
  };
  Side out_;
  Side in_;
  uint32_t block_ = 0;
  uint32_t iv_ = 0;
  uint32_t icv_ = 0;
};

// Padding length including the pad-length octet (1 .. block): inner + p is a multiple of the block size.
uint32_t ike2_sk_pad_length(uint32_t inner_length, uint32_t block_size);

// Starts an SK payload at the end of a message: generic header and IV space. Returns the offset of the SK header;
// the next-payload byte at `last_next` becomes 46. The SK header's own next payload is the first inner payload's
// type, written by whoever adds that payload.
uint32_t ike2_sk_start(std::vector<uint8_t>& message, uint32_t last_next, const Ike2SkCipher& cipher);

// Closes the SK payload at sk_offset (inner payloads up to the end of the message): padding 0, 1, 2, ..., the
// pad length and the ICV room are appended, the SK and IKE header lengths written (the SK length as 0 above
// 65535 with large messages) and the message encrypted. 0, IKE2_STATUS_SK_TOO_LONG or IKE2_STATUS_ENCRYPT.
uint32_t ike2_sk_close(std::vector<uint8_t>& message, uint32_t sk_offset, Ike2SkCipher& cipher,
                       bool large_messages = false);

// Structural checks for the message walk: 0 or the message error. `ike_next` is the IKE header's next payload.
uint32_t ike2_check_sk_payload(uint32_t payload_length);
uint32_t ike2_check_skf_payload(const uint8_t* payload, uint32_t payload_length, uint8_t ike_next);

// A received SK payload opened in place.
struct Ike2SkOpened {
  uint32_t error = 0;   // message error (129, 145), 0 on success
  uint32_t status = 0;  // IKE2_STATUS_DECRYPT with `code` when the cipher failed otherwise
  int32_t code = 0;
  uint32_t innerOffset = 0;
  uint32_t innerLength = 0;
  uint8_t firstType = 0;
};
// message[0, length): the whole message; the payload at payload_offset is SK, or SKF with `fragment` (its IV
// behind an 8-octet header), and must end at or before `length`.
Ike2SkOpened ike2_sk_open(uint8_t* message, uint32_t length, uint32_t payload_offset, Ike2SkCipher& cipher,
                          bool fragment = false);
// Where the inner payloads of an SK payload that ike2_sk_open already decrypted in place lie (error 145 or 129
// as that gives them; no cipher call).
Ike2SkOpened ike2_sk_layout(const uint8_t* message, uint32_t length, uint32_t payload_offset, uint32_t iv_length,
                            uint32_t icv_length);

// Sizes of a fragmented message: fragment 1 carries `first` octets of inner data, the others `further`.
struct Ike2FragmentPlan {
  uint32_t first = 0;
  uint32_t further = 0;
  uint32_t count = 0;
};
// head_length: the IKE header and the unencrypted payloads in front of the SK payload.
Ike2FragmentPlan ike2_fragment_plan(uint32_t head_length, uint32_t inner_length, const Ike2SkCipher& cipher,
                                    uint32_t limit);

// Whether a message of that size (with padding, pad length and ICV, counted with the marker room) exceeds the limit.
[[nodiscard]] bool ike2_needs_fragments(uint32_t plain_length, uint32_t sk_offset, const Ike2SkCipher& cipher,
                                        uint32_t limit);

// Splits an unencrypted message (SK payload at sk_offset, unpadded, inner payloads to its end) into encrypted
// SKF messages. 0 or IKE2_STATUS_ENCRYPT (then `out` is empty).
uint32_t ike2_fragment_message(const uint8_t* message, uint32_t length, uint32_t sk_offset, Ike2SkCipher& cipher,
                               uint32_t limit, std::vector<std::vector<uint8_t>>& out);

// Purposes that never go out in fragments.
[[nodiscard]] bool ike2_purpose_may_fragment(uint32_t purpose);

// The collection of one message's received fragments.
class Ike2Reassembly : public IkeReassembly {
public:
  enum Outcome : uint8_t {
    STORED,     // more fragments missing
    COMPLETE,   // message() holds the reassembled message
    DUPLICATE,  // that number was received already; dropped
    DROPPED,    // failed its integrity check; dropped
    REFUSED,    // error() holds the message error, or status() the exchange status
  };

  // Takes the received message holding an SKF payload at skf_offset (checked by ike2_check_skf_payload). The
  // fragment is decrypted in place.
  Outcome add(uint8_t* message, uint32_t length, uint32_t skf_offset, Ike2SkCipher& cipher,
              bool large_messages = false);
  // A message without SKF payload arrived: 183 while fragments are being collected, else 0.
  uint32_t unfragmented() const { return collecting() ? IKE2_ERR_UNFRAGMENTED : 0; }

  bool collecting() const { return total_ != 0; }
  uint32_t error() const { return error_; }
  uint32_t status() const { return status_; }
  uint32_t received() const { return received_; }
  uint32_t total() const { return total_; }
  uint32_t plainLength() const { return plainSum_; }
  uint32_t duplicates() const { return duplicates_; }
  // After COMPLETE: the reassembled message (SK payload already decrypted: IV of zeros, inner payloads, zero
  // padding and pad length, the number of fragments in the last two octets) and where its inner payloads are.
  const std::vector<uint8_t>& message() const { return message_; }
  uint32_t innerOffset() const { return innerOffset_; }
  uint32_t innerLength() const { return innerLength_; }
  uint8_t firstType() const { return firstType_; }
  // Frees the received fragments.
  void clear();
  // The octets the received fragments hold now (their storage counted), for the memory bound's tests.
  size_t heldBytes() const;

private:
  void assemble(uint32_t block, uint32_t iv);

  // The plain data of the fragments received so far, by number. Sparse: a peer names the total, and one fragment
  // announcing 65535 must not cost a table for all of them.
  std::map<uint16_t, std::vector<uint8_t>> pieces_;
  std::vector<uint8_t> head_;  // fragment 1: its octets up to the SKF payload
  std::vector<uint8_t> message_;
  uint32_t total_ = 0;
  uint32_t received_ = 0;
  uint32_t plainSum_ = 0;
  uint32_t duplicates_ = 0;
  uint32_t error_ = 0;
  uint32_t status_ = 0;
  uint32_t innerOffset_ = 0;
  uint32_t innerLength_ = 0;
  uint8_t firstType_ = 0;
};
