#include <basecore/chartables.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct Range {
  const char* begin;
  const char* end;
};
Range r(const char* s) { return {s, s ? s + std::strlen(s) : nullptr}; }

TEST(CharTables, ClassesAndAsciiCase) {
  EXPECT_TRUE(chr_tables_prepare_done);
  for (int c : {9, 10, 13, 32}) EXPECT_EQ(chr_types_table_ascii[c], 'W') << c;
  for (int c = '0'; c <= '9'; ++c) EXPECT_EQ(chr_types_table_ascii[c], 'D');
  EXPECT_EQ(chr_types_table_ascii[int('a')], 'L');
  EXPECT_EQ(chr_types_table_ascii[int('Z')], 'U');
  EXPECT_EQ(chr_types_table_ascii[int('_')], '.');
  EXPECT_EQ(chr_upper_table_ascii[int('q')], 'Q');
  EXPECT_EQ(chr_lower_table_ascii[int('Q')], 'q');
  EXPECT_EQ(chr_upper_table_utf16[0x0436], 0x0416);  // ж -> Ж
  EXPECT_EQ(chr_lower_table_utf16[0x0401], 0x0451);  // Ё -> ё
  EXPECT_EQ(chr_upper_table_utf16[0xD800], 0xD800);
  chr_tables_prepare();  // harmless again
  EXPECT_EQ(chr_upper_table_ascii[int('q')], 'Q');
}

TEST(CharTables, SharedConstants) {
  EXPECT_STREQ(empty_string, "");
  EXPECT_EQ(empty_string16[0], 0);
  EXPECT_TRUE(std_null_string.empty());
  ASSERT_NE(RB_TREE_NIL_VOID, nullptr);
  struct Node {
    void* l;
    void* r;
    void* p;
    unsigned char b0, b1;
  };
  const Node* nil = static_cast<const Node*>(RB_TREE_NIL_VOID);
  EXPECT_EQ(nil->l, nullptr);
  EXPECT_EQ(nil->r, nullptr);
  EXPECT_EQ(nil->p, nullptr);
  EXPECT_EQ(nil->b0, 0);
  EXPECT_EQ(nil->b1, 1);
}

TEST(ByteStrings, Comparisons) {
  EXPECT_EQ(strcmp0(nullptr, ""), 0);
  EXPECT_EQ(strcmp0("a", nullptr), 1);
  EXPECT_EQ(strcmp0("\xC3", "z"), 1);
  EXPECT_EQ(strcmp0("abc", "abd"), -1);
  EXPECT_EQ(strcmp0("abc", "abc"), 0);

  EXPECT_LT(strcompare("ab", 2, "abc", 3), 0);
  EXPECT_EQ(strcompare(nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(strcompare("\xC3", 1, "z", 1), 1);
  EXPECT_EQ(strcompare("abz", 3, "aba", 3), 1);
  EXPECT_EQ(strcompare("abc", 3, "ab", 2), 1);

  EXPECT_TRUE(streq(nullptr, 0, "x", 0));
  EXPECT_TRUE(streq("abc", 3, "abc", 3));
  EXPECT_FALSE(streq("abc", 3, "abd", 3));
  EXPECT_FALSE(streq("ab", 2, "abc", 3));

  const char* empty = "";
  EXPECT_EQ(strcmp_i_ascii(nullptr, nullptr, empty, empty), 0);
  EXPECT_EQ(strcmp_i_ascii(nullptr, nullptr, r("x").begin, r("x").end), -1);
  struct Case {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {
      {"ABC", "abd", -1}, {"a", "B", 1},    {"A", "B", -1}, {"abc", "ABC", 0},
      {"ab", "ABC", -1},  {"abc", "AB", 1}, {"x", "", 1},   {"", "", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(strcmp_i_ascii(r(c.a).begin, r(c.a).end, r(c.b).begin, r(c.b).end), c.expected) << c.a << " " << c.b;
    EXPECT_EQ(strcmp_i_ascii(c.a, c.b), c.expected) << c.a << " " << c.b;
  }
  EXPECT_EQ(strcmp_i_ascii(nullptr, "a"), -1);
  EXPECT_TRUE(streq_i_ascii("HeLLo", 5, "hello", 5));
  EXPECT_FALSE(streq_i_ascii("hello", 5, "hell", 4));
  EXPECT_FALSE(streq_i_ascii("hellp", 5, "hello", 5));
}

TEST(ByteStrings, Search) {
  const char* abc = "abc";
  EXPECT_EQ(strfind(abc, 3, "", 0), abc + 3);
  EXPECT_EQ(strfind(abc, 3, nullptr, 0), abc + 3);
  EXPECT_EQ(strfind(nullptr, 0, "x", 1), nullptr);
  EXPECT_EQ(strfind(abc, 0, "x", 1), nullptr);
  EXPECT_EQ(strfind(abc, 3, "bc", 2), abc + 1);
  EXPECT_EQ(strfind(abc, 3, "abcd", 4), nullptr);
  EXPECT_EQ(strfind(abc, 3, "c", 1), abc + 2);
  EXPECT_EQ(strfind(abc, 3, "cb", 2), nullptr);
  const char* hay = "aabaabab";
  EXPECT_EQ(strfind(hay, 8, "abab", 4), hay + 4);
  EXPECT_EQ(strfind(abc, 3, 'c'), abc + 2);
  EXPECT_EQ(strfind(abc, 0, 'a'), nullptr);
  EXPECT_EQ(strfind(abc, 2, 'c'), nullptr);

  const char* mixed = "Hello World";
  EXPECT_EQ(strfind_i_ascii(mixed, 11, "WORLD", 5), mixed + 6);
  EXPECT_EQ(strfind_i_ascii(mixed, 11, "o", 1), mixed + 4);
  EXPECT_EQ(strfind_i_ascii(mixed, 11, "", 0), mixed + 11);
  EXPECT_EQ(strfind_i_ascii(mixed, 11, "worlds", 6), nullptr);
  EXPECT_EQ(strfind_i_ascii(mixed, mixed + 11, 'w'), mixed + 6);
  EXPECT_EQ(strfind_i_ascii(mixed, mixed + 11, 'q'), nullptr);

  const char* path = "a/b/c.d";
  EXPECT_EQ(strbchr(path, path + 7, '/'), path + 3);
  EXPECT_EQ(strbchr(path, path + 7, 'x'), nullptr);

  struct Item {
    const char* text;
    size_t item_offset;
  } items[] = {{"C:file", 2}, {"name", 0}, {"a/b\\c", 4}, {"dir/", 4}};
  for (const Item& i : items)
    EXPECT_EQ(strfind_last_path_item(r(i.text).begin, r(i.text).end), i.text + i.item_offset) << i.text;

  struct Ext {
    const char* text;
    size_t ext_offset;  // strlen means "no extension"
  } exts[] = {{"archive.tar.gz", 12}, {"C:\\dir.x\\file", 13}, {"dir.d/file", 10}, {".profile", 1}, {"noext", 5}};
  for (const Ext& e : exts)
    EXPECT_EQ(strfind_last_extension(r(e.text).begin, r(e.text).end), e.text + e.ext_offset) << e.text;
}

TEST(ByteStrings, CopyAndConcatenation) {
  char one[1] = {'x'};
  strzcpy(one, 1, "abc");
  EXPECT_EQ(one[0], 0);
  char buf[6];
  std::memset(buf, 'x', sizeof buf);
  strzcpy(buf, sizeof buf, "ab");
  EXPECT_EQ(std::memcmp(buf, "ab\0\0\0\0", 6), 0);
  strzcpy(buf, sizeof buf, "abcdefgh");
  EXPECT_STREQ(buf, "abcde");

  EXPECT_EQ(strnew(nullptr, 5), nullptr);
  char* copy = strnew("abcdef", 3);
  EXPECT_STREQ(copy, "abc");
  stradd(copy, 3, "XY", 2);
  EXPECT_STREQ(copy, "abcXY");
  stradd(copy, 5, nullptr, 4);
  EXPECT_STREQ(copy, "abcXY");
  delete[] copy;
  char* fresh = nullptr;
  stradd(fresh, 0, "hi", 2);
  EXPECT_STREQ(fresh, "hi");
  delete[] fresh;

  char16_t* w = strnew16(u"Жук", 2);
  EXPECT_EQ(std::u16string(w), u"Жу");
  delete[] w;
  EXPECT_EQ(strnew16(static_cast<const char16_t*>(nullptr), 1), nullptr);
}

TEST(ByteStrings, CaseInPlace) {
  char text[] = "MiXeD 123";
  strlw_ascii(text, text + 9);
  EXPECT_STREQ(text, "mixed 123");
  strup_ascii(text, text + 5);
  EXPECT_STREQ(text, "MIXED 123");
  strlw_ascii(text + 5, text);  // end before begin: nothing
  EXPECT_STREQ(text, "MIXED 123");

  char16_t w[] = u"Жук Ёж";
  strup_utf16(w, w + 6);
  EXPECT_EQ(std::u16string(w), u"ЖУК ЁЖ");
  strlw_utf16(w, w + 6);
  EXPECT_EQ(std::u16string(w), u"жук ёж");
}

TEST(MemoryRecommend, GrowthTable) {
  struct Case {
    int64_t n;
    int expected;
  } cases[] = {
      {0, 16},        {1, 16},         {16, 16},         {17, 256},          {256, 256},
      {257, 512},     {4095, 4096},    {4096, 4096},     {5000, 8192},       {65535, 65536},
      {65536, 65536}, {65537, 131072}, {100000, 131072}, {1 << 30, 1 << 30}, {(1 << 29) + 1, 1 << 30},
  };
  for (const Case& c : cases) EXPECT_EQ(memory_recommend(c.n), c.expected) << c.n;
  EXPECT_LT(memory_recommend(1073741825), 0);
  EXPECT_LT(memory_recommend(int64_t{1} << 40), 0);
  EXPECT_LT(memory_recommend(-1), 0);
  // Every result holds n.
  for (int64_t n = 0; n <= 300000; n += 97) EXPECT_GE(memory_recommend(n), n);
}

}  // namespace
