// Inline text buffers: storage moves to the heap past the inline size, with 32 spare bytes.
#include <textutil/textutil.h>

#include <gtest/gtest.h>

namespace {

template <class Buf, class Writer, size_t N>
void growthCase() {
  Buf b;
  Writer w(b);
  const std::string fill(N - 1, 'a');
  w.write(fill.data(), fill.size());
  EXPECT_TRUE(b.isInline());
  EXPECT_EQ(b.length, N - 1);
  EXPECT_EQ(b.capacity, N);
  w.write("b", 1);
  EXPECT_FALSE(b.isInline());
  EXPECT_EQ(b.capacity, N + 32);
  EXPECT_EQ(b.str(), fill + "b");
  uint8_t* block = b.data;
  b.resize(3);  // shrinking keeps the block
  EXPECT_EQ(b.data, block);
  EXPECT_EQ(b.capacity, N + 32);
  EXPECT_STREQ(b.c_str(), "aaa");
}

TEST(TextBuf, GrowthAt512And128) {
  growthCase<TextBuf512, TextBuf512Writer, 512>();
  growthCase<TextBuf128, TextBuf128Writer, 128>();
}

TEST(TextBuf, PutUintTable) {
  struct Case {
    uint32_t v;
    const char* want;
  } cases[] = {{0, "0"}, {7, "7"}, {4294967295u, "4294967295"}, {1000000, "1000000"}};
  for (const auto& c : cases) {
    TextBuf128 b;
    TextBuf128Writer w(b);
    w.write("n=").putUint(c.v).write(";");
    EXPECT_EQ(b.str(), std::string("n=") + c.want + ";");
    EXPECT_EQ(w.cursor, b.length);
  }
  // Many numbers chained across the inline boundary.
  TextBuf128 b;
  TextBuf128Writer w(b);
  std::string want;
  for (uint32_t i = 0; i < 100; ++i) {
    w.putUint(i * 40503u).write(",");
    want += std::to_string(i * 40503u) + ",";
  }
  EXPECT_EQ(b.str(), want);
  EXPECT_LT(b.length, b.capacity);
}

}  // namespace
