// Console texts: controls and bytes that are no UTF-8 show as visible escapes; printable text stays as it is.
#include <textutil/console_text.h>

#include <gtest/gtest.h>

namespace {

TEST(ConsolePrintable, ControlsShowAsEscapes) {
  const struct {
    std::string in;
    bool keepLines;
    std::string out;
  } cases[] = {
      {"plain label 1", false, "plain label 1"},
      {"ev\x1b[2J\x1b]0;x\x07z", false, "ev\\x1B[2J\\x1B]0;x\\x07z"},
      {"a\tb\nc\r\x7f", false, "a\\x09b\\x0Ac\\x0D\\x7F"},
      {"a\tb\nc\r", true, "a\tb\nc\\x0D"},
      {std::string("x\0y", 3), true, "x\\x00y"},
      {"caf\xC3\xA9 \xE2\x82\xAC", false, "caf\xC3\xA9 \xE2\x82\xAC"},  // UTF-8 stays
      {"\xC2\x9B"
       "2J",
       false, "\\u009B2J"},                        // a C1 control
      {"\xFF\xC3", false, "\\xFF\\xC3"},           // no UTF-8, and cut short
      {"\xED\xA0\x80", false, "\\xED\\xA0\\x80"},  // a surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(console_printable(c.in, c.keepLines), c.out) << c.in;
}

}  // namespace
