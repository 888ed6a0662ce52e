/*
 * Builds, opens, splits and rejoins the IKEv2 encrypted payload (SK) and its fragment form (SKF),
 * working on whole message buffers. To send, ike2_sk_start lays down the header and room for the
 * IV, the caller appends the inner payloads, and ike2_sk_close pads, fills in the lengths and
 * encrypts in place. If that message would exceed the size limit, ike2_fragment_message takes it
 * before it is closed and makes separately encrypted messages of it. To receive, ike2_sk_open
 * decrypts in place and reports where the inner payloads lie. Ike2Reassembly opens fragments that
 * way and, once it has them all, lays out one plain message in SK form.
 */
#include <wire/bytes.h>
#include <ikev2/payloads/ike2_sk.h>

#include <ike/crypto_adapter.h>

#include <algorithm>
#include <cstring>

namespace {

// The non-ESP marker room every message buffer keeps in front; counted in the fragment size limit.
constexpr uint32_t kMarkerRoom = 4;
constexpr uint32_t kIkeHeader = 28;
constexpr uint32_t kSkHeader = 4;
constexpr uint32_t kSkfHeader = 8;

uint32_t block_of(const Ike2SkCipher& cipher) { return std::max<uint32_t>(cipher.blockSize(), 1); }

// The offset of the next-payload byte that names the payload at `target`: the IKE header's, or that of the
// unencrypted payload in front of it.
uint32_t next_byte_before(const uint8_t* message, uint32_t target) {
  // Byte 16 of the IKE header names the first payload. With one 12-byte payload at 28 and target
  // 40, the walk ends with 28, that payload's own next-payload byte.
  uint32_t next = 16;
  uint32_t position = kIkeHeader;
  while (position + 4 <= target) {
    const uint32_t length = wire::load_be16(message + position + 2);
    // A length below the 4-byte payload header cannot be stepped over; a zero would loop forever.
    if (length < 4) break;
    next = position;
    position += length;
  }
  return next;
}

// Padding 0, 1, 2, ... and the pad-length octet.
void append_padding(std::vector<uint8_t>& out, uint32_t pad) {
  // The count includes the pad-length octet, so it must be at least 1: a pad of 4 appends 0, 1, 2
  // and then 3 as the length.
  for (uint32_t i = 0; i + 1 < pad; ++i) out.push_back(static_cast<uint8_t>(i));
  out.push_back(static_cast<uint8_t>(pad - 1));
}

}  // namespace

std::unique_ptr<Ike2ZpSkCipher> Ike2ZpSkCipher::open(IkeAlgId id, const uint8_t* out_key, const uint8_t* in_key,
                                                     uint32_t key_length) {
  // Only AEAD algorithms are taken, and the key must have exactly the algorithm's size; otherwise
  // the caller gets null.
  if (!ike_cipher_is_aead(id) || key_length != ike_alg_key_size(id) || key_length == 0) return nullptr;
  std::unique_ptr<Ike2ZpSkCipher> cipher(new Ike2ZpSkCipher());
  cipher->block_ = std::max<uint32_t>(ike_cipher_block_size(id), 1);
  cipher->iv_ = ike_cipher_iv_size(id);
  cipher->icv_ = ike_alg_output_size(id);
  const struct {
    const uint8_t* key;
    uint64_t* material;
    uint64_t* context;
  } sides[2] = {{out_key, cipher->outMaterial_, &cipher->out_}, {in_key, cipher->inMaterial_, &cipher->in_}};
  // Slot 0 holds the raw key, slot 1 the material built from it. An early return destroys the
  // cipher, whose destructor closes the handles of both directions.
  for (const auto& side : sides) {
    // The key bytes become key material of their own, from which the cipher context takes its key.
    if (ike_zp_open_key_bytes(0, 0x07005000, 5, 0, side.key, key_length, &side.material[0]) != 0 ||
        ike_zp_open_keymat(side.material[0], &side.material[1]) != 0 ||
        ike_zp_keymat_append_key(side.material[1], side.material[0]) != 0 ||
        ike_zp_open_handle(0, id, 65, 0, side.material[1], side.context) != 0) {
      return nullptr;
    }
  }
  // Unique IVs per key: a counter from a random start.
  ike_random(&cipher->counter_, sizeof(cipher->counter_));
  // Clearing the top bit leaves at least 2^63 increments before the counter could wrap and repeat
  // an IV.
  cipher->counter_ &= 0x7FFFFFFFFFFFFFFFull;
  return cipher;
}

Ike2ZpSkCipher::~Ike2ZpSkCipher() {
  // Closed in the reverse of the order in which they were opened: contexts first, then the
  // material they were made from, then the raw keys.
  ike_zp_close(&out_);
  ike_zp_close(&in_);
  for (uint64_t* slot : {&outMaterial_[1], &outMaterial_[0], &inMaterial_[1], &inMaterial_[0]}) ike_zp_close(slot);
}

// The length covers the message from its first byte to the end of the ICV, whose room must already
// be there. The IV is written here, over whatever the caller left in its place.
int32_t Ike2ZpSkCipher::encrypt(uint8_t* message, uint32_t iv_offset, uint32_t length) {
  if (iv_offset + iv_ + icv_ > length) return 1;
  uint8_t* iv = message + iv_offset;
  std::memset(iv, 0, iv_);
  // Advanced before the call, so a failed encryption still uses up its value and no IV is tried
  // twice.
  const uint64_t value = ++counter_;
  // The counter goes in big-endian at the end of the IV: 0x0102 makes the last two bytes 01 02. An
  // IV longer than 8 bytes keeps zeros in front.
  for (uint32_t i = 0; i < iv_ && i < 8; ++i) iv[iv_ - 1 - i] = static_cast<uint8_t>(value >> (8 * i));
  ZPBuffer buffers[2] = {{message, length - icv_}, {message + length - icv_, icv_}};
  return ike_zp_encrypt(out_, iv, buffers, icv_ != 0 ? 2 : 1, iv_offset, iv_, icv_);
}

int32_t Ike2ZpSkCipher::decrypt(uint8_t* message, uint32_t iv_offset, uint32_t length) {
  // Too short a message yields -1, which ike2_sk_open reports as an integrity error.
  if (iv_offset + iv_ + icv_ > length) return -1;
  ZPBuffer buffers[2] = {{message, length - icv_}, {message + length - icv_, icv_}};
  return ike_zp_decrypt(in_, message + iv_offset, buffers, icv_ != 0 ? 2 : 1, iv_offset, iv_, icv_);
}

// The result counts the pad-length octet and lies between 1 and the block size. With blocks of 16,
// 20 inner bytes need 12, 15 need 1, and 16 need a full 16.
uint32_t ike2_sk_pad_length(uint32_t inner_length, uint32_t block_size) {
  const uint32_t block = std::max<uint32_t>(block_size, 1);
  return block - inner_length % block;
}

uint32_t ike2_sk_start(std::vector<uint8_t>& message, uint32_t last_next, const Ike2SkCipher& cipher) {
  const uint32_t offset = static_cast<uint32_t>(message.size());
  // The previous payload's next-payload byte now announces the SK payload; an index past the end
  // leaves the chain as it is.
  if (last_next < message.size()) message[last_next] = IKE2_PAYLOAD_SK;
  // The zeroed header's first byte is the type of the first inner payload, and it stays 0 unless
  // the caller sets it.
  message.resize(message.size() + kSkHeader + cipher.ivLength(), 0);
  return offset;
}

uint32_t ike2_sk_close(std::vector<uint8_t>& message, uint32_t sk_offset, Ike2SkCipher& cipher, bool large_messages) {
  const uint32_t body_start = sk_offset + kSkHeader + cipher.ivLength();
  // An offset of at least 28 also guarantees that the length field at byte 24 exists.
  if (message.size() < body_start || sk_offset < kIkeHeader) return IKE2_STATUS_ENCRYPT;
  const uint32_t inner = static_cast<uint32_t>(message.size()) - body_start;
  const uint32_t pad = ike2_sk_pad_length(inner, block_of(cipher));
  // 20 inner bytes with an 8-byte IV, blocks of 16 and a 16-byte ICV give 4 + 8 + 20 + 12 + 16 =
  // 60.
  const uint64_t sk_length = uint64_t{kSkHeader} + cipher.ivLength() + inner + pad + cipher.icvLength();
  if (sk_length > 65535 && !large_messages) return IKE2_STATUS_SK_TOO_LONG;
  if (sk_offset + sk_length > 0xFFFFFFFFull) return IKE2_STATUS_SK_TOO_LONG;
  // The checks above leave the message untouched. From here on it grows, so after a failed
  // encryption it must not be closed again: the padding would count as inner data.
  append_padding(message, pad);
  message.resize(message.size() + cipher.icvLength(), 0);
  // A length beyond 16 bits is written as 0, and only the IKE header's 32-bit length tells the
  // size. Both fields must be final before encryption, which is handed the message from its first
  // byte.
  wire::store_be16(&message[sk_offset + 2], sk_length > 65535 ? 0 : static_cast<uint32_t>(sk_length));
  wire::store_be32(&message[24], static_cast<uint32_t>(message.size()));
  if (cipher.encrypt(message.data(), sk_offset + kSkHeader, static_cast<uint32_t>(message.size())) != 0) {
    return IKE2_STATUS_ENCRYPT;
  }
  return 0;
}

uint32_t ike2_check_sk_payload(uint32_t payload_length) {
  return payload_length < kSkHeader ? IKE2_ERR_PAYLOAD_LENGTH : 0;
}

uint32_t ike2_check_skf_payload(const uint8_t* payload, uint32_t payload_length, uint8_t ike_next) {
  if (payload_length < kSkfHeader) return IKE2_ERR_PAYLOAD_LENGTH;
  const uint32_t number = wire::load_be16(payload + 4);
  const uint32_t total = wire::load_be16(payload + 6);
  // Numbers run from 1 to the total, so a total of 0 is refused here too.
  if (number == 0 || number > total) return IKE2_ERR_FRAGMENT_NUMBER;
  // Only the first fragment may have unencrypted payloads in front; in later ones the SKF payload
  // must directly follow the IKE header.
  if (number > 1 && ike_next != IKE2_PAYLOAD_SKF) return IKE2_ERR_FRAGMENT_NUMBER;
  return 0;
}

namespace {

// The inner payloads of a decrypted SK or SKF payload (its length checked): behind the IV, up to the padding.
Ike2SkOpened plain_layout(const uint8_t* message, uint32_t payload_offset, uint32_t header, uint32_t iv, uint32_t icv,
                          uint32_t payload_length) {
  Ike2SkOpened result;
  const uint32_t body = payload_length - header;
  // The last octet before the ICV says how many padding bytes precede it.
  const uint32_t pad = message[payload_offset + payload_length - icv - 1];
  // Padding that reaches back into the IV counts as an integrity error, so reassembly drops such a
  // fragment just as it does one that fails decryption.
  if (iv + 1 + pad + icv > body) {
    result.error = IKE2_ERR_INTEGRITY;
    return result;
  }
  result.innerOffset = payload_offset + header + iv;
  // For a payload of 60 with a 4-byte header, 8-byte IV, 16-byte ICV and pad octet 11: 56 - 8 - 1
  // - 11 - 16 = 20 inner bytes.
  result.innerLength = body - iv - 1 - pad - icv;
  result.firstType = message[payload_offset];
  return result;
}

}  // namespace

Ike2SkOpened ike2_sk_open(uint8_t* message, uint32_t length, uint32_t payload_offset, Ike2SkCipher& cipher,
                          bool fragment) {
  Ike2SkOpened result;
  const uint32_t header = fragment ? kSkfHeader : kSkHeader;
  if (payload_offset + 4 > length) {
    result.error = IKE2_ERR_PAYLOAD_LENGTH;
    return result;
  }
  const uint32_t payload_length = wire::load_be16(message + payload_offset + 2);
  const uint32_t iv = cipher.ivLength();
  const uint32_t icv = cipher.icvLength();
  // This guarantees room for the IV, the pad-length octet and the ICV, on which plain_layout
  // relies when it reads the octet.
  if (payload_length < header || payload_length > length - payload_offset || payload_length - header < iv + 1 + icv) {
    result.error = IKE2_ERR_PAYLOAD_LENGTH;
    return result;
  }
  const uint32_t end = payload_offset + payload_length;
  const int32_t code = cipher.decrypt(message, payload_offset + header, end);
  // The cipher's -1 means the data did not verify and becomes a protocol error; another nonzero
  // code is a failure of the operation, passed on in status and code.
  if (code == -1) {
    result.error = IKE2_ERR_INTEGRITY;
    return result;
  }
  if (code != 0) {
    result.status = IKE2_STATUS_DECRYPT;
    result.code = code;
    return result;
  }
  return plain_layout(message, payload_offset, header, iv, icv, payload_length);
}

// Reads a message that is already plain, with the IV and ICV room still in place, and decrypts
// nothing. A message from Ike2Reassembly has its two-byte fragment count in the ICV's place, so
// its ICV length is 2.
Ike2SkOpened ike2_sk_layout(const uint8_t* message, uint32_t length, uint32_t payload_offset, uint32_t iv_length,
                            uint32_t icv_length) {
  Ike2SkOpened result;
  if (message == nullptr || payload_offset > length || length - payload_offset < kSkHeader) {
    result.error = IKE2_ERR_PAYLOAD_LENGTH;
    return result;
  }
  const uint32_t payload_length = wire::load_be16(message + payload_offset + 2);
  if (payload_length < kSkHeader || payload_length > length - payload_offset ||
      payload_length - kSkHeader < iv_length + 1 + icv_length) {
    result.error = IKE2_ERR_PAYLOAD_LENGTH;
    return result;
  }
  return plain_layout(message, payload_offset, kSkHeader, iv_length, icv_length, payload_length);
}

Ike2FragmentPlan ike2_fragment_plan(uint32_t head_length, uint32_t inner_length, const Ike2SkCipher& cipher,
                                    uint32_t limit) {
  const uint32_t block = block_of(cipher);
  const auto share = [&](uint32_t head) {
    // With limit 576, a head of 28, an 8-byte IV, a 16-byte ICV and blocks of 16, fixed is 64 and
    // room 512, so a fragment carries 511 bytes plus the pad-length octet.
    const uint64_t fixed = uint64_t{kMarkerRoom} + head + kSkfHeader + cipher.ivLength() + cipher.icvLength();
    const uint64_t room = limit > fixed ? limit - fixed : 0;
    // Data plus the pad-length octet fills whole blocks, so full fragments carry no padding.
    const uint64_t blocks = room / block * block;
    // When not even one block fits, a fragment still takes one block's worth, and at least one
    // byte. It then exceeds the limit, but the split makes progress and the division below never
    // sees zero.
    const uint32_t d = blocks < block ? block - 1 : static_cast<uint32_t>(blocks - 1);
    return std::max<uint32_t>(d, 1);
  };
  Ike2FragmentPlan plan;
  plan.first = share(head_length);
  plan.further = share(kIkeHeader);
  // Rounds up: 1200 inner bytes at 511 per fragment give 1 + (689 + 510) / 511 = 3. Empty content
  // still takes one fragment.
  plan.count = inner_length <= plan.first ? 1 : 1 + (inner_length - plan.first + plan.further - 1) / plan.further;
  return plan;
}

// The plain length is that of a message not yet closed: header and IV room are in it, padding and
// ICV are added here. A size equal to the limit still fits.
bool ike2_needs_fragments(uint32_t plain_length, uint32_t sk_offset, const Ike2SkCipher& cipher, uint32_t limit) {
  const uint32_t body_start = sk_offset + kSkHeader + cipher.ivLength();
  const uint32_t inner = plain_length > body_start ? plain_length - body_start : 0;
  const uint64_t whole =
      uint64_t{kMarkerRoom} + plain_length + ike2_sk_pad_length(inner, block_of(cipher)) + cipher.icvLength();
  return whole > limit;
}

// The input must be plain, as ike2_sk_start and the appended inner payloads leave it, and is not
// changed. On failure the output list is empty, so a partial set is never handed out.
uint32_t ike2_fragment_message(const uint8_t* message, uint32_t length, uint32_t sk_offset, Ike2SkCipher& cipher,
                               uint32_t limit, std::vector<std::vector<uint8_t>>& out) {
  out.clear();
  const uint32_t iv = cipher.ivLength();
  const uint32_t body_start = sk_offset + kSkHeader + iv;
  if (sk_offset < kIkeHeader || length < body_start) return IKE2_STATUS_ENCRYPT;
  const uint32_t inner = length - body_start;
  const Ike2FragmentPlan plan = ike2_fragment_plan(sk_offset, inner, cipher, limit);
  // Fragment number and total are 16-bit fields.
  if (plan.count > 0xFFFF) return IKE2_STATUS_ENCRYPT;
  const uint32_t block = block_of(cipher);
  const uint32_t first_next_byte = next_byte_before(message, sk_offset);
  uint32_t taken = 0;
  out.reserve(plan.count);
  for (uint32_t number = 1; number <= plan.count; ++number) {
    // The first fragment repeats everything in front of the SK payload; later ones carry only the
    // IKE header.
    const uint32_t head = number == 1 ? sk_offset : kIkeHeader;
    const uint32_t share = std::min(inner - taken, number == 1 ? plan.first : plan.further);
    const uint32_t pad = ike2_sk_pad_length(share, block);
    std::vector<uint8_t> fragment(message, message + head);
    fragment[number == 1 ? first_next_byte : 16] = IKE2_PAYLOAD_SKF;
    const uint32_t skf = head;
    fragment.resize(head + kSkfHeader + iv, 0);
    // The type of the first inner payload travels in fragment 1 alone, where reassembly picks it
    // up.
    fragment[skf] = number == 1 ? message[sk_offset] : 0;
    fragment.insert(fragment.end(), message + body_start + taken, message + body_start + taken + share);
    append_padding(fragment, pad);
    fragment.resize(fragment.size() + cipher.icvLength(), 0);
    // The SKF payload is the last in the message, so its length is all that follows its start.
    wire::store_be16(&fragment[skf + 2], static_cast<uint32_t>(fragment.size()) - skf);
    wire::store_be16(&fragment[skf + 4], number);
    wire::store_be16(&fragment[skf + 6], plan.count);
    wire::store_be32(&fragment[24], static_cast<uint32_t>(fragment.size()));
    if (cipher.encrypt(fragment.data(), skf + kSkfHeader, static_cast<uint32_t>(fragment.size())) != 0) {
      out.clear();
      return IKE2_STATUS_ENCRYPT;
    }
    taken += share;
    out.push_back(std::move(fragment));
  }
  return 0;
}

bool ike2_purpose_may_fragment(uint32_t purpose) {
  switch (purpose) {
    case 10:
    case 11:
    case 12:
    case 16:
    case 17:
    case 18:
    case 19:
    case 21:
    case 22:
    case 23:
      return false;
    // A purpose not listed may be fragmented, so a new one that must stay whole needs its own
    // case.
    default:
      return true;
  }
}

// Drops the collection but keeps the last assembled message and the duplicate count.
void Ike2Reassembly::clear() {
  pieces_.clear();
  head_.clear();
  // Clearing alone would keep the capacity, which heldBytes counts.
  head_.shrink_to_fit();
  total_ = received_ = plainSum_ = 0;
  error_ = status_ = 0;
}

size_t Ike2Reassembly::heldBytes() const {
  // A tree node: the value and its colour and three links.
  constexpr size_t kNode = sizeof(decltype(pieces_)::value_type) + 4 * sizeof(void*);
  size_t held = head_.capacity() + pieces_.size() * kNode;
  for (const auto& [number, data] : pieces_) held += data.capacity();
  return held;
}

// REFUSED comes with an error or status set; DROPPED and DUPLICATE leave both at 0, and the
// fragments collected so far stay in every case.
Ike2Reassembly::Outcome Ike2Reassembly::add(uint8_t* message, uint32_t length, uint32_t skf_offset,
                                            Ike2SkCipher& cipher, bool large_messages) {
  error_ = status_ = 0;
  if (skf_offset < kIkeHeader || skf_offset + kSkfHeader > length) {
    error_ = IKE2_ERR_PAYLOAD_LENGTH;
    return REFUSED;
  }
  const uint8_t* skf = message + skf_offset;
  if (const uint32_t error =
          ike2_check_skf_payload(skf, std::min<uint32_t>(wire::load_be16(skf + 2), length - skf_offset), message[16]);
      error != 0) {
    error_ = error;
    return REFUSED;
  }
  const uint32_t number = wire::load_be16(skf + 4);
  const uint32_t total = wire::load_be16(skf + 6);
  if (collecting()) {
    if (total != total_) {
      error_ = IKE2_ERR_FRAGMENT_TOTAL;
      return REFUSED;
    }
    // Checked before decryption, so a repeated fragment costs no cipher work and cannot replace
    // the stored one.
    if (pieces_.count(static_cast<uint16_t>(number)) != 0) {
      ++duplicates_;
      return DUPLICATE;
    }
  }
  const Ike2SkOpened opened = ike2_sk_open(message, length, skf_offset, cipher, true);
  if (opened.error == IKE2_ERR_INTEGRITY) return DROPPED;
  if (opened.error != 0 || opened.status != 0) {
    error_ = opened.error;
    status_ = opened.status;
    return REFUSED;
  }
  // Summed in 64 bits so that the limit is compared with the true size, not a wrapped one.
  const uint64_t sum = uint64_t{plainSum_} + opened.innerLength;
  const uint64_t limit = large_messages ? IKE2_REASSEMBLY_LIMIT_LARGE : IKE2_REASSEMBLY_LIMIT;
  // Each kept fragment also costs its tree node: charged as well, so that fragments carrying (next to) nothing
  // cannot be kept by the ten thousand under a byte bound they never reach.
  constexpr uint64_t kFragmentCharge = sizeof(decltype(pieces_)::value_type) + 4 * sizeof(void*);
  if (sum > limit || sum + (uint64_t{received_} + 1) * kFragmentCharge > 2 * limit) {
    error_ = IKE2_ERR_TOO_LARGE;
    return REFUSED;
  }
  // The total is taken over only after the fragment has decrypted, so one that fails cannot fix it
  // for the rest.
  if (!collecting()) total_ = total;
  // Keyed by number, the pieces come out in order whatever order they arrived in.
  pieces_[static_cast<uint16_t>(number)].assign(message + opened.innerOffset,
                                                message + opened.innerOffset + opened.innerLength);
  if (number == 1) {
    head_.assign(message, message + skf_offset);
    firstType_ = opened.firstType;
  }
  plainSum_ = static_cast<uint32_t>(sum);
  // Each stored number is distinct and between 1 and the total, so reaching the total means no gap
  // is left.
  if (++received_ < total_) return STORED;
  assemble(block_of(cipher), cipher.ivLength());
  return COMPLETE;
}

void Ike2Reassembly::assemble(uint32_t block, uint32_t iv) {
  message_ = std::move(head_);
  head_.clear();
  // The byte that announced the SKF payload must now say SK, so that the result reads as an
  // unfragmented message.
  message_[next_byte_before(message_.data(), static_cast<uint32_t>(message_.size()))] = IKE2_PAYLOAD_SK;
  const uint32_t sk = static_cast<uint32_t>(message_.size());
  message_.resize(sk + kSkHeader + iv, 0);
  message_[sk] = firstType_;
  innerOffset_ = static_cast<uint32_t>(message_.size());
  innerLength_ = plainSum_;
  // Room for the longest padding, one full block, and the two count bytes.
  message_.reserve(message_.size() + plainSum_ + block + 2);
  for (const auto& [number, data] : pieces_) message_.insert(message_.end(), data.begin(), data.end());
  const uint32_t pad = ike2_sk_pad_length(plainSum_, block);
  // This padding is zeros, unlike append_padding's; only the final octet matters when the layout
  // is read.
  message_.resize(message_.size() + pad - 1, 0);
  message_.push_back(static_cast<uint8_t>(pad - 1));
  // Where the ICV would be: the number of fragments.
  message_.push_back(static_cast<uint8_t>(total_ >> 8));
  message_.push_back(static_cast<uint8_t>(total_));
  const size_t sk_length = message_.size() - sk;
  wire::store_be16(&message_[sk + 2], sk_length > 65535 ? 0 : static_cast<uint32_t>(sk_length));
  wire::store_be32(&message_[24], static_cast<uint32_t>(message_.size()));
  pieces_.clear();
  // Ready for a new collection; the result stays in message_, with its inner offset and length.
  total_ = received_ = plainSum_ = 0;
}
