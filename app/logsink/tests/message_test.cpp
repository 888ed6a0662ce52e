// Messages: the attribute formatter, printf with escaping, level filtering, deferral, the queue's limits.
#include "test_support.h"

#include "../src/deferral.h"
#include "../src/format.h"
#include "../src/output_queue.h"

#include <logsink/catalogue.h>
#include <logsink/message.h>
#include <optstore/listener.h>

#include <gtest/gtest.h>

#include <vt_test/depth.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <random>
#include <string>
#include <vector>

using namespace logsink_test;
using elog::message_t;

namespace {

struct Captured {
  uint32_t flags;
  std::string context;
  std::string text;
};
std::vector<Captured> g_written;
int g_flushes = 0;

void capture(const elog::queue::queued_message_t& m) {
  g_written.push_back({m.flags, m.context(), std::string(m.text(), m.text_length)});
}
void countFlush() { ++g_flushes; }

// The queue started with capturing outputs and the test's timer list; settings back to their defaults.
class QueueTest : public ::testing::Test {
protected:
  void SetUp() override {
    g_written.clear();
    g_flushes = 0;
    ZOZIDUV::server.LOG.VERBOSE_MODE_ON.set(false);
    elog::set_global_log_level(1);
    elog::catalogue_start(0);
    elog::queue::start(DaemonTimers::callbacks()->schedule, DaemonTimers::callbacks()->cancel, capture, countFlush);
  }
  void TearDown() override {
    elog::queue::stop();
    DaemonTimers::instance().runAll();
  }
  static std::vector<Captured> flushAll() {
    DaemonTimers::instance().runAll();
    return g_written;
  }
};

// An attribute list built in the test, freed with it.
struct Attrs {
  std::vector<message_t::attr_t*> list;
  ~Attrs() {
    for (auto* a : list) message_t::attr_t::destroy(a);
  }
  Attrs& add(message_t::attr_t::type_t t, const void* d, uint64_t n) {
    list.push_back(message_t::attr_t::create(t, d, n));
    return *this;
  }
  Attrs& text(const std::string& s) { return add(message_t::attr_t::TYPE_TEXT, s.data(), s.size()); }
  Attrs& u32(uint32_t v) { return add(message_t::attr_t::TYPE_UINT32, &v, 4); }
  Attrs& i64(int64_t v) { return add(message_t::attr_t::TYPE_INT64, &v, 8); }
};

std::string format(const char* text, const Attrs& a) {
  elog::text_buffer_t out;
  elog::format_with_attrs(out, text, a.list);
  return std::string(out.data(), out.size());
}

}  // namespace

TEST(MessageFormat, AttributeConversionsAsTheScannerReadsThem) {
  const unsigned char bytes[] = {0xAB, 0x01};
  int64_t minus = -5;
  int64_t never = INT64_MAX;  // no local time for it
  uint32_t alg = 131073;
  uint32_t address = 0xC0A80102;
  uint32_t v = 0xBEEF;
  struct Row {
    const char* text;
    std::function<void(Attrs&)> attrs;
    const char* expected;
  } rows[] = {
      {"a %s b %s c", [](Attrs& a) { a.text("X"); }, "a X b %s c"},
      {"%08X then %s", [](Attrs& a) { a.text("T"); }, "%08X then T"},
      {"[%x]", [&](Attrs& a) { a.add(message_t::attr_t::TYPE_BYTES, bytes, 2); }, "[ab01]"},
      {"[%s]", [&](Attrs& a) { a.add(message_t::attr_t::TYPE_BYTES, bytes, 2); }, "[AB01]"},
      {"[%s]", [&](Attrs& a) { a.add(message_t::attr_t::TYPE_INT64, &minus, 8); }, "[-5]"},
      {"[%u]", [&](Attrs& a) { a.add(message_t::attr_t::TYPE_UINT64, &minus, 8); }, "[18446744073709551611]"},
      {"[%s]", [&](Attrs& a) { a.add(message_t::attr_t::TYPE_TIME, &never, 8); }, "[0000.00.00 00:00:00]"},
      {"[%s][%s]", [&](Attrs& a) { a.add(static_cast<message_t::attr_t::type_t>(11), &v, 4).text("z"); }, "[][z]"},
      {"%s is %x", [&](Attrs& a) { a.text("v").add(message_t::attr_t::TYPE_UINT32, &v, 4); }, "v is beef"},
      {"%s is %X", [&](Attrs& a) { a.text("v").add(message_t::attr_t::TYPE_INT32, &v, 4); }, "v is BEEF"},
      {"%s: %llu and %lu", [&](Attrs& a) { a.text("n").add(message_t::attr_t::TYPE_UINT32, &v, 4); },
       "n: %llu and 48879"},
      {"%% %s %%", [](Attrs& a) { a.text("x"); }, "% x %%"},
      {"no attributes %s %%", [](Attrs&) {}, "no attributes %s %%"},
      {"ip %s / %s",
       [&](Attrs& a) {
         a.add(message_t::attr_t::TYPE_IP4, &address, 4).add(message_t::attr_t::TYPE_IP4_TEXT, &address, 4);
       },
       "ip 192.168.1.2 / 192.168.1.2"},
      {"alg %s, %s",
       [&](Attrs& a) {
         uint32_t unknown = 0xFFFFFFF0u;
         a.add(message_t::attr_t::TYPE_PKI_ALG, &alg, 4).add(message_t::attr_t::TYPE_PKI_ALG, &unknown, 4);
       },
       "alg sha1RSA, Unknown"},
      {"%s|%s", [](Attrs& a) { a.text("line1\nline2\r").text("ok"); }, "line1\\nline2\\r|ok"},
      {"end %", [](Attrs& a) { a.text("x"); }, "end %"},
  };
  for (auto& r : rows) {
    Attrs a;
    r.attrs(a);
    EXPECT_EQ(format(r.text, a), r.expected) << r.text;
  }
}

TEST(MessageFormat, TimeAttributeIsLocalTime) {
  const int64_t when = 1700000000;
  const time_t t = when;
  struct tm parts;
  localtime_r(&t, &parts);
  char expected[32];
  strftime(expected, sizeof expected, "%Y.%m.%d %H:%M:%S", &parts);
  Attrs a;
  a.add(message_t::attr_t::TYPE_TIME, &when, 8);
  EXPECT_EQ(format("at %s", a), std::string("at ") + expected);
}

TEST(MessageFormat, LongTextsGrowTheBuffer) {
  const std::string big(10000, 'q');
  Attrs a;
  a.text(big);
  EXPECT_EQ(format("<%s>", a), "<" + big + ">");
}

namespace {
std::string printfEscaped(const char* format, ...) {
  char out[256];
  va_list ap;
  va_start(ap, format);
  const size_t n = elog::vformat_printf_escaped(out, sizeof out, format, ap);
  va_end(ap);
  return std::string(out, n);
}
}  // namespace

TEST(MessageFormat, PrintfMatchesTheLibraryExceptForEscapes) {
  char ref[256];
  struct Row {
    std::string ours;
    int n;
  } rows[] = {
      {printfEscaped("%08X|%llu|%-5d|%.3s|%*d|%%|%c|%5.2f|%x|%i", 0xABCu, 1ull << 40, 7, "abcdef", 4, 9, 'Z', 3.14159,
                     255u, -3),
       snprintf(ref, sizeof ref, "%08X|%llu|%-5d|%.3s|%*d|%%|%c|%5.2f|%x|%i", 0xABCu, 1ull << 40, 7, "abcdef", 4, 9,
                'Z', 3.14159, 255u, -3)},
  };
  EXPECT_EQ(rows[0].ours, std::string(ref, static_cast<size_t>(rows[0].n)));
  EXPECT_EQ(printfEscaped("user %s: %u", "evil\nIKE\tforged\r", 5u), "user evil\\nIKE\\x09forged\\r: 5");
  EXPECT_EQ(printfEscaped("%s", static_cast<const char*>(nullptr)), "(null)");
  EXPECT_EQ(printfEscaped("x%ny", static_cast<int*>(nullptr)), "xy");  // %n never writes
  // Cut to the buffer, always terminated.
  const std::string long_arg(1000, 'a');
  EXPECT_EQ(printfEscaped("%s", long_arg.c_str()).size(), 255u);
}

TEST_F(QueueTest, AddLogMessageFormatsCutsAndNeverFilters) {
  elog::set_global_log_level(0);
  const std::string big(10000, 'b');
  add_log_message("ctx", 0, big.c_str());
  add_log_message(nullptr, 25, "EVENTS", "off", "DETAILS", "on");
  add_log_message(nullptr, 0, "");  // "TODO\t" is not empty: written
  const auto w = flushAll();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].text.size(), 8191u);
  EXPECT_EQ(w[0].text, ("TODO\t" + big).substr(0, 8191));
  EXPECT_EQ(w[0].context, "ctx");
  EXPECT_EQ(w[1].text,
            "SYSTEM\tApplication log level: EVENTS (verbose mode: off). Kernel log level: DETAILS (verbose mode: on)");
  EXPECT_EQ(elog::flags_id(w[1].flags), 25u);
}

TEST_F(QueueTest, LevelsAndVerboseMode) {
  // 31 is class 1, 26 class 2, 13 class 0.
  elog::set_global_log_level(1);
  TLogMessage(31).text("a");
  TLogMessage(13).text("b");
  TLogMessage(31, 2).text("c");  // the message's own level
  TLogMessage(13, TLogMessage::kNeverWrite).text("d");
  ZOZIDUV::server.LOG.VERBOSE_MODE_ON.set(true);
  TLogMessage(26);
  TLogMessage(13, TLogMessage::kNeverWrite).text("e");  // -2 writes nothing even in verbose mode
  ZOZIDUV::server.LOG.VERBOSE_MODE_ON.set(false);
  const auto w = flushAll();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].text, "SYSTEM\tVPN service (b) started normally");
  EXPECT_EQ(w[1].text, "SYSTEM\tRead access to the event log, session: c");
  EXPECT_EQ(w[2].text, "SYSTEM\tVerbose logging mode is enabled");
  EXPECT_EQ(get_subsystem_log_level(12345), 1);
}

TEST_F(QueueTest, GetTextIgnoresTheLevelAndContextIsEscaped) {
  elog::set_global_log_level(0);
  TLogMessage m(26);
  std::string text = "pre:";
  m.getText(text);
  EXPECT_EQ(text, "pre:SYSTEM\tVerbose logging mode is enabled");
  {
    TLogMessage forged(13);
    forged.level = 3;
    forged.context = "SA\n2026.01.01 00:00:00.000000\tfake";
    forged.text("x");
  }
  const auto w = flushAll();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].context, "SA\\n2026.01.01 00:00:00.000000\\x09fake");
}

TEST_F(QueueTest, IdsOutsideTheCatalogueAreLoggedUnderIdZero) {
  TLogMessage(static_cast<uint16_t>(elog::kCatalogueSize)).text("ignored");
  add_log_message(nullptr, 60000, "ignored");
  std::string text;
  TLogMessage(900, TLogMessage::kNeverWrite).getText(text);
  const auto w = flushAll();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].text, "TODO\tMessage id " + std::to_string(elog::kCatalogueSize) + " is not in the catalogue");
  EXPECT_EQ(w[1].text, "TODO\tMessage id 60000 is not in the catalogue");
  EXPECT_EQ(elog::flags_id(w[0].flags), 0u);
  EXPECT_EQ(text, "TODO\tMessage id 900 is not in the catalogue");
}

TEST_F(QueueTest, DeferredMessagesWaitForTheRelease) {
  elog::restart_deferral();
  elog::set_global_log_level(0);
  {
    TLogMessageDeffered m(13);
    m.context = "early";
    m.text("parked");
  }
  EXPECT_TRUE(flushAll().empty());
  elog::set_global_log_level(1);  // the level in force at the release decides
  elog::release_deferred_messages();
  TLogMessageDeffered(14).text("at once");
  const auto w = flushAll();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].text, "SYSTEM\tVPN service (parked) started normally");
  EXPECT_EQ(w[0].context, "early");
  EXPECT_EQ(w[1].text, "SYSTEM\tVPN service (at once) stopped normally");
}

TEST_F(QueueTest, OverflowDropsAndReportsWithMessage24) {
  auto& timers = DaemonTimers::instance();
  for (int i = 0; i < 4500; ++i) add_log_message(nullptr, 0, "m");
  EXPECT_EQ(elog::queue::queued_count(), 4000u);
  timers.runAll();
  ASSERT_EQ(g_written.size(), 4001u);
  EXPECT_EQ(g_written[3999].text, "TODO\tm");
  EXPECT_EQ(elog::flags_id(g_written[4000].flags), 24u);
  EXPECT_NE(g_written[4000].text.find("ATTENTION: 500 log messages have been lost"), std::string::npos);
}

TEST_F(QueueTest, TheFirstPushArmsTheSecondFlushThe2000thTheImmediate) {
  auto& timers = DaemonTimers::instance();
  auto& second = elog::queue::one_second_flush_record();
  auto& immediate = elog::queue::immediate_flush_record();
  const int64_t before = ::time(nullptr);
  add_log_message(nullptr, 0, "first");
  EXPECT_TRUE(timers.contains(&second));
  EXPECT_GE(timers.dueOf(&second), before + 1);
  EXPECT_LE(timers.dueOf(&second), ::time(nullptr) + 1);
  for (int i = 2; i < 2000; ++i) add_log_message(nullptr, 0, "m");
  EXPECT_FALSE(timers.contains(&immediate));
  add_log_message(nullptr, 0, "the 2000th");
  EXPECT_TRUE(timers.contains(&immediate));
  EXPECT_LE(timers.dueOf(&immediate), ::time(nullptr));
  EXPECT_GE(timers.dueOf(&immediate), before);
  timers.runAll();
  EXPECT_EQ(g_written.size(), 2000u);
  EXPECT_EQ(elog::queue::queued_count(), 0u);
  EXPECT_EQ(g_flushes, 1);  // the second flush found nothing left
}

TEST_F(QueueTest, StopWritesWhatWaitsAndReportsDrops) {
  for (int i = 0; i < 4001; ++i) add_log_message(nullptr, 0, "m");
  elog::queue::stop();
  ASSERT_EQ(g_written.size(), 4001u);  // 4000, then message 24 queued at stop (never dropped)
  EXPECT_EQ(elog::flags_id(g_written.back().flags), 24u);
  EXPECT_EQ(DaemonTimers::instance().size(), 0u);
  add_log_message(nullptr, 0, "after stop");  // lost: the queue is gone
  EXPECT_EQ(g_written.size(), 4001u);
}

namespace {

// The rule, written out once more: CR and LF by name, every other C0 control, DEL and the UTF-8 form of a C1
// control as \xNN per byte.
std::string expectedEscape(const std::string& in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    char hex[16];
    if (c == '\n' && i > 0 && in[i - 1] == '\\') {
      out += '\n';  // a continuation line of the same record
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else if (c == 0xC2 && i + 1 < in.size() && static_cast<unsigned char>(in[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(in[i + 1]) <= 0x9F) {
      std::snprintf(hex, sizeof hex, "\\xC2\\x%02X", static_cast<unsigned char>(in[i + 1]));
      out += hex;
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Every way a value from outside reaches a message: a text attribute, a %s argument and the context.
std::vector<std::string> throughEveryPath(const std::string& value) {
  std::vector<std::string> shown;
  shown.push_back(format("<%s>", Attrs().text(value)));
  if (value.find('\0') == std::string::npos)  // a C string ends at its first NUL
    shown.push_back(printfEscaped("<%s>", value.c_str()));
  return shown;
}

}  // namespace

TEST(MessageFormat, EveryControlCharacterIsShownAsText) {
  struct Row {
    std::string value;
    std::string shown;
  } rows[] = {
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1B[2J\\x1B]0;title\\x07"},
      {"del\x7f", "del\\x7F"},
      {"cr\rlf\ntab\t", "cr\\rlf\\ntab\\x09"},
      {"csi\xc2\x9b"
       "1m nel\xc2\x85",
       "csi\\xC2\\x9B1m nel\\xC2\\x85"},
      {"nbsp\xc2\xa0 \xc3\xa9 \xd0\x96 end\xc2", "nbsp\xc2\xa0 \xc3\xa9 \xd0\x96 end\xc2"},  // not controls
      {"back\\slash ~", "back\\slash ~"},
      {"first\\\nsecond\n\\\r\n", "first\\\nsecond\\n\\\\r\\n"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(expectedEscape(row.value), row.shown);
    for (const std::string& shown : throughEveryPath(row.value)) EXPECT_EQ(shown, "<" + row.shown + ">");
  }
  // %c of a control character.
  EXPECT_EQ(printfEscaped("[%c][%3c][%c]", 27, 0, 'x'), "[\\x1B][\\x00][x]");
  // Every single byte, each way.
  for (int b = 0; b < 256; ++b) {
    const std::string value(1, static_cast<char>(b));
    for (const std::string& shown : throughEveryPath(value))
      EXPECT_EQ(shown, "<" + expectedEscape(value) + ">") << "byte " << b;
  }
}

TEST_F(QueueTest, RandomValuesAreShownByTheRuleAndReadBack) {
  std::mt19937 rng(20261213);
  const size_t n = vt_test::cases(2000, 50);
  std::vector<std::string> values;
  for (size_t i = 0; i < n; ++i) {
    std::string value(rng() % 40, 'x');
    for (char& c : value) {
      // Controls, C1 lead bytes and plain text, but no backslash: then the escape reads back unambiguously.
      const unsigned pick = rng() % 6;
      c = pick == 0   ? static_cast<char>(rng() % 0x20)
          : pick == 1 ? '\x7f'
          : pick == 2 ? '\xc2'
          : pick == 3 ? static_cast<char>(0x80 + rng() % 0x40)
                      : static_cast<char>('A' + rng() % 26);
    }
    values.push_back(value);
    TLogMessage m(13, 3);
    m.context = value.substr(0, value.find('\0'));
    m.text(value);
  }
  const auto w = flushAll();
  ASSERT_EQ(w.size(), n);
  auto readBack = [](const std::string& shown) {
    std::string out;
    for (size_t i = 0; i < shown.size(); ++i) {
      if (shown[i] != '\\') {
        out += shown[i];
      } else if (shown[i + 1] == 'n' || shown[i + 1] == 'r') {
        out += shown[++i] == 'n' ? '\n' : '\r';
      } else {
        out += static_cast<char>(std::stoi(shown.substr(i + 2, 2), nullptr, 16));
        i += 3;
      }
    }
    return out;
  };
  for (size_t i = 0; i < n; ++i) {
    const std::string shown = expectedEscape(values[i]);
    EXPECT_EQ(w[i].text, "SYSTEM\tVPN service (" + shown + ") started normally");
    EXPECT_EQ(w[i].context, expectedEscape(values[i].substr(0, values[i].find('\0'))));
    EXPECT_EQ(readBack(shown), values[i]);
    for (size_t k = 0; k < shown.size(); ++k) {
      const unsigned char b = static_cast<unsigned char>(shown[k]);
      ASSERT_TRUE(b >= 0x20 && b != 0x7F) << shown;
    }
  }
}
