#include <basekit/hexstring.h>

#include <gtest/gtest.h>

#include <string>

TEST(HexString, ToHexLowerCaseHighNibbleFirst) {
  std::string out = "old";
  toHexString(out, "\x01\xab\x00\xff\x10", 5);
  EXPECT_EQ(out, "01ab00ff10");
  toHexString(out, "", 0);
  EXPECT_EQ(out, "");
}

TEST(HexString, FromHexEdgeTable) {
  struct Case {
    const char* label;
    std::string before;
    std::string hex;
    std::string after;
  };
  const Case cases[] = {
      {"odd length leaves out", "keep", "0A1", "keep"},
      {"two bytes", "", "4142", "AB"},
      {"both cases", "", "aBcD", "\xab\xcd"},
      {"stop at bad pair, grown byte is 0", "", "41zz", std::string("A\0", 2)},
      {"stop keeps earlier bytes", "xyz", "41zz42", "Ayz"},
      {"shrinks to length / 2", "abcdef", "30", "0"},
      {"empty text empties", "abc", "", ""},
      {"bad first pair changes nothing kept", "pq", "g041", "pq"},
  };
  for (const auto& c : cases) {
    std::string out = c.before;
    fromHexString(out, c.hex);
    EXPECT_EQ(out, c.after) << c.label;
  }
}

TEST(HexString, RoundTripsEveryByte) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  std::string hex, back;
  toHexString(hex, bytes.data(), bytes.size());
  ASSERT_EQ(hex.size(), 512u);
  fromHexString(back, hex);
  EXPECT_EQ(back, bytes);
}
