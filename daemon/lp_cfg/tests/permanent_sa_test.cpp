// Permanent SAs with the event log and the event manager running: one request per qualifying filter reaches a
// recording IKE engine on a pool thread, with messages 406, 430 and, when the engine refuses, 431.
#include "test_support.h"

#include <lp_cfg/ike_services.h>
#include <lp_cfg/lp_cfg.h>
#include <lp_cfg/permanent_sa.h>

#include <logsink/elog.h>
#include <notifyhub/notifyhub.h>
#include <optstore/listener.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>

using namespace logsink_test;

namespace {

// Keeps copies of the arguments, because request receives references and the test reads the values
// after that call has returned.
struct Recorded {
  IkeTrafficSelector local;
  IkeTrafficSelector peer;
  idref owner;
  uint32_t ruleId;
  uint64_t ikeSa;
};

// The recording IKE engine: keeps every request and answers as told.
struct RecordingEngine {
  // One shared instance is needed because request is static and has no object of its own. It lives
  // for the whole process, so its state carries over from test to test until SetUp resets it.
  static RecordingEngine& instance() {
    static RecordingEngine e;
    return e;
  }
  static bool request(const IkeTrafficSelector& local, const IkeTrafficSelector& peer, const idref& owner,
                      const uint32_t& ruleId, uint64_t ikeSa) {
    RecordingEngine& e = instance();
    std::lock_guard<std::mutex> guard(e.lock);
    // Requests arrive on a pool thread while the test thread polls count(), so both take the lock
    // before touching calls.
    e.calls.push_back({local, peer, owner, ruleId, ikeSa});
    return e.accept;
  }
  size_t count() {
    std::lock_guard<std::mutex> guard(lock);
    return calls.size();
  }
  std::mutex lock;
  std::vector<Recorded> calls;
  bool accept = true;
};

class LpcfgPermanentSa : public ::testing::Test {
protected:
  // Order matters here: the log directory is emptied before elog::init, so that the counts in a
  // test see only its own messages, and the timer thread must run before work can be handed to it.
  void SetUp() override {
    std::filesystem::remove_all(logDir());
    std::filesystem::create_directories(logDir());
    auto& log = ZOZIDUV::server.LOG;
    log.LOG_LEVEL.set(3);
    log.FILELOG_ON.set(true);
    log.SYSLOG_ON.set(false);
    log.LANGUAGE.set(0);
    log.SNMP_ON.set(false);
    DaemonTimers::instance().startThread();
    DaemonTimers::instance().runOnServiceThread([] { elog::init(DaemonTimers::callbacks()); });
    // The engine outlives each test, so requests recorded by an earlier one would otherwise be
    // counted again.
    RecordingEngine::instance().calls.clear();
    RecordingEngine::instance().accept = true;
    // The module reaches the IKE engine through this replaceable hook. TearDown puts
    // ike_request_ipsec_sa back.
    lp_ike_request_ipsec_sa = RecordingEngine::request;
  }
  void TearDown() override {
    lp_ike_request_ipsec_sa = ike_request_ipsec_sa;
    // The log is closed on the same service thread that opened it, so this has to come before
    // stopThread.
    DaemonTimers::instance().runOnServiceThread([] { elog::fini(); });
    DaemonTimers::instance().stopThread();
  }
  static std::string logText() { return readFile(logDir() + "bin_log.txt"); }
  // The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
  // twice in "aaa".
  static size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // Writes a marker and waits until it is in the file, so that every message before it is there too.
  static std::string flushedLog(const char* marker) {
    add_log_message(nullptr, 0, marker);
    // This is EXPECT rather than ASSERT because ASSERT needs a void function. After a timeout the
    // test is marked failed and the text read so far is still returned. The log grows during a
    // test, so each call needs a marker of its own; a repeated one would be found at once.
    EXPECT_TRUE(waitFor([&] { return logText().find(marker) != std::string::npos; }, 5000));
    return logText();
  }
};

// Loads a policy from text and holds the model until the end of the scope. The header line is put
// in front here, so callers pass only the body. The model is null when loading fails, so tests
// check it before calling filterId or ruleId, which dereference it.
struct Loaded {
  explicit Loaded(const std::string& body) {
    const std::string t = "header h ( )\n" + body;
    model = lpcfg_load_lsp(t.data(), t.size(), nullptr, &collector);
  }
  ~Loaded() {
    if (model) model->release();
  }
  uint32_t filterId(const std::string& name) const {
    for (const LPCFG::cfg_filter_t* f : model->filters())
      if (f->name == name) return f->id;
    // Zero means that no filter has this name.
    return 0;
  }
  uint32_t ruleId(const std::string& name) const {
    for (const LPCFG::rule_ipsec_t* r : model->ipsecRules())
      if (r->name == name) return r->id;
    return 0;
  }
  LPCFG::lsp_t* model = nullptr;
  std::string collector;
};

// PASS and DROP filters, a rule that turns permanent SAs off and a filter whose first chain is PASS get none.
const char* const kPolicy =
    "proto_ike ike ( transforms = params_ike( cipher = AES128 hash = SHA256 group = MODP2048 ) )\n"
    "rule_isakmp k ( keyman = ike )\n"
    "filter fpass ( peer = netobj( ip = 192.0.2.1 ) rules = ( PASS ) )\n"
    "filter fdrop ( rules = ( DROP ) )\n"
    "filter f1 ( local = netobj( ip = 10.1.0.0/16 ), netobj( ip = 10.2.0.1 )\n"
    "            peer = netobj( ip = 192.0.2.7 protocol = 17, 6 port = 500, 4500 ) rules = ( r1 ) )\n"
    "filter f2 ( peer = netobj( ip = 10.5.0.1..10.5.0.9 protocol = 1 icmp_type = 8 icmp_code = 0 )\n"
    "            rules = ( r2 ) )\n"
    "filter f3 ( rules = ( roff ) )\n"
    "filter f4 ( peer = netobj( ip = 10.6.0.1 protocol = 6 ) rules = ( PASS ), ( r1 ) )\n"
    "filter f5 ( peer = netobj( ip = 10.7.0.1 protocol = 6 ) rules = ( r1 ), ( roff ) )\n"
    "rule_ipsec r1 ( keyman = k )\n"
    "rule_ipsec r2 ( keyman = k enable_permanent_sa = TRUE )\n"
    "rule_ipsec roff ( keyman = k enable_permanent_sa = FALSE )\n";

const char* const kTextF1 = "10.1.0.0/255.255.0.0 -> 192.0.2.7:udp:500, filter: f1, ipsec rule: r1";
// f2 names no local side, which prints as the whole IPv4 range. ICMP type and code take the place
// of the port, here 8.0.
const char* const kTextF2 = "0.0.0.0-255.255.255.255 -> 10.5.0.1-10.5.0.9:icmp:8.0, filter: f2, ipsec rule: r2";
// Only the first chain of f5 counts, so roff in the second does not stop the request. Without a
// port the text ends at the protocol.
const char* const kTextF5 = "0.0.0.0-255.255.255.255 -> 10.7.0.1:tcp, filter: f5, ipsec rule: r1";

}  // namespace

TEST_F(LpcfgPermanentSa, OneRequestPerQualifyingFilter) {
  ASSERT_EQ(InitNotifyhub(), 0);
  Loaded p(kPolicy);
  ASSERT_NE(p.model, nullptr) << p.collector;
  lp_create_permanent_sas(p.model->filters());
  RecordingEngine& engine = RecordingEngine::instance();
  // Waiting for at least three and then comparing for exactly three after FreeNotifyhub lets a
  // surplus request show up as a failure.
  EXPECT_TRUE(waitFor([&] { return engine.count() >= 3; }, 5000));
  FreeNotifyhub();
  ASSERT_EQ(engine.calls.size(), 3u);
  // Requests may be recorded in a different order from the filters, so they are sorted by filter
  // id. The expected table relies on ids rising in policy order: f1, f2, f5.
  std::sort(engine.calls.begin(), engine.calls.end(),
            [](const Recorded& a, const Recorded& b) { return a.owner.id < b.owner.id; });
  struct Expected {
    const char* filter;
    const char* rule;
    const char* text;
  };
  const Expected expected[] = {{"f1", "r1", kTextF1}, {"f2", "r2", kTextF2}, {"f5", "r1", kTextF5}};
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].filter);
    const Recorded& r = engine.calls[i];
    EXPECT_EQ(r.owner.id, p.filterId(expected[i].filter));
    EXPECT_EQ(r.owner.value, 0u);
    EXPECT_EQ(r.owner.kind, 0u);
    EXPECT_EQ(r.ruleId, p.ruleId(expected[i].rule));
    EXPECT_EQ(r.ikeSa, 0u);
    // The selectors the engine got print as the request's text.
    EXPECT_EQ(lp_permanent_sa_text(r.local, r.peer, expected[i].filter, expected[i].rule), expected[i].text);
  }
  const std::string log = flushedLog("marker after accepted requests");
  for (const Expected& e : expected)
    EXPECT_EQ(occurrences(log, std::string("Request to create IPsec SA bundle. Selector: ") + e.text), 1u) << log;
  // With each expected text found once, a total of three proves that fpass, fdrop, f3 and f4
  // produced no message.
  EXPECT_EQ(occurrences(log, "Request to create IPsec SA bundle"), 3u) << log;
  EXPECT_EQ(occurrences(log, "LOG_MSG_LP_CFG_INFO: Creating permanent SAs begin..."), 1u) << log;
  EXPECT_EQ(occurrences(log, "LOG_MSG_LP_CFG_INFO: Creating permanent SAs end"), 1u) << log;
  EXPECT_EQ(log.find("Error while processing"), std::string::npos) << log;
  EXPECT_LT(log.find("Creating permanent SAs begin"), log.find(kTextF1));
  EXPECT_LT(log.find(kTextF5), log.find("Creating permanent SAs end"));
}

// Until the engine takes requests it refuses them: each is reported with message 431 and its text.
TEST_F(LpcfgPermanentSa, RefusedRequestsAreReported) {
  ASSERT_EQ(InitNotifyhub(), 0);
  Loaded p(kPolicy);
  ASSERT_NE(p.model, nullptr) << p.collector;
  // Replaces the recording engine installed by SetUp with the default function, which refuses.
  lp_ike_request_ipsec_sa = ike_request_ipsec_sa;
  lp_create_permanent_sas(p.model->filters());
  const std::string refused = "Error while processing request to create IPsec SA bundle. Selector: ";
  // Refusals are reported asynchronously, so the log is polled before the event manager is shut
  // down.
  EXPECT_TRUE(waitFor([&] { return occurrences(logText(), refused) == 3; }, 5000)) << logText();
  FreeNotifyhub();
  const std::string log = flushedLog("marker after refused requests");
  for (const char* text : {kTextF1, kTextF2, kTextF5})
    EXPECT_EQ(occurrences(log, refused + text + ", DROP-bundle will be loaded"), 1u) << log;
}

// With the event manager absent the requests are only released: the engine hears nothing and nothing is refused.
TEST_F(LpcfgPermanentSa, WithoutEventManagerRequestsAreReleased) {
  // InitNotifyhub is deliberately not called in this test.
  Loaded p(kPolicy);
  ASSERT_NE(p.model, nullptr) << p.collector;
  lp_create_permanent_sas(p.model->filters());
  EXPECT_EQ(RecordingEngine::instance().count(), 0u);
  const std::string log = flushedLog("marker without the event manager");
  // The request message is written even though no engine is reached, so it shows that a request
  // was created, not that it was delivered.
  EXPECT_EQ(occurrences(log, "Request to create IPsec SA bundle"), 3u) << log;
  EXPECT_EQ(log.find("Error while processing"), std::string::npos) << log;
  // The installed policy (empty here) gives the two info messages and no request.
  lp_create_permanent_sas();
  const std::string after = flushedLog("marker after the installed policy");
  // The log still holds the first call's messages: two begin lines are one per call, while the
  // request count stays at three.
  EXPECT_EQ(occurrences(after, "Creating permanent SAs begin..."), 2u) << after;
  EXPECT_EQ(occurrences(after, "Request to create IPsec SA bundle"), 3u) << after;
}

// The selector of a request: the first record's first address range, protocol and port or ICMP range.
TEST(LpcfgPermanentSaSelector, Reduction) {
  // Fields left empty mean no restriction; the ICMP ranges may be omitted altogether.
  auto rec = [](std::vector<NetRange> ip, std::vector<uint8_t> proto, std::vector<PortRange> port,
                std::vector<ByteRange> type = {}, std::vector<ByteRange> code = {}) {
    SelectorRecord r;
    r.ip = std::move(ip);
    r.protocol = std::move(proto);
    r.port = std::move(port);
    r.icmp_type = std::move(type);
    r.icmp_code = std::move(code);
    return r;
  };
  struct Case {
    std::vector<SelectorRecord> list;
    const char* text;
  };
  // An empty list and an empty record both give the full address range. Protocols {6, 17} reduce
  // to tcp, and type 3 with codes 0 to 15 prints as 3.0-3.15. Protocol 50 prints as a number. In
  // the last case the second record's address is ignored although the first record has none.
  const Case cases[] = {
      {{}, "0.0.0.0-255.255.255.255"},
      {{SelectorRecord{}}, "0.0.0.0-255.255.255.255"},
      {{rec({NetRange{0x0A000000, 0x0AFFFFFF, 1, 0xFF000000}, NetRange{1, 1, 0, 0}}, {}, {})}, "10.0.0.0/255.0.0.0"},
      {{rec({NetRange{0x0A000001, 0x0A000001, 0, 0}}, {6, 17}, {})}, "10.0.0.1:tcp"},
      {{rec({NetRange{0x0A000001, 0x0A000009, 0, 0}}, {17}, {PortRange{500, 4500}, PortRange{1, 1}})},
       "10.0.0.1-10.0.0.9:udp:500-4500"},
      {{rec({}, {1}, {}, {ByteRange{3, 3}}, {ByteRange{0, 15}})}, "0.0.0.0-255.255.255.255:icmp:3.0-3.15"},
      {{rec({}, {1}, {})}, "0.0.0.0-255.255.255.255:icmp"},
      {{rec({}, {50}, {}), rec({NetRange{1, 1, 0, 0}}, {}, {})}, "0.0.0.0-255.255.255.255:50"},
  };
  for (const Case& c : cases) {
    const IkeTrafficSelector t = lp_permanent_sa_selector(c.list);
    // The same selector serves as both sides, so the part before the arrow is enough to compare
    // and the names "f" and "r" do not matter.
    const std::string text = lp_permanent_sa_text(t, t, "f", "r");
    EXPECT_EQ(text.substr(0, text.find(" -> ")), c.text);
  }
}
