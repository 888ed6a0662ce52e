// ChArr, ChArr16 and CharVector: null/empty states, comparison family, conversions, growth.
#include <basecore/charr.h>
#include <basecore/chartables.h>
#include <basecore/vectors.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <string>

TEST(ChArr, NullAndEmptyStates) {
  ChArr a;
  EXPECT_EQ(a.len(), 0);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.asCharPtr(), empty_string);
  EXPECT_EQ(a(), empty_string);
  EXPECT_EQ(a.end(), nullptr);
  EXPECT_TRUE(a == "");
  EXPECT_TRUE(a == static_cast<const char*>(nullptr));
  EXPECT_EQ(a.compare_i_ascii("x"), -1);
  EXPECT_EQ(ChArr(static_cast<const char*>(nullptr)).steal(), nullptr);
  ChArr e("");
  char* stolen = e.steal();
  ASSERT_NE(stolen, nullptr);  // the empty text is not null
  EXPECT_EQ(stolen[0], 0);
  delete[] stolen;
  ChArr s(std::string{});
  char* p = s.steal();
  EXPECT_NE(p, nullptr);  // a std::string source is never null
  delete[] p;
}

TEST(ChArr, ComparisonFamily) {
  ChArr abc("abc");
  const char* abd = "abd";
  std::string sabd = "abd";
  EXPECT_EQ(abc.compare("abd"), -1);
  EXPECT_EQ(abc.compare(abd, abd + 3), -1);
  EXPECT_EQ(abc.compare(abd, 3), -1);
  EXPECT_EQ(abc.compare(sabd), -1);
  EXPECT_EQ(abc.compare(ChPair(abd)), -1);
  EXPECT_EQ(abc.compare(ChArr("ab")), 1);
  EXPECT_FALSE(abc.equal("abc", 2));
  EXPECT_TRUE(abc.equal("abcd", 3));
  EXPECT_TRUE(abc.equal_i_ascii("ABC"));
  EXPECT_FALSE(abc.equal_i_ascii("ABCD"));
  // The raw bytes of the first differing pair decide: 'a' > 'B', 'A' < 'b'.
  EXPECT_EQ(ChArr("a").compare_i_ascii("B"), 1);
  EXPECT_EQ(ChArr("A").compare_i_ascii(std::string("b")), -1);
  EXPECT_EQ(ChArr("ABC").compare_i_ascii(ChPair("abd")), -1);
  EXPECT_EQ(ChArr("\xC3\xA9").compare("z"), 1);  // unsigned bytes
  EXPECT_TRUE(ChArr("Жук").equal_i_utf8("жУК"));
  EXPECT_EQ(ChArr("Жук").compare_i_utf8(ChPair("жУК")), 0);
  EXPECT_TRUE(abc < "abd");
  EXPECT_TRUE(abc >= std::string("abc"));
  EXPECT_TRUE(abc != ChArr("abd"));
  EXPECT_TRUE("abc" == abc);
}

TEST(ChArr, AppendInsertAndOwnership) {
  ChArr a;
  a += static_cast<const char*>(nullptr);
  EXPECT_EQ(a.steal(), nullptr);
  a += "a";
  EXPECT_STREQ(a(), "a");
  a += a;  // appending itself
  EXPECT_STREQ(a(), "aa");
  a += std::string("b\0c", 3);  // up to the first NUL
  EXPECT_STREQ(a(), "aab");
  ChArr yz("yz");
  yz.insert("x");
  EXPECT_STREQ(yz(), "xyz");
  yz.insert("");
  EXPECT_STREQ(yz(), "xyz");
  ChArr n;
  n.insert("q");
  EXPECT_STREQ(n(), "q");

  ChArr self("keep");
  self = self.asCharPtr();  // same pointer: nothing happens
  EXPECT_STREQ(self(), "keep");
  self.assign(self.asCharPtr() + 1, 2);  // a source inside the own text
  EXPECT_STREQ(self(), "ee");
  self = static_cast<const char*>(nullptr);
  EXPECT_EQ(self.steal(), nullptr);

  ChArr from("moved");
  ChArr to("old");
  to.stealFrom(from);
  EXPECT_STREQ(to(), "moved");
  EXPECT_EQ(from.steal(), nullptr);
  to.stealFrom(to);
  EXPECT_STREQ(to(), "moved");
  CharVector cv("vec");
  to.stealFrom(cv);
  EXPECT_STREQ(to(), "vec");
  EXPECT_TRUE(cv.isNull());
  EXPECT_EQ(cv.len(), 0);

  ChArr up("MiXeD 1");
  up.lw_ascii();
  EXPECT_STREQ(up(), "mixed 1");
  up.up_ascii();
  EXPECT_STREQ(up(), "MIXED 1");
}

TEST(ChArr, FormatKeepsAtMost4096Bytes) {
  ChArr a;
  a.format("%d-%s", 7, "x");
  EXPECT_STREQ(a(), "7-x");
  std::string big(5000, 'z');
  a.format("%s", big.c_str());
  EXPECT_EQ(a.len(), 4096);
  a.format("%s", "");
  EXPECT_EQ(a.len(), 0);
  char* p = a.steal();
  EXPECT_NE(p, nullptr);  // an empty result is not null
  delete[] p;
}

TEST(ChArr, WinErrorUsesSystemTexts) {
  ChArr a("previous");
  a.winerror(ENOENT);
  EXPECT_STREQ(a(), strerror(ENOENT));
  EXPECT_NE(a(), empty_string);
  a.winerror(EACCES, "somemodule");  // module names have no tables here
  EXPECT_STREQ(a(), strerror(EACCES));
  a.winerror(999999);  // no such error: null
  EXPECT_EQ(a.steal(), nullptr);
  a.winerror(0xFFFFFFFFu);
  EXPECT_EQ(a.steal(), nullptr);
}

TEST(ChArr, Utf16Conversions) {
  const char16_t* w = u"Ж1é";
  ChArr a(w);
  EXPECT_STREQ(a(), "Ж1é");
  ChArr b(std::u16string(u"ab"));
  EXPECT_STREQ(b(), "ab");
  ChArr c(w, w + 1);
  EXPECT_STREQ(c(), "Ж");
  c.assign(w + 1, 1);
  EXPECT_STREQ(c(), "1");
  EXPECT_EQ(ChArr(static_cast<const char16_t*>(nullptr)).steal(), nullptr);

  ChArr16 u("Ж1");
  EXPECT_EQ(u.len(), 2);
  EXPECT_EQ(u()[0], 0x0416);
  EXPECT_EQ(u()[1], u'1');
  EXPECT_EQ(u()[2], 0);
  EXPECT_EQ(ChArr(u), ChArr("Ж1"));
  ChArr16 n;
  EXPECT_EQ(n.len(), 0);
  EXPECT_EQ(n.asCharPtr(), empty_string16);
  EXPECT_EQ(n.end(), nullptr);
  EXPECT_EQ(ChArr(n).steal(), nullptr);
  n = std::u16string(u"xy");
  EXPECT_EQ(n.len(), 2);
  n = std::string("q\0r", 3);
  EXPECT_EQ(n.len(), 1);
  ChArr16 copy(n);
  EXPECT_EQ(copy.len(), 1);
  copy.assign(copy.asCharPtr(), 1);  // same pointer: nothing happens
  EXPECT_EQ(copy.len(), 1);
  copy = static_cast<const char16_t*>(nullptr);
  EXPECT_EQ(copy.steal(), nullptr);
  ChArr16 fromPair(ChPair("abc", 2));
  EXPECT_EQ(fromPair.len(), 2);
}

// Differential check against glibc's CP1251 converter; 0x98 (undefined there) becomes a space.
TEST(ChArr, Assign1251MatchesIconv) {
  iconv_t cd = iconv_open("UTF-8", "CP1251");
  ASSERT_NE(cd, iconv_t(-1));
  for (int byte = 1; byte < 256; ++byte) {
    char in[1] = {char(byte)};
    ChArr a;
    a.assign1251(in, 1);
    std::string expected;
    if (byte == 0x98) {
      expected = " ";
    } else {
      char out[8] = {};
      char* ip = in;
      char* op = out;
      size_t il = 1, ol = sizeof out;
      ASSERT_NE(iconv(cd, &ip, &il, &op, &ol), size_t(-1)) << byte;
      expected.assign(out, size_t(op - out));
    }
    EXPECT_EQ(std::string(a()), expected) << "byte " << byte;
  }
  iconv_close(cd);
  ChArr a;
  a.assign1251("\xC0\x98", 2);
  EXPECT_STREQ(a(), "\xD0\x90 ");
  a.assign1251(nullptr, 0);
  char* p = a.steal();
  ASSERT_NE(p, nullptr);  // never null afterwards
  EXPECT_EQ(p[0], 0);
  delete[] p;
}

TEST(CharVector, ConstructionAndAssignment) {
  EXPECT_TRUE(CharVector("").isNull());
  EXPECT_TRUE(CharVector(static_cast<const char*>(nullptr)).isNull());
  CharVector a("abc");
  EXPECT_EQ(a.len(), 3);
  EXPECT_STREQ(static_cast<const char*>(a), "abc");
  CharVector copy(a);
  EXPECT_EQ(copy, a);
  CharVector empty;
  EXPECT_EQ(static_cast<const char*>(empty), nullptr);
  EXPECT_EQ(empty(), empty_string);
  EXPECT_EQ(empty.std(), "");
  copy = empty;
  EXPECT_TRUE(copy.isNull());
  copy = "xyz";
  CharVector& alias = copy;  // self-assignment, spelled so that compilers do not flag it
  copy = alias;
  EXPECT_EQ(copy.std(), "xyz");
  const char* same = copy;
  copy.assign(same, size_t(3));  // same pointer and length: nothing
  EXPECT_EQ(static_cast<const char*>(copy), same);
  copy.assign("qrs", size_t(3));  // same length: copied over the old bytes
  EXPECT_EQ(static_cast<const char*>(copy), same);
  EXPECT_EQ(copy.std(), "qrs");
  const char* ab = "ab";
  copy.assign(ab, ab + 2);
  EXPECT_EQ(copy.std(), "ab");
  ChPair slice = copy;
  EXPECT_EQ(slice.len(), 2);
  SimpleVector<char> chars;
  chars.append('h');
  chars.append('i');
  CharVector fromChars(chars);
  EXPECT_EQ(fromChars.std(), "hi");
  EXPECT_EQ(fromChars.compare(chars), 0);
}

TEST(CharVector, TruncateCutPrepare) {
  CharVector a("abc");
  a.truncate();
  EXPECT_EQ(a.len(), 0);
  EXPECT_FALSE(a.isNull());
  EXPECT_EQ(static_cast<const char*>(a)[0], 0);
  CharVector b("abcdef");
  b.cutTo(2);
  EXPECT_EQ(b.std(), "ab");
  b.cutTo(5);
  EXPECT_EQ(b.std(), "ab");
  b.cutTo(-1);
  EXPECT_EQ(b.std(), "ab");

  CharVector c("abcd");  // capacity 5
  char* p = c.prepare(10);
  EXPECT_EQ(c.len(), 10);
  EXPECT_EQ(p[10], 0);
  EXPECT_EQ(c.prepare(0), p);
  EXPECT_THROW(c.prepare(-1), std::bad_alloc);
}

TEST(CharVector, InsertAndRemove) {
  for (bool roomy : {false, true}) {
    CharVector v("abc");
    if (roomy) {
      v.append("0123456789", size_t(10));
      v.cutTo(3);
    }
    char* gap = v.insert(1, 2);
    ASSERT_NE(gap, nullptr);
    gap[0] = 'X';
    gap[1] = 'Y';
    EXPECT_EQ(v.std(), "aXYbc") << roomy;
    EXPECT_EQ(static_cast<const char*>(v)[5], 0);
  }
  CharVector v("abc");
  EXPECT_EQ(v.insert(1, 0), nullptr);
  EXPECT_EQ(v.insert(-1, 2), nullptr);
  EXPECT_EQ(v.insert(4, 2), nullptr);
  EXPECT_NE(v.insert(3, 1), nullptr);  // at the end
  CharVector r("abc");
  r.remove(1, 5);
  EXPECT_EQ(r.std(), "abc");
  r.remove(-1, 1);
  EXPECT_EQ(r.std(), "abc");
  r.remove(1, 1);
  EXPECT_EQ(r.std(), "ac");
  r.remove(0, 2);
  EXPECT_TRUE(r.isNull());
  CharVector whole("abc");
  whole.remove(0, 3);
  EXPECT_TRUE(whole.isNull());
}

TEST(CharVector, GrowthFollowsMemoryRecommend) {
  CharVector v;
  // A new buffer shows as a new data pointer.
  const char* last = nullptr;
  std::vector<int> movesAt;
  for (int i = 0; i < 1100; ++i) {
    v.append('x');
    const char* now = v;
    if (now != last) movesAt.push_back(v.len());
    last = now;
  }
  // New buffers at lengths 1 (16), 16 (256), 256 (512), 512 (1024), 1024 (2048).
  EXPECT_EQ(movesAt, (std::vector<int>{1, 16, 256, 512, 1024}));
}

TEST(CharVector, AppendFormsAndComparison) {
  CharVector v;
  v << "ab" << 'c' << std::string("de") << ChArr("f") << ChPair("gh", 1) << CharVector("i");
  v += static_cast<const char*>(nullptr);
  const char* jk = "jk";
  v.append(jk, jk + 2);
  EXPECT_EQ(v.std(), "abcdefgijk");
  v.append(static_cast<const char*>(v), size_t(v.len()));  // appending itself
  EXPECT_EQ(v.std(), "abcdefgijkabcdefgijk");
  CharVector a("ab");
  EXPECT_LT(a.compare("abc"), 0);
  EXPECT_GT(a.compare(ChArr("aa")), 0);
  EXPECT_EQ(a.compare("abz", size_t(2)), 0);
  EXPECT_TRUE(a == "ab");
  EXPECT_TRUE(a != std::string("abc"));
  EXPECT_TRUE(a < ChPair("b"));
  EXPECT_TRUE(CharVector() == "");
  char* stolen = a.steal();
  EXPECT_STREQ(stolen, "ab");
  delete[] stolen;
  EXPECT_TRUE(a.isNull());
}
