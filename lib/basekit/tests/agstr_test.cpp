// AGStr: the edge cases of construction, editing, searching, comparison, formatting, parsing and
// wildcard matching.
#include <basekit/agstr.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>

namespace {

std::string bytes(const AGStr& s) { return std::string(s.GetChar(), s.GetLength()); }

TEST(AgstrBasics, EmptyFormsAndComparisons) {
  AGStr none, blank("");
  EXPECT_TRUE(none.IsEmpty());
  EXPECT_TRUE(blank.IsEmpty());
  EXPECT_EQ(blank.GetLength(), 0u);
  EXPECT_FALSE(none == "") << "a null buffer differs from the empty text";
  EXPECT_TRUE(none == nullptr);
  EXPECT_TRUE(blank != "") << "an assigned empty text is still empty for the comparison";
  EXPECT_TRUE(AGStr("a") != nullptr);
  EXPECT_TRUE(AGStr("abc") == "abc");
  EXPECT_EQ(AGStr("abc").CompareNoCase("ABC"), 0);
  EXPECT_EQ(none.CompareNoCase(nullptr), 0);
  EXPECT_EQ(none.CompareNoCase("abc"), 1);
  EXPECT_LT(AGStr("abc").CompareNoCase("ABD"), 0);
  AGStr copy;
  copy = none;
  EXPECT_TRUE(copy.IsEmpty());
  EXPECT_NE(copy.GetChar(), none.GetChar()) << "assigning a null-buffer string gives a buffer of its own";
  copy = "x";
  AGStr& self = copy;  // self-assignment through a reference, which compilers do not flag
  copy = self;
  EXPECT_TRUE(copy == "x");
  EXPECT_STREQ(static_cast<const char*>(none), "");
}

TEST(AgstrBasics, LengthBufferAndIndexing) {
  AGStr counted("ab", 4);
  EXPECT_EQ(counted.GetLength(), 4u);
  EXPECT_EQ(bytes(counted), std::string("ab\0\0", 4));
  EXPECT_TRUE(AGStr("ab", 0).IsEmpty());

  AGStr s("ab");
  char& last = s[5];
  EXPECT_EQ(bytes(s), "ab    ");
  EXPECT_EQ(&last, s.GetChar() + 5);
  const AGStr c("ab");
  EXPECT_EQ(c[2], '\0');
  EXPECT_EQ(c[9], '\0');
  const AGStr none;
  EXPECT_EQ(none[0], '\0');

  AGStr g("abcdef");
  g.GetBufferSetLength(4);
  EXPECT_EQ(bytes(g), "abcd");
  AGStr h("ab");
  h.GetBufferSetLength(4);
  EXPECT_EQ(bytes(h), "ab  ");
  EXPECT_EQ(h.GetBufferSetLength(0), nullptr);
  std::strcpy(h.GetBufferSetLength(10), "xyz");
  h.SetLengthByBuffer();
  EXPECT_EQ(bytes(h), "xyz");
}

// A length or index whose terminator cannot be counted (such as a failed Find's -1 used as an index) raises the
// allocation error and leaves the text as it was.
TEST(AgstrBasics, HugeSizesRaiseTheAllocationError) {
  AGStr s("abc");
  EXPECT_THROW(s[static_cast<size_t>(s.Find('x'))] = 'Z', std::bad_alloc);
  EXPECT_THROW(s.GetBufferSetLength(SIZE_MAX), std::bad_alloc);
  EXPECT_STREQ(s.GetChar(), "abc");
  EXPECT_THROW(AGStr("ab", SIZE_MAX), std::bad_alloc);
}

TEST(AgstrEditing, Table) {
  struct Case {
    const char* what;
    std::string (*run)(int& result);
    std::string text;
    int result;
  } cases[] = {
      {"insert text past the end pads",
       [](int& r) {
         AGStr s("ab");
         r = s.Insert(5, "x");
         return bytes(s);
       },
       "ab   x", 6},
      {"insert char",
       [](int& r) {
         AGStr s("ac");
         r = s.Insert(1, 'b');
         return bytes(s);
       },
       "abc", 3},
      {"insert null text",
       [](int& r) {
         AGStr s("ab");
         r = s.Insert(1, static_cast<const char*>(nullptr));
         return bytes(s);
       },
       "ab", 2},
      {"delete cut at the end",
       [](int& r) {
         AGStr s("abc");
         r = s.Delete(1, 100);
         return bytes(s);
       },
       "a", 1},
      {"delete past the end",
       [](int& r) {
         AGStr s("abc");
         r = s.Delete(3, 1);
         return bytes(s);
       },
       "abc", 3},
      {"delete on empty",
       [](int& r) {
         AGStr s;
         r = s.Delete(0, 1);
         return bytes(s);
       },
       "", 0},
      {"replace grows",
       [](int& r) {
         AGStr s("aaa");
         r = s.Replace("a", "aa");
         return bytes(s);
       },
       "aaaaaa", 3},
      {"replace with nothing",
       [](int& r) {
         AGStr s("a-b-c");
         r = s.Replace("-", "");
         return bytes(s);
       },
       "abc", 2},
      {"replace empty old",
       [](int& r) {
         AGStr s("abc");
         r = s.Replace("", "x");
         return bytes(s);
       },
       "abc", 0},
      {"replace char",
       [](int& r) {
         AGStr s("a.b.c");
         r = s.Replace('.', '/');
         return bytes(s);
       },
       "a/b/c", 2},
      {"remove char",
       [](int& r) {
         AGStr s("banana");
         r = s.Remove('a');
         return bytes(s);
       },
       "bnn", 3},
      {"remove text",
       [](int& r) {
         AGStr s("banana");
         r = s.Remove("an");
         return bytes(s);
       },
       "ba", 2},
      {"remove null",
       [](int& r) {
         AGStr s("ab");
         r = s.Remove(static_cast<const char*>(nullptr));
         return bytes(s);
       },
       "ab", 0},
      {"upper",
       [](int& r) {
         AGStr s("aBc1");
         s.MakeUpper();
         r = 0;
         return bytes(s);
       },
       "ABC1", 0},
      {"reverse",
       [](int& r) {
         AGStr s("abc");
         s.MakeReverse();
         r = 0;
         return bytes(s);
       },
       "cba", 0},
      {"self append",
       [](int& r) {
         AGStr s("ab");
         s += s;
         r = 0;
         return bytes(s);
       },
       "abab", 0},
      {"double plus int",
       [](int& r) {
         r = 0;
         return bytes(2.5 + AGStr(1));
       },
       "2.51", 0},
      {"big double",
       [](int& r) {
         r = 0;
         return bytes(AGStr(1e17));
       },
       "1e+17", 0},
      {"unsigned",
       [](int& r) {
         r = 0;
         return bytes(AGStr(4294967295u));
       },
       "4294967295", 0},
      {"negative int",
       [](int& r) {
         AGStr s;
         s = -42;
         r = 0;
         return bytes(s);
       },
       "-42", 0},
      {"text plus",
       [](int& r) {
         r = 0;
         return bytes("x" + AGStr("y") + 'z');
       },
       "xyz", 0},
      {"toStr appends",
       [](int& r) {
         AGStr out("a");
         AGStr("b").toStr(out);
         r = 0;
         return bytes(out);
       },
       "ab", 0},
      {"mid",
       [](int& r) {
         r = 0;
         return bytes(AGStr("abcdef").Mid(2, 3));
       },
       "cde", 0},
      {"mid cut",
       [](int& r) {
         r = 0;
         return bytes(AGStr("abcdef").Mid(4, 10));
       },
       "ef", 0},
      {"mid past",
       [](int& r) {
         r = 0;
         return bytes(AGStr("abc").Mid(5));
       },
       "", 0},
      {"left whole",
       [](int& r) {
         r = 0;
         return bytes(AGStr("abc").Left(9));
       },
       "abc", 0},
      {"right",
       [](int& r) {
         r = 0;
         return bytes(AGStr("abcdef").Right(2));
       },
       "ef", 0},
      {"span including",
       [](int& r) {
         r = 0;
         return bytes(AGStr("112abc").SpanIncluding("12"));
       },
       "112", 0},
      {"span excluding",
       [](int& r) {
         r = 0;
         return bytes(AGStr("key=value").SpanExcluding("="));
       },
       "key", 0},
  };
  for (const Case& c : cases) {
    int result = -99;
    EXPECT_EQ(c.run(result), c.text) << c.what;
    EXPECT_EQ(result, c.result) << c.what;
  }
}

TEST(AgstrSearch, FindAndWildcards) {
  AGStr s("abcabc");
  EXPECT_EQ(s.Find('c'), 2);
  EXPECT_EQ(s.Find('c', 3), 5);
  EXPECT_EQ(AGStr("abc").Find('c', 3), -1);
  EXPECT_EQ(s.Find("ca"), 2);
  EXPECT_EQ(s.Find("bc", 2), 4);
  EXPECT_EQ(s.Find(static_cast<const char*>(nullptr)), -1);
  EXPECT_EQ(s.ReverseFind('a'), 3);
  EXPECT_EQ(AGStr().Find('a'), -1);

  struct {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"*.ini", "lang.ini", true},
      {"*.ini", "lang.ini.bak", false},
      {"*.txt", "a.txt", true},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"*", "anything", true},
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"*??", "a", false},
      {"*??", "ab", true},
      {"a**b", "ab", true},
      {"*a", "banana", true},
      {"*an?", "banana", true},
      {"ABC", "abc", false},
      {"*b?", "abcbd", true},
  };
  for (const auto& c : cases) {
    AGStr text(c.text);
    EXPECT_EQ(text.Search(c.pattern), c.match) << c.pattern << " / " << c.text;
  }
}

TEST(AgstrFormat, GrowsToAnyLength) {
  for (size_t n : {0u, 1u, 63u, 64u, 65u, 200u, 5000u, 100000u}) {
    std::string expected(n, 'q');
    AGStr s("old");
    int written = s.Format("%s", expected.c_str());
    EXPECT_EQ(written, static_cast<int>(n));
    EXPECT_EQ(bytes(s), expected);
    if (n == 0) {
      EXPECT_TRUE(s == nullptr) << "an empty output leaves a null buffer";
    }
  }
  AGStr keep("keep");
  EXPECT_EQ(keep.Format(static_cast<const char*>(nullptr)), 0);
  EXPECT_EQ(bytes(keep), "keep");
  EXPECT_EQ(bytes(TWFormat("%d-%s", 7, "x")), "7-x");
}

// Through the argument-list form, so the format may be any text.
int formatFrom(AGStr& s, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = s.Format(format, args);
  va_end(args);
  return n;
}

TEST(AgstrFormat, OwnTextAsArgumentOrFormat) {
  const struct {
    const char* text;
    bool asFormat;
    const char* expected;
  } cases[] = {
      {"hello", false, "hello world"},
      {"%s world", true, "hi world"},
  };
  for (const auto& c : cases) {
    AGStr s(c.text);
    const int n = c.asFormat ? formatFrom(s, s.GetChar(), "hi") : s.Format("%s world", s.GetChar());
    EXPECT_EQ(n, static_cast<int>(std::strlen(c.expected))) << c.text;
    EXPECT_EQ(bytes(s), c.expected) << c.text;
  }
}

template <class T>
std::string parse(const char* text, T& target) {
  return AGStr(text).GetVar(target) ? "ok" : "fail";
}

TEST(AgstrGetVar, Table) {
  int i = -1;
  EXPECT_EQ(parse(" 42 ", i), "ok");
  EXPECT_EQ(i, 42);
  EXPECT_EQ(parse("42.7", i), "ok");
  EXPECT_EQ(i, 42);
  EXPECT_EQ(parse("-2147483648", i), "ok");
  EXPECT_EQ(i, -2147483647 - 1);
  i = 5;
  EXPECT_EQ(parse("-0", i), "fail");
  EXPECT_EQ(parse("abc", i), "fail");
  EXPECT_EQ(parse("", i), "fail");
  EXPECT_EQ(parse(" \t", i), "fail");
  EXPECT_EQ(parse("2147483648", i), "fail");
  EXPECT_EQ(i, 5) << "a failed range check writes nothing";
  EXPECT_EQ(parse("3.5f", i), "fail");
  EXPECT_EQ(i, 3) << "the number is written before the trailing text fails";

  short s = 0;
  EXPECT_EQ(parse("1e3", s), "ok");
  EXPECT_EQ(s, 1000);
  EXPECT_EQ(parse("32768", s), "fail");
  EXPECT_EQ(parse("-32768", s), "fail");
  EXPECT_EQ(parse("-32767", s), "ok");

  bool b = true;
  EXPECT_EQ(parse("True", b), "fail");
  EXPECT_EQ(parse("0", b), "ok");
  EXPECT_FALSE(b);
  EXPECT_EQ(parse("TRUE", b), "ok");
  EXPECT_TRUE(b);
  EXPECT_EQ(parse("true ", b), "fail");

  float f = 0;
  double d = 0;
  EXPECT_EQ(parse("3.5f", f), "ok");
  EXPECT_EQ(f, 3.5f);
  EXPECT_EQ(parse("3.5F", d), "ok");
  EXPECT_EQ(d, 3.5);
  EXPECT_EQ(parse("1e39", f), "fail");
  EXPECT_EQ(parse("1e39", d), "ok");

  long l = 0;
  unsigned long ul = 0;
  EXPECT_EQ(parse("12L", l), "ok");
  EXPECT_EQ(l, 12);
  EXPECT_EQ(parse("4294967296", l), "fail") << "long keeps the 32-bit range";
  EXPECT_EQ(parse("4294967295", ul), "ok");
  EXPECT_EQ(ul, 4294967295ul);
  EXPECT_EQ(parse("4294967296", ul), "fail");
  EXPECT_EQ(parse("-1", ul), "fail");

  unsigned char uc = 0;
  unsigned short us = 0;
  unsigned int ui = 0;
  char c = 0;
  EXPECT_EQ(parse("255", uc), "ok");
  EXPECT_EQ(parse("256", uc), "fail");
  EXPECT_EQ(parse("65535", us), "ok");
  EXPECT_EQ(parse("-5", ui), "fail");
  EXPECT_EQ(parse("-128", c), "ok");
  EXPECT_EQ(c, -128);
  EXPECT_EQ(parse("128", c), "fail");
  EXPECT_FALSE(AGStr().GetVar(i));
}

// A derived class changes matching through the virtual slots.
class CaseBlindStr : public AGStr {
public:
  using AGStr::AGStr;
  bool Match(const char* pattern, const char* text) override {
    AGStr p(pattern), t(text);
    p.MakeLower();
    t.MakeLower();
    return AGStr::Match(p, t);
  }
};

TEST(AgstrVirtual, SearchUsesTheDerivedMatch) {
  CaseBlindStr s("LANG.INI");
  EXPECT_TRUE(s.Search("*.ini"));
  EXPECT_FALSE(AGStr("LANG.INI").Search("*.ini"));
}

}  // namespace
