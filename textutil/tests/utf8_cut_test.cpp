// UTF-8 cuts: a text cut to a byte limit never ends inside a character.
#include <textutil/textutil.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Utf8Cut, NeverInsideACharacter) {
  const struct {
    std::string text;
    size_t limit;
    size_t cut;
  } cases[] = {
      {"abcdef", 3, 3},                 // ASCII: the limit itself
      {"ab\xD0\x98z", 3, 2},            // inside a two-byte letter: before it
      {"ab\xD0\x98z", 4, 4},            // right after it
      {"a\xE2\x82\xAC!", 2, 1},         // inside a three-byte sign, either byte
      {"a\xE2\x82\xAC!", 3, 1},         //
      {"\xF0\x9F\x98\x80!", 3, 0},      // inside a four-byte one, back to the start
      {"x\x80\x80\x80\x80\x80", 5, 5},  // a run of continuation bytes: malformed, cut at the limit
      {"\x80\x80\x80", 2, 2},           // the same at the text's start
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_cut(c.text.data(), c.limit), c.cut) << c.limit << " of " << c.text.size();
}

}  // namespace
