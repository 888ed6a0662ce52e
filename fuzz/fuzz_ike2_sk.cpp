// Received SK and SKF payloads: the structural checks, the opening of an SK payload (framing, pad length) and the
// reassembly of a series of fragments. The cipher is a pass-through with the suite's sizes, so that the framing
// behind a successful integrity check is reached; the first byte picks the sizes and whether its check passes.
// Input: control byte, then messages, each a 2-octet length and that many octets, in exact-size buffers.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "bounds.h"
#include "ikev2/payloads/ike2_sk.h"

namespace {

class PassThrough final : public Ike2SkCipher {
public:
  PassThrough(uint32_t block, uint32_t iv, uint32_t icv, bool verifies)
      : block_(block), iv_(iv), icv_(icv), verifies_(verifies) {}
  uint32_t blockSize() const override { return block_; }
  uint32_t ivLength() const override { return iv_; }
  uint32_t icvLength() const override { return icv_; }
  int32_t encrypt(uint8_t*, uint32_t, uint32_t) override { return 0; }
  int32_t decrypt(uint8_t* message, uint32_t iv_offset, uint32_t length) override {
    FUZZ_REQUIRE(iv_offset + iv_ + icv_ <= length);
    // Touch every octet the cipher would read or write.
    uint8_t sum = 0;
    for (uint32_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + message[i]);
    if (!verifies_) return -1;
    return sum == 0xFF && icv_ == 0 ? 7 : 0;
  }

private:
  uint32_t block_, iv_, icv_;
  bool verifies_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 200000) return 0;
  static const uint32_t kBlocks[] = {1, 4, 8, 16};
  static const uint32_t kIvs[] = {0, 8, 12, 16};
  static const uint32_t kIcvs[] = {0, 12, 16, 32};
  const uint8_t control = data[0];
  PassThrough cipher(kBlocks[control & 3], kIvs[(control >> 2) & 3], kIcvs[(control >> 4) & 3], (control & 0x40) == 0);
  const bool large = (control & 0x80) != 0;
  Ike2Reassembly reassembly;
  size_t at = 1;
  while (size - at >= 2) {
    const size_t length = std::min<size_t>(size - at - 2, static_cast<size_t>(data[at]) << 8 | data[at + 1]);
    at += 2;
    std::unique_ptr<uint8_t[]> message(new uint8_t[length == 0 ? 1 : length]);
    if (length != 0) std::memcpy(message.get(), data + at, length);
    at += length;
    const uint32_t n = static_cast<uint32_t>(length);
    if (n < 32) {
      if (n >= 4) (void)ike2_check_sk_payload(n);
      (void)reassembly.unfragmented();
      continue;
    }
    if (message[16] == IKE2_PAYLOAD_SKF) {
      (void)ike2_check_skf_payload(message.get() + 28, n - 28, message[16]);
      const Ike2Reassembly::Outcome outcome = reassembly.add(message.get(), n, 28, cipher, large);
      if (outcome == Ike2Reassembly::COMPLETE) {
        const std::vector<uint8_t>& whole = reassembly.message();
        FUZZ_REQUIRE(reassembly.innerOffset() + reassembly.innerLength() <= whole.size());
        FUZZ_REQUIRE(reassembly.innerLength() <= (large ? IKE2_REASSEMBLY_LIMIT_LARGE : IKE2_REASSEMBLY_LIMIT));
      }
    } else {
      const Ike2SkOpened opened = ike2_sk_open(message.get(), n, 28, cipher);
      if (opened.error == 0 && opened.status == 0) {
        FUZZ_REQUIRE(opened.innerOffset >= 28 + 4 + cipher.ivLength());
        FUZZ_REQUIRE(opened.innerOffset + opened.innerLength + 1 + cipher.icvLength() <= n);
      }
    }
  }
  return 0;
}
