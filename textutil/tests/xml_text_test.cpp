// XML escapes: markup and white space as references, and every byte XML cannot carry as '?'.
#include <textutil/textutil.h>

#include <gtest/gtest.h>

namespace {

TEST(XmlEscape, MarkupWhiteSpaceAndBadBytes) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"plain 1.0", "plain 1.0"},
      {"a\"<&>'b", "a&quot;&lt;&amp;&gt;&apos;b"},
      {"\t\n\r", "&#9;&#10;&#13;"},
      {std::string("x\0y\x01\x1F", 5), "x?y??"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},  // kept as they are
      {"\xFF\xFE", "??"},                                                                          // never UTF-8
      {"\xC3", "?"},                                                                               // cut short
      {"\xC3(", "?("},                                                                             // bad continuation
      {"\xC0\xAF", "??"},                                                                          // overlong '/'
      {"\xE0\x80\xAF", "???"},                                                                     // overlong
      {"\xED\xA0\x80", "???"},                                                                     // a surrogate
      {"\xEF\xBF\xBE\xEF\xBF\xBF", "??????"},                                                      // U+FFFE, U+FFFF
      {"\xF4\x90\x80\x80", "????"},                                                                // beyond U+10FFFF
      {"\"<&\xFF"
       "agent",
       "&quot;&lt;&amp;?agent"},
  };
  for (const auto& c : cases) EXPECT_EQ(xml_escape(c.in), c.out) << c.in;
}

}  // namespace
