// The statistics printers: sections through the views byte for byte, the summary lines, and the edge values of
// the cache and dispatcher records.
#include <monitor/mon_lang.h>
#include <monitor/stats_printers.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "console_capture.h"

namespace {

using Printer = std::function<void(ConsoleXfmtView&)>;

// One section as the statistics command prints it: the header row of three columns, then the section as one item.
std::string render(ViewFormat format, const Printer& print) {
  // Showing empty fields has to be switched on before printing, or the section headings, whose
  // value is empty, would be left out. ASSERT_NE needs a function that returns void, which the
  // lambda is; on failure it leaves only the lambda, and render still returns what was captured.
  return mon_test::captureStdout([&] {
    auto view = ConsoleXfmtView::create(static_cast<uint32_t>(format));
    ASSERT_NE(view, nullptr);
    view->setShowEmpty(true);
    view->beginRow();
    // A table width includes the column bar: 30 gives 29 characters and the bar, 15 gives 14. In
    // the expected texts below only the CSV and table views show this header row.
    view->cell("param", 30);
    view->cell("value", 15);
    view->cell("speed", 15);
    view->endRow();
    view->beginItem();
    print(*view);
    view->endItem();
  });
}

std::string renderList(const Printer& print) { return render(ViewFormat::List, print); }

// The counter names in the order the daemon writes them, with their values.
using Members = std::vector<std::pair<std::string, std::string>>;

// The dispatcher text as the daemon's writer builds it: each member after the first of an object on a line of its
// own after ",\n", objects closed right after their last value.
std::string daemonText(const Members& counters, const Members* rates) {
  std::string text = "{\n";
  // Looks back over blanks to the last written character and puts a comma unless an object or
  // array has just been opened. After the opening brace nothing is added; after the value 5 the
  // text goes on with a comma and a newline. After a closed object the comma lands on a line of
  // its own, since the brace already ended its line.
  const auto key = [&text](const std::string& name) {
    const size_t last = text.find_last_not_of(" \t\r\n");
    if (last != std::string::npos && text[last] != '{' && text[last] != '[') text += ",\n";
    text += "\"" + name + "\": ";
  };
  key("disp");
  text += "{\n";
  for (const auto& [name, value] : counters) {
    key(name);
    text += value;
  }
  text += "}\n";
  // Without rates the disp_ps member is left out altogether, which is not the same as an empty
  // object. With them, seconds comes first and every other name is the counter's name plus _PS.
  if (rates != nullptr) {
    key("disp_ps");
    text += "{\n";
    key("seconds");
    text += "1";
    for (const auto& [name, value] : *rates) {
      key(name + "_PS");
      text += value;
    }
    text += "}\n";
  }
  text += "}\n";
  return text;
}

// Positions matter here. One test below changes counters by index, and rates() gives each entry
// three times the rate of the one before, so inserting or moving an entry shifts the expected
// rates after it. The values all differ, so a counter printed on the wrong line shows up.
const Members kCounters = {
    {"DISP_IN_STAT_CNT", "1234567"},   {"DISP_IN_STAT_TRF", "987654321"},    {"DISP_IN_STAT_PASS", "5"},
    {"DISP_IN_STAT_ERR", "0"},         {"DISP_IN_STAT_DROP", "1000"},        {"DISP_IN_STAT_DECAP", "1234"},
    {"DISP_IN_STAT_DEFRAG", "6"},      {"DISP_IN_STAT_AUTH", "7"},           {"DISP_IN_STAT_REPLY", "8"},
    {"DISP_IN_STAT_DROP_QUEUE", "9"},  {"DISP_IN_STAT_DROP_SA_QUEUE", "10"}, {"DISP_OUT_STAT_CNT", "999"},
    {"DISP_OUT_STAT_TRF", "12345"},    {"DISP_OUT_STAT_PASS", "11"},         {"DISP_OUT_STAT_ERR", "12"},
    {"DISP_OUT_STAT_DROP", "2000"},    {"DISP_OUT_STAT_ENCAP", "13"},        {"DISP_OUT_STAT_DEFRAG", "14"},
    {"DISP_OUT_STAT_FRAGM", "15"},     {"DISP_OUT_STAT_SENT", "16"},         {"DISP_OUT_STAT_REINJECT", "17"},
    {"DISP_OUT_STAT_FRAGM_GSO", "18"}, {"DISP_OUT_STAT_DROP_QUEUE", "19"},   {"DISP_OUT_STAT_DROP_SA_QUEUE", "20"},
};

Members rates() {
  Members r;
  // The tripling is done in float, and the expected texts depend on it. Up to DISP_OUT_STAT_DROP,
  // 0.5 * 3^15 = 7174453.50, the values are exact. The next one, 21523360.5, no longer fits into
  // 24 bits and becomes 21523360.00; in double it would keep its .50.
  float v = 0.5f;
  for (const auto& [name, value] : kCounters) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(v));
    r.emplace_back(name, text);
    v *= 3;
  }
  return r;
}

IkeInfo ikeRecord() {
  IkeInfo info{};
  // Each word holds its own byte offset, so every value names the field it came from.
  for (size_t i = 0; i < IkeInfo::kWords; ++i) info.words[i] = static_cast<uint32_t>(4 * i);
  return info;
}

// Gives 2 * 1 * 1024 = 2048 lines of 8 entries, the base of the derived figures in the cache
// tests. Changing a number here changes several expected lines at once.
MON::_filth_stats cacheRecord() {
  MON::_filth_stats s;
  s.lineFactor = 1024;
  s.entriesPerLine = 8;
  s.lineMultiplier = 1;
  s.processors = 2;
  s.fixedSize = 192;
  s.lineSize = 32;
  s.entrySize = 56;
  s.validityTag = 7;
  s.allocatedEntries = 3000;
  s.liveEntries = 2500;
  s.deadEntries = 500;
  s.deadReused = 40;
  s.lineReused = 30;
  s.fullLines = 48;
  s.emptyLines = 1000;
  s.found = 1234567;
  s.inNotFound = 1000;
  s.outNotFound = 2000;
  return s;
}

// The values are the task, UDP, timer and waiting-timer counts in this order. The 0 shows that a
// zero counter is printed as a value and not treated as an empty field, and 1234567 that this
// section does not group digits.
const MON::em_stats_t kEm{3, 0, 12, 1234567};

// The heading is a field with an empty value, and each view shows it in its own way: an empty
// string in JSON, an empty element in XML, an empty first field in the CSV and line views, a title
// alone in the list and table. The CSV item therefore has five fields under a header of three.
TEST(StatsPrinters, EventManagerSectionInEveryView) {
  const std::pair<ViewFormat, const char*> cases[] = {
      {ViewFormat::Json,
       "{\n  \"em\": \"\",\n  \"task_queue\": \"3\",\n  \"udp_queue\": \"0\",\n  \"timer_queue\": \"12\",\n"
       "  \"wait_timers\": \"1234567\"\n}\n"},
      {ViewFormat::Xml,
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<item>\n  <em></em>\n  <task_queue>3</task_queue>\n"
       "  <udp_queue>0</udp_queue>\n  <timer_queue>12</timer_queue>\n  <wait_timers>1234567</wait_timers>\n"
       "</item>\n"},
      {ViewFormat::Csv, "param;value;speed\n;3;0;12;1234567\n"},
      {ViewFormat::Line, "\t3\t0\t12\t1234567\n"},
      {ViewFormat::List,
       "EM:\t\nTask queue size:\t3\nUDP queue size:\t0\nTimer queue size:\t12\nWait timers count:\t1234567\n.\n\n"},
      {ViewFormat::Table,
       "param                        |value         |speed\n"
       "-----------------------------|--------------|--------------\n"
       "EM                           |\n"
       "Task queue size              |3\n"
       "UDP queue size               |0\n"
       "Timer queue size             |12\n"
       "Wait timers count            |1234567\n"},
  };
  for (const auto& [format, expected] : cases) {
    SCOPED_TRACE(static_cast<int>(format));
    EXPECT_EQ(render(format, [](ConsoleXfmtView& v) { mon_print_em(v, &kEm); }), expected);
  }
}

// The view is left at its default, which hides empty fields: the heading disappears while the
// counters stay.
TEST(StatsPrinters, HeadingsOnlyWhenEmptyFieldsAreShown) {
  const std::string shown = mon_test::captureStdout([] {
    auto view = ConsoleXfmtView::create(static_cast<uint32_t>(ViewFormat::Json));
    view->beginItem();
    mon_print_em(*view, &kEm);
    view->endItem();
  });
  EXPECT_EQ(shown.find("\"em\""), std::string::npos) << shown;
  EXPECT_NE(shown.find("\"task_queue\": \"3\""), std::string::npos) << shown;
}

TEST(StatsPrinters, IkeSectionsTakeEachFieldFromItsOffset) {
  const IkeInfo ike = ikeRecord();
  // The printed number is the byte offset of the field, so 196 comes from words[49] and 220 from
  // words[55]. Neighbours on a line need not be neighbours in the record: cookies are read from
  // 544 and then 540, sent messages from 608 and 616, received ones from 604 and 612. All four
  // sections go into one item, so the closing dot appears once.
  EXPECT_EQ(renderList([&](ConsoleXfmtView& v) {
              mon_print_ikev2_sas(v, &ike);
              mon_print_ikev2_exchanges(v, &ike);
              mon_print_ike_messages(v, &ike);
              mon_print_ike_errors(v, &ike);
            }),
            "IKEv2:\t\n"
            "IKE SAs created (failed) initiated/responded:\t196 (220) / 200 (224)\n"
            "Resumed IKE SAs initiated/responded:\t548 / 552\n"
            "IKE SA redirections received/sent:\t556 / 560\n"
            "COOKIE requested/sent:\t544 / 540\n"
            "Denied IKE SA requests:\t524\n"
            "IKE SA rekeys initiated/responded/collisions:\t564 / 568 / 580\n"
            "IPsec SA bundles created:\t536\n"
            "IPsec SA rekeys initiated/responded/collisions:\t572 / 576 / 584\n"
            "Attempts to rekey non-existent IPsec SA by this host/by peer:\t588 / 592\n"
            "Temporary rekey failures on this host/on peer:\t596 / 600\n"
            "IKEv2 exchanges completed (failed) initiated/responded:\t\n"
            "IKE SA Init:\t292 (436) / 296 (440)\n"
            "IKE SA Resume:\t276 (420) / 280 (424)\n"
            "Intermediate:\t324 (468) / 328 (472)\n"
            "IKE SA Auth:\t300 (444) / 304 (448)\n"
            "Create Child SA:\t308 (452) / 312 (456)\n"
            "Followup KE:\t332 (476) / 336 (480)\n"
            "Informational:\t316 (460) / 320 (464)\n"
            "IKE Messages:\t\n"
            "Messages Sent Total/Resent:\t608 / 616\n"
            "Messages Received Total/Old:\t604 / 612\n"
            "IKE Exchange Errors:\t\n"
            "Exchange Timeout:\t620\n"
            "Error Notification from Peer:\t624\n"
            "Authentication Failed:\t628\n"
            "Authorization Failed:\t632\n"
            "No Proposal Chosen:\t636\n"
            "Incorrect KE Method Guess:\t640\n"
            "Collision:\t644\n"
            "Invalid Resumption Ticket:\t648\n"
            "Vuzaro Internal Error:\t652\n"
            "Other Internal Error:\t656\n"
            ".\n\n");
  // A line with two numbers is still a single field: JSON gets one string with both under one
  // name.
  EXPECT_EQ(render(ViewFormat::Json, [&](ConsoleXfmtView& v) { mon_print_ike_messages(v, &ike); }),
            "{\n  \"ike_messages\": \"\",\n  \"messages_sent\": \"608 / 616\",\n"
            "  \"messages_received\": \"604 / 612\"\n}\n");
}

TEST(StatsPrinters, DispatcherSectionFromTheDaemonsText) {
  const Members r = rates();
  const MON::DispatcherText_t text{daemonText(kCounters, &r)};
  // In/out lines start with a sum, 1000 + 2000 = 3 000. The sum of the rates is made in float as
  // well: for the queue limit, 9841.50 + 15690530816 is rounded to a multiple of 1024, which gives
  // 15690541056 and not 15690540657.50. A printer that added in double would fail on this line.
  EXPECT_EQ(renderList([&](ConsoleXfmtView& v) { mon_print_ipsec_dispatcher(v, &text); }),
            "IPsec:\t\n"
            "Packets (bytes) received:\t1 234 567 (987 654 321),\t0.50 (1.50)\n"
            "Packets (bytes) sent:\t999 (12 345),\t88 573.50 (265 720.50)\n"
            "Decapsulated packets:\t1 234,\t121.50\n"
            "Encapsulated packets:\t13,\t21 523 360.00\n"
            "Packets received unsecure:\t5,\t4.50\n"
            "Packets sent unsecure:\t11,\t797 161.50\n"
            "Incoming errors:\t0,\t13.50\n"
            "Outgoing errors:\t12,\t2 391 484.50\n"
            "Incoming auth errors:\t7,\t1 093.50\n"
            "Incoming anti-replay errors:\t8,\t3 280.50\n"
            "Dropped packets (in/out):\t3 000 (1 000 / 2 000),\t7 174 494.00 (40.50 / 7 174 453.50)\n"
            "Dropped packets by queue limit (in/out):\t28 (9 / 19),\t"
            "15 690 541 056.00 (9 841.50 / 15 690 530 816.00)\n"
            "Dropped packets by SA queue limit (in/out):\t30 (10 / 20),\t"
            "47 071 621 120.00 (29 524.50 / 47 071 592 448.00)\n"
            "Input frags consumed:\t6,\t364.50\n"
            "Output frags consumed:\t14,\t64 570 080.00\n"
            "Output frags created:\t15,\t193 710 240.00\n"
            "Output frags created (GSO):\t18,\t5 230 176 768.00\n"
            "Decrease MTU requests:\t16,\t581 130 752.00\n"
            "Outgoing packets reinjected as input:\t17,\t1 743 392 256.00\n"
            ".\n\n");
  const std::string table =
      render(ViewFormat::Table, [&](ConsoleXfmtView& v) { mon_print_ipsec_dispatcher(v, &text); });
  // The value column has room for 14 characters. A longer value is cut after 13 with a tilde, and
  // the rest goes on in the next row under an empty title; the rate stays in the first row.
  EXPECT_NE(table.find("IPsec                        |\n"
                       "Packets (bytes) received     |1 234 567 (98~|0.50 (1.50)\n"
                       "                             |7 654 321)    |\n"),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("Decapsulated packets         |1 234         |121.50\n"), std::string::npos) << table;
}

// Finds the line of `title` in list output; its text after the title and the tab.
std::string listValue(const std::string& out, const std::string& title) {
  // The search takes the first place where the title is followed by a colon and a tab, and it is
  // not tied to the start of a line, so a title must not be the tail of an earlier one. The 2
  // skips the colon and the tab. A missing line gives <missing>, which keeps it apart from a line
  // with an empty value.
  const size_t at = out.find(title + ":\t");
  if (at == std::string::npos) return "<missing>";
  const size_t begin = at + title.size() + 2;
  return out.substr(begin, out.find('\n', begin) - begin);
}

TEST(StatsPrinters, DispatcherWithoutRatesQuotedValuesAndBadCounters) {
  Members counters = kCounters;
  counters[0].second = "\"1234567\"";    // DISP_IN_STAT_CNT quoted
  counters[5].second = "'1234'";         // DISP_IN_STAT_DECAP in single quotes
  counters[4].second = "\"1000\"";       // DISP_IN_STAT_DROP: an in/out counter, quoted too
  counters[9].second = "9x";             // DISP_IN_STAT_DROP_QUEUE: not a number
  // The removal has to come after the changes by index. Done first, it would move every later
  // entry down by one, and counters[9] would be DISP_IN_STAT_DROP_SA_QUEUE.
  counters.erase(counters.begin() + 6);  // DISP_IN_STAT_DEFRAG missing
  const MON::DispatcherText_t text{daemonText(counters, nullptr)};
  const std::string out = renderList([&](ConsoleXfmtView& v) { mon_print_ipsec_dispatcher(v, &text); });
  // Quotes of either kind are dropped and the number is grouped as usual. With no rates a plain
  // line has nothing after the tab.
  EXPECT_EQ(listValue(out, "Packets (bytes) received"), "1 234 567 (987 654 321),\t");
  EXPECT_EQ(listValue(out, "Decapsulated packets"), "1 234,\t");
  EXPECT_EQ(listValue(out, "Encapsulated packets"), "13,\t");
  // The rate of an in/out line is still summed when both parts are absent, which gives 0.00 with
  // empty places in the brackets.
  EXPECT_EQ(listValue(out, "Dropped packets (in/out)"), "3 000 (1 000 / 2 000),\t0.00 ( / )");
  // One unreadable part empties the whole value, although the outgoing counter is a valid 19.
  EXPECT_EQ(listValue(out, "Dropped packets by queue limit (in/out)"), ",\t0.00 ( / )");
  // A counter that is absent gives an empty value and no error.
  EXPECT_EQ(listValue(out, "Input frags consumed"), ",\t");
}

// The whole text has to be read before the first line is printed: the third text has a good disp
// and fails only in disp_ps, yet nothing may come out.
TEST(StatsPrinters, MalformedDispatcherTextThrowsBeforeAnyLine) {
  const char* const texts[] = {
      "",                                  // no object at all
      "{\"disp\": 5}",                     // a member that is not an object
      "{\"disp\": {}, \"disp_ps\": [1]}",  // the same for the rates
      "{\"disp\": {\"DISP_IN_STAT_CNT\" 5}}",
  };
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    const MON::DispatcherText_t text{t};
    bool threw = false;
    const std::string out = mon_test::captureStdout([&] {
      auto view = ConsoleXfmtView::create(static_cast<uint32_t>(ViewFormat::List));
      // With empty fields shown, even a heading printed before the exception would reach the
      // output and fail the check for empty text.
      view->setShowEmpty(true);
      // The exception is caught inside the captured function, so the capture ends in the normal
      // way and its output can be compared.
      try {
        mon_print_ipsec_dispatcher(*view, &text);
      } catch (const MonTextError&) {
        threw = true;
      }
    });
    EXPECT_TRUE(threw);
    EXPECT_EQ(out, "");
  }
  // Without members every line is empty, the in/out rates aside.
  const MON::DispatcherText_t bare{" {} "};
  const std::string out = renderList([&](ConsoleXfmtView& v) { mon_print_ipsec_dispatcher(v, &bare); });
  EXPECT_EQ(listValue(out, "Packets (bytes) sent"), ",\t");
  EXPECT_EQ(listValue(out, "Dropped packets (in/out)"), ",\t0.00 ( / )");
}

TEST(StatsPrinters, FilterCacheSection) {
  const MON::_filth_stats cache = cacheRecord();
  // With 2048 lines the maximum is 192 + 2048*32 + 2048*8*56 = 983232 bytes, and the allocated
  // size takes the 3000 real entries instead: 192 + 65536 + 3000*56 = 233728. The tag is divided
  // by the processors, 7 / 2 = 3.50. Efficiency is 1234567 of 1237567 lookups, 99.76 percent.
  // Other lines are 2048 - 48 - 1000 = 1000, and the average is 2500 live entries over 1048
  // non-empty lines, 2.39.
  EXPECT_EQ(renderList([&](ConsoleXfmtView& v) { mon_print_filtdb_cache(v, &cache); }),
            "FiltDB Cache:\t\n"
            "Hash table size (bytes max/alloc):\t2 * 1 * 1024 * 8 (983 232/233 728)\n"
            "Validity tag:\t7 (3.50)\n"
            "Live entries:\t2 500\n"
            "Dead entries:\t500\n"
            "Allocated entries:\t3 000\n"
            "Dead reused:\t40\n"
            "Line reused:\t30\n"
            "Lookup efficiency:\t99.76\n"
            "Full lines:\t48\n"
            "Empty lines:\t1 000\n"
            "Other lines:\t1 000\n"
            "Average length of non-empty lines:\t2.39\n"
            "Incoming packets not found in hash table:\t1 000\n"
            "Outgoing packets not found in hash table:\t2 000\n"
            ".\n\n");
}

TEST(StatsPrinters, FilterCacheEdgeValues) {
  // A ratio that can't be formed is printed as an empty value, and so is the efficiency when
  // nothing was found. Other lines stop at 0 instead: 2000 + 1000 is more than 2048. In the
  // wrapping case UINT64_MAX + 1000 comes to 999, which looks like a valid count, so comparing the
  // sum alone is not enough.
  const struct {
    const char* name;
    std::function<void(MON::_filth_stats&)> change;
    const char* title;
    const char* value;
  } cases[] = {
      {"all lines empty", [](MON::_filth_stats& s) { s.emptyLines = 2048; }, "Average length of non-empty lines", ""},
      {"more empty lines than lines", [](MON::_filth_stats& s) { s.emptyLines = 5000; },
       "Average length of non-empty lines", ""},
      {"no lookups", [](MON::_filth_stats& s) { s.found = s.inNotFound = s.outNotFound = 0; }, "Lookup efficiency", ""},
      {"none found", [](MON::_filth_stats& s) { s.found = 0; }, "Lookup efficiency", ""},
      {"no processors", [](MON::_filth_stats& s) { s.processors = 0; }, "Validity tag", ""},
      {"counts past the lines", [](MON::_filth_stats& s) { s.fullLines = 2000; }, "Other lines", "0"},
      {"counts that wrap", [](MON::_filth_stats& s) { s.fullLines = UINT64_MAX; }, "Other lines", "0"},
      {"non-empty lines beyond 32 bits",
       [](MON::_filth_stats& s) {
         // The line count is 2^31 * 4 = 2^33, which would be 0 in 32 bits. With 2^34 live entries
         // the average is exactly 2.00.
         s.lineFactor = 0x80000000u;
         s.processors = 4;
         s.emptyLines = 0;
         s.liveEntries = 0x400000000u;
       },
       "Average length of non-empty lines", "2.00"},
      {"grouping", [](MON::_filth_stats& s) { s.liveEntries = 1234567; }, "Live entries", "1 234 567"},
      {"grouping of 999", [](MON::_filth_stats& s) { s.liveEntries = 999; }, "Live entries", "999"},
      {"grouping of 0", [](MON::_filth_stats& s) { s.liveEntries = 0; }, "Live entries", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes its own copy of the record, so the order of the cases does not matter.
    MON::_filth_stats cache = cacheRecord();
    c.change(cache);
    const std::string out = renderList([&](ConsoleXfmtView& v) { mon_print_filtdb_cache(v, &cache); });
    EXPECT_EQ(listValue(out, c.title), c.value);
  }
}

TEST(StatsPrinters, RussianTitles) {
  mon_set_lang(kMonLangRussian);
  const IkeInfo ike = ikeRecord();
  const std::string out = renderList([&](ConsoleXfmtView& v) {
    mon_print_ike_messages(v, &ike);
    mon_print_em(v, &kEm);
  });
  // The language is set for the whole process and not per view, so it is put back for the tests
  // that expect English titles. The section headings stay in English in both languages.
  mon_set_lang(kMonLangEnglish);
  EXPECT_EQ(out,
            "IKE Messages:\t\nСообщений послано всего/повторно:\t608 / 616\n"
            "Сообщений получено всего/повторно:\t604 / 612\n"
            "EM:\t\nЗадач в очереди:\t3\nUDP пакетов в очереди:\t0\nТаймерных задач в очереди:\t12\n"
            "Ожидающих таймеров:\t1234567\n.\n\n");
}

TEST(StatsPrinters, RecordsNotFetchedPrintNothing) {
  // Starts away from 0, so the final 0 must have been written by the count printers even though
  // they had no record to print.
  uint32_t printed = 7;
  const std::string out = mon_test::captureStdout([&] {
    auto view = ConsoleXfmtView::create(static_cast<uint32_t>(ViewFormat::List));
    view->setShowEmpty(true);
    mon_print_ipsec_dispatcher(*view, nullptr);
    mon_print_ikev2_sas(*view, nullptr);
    mon_print_ikev2_exchanges(*view, nullptr);
    mon_print_ike_messages(*view, nullptr);
    mon_print_ike_errors(*view, nullptr);
    mon_print_filtdb_cache(*view, nullptr);
    mon_print_em(*view, nullptr);
    mon_print_ike_counts(printed, nullptr);
    mon_print_ipsec_counts(printed, nullptr);
    mon_print_filtdb_counts(printed, nullptr);
  });
  EXPECT_EQ(out, "");
  EXPECT_EQ(printed, 0u);
}

TEST(StatsPrinters, SummaryLines) {
  IkeInfo ike{};
  // The index is a byte offset divided by the word size: 16 holds the initiated count and 20 the
  // responded one.
  ike.words[16 / 4] = 3;
  ike.words[20 / 4] = 1;
  MON::IPsecStatistics_t sas;
  sas.esp = 1;
  sas.ah = 2;
  sas.ipcomp = 3;
  sas.bundles = 4;
  MON::FiltDBStatistics_t filters;
  filters.main = 12;
  filters.dynamic = 3;

  // The number handed back is the count of items on the line, not a sum of their values: init and
  // resp make 2. A zero such as alt is printed and counted.
  const struct {
    const char* name;
    std::function<void(uint32_t&)> print;
    const char* expected;
    uint32_t items;
  } cases[] = {
      {"ike", [&](uint32_t& n) { mon_print_ike_counts(n, &ike); }, "IKEv2:\tinit: 3, resp: 1\n", 2},
      {"ipsec", [&](uint32_t& n) { mon_print_ipsec_counts(n, &sas); }, "IPsec:\tbundles: 4, ESP: 1, AH: 2, IPcomp: 3\n",
       4},
      {"filters", [&](uint32_t& n) { mon_print_filtdb_counts(n, &filters); }, "FiltDB:\talt: 0, main: 12, dynamic: 3\n",
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from 99 shows that the printer sets the count and does not add to it.
    uint32_t printed = 99;
    EXPECT_EQ(mon_test::captureStdout([&] { c.print(printed); }), c.expected);
    EXPECT_EQ(printed, c.items);
  }

  // The half-open and deleted counts appear only when they are not zero, and each then adds one to
  // the number of items.
  ike.words[176 / 4] = 2;
  filters.deleted = 5;
  uint32_t printed = 0;
  EXPECT_EQ(mon_test::captureStdout([&] { mon_print_ike_counts(printed, &ike); }),
            "IKEv2:\tinit: 3, resp: 1, halfopen: 2\n");
  EXPECT_EQ(printed, 3u);

  // Another stream gets the same line.
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  // Nothing may reach standard output when a stream is given. The count goes from 3 to 4, not to
  // 7, so it is replaced here as well.
  const std::string none = mon_test::captureStdout([&] { mon_print_filtdb_counts(printed, &filters, file); });
  EXPECT_EQ(none, "");
  EXPECT_EQ(printed, 4u);
  // A stream that was written must be repositioned before it is read; rewind does that and also
  // flushes the line. fgets keeps the newline, so the expected text ends with one.
  std::rewind(file);
  char line[128] = {};
  ASSERT_NE(std::fgets(line, sizeof line, file), nullptr);
  std::fclose(file);
  EXPECT_STREQ(line, "FiltDB:\talt: 0, main: 12, dynamic: 3, deleted: 5\n");
}

}  // namespace
