#include "wire/hex.h"
#include "wire/ikev2.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(WireHex, EncodesBothCases) {
  const std::vector<uint8_t> data{0x00, 0x01, 0x7f, 0x80, 0xab, 0xff};
  EXPECT_EQ(wire::to_hex(data), "00017f80abff");
  EXPECT_EQ(wire::to_hex(data, wire::HexCase::Upper), "00017F80ABFF");
  EXPECT_EQ(wire::to_hex(std::string_view("\x12\xef", 2)), "12ef");
  EXPECT_EQ(wire::to_hex(std::vector<uint8_t>{}), "");
}

TEST(WireHex, WritesIntoABufferWithoutTerminator) {
  const std::vector<uint8_t> data{0x0f, 0xa5};
  char out[6] = {'x', 'x', 'x', 'x', 'x', 'x'};
  wire::write_hex(data, out, wire::HexCase::Upper);
  EXPECT_EQ(std::string(out, 6), "0FA5xx");
  wire::write_hex(data, out + 1);
  EXPECT_EQ(std::string(out, 6), "00fa5x");
}

TEST(WireHex, WritesWithSeparators) {
  const std::vector<uint8_t> data{0x00, 0xa1, 0xff};
  char out[9] = {};
  wire::write_hex(data, out, wire::HexCase::Upper, ':');
  EXPECT_EQ(std::string(out), "00:A1:FF");
  wire::write_hex(std::span<const uint8_t>(data).first(1), out, wire::HexCase::Lower, '-');
  EXPECT_EQ(std::string(out, 3), "00:");
  wire::write_hex(std::span<const uint8_t>(data).first(2), out, wire::HexCase::Lower, 0);
  EXPECT_EQ(std::string(out, 5), "00a11");
}

TEST(WireHex, AppendsToText) {
  std::string out = "id=";
  const uint8_t one = 0x7f;
  wire::append_hex(out, std::span<const uint8_t>(&one, 1), wire::HexCase::Upper);
  wire::append_hex(out, std::vector<uint8_t>{0xab, 0x01});
  wire::append_hex(out, std::vector<uint8_t>{});
  wire::append_hex(out, std::string("\x80z", 2), wire::HexCase::Upper);
  EXPECT_EQ(out, "id=7Fab01807A");
}

TEST(WireHex, DecodeTable) {
  struct Row {
    const char* text;
    bool ok;
    std::vector<uint8_t> bytes;
  };
  const Row rows[] = {
      {"", true, {}},    {"00ff", true, {0x00, 0xff}}, {"aBcD", true, {0xab, 0xcd}}, {"abc", false, {}},
      {"0g", false, {}}, {"12 4", false, {}},
  };
  for (const Row& row : rows) {
    std::vector<uint8_t> out{0x55};
    EXPECT_EQ(wire::from_hex(row.text, out), row.ok) << row.text;
    EXPECT_EQ(out, row.bytes) << row.text;
  }
}

TEST(WireHex, RoundTripsEveryByte) {
  std::vector<uint8_t> all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<uint8_t>(i));
  std::vector<uint8_t> back;
  ASSERT_TRUE(wire::from_hex(wire::to_hex(all, wire::HexCase::Upper), back));
  EXPECT_EQ(back, all);
}

TEST(WireIkev2, NumbersAreTheWireValues) {
  static_assert(wire::num(wire::ikev2::PayloadType::NOTIFY) == 41);
  static_assert(wire::num(wire::ikev2::ExchangeType::INFORMATIONAL) == 37);
  static_assert(wire::ikev2::kFirstStatusNotify == 16384);
  EXPECT_EQ(wire::num(wire::ikev2::PayloadType::SKF), 53);
  EXPECT_EQ(wire::num(wire::ikev2::NotifyType::COOKIE), 16390);
}

}  // namespace
