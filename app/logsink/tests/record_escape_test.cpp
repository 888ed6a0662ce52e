// Texts that clients choose stay inside their records: session names through bridge module 14, and the same texts
// as attributes and printf arguments, read back by the event log's own line reader and by module 14.
#include "event_log_fixture.h"
#include "log_records.h"

#include <logsink/message.h>

#include <map>
#include <set>
#include <regex>
#include <vt_test/hex.h>

using namespace logsink_test;

namespace {

struct Row {
  std::string text;
  std::string full;    // as a client's text enters a log text: elog::caller_text
  std::string record;  // the record's bytes for the text given as it is (its line feed continued by a TAB)
};

const std::string kRecordShaped = "x\\\n2026.01.01 00:00:00.000000\t\t\tERROR\tADMIN\tFORGED: root logged out";

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {std::string("nul") + '\0' + "end", "nul\\x00end", "nul\\x00end"},
      {"cr\rend", "cr\\rend", "cr\\rend"},
      {"lf\nend", "lf\\nend", "lf\\nend"},
      {"esc\x1b[2Jend", "esc\\x1B[2Jend", "esc\\x1B[2Jend"},
      {"del\x7f"
       "end",
       "del\\x7Fend", "del\\x7Fend"},
      {"nel\xc2\x85"
       "csi\xc2\x9b"
       "end",
       "nel\\xC2\\x85csi\\xC2\\x9Bend", "nel\\xC2\\x85csi\\xC2\\x9Bend"},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9"
       "end",
       "ls\\xE2\\x80\\xA8ps\\xE2\\x80\\xA9end", "ls\\xE2\\x80\\xA8ps\\xE2\\x80\\xA9end"},
      {"tail\\", "tail\\x5C", "tail\\x5C"},
      {"cont\\\n\tnext", "cont\\x5C\\n\\x09next", "cont\\\n\t\\x09next"},
      {"bare\\\nnext", "bare\\x5C\\nnext", "bare\\\n\tnext"},
      {"crlf\\\r\nnext", "crlf\\x5C\\r\\nnext", "crlf\\\\r\\nnext"},
      {kRecordShaped, "x\\x5C\\n2026.01.01 00:00:00.000000\\x09\\x09\\x09ERROR\\x09ADMIN\\x09FORGED: root logged out",
       "x\\\n\t2026.01.01 00:00:00.000000\\x09\\x09\\x09ERROR\\x09ADMIN\\x09FORGED: root logged out"},
      {"shown\\x09tab", "shown\\x5Cx09tab", "shown\\x09tab"},
  };
  return table;
}

using vt_test::hex;

}  // namespace

TEST(CallerText, EscapesEveryControlAndEveryBackslash) {
  for (const Row& r : rows()) EXPECT_EQ(elog::caller_text(r.text), r.full) << hex(r.text);
}

TEST_F(EventLogTest, TextsOfClientsStayInsideTheirRecords) {
  const auto& table = rows();
  for (size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(i);
    // The session name reaches message 31 when the session first reads the log.
    EXPECT_EQ(client({"named", hex("row" + std::to_string(i) + ":" + table[i].text)}), "code 0\n");
    // The same text as it is, through both ways into the log (message 0 is "%s").
    TLogMessage(0).text("attr" + std::to_string(i) + ":" + table[i].text);
    add_log_message(nullptr, 0, ("printf" + std::to_string(i) + ":" + table[i].text).c_str());
  }
  const std::string last = "printf" + std::to_string(table.size() - 1) + ":";
  waitForText(last);
  ASSERT_TRUE(waitFor([&] { return count(readFile(logPath()), "Read access to the event log") == int(table.size()); }));

  int64_t rest = -1;
  const std::vector<log_record_t> records = read_log_records(logPath(), &rest);
  EXPECT_EQ(rest, 0);
  std::map<std::string, const log_record_t*> byMarker;
  for (const log_record_t& r : records) {
    EXPECT_TRUE(std::regex_match(r.time, std::regex(R"(\d{4}\.\d{2}\.\d{2} \d{2}:\d{2}:\d{2}\.\d{6})"))) << r.raw;
    EXPECT_TRUE(r.empty.empty()) << r.raw;
    EXPECT_TRUE(r.level == "INFO" || r.level == "NOTICE" || r.level == "WARN" || r.level == "ERROR") << r.raw;
    for (const std::string& line : continuation_lines(r.raw)) EXPECT_EQ(line.substr(0, 1), "\t") << r.raw;
    for (const char* kind : {"row", "attr", "printf"}) {
      const size_t at = r.raw.find(std::string(kind));
      if (at == std::string::npos) continue;
      const size_t colon = r.raw.find(':', at);
      const std::string marker = r.raw.substr(at, colon - at);
      EXPECT_EQ(byMarker.count(marker), 0u) << marker;  // one record each
      byMarker[marker] = &r;
    }
  }
  for (size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(hex(table[i].text));
    const std::string n = std::to_string(i);
    ASSERT_EQ(byMarker.count("row" + n), 1u);
    ASSERT_EQ(byMarker.count("attr" + n), 1u);
    ASSERT_EQ(byMarker.count("printf" + n), 1u);
    const log_record_t& named = *byMarker["row" + n];
    EXPECT_NE(named.raw.find("Read access to the event log, session: "), std::string::npos) << named.raw;
    EXPECT_NE(named.raw.find("[row" + n + ":" + table[i].full + "] "), std::string::npos) << named.raw;
    EXPECT_EQ(named.raw.find('\n'), named.raw.size() - 1) << named.raw;  // one physical line
    for (const char* kind : {"attr", "printf"}) {
      const log_record_t& r = *byMarker[kind + n];
      // A printf argument ends at its NUL.
      const size_t nul = table[i].text.find('\0');
      const bool cut = std::string(kind) == "printf" && nul != std::string::npos;
      const std::string tail =
          std::string(kind) + n + ":" + (cut ? table[i].text.substr(0, nul) : table[i].record) + "\n";
      EXPECT_TRUE(r.raw.size() >= tail.size() && r.raw.compare(r.raw.size() - tail.size(), tail.size(), tail) == 0)
          << r.raw;
    }
  }

  // Module 14 serves the same records, line by line, byte for byte.
  const auto reply = splitLines(client({"lines"}));
  ASSERT_GE(reply.size(), 1u);
  const size_t served = static_cast<size_t>(std::stoul(reply[0].substr(6)));
  ASSERT_GE(served, records.size());
  for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(reply[1 + i], "line 0 " + hex(records[i].raw)) << i;
}

// A session is named in the log by its serial number, least significant byte first: a heap address would tell a
// local user where the daemon's memory lies.
TEST_F(EventLogTest, SessionsAreNamedByNumbersNotAddresses) {
  EXPECT_EQ(client({"named", hex("first")}), "code 0\n");
  EXPECT_EQ(client({"named", hex("second")}), "code 0\n");
  ASSERT_TRUE(waitFor([&] { return count(readFile(logPath()), "Read access to the event log") == 2; }));
  const std::regex shape(R"(Read access to the event log, session: ([0-9A-F]{16})\[(first|second)\] )");
  std::set<uint64_t> numbers;
  for (const log_record_t& r : read_log_records(logPath(), nullptr)) {
    std::smatch m;
    if (!std::regex_search(r.raw, m, shape)) continue;
    uint64_t number = 0;
    for (int i = 7; i >= 0; --i) number = number << 8 | std::stoul(m[1].str().substr(size_t(i) * 2, 2), nullptr, 16);
    EXPECT_LT(number, uint64_t{1} << 32) << r.raw;  // a count of sessions, not a 64-bit heap address
    numbers.insert(number);
  }
  EXPECT_EQ(numbers.size(), 2u);
}
