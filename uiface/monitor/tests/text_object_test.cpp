/*
 * Checks the lenient parser for brace-enclosed name and value text, along with the small text
 * helpers. Values come back as raw text, quotes and brackets included, and a nested object is
 * reached by passing such a value to MonTextObject::member. Malformed input throws MonTextError,
 * whose exact messages are compared through error_of. A name that is not there is no error and
 * gives an empty string.
 */
#include <monitor/text_object.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TextObject, NestedMembersKeepTheirQuotes) {
  const std::string reply = " {'disp': {'A': 1, 'B': '2'}, 'disp_ps': {'A_PS': 0.50}}\r\n";
  MonTextObject whole(reply);
  MonTextObject disp = MonTextObject::member(whole.get("disp"));
  EXPECT_EQ(disp.get("A"), "1");
  EXPECT_EQ(disp.get("B"), "'2'");
  // A missing name reads the same as a present one with no value, such as a in "{a: , b: 1}"
  // below.
  EXPECT_EQ(disp.get("C"), "");
  MonTextObject rates = MonTextObject::member(whole.get("disp_ps"));
  EXPECT_EQ(rates.get("A_PS"), "0.50");
  EXPECT_EQ(whole.get("disp"), "{'A': 1, 'B': '2'}");
  // Names match exactly.
  EXPECT_EQ(whole.get("DISP"), "");
}

TEST(TextObject, LenientForms) {
  struct Case {
    const char* text;
    const char* name;
    const char* value;
  };
  // A blank separates members as a comma does, a bracket inside quotes does not close anything, an
  // escaped quote does not end a string, and the later of two equal names wins.
  const Case cases[] = {
      {"{a: 1 b: 2}", "b", "2"},
      {"{'a': 1}", "a", "1"},
      {"{\"a\":\"x y\",\"b\":[1]}", "a", "\"x y\""},
      {"{l: [1, 2, {'x': ']'}], z: 3}", "l", "[1, 2, {'x': ']'}]"},
      {"{l: [1, 2, {'x': ']'}], z: 3}", "z", "3"},
      {"{q: 'a\\'b', r: 1}", "q", "'a\\'b'"},
      {"{a: 1, a: 2}", "a", "2"},
      {"{a: , b: 1}", "a", ""},
      {"{a: , b: 1}", "b", "1"},
      {"{\ta\t:\n7\n}", "a", "7"},
      {"{a: x}", "a", "x"},
      {"{o: {p: '}'}}", "o", "{p: '}'}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    MonTextObject object(c.text);
    EXPECT_EQ(object.get(c.name), c.value);
  }
}

TEST(TextObject, EmptyMemberHasNoMembers) {
  MonTextObject whole("{a: 1}");
  // member accepts the empty text of a missing name and yields an object without members, whereas
  // the constructor throws on an empty text.
  MonTextObject none = MonTextObject::member(whole.get("missing"));
  EXPECT_EQ(none.get("a"), "");
  MonTextObject empty("{}");
  EXPECT_EQ(empty.get("a"), "");
}

std::string error_of(const std::string& text, const char* lookup = "a") {
  try {
    MonTextObject object(text);
    // The second parse matters for "{a: 5}": the outer object is well formed and only reading its
    // value as an object fails.
    MonTextObject::member(object.get(lookup)).get("x");
  } catch (const MonTextError& e) {
    return e.what();
  }
  return "";
}

TEST(TextObject, Errors) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"", "expected {...}"},
      {"a: 1", "expected {...}"},
      {"{a: 1", "expected {...}"},
      {"{a}", "expected ':'"},
      {"{: 1}", "expected ':'"},
      {"{'a: 1}", "param name malformed"},
      {"{\"a': 1}", "param name malformed"},
      {"{'': 1}", "param name empty"},
      {"{a: 1, \"\": 1}", "param name empty"},
      {"{a: 'x}", "expected closing quote '"},
      {"{a: \"x}", "expected closing quote \""},
      {"{a: {b: 'x}}", "expected closing quote '"},
      {"{a: {b: 1}", "expected closing }"},
      {"{a: [1, 2}", "expected closing ]"},
      {"{a: 5}", "expected {...}"},  // a member that is not an object
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of(c.text), c.error);
  }
}

TEST(TextObject, MembersBeforeAnErrorStay) {
  MonTextObject::Entries entries;
  // parse takes the text without its outer braces and fills the caller's entries as it goes, so a
  // and b are already stored when c turns out to have no colon.
  EXPECT_THROW(MonTextObject::parse("a: 1, b: 2, c", entries), MonTextError);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries["b"], "2");
}

TEST(TextObject, Helpers) {
  EXPECT_EQ(mon_text_trim(" \t\r\nx y\n"), "x y");
  EXPECT_EQ(mon_text_trim("\v x"), "\v x");  // only the four blanks count
  EXPECT_EQ(mon_text_strip_braces("[1]", '[', ']'), "1");
  // The search starts at the opening quote in position 0, passes the escaped one at 3 and returns
  // the closing one at 5.
  EXPECT_EQ(mon_text_find_quote("'a\\'b'", '\''), 5u);
  EXPECT_EQ(mon_text_find_quote("'abc", '\''), MonTextRange::npos);
  // Two opening braces against one closing give no match. In the next check the outer pair
  // balances before the d, which is left off.
  EXPECT_FALSE(mon_text_match_brackets("{a{b}", '{', '}'));
  EXPECT_EQ(*mon_text_match_brackets("{a{b}c}d", '{', '}'), "{a{b}c}");
}

}  // namespace
