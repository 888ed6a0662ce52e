// The interface description exchanged when interfaces are looked up and bound.
#include <gtest/gtest.h>
#include <sievedrv/wrap.h>
#include <vt_test/depth.h>

#include <random>

namespace {

sievedrv::WrapInterfaceInfo sample() { return {7, {{"set_daemon_wrapper", 1}, {"x", 0}}, "kern_wrap"}; }

TEST(WrapRecords, EncodingHasThePackedLayout) {
  auto bytes = sievedrv::encode_interface_info({0x0102, {{"ab", 1}}, "if"});
  const std::vector<uint8_t> want = {0x02, 0x01, 1, 0, 0, 0, 2, 0, 0, 0, 'a', 'b', 1, 2, 0, 0, 0, 'i', 'f'};
  EXPECT_EQ(bytes, want);
  auto back = sievedrv::decode_interface_info(bytes.data(), bytes.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->index, 0x0102);
  EXPECT_EQ(back->methods.size(), 1u);
  EXPECT_EQ(back->methods[0].name, "ab");
  EXPECT_EQ(back->name, "if");
  EXPECT_EQ(sievedrv::call_word(3, 5, true), 0x80050003u);
  EXPECT_EQ(sievedrv::call_method(sievedrv::WRAP_CTL_LOOKUP), 2u);
}

TEST(WrapRecords, EveryShorterOrLongerRecordIsRefused) {
  auto bytes = sievedrv::encode_interface_info(sample());
  for (size_t n = 0; n < bytes.size(); ++n) EXPECT_FALSE(sievedrv::decode_interface_info(bytes.data(), n)) << n;
  bytes.push_back(0);
  EXPECT_FALSE(sievedrv::decode_interface_info(bytes.data(), bytes.size()));
  // A method count far beyond the bytes is refused before anything is reserved.
  std::vector<uint8_t> huge = {0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
  EXPECT_FALSE(sievedrv::decode_interface_info(huge.data(), huge.size()));
}

TEST(WrapRecords, MutatedRecordsDecodeToWhatTheyEncode) {
  std::mt19937 rng(2401);
  const auto base = sievedrv::encode_interface_info(sample());
  for (size_t i = 0; i < vt_test::cases(20000); ++i) {
    auto bytes = base;
    int edits = 1 + int(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 3) {
        case 0:
          bytes[rng() % bytes.size()] = uint8_t(rng());
          break;
        case 1:
          bytes.insert(bytes.begin() + long(rng() % (bytes.size() + 1)), uint8_t(rng()));
          break;
        default:
          if (bytes.size() > 1) bytes.erase(bytes.begin() + long(rng() % bytes.size()));
      }
    }
    auto info = sievedrv::decode_interface_info(bytes.data(), bytes.size());
    if (info) {
      // Whatever is accepted is exactly what its fields encode (flags other than 0 and 1 survive as they are).
      EXPECT_EQ(sievedrv::encode_interface_info(*info), bytes);
    }
  }
}

}  // namespace
