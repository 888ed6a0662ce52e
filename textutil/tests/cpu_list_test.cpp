// Processor lists: which processors each form of the text names (which texts are valid at all is the front ends'
// check, tested with them).
#include <textutil/cpu_list.h>

#include <gtest/gtest.h>

#include <initializer_list>

namespace {

CpuSet cpus(std::initializer_list<size_t> numbers) {
  CpuSet set;
  for (const size_t n : numbers) set.set(n);
  return set;
}

TEST(CpuList, EachFormNamesItsProcessors) {
  CpuSet set;
  ASSERT_TRUE(cpu_list_parse("1,3", set));
  EXPECT_EQ(set, cpus({1, 3}));
  ASSERT_TRUE(cpu_list_parse("0-2", set));
  EXPECT_EQ(set, cpus({0, 1, 2}));
  ASSERT_TRUE(cpu_list_parse("7-5,0", set));
  EXPECT_EQ(set, cpus({0, 5, 6, 7}));
  ASSERT_TRUE(cpu_list_parse("2046-", set));
  EXPECT_EQ(set, cpus({2046, 2047}));
  // The last word covers processors 0 to 31.
  ASSERT_TRUE(cpu_list_parse("x1,ffffffff", set));
  EXPECT_EQ(set.count(), 33u);
  EXPECT_TRUE(set.test(32));
  ASSERT_TRUE(cpu_list_parse("0x3.0.a", set));
  EXPECT_EQ(set, cpus({1, 3, 64, 65}));
  ASSERT_TRUE(cpu_list_parse("0xF, 3", set));
  EXPECT_EQ(set, cpus({0, 1, 32, 33, 34, 35}));
  // All processors is the empty set; a fault reads as nothing and clears what an earlier text left.
  for (const char* all : {"ALL", "*", "-"}) {
    ASSERT_TRUE(cpu_list_parse("5", set));
    EXPECT_TRUE(cpu_list_parse(all, set)) << all;
    EXPECT_TRUE(set.none()) << all;
  }
  ASSERT_TRUE(cpu_list_parse("5", set));
  EXPECT_FALSE(cpu_list_parse("", set));
  EXPECT_TRUE(set.none());
  EXPECT_FALSE(cpu_list_parse("0xF,3 ", set));
  EXPECT_FALSE(cpu_list_parse("1,2048", set));
}

}  // namespace
