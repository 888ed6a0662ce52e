#include <basecore/utf8.h>
#include <basecore/vectors.h>

#include <gtest/gtest.h>

#include <clocale>

namespace {

TEST(Utf8Args, CopiesEveryArgumentUpToTheNullEntry) {
  char a[] = "a";
  char empty[] = "";
  char cyr[] = "\xD0\x96\xF0\x9F\x98\x80";  // a four-byte character survives
  char* argv[] = {a, empty, cyr, nullptr};
  StringVector list;
  list.append("stale");
  char** items = utf8args(99, argv, list);
  ASSERT_EQ(list.getCount(), 3);
  EXPECT_EQ(items, list.getData());
  EXPECT_STREQ(items[0], "a");
  ASSERT_NE(items[1], nullptr);
  EXPECT_STREQ(items[1], "");
  EXPECT_NE(items[1], empty);  // a text of the list's own
  EXPECT_STREQ(items[2], cyr);
}

TEST(Utf8Args, ConvertsFromALegacyCharacterSet) {
  const char* old = setlocale(LC_CTYPE, nullptr);
  std::string saved = old ? old : "C";
  // Under "C" the set is ASCII: bytes above 0x7F cannot convert and are copied as they are.
  setlocale(LC_CTYPE, "C");
  char raw[] = "x\xE9y";
  char* argv[] = {raw, nullptr};
  StringVector list;
  char** items = utf8args(1, argv, list);
  EXPECT_STREQ(items[0], "x\xE9y");
  char ascii[] = "plain";
  char* argv2[] = {ascii, nullptr};
  items = utf8args(1, argv2, list);
  ASSERT_EQ(list.getCount(), 1);
  EXPECT_STREQ(items[0], "plain");
  setlocale(LC_CTYPE, saved.c_str());
}

}  // namespace
