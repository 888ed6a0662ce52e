// statcon -f as a process against a bridge server of the test's own whose filter module serves filters the test
// sets: the tree numbers, rules, rates, orders, views, details, deletion and the bounded repeats.
#include "filter_db_double.h"
#include "login_authoriser.h"
#include "statcon_run.h"

#include <bridge/command_stream.h>
#include <bridge/ids.h>
#include <ipclink/server.h>
#include <vt_test/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

using monitor_test::FakeFilter;
using monitor_test::filter_key;
using statcon_test::check_output;
using statcon_test::Options;
using statcon_test::Outcome;
using statcon_test::runStatcon;

// Checks what statcon -f prints and which requests it sends. A test fills db_ with filters and
// behaviour switches, then run() starts the program and returns when it has ended, and the test
// compares the text and the requests db_ recorded. The server is already listening when the test
// body begins, so db_ has to be complete before run(); fields of db_ read directly afterwards are
// read under its lock.
class StatconFilters : public statcon_test::StatconBridgeTest {
protected:
  void SetUp() override { startServer({&db_}); }
  // A parent of 0 makes a root filter. The reference points into db_.filters, so use it within the
  // same statement, as chain() does, and not after another add().
  FakeFilter& add(uint64_t id, bool dynamic, const char* name, uint64_t parent = 0, bool parentDynamic = false) {
    FakeFilter f;
    f.key = filter_key(id, dynamic);
    if (parent) f.parent = filter_key(parent, parentDynamic);
    f.name = name;
    db_.filters.push_back(f);
    return db_.filters.back();
  }
  // Two static filters and a dynamic chain under the second.
  void chain() {
    // The byte counts 0, 200, 300 and 100 all differ, so an order by bytes_in has only one right
    // answer. The names and comments hold Cyrillic letters for the rules that ignore case.
    add(1, false, "привет").comment = "first";
    add(2, false, "second").comment = "Ёлка";
    add(7, true, "#7", 2, false).stats.bytes_in = 300;
    add(9, true, "#9", 7, true).stats.bytes_in = 100;
    db_.filters[1].stats.bytes_in = 200;
  }

  monitor_test::FilterDbDouble db_;
};

TEST_F(StatconFilters, TheTreeIsNumberedAndCounted) {
  chain();
  const Outcome r = run({"-f", "-view", "line"});
  EXPECT_EQ(r.status, 0) << r.err;
  // A number is the position among siblings, not the id: filter 7 is the first child of the second
  // root and prints as 2.1, its child 9 as 2.1.1.
  EXPECT_EQ(r.out,
            "1\tпривет\tPASS\tEvents\n2\tsecond\tPASS\tEvents\n2.1\t#7\tPASS\tEvents\n2.1.1\t#9\tPASS\tEvents\n"
            "\nFilters count 4\n");
  const Outcome table = run({"-f"});
  EXPECT_NE(table.out.find("\n2.1.1    |#9 "), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("\nFilters count 4\n"), std::string::npos) << table.out;
}

TEST_F(StatconFilters, RulesNarrowTheList) {
  chain();
  // Case is ignored beyond ASCII, and е matches ё: "елка" finds the comment "Ёлка". Filters 7 and
  // 9 match neither rule, so they drop out although their parent stays.
  const Outcome r =
      run({"-f", "-view", "line", "-filter", "name", "icontain", "ПРИВЕТ", "or", "comment", "icontain", "елка"});
  EXPECT_EQ(r.out, "1\tпривет\tPASS\tEvents\n2\tsecond\tPASS\tEvents\n\nFilters count 4 / filtered count 2\n");
}

TEST_F(StatconFilters, ABadRulePrintsTheHelpAndAsksNothing) {
  chain();
  const Outcome r = run({"-f", "-filter", "name", "equal", "x", "y"});
  EXPECT_EQ(r.out.rfind("FiltDB validator: expected and | or\n\n-filter <filtering rules>\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\nbytes_in\t\t<unsigned int operations>\n"), std::string::npos);
  EXPECT_NE(r.out.find("<filter type operations>\n\tequal\n\tnot_equal\n"), std::string::npos);
  EXPECT_NE(r.out.find("\nExample:\nstatcon -f -view list -filter "), std::string::npos);
  // The rules are parsed before the daemon is asked for anything.
  EXPECT_TRUE(db_.requestsSeen().empty());
}

TEST_F(StatconFilters, RatesCoverTheDelay) {
  chain();
  db_.bytesStep = 1000;
  const Outcome r = run({"-f", "-delay", "2", "-view", "list", "-filter", "name", "equal", "second"});
  // One dot for each second of the delay.
  EXPECT_EQ(r.out.rfind("..\n", 0), 0u) << r.out;
  // Two seconds apart, or three when the clock's second turned over between a request and the one-second waits.
  const bool rate = r.out.find("In bytes per second:\t500.00\n") != std::string::npos ||
                    r.out.find("In bytes per second:\t333.33\n") != std::string::npos;
  EXPECT_TRUE(rate) << r.out;
  // Unchanged packets still print a rate of zero; this differs from a missing rate, which the run
  // with the falling counter checks.
  EXPECT_NE(r.out.find("In packets per second:\t0.00\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "Filters count 4 / filtered count 1\n");

  // A counter that went down (the counters were cleared) gives no rate.
  db_.bytesStep = -50;
  const Outcome cleared = run({"-f", "-delay", "1", "-view", "list", "-filter", "name", "equal", "second"});
  EXPECT_EQ(cleared.out.find("In bytes per second"), std::string::npos) << cleared.out;
  // The rate is dropped for the counter that fell only, not for the whole record.
  EXPECT_NE(cleared.out.find("In packets per second:\t0.00\n"), std::string::npos) << cleared.out;
}

TEST_F(StatconFilters, AListRefusedForEverEndsByItself) {
  chain();
  db_.refuseList = true;
  const auto start = std::chrono::steady_clock::now();
  const Outcome r = run({"-f"});
  // The command gives up about 10 s after the last progress; a loaded machine adds start-up and scheduling time.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tunneld did not answer the filter requests\n");
  // A refused list is asked for again, not given up at the first refusal.
  EXPECT_GE(db_.count(1), 2u);
}

TEST_F(StatconFilters, StructuredViewsCarryEveryRow) {
  chain();
  // The comment holds what each format finds hard: markup characters for XML, a line break for CSV
  // and a control character that XML 1.0 does not allow.
  db_.filters[0].comment = "a & b\r\nc\x01 <d>";
  const std::vector<std::string> rule = {"-filter", "type", "equal", "dynamic", "or", "name", "equal", "привет"};
  auto words = [&rule](const char* view) {
    std::vector<std::string> w = {"-f", "-view", view};
    w.insert(w.end(), rule.begin(), rule.end());
    return w;
  };
  const Outcome json = run(words("json"));
  EXPECT_EQ(json.err, "Filters count 4 / filtered count 3\n");
  // The rule keeps filters 1, 7 and 9; the rows keep their tree numbers, so the last is still
  // 2.1.1 although 2 is filtered out.
  EXPECT_EQ(check_output(json.out,
                         "jq -e 'length == 3 and .[0].filter_id == \"1\" and .[2].filter_id == \"2.1.1\"' >/dev/null"),
            0)
      << json.out;
  const Outcome xml = run(words("xml"));
  EXPECT_EQ(xml.err, "Filters count 4 / filtered count 3\n");
  EXPECT_EQ(check_output(xml.out, "xmllint --noout -"), 0) << xml.out;
  const Outcome csv = run(words("csv"));
  EXPECT_EQ(csv.err, "Filters count 4 / filtered count 3\n");
  // Four rows are the header and three filters. One common row length shows that the line break in
  // the comment stayed inside its field.
  EXPECT_EQ(check_output(csv.out,
                         "python3 -c 'import csv,sys; rows=[r for r in csv.reader(sys.stdin, delimiter=\";\") if r]; "
                         "sys.exit(0 if len(rows) == 4 and len({len(r) for r in rows}) == 1 else 1)'"),
            0)
      << csv.out;
  const Outcome counted = run({"-f", "-view", "count"});
  EXPECT_EQ(counted.out, "\nFilters count 4\n");
}

TEST_F(StatconFilters, OrdersAndTails) {
  chain();
  const Outcome down = run({"-f", "-view", "line", "-orderby", "bytes_in", "up"});
  // Here "up" puts the largest count first: 300, 200, 100, 0. The order cuts across the tree, so
  // child 2.1 comes before its parent 2.
  EXPECT_EQ(down.out.rfind("2.1\t#7\tPASS\tEvents\n2\tsecond\tPASS\tEvents\n2.1.1\t#9\tPASS\tEvents\n1\t", 0), 0u)
      << down.out;
  const Outcome head = run({"-f", "-view", "line", "-tail", "-1"});
  // A negative tail keeps rows from the start, a positive one from the end. Neither counts as
  // filtering, so the count line has no filtered part.
  EXPECT_EQ(head.out, "1\tпривет\tPASS\tEvents\n\nFilters count 4\n");
  const Outcome last = run({"-f", "-view", "line", "-tail", "2"});
  EXPECT_EQ(last.out, "2.1\t#7\tPASS\tEvents\n2.1.1\t#9\tPASS\tEvents\n\nFilters count 4\n");

  const size_t before = db_.requestsSeen().size();
  const Outcome byName = run({"-f", "-orderby", "name"});
  EXPECT_EQ(byName.out, "\nCan't order by field: name\n");
  EXPECT_EQ(db_.requestsSeen().size(), before);
}

TEST_F(StatconFilters, DetailsByNumber) {
  chain();
  const Outcome r = run({"-f", "-id", "2.1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("Name:\t#7\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("In stats:\tPcap: 0 (300)\nDrop: 0\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("per second"), std::string::npos);
  {
    std::lock_guard<std::mutex> g(db_.lock);
    ASSERT_EQ(db_.requests, std::vector<uint32_t>{3});
    std::string expected;
    CommandStreamOut out(expected);
    // The number goes out as a path of zero-based positions: "2.1" becomes {1, 0}. That is also
    // why "0" is refused below.
    out.writeList(std::vector<uint32_t>{1, 0});
    out.writeU32(0);
    EXPECT_EQ(db_.payloads[0], expected);
  }
  for (const char* bad : {"0", "2.", "1.x", "abc", "-1"}) {
    const Outcome refused = run({"-f", "-id", bad});
    EXPECT_EQ(refused.out, "bad filter num format.\n") << bad;
  }
  const Outcome missing = run({"-f", "-id", "3.1"});
  EXPECT_EQ(missing.out, "filter not found.\n");
  const Outcome json = run({"-f", "-id", "1", "-view", "json"});
  EXPECT_EQ(check_output(json.out, "jq -e '.name_flags == \"привет\"' >/dev/null"), 0) << json.out;
  EXPECT_EQ(db_.count(1), 0u);
}

TEST_F(StatconFilters, DeleteSendsOneRequestPerFilteredRowAfterTheLogin) {
  chain();
  db_.guardDelete = true;
  const Outcome r =
      run({"-f", "-view", "line", "-tail", "1", "-cmd", "delete", "-filter", "name", "not_equal", "second"},
          "admin\ns3cret\n");
  EXPECT_NE(r.out.find("\nFilters count 4 / filtered count 3\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Deleting..."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" 2\n"), std::string::npos) << r.out;
  EXPECT_EQ(auth_.logins, 1);
  std::lock_guard<std::mutex> g(db_.lock);
  // Refused for lack of rights, the first request is sent again after the login.
  ASSERT_EQ(db_.deleted.size(), 3u);
  EXPECT_EQ(db_.deleted[0], filter_key(1));
}

TEST_F(StatconFilters, AShortRecordEndsTheCommand) {
  chain();
  db_.shortRecords = true;
  for (const std::vector<std::string>& words : {std::vector<std::string>{"-f"}, {"-f", "-id", "1"}}) {
    const Outcome r = run(words);
    EXPECT_EQ(r.out, "malformed reply from tunneld\n") << words.back();
  }
}

TEST_F(StatconFilters, NoFiltersSayLoaded) {
  const Outcome r = run({"-f", "-cmd", "delete"});
  EXPECT_EQ(r.out, "No filters loaded\n");
  // With nothing to delete no delete request goes out, and no login is needed.
  EXPECT_EQ(db_.count(6), 0u);
}

}  // namespace
