// Name tables: lookups by slice and by text, flag-set names, run-time names; COM guards.
#include <basecore/enumnames.h>
#include <basecore/charr.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

TEST(PairTag, LookupsByNameAndValue) {
  PairTag t[] = {{"READ", 1}, {"Write", 2}, {nullptr, 0}};
  EXPECT_EQ(t->translate("write", -7), 2);  // NUL-terminated forms need no preparation
  EXPECT_EQ(t[0].nameEnd, nullptr);
  EXPECT_EQ(t->translate("writ", -7), -7);
  EXPECT_EQ(t->translate(static_cast<const char*>(nullptr), -7), -7);
  EXPECT_EQ(t->translate(ChArr("read"), -7), 1);
  EXPECT_EQ(t->translate(ChPair("READ"), -7), 1);
  EXPECT_EQ(t[0].nameEnd, t[0].name + 4);  // prepared by the slice lookup
  EXPECT_EQ(t[1].nameEnd, t[1].name + 5);
  EXPECT_EQ(t->translate(std::string("WRITE"), -7), 2);
  EXPECT_EQ(t->translate(CharVector("Writ"), -7), -7);
  EXPECT_STREQ(t->translate(2), "Write");
  EXPECT_EQ(t->translate(3), nullptr);
  ChPair p = t->ptranslate(2);
  EXPECT_EQ(p.len(), 5);
  EXPECT_EQ(p.begin, t[1].name);
  ChPair none = t->ptranslate(7);
  EXPECT_EQ(none.begin, nullptr);
  EXPECT_EQ(none.end, nullptr);
  PairTag empty[] = {{nullptr, 0}};
  EXPECT_EQ(empty->ptranslate(0).begin, nullptr);
  EXPECT_EQ(empty->translate(ChPair("x"), 5), 5);
}

TEST(PairTag, FlagSetNames) {
  PairTag t[] = {{"READ", 1}, {"Write", 2}, {nullptr, 0}};
  struct Case {
    int flags;
    const char* names;
  };
  for (const Case& c : {Case{3, "READ Write"}, Case{0, ""}, Case{4, ""}, Case{6, "Write"}}) {
    std::string s = "stale";
    t->translate(c.flags, s);
    EXPECT_EQ(s, c.names) << c.flags;
    CharVector v("stale");
    t->translate(c.flags, v);
    EXPECT_EQ(v.std(), c.names) << c.flags;
    EXPECT_EQ(v.isNull(), *c.names == 0);
  }
  PairTag rw[] = {{"RW", 3}, {"READ", 1}, {"NONE", 0}, {nullptr, 0}};
  std::string s;
  rw->translate(3, s);
  EXPECT_EQ(s, "RW");
}

TEST(PairTag, ConcurrentPreparationAgrees) {
  for (int round = 0; round < 50; ++round) {
    PairTag t[] = {{"ALPHA", 1}, {"BETA", 2}, {"GAMMA", 4}, {nullptr, 0}};
    std::vector<std::thread> threads;
    std::vector<int> results(4);
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&t, &results, i] { results[size_t(i)] = t->translate(ChPair("gamma"), -1); });
    for (auto& th : threads) th.join();
    for (int r : results) EXPECT_EQ(r, 4);
  }
}

TEST(StrTag, LookupsByNameAndValue) {
  static const StrTag t[] = {{"One", 1}, {"TWO", 2}, {nullptr, 0}};
  EXPECT_EQ(t->translate("two", 0), 2);
  EXPECT_EQ(t->translate("tw", 0), 0);
  EXPECT_STREQ(t->translate(1), "One");
  EXPECT_EQ(t->translate(9), nullptr);
}

TEST(StrPtrTag, NamesChosenAtRunTime) {
  const char* first = "Eins";
  const char* second = nullptr;
  StrPtrTag t[] = {{&first, 1}, {&second, 2}, {nullptr, 0}};
  EXPECT_EQ(t->translate("EINS", 0), 1);
  EXPECT_EQ(t->translate("", 0), 2);  // a null name reads as the empty name
  first = "One";
  EXPECT_STREQ(t->translate(1), "One");
  EXPECT_EQ(t->translate("eins", 0), 0);
  second = "Two";
  EXPECT_STREQ(t->translate(2), "Two");
}

TEST(COMInit, GuardsAreEmptyObjects) {
  COMInitSingleThread single;
  COMInitMultiThread multi;
  COMInitSingleThread other;
  other = single;
  SUCCEED();
}
