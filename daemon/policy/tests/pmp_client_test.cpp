// The policy-server client and its policy requests. A recording IKE engine runs each session on a thread of its
// own, carrying the client's attributes to a Python policy server (pmp_server.py) and its answers back.
#include <policy/configdb.h>
#include <policy/pmp_client.h>

#include "log_watch.h"
#include "pmp_engine_double.h"
#include "test_util.h"

#include <dirmap/dirmap.h>
#include <ike/engine_requests.h>
#include <lp_cfg/pmp.h>
#include <query_stub.h>
#include <optstore/groups.h>
#include <optstore/listener.h>
#include <vt_test/depth.h>
#include <vt_test/private_root.h>
#include <vt_test/python.h>
#include <vt_test/shell_child.h>
#include <vt_test/wait.h>
#include <notifyhub/notifyhub.h>
#include <update/update.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

using policy_test::LogWatch;
using policy_test::readFile;
using policy_test::unhex;
using policy_test::writeFile;

namespace {

using pmp_test::Attr;
using pmp_test::hex;
using pmp_test::Server;
using pmp_test::SessionQuery;

// The engine double: each session runs on its own thread between the client and the server.
class PmpEngine : public IkeEngineOperations {
public:
  explicit PmpEngine(Server& server) : server_(server) { ike_engine_register(this); }
  ~PmpEngine() override {
    join();
    ike_engine_register(nullptr);
  }
  void join() {
    std::vector<std::thread> sessions;
    {
      std::lock_guard<std::mutex> g(lock_);
      sessions.swap(sessions_);
    }
    for (auto& t : sessions) t.join();
  }

  bool clearRule(uint32_t, IkeDoneCallback, const uint32_t&) override { return true; }
  void scheduleReconfigConfigChange() override {}
  bool pause(IkeDoneCallback) override { return true; }
  void resume() override {}
  bool startPmpSession(uint64_t sa, uint32_t kind, uint64_t context, const uint32_t& rule) override {
    ++starts;
    if (refuse) return false;
    EXPECT_EQ(sa, 0u);
    EXPECT_EQ(kind, 5u);
    lastRule = rule;
    std::lock_guard<std::mutex> g(lock_);
    sessions_.emplace_back([this, context] { run(context); });
    return true;
  }
  bool deleteIkeSa(uint64_t) override { return true; }
  void updateRemoteIpPort(uint64_t, const IkeEndpointRecord&) override {}
  bool rekeyIPsecSa(uint64_t, const IkeSelectorPair&, const IkeBundleKey&, const uint32_t&, const uint32_t (&)[3],
                    uint32_t) override {
    return false;
  }
  bool deleteIPsecSa(uint64_t, uint32_t, uint32_t, uint32_t) override { return false; }
  bool deleteIPsecBundle(uint64_t, const uint32_t (&)[3], uint32_t) override { return false; }
  bool delayLivenessCheck(uint64_t) override { return false; }
  bool notifyPeer(uint32_t, const IkeEndpointRecord&, const IkeEndpointRecord&, uint32_t, uint32_t) override {
    return false;
  }

  std::atomic<int> starts{0};
  std::atomic<bool> refuse{false};
  uint32_t lastRule = 0;
  std::mutex firstLock;
  std::vector<std::vector<Attr>> firstMessages;  // the first message of every session

private:
  void run(uint64_t context) {
    std::vector<Attr> first;
    pmp_test::runSession(&server_, context, 0x7F000002, &first);
    std::lock_guard<std::mutex> g(firstLock);
    firstMessages.push_back(std::move(first));
  }

  Server& server_;
  std::mutex lock_;
  std::vector<std::thread> sessions_;
};

std::string md5(const std::string& text) {
  std::string out;
  policy_text_hash(text, out);
  return out;
}

std::string randomText(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out;
  // Words from a small vocabulary: compressible like a real policy, but not trivially.
  static const char* words[] = {"rule", "filter", "<ipsec>", "esp", "aes256", "10.0.0.", "</ipsec>", "\n", "peer"};
  while (out.size() < size) out += words[rng() % 9] + std::to_string(rng() % 1000) + " ";
  out.resize(size);
  return out;
}

const std::string& logDir() {
  static const std::string dir = systemLogDir();
  return dir;
}

class PmpClientTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (vt_test::python().empty()) GTEST_SKIP() << "python3 is missing";
    dir_ = vt_test::privateRoot() + "/pmp" + std::to_string(++counter_);
    ::mkdir(dir_.c_str(), 0700);
    for (const char* suffix : {"", ".lsp", ".zip"}) ::unlink((logDir() + "pxnresponse.dat" + suffix).c_str());
  }
  void TearDown() override {
    engine_.reset();
    server_.reset();
  }
  // Starts the server with the configuration (JSON text) and the engine in front of it.
  void serve(const std::string& config) {
    writeFile(dir_ + "/config.json", config);
    server_ = std::make_unique<Server>(dir_ + "/config.json", dir_ + "/received.log");
    engine_ = std::make_unique<PmpEngine>(*server_);
  }
  std::string path(const char* name) { return dir_ + "/" + name; }
  // The messages the server received, one JSON line each.
  std::vector<std::string> received() {
    std::vector<std::string> lines;
    std::istringstream in(readFile(dir_ + "/received.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  static std::string attrText(uint16_t wire, const std::string& value) {
    return "[" + std::to_string(wire) + ", \"" + hex(value) + "\"]";
  }

  static inline int counter_ = 0;
  std::string dir_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<PmpEngine> engine_;
};

// A policy sent in three chunks becomes the request's body and the ".lsp" copy, byte for byte.
TEST_F(PmpClientTest, PolicyInChunksIsCheckedAndKept) {
  const std::string policy = randomText(20000, 1);
  writeFile(path("policy"), policy);
  std::string compressed;
  ASSERT_TRUE(pmp_compress(policy, compressed));
  const size_t chunk = compressed.size() / 3 + 1;
  serve("{\"policy_file\": \"" + path("policy") + "\", \"chunk\": " + std::to_string(chunk) + "}");
  LogWatch log;
  PMP::UpLspRequest_t request("uplsp");
  request.timeout = 30;
  EXPECT_EQ(PMP::client_execute(request, 7), PMP::PMP_RESULT_DONE);
  EXPECT_EQ(engine_->lastRule, 7u);
  EXPECT_EQ(request.body, policy);
  EXPECT_EQ(request.lsp_hash, md5(policy));
  EXPECT_EQ(request.cookie, "cookie-1");
  EXPECT_EQ(readFile(logDir() + "pxnresponse.dat.lsp"), policy);
  EXPECT_EQ(engine_->starts.load(), 1);
  engine_->join();
  const auto lines = received();
  ASSERT_EQ(lines.size(), 3u);
  // First message: versions 3 and 4, the identity and the time-out; continuations carry the position.
  EXPECT_NE(lines[0].find(attrText(29999, std::string("\0\3", 2))), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(attrText(29999, std::string("\0\4", 2))), std::string::npos);
  EXPECT_NE(lines[0].find(attrText(29996, "pmp_timeout=30")), std::string::npos);
  EXPECT_NE(lines[0].find(attrText(29996, pmp_sysid_text())), std::string::npos);
  const uint32_t second = static_cast<uint32_t>(chunk);
  const std::string pos = {static_cast<char>(second >> 24), static_cast<char>(second >> 16),
                           static_cast<char>(second >> 8), static_cast<char>(second)};
  EXPECT_NE(lines[1].find(attrText(30002, pos)), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(attrText(29998, "cookie-1")), std::string::npos);
  EXPECT_FALSE(log.has(372));

  // Run again as the activation does, with the body emptied: the held hash goes out, the identity does not (the
  // cookie is unchanged).
  request.body.clear();
  EXPECT_EQ(PMP::client_execute(request, 7), PMP::PMP_RESULT_DONE);
  engine_->join();
  const auto again = received();
  ASSERT_EQ(again.size(), 6u);
  EXPECT_NE(again[3].find(attrText(30003, md5(policy))), std::string::npos);
  EXPECT_EQ(again[3].find("pmp-sysid"), std::string::npos) << again[3];
}

// A session cut after the second chunk ends with result 5; the next run resumes at the held length.
TEST_F(PmpClientTest, InterruptedTransferResumesAtPosition) {
  const std::string policy = randomText(30000, 2);
  writeFile(path("policy"), policy);
  std::string compressed;
  ASSERT_TRUE(pmp_compress(policy, compressed));
  const size_t chunk = compressed.size() / 3 + 1;
  serve("{\"policy_file\": \"" + path("policy") + "\", \"chunk\": " + std::to_string(chunk) + ", \"drop_after\": 2}");
  PMP::UpLspRequest_t request("uplsp");
  EXPECT_EQ(PMP::client_execute(request, 7), PMP::PMP_RESULT_FAILED);
  EXPECT_NE(request.error.find("peer unreachable"), std::string::npos);
  EXPECT_EQ(request.body.size(), 2 * chunk);
  engine_->join();
  EXPECT_EQ(PMP::client_execute(request, 7), PMP::PMP_RESULT_DONE);
  EXPECT_EQ(request.body, policy);
  engine_->join();
  const auto lines = received();
  ASSERT_EQ(lines.size(), 4u);
  const uint32_t at = static_cast<uint32_t>(2 * chunk);
  const std::string pos = {static_cast<char>(at >> 24), static_cast<char>(at >> 16), static_cast<char>(at >> 8),
                           static_cast<char>(at)};
  // The resumed session's first message carries the position and no time-out header.
  EXPECT_NE(lines[3].find(attrText(30002, pos)), std::string::npos) << lines[3];
  EXPECT_EQ(lines[3].find("706d705f74696d656f7574"), std::string::npos) << lines[3];
}

// Unusable answers end with result 4, the log message and the diagnostic copy, and are reported to the server
// in the next first message.
TEST_F(PmpClientTest, BadAnswersAreRejectedAndReported) {
  const std::string policy = "<?xml version=\"1.0\"?><algpolicy>x</algpolicy>";
  struct Case {
    const char* name;
    std::string served;  // the policy text the server sends
    std::string hash;    // the hash it announces ("" = the text's own)
    int version;
    uint16_t message;
    const char* reported;
    const char* logged = nullptr;  // what the log text shows of the server's bytes
  } cases[] = {
      {"bad version", policy, "", 5, 369, "received_bad_pmp_version_attribute"},
      {"hash mismatch", policy, "00112233445566778899AABBCCDDEEFF", 3, 372, "received_bad_response_from_server"},
      {"error response", "<?xml version=\"1.0\"?><response code=\"1\">denied</response>", "", 4, 373,
       "received_error_response_from_server: denied"},
      // The server's text goes back to it as sent; the log holds it as text, in one line.
      {"error response with a line break", "<?xml version=\"1.0\"?><response code=\"1\">den\\\nied</response>", "", 4,
       373, "received_error_response_from_server: den\\\nied", "den\\x5C\\nied"},
      {"other root", "<?xml version=\"1.0\"?><o\\ther/>", "", 3, 371, "received_bad_response_from_server",
       "o\\x5Cther"},
      {"broken xml", "<?xml version=\"1.0\"?><algpolicy>", "", 3, 370, "received_bad_response_from_server"},
      {"mismatched tags", "<?xml version=\"1.0\"?><algp\\olicy></x>", "", 3, 370, "received_bad_response_from_server",
       "algp\\x5Colicy [End tag mismatch]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    writeFile(path("policy"), c.served);
    serve("{\"policy_file\": \"" + path("policy") + "\", \"version\": " + std::to_string(c.version) +
          (c.hash.empty() ? std::string() : ", \"hash\": \"" + c.hash + "\"") + "}");
    LogWatch log;
    PMP::UpLspRequest_t request("uplsp");
    EXPECT_EQ(PMP::client_execute(request, 7), PMP::PMP_RESULT_BAD);
    EXPECT_TRUE(log.has(c.message));
    if (c.logged != nullptr) {
      EXPECT_NE(log.text(c.message).find(c.logged), std::string::npos) << log.text(c.message);
      EXPECT_EQ(log.text(c.message).find('\n'), std::string::npos) << log.text(c.message);
    }
    EXPECT_EQ(request.lsp_code, 2);
    EXPECT_EQ(request.lsp_message, c.reported);
    EXPECT_TRUE(request.body.empty());
    if (c.version == 5) {
      EXPECT_FALSE(::access((logDir() + "pxnresponse.dat").c_str(), F_OK) == 0);
    } else {
      EXPECT_EQ(readFile(logDir() + "pxnresponse.dat"), c.served);
    }
    engine_->join();
    PMP::client_execute(request, 7);
    engine_->join();
    const auto lines = received();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find(attrText(30004, std::string("\0\2", 2))), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find(attrText(30005, c.reported)), std::string::npos) << lines[1];
  }
}

// A body that does not inflate is logged (368), kept as ".zip" and checked as it is.
TEST_F(PmpClientTest, UninflatableBodyIsCheckedAsReceived) {
  const std::string text = "plain policy text, not compressed";
  writeFile(path("body"), text);
  serve("{\"body_file\": \"" + path("body") + "\", \"hash\": \"" + md5(text) + "\"}");
  LogWatch log;
  PMP::LspRequest_t request("lsp");
  EXPECT_EQ(PMP::client_execute(request, 7), PMP::PMP_RESULT_DONE);
  EXPECT_TRUE(log.has(368));
  EXPECT_EQ(readFile(logDir() + "pxnresponse.dat.zip"), text);
  EXPECT_EQ(request.body, text);
}

// Two requests for the same rule share one session and finish in queue order; a refused start ends the request
// with its own result and without a session.
TEST_F(PmpClientTest, QueueAndRefusedStart) {
  const std::string policy = randomText(5000, 3);
  writeFile(path("policy"), policy);
  serve("{\"policy_file\": \"" + path("policy") + "\"}");
  engine_->refuse = true;
  PMP::UpLspRequest_t refused("uplsp");
  EXPECT_EQ(PMP::client_execute(refused, 9), PMP::PMP_RESULT_NOT_STARTED);
  engine_->refuse = false;

  PMP::UpLspRequest_t a("uplsp"), b("uplsp");
  uint32_t ra = 0, rb = 0;
  std::thread ta([&] { ra = PMP::client_execute(a, 9); });
  std::thread tb([&] { rb = PMP::client_execute(b, 9); });
  ta.join();
  tb.join();
  EXPECT_EQ(ra, PMP::PMP_RESULT_DONE);
  EXPECT_EQ(rb, PMP::PMP_RESULT_DONE);
  EXPECT_EQ(a.body, policy);
  EXPECT_EQ(b.body, policy);
  EXPECT_LE(engine_->starts.load(), 3);
  std::string cookie;
  PMP::client_session_cookie(cookie);
  EXPECT_EQ(cookie, "cookie-1");
}

// Reset while a request is in flight: its result is 2 at once, but its executor waits until the engine's next
// callback takes it out. Without a wanted session a reply is refused or kept pending, and the next execute posts
// the pending one behind its own request in the same session.
TEST_F(PmpClientTest, ResetInFlightAndPendingReplies) {
  const std::string policy = randomText(3000, 4);
  writeFile(path("policy"), policy);
  serve("{\"policy_file\": \"" + path("policy") + "\", \"delay_first\": 0.5}");
  PMP::UpLspRequest_t request("uplsp");
  std::atomic<uint32_t> result{99};
  std::thread executor([&] { result = PMP::client_execute(request, 7); });
  ASSERT_TRUE(vt_test::waitUntil([&] { return received().size() == 1; }));
  PMP::client_reset();
  EXPECT_EQ(request.result, PMP::PMP_RESULT_STOPPED);
  executor.join();
  EXPECT_EQ(result.load(), PMP::PMP_RESULT_STOPPED);
  engine_->join();
  EXPECT_EQ(received().size(), 1u) << "nothing is sent for a stopped request";

  PMP::client::PostRequest_t refused("updatestatus", 4, "update-status", "", "agent", "", idref{});
  refused.caller_owns = true;
  EXPECT_FALSE(PMP::client_submit(refused, false));
  PMP::client::PostRequest_t pending("getinfo", 4, "get-info", "5", "agent", "", idref{});
  pending.caller_owns = true;
  pending.body = "<pending/>";
  EXPECT_TRUE(PMP::client_submit(pending, true));
  EXPECT_EQ(PMP::client_execute(request, 7), PMP::PMP_RESULT_DONE);
  EXPECT_EQ(PMP::client_wait(pending), PMP::PMP_RESULT_DONE);
  engine_->join();
  const auto lines = received();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines.back().find(attrText(29996, "pmp-cmd=get-info")), std::string::npos) << lines.back();
  EXPECT_NE(lines.back().find(attrText(29996, "pmp-cmd-id=5")), std::string::npos) << lines.back();
}

// What the commands asked of the certificate manager and the update service.
struct CommandWorld {
  std::mutex lock;
  std::string exported;
  bool requestFails = false;
  std::string imported;
  struct Update {
    uint32_t command;
    std::vector<std::string> addresses;
    std::string id;
  };
  std::vector<Update> updates;
};
CommandWorld& world() {
  static CommandWorld w;
  return w;
}

class CertCommandsDouble final : public PmpCertCommands {
public:
  bool export_certs(std::string& out) override {
    std::lock_guard<std::mutex> g(world().lock);
    out = world().exported;
    return true;
  }
  bool make_cert_request(const std::string& description, std::string& out, const idref&) override {
    std::lock_guard<std::mutex> g(world().lock);
    if (world().requestFails) {
      out = "no key for " + description;
      return false;
    }
    out = "REQUEST FOR " + description;
    return true;
  }
  bool import_certs(const std::string& data, const std::string& password, std::string& error) override {
    std::lock_guard<std::mutex> g(world().lock);
    world().imported = data;
    error = password.empty() ? "" : "password given";
    return true;
  }
};

class UpdateDouble final : public PmpUpdateService {
public:
  void get_status(std::string&, std::string&, bool) override {}
  void get_status_xml(std::string& out) override { out += "<update-status state=\"idle\" />\n"; }
  void process_async(uint32_t command, const std::vector<std::string>& addresses, const std::string& id, uint32_t,
                     const std::string&, const std::string&, const idref&) override {
    std::lock_guard<std::mutex> g(world().lock);
    world().updates.push_back({command, addresses, id});
  }
};

// No IKE rule for any IPsec rule: a reset pauses and resumes the engine.
class NoRules final : public PmpRuleLookup {
public:
  bool lp_rule_ipsec_keyman_id(const uint32_t&, uint32_t&) override { return false; }
};

void installServices() {
  static CertCommandsDouble certificates;
  static UpdateDouble update;
  static NoRules rules;
  PMP::client_init(PmpClientServices{rules, certificates});
  pmp_set_update_service(&update);
}

class PmpCommandTest : public PmpClientTest {
protected:
  static void SetUpTestSuite() { InitNotifyhub(); }
  static void TearDownTestSuite() { FreeNotifyhub(); }
  void SetUp() override {
    PmpClientTest::SetUp();
    installServices();
    std::lock_guard<std::mutex> g(world().lock);
    world().updates.clear();
    world().imported.clear();
    world().requestFails = false;
  }
  // Serves the answers (each a list of [type, text]) and runs one policy request; its result.
  uint32_t command(const std::string& script, bool update = true, const char* agent = nullptr) {
    serve("{\"script\": " + script + "}");
    PMP::UpLspRequest_t upRequest("uplsp");
    PMP::LspRequest_t plainRequest("lsp");
    PMP::LspRequest_t& request = update ? static_cast<PMP::LspRequest_t&>(upRequest) : plainRequest;
    if (agent != nullptr) request.agent = agent;
    return PMP::client_execute(request, 11);
  }
  // The posted replies the server inflated, one JSON line each.
  std::vector<std::string> posted(size_t atLeast) {
    std::vector<std::string> lines;
    vt_test::waitUntil([&] {
      lines.clear();
      std::istringstream in(readFile(dir_ + "/received.log.posted"));
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      return lines.size() >= atLeast;
    });
    return lines;
  }
  static std::string field(const std::string& line, const char* name) {
    const std::string key = std::string("\"") + name + "\": ";
    const size_t at = line.find(key);
    if (at == std::string::npos) return {};
    size_t end = at + key.size();
    if (line[end] == '"') return line.substr(end + 1, line.find('"', end + 1) - end - 1);
    if (line[end] == '[') return line.substr(end, line.find(']', end) - end + 1);
    return line.substr(end, line.find_first_of(",}", end) - end);
  }
};

// The policy-server rules' id, which the activation passes, keeps the session wanted after its request: a status
// reply (not queued when idle) then starts a session of its own at once; after a reset it is refused.
TEST_F(PmpCommandTest, PolicyServerRuleKeepsTheSessionWanted) {
  serve("{\"script\": []}");
  PMP::UpLspRequest_t request("uplsp");
  EXPECT_EQ(PMP::client_execute(request, LPCFG::kPmpRuleId), PMP::PMP_RESULT_DONE);
  PMP::client::PostRequest_t status("updatestatus", 4, "update-status", "8", "agent", "", idref{});
  status.caller_owns = true;
  ASSERT_TRUE(PMP::client_submit(status, false));
  EXPECT_EQ(PMP::client_wait(status), PMP::PMP_RESULT_DONE);
  engine_->join();
  EXPECT_EQ(engine_->starts.load(), 2);
  EXPECT_EQ(engine_->lastRule, LPCFG::kPmpRuleId);
  const auto lines = received();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines.back().find(attrText(29996, "pmp-cmd=update-status")), std::string::npos) << lines.back();

  PMP::client_reset();
  EXPECT_FALSE(PMP::client_submit(status, false));
}

// A reply is posted in 1020-byte chunks with the headers on the last one: 2500 compressed bytes as 1020, 1020 and
// 460; exactly 1020 as one last chunk; an empty body as a zero-length last chunk. The server inflates each.
TEST_F(PmpCommandTest, RepliesGoOutInChunks) {
  std::mt19937 rng(5);
  auto randomBytes = [&](size_t n) {
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(rng());
    return out;
  };
  // Random bytes do not compress: find the sizes whose zlib form is exactly 2500 and 1020 bytes.
  auto sized = [&](size_t target) {
    for (size_t n = target - 20; n < target; ++n) {
      std::string body = randomBytes(n), packed;
      if (pmp_compress(body, packed) && packed.size() == target) return body;
    }
    return std::string();
  };
  struct Case {
    std::string body;
    const char* sizes;
  } cases[] = {{sized(2500), "[1020, 1020, 460]"}, {sized(1020), "[1020]"}, {"", "[0]"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sizes);
    TearDown();
    SetUp();
    {
      std::lock_guard<std::mutex> g(world().lock);
      world().exported = c.body;
    }
    EXPECT_EQ(command("[[[29996, \"pmp-cmd=cert-get-personal\"], [29996, \"pmp-cmd-id=17\"]]]"),
              PMP::PMP_RESULT_REFUSED);
    const auto lines = posted(1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(field(lines[0], "sizes"), c.sizes);
    EXPECT_EQ(field(lines[0], "text"), hex(c.body));
    EXPECT_NE(lines[0].find("\"pmp-cmd=cert-get-personal\", \"pmp-cmd-id=17\", \"pmp-sysid="), std::string::npos)
        << lines[0];
  }
}

// A command id longer than any id needs is not echoed: the reply's last chunk would not fit its payload.
TEST_F(PmpCommandTest, OverlongCommandIdIsNotEchoed) {
  EXPECT_EQ(command("[[[29996, \"pmp-cmd=get-info\"], [29996, \"pmp-cmd-id=" + std::string(65400, '7') + "\"]]]"),
            PMP::PMP_RESULT_REFUSED);
  const auto lines = posted(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"headers\": [\"pmp-cmd=get-info\", \"pmp-sysid="), std::string::npos)
      << lines[0].substr(0, 200);
}

// "get-info" is a well-formed document with the agent, the update status and the interface table in order.
TEST_F(PmpCommandTest, GetInfoIsWellFormed) {
  if (!policy_test::have("xmllint")) GTEST_SKIP() << "xmllint is missing";
  EXPECT_EQ(command("[[[29996, \"pmp-cmd=get-info\"]]]"), PMP::PMP_RESULT_REFUSED);
  const auto lines = posted(1);
  ASSERT_EQ(lines.size(), 1u);
  const std::string doc = unhex(field(lines[0], "text"));
  writeFile(path("getinfo.xml"), doc);
  std::string out;
  EXPECT_EQ(policy_test::run("xmllint --noout " + policy_test::quote(path("getinfo.xml")) + " 2>&1", &out), 0)
      << out << doc;
  const size_t agent = doc.find("<agent version=\"");
  const size_t update = doc.find("<update-status");
  const size_t table = doc.find("<netif-table>");
  EXPECT_NE(agent, std::string::npos);
  EXPECT_LT(agent, update);
  EXPECT_LT(update, table);
  EXPECT_NE(table, std::string::npos) << doc;
}

// The agent text is the server's echo of what the request sent: markup in it is escaped and bytes XML cannot carry
// become '?', so the document stays well-formed.
TEST_F(PmpCommandTest, GetInfoEscapesTheAgent) {
  if (!policy_test::have("xmllint")) GTEST_SKIP() << "xmllint is missing";
  EXPECT_EQ(command("[[[29996, \"pmp-cmd=get-info\"]]]", true, "a\"<&\xFF\xC3z"), PMP::PMP_RESULT_REFUSED);
  const auto lines = posted(1);
  ASSERT_EQ(lines.size(), 1u);
  const std::string doc = unhex(field(lines[0], "text"));
  EXPECT_NE(doc.find("<agent version=\"a&quot;&lt;&amp;??z\" />\n"), std::string::npos) << doc;
  writeFile(path("getinfo.xml"), doc);
  std::string out;
  EXPECT_EQ(policy_test::run("xmllint --noout " + policy_test::quote(path("getinfo.xml")) + " 2>&1", &out), 0)
      << out << doc;
}

// Certificate requests answer with the manager's output, or with the description and the error in LSP.Message;
// an import hands the inflated data over and leaves no copy of it.
TEST_F(PmpCommandTest, CertificateCommands) {
  std::string packed;
  ASSERT_TRUE(pmp_compress("CN=client", packed));
  const std::string body = "[30001, \"" + [&] {
    std::string latin;
    for (unsigned char ch : packed) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", ch);
      latin += esc;
    }
    return latin;
  }() + "\"]";
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails);
    TearDown();
    SetUp();
    {
      std::lock_guard<std::mutex> g(world().lock);
      world().requestFails = fails;
    }
    EXPECT_EQ(command("[[[29996, \"pmp-cmd=cert-genreq\"], " + body + "]]"), PMP::PMP_RESULT_REFUSED);
    const auto lines = posted(1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(unhex(field(lines[0], "text")), fails ? "CN=client" : "REQUEST FOR CN=client");
    EXPECT_EQ(field(lines[0], "message"), fails ? "[\"no key for CN=client\"]" : "[]");
    engine_->join();
  }
  TearDown();
  SetUp();
  ASSERT_TRUE(pmp_compress("CERTIFICATES AND KEYS", packed));
  std::string latin;
  for (unsigned char ch : packed) {
    char esc[8];
    std::snprintf(esc, sizeof esc, "\\u%04x", ch);
    latin += esc;
  }
  LogWatch log;
  EXPECT_EQ(command("[[[29996, \"pmp-cmd=cert-import\"], [30001, \"" + latin + "\"]]]"), PMP::PMP_RESULT_REFUSED);
  const auto lines = posted(1);
  // The log carries the size and sha256sum's digest in upper case.
  writeFile(path("digest.in"), "CERTIFICATES AND KEYS");
  std::string digest;
  ASSERT_EQ(policy_test::run("sha256sum " + policy_test::quote(path("digest.in")), &digest), 0);
  digest.resize(64);
  for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_NE(log.text(1).find("cert-import 21 bytes, SHA-256 " + digest), std::string::npos) << log.text(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(field(lines[0], "text"), "");
  {
    std::lock_guard<std::mutex> g(world().lock);
    EXPECT_EQ(world().imported, "CERTIFICATES AND KEYS");
  }
  std::string listing;
  policy_test::run("ls -a " + policy_test::quote(logDir()), &listing);
  EXPECT_EQ(listing.find("certimport"), std::string::npos) << listing;
}

// Update commands: by number (3 is unknown: 5) with every address in order, and by name with the command id;
// an unknown command is logged and the reply handled as an ordinary one.
TEST_F(PmpCommandTest, UpdateCommands) {
  EXPECT_EQ(command("[[[29996, \"update_cmd=3\"], [29996, \"update_uri=http://a/ http://b/\"], "
                    "[29996, \"UPDATE_URI=http://c/\"]]]"),
            PMP::PMP_RESULT_REFUSED);
  engine_->join();
  {
    std::lock_guard<std::mutex> g(world().lock);
    ASSERT_EQ(world().updates.size(), 1u);
    EXPECT_EQ(world().updates[0].command, 5u);
    EXPECT_EQ(world().updates[0].addresses, (std::vector<std::string>{"http://a/", "http://b/", "http://c/"}));
  }
  TearDown();
  SetUp();
  EXPECT_EQ(command("[[[29996, \"pmp-cmd=update-download\"], [29996, \"pmp-cmd-id=9\"], "
                    "[29996, \"update_uri=http://127.0.0.1:1/x\"]]]"),
            PMP::PMP_RESULT_REFUSED);
  engine_->join();
  {
    std::lock_guard<std::mutex> g(world().lock);
    ASSERT_EQ(world().updates.size(), 1u);
    EXPECT_EQ(world().updates[0].command, 1u);
    EXPECT_EQ(world().updates[0].id, "9");
    EXPECT_EQ(world().updates[0].addresses, (std::vector<std::string>{"http://127.0.0.1:1/x"}));
  }
  // A plain policy request knows no update commands; an unknown command is only logged.
  TearDown();
  SetUp();
  LogWatch log;
  EXPECT_EQ(command("[[[29996, \"pmp-cmd=reboot\"]]]", false), PMP::PMP_RESULT_DONE);
  EXPECT_NE(log.text(7).find("Unknown command: reboot"), std::string::npos);
  // The header is the server's: a backslash and a line feed in it stay text, not a line of the record.
  TearDown();
  SetUp();
  log.clear();
  EXPECT_EQ(command("[[[29996, \"pmp-cmd=x\\\\\\nInitiated by: root\"]]]", false), PMP::PMP_RESULT_DONE);
  EXPECT_NE(log.text(7).find("Unknown command: x\\x5C\\nInitiated by: root"), std::string::npos) << log.text(7);
  EXPECT_EQ(log.text(7).find('\n'), std::string::npos) << log.text(7);
}

// "cert-get-personal" with a PKCS#7 made by openssl: the body the server inflates is a DER PKCS#7 that openssl
// reads back with the certificate's subject.
TEST_F(PmpCommandTest, PersonalCertificatesArriveAsPkcs7) {
  if (!policy_test::have("openssl")) GTEST_SKIP() << "openssl is missing";
  const std::string q = policy_test::quote(dir_);
  ASSERT_EQ(policy_test::run("cd " + q +
                             " && openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=pmp-client -days 2"
                             " -keyout key.pem -out cert.pem >/dev/null 2>&1"
                             " && openssl crl2pkcs7 -nocrl -certfile cert.pem -outform DER -out certs.p7b"),
            0);
  {
    std::lock_guard<std::mutex> g(world().lock);
    world().exported = readFile(path("certs.p7b"));
    ASSERT_FALSE(world().exported.empty());
  }
  EXPECT_EQ(command("[[[29996, \"pmp-cmd=cert-get-personal\"], [29996, \"pmp-cmd-id=3\"]]]"), PMP::PMP_RESULT_REFUSED);
  const auto lines = posted(1);
  ASSERT_EQ(lines.size(), 1u);
  writeFile(path("posted.p7b"), unhex(field(lines[0], "text")));
  std::string out;
  ASSERT_EQ(policy_test::run(
                "openssl pkcs7 -inform DER -print_certs -noout -in " + policy_test::quote(path("posted.p7b")) + " 2>&1",
                &out),
            0)
      << out;
  EXPECT_NE(out.find("CN = pmp-client"), std::string::npos) << out;
}

// "update-download" through the update service itself: the refused status is posted back to the policy server in
// a session of its own, and the local HTTP server the command names sees no request.
TEST_F(PmpCommandTest, UpdateDownloadIsRefusedAndFetchesNothing) {
  PmpSystemUpdateService system;
  update::init();
  pmp_set_update_service(&system);
  update::callbacks().status = pmp_update_status_cb;
  update::callbacks().check = pmp_update_check_cb;
  struct Restore {
    ~Restore() {
      pmp_set_update_service(nullptr);
      update::fini();
      update::callbacks() = update::callbacks_t{};
    }
  } restore;
  const std::string log = path("http.log");
  vt_test::ShellChild server("cd " + policy_test::quote(dir_) + " && exec " + vt_test::python() +
                             " -u -m http.server 0 --bind 127.0.0.1 >" + policy_test::quote(log) + " 2>&1");
  ASSERT_TRUE(server.started());
  std::string port;
  ASSERT_TRUE(vt_test::waitUntil([&] {
    const std::string text = readFile(log);
    const size_t at = text.find(" port ");
    if (at == std::string::npos) return false;
    port = text.substr(at + 6, text.find(' ', at + 6) - at - 6);
    return !port.empty();
  }));
  EXPECT_EQ(command("[[[29996, \"pmp-cmd=update-download\"], [29996, \"pmp-cmd-id=41\"], [29996, "
                    "\"update_uri=http://127.0.0.1:" +
                    port + "/package.bin\"]]]"),
            PMP::PMP_RESULT_REFUSED);
  const auto lines = posted(1);
  ASSERT_EQ(lines.size(), 1u);
  const std::string status = unhex(field(lines[0], "text"));
  EXPECT_NE(status.find("state=\"refused\""), std::string::npos) << status;
  EXPECT_NE(status.find("command-id=\"41\""), std::string::npos) << status;
  EXPECT_NE(lines[0].find("\"pmp-cmd=update-status\", \"pmp-cmd-id=41\""), std::string::npos) << lines[0];
  engine_->join();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(readFile(log).find("GET"), std::string::npos) << readFile(log);
}

// The machine identity: the MAC of the lowest-index Ethernet interface, or the type and the first non-blank line
// of MACHINE_ID_FILE; a change of the UPDATE settings rebuilds it.
TEST(PmpIdentity, MacOrMachineIdFile) {
  auto& update = ZOZIDUV::server.UPDATE;
  update.MACHINE_ID_FILE.set("");
  update.MACHINE_ID_TYPE.set("");
  PMP::client_init();
  update.notifyChange(false);
  // The expected MAC straight from sysfs.
  std::string expected = "undefined";
  int bestIndex = -1;
  std::string listing;
  policy_test::run("ls /sys/class/net", &listing);
  std::istringstream names(listing);
  for (std::string name; names >> name;) {
    const std::string base = "/sys/class/net/" + name + "/";
    if (readFile(base + "type") != "1\n") continue;
    std::string mac = readFile(base + "address");
    if (!mac.empty() && mac.back() == '\n') mac.pop_back();
    if (mac.empty() || mac == "00:00:00:00:00:00") continue;
    const int index = std::atoi(readFile(base + "ifindex").c_str());
    if (bestIndex >= 0 && index >= bestIndex) continue;
    bestIndex = index;
    for (char& c : mac) c = c == ':' ? '-' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    expected = mac;
  }
  EXPECT_EQ(pmp_sysid_text(), "pmp-sysid=MAC:" + expected);

  const std::string file = vt_test::privateRoot() + "/machine-id";
  writeFile(file, "\n  \t\r\n   host-42 id \r\nsecond\n");
  update.MACHINE_ID_FILE.set(file);
  update.MACHINE_ID_TYPE.set("UUID");
  EXPECT_EQ(pmp_sysid_text(), "pmp-sysid=MAC:" + expected) << "cached until the settings change";
  update.notifyChange(false);
  EXPECT_EQ(pmp_sysid_text(), "pmp-sysid=UUID:host-42 id");
  update.MACHINE_ID_TYPE.set("");
  writeFile(file, "\n \n");
  update.notifyChange(false);
  EXPECT_EQ(pmp_sysid_text(), "pmp-sysid=undefined");
  writeFile(file, "later\n");
  EXPECT_EQ(pmp_sysid_text(), "pmp-sysid=later") << "an undefined identity is not cached";
  update.MACHINE_ID_FILE.set("");
  update.notifyChange(false);
}

// Inflation: round trips with Python's zlib, stops at the cap without growing past it, rejects trailing bytes.
TEST(PmpZlib, RoundTripsAndCaps) {
  const int n = vt_test::cases(100);
  std::mt19937 rng(7);
  for (int i = 0; i < n; ++i) {
    const std::string text = randomText(rng() % 50000, static_cast<uint32_t>(i));
    std::string packed, unpacked;
    ASSERT_TRUE(pmp_compress(text, packed));
    if (text.empty()) continue;
    ASSERT_TRUE(pmp_uncompress(packed, unpacked));
    EXPECT_EQ(unpacked, text);
    EXPECT_FALSE(pmp_uncompress(packed, unpacked, text.size() - 1));
    EXPECT_FALSE(pmp_uncompress(packed + "x", unpacked));
    EXPECT_FALSE(pmp_uncompress(packed.substr(0, packed.size() / 2), unpacked));
  }
  // A body of a few megabytes is inflated into the growing pieces and several of the largest, and joined whole.
  {
    const std::string text = randomText(size_t{3} << 20, 11);
    std::string packed, unpacked;
    ASSERT_TRUE(pmp_compress(text, packed));
    ASSERT_TRUE(pmp_uncompress(packed, unpacked));
    EXPECT_TRUE(unpacked == text);
    EXPECT_FALSE(pmp_uncompress(packed, unpacked, text.size() - 1));
  }
  // Python's one-shot zlib.compress output inflates to the same bytes.
  if (!vt_test::python().empty()) {
    std::string out;
    ASSERT_EQ(
        policy_test::run(
            vt_test::python() + " -c 'import sys,zlib; sys.stdout.buffer.write(zlib.compress(b\"abc\"*1000))'", &out),
        0);
    std::string text, expected;
    for (int i = 0; i < 1000; ++i) expected += "abc";
    ASSERT_TRUE(pmp_uncompress(out, text));
    EXPECT_EQ(text, expected);
  }
}

// Replies of a real transfer (version, cookie, hash, position, chunks of a compressed policy), mutated at random:
// flipped bytes, cut or dropped attributes, other types, a changed hash. Whatever arrives, the body stays under the
// cap and an accepted last chunk leaves exactly the policy of the hash the request holds; unmutated transfers end
// with the policy itself.
TEST(PmpReplies, MutatedTransfersKeepTheirInvariants) {
  const int n = vt_test::cases(2000);
  std::mt19937 rng(11);
  int accepted = 0;
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    const std::string policy = randomText(200 + rng() % 4000, static_cast<uint32_t>(i));
    std::string packed;
    ASSERT_TRUE(pmp_compress(policy, packed));
    const size_t chunk = 1 + packed.size() / (1 + rng() % 4);
    std::vector<std::vector<Attr>> replies;
    for (size_t at = 0; at < packed.size(); at += chunk) {
      const bool last = at + chunk >= packed.size();
      std::vector<Attr> r = {{9, std::string("\0\3", 2)}, {8, "cookie-1"}, {4, md5(policy)}};
      r.push_back({3,
                   {static_cast<char>(at >> 24), static_cast<char>(at >> 16), static_cast<char>(at >> 8),
                    static_cast<char>(at)}});
      r.push_back({static_cast<uint16_t>(last ? 2 : 1), packed.substr(at, chunk)});
      replies.push_back(std::move(r));
    }
    const int mutations = i % 4 == 0 ? 0 : 1 + static_cast<int>(rng() % 4);
    for (int m = 0; m < mutations; ++m) {
      auto& reply = replies[rng() % replies.size()];
      if (reply.empty()) continue;
      Attr& a = reply[rng() % reply.size()];
      switch (rng() % 5) {
        case 0:
          if (!a.bytes.empty()) a.bytes[rng() % a.bytes.size()] ^= static_cast<char>(1 + rng() % 255);
          break;
        case 1:
          a.bytes.resize(a.bytes.empty() ? 0 : rng() % a.bytes.size());
          break;
        case 2:
          a.code = static_cast<uint16_t>(1 + rng() % 11);
          break;
        case 3:
          reply.erase(reply.begin() + static_cast<long>(rng() % reply.size()));
          break;
        default:
          reply.push_back({4, md5(policy + "x")});
          break;
      }
    }
    PMP::LspRequest_t request("random");
    uint32_t result = PMP::PMP_RESULT_NONE;
    for (const auto& reply : replies) {
      SessionQuery q;
      q.configKind = 2;
      q.received = reply;
      bool last = false;
      for (const Attr& a : reply) last = last || a.code == 2;
      result = request.handleResponse(q);
      ASSERT_LE(request.body.size(), kPmpMaxBody);
      if (last && result == PMP::PMP_RESULT_DONE) {
        EXPECT_EQ(md5(request.body), request.lsp_hash);
        ++accepted;
      }
      if (result != PMP::PMP_RESULT_NONE) break;
    }
    if (mutations == 0) {
      EXPECT_EQ(result, PMP::PMP_RESULT_DONE);
      EXPECT_EQ(request.body, policy);
    }
  }
  EXPECT_GE(accepted, n / 4);
}

// A transfer that stops before its last chunk, with a version-only reply or an unknown command, is a bad answer:
// the cut body is dropped and the next first message reports it instead of resuming at the cut. A reply without a
// chunk when nothing is being received stays "nothing new".
TEST(PmpReplies, TransferWithoutItsLastChunkIsRefused) {
  const std::string policy = "policy text that is long enough to be sent in two parts";
  const std::string held = "00112233445566778899AABBCCDDEEFF";
  const std::vector<Attr> ends[] = {{{9, std::string("\0\3", 2)}},
                                    {{9, std::string("\0\4", 2)}, {11, "pmp-cmd=something-new"}}};
  for (const auto& end : ends) {
    SCOPED_TRACE(end.size());
    PMP::UpLspRequest_t request("uplsp");
    request.lsp_hash = held;
    SessionQuery first;
    first.configKind = 2;
    first.received = {{9, std::string("\0\3", 2)}, {4, md5(policy)}, {1, policy.substr(0, 20)}};
    ASSERT_EQ(request.handleResponse(first), PMP::PMP_RESULT_NONE);
    ASSERT_EQ(request.body, policy.substr(0, 20));
    SessionQuery cut;
    cut.configKind = 2;
    cut.received = end;
    EXPECT_EQ(request.handleResponse(cut), PMP::PMP_RESULT_BAD);
    EXPECT_TRUE(request.body.empty());
    EXPECT_EQ(request.lsp_code, 2);
    EXPECT_EQ(request.lsp_message, "received_bad_response_from_server");
    SessionQuery next;
    request.build(next);
    bool position = false, code = false, message = false;
    for (const Attr& a : next.put) {
      position = position || a.code == 3;
      code = code || (a.code == 5 && a.bytes == std::string("\0\2", 2));
      message = message || (a.code == 6 && a.bytes == "received_bad_response_from_server");
    }
    EXPECT_FALSE(position);
    EXPECT_TRUE(code);
    EXPECT_TRUE(message);
  }
  PMP::UpLspRequest_t idle("uplsp");
  idle.lsp_hash = held;
  SessionQuery unchanged;
  unchanged.configKind = 2;
  unchanged.received = {{9, std::string("\0\3", 2)}, {4, held}};
  EXPECT_EQ(idle.handleResponse(unchanged), PMP::PMP_RESULT_DONE);
  EXPECT_TRUE(idle.body.empty());
  EXPECT_EQ(idle.lsp_code, 0);
}

// The bytes a configuration payload of these attributes takes: its header, and each attribute's header and value.
size_t payloadSize(const std::vector<Attr>& attrs) {
  size_t n = 8;
  for (const Attr& a : attrs) n += 4 + a.bytes.size();
  return n;
}

// One answer must not leave the request holding a value its later first messages cannot carry: an error text is
// kept only in its beginning (not inside a UTF-8 character), an overlong cookie and a hash that is not 32
// upper-case hexadecimal digits are not taken, and the next first message stays well inside the payload.
TEST(PmpReplies, OverlongServerValuesAreNotKept) {
  const std::string held = "00112233445566778899AABBCCDDEEFF";
  const std::string error = "<?xml version=\"1.0\"?><response code=\"1\">" + std::string(511, 'A') + [] {
    std::string s;
    while (s.size() < 65000) s += "\xC3\xA9";  // "e" with an acute accent
    return s;
  }() + "</response>";
  std::string packed;
  ASSERT_TRUE(pmp_compress(error, packed));
  const std::string v4("\0\4", 2);
  struct Case {
    const char* name;
    std::vector<Attr> answer;
    uint32_t result;
    std::string message;  // lsp_message after the answer
    std::string hash;     // lsp_hash after the answer
  } cases[] = {
      {"error text",
       {{9, v4}, {2, packed}},
       PMP::PMP_RESULT_BAD,
       "received_error_response_from_server: " + std::string(511, 'A'),
       held},
      {"cookie", {{9, v4}, {8, std::string(65480, 'C')}}, PMP::PMP_RESULT_DONE, "", held},
      {"long hash", {{9, v4}, {4, std::string(65480, 'F')}}, PMP::PMP_RESULT_DONE, "", held},
      {"lower-case hash", {{9, v4}, {4, "00112233445566778899aabbccddeeff"}}, PMP::PMP_RESULT_DONE, "", held},
      {"well-formed hash",
       {{9, v4}, {4, "FFEEDDCCBBAA99887766554433221100"}},
       PMP::PMP_RESULT_DONE,
       "",
       "FFEEDDCCBBAA99887766554433221100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PMP::UpLspRequest_t request("uplsp");
    request.lsp_hash = held;
    request.cookie = "cookie-1";
    SessionQuery q;
    q.configKind = 2;
    q.received = c.answer;
    EXPECT_EQ(request.handleResponse(q), c.result);
    EXPECT_EQ(request.lsp_message, c.message);
    EXPECT_EQ(request.lsp_hash, c.hash);
    EXPECT_EQ(request.cookie, "cookie-1");
    SessionQuery next;
    request.build(next);
    EXPECT_LT(payloadSize(next.put), 2048u);
  }
}

// A first message never outgrows its payload, whatever error text the request holds: the text is cut to what fits
// and the server gets the message.
TEST_F(PmpClientTest, FirstMessageFitsItsPayload) {
  const std::string policy = randomText(2000, 7);
  writeFile(path("policy"), policy);
  serve("{\"policy_file\": \"" + path("policy") + "\"}");
  PMP::UpLspRequest_t request("uplsp");
  request.lsp_code = 1;
  request.lsp_message = "lsp_parse_error: " + std::string(65400, 'x');
  EXPECT_EQ(PMP::client_execute(request, 7), PMP::PMP_RESULT_DONE);
  engine_->join();
  std::lock_guard<std::mutex> g(engine_->firstLock);
  ASSERT_EQ(engine_->firstMessages.size(), 1u);
  const std::vector<Attr>& first = engine_->firstMessages[0];
  EXPECT_LE(payloadSize(first), 64511u);
  EXPECT_GT(payloadSize(first), 64000u);
  bool message = false;
  for (const Attr& a : first) message = message || (a.code == 6 && a.bytes.rfind("lsp_parse_error: xxx", 0) == 0);
  EXPECT_TRUE(message);
}

// A 1 GiB bomb is refused, in a child whose peak memory stays under twice the cap above what it started with.
TEST(PmpZlib, BombIsRefusedWithinTheCap) {
  std::string bomb;
  {
    z_stream zs{};
    // Run-length matches only: zeros compress as tightly as with the full search, in a third of the time.
    ASSERT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 15, 8, Z_RLE), Z_OK);
    std::string zeros(1 << 20, '\0');
    std::string out(1 << 16, '\0');
    for (int i = 0; i <= 1024; ++i) {
      const bool last = i == 1024;
      zs.next_in = reinterpret_cast<Bytef*>(zeros.data());
      zs.avail_in = last ? 0 : static_cast<uInt>(zeros.size());
      int rc;
      do {
        zs.next_out = reinterpret_cast<Bytef*>(out.data());
        zs.avail_out = static_cast<uInt>(out.size());
        rc = deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
        bomb.append(out.data(), out.size() - zs.avail_out);
      } while (zs.avail_out == 0 || (last && rc != Z_STREAM_END));
    }
    deflateEnd(&zs);
  }
  ASSERT_LT(bomb.size(), size_t{4} << 20);
  auto rssKb = [] {
    long pages = 0, resident = 0;
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f != nullptr) {
      if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
      std::fclose(f);
    }
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
  };
  const long before = rssKb();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string text;
    ::_exit(pmp_uncompress(bomb, text) ? 1 : 0);
  }
  int status = 0;
  struct rusage usage {};
  ASSERT_EQ(::wait4(child, &status, 0, &usage), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the bomb was inflated";
  EXPECT_LT(usage.ru_maxrss - before, static_cast<long>(2 * kPmpMaxBody / 1024));
}

// Policy text checks without a session: the XML forms and the hash.
TEST(PmpCheck, PolicyTexts) {
  const std::string inner = "policy body";
  struct Case {
    std::string text;
    std::string hashOf;  // the text whose hash is expected
    bool accepted;
    std::string result;  // the text after the check
  } cases[] = {
      {"plain text", "plain text", true, "plain text"},
      {"<?xml version=\"1.0\"?><algpolicy a=\"1\"/>", "<?xml version=\"1.0\"?><algpolicy a=\"1\"/>", true,
       "<?xml version=\"1.0\"?><algpolicy a=\"1\"/>"},
      {"<?xml version=\"1.0\"?><response code=\"0\">" + inner + "</response>", inner, true, inner},
      {"<?xml version=\"1.0\"?><response code=\"00\">x</response>", "x", false, ""},
      {"<?xml version=\"1.0\"?><response>x</response>", "x", false, ""},
      {"plain text", "other", false, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text, message;
    EXPECT_EQ(pmp_check_policy_text(md5(c.hashOf), text, message, idref{}, false), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(text, c.result);
    }
  }
}

}  // namespace
