#include "wire/bytes.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

TEST(WireBytes, LoadsAndStoresBigEndian) {
  std::array<uint8_t, 8> buf{};
  wire::store_be16(buf.data(), 0x0102);
  EXPECT_EQ(buf[0], 0x01);
  EXPECT_EQ(buf[1], 0x02);
  EXPECT_EQ(wire::load_be16(buf.data()), 0x0102);
  wire::store_be32(buf.data(), 0xA1B2C3D4u);
  EXPECT_EQ((std::array<uint8_t, 4>{buf[0], buf[1], buf[2], buf[3]}), (std::array<uint8_t, 4>{0xA1, 0xB2, 0xC3, 0xD4}));
  EXPECT_EQ(wire::load_be32(buf.data()), 0xA1B2C3D4u);
  wire::store_be24(buf.data(), 0xFF123456u);  // the top octet does not fit and is dropped
  EXPECT_EQ((std::array<uint8_t, 4>{buf[0], buf[1], buf[2], buf[3]}), (std::array<uint8_t, 4>{0x12, 0x34, 0x56, 0xD4}));
  EXPECT_EQ(wire::load_be24(buf.data()), 0x123456u);
  wire::store_be64(buf.data(), 0x0102030405060708ull);
  EXPECT_EQ(buf[0], 0x01);
  EXPECT_EQ(buf[7], 0x08);
  EXPECT_EQ(wire::load_be64(buf.data()), 0x0102030405060708ull);
}

TEST(WireBytes, LoadsAndStoresLittleEndian) {
  std::array<uint8_t, 8> buf{};
  wire::store_le16(buf.data(), 0x0102);
  EXPECT_EQ((std::array<uint8_t, 2>{buf[0], buf[1]}), (std::array<uint8_t, 2>{0x02, 0x01}));
  EXPECT_EQ(wire::load_le16(buf.data()), 0x0102);
  wire::store_le32(buf.data(), 0xA1B2C3D4u);
  EXPECT_EQ((std::array<uint8_t, 4>{buf[0], buf[1], buf[2], buf[3]}), (std::array<uint8_t, 4>{0xD4, 0xC3, 0xB2, 0xA1}));
  EXPECT_EQ(wire::load_le32(buf.data()), 0xA1B2C3D4u);
  wire::store_le64(buf.data(), 0x0102030405060708ull);
  EXPECT_EQ(buf, (std::array<uint8_t, 8>{0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}));
  EXPECT_EQ(wire::load_le64(buf.data()), 0x0102030405060708ull);
  // The top bit of every byte survives the round trip (no sign extension on the way).
  const std::array<uint8_t, 8> high{0xff, 0x80, 0xfe, 0x81, 0x90, 0xa0, 0xb0, 0xc0};
  EXPECT_EQ(wire::load_le64(high.data()), 0xc0b0a09081fe80ffull);
  EXPECT_EQ(wire::load_le32(high.data()), 0x81fe80ffu);
  EXPECT_EQ(wire::load_le16(high.data()), 0x80ffu);
}

TEST(WireBytes, WriterAppendsLittleEndian) {
  std::vector<uint8_t> out;
  wire::Writer w(out);
  w.u16le(0x0102);
  w.u32le(0xA1B2C3D4u);
  w.u64le(0x1122334455667788ull);
  EXPECT_EQ(out,
            (std::vector<uint8_t>{0x02, 0x01, 0xD4, 0xC3, 0xB2, 0xA1, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
  EXPECT_EQ(wire::load_le32(out.data() + 2), 0xA1B2C3D4u);
  EXPECT_EQ(wire::load_le64(out.data() + 6), 0x1122334455667788ull);
}

TEST(WireBytes, ReaderTakesLittleEndianAndStaysInBounds) {
  const std::array<uint8_t, 15> data{0x02, 0x01, 0xD4, 0xC3, 0xB2, 0xA1, 0x88, 0x77,
                                     0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x09};
  wire::Reader r(data);
  uint16_t a = 0;
  uint32_t b = 0;
  uint64_t c = 0;
  EXPECT_TRUE(r.u16le(a) && r.u32le(b) && r.u64le(c));
  EXPECT_EQ(a, 0x0102);
  EXPECT_EQ(b, 0xA1B2C3D4u);
  EXPECT_EQ(c, 0x1122334455667788ull);
  uint16_t short_read = 0xffff;
  EXPECT_FALSE(r.u16le(short_read));
  EXPECT_EQ(short_read, 0);
  EXPECT_FALSE(r.ok());
}

TEST(WireBytes, WriterAndReaderRoundTrip) {
  std::vector<uint8_t> out;
  wire::Writer w(out);
  w.u8(0xfe);
  w.u16(0x1234);
  w.u32(0xdeadbeef);
  w.u64(0x1122334455667788ull);
  const std::array<uint8_t, 3> tail{7, 8, 9};
  w.bytes(tail);
  ASSERT_EQ(out.size(), 1u + 2 + 4 + 8 + 3);

  wire::Reader r(out);
  uint8_t a = 0;
  uint16_t b = 0;
  uint32_t c = 0;
  uint64_t d = 0;
  std::span<const uint8_t> rest;
  EXPECT_TRUE(r.u8(a) && r.u16(b) && r.u32(c) && r.u64(d));
  EXPECT_EQ(r.remaining(), 3u);
  EXPECT_TRUE(r.bytes(3, rest));
  EXPECT_EQ(a, 0xfe);
  EXPECT_EQ(b, 0x1234);
  EXPECT_EQ(c, 0xdeadbeefu);
  EXPECT_EQ(d, 0x1122334455667788ull);
  EXPECT_EQ(std::vector<uint8_t>(rest.begin(), rest.end()), std::vector<uint8_t>(tail.begin(), tail.end()));
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(r.empty());
}

// A read that does not fit fails without moving, and every later read fails too, even one that would fit.
TEST(WireBytes, ShortReadIsStickyAndStaysInBounds) {
  const std::array<uint8_t, 3> data{1, 2, 3};
  wire::Reader r(data);
  uint16_t v16 = 0;
  uint32_t v32 = 0xffffffff;
  uint8_t v8 = 0xff;
  ASSERT_TRUE(r.u16(v16));
  EXPECT_FALSE(r.u32(v32));
  EXPECT_EQ(v32, 0u);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_TRUE(r.rest().empty());
  EXPECT_FALSE(r.u8(v8));
  EXPECT_EQ(v8, 0);
  EXPECT_FALSE(r.skip(0));
}

TEST(WireBytes, ReaderLimitsTable) {
  const std::vector<uint8_t> data(10, 0xab);
  struct Row {
    size_t skip;
    size_t want;
    bool fits;
  };
  for (const Row& row : {Row{0, 10, true}, Row{0, 11, false}, Row{10, 0, true}, Row{9, 2, false}, Row{4, 6, true},
                         Row{0, SIZE_MAX, false}}) {
    wire::Reader r(data);
    ASSERT_TRUE(r.skip(row.skip));
    std::span<const uint8_t> got;
    EXPECT_EQ(r.bytes(row.want, got), row.fits) << row.skip << "+" << row.want;
    EXPECT_EQ(got.size(), row.fits ? row.want : 0u);
  }
}

TEST(WireBytes, SubReaderCoversOnlyItsPart) {
  const std::array<uint8_t, 6> data{0, 2, 0xaa, 0xbb, 0xcc, 0xdd};
  wire::Reader r(data);
  uint16_t length = 0;
  wire::Reader part;
  ASSERT_TRUE(r.u16(length));
  ASSERT_TRUE(r.sub(length, part));
  uint16_t inner = 0;
  EXPECT_TRUE(part.u16(inner));
  EXPECT_EQ(inner, 0xaabb);
  EXPECT_FALSE(part.u8(*std::array<uint8_t, 1>{}.data()));
  EXPECT_EQ(r.remaining(), 2u);

  wire::Reader too_long;
  wire::Reader outer(data);
  EXPECT_FALSE(outer.sub(7, too_long));
  EXPECT_FALSE(too_long.ok());
}

TEST(WireBytes, PlaceholderIsPatchedLater) {
  std::string out;
  wire::StringWriter w(out);
  w.u8(1);
  const size_t at = w.placeholder(2);
  w.bytes(std::string_view("abc"));
  EXPECT_TRUE(w.patch(at, 2, w.size()));
  EXPECT_EQ(out, std::string("\x01\x00\x06"
                             "abc",
                             6));
  EXPECT_FALSE(w.patch(at, 2, 0x10000));  // does not fit in two bytes
  EXPECT_FALSE(w.patch(5, 2, 0));         // runs past the end
  EXPECT_FALSE(w.patch(SIZE_MAX, 1, 0));
  EXPECT_EQ(out, std::string("\x01\x00\x06"
                             "abc",
                             6));
}

}  // namespace
