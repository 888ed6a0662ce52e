// The parse driver, the field scheme, the value kinds and the header, netobj, netpeer, netip and schedule sections.
#include "test_util.h"

#include <logsink/catalogue.h>
#include <vt_test/depth.h>

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <new>
#include <random>

using namespace lpcfg_test;

namespace {

// The peak of the bytes held through operator new while counting is on (the replacements below, of this program).
std::atomic<int64_t> g_heapNow{0};
std::atomic<int64_t> g_heapPeak{0};
// Outside a measured call the counters stand still and allocation costs only one extra load.
std::atomic<bool> g_heapCounting{false};

void* heapTake(size_t n) noexcept {
  // operator new must return a distinct pointer even for size 0, while malloc(0) may return null.
  // One byte is requested instead.
  void* p = std::malloc(n ? n : 1);
  if (p && g_heapCounting.load(std::memory_order_relaxed)) {
    // The usable size of the block is counted, not n, since heapGive can ask for the same figure
    // when the block is freed and no size has to be stored beside it.
    const int64_t now = g_heapNow += static_cast<int64_t>(malloc_usable_size(p));
    int64_t peak = g_heapPeak.load(std::memory_order_relaxed);
    // A failed exchange reloads peak with the value another thread stored. The loop ends once the
    // new peak is in or a higher one is already there.
    while (now > peak && !g_heapPeak.compare_exchange_weak(peak, now)) {}
  }
  return p;
}

void heapGive(void* p) noexcept {
  if (!p) return;
  // This runs before free, as the block's size can't be asked for afterwards. A block taken before
  // counting began and freed during it lowers the count below zero, which the signed type allows.
  if (g_heapCounting.load(std::memory_order_relaxed)) g_heapNow -= static_cast<int64_t>(malloc_usable_size(p));
  std::free(p);
}

void* heapTakeOrThrow(size_t n) {
  void* p = heapTake(n);
  // Ordinary operator new must not return null, so a failed malloc becomes bad_alloc here; the
  // nothrow forms call heapTake directly and pass the null on.
  if (!p) throw std::bad_alloc();
  return p;
}

// The peak heap of one call, above what was held when it began.
template <class F>
int64_t heapPeakOf(F&& f) {
  // Both counters are reset before counting starts, so the peak is relative to this moment. The
  // state is global: allocations of other threads count too, and two measurements must not
  // overlap.
  g_heapNow = 0;
  g_heapPeak = 0;
  g_heapCounting = true;
  f();
  g_heapCounting = false;
  return g_heapPeak;
}

}  // namespace

// Every form the program's code and libraries pair with one another goes through malloc and free.
void* operator new(size_t n) { return heapTakeOrThrow(n); }
void* operator new[](size_t n) { return heapTakeOrThrow(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return heapTake(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return heapTake(n); }
void operator delete(void* p) noexcept { heapGive(p); }
void operator delete[](void* p) noexcept { heapGive(p); }
// The size passed in is not needed, as heapGive subtracts the usable size that heapTake added.
void operator delete(void* p, size_t) noexcept { heapGive(p); }
void operator delete[](void* p, size_t) noexcept { heapGive(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { heapGive(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { heapGive(p); }

namespace {

// Parses into a fresh model; the model, the result and the collector.
struct Loaded {
  // The model stays null when the text is rejected, and the reason is then in the collector. Tests
  // therefore check model before using it.
  explicit Loaded(std::string_view text) { model = lpcfg_load_lsp(text.data(), text.size(), nullptr, &collector); }
  ~Loaded() {
    // The model is given back with release() rather than delete.
    if (model) model->release();
  }
  LPCFG::lsp_t* model = nullptr;
  std::string collector;
};

// Runs a section reader on the first section of the text, as a field of a header would reference it.
template <class F>
bool parseObject(std::string_view text, std::string& collector, F&& parse) {
  cfg::reader_t r;
  LPCFG::lsp_t model;
  // The reader, the model and the position are locals, so nothing the callback keeps from them may
  // be used after this function returns.
  openReader(r, text, &collector, &model);
  try {
    cfg::section_t* s = r.readSection();
    // Reading starts right behind the opening bracket. A callback can run a whole section reader
    // or take single values one after another from this position.
    const char* pos = s->body_begin;
    cfg::section_t holder;
    // The invented holder makes the reference look like field peer of section filter f, and so
    // messages about directly read values name these three.
    holder.type = "filter";
    holder.name = "f";
    cfg::_rctx ref{&r, &pos, &holder, "peer", {}, nullptr};
    parse(ref, s, model);
    return true;
  } catch (const cfg::parse_error_t&) {
    // The error's text is already in the collector, so the exception only has to become false.
    return false;
  }
}

}  // namespace

TEST(LpcfgParse, EmptyAndCommentOnlyTexts) {
  for (const char* text : {"", "   \n", "# only a comment\n/* and a block */"}) {
    Loaded l(text);
    // A text without any section is a valid policy with a default header, not an error.
    ASSERT_NE(l.model, nullptr) << text;
    EXPECT_EQ(l.collector, "") << text;
    EXPECT_TRUE(l.model->header().title.empty());
  }
}

TEST(LpcfgParse, HeaderFields) {
  // The first fields in the text are unknown to the header and hold nested brackets, lists and an
  // inline section. They must be stepped over whole, without a message, for title to be found
  // behind them.
  Loaded l(R"(# encoding: UTF-8
header h (
  comment = "skipped" other = netpeer ( ip = 1.1.1.1 ), "two" bare = x(a = (1))
  title = "Title" version = 'v2' sn = "0a1B" host_id = "host"
  snmp_traps = ADMIN_LOGOFF, LOG_MESSAGE
  snmp_traps *= USER_LOGOFF
  snmp_remote = p1, netpeer ( ip = 10.0.0.2 port = 1162 protocol = tcp ), p1
  snmp_local = p2
  snmp_autopass = TRUE
  log_ldap = DETAILS log_system = EVENTS log_policy = VERBOSE log_certs = DISABLED
  update_mode = ON_SCHEDULE update_url = "http://u"
  update_schedule = schedule ( days = SATURDAY, SUN time = 01:00-02:30 )
)
netpeer p1 ( ip = 10.0.0.1 port = 162 protocol = udp )
netpeer p2 ( ip = 127.0.0.1 )
)");
  ASSERT_NE(l.model, nullptr) << l.collector;
  EXPECT_EQ(l.collector, "");
  const LPCFG::header_t& h = l.model->header();
  EXPECT_EQ(h.title, "Title");
  EXPECT_EQ(h.version, "v2");
  // Hex strings are stored in upper case, whatever the case in the text.
  EXPECT_EQ(h.sn, "0A1B");
  EXPECT_EQ(h.host_id, "host");
  // The field written with *= adds to the list: 65535 of USER_LOGOFF follows the ids of the first
  // assignment.
  EXPECT_EQ(h.snmp_traps, (std::vector<log_msg_id>{699, 698, 700, 0, 65535}));
  // The list keeps its order and repeats: the named p1, the inline section, then p1 again as a
  // record of its own. p1 is defined after the header, so references may point forward.
  ASSERT_EQ(h.snmp_remote.size(), 3u);
  EXPECT_EQ(h.snmp_remote[0].ip, 0x0A000001u);
  EXPECT_EQ(h.snmp_remote[0].protocol, 17);
  EXPECT_EQ(h.snmp_remote[0].port, 162);
  EXPECT_EQ(h.snmp_remote[1].ip, 0x0A000002u);
  EXPECT_EQ(h.snmp_remote[1].protocol, 6);
  EXPECT_EQ(h.snmp_remote[1].protocol_written, 6);
  EXPECT_EQ(h.snmp_remote[1].port, 1162);
  EXPECT_EQ(h.snmp_remote[2].ip, 0x0A000001u);
  EXPECT_EQ(h.snmp_local.ip, 0x7F000001u);
  // p2 has no port, and a missing port reads as 0.
  EXPECT_EQ(h.snmp_local.port, 0);
  EXPECT_TRUE(h.snmp_autopass);
  // The level numbers do not follow the order in which error messages list the names: DISABLED is
  // 0, EVENTS 1, DETAILS 2 and VERBOSE 3.
  EXPECT_EQ(h.log_ldap, 2u);
  EXPECT_EQ(h.log_system, 1u);
  EXPECT_EQ(h.log_policy, 3u);
  EXPECT_EQ(h.log_certs, 0u);
  EXPECT_EQ(h.update_mode, 2u);
  EXPECT_EQ(h.update_url, "http://u");
  // Sunday is bit 0 and Saturday bit 6, so the two days give 1 + 64 = 65. The long and the short
  // names can be mixed in one list.
  EXPECT_EQ(h.update_schedule.days, 65);
  EXPECT_EQ(h.update_schedule.start_time, (LPCFG::time_rec_t{1, 0}));
  EXPECT_EQ(h.update_schedule.end_time, (LPCFG::time_rec_t{2, 30}));
}

TEST(LpcfgParse, EmptyHeaderKeepsDefaults) {
  Loaded l("header h ()");
  ASSERT_NE(l.model, nullptr);
  EXPECT_EQ(l.collector, "");
  const LPCFG::header_t& h = l.model->header();
  EXPECT_EQ(h.update_schedule, LPCFG::schedule_t{});
  EXPECT_TRUE(h.snmp_remote.empty() && h.snmp_traps.empty() && h.title.empty());
  EXPECT_EQ(h.snmp_local.ip, 0u);
}

TEST(LpcfgParse, TrapEventExpansions) {
  struct Row {
    const char* value;
    std::vector<log_msg_id> ids;
  } rows[] = {
      {"LSP_LOADED", {558, 559, 567, 568, 574, 575, 590, 591, 600, 601}},
      {"USER_LOGOFF", {65535}},
      {"LSP_SETTING", {65535}},
      {"ADMIN_LOGOFF, LOG_MESSAGE", {699, 698, 700, 0}},
      {"IPSEC_INVALID_TUNNEL_OTHER", {322, 323, 324, 325, 332, 334, 337}},
      {"IPSEC_INVALID_TUNNEL_TCP, IPSEC_INVALID_TUNNEL_ICMP", {326, 270, 326}},
      {"CERT_KEY_EXPIRED", {201, 203}},
      {"IKE_INVALID_COOKIE", {51}},
  };
  // A name may stand for several message ids. The lists are joined in the order written and
  // repeats are kept, which is why 326 appears twice for the TCP and ICMP tunnel names.
  for (const Row& row : rows) {
    Loaded l(std::string("header h ( snmp_traps = ") + row.value + " )");
    ASSERT_NE(l.model, nullptr) << l.collector;
    EXPECT_EQ(l.model->header().snmp_traps, row.ids) << row.value;
  }
  // Adding or removing a trap name has to change this count as well.
  EXPECT_EQ(emap_snmp_traps.count, 57u);
}

TEST(LpcfgParse, Warnings) {
  // FATALS is accepted with a warning and read as EVENTS, while an unknown level is an error. The
  // field x draws no message at all.
  Loaded l(
      "header h ( log_system = FATALS x = 1 )\nnetpeer unused ( ip = 1.1.1.1 )\nrule_ipsec f ( )\n"
      "header late ( )");
  ASSERT_NE(l.model, nullptr);
  EXPECT_EQ(l.model->header().log_system, 1u);
  // Unused sections are reported in text order after the header's own warning, each at the start
  // of its body: in the second line the bracket is column 16, so 2:17. A second header counts as
  // unused too, since only the first section is read as the header.
  EXPECT_EQ(l.collector, warnText(449, {"1:31", "log_system", "header", "h", "FATALS"}) + "\n" +
                             messageText(480, {"2:17", "netpeer", "unused"}) + "\n" +
                             messageText(480, {"3:15", "rule_ipsec", "f"}) + "\n" +
                             messageText(480, {"4:14", "header", "late"}));
}

// Errors of the driver, the scheme and the value kinds reachable from the header: message and position.
TEST(LpcfgParse, ErrorTable) {
  struct Row {
    const char* text;
    std::string expected;
  } rows[] = {
      {"filter f ( )\nheader h ( )", messageText(479, {"filter", "f"})},
      {"header h ( title : \"x\" )", messageText(445, {"1:18", "title", "header", "h"})},
      {"header h ( title = \"x\", \"y\" )", messageText(446, {"1:23", "title", "header", "h"})},
      {"header h ( snmp_local = p1, p2 )\nnetpeer p1 ( )\nnetpeer p2 ( )",
       messageText(446, {"1:27", "snmp_local", "header", "h"})},
      {"header h ( title = x )", messageText(459, {"1:20", "title", "header", "h"})},
      {"header h ( sn = \"0a1\" )", messageText(460, {"1:17", "sn", "header", "h"})},
      {"header h ( sn = \"0g\" )", messageText(460, {"1:17", "sn", "header", "h"})},
      {"header h ( snmp_autopass = true )", messageText(468, {"1:28", "snmp_autopass", "header", "h"})},
      {"header h ( snmp_autopass = 2 )", messageText(468, {"1:28", "snmp_autopass", "header", "h"})},
      {"header h ( log_ldap = )",
       messageText(448, {"1:23", "log_ldap", "header", "h", "DISABLED, DETAILS, VERBOSE, EVENTS"})},
      {"header h ( log_ldap = LOUD )",
       messageText(450, {"1:28", "log_ldap", "header", "h", "LOUD", "DISABLED, DETAILS, VERBOSE, EVENTS"})},
      {"header h ( comment = )", messageText(451, {"1:22", "comment", "header", "h"})},
      {"header h ( comment = \"open )", messageText(438, {"1:22", "header", "h", "1:11"})},
      {"header h ( snmp_local = )", messageText(451, {"1:25", "snmp_local", "header", "h"})},
      {"header h ( snmp_local = nowhere )", messageText(442, {"1:33", "snmp_local", "header", "h", "nowhere"})},
      {"header h ( snmp_local = s )\nschedule s ( )",
       messageText(443, {"1:27", "snmp_local", "header", "h", "schedule", "s", "2:13"})},
      {"header h ( snmp_local = netip ( ip = 1.1.1.1 ) )",
       messageText(443, {"1:33", "snmp_local", "header", "h", "netip", "", "1:32"})},
      {"header h ( snmp_local = netpeer ( ip = 1.1.1 ) )", messageText(457, {"1:40", "ip", "netpeer", ""})},
      {"header h ( snmp_local = netpeer ( port = 70000 ) )", messageText(455, {"1:42", "port", "netpeer", ""})},
      {"header h ( snmp_local = p )\nnetpeer p ( protocol = UDP-NAT-T )",
       messageText(450, {"2:34", "protocol", "netpeer", "p", "UDP-NAT-T", "UDP, Udp, udp, TCP, Tcp, tcp, 6, 17"})},
      {"header h ( snmp_local = p )\nnetpeer p ( ip = 1.1.1.1, 2.2.2.2 )",
       messageText(446, {"2:25", "ip", "netpeer", "p"})},
      {"header h ( snmp_local = p )\nnetpeer p ( host = 1 )", messageText(469, {"2:18", "host", "netpeer", "p"})},
      {"header h ( snmp_local = p )\nnetpeer p ( 1.1.1.1 = ip )",
       messageText(469, {"2:21", "1.1.1.1", "netpeer", "p"})},
      {"header h ( snmp_local = p )\nnetpeer p ( = )", messageText(439, {"2:13", "netpeer", "p", "2:12"})},
      {"header h ( )\nnetpeer p ( ip = 1.1.1.1 ) netpeer p ( )",
       messageText(441, {"2:39", "p", "netpeer", "p", "2:12"})},
      {"header h ( )\nbroken", messageText(436, {"2:7"})},
      {"header h ( update_schedule = schedule ( time = 10:00-09:00 ) )",
       messageText(465, {"1:60", "time", "schedule", ""})},
      {"header h ( update_schedule = schedule ( start_time = 25:00 ) )",
       messageText(464, {"1:54", "start_time", "schedule", ""})},
      {"header h ( update_schedule = schedule ( end_time = 12: ) )",
       messageText(464, {"1:56", "end_time", "schedule", ""})},
      {"header h ( update_schedule = schedule ( start_date = 1999.12.31 ) )",
       messageText(466, {"1:54", "start_date", "schedule", ""})},
      {"header h ( update_schedule = schedule ( date = 2024.05.01-2024.04.01 ) )",
       messageText(467, {"1:70", "date", "schedule", ""})},
      {"header h ( update_schedule = schedule ( date = 2024.05.01 ) )",
       messageText(467, {"1:59", "date", "schedule", ""})},
      {"header h ( update_schedule = schedule ( days = FUNDAY ) )",
       messageText(450, {"1:55", "days", "schedule", "", "FUNDAY",
                         "SUNDAY, MONDAY, TUESDAY, WEDNESDAY, THURSDAY, FRIDAY, SATURDAY, SUN, MON, TUE, WED, THU, "
                         "FRI, SAT"})},
  };
  // The expected texts hold the position, the field, the section's type and its name. A value that
  // can't be read is reported where it starts, as column 20 for the bare x of title. One that was
  // read but refused is reported where the reader then stands: LOUD fills columns 23 to 26 and the
  // report says 28. Where a second position is given, it is the start of a section's body.
  for (const Row& row : rows) {
    CheckResult r = check(row.text);
    EXPECT_FALSE(r.ok) << row.text;
    // The collector must equal the expected text exactly, so parsing stops at the first error and
    // adds nothing after it.
    EXPECT_EQ(r.collector, row.expected) << row.text;
  }
}

TEST(LpcfgParse, ValueKinds) {
  struct Row {
    const char* value;
    bool ok;
    LPCFG::schedule_t expected;
  } rows[] = {
      {"time = 08:00-17:30", true, {127, {8, 0}, {17, 30}, {}, {}}},
      {"time = 08:00-", true, {127, {8, 0}, {24, 0}, {}, {}}},
      {"time = - 17:30", true, {127, {0, 0}, {17, 30}, {}, {}}},
      {"time = 10:00-10:00", true, {127, {10, 0}, {10, 0}, {}, {}}},
      {"time = 18:00-08:00", false, {}},
      {"time = 24:00-25:00", false, {}},
      {"start_time = 10:00 end_time = 09:00", true, {127, {10, 0}, {9, 0}, {}, {}}},
      {"date = 2024.01.01-", true, {127, {0, 0}, {24, 0}, {2024, 1, 1}, {}}},
      {"date = -2024.02.31", true, {127, {0, 0}, {24, 0}, {}, {2024, 2, 31}}},
      {"date = 2024.01.01 - 2025.12.31", true, {127, {0, 0}, {24, 0}, {2024, 1, 1}, {2025, 12, 31}}},
      {"date = 2024.13.01-", false, {}},
      {"end_date = 2024.1.32", false, {}},
      {"days = MONDAY days = FRI, WED", true, {42, {0, 0}, {24, 0}, {}, {}}},
      {"days = SATURDAY, SUNDAY", true, {65, {0, 0}, {24, 0}, {}, {}}},
  };
  // In time and date an open side keeps its default, so 08:00- ends at 24:00 and -17:30 starts at
  // 0:00. The order is checked within one range only: 18:00-08:00 fails, but separate start_time
  // and end_time fields may be reversed. A repeated days field adds up: Monday 2, Wednesday 8 and
  // Friday 32 give 42.
  for (const Row& row : rows) {
    std::string collector;
    LPCFG::schedule_t s;
    const bool ok =
        parseObject(std::string("schedule s ( ") + row.value + " )", collector,
                    [&](cfg::_rctx& ref, cfg::section_t* sec, LPCFG::lsp_t&) { lpcfg_parse_schedule(ref, sec, s); });
    EXPECT_EQ(ok, row.ok) << row.value << ": " << collector;
    // The record is compared only after success; what a failed parse leaves in it is not part of
    // the contract tested here.
    if (ok && row.ok) {
      EXPECT_EQ(s, row.expected) << row.value;
    }
  }
}

TEST(LpcfgParse, NetobjProtocolZeroAndRanges) {
  struct Row {
    const char* body;
    bool ok;
    std::vector<uint8_t> protocols;
    bool warning;
  } rows[] = {
      {"protocol = 0", true, {}, false},
      {"protocol = 6, 0, 17", true, {}, true},
      {"protocol = 6 protocol = 0", true, {}, true},
      {"protocol = 6, 17", true, {6, 17}, false},
      {"protocol = 256", false, {}, false},
      {"port = 80..79", false, {}, false},
      {"icmp_type = 3..2", false, {}, false},
      {"peer = 1", false, {}, false},
  };
  // Protocol 0 means any protocol and is stored as an empty list. It overrides the numbers around
  // it, before or after, even across repeated fields. The warning appears only if other numbers
  // were dropped, so a lone 0 stays silent.
  for (const Row& row : rows) {
    std::string collector;
    SelectorRecord sel;
    std::string text = std::string("netobj n ( ") + row.body + " )";
    const bool ok = parseObject(
        text, collector, [&](cfg::_rctx& ref, cfg::section_t* s, LPCFG::lsp_t&) { lpcfg_parse_netobj(ref, s, sel); });
    EXPECT_EQ(ok, row.ok) << row.body << ": " << collector;
    if (!ok) continue;
    EXPECT_EQ(sel.protocol, row.protocols) << row.body;
    // The warning comes after the whole section has been read, so its position is one column past
    // the closing bracket that ends this one-line text.
    const std::string pos = "1:" + std::to_string(text.size() + 1);
    EXPECT_EQ(collector, row.warning ? warnText(484, {pos, "protocol", "netobj", "n"}) : "") << row.body;
  }
  std::string collector;
  SelectorRecord sel;
  ASSERT_TRUE(parseObject(
      "netobj n ( ip = 10.0.0.0/8, 1.1.1.1..1.1.1.9 port = 80, 1000..2000 icmp_type = 3 "
      "icmp_code = 0..4 protocol = 1 )",
      collector, [&](cfg::_rctx& ref, cfg::section_t* s, LPCFG::lsp_t&) { lpcfg_parse_netobj(ref, s, sel); }))
      << collector;
  ASSERT_EQ(sel.ip.size(), 2u);
  EXPECT_EQ(sel.ip[0], (NetRange{0x0A000000, 0x0AFFFFFF, 1, 0xFF000000}));
  // A single number becomes a range whose two ends are equal.
  EXPECT_EQ(sel.port, (std::vector<PortRange>{{80, 80}, {1000, 2000}}));
  EXPECT_EQ(sel.icmp_type, (std::vector<ByteRange>{{3, 3}}));
  EXPECT_EQ(sel.icmp_code, (std::vector<ByteRange>{{0, 4}}));
  EXPECT_EQ(sel.protocol, (std::vector<uint8_t>{1}));
}

TEST(LpcfgParse, NetipAndAliases) {
  std::string collector;
  uint32_t address = 7;
  ASSERT_TRUE(parseObject("netip a ( )", collector, [&](cfg::_rctx& ref, cfg::section_t* s, LPCFG::lsp_t&) {
    // The callback sets 0 before reading, so finding 0 instead of 7 afterwards shows that it ran
    // and that an empty netip is accepted without giving an address.
    address = 0;
    lpcfg_parse_netip(ref, s, address);
  }));
  EXPECT_EQ(address, 0u);
  ASSERT_TRUE(
      parseObject("netip a ( ip = 192.168.0.1 )", collector,
                  [&](cfg::_rctx& ref, cfg::section_t* s, LPCFG::lsp_t&) { lpcfg_parse_netip(ref, s, address); }));
  EXPECT_EQ(address, 0xC0A80001u);
  // A port belongs to netpeer; in a netip section it is an unknown field and fails the parse.
  EXPECT_FALSE(parseObject("netip a ( port = 1 )", collector, [&](cfg::_rctx& ref, cfg::section_t* s, LPCFG::lsp_t&) {
    lpcfg_parse_netip(ref, s, address);
  }));
  std::vector<uint32_t> indexes;
  ASSERT_TRUE(parseObject("x y ( LAN lan LAN )", collector, [&](cfg::_rctx& ref, cfg::section_t*, LPCFG::lsp_t& m) {
    // Each call takes the next word of the body and returns its index in the model's alias list,
    // so the third word finds the entry of the first.
    for (int i = 0; i < 3; ++i) indexes.push_back(lpcfg_read_interface_alias(ref));
    EXPECT_EQ(m.interfaceAliases(), (std::vector<std::string>{"LAN", "lan"}));
  }));
  EXPECT_EQ(indexes, (std::vector<uint32_t>{0, 1, 0}));
}

TEST(LpcfgParse, ValueReadersDirect) {
  struct Bool {
    const char* text;
    bool ok, value;
  } bools[] = {{"TRUE", true, true}, {"1", true, true},   {"FALSE", true, false},
               {"0", true, false},   {"2", false, false}, {"true", false, false}};
  for (const Bool& b : bools) {
    std::string collector;
    // The variable starts as the opposite of the expected value, so a reader that succeeds without
    // storing anything is caught.
    bool v = !b.value;
    const bool ok = parseObject(std::string("x y ( ") + b.text + " )", collector,
                                [&](cfg::_rctx& ref, cfg::section_t*, LPCFG::lsp_t&) { v = lpcfg_read_bool(ref); });
    EXPECT_EQ(ok, b.ok) << b.text;
    if (ok) {
      EXPECT_EQ(v, b.value) << b.text;
    }
  }
  struct Hex {
    const char* text;
    uint32_t limit;
    bool ok;
    const char* value;
    uint16_t error;
  } hexes[] = {
      {"\"0a1B\"", 0, true, "0A1B", 0},
      {"\"\"", 16, true, "", 0},
      {"\"abc\"", 0, false, "", 460},
      {"\"0g\"", 0, false, "", 460},
      {"\"0123456789abcdef01\"", 16, false, "", 461},
      {"\"0123456789abcdef0123\"", 20, true, "0123456789ABCDEF0123", 0},
      {"x", 20, false, "", 462},
  };
  // A limit of 0 means none, otherwise it counts digits and not bytes: 18 digits fail a limit of
  // 16, and 20 digits pass one of 20. An odd number of digits and a character that isn't hex share
  // error 460, while an unquoted word gives 462.
  for (const Hex& h : hexes) {
    std::string collector, v;
    const bool ok = parseObject(std::string("x y ( ") + h.text + " )", collector,
                                [&](cfg::_rctx& ref, cfg::section_t*, LPCFG::lsp_t&) {
                                  // The field name in the context is what the message prints, so
                                  // setting it here changes the expected text from peer to f.
                                  ref.field = "f";
                                  lpcfg_read_hexstr(ref, v, h.limit);
                                });
    EXPECT_EQ(ok, h.ok) << h.text;
    if (ok) {
      EXPECT_EQ(v, h.value);
    } else {
      // All three errors are reported at the start of the value, column 7, right behind "x y ( ".
      EXPECT_EQ(collector, messageText(h.error, {"1:7", "f", "filter", "f"})) << h.text;
    }
  }
  std::string bytes;
  EXPECT_TRUE(lpcfg_hex_decode("0aFF", bytes));
  // The length is given because the expected bytes are binary data and not text.
  EXPECT_EQ(bytes, std::string("\x0a\xff", 2));
  EXPECT_FALSE(lpcfg_hex_decode("0", bytes));
  // Ranges, enumerations and firewall procedures.
  std::string collector;
  port_range_t pr;
  uint8_t bmin = 0, bmax = 0;
  fwproc_t fw;
  uint32_t proto = 0, cert = 0;
  // The calls below must follow the order of the words in this text, as each reader starts where
  // the one before it stopped.
  ASSERT_TRUE(parseObject("x y ( 1000..2000 80 7..9 nat<a>b> udp-nat-t Udp-Nat-T/Tcp ALWAYS_BY_CHAIN )", collector,
                          [&](cfg::_rctx& ref, cfg::section_t*, LPCFG::lsp_t&) {
                            lpcfg_read_port_range(ref, pr);
                            EXPECT_EQ(pr.min_port, 1000);
                            EXPECT_EQ(pr.max_port, 2000);
                            // A port without ".." fills both ends of the range, replacing those
                            // left by the call before.
                            lpcfg_read_port_range(ref, pr);
                            EXPECT_EQ(pr.min_port, 80);
                            EXPECT_EQ(pr.max_port, 80);
                            lpcfg_read_byte_range(ref, bmin, bmax);
                            EXPECT_EQ(bmin, 7);
                            EXPECT_EQ(bmax, 9);
                            __lp_cfg_parse_fwproc(ref, fw);
                            EXPECT_EQ(fw.name, "nat");
                            // The arguments end at the first ">", and the brackets are kept as
                            // part of them. From nat<a>b> this leaves b>, which is read by hand so
                            // that the next reader starts at the protocol.
                            EXPECT_EQ(fw.args, "<a>");
                            std::string_view rest;
                            EXPECT_TRUE(ref.reader->readIdentifier(*ref._pos, rest));
                            EXPECT_EQ(rest, "b");
                            EXPECT_TRUE(ref.reader->skipChar(*ref._pos, '>'));
                            proto = lpcfg_read_enum(ref, emap_ikepeer_protocol);
                            EXPECT_EQ(proto, 254u);
                            // The slash is part of the name: Udp-Nat-T/Tcp is one value, 255, not
                            // two values in a row.
                            proto = lpcfg_read_enum(ref, emap_ikepeer_protocol);
                            EXPECT_EQ(proto, 255u);
                            cert = lpcfg_read_enum(ref, emap_send_cert);
                            EXPECT_EQ(cert, 2u);
                          }))
      << collector;
  // ALWAYS_BY_CHAIN is still accepted and gives 2, but with a warning that it has to leave in the
  // collector.
  EXPECT_EQ(collector, warnText(449, {"1:74", "peer", "filter", "f", "ALWAYS_BY_CHAIN"}));
  // The result packs two numbers: the code in the low 16 bits and a position counted from 0 above
  // them. The text counts from 1, so 4 is shown as 5.
  EXPECT_EQ(lpcfg_dn_result_text(10u | (4u << 16)), "ASN_DN_ERROR_SPEC_CHAR(pos: 5)");
  EXPECT_EQ(lpcfg_dn_result_text(20), "unknown(20)");
  EXPECT_EQ(lpcfg_dn_result_text(0), "ASN_DN_OK");
  struct RangeError {
    const char* text;
    uint16_t id;
    std::initializer_list<std::string_view> extra;
  };
  const std::string p1 = "x y ( 2000..1000 )", p2 = "x y ( 70000 )", p3 = "x y ( 300 )", p4 = "x y ( nat a> )",
                    p5 = "x y ( nat<a )", p6 = "x y ( <a> )";
  // A reversed range and a number above 65535 are refused with the same message.
  for (const std::string& t : {p1, p2}) {
    std::string col;
    EXPECT_FALSE(
        parseObject(t, col, [&](cfg::_rctx& ref, cfg::section_t*, LPCFG::lsp_t&) { lpcfg_read_port_range(ref, pr); }));
    EXPECT_NE(col.find("IP port expected"), std::string::npos) << t;
  }
  {
    std::string col;
    EXPECT_FALSE(
        parseObject(p3, col, [&](cfg::_rctx& ref, cfg::section_t*, LPCFG::lsp_t&) { lpcfg_read_uint(ref, 1, 10); }));
    // The message carries the allowed bounds, so the text follows the arguments of the call.
    EXPECT_EQ(col, messageText(463, {"1:7", "peer", "filter", "f", "[1..10]"}));
  }
  for (const auto& [t, id] : {std::pair{p4, 454}, std::pair{p6, 453}}) {
    std::string col;
    EXPECT_FALSE(
        parseObject(t, col, [&](cfg::_rctx& ref, cfg::section_t*, LPCFG::lsp_t&) { __lp_cfg_parse_fwproc(ref, fw); }));
    // The number in the pair only chooses which text to look for: a missing "<" is an argument
    // error, a missing name a name error.
    EXPECT_NE(col.find(id == 454 ? "fw args expected" : "fw name expected"), std::string::npos) << t;
  }
  // Arguments without their ">" run to the end of the text, so the section has no end either.
  std::string col;
  EXPECT_FALSE(
      parseObject(p5, col, [&](cfg::_rctx& ref, cfg::section_t*, LPCFG::lsp_t&) { __lp_cfg_parse_fwproc(ref, fw); }));
  EXPECT_EQ(col, messageText(438, {"1:10", "x", "y", "1:6"}));
}

TEST(LpcfgParse, ChainsAndRequiredFields) {
  struct Row {
    const char* text;
    bool ok;
    std::vector<std::vector<std::string>> chains;
  } rows[] = {
      {"(a, b,)", true, {{"a", "b"}}},
      {"(a, b), (c)", true, {{"a", "b"}, {"c"}}},
      {"()", true, {{}}},
      {"(a b)", false, {}},
      {"a", false, {}},
  };
  // A comma may follow the last element of a chain, and "()" is one chain without elements.
  // Elements without a comma between them, or a value without brackets, fail.
  for (const Row& row : rows) {
    std::string collector;
    std::vector<std::vector<std::string>> chains;
    const bool ok = parseObject(std::string("x y ( ") + row.text + " )", collector,
                                [&](cfg::_rctx& ref, cfg::section_t*, LPCFG::lsp_t&) {
                                  // lpcfg_read_chain reads one bracketed chain and calls back for
                                  // each element. The commas between chains are left to the
                                  // caller, so this loop takes them and goes on while there is
                                  // one.
                                  do {
                                    chains.emplace_back();
                                    lpcfg_read_chain(ref, [&](cfg::_rctx& c, uint32_t) {
                                      std::string_view t;
                                      ASSERT_TRUE(c.reader->readIdentifier(*c._pos, t));
                                      chains.back().emplace_back(t);
                                    });
                                  } while (ref.reader->skipChar(*ref._pos, ','));
                                });
    EXPECT_EQ(ok, row.ok) << row.text;
    if (ok) {
      EXPECT_EQ(chains, row.chains) << row.text;
    } else {
      EXPECT_NE(collector.find("value must be a list of chains"), std::string::npos);
    }
  }
  // The first number tells whether the field was seen, and a 1 in the second exempts it. So a is
  // unseen but not reported, while b and c are. The last entry has no name and is not listed
  // either.
  required_field_t table[] = {{0, 1, "a"}, {0, 0, "b"}, {0, 0, "c"}, {1, 0, nullptr}};
  EXPECT_FALSE(__lpcfg_auto_required_field_check(table));
  std::vector<std::string> names;
  __lpcfg_auto_required_fields_enum(table, names);
  EXPECT_EQ(names, (std::vector<std::string>{"b", "c"}));
  // Marking the two reported fields as seen is enough for the check to pass, although a is still
  // unseen.
  table[1].seen = table[2].seen = 1;
  EXPECT_TRUE(__lpcfg_auto_required_field_check(table));
}

TEST(LpcfgParse, InlineSectionNames) {
  cfg::section_t outer, inner, leaf;
  outer.name = "f1";
  cfg::_rctx a{nullptr, nullptr, &outer, "rules", {}, nullptr};
  // An unnamed section takes the name of the section holding it, then "::" and the field it stands
  // in.
  EXPECT_EQ(lpcfg_section_name(a, &inner), "f1::rules");
  // The last member links to the context of the enclosing section. As inner has no name either,
  // the name is built up through a: f1, rules, keyman. The link is a plain pointer, so a must live
  // as long as b is in use.
  cfg::_rctx b{nullptr, nullptr, &inner, "keyman", {}, &a};
  EXPECT_EQ(lpcfg_section_name(b, &leaf), "f1::rules::keyman");
  // A section's own name is used as it is, without the path leading to it.
  leaf.name = "own";
  EXPECT_EQ(lpcfg_section_name(b, &leaf), "own");
}

TEST(LpcfgParse, PeerText) {
  LPCFG::ikepeer_t peer;
  std::string collector;
  const std::string text = "# encoding: UTF-8\nnetpeer peer ( ip = 10.1.1.1 port = 500 protocol = UDP )";
  EXPECT_TRUE(lpcfg_parse_peer_text(text.data(), text.size(), &collector, peer));
  EXPECT_EQ(peer.ip, 0x0A010101u);
  // The single port of the text sets both port members.
  EXPECT_EQ(peer.udp_port, 500);
  EXPECT_EQ(peer.ike_port, 500);
  EXPECT_EQ(peer.protocol, 17);
  // A text without the peer section is not an error. The call succeeds and leaves the record as it
  // was, so the caller's defaults survive.
  LPCFG::ikepeer_t untouched;
  untouched.udp_port = 9;
  const std::string other = "header h ( )";
  EXPECT_TRUE(lpcfg_parse_peer_text(other.data(), other.size(), &collector, untouched));
  EXPECT_EQ(untouched.udp_port, 9);
  const std::string bad = "netpeer peer ( ip = 10.1.1 )";
  EXPECT_FALSE(lpcfg_parse_peer_text(bad.data(), bad.size(), &collector, peer));
  EXPECT_NE(collector.find("IPv4 addr expected"), std::string::npos);
}

TEST(LpcfgParse, CheckCallbackAndFiles) {
  const std::string text = "header h ( title = \"t\" )";
  std::string seen;
  // The callback sees the finished model, and its answer becomes the result of the check: here the
  // text is valid and the check still fails.
  auto cb = [](LPCFG::lsp_t& m, void* ctx) {
    *static_cast<std::string*>(ctx) = m.header().title;
    return false;
  };
  EXPECT_FALSE(lpcfg_check_text(text.data(), text.size(), nullptr, cb, &seen));
  EXPECT_EQ(seen, "t");
  auto throwing = [](LPCFG::lsp_t&, void*) -> bool { throw cfg::parse_error_t(); };
  // A parse error thrown by the callback is caught inside the check and returned as false, as one
  // from the parser itself would be.
  EXPECT_FALSE(lpcfg_check_text(text.data(), text.size(), nullptr, throwing, nullptr));
  EXPECT_TRUE(lpcfg_check_text(text.data(), text.size(), nullptr, nullptr, nullptr));
  std::string content;
  EXPECT_FALSE(lpcfg_read_file("/nonexistent/policy", content));
  char path[] = "/tmp/lpcfg_file_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // mkstemp has just made the file, so it has no bytes yet. An empty file counts as a failure to
  // read.
  EXPECT_FALSE(lpcfg_read_file(path, content));  // empty
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  EXPECT_TRUE(lpcfg_read_file(path, content));
  EXPECT_EQ(content, text);
  // The name has to be free again, since mkfifo below uses the same path and fails if it exists.
  unlink(path);
  // A FIFO without a writer is refused at once: the open does not wait for one.
  ASSERT_EQ(mkfifo(path, 0600), 0);
  // The read runs on a thread of its own so that the wait for it can be limited and a blocked open
  // is reported by the check below.
  auto refused = std::async(std::launch::async, [&] {
    std::string none;
    return lpcfg_read_file(path, none);
  });
  ASSERT_EQ(refused.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(refused.get());
  unlink(path);
}

TEST(LpcfgParse, IdsContinueFromTheInstalledPolicyOnlyWhenLoading) {
  Loaded l("header h ( )");
  ASSERT_NE(l.model, nullptr);
  // The text holds only a header, so no IPsec id is handed out and nextId is still the value taken
  // from the installed policy.
  EXPECT_EQ(l.model->ipsec.nextId, LPCFG::lsp_installed().ipsec.nextId);
}

// Random mutations of a valid policy: every outcome is a clean success or a clean error.
TEST(LpcfgParse, MutatedTextsNeverCrash) {
  // The base text mixes named and inline references, a value that only warns, skipped fields, a
  // block comment and sections that nobody uses, so small edits reach many branches of the parser.
  const std::string base =
      "# encoding: UTF-8\nheader h ( title = \"T\" sn = \"0A\" snmp_traps = LSP_LOADED, USER_LOGOFF\n"
      " snmp_remote = p1, netpeer ( ip = 1.2.3.4 port = 162 ) snmp_local = p1 log_system = FATALS\n"
      " update_schedule = schedule ( days = MON, FRI time = 09:00-18:00 date = 2024.01.01-2030.12.31 )\n"
      " other = x ( a = (b) ) smc_ask = r1 )\nnetpeer p1 ( ip = 10.0.0.1 protocol = udp )\n"
      "/* block */ rule_isakmp r1 ( x = 'y' )\nnetobj n ( ip = 1.1.1.1/24 port = 1..2 )\n";
  // The bytes are mostly the ones with a meaning in the syntax, so that an edit tends to change
  // the structure. The last two lie outside ASCII.
  static const char alphabet[] = "()=,*\"'#/\\.:-<> \n\r0123456789abcxyzTRUEFALSE\x80\xff";
  // The seed is fixed, and the standard defines the numbers of mt19937, so a failing case comes
  // back on the next run.
  std::mt19937 rng(20261213);
  const size_t cases = vt_test::cases(20000);
  size_t parsed = 0;
  for (size_t i = 0; i < cases; ++i) {
    std::string t = base;
    const int edits = 1 + static_cast<int>(rng() % 4);
    // The loop also stops when the text has become empty, as the modulo by its size would then
    // divide by zero.
    for (int e = 0; e < edits && !t.empty(); ++e) {
      const size_t at = rng() % t.size();
      switch (rng() % 4) {
        case 0:
          // One is taken off the size to leave out the string's closing zero byte.
          t[at] = alphabet[rng() % (sizeof alphabet - 1)];
          break;
        case 1:
          // erase stops at the end of the text by itself, so the count needs no check against the
          // position.
          t.erase(at, 1 + rng() % 8);
          break;
        case 2:
          t.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]);
          break;
        default:
          // Cutting the text here leaves brackets, quotes and comments open.
          t.resize(at);
          break;
      }
    }
    std::string collector;
    if (lpcfg_check_text(t.data(), t.size(), &collector, nullptr, nullptr)) {
      ++parsed;
    } else {
      // A rejected text must come with a reason; a bare false would leave the user without one.
      EXPECT_FALSE(collector.empty()) << t;
    }
    std::string loadCollector;
    // The same text also takes the loading path, which hands out a model that has to be released.
    LPCFG::lsp_t* m = lpcfg_load_lsp(t.data(), t.size(), nullptr, &loadCollector);
    if (m) m->release();
  }
  // If no mutated text parsed, the loop would have tested only the error paths.
  EXPECT_GT(parsed, 0u);
}

// DNs go through the ASN.1 library: normalised on success, its result named on failure.
TEST(LpcfgParse, X509DistinguishedNames) {
  struct Row {
    const char* text;
    bool ok;
    const char* normalised;
    const char* error;
  } rows[] = {
      {"\"cn=Ivanov, o=Org\"", true, "CN=Ivanov,O=Org", nullptr},
      {"\"\"", false, nullptr, "empty X509 DN"},
      {"\"NOTANATTR=x\"", false, nullptr, "X509 DN malformed: ASN_DN_ERROR_RDN_TYPE"},
  };
  for (const Row& row : rows) {
    std::string collector, dn, der;
    const bool ok = parseObject(std::string("x y ( ") + row.text + " )", collector,
                                [&](cfg::_rctx& ref, cfg::section_t*, LPCFG::lsp_t&) {
                                  dn = lpcfg_read_string(ref);
                                  // The name is rewritten in place: attribute types become upper
                                  // case and the space after the comma goes. The last argument
                                  // receives the DER encoding.
                                  X509_DN_NORMALIZE(ref, dn, &der);
                                });
    EXPECT_EQ(ok, row.ok) << row.text << collector;
    if (ok) {
      EXPECT_EQ(dn, row.normalised);
      EXPECT_FALSE(der.empty());
      // 0x30 is the tag of an ASN.1 SEQUENCE, the outer type of a distinguished name.
      EXPECT_EQ(static_cast<unsigned char>(der[0]), 0x30);
    } else {
      EXPECT_NE(collector.find(row.error), std::string::npos) << collector;
    }
  }
}

// Check mode writes nothing: every message of the parse carries the never-written level.
TEST(LpcfgParse, CheckModeMessagesAreNeverWritten) {
  TLogMessage m(480);
  // The third number sets the message's level, and 65534 is the one for messages that are never
  // written. With both identifiers zero the context stays empty.
  const idref check{0, 0, 65534, 0, 0};
  lp_log_set_idref(m, check);
  EXPECT_EQ(m.level, TLogMessage::kNeverWrite);
  EXPECT_EQ(m.context, "");
  TLogMessage k1(480);
  lp_log_set_idref(k1, idref{0x1122334455667788ull, 0, 3, 1, 0});
  EXPECT_EQ(k1.level, 3);
  // The number is printed byte by byte from the lowest one, so 0x1122334455667788 comes out
  // reversed.
  EXPECT_EQ(k1.context, "8877665544332211");
  TLogMessage k2(480);
  lp_log_set_idref(k2, idref{0xAB, 0x10, 0xFFFF, 2, 1});
  // A level of 0xFFFF is read as -1. The second identifier has four bytes, lowest first, so 0x10
  // gives 10000000 after the dot, and the last member being 1 adds ",I".
  EXPECT_EQ(k2.level, -1);
  EXPECT_EQ(k2.context, "AB00000000000000.10000000,I");
  // These two were built only to look at their members, so they are marked as consumed before they
  // go out of scope.
  k1.id = k2.id = TLogMessage::kConsumed;
}

// The catalogue's language (the LANGUAGE setting) decides the language of the collected texts.
TEST(LpcfgParse, RussianCollector) {
  // The language is a setting of the whole process. It is put back to English before the checks
  // below, so the other tests see the texts they expect.
  elog::catalogue_select_language(elog::LANGUAGE_RUSSIAN);
  CheckResult r = check("header h ( log_system = FATALS title = 1 )");
  CheckResult w = check("header h ( log_system = FATALS )");
  elog::catalogue_select_language(elog::LANGUAGE_ENGLISH);
  EXPECT_FALSE(r.ok);
  // rfind with position 0 tests whether the text starts with the pattern. FATALS alone would give
  // a warning, yet with an error in the same text the collector begins with the error.
  EXPECT_EQ(r.collector.rfind("LP\tОшибка", 0), 0u) << r.collector;
  EXPECT_NE(r.collector.find("в строке: 1:40, при разборе поля: title, в секции: header h"), std::string::npos)
      << r.collector;
  EXPECT_TRUE(w.ok);
  EXPECT_EQ(w.collector.rfind("#warn: LP\tЗамечание при разборе локальной политики", 0), 0u) << w.collector;
}

namespace {

// R rules share one proposal naming one authentication K times, which names one certificate K times: each
// reference reads its section again, so the text asks for R * K * K certificate records.
// The calling thread's processor time: a parse is timed by it, since on a machine busy with other tests its wall
// time says little.
double cpu_seconds() {
  timespec t{};
  // This clock counts only the calling thread, so it fits a parse that runs on this thread and
  // would miss work done on others.
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// With 2 rules and k = 3 the header asks for r0 and r1, both use P, P lists A three times and A
// lists C three times: 2 * 3 * 3 = 18 certificate reads from three shared sections.
std::string sharedReferences(int rules, int k) {
  std::string t = "header h ( smc_ask = ";
  for (int i = 0; i < rules; ++i) t += (i ? ",r" : "r") + std::to_string(i);
  t += " )\n";
  for (int i = 0; i < rules; ++i) t += "rule_isakmp r" + std::to_string(i) + " ( keyman = P )\n";
  std::string auths, certs;
  for (int i = 0; i < k; ++i) {
    auths += i ? ",A" : "A";
    certs += i ? ",C" : "C";
  }
  return t + "proto_ike P ( auth_am = " + auths + " )\nauth_ike_sign A ( cert_trust = " + certs +
         " )\ncert C ( x509s_dn = \"CN=a\" )\n";
}

}  // namespace

// Reading the referenced sections again is bounded: past the limit the parse fails at once, in little memory, with
// one error; a policy that shares its sections in an ordinary way still parses.
TEST(LpcfgParse, RepeatedReferencesAreBounded) {
  const std::string text = sharedReferences(4, 1000);  // 4 KB asking for four million certificates
  std::string collector;
  bool ok = true;
  const double start = cpu_seconds();
  const int64_t peak =
      heapPeakOf([&] { ok = lpcfg_check_text(text.data(), text.size(), &collector, nullptr, nullptr); });
  const double took = cpu_seconds() - start;
  EXPECT_FALSE(ok);
  EXPECT_LT(took, 5.0);
  // The bound is 64 MiB. A parser that kept the records of all the references would pass it long
  // before the four million were read.
  EXPECT_LT(peak, int64_t{64} << 20);
  EXPECT_EQ(collector, messageText(4, {"Local Policy parse error at line: 8:29, while parsing field: x509s_dn, in "
                                       "section: cert C  policy too large to read: with the sections it references "
                                       "read again at every reference it would take more than " +
                                       std::to_string(cfg::kParseWorkMin) + " steps"}));
  // Loading has the same limit as checking, with the same text and no model.
  Loaded load(text);
  EXPECT_EQ(load.model, nullptr);
  EXPECT_EQ(load.collector, collector);

  // 40 rules with 10 * 10 certificates each make 4000 records, which stays under the limit.
  Loaded shared(sharedReferences(40, 10));
  ASSERT_NE(shared.model, nullptr) << shared.collector;
  ASSERT_EQ(shared.model->header().smc_ask.size(), 40u);
  // The last rule is looked at, because it must still have its own full lists after 39 others have
  // read the same sections.
  const LPCFG::proto_ike_t& p = shared.model->header().smc_ask.back()->keyman;
  ASSERT_EQ(p.auth_am.size(), 10u);
  EXPECT_EQ(p.auth_am.back().cert_trust.size(), 10u);
}

// A policy on one line: the position of each unused section's warning is counted on from the one before, not
// from the start of the text.
TEST(LpcfgParse, ManyWarningsOnOneLine) {
  std::string text = "header h ( ) ";
  const size_t sections = 20000;
  size_t lastBody = 0;
  for (size_t i = 0; i < sections; ++i) {
    const std::string name = "n" + std::to_string(i);
    text += "netobj " + name + " (";
    // The offset is taken right behind the bracket, where the section's body starts. It counts
    // from 0 and columns from 1, hence the + 1 in the expected text.
    lastBody = text.size();
    text += ") ";
  }
  std::string collector;
  const double start = cpu_seconds();
  EXPECT_TRUE(lpcfg_check_text(text.data(), text.size(), &collector, nullptr, nullptr));
  // At about 17 characters a section the line has some 340,000. Counting from its start for each
  // of the 20000 warnings would walk over 3.4 billion characters and miss this bound.
  EXPECT_LT(cpu_seconds() - start, 5.0);
  const std::string last = messageText(480, {"1:" + std::to_string(lastBody + 1), "netobj", "n19999"});
  // The size is asserted first, since the subtraction below would wrap around if the collector
  // were shorter than the expected message.
  ASSERT_GE(collector.size(), last.size());
  // Warnings come in text order, so the last section's message ends the collector, and its column
  // is right only if no step of the running count went wrong.
  EXPECT_EQ(collector.substr(collector.size() - last.size()), last);
}
