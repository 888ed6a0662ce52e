// SimpleVector, ArrayVector, StringVector and StructVector: growth, editing, ownership, search.
#include <basecore/vectors.h>
#include <basecore/chartables.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<int> contents(const SimpleVector<char>& v) {
  std::vector<int> out;
  for (int i = 0; i < v.getCount(); ++i) out.push_back(v[i]);
  return out;
}

SimpleVector<char> make(std::initializer_list<char> items) {
  SimpleVector<char> v;
  for (char c : items) v.append(c);
  return v;
}

std::vector<std::string> texts(const StringVector& v) {
  std::vector<std::string> out;
  for (int i = 0; i < v.getCount(); ++i) out.push_back(v[i] ? v[i] : "<null>");
  return out;
}

int compare_chars(const void* a, const void* b) { return *static_cast<const char*>(a) - *static_cast<const char*>(b); }

}  // namespace

// Capacity is observed through data-pointer changes (a new array on every growth).
TEST(SimpleVector, GrowthFollowsMemoryRecommend) {
  SimpleVector<char*> v;
  std::vector<int> growsAt;
  char** last = nullptr;
  for (int i = 1; i <= 1100; ++i) {
    v.append(nullptr);
    if (v.getData() != last) growsAt.push_back(i);
    last = v.getData();
  }
  EXPECT_EQ(growsAt, (std::vector<int>{1, 17, 257, 513, 1025}));

  SimpleVector<char> full;
  for (int i = 0; i < 16; ++i) full.append(char(i));
  SimpleVector<char> copy(full);  // capacity == count
  char* before = copy.getData();
  copy.append(1);
  EXPECT_NE(copy.getData(), before);
  // 17 elements in a capacity-256 array: 239 more appends do not move it.
  before = copy.getData();
  for (int i = 0; i < 239; ++i) copy.append(0);
  EXPECT_EQ(copy.getData(), before);
  copy.append(0);
  EXPECT_NE(copy.getData(), before);
  EXPECT_EQ(copy.getAllocateCount(), copy.getCount());
}

TEST(SimpleVector, InsertRemoveMove) {
  SimpleVector<char> v = make({0, 1, 2, 3, 4});
  v.insert(5, 5);
  v.insert(7, 9);
  v.insert(-1, 9);
  EXPECT_EQ(contents(v), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  v.remove(5);
  v.remove(5);
  v.removeRange(2, 2);
  EXPECT_EQ(contents(v), (std::vector<int>{0, 1, 2, 3, 4}));
  v.removeRange(1, 3);
  EXPECT_EQ(contents(v), (std::vector<int>{0, 3, 4}));
  v.removeRange(-1, 2);
  v.removeRange(3, 4);
  v.removeRange(1, 9);  // beyond count: nothing
  EXPECT_EQ(contents(v), (std::vector<int>{0, 3, 4}));

  SimpleVector<char> other = make({7, 8});
  SimpleVector<char> src = make({1, 2, 3});
  src.moveRangeTo(0, 2, other, 0);
  EXPECT_EQ(contents(other), (std::vector<int>{1, 2, 7, 8}));
  EXPECT_EQ(contents(src), (std::vector<int>{3}));
  src.moveRangeTo(0, 1, other);
  EXPECT_EQ(contents(other), (std::vector<int>{1, 2, 7, 8, 3}));
  EXPECT_TRUE(src.isEmpty());

  EXPECT_EQ(other.insertPtr(6, 1), nullptr);
  char* gap = other.insertPtr(1, 2);
  gap[0] = 5;
  gap[1] = 6;
  EXPECT_EQ(contents(other), (std::vector<int>{1, 5, 6, 2, 7, 8, 3}));
  EXPECT_EQ(other.subst(0, 9), 1);
  char* zeros = other.append0(2);
  EXPECT_EQ(zeros[0] | zeros[1], 0);
  other.cutTo(3);
  EXPECT_EQ(contents(other), (std::vector<int>{9, 5, 6}));

  SimpleVector<char> stolen;
  stolen.stealFrom(other);
  EXPECT_TRUE(other.isEmpty());
  EXPECT_EQ(other.getData(), nullptr);
  EXPECT_EQ(stolen.getCount(), 3);
  char* array = new char[4]{1, 2, 3, 0};
  stolen.stealFrom(array, 3, 4);
  EXPECT_EQ(array, nullptr);
  EXPECT_EQ(contents(stolen), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(stolen.prepare(2), stolen.getData());
  EXPECT_EQ(stolen.getCount(), 2);
}

TEST(SimpleVector, SortAndSearch) {
  SimpleVector<char> v = make({5, 1, 4, 2, 3});
  v.sort(compare_chars, 1, 4);
  EXPECT_EQ(contents(v), (std::vector<int>{5, 1, 2, 4, 3}));
  v.sort(compare_chars);
  EXPECT_EQ(contents(v), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(v.ssearch(4), 3);
  EXPECT_EQ(v.ssearch(9), -1);
  for (char k = 1; k <= 5; ++k) EXPECT_EQ(v.bsearch(k, compare_chars), k - 1);
  EXPECT_EQ(v.bsearch(0, compare_chars), -1);
  EXPECT_EQ(SimpleVector<char>().bsearch(1, compare_chars), -1);

  SimpleVector<ChPair> pairs;
  ChPair* fresh = pairs.appendPtr(2);
  EXPECT_EQ(fresh[0].begin, nullptr);  // new ChPair arrays hold null slices
  EXPECT_EQ(fresh[1].end, nullptr);
  std::string a = "abc", b = "abc";
  pairs[1] = ChPair(a);
  EXPECT_EQ(pairs.ssearch(ChPair(b)), 1);  // bytes, not pointers
  SimpleVector<bool> bits;
  bits.append(false);
  bits.append(true);
  EXPECT_EQ(bits.ssearch(true), 1);
}

TEST(SimpleVector, RefusesGrowthPastTheLimit) {
  SimpleVector<char> v;
  v.append(1);
  EXPECT_THROW(v.appendPtr(INT32_MAX), std::bad_alloc);
  EXPECT_THROW(v.insertPtr(0, -5), std::bad_alloc);
  EXPECT_EQ(v.getCount(), 1);
}

TEST(ArrayVector, OwnsItsTexts) {
  ArrayVector v;
  v.append(strnew("a", 1));
  v.append(nullptr);
  v.append(strnew("b", 1));
  v.append(nullptr);
  v.pack();
  ASSERT_EQ(v.getCount(), 2);
  EXPECT_STREQ(v[0], "a");
  EXPECT_STREQ(v[1], "b");
  v.replace(0, strnew("c", 1));
  v.insert(0, strnew("d", 1));
  v.insert(9, strnew("lost", 4));  // out of range: released, not leaked
  char** gap = v.insertPtr(1, 2);
  EXPECT_EQ(gap[0], nullptr);
  EXPECT_EQ(gap[1], nullptr);
  v.remove(1);
  v.removeRange(1, 2);
  ASSERT_EQ(v.getCount(), 3);
  EXPECT_STREQ(v[0], "d");
  EXPECT_STREQ(v[1], "c");
  ArrayVector copy(v, [](const char* t) { return t ? strnew(t, strlen(t)) : nullptr; });
  EXPECT_NE(copy[0], v[0]);
  copy.cutTo(1);
  EXPECT_EQ(copy.getCount(), 1);
  copy.assign(copy, [](const char* t) { return t ? strnew(t, strlen(t)) : nullptr; });  // from itself
  EXPECT_STREQ(copy[0], "d");
  ArrayVector taken;
  taken.stealFrom(v);
  EXPECT_EQ(v.getCount(), 0);
  EXPECT_EQ(taken.getCount(), 3);
}

TEST(StringVector, CopiesEveryText) {
  StringVector v;
  const char* text = "ab";
  v.append(text);
  EXPECT_NE(v[0], text);
  v.append(static_cast<const char*>(nullptr));
  v.append(std::string("x\0y", 3));
  v.append(ChArr());
  v.append(ChArr(""));
  v.append(ChPair());
  v.append(CharVector("cv"));
  v.append("long", 2);
  v.append(text, text + 1);
  v << ChArr("z") << ChPair("w");
  EXPECT_EQ(texts(v),
            (std::vector<std::string>{"ab", "<null>", "x", "<null>", "", "<null>", "cv", "lo", "a", "z", "w"}));
  EXPECT_EQ(memcmp(v[2], "x\0y", 4), 0);  // all size() bytes of a std::string, then a NUL
  EXPECT_EQ(v.ssearch(ChPair("")), 1);    // the first null element equals an empty slice
  EXPECT_EQ(v.ssearch(ChPair("cv")), 6);
  EXPECT_EQ(v.ssearch(ChPair("nope")), -1);
  EXPECT_EQ(StringVector().ssearch(ChPair("")), -1);

  StringVector copy(v);
  EXPECT_NE(copy[0], v[0]);
  EXPECT_EQ(texts(copy), texts(v));
  StringVector& self = copy;  // self-assignment through a reference, which compilers do not flag
  copy = self;
  EXPECT_EQ(texts(copy), texts(v));
  copy.insert(0, "first");
  copy.insert(99, "never");
  copy.replace(1, "AB");
  copy.replace(99, "never");
  copy.null(2);
  copy.insert(1, "xyz", 2);
  EXPECT_EQ(texts(copy)[0], "first");
  EXPECT_EQ(texts(copy)[1], "xy");
  EXPECT_EQ(texts(copy)[2], "AB");
  EXPECT_EQ(texts(copy)[3], "<null>");
  copy.append_steal(strnew("own", 3));
  EXPECT_STREQ(copy[copy.getCount() - 1], "own");
}

TEST(StringVector, SortAndCaseInsensitiveSearch) {
  StringVector v;
  for (const char* t : {"b", "a", "B", "", "A"}) v.append(t);
  v.append(static_cast<const char*>(nullptr));
  v.sort_lex();
  std::vector<std::string> sorted = texts(v);
  // Null and empty compare equal and come first; upper case sorts before lower case.
  EXPECT_TRUE((sorted[0] == "<null>" && sorted[1] == "") || (sorted[0] == "" && sorted[1] == "<null>"));
  EXPECT_EQ(std::vector<std::string>(sorted.begin() + 2, sorted.end()), (std::vector<std::string>{"A", "B", "a", "b"}));
  StringVector w;
  w.append("abc");
  w.append("Жук");
  EXPECT_EQ(w.ssearch_i_ascii(ChPair("ABC")), 0);
  EXPECT_EQ(w.ssearch_i_utf8(ChPair("жУК")), 1);
  EXPECT_EQ(w.ssearch_i_utf8(ChPair("жУ")), -1);
}

TEST(StructVector, ReferencesAndDummies) {
  StructVector<ChPair> v;
  v.append(ChPair("a"));
  v.insert(0, ChPair("b"));
  v[1].end = v[1].begin;
  EXPECT_TRUE(v[1].empty());
  EXPECT_EQ(v.ssearch(ChPair("b")), 0);

  SimpleVector_bool_dummy b;
  b.vector.append(true);
  SimpleVector_bool_dummy b2(std::move(b));  // moving copies
  EXPECT_EQ(b.vector.getCount(), 1);
  EXPECT_EQ(b2.vector.getCount(), 1);
  StringVector_char_dummy s;
  s.vector.append("t");
  StringVector_char_dummy s2;
  s2 = s;
  EXPECT_NE(s2.vector[0], s.vector[0]);
  StructVector_ChPair_dummy p;
  EXPECT_TRUE(p.vector.isEmpty());
}

// The owning vector deletes what it drops; the plain vector's operations, called through the base, only take out.
TEST(ObjectVector, DeletesWhatItDrops) {
  struct Counted {
    explicit Counted(int& count) : alive(count) { ++alive; }
    ~Counted() { --alive; }
    int& alive;
  };
  int alive = 0;
  {
    ObjectVector<Counted> v;
    for (int i = 0; i < 6; ++i) v.append(new Counted(alive));
    EXPECT_EQ(alive, 6);
    v.remove(0);
    EXPECT_EQ(alive, 5);
    v.removeRange(0, 2);
    EXPECT_EQ(alive, 3);
    v.removeRange(2, 9);  // outside: nothing
    v.remove(7);
    EXPECT_EQ(v.getCount(), 3);
    Counted* kept = v[0];
    v.SimpleVector<Counted*>::remove(0);  // taken out, still alive
    EXPECT_EQ(alive, 3);
    delete kept;
    v.removeAll();
    EXPECT_EQ(alive, 0);
    EXPECT_EQ(v.getCount(), 0);
    v.append(new Counted(alive));
  }
  EXPECT_EQ(alive, 0);  // the destructor deleted the last one
}
