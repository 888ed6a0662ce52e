// The filter table against a stand-in for the daemon's filter module on the scripted bridge server: the tree
// numbering, refreshes and rates, stale rows, display orders, refused and malformed replies; and passes and
// drains of one table on two threads.
#include "filter_db_double.h"
#include "scripted_server.h"

#include <monitor/filter_table.h>
#include <monitor/mon_lang.h>

#include <bridge/command_stream.h>
#include <ipclink/client.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

using monitor_test::FakeFilter;
using monitor_test::filter_key;
using namespace MON::FiltDB;

namespace {

// Fixture that drives a table against the double over a bridge session: a test puts filters into
// db_ or sets its failure flags, calls fill on a table, then reads rows and numbers back. The
// double and the server are members, so each test gets new ones.
class FilterTable : public ::testing::Test {
protected:
  void SetUp() override {
    AddCommandListener(&db_);
    server_.start();
    session_ = CommandSender::Instance().OpenNewSession("Monitor", kReadWriteModeTimed);
    ASSERT_NE(session_, nullptr);
  }
  void TearDown() override {
    // TearDown also runs when the assertion in SetUp has failed, so the session may be null here.
    if (session_) CommandSender::CloseSession(session_);
    server_.stop();
    DelCommandListener(&db_);
  }
  // A parent id of 0 means no parent. A key is the id together with the dynamic flag, so
  // parentDynamic has to match the flag the parent was added with. Use the returned reference
  // before the next add, which may move the stored filters.
  FakeFilter& add(uint64_t id, bool dynamic, const char* name, uint64_t parent = 0, bool parentDynamic = false) {
    FakeFilter f;
    f.key = filter_key(id, dynamic);
    if (parent) f.parent = filter_key(parent, parentDynamic);
    f.name = name;
    db_.filters.push_back(f);
    return db_.filters.back();
  }
  // Two static filters, a dynamic child of the second and a dynamic grandchild.
  void chain() {
    add(1, false, "first");
    add(2, false, "second");
    add(7, true, "child", 2, false);
    add(9, true, "grandchild", 7, true);
  }
  static std::vector<std::string> numbers(const main_Table& t) {
    std::vector<std::string> out;
    for (const FilterEntry& e : t.displayList()) out.push_back(*e.number + " " + e.row->name);
    return out;
  }

  monitor_test::FilterDbDouble db_;
  uilogic_test::ScriptedServer server_;
  BridgeSession* session_ = nullptr;
};

TEST_F(FilterTable, RowsAreNumberedAsATreeInTheOrderTheyArrive) {
  chain();
  main_Table table;
  ASSERT_TRUE(table.fill(session_, std::chrono::seconds(10)));
  EXPECT_EQ(table.rowCount(), 4u);
  EXPECT_EQ(numbers(table), (std::vector<std::string>{"1 first", "2 second", "2.1 child", "2.1.1 grandchild"}));
  // The first refresh asked for full records (generation 0), the next one for brief records.
  EXPECT_EQ(db_.requestsSeen(), (std::vector<uint32_t>{1, 2, 2, 2, 2}));
  table.rearm();
  ASSERT_TRUE(table.fill(session_, std::chrono::seconds(10)));
  std::lock_guard<std::mutex> g(db_.lock);
  // Each fill sends one list request and four item requests, so payload 1 is the first item of the
  // first fill, 5 the second list and 6 the first item of the second fill. An item payload is a
  // 16-byte key followed by the 4-byte generation.
  ASSERT_EQ(db_.payloads.size(), 10u);
  EXPECT_EQ(db_.payloads[1].substr(16), std::string(4, '\0'));
  EXPECT_EQ(CommandStreamIn(db_.payloads[6].substr(16)).readU32(), 1u);
}

// Rows are numbered as they arrive: filter 9 comes before its parent 7, so it takes top number 1,
// and the later arrival of 7 does not move it below.
TEST_F(FilterTable, AParentNotYetNumberedLeavesTheRowAtTheTop) {
  add(9, true, "orphan", 7, true);
  add(7, true, "parent");
  main_Table table;
  ASSERT_TRUE(table.fill(session_, std::chrono::seconds(10)));
  EXPECT_EQ(numbers(table), (std::vector<std::string>{"1 orphan", "2 parent"}));
}

TEST_F(FilterTable, RulesHideRowsButNotTheirChildren) {
  chain();
  main_Table table;
  FilteringRules rules;
  ASSERT_TRUE(parse_filter_rules({"name", "not_equal", "second"}, rules));
  table.setRules(std::move(rules));
  ASSERT_TRUE(table.fill(session_, std::chrono::seconds(10)));
  EXPECT_EQ(table.rowCount(), 4u);
  EXPECT_EQ(numbers(table), (std::vector<std::string>{"1 first", "2.1 child", "2.1.1 grandchild"}));
}

TEST_F(FilterTable, SortedOrdersKeepEqualValuesInReverseKeyOrder) {
  add(1, false, "a").stats.bytes_in = 5;
  add(2, false, "b").stats.bytes_in = 9;
  add(3, false, "c").stats.bytes_in = 5;
  add(4, false, "d").stats.bytes_in = 1;
  main_Table table;
  ASSERT_TRUE(table.fill(session_, std::chrono::seconds(10)));
  // The values are 5, 9, 5 and 1. Ascending puts key 3 before key 1 among the equal ones, and
  // descending does the same, so it is not the ascending list read backwards. The two calls also
  // show that the field name is looked up without regard to case.
  table.setOrder(filter_comparator("BYTES_IN"), false);
  EXPECT_EQ(numbers(table), (std::vector<std::string>{"4 d", "3 c", "1 a", "2 b"}));
  table.setOrder(filter_comparator("bytes_in"), true);
  EXPECT_EQ(numbers(table), (std::vector<std::string>{"2 b", "3 c", "1 a", "4 d"}));
}

TEST_F(FilterTable, ARefusedListEndsTheFillWithinItsLimit) {
  chain();
  db_.refuseList = true;
  main_Table table;
  const auto start = std::chrono::steady_clock::now();
  // A refused list is not final: fill keeps trying until its one second is over and then returns
  // false. The upper bound below is wide to allow for a slow machine.
  EXPECT_FALSE(table.fill(session_, std::chrono::seconds(1)));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(8));
  EXPECT_EQ(table.rowCount(), 0u);
  // A pause between passes: a handful of requests, not a flood.
  EXPECT_LT(db_.count(1), 20u);
}

TEST_F(FilterTable, EmptyItemRepliesAreAskedAgainUntilTheLimit) {
  chain();
  db_.emptyItems = true;
  main_Table table;
  // The list gave four keys, so four rows exist, but a row gets its number when its record is
  // decoded, and rows without a number are not displayed.
  EXPECT_FALSE(table.fill(session_, std::chrono::seconds(1)));
  EXPECT_EQ(table.rowCount(), 4u);
  EXPECT_TRUE(table.displayList().empty());
}

TEST_F(FilterTable, AFailedItemBeforeNumberingDropsTheRow) {
  chain();
  db_.refuseItems = true;
  main_Table table;
  // Success with no rows: the refused items take their rows with them, so nothing is left to wait
  // for.
  EXPECT_TRUE(table.fill(session_, std::chrono::seconds(10)));
  EXPECT_EQ(table.rowCount(), 0u);
}

TEST_F(FilterTable, ANumberedRowStaysWhenItsItemFails) {
  chain();
  main_Table table;
  ASSERT_TRUE(table.fill(session_, std::chrono::seconds(10)));
  db_.refuseItems = true;
  table.rearm();
  EXPECT_TRUE(table.fill(session_, std::chrono::seconds(10)));
  EXPECT_EQ(table.rowCount(), 4u);
  EXPECT_EQ(table.displayList().size(), 4u);
}

TEST_F(FilterTable, AShortItemReplyReachesTheCaller) {
  chain();
  db_.filters[0].name.assign(1, 'x');
  // A list reply that announces more keys than it holds.
  class ShortList : public CommandListener {
  public:
    ShortList() : CommandListener(MODULE_FILTER_DB) {}
    bool handleCommand(BridgeSession*, uint32_t, const std::string&, std::string& reply) override {
      // Announces three keys and writes none, so the reader runs off the end of the reply at the
      // first key.
      CommandStreamOut(reply).writeU32(3);
      return true;
    }
  };
  DelCommandListener(&db_);
  ShortList shortList;
  AddCommandListener(&shortList);
  main_Table table;
  bool thrown = false;
  try {
    table.fill(session_, std::chrono::seconds(10));
  } catch (const char* e) {
    thrown = std::strcmp(e, CommandStreamError) == 0;
  }
  EXPECT_TRUE(thrown);
  // shortList is a local and must be unregistered before it goes out of scope; the double returns
  // so that TearDown finds what it removes.
  DelCommandListener(&shortList);
  AddCommandListener(&db_);
}

// Passes on one thread, drains and readers on another: every access to the rows goes through the table's lock.
TEST_F(FilterTable, PassesAndDrainsOnTwoThreads) {
  // Odd ids are static top filters, and each even id is a dynamic child of the one before it: 2
  // below 1, 4 below 3, up to 40 below 39.
  for (uint64_t i = 1; i <= 40; ++i) add(i, i % 2 == 0, "row", i % 2 == 0 ? i - 1 : 0);
  db_.bytesStep = 10;
  main_Table table;
  std::atomic<bool> stop{false};
  // Keep ASSERT macros out of the stretch up to join: an early return would destroy a running
  // std::thread, which terminates the process.
  std::thread drains([&] {
    while (!stop.load()) {
      table.drain(0, true);
      (void)table.displayList().size();
      (void)table.rowCount();
      std::this_thread::yield();
    }
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (int i = 0; i < 200 && std::chrono::steady_clock::now() < until; ++i) {
    table.run(session_);
    table.rearm();
  }
  stop = true;
  drains.join();
  table.drain(0, true);
  EXPECT_EQ(table.rowCount(), 40u);
  EXPECT_EQ(table.displayList().size(), 40u);
}

// ---- Rows without a daemon ----

std::string fullRecord(uint64_t bytesIn, bool loaded = true) {
  // Builds the long layout, which a row with generation 0 decodes. The writes must stay in the
  // order decode_filter_record reads them.
  std::string r;
  CommandStreamOut out(r);
  write_filter_key(out, filter_key(0));
  out.writeString("name");
  out.writeU32(9);  // no such action
  out.writeU32(7);  // no such level
  out.writeU32(0);
  out.writeString("comment");
  out.writeU8(0);
  for (int i = 0; i < 6; ++i) out.writeString("");
  // The flag tells the decoder whether nine counters and two more numbers follow; for an unloaded
  // filter they are absent, not zero.
  out.writeU8(loaded ? 1 : 0);
  if (loaded) {
    for (int i = 0; i < 9; ++i) out.writeU64(i == 2 ? bytesIn : 0);
    out.writeU32(0);
    out.writeU32(30);
  }
  out.writeString("procs");
  out.writeU32(5);
  return r;
}

// The short layout, for a row that was decoded before: it carries no texts, so the row keeps the
// name it got from the full record.
std::string briefRecord(uint64_t bytesIn) {
  std::string r;
  CommandStreamOut out(r);
  write_filter_key(out, filter_key(0));
  out.writeU8(1);
  for (int i = 0; i < 9; ++i) out.writeU64(i == 2 ? bytesIn : 0);
  out.writeU32(0);
  out.writeU32(0);
  out.writeU32(5);
  return r;
}

void decode(CmdLineFilterData& row, const std::string& record, time_t now) {
  CommandStreamIn in(record);
  decode_filter_record(row, in, now);
  EXPECT_EQ(in.remaining(), 0u);
}

TEST(FilterRows, RatesCoverTheTimeBetweenTwoDecodes) {
  CmdLineFilterData row;
  decode(row, fullRecord(1000), 100);
  EXPECT_EQ(row.action, "UNDEFINED");
  EXPECT_EQ(std::string(filter_log_level_name(row.log_level)), "UNDEFINED");
  EXPECT_EQ(filter_name_flags(row), "name, ttl: 30");
  EXPECT_EQ(filter_rate_text(row, &FilterStats::bytes_in), "");
  decode(row, briefRecord(2000), 102);
  EXPECT_EQ(row.name, "name");
  EXPECT_EQ(row.diff_time, 2);
  // 2000 - 1000 bytes over 102 - 100 seconds gives 500.00 per second, while an unchanged counter
  // gives 0.00 and not an empty text.
  EXPECT_EQ(filter_rate_text(row, &FilterStats::bytes_in), "500.00");
  EXPECT_EQ(filter_rate_text(row, &FilterStats::pkt_in), "0.00");
  EXPECT_EQ(filter_instats(row), "Pcap: 0 (2 000)\nDrop: 0");
  // The counter went down (cleared): no rate for that interval.
  decode(row, briefRecord(10), 104);
  EXPECT_EQ(filter_rate_text(row, &FilterStats::bytes_in), "");
  EXPECT_EQ(filter_rate(row, &FilterStats::bytes_in), kNoRate);
  EXPECT_EQ(row.generation, 3u);
}

TEST(FilterRows, GenerationWrapsToOneAndUnloadedFiltersKeepTheirCounters) {
  CmdLineFilterData row;
  // Counting on from here would give 0, and 0 asks for full records, so the generation goes to 1
  // instead. The record says not loaded and carries no counters, so bytes_in stays 77.
  row.generation = UINT32_MAX;
  row.stats.bytes_in = 77;
  std::string brief;
  CommandStreamOut out(brief);
  write_filter_key(out, filter_key(0));
  out.writeU8(0);
  out.writeU32(1);
  decode(row, brief, 10);
  EXPECT_EQ(row.generation, 1u);
  EXPECT_EQ(row.stats.bytes_in, 77u);
}

TEST(FilterRows, TextsFollowTheLanguage) {
  mon_set_lang(kMonLangRussian);
  EXPECT_STREQ(filter_action_name(3), "Применять(Отбрасывать)");
  EXPECT_STREQ(filter_log_level_name(3), "Отладочный");
  CmdLineFilterData row;
  row.stats.pkt_in = 1234567;
  EXPECT_EQ(filter_instats(row), "Перехвачено: 1 234 567 (0)\nОтброшено: 0");
  mon_set_lang(kMonLangEnglish);
  EXPECT_STREQ(filter_action_name(2), "PASS");
  EXPECT_STREQ(filter_log_level_name(3), "Debug");
}

TEST(FilterRows, OnlyCountersAndRatesAreOrderable) {
  for (const char* name : {"pps_in", "BPS_OUT", "bytes_in", "fh_count", "mps_out", "miss_in"})
    EXPECT_NE(filter_comparator(name), nullptr) << name;
  for (const char* name : {"name", "type", "flags", "stats", "order_number", ""})
    EXPECT_EQ(filter_comparator(name), nullptr) << name;
}

TEST(FilterRows, AShortRecordThrows) {
  CmdLineFilterData row;
  const std::string record = fullRecord(5);
  // Cuts at three places: an empty record, one that ends inside the 16-byte key, and one that
  // lacks the last byte of the final number.
  for (size_t cut : {size_t(0), size_t(10), record.size() - 1}) {
    const std::string shortRecord = record.substr(0, cut);
    CommandStreamIn in(shortRecord);
    EXPECT_ANY_THROW(decode_filter_record(row, in, 1)) << cut;
  }
}

}  // namespace
