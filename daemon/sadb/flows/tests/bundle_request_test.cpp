// Bundle requests and bundle creation against the packet engine's double: to the IKE engine (message 430 and the
// request), or a drop bundle for exactly the packet's flow (reload, inactive filter, no rule, refusal), and the IKE
// engine's drop bundles.
#include <engine_double.h>
#include <engine_fixture.h>
#include <query_stub.h>
#include <sadb/filtdb_bundle.h>
#include <sadb/filtdb_dynamic.h>
#include <sadb/filtdb_policy.h>
#include <sadb/sadb_bundle_create.h>
#include <sadb/sadb_bundle_request.h>
#include <sadb/sadb_queries.h>
#include <sadb/sadb_events.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>
#include <thread>

#include <ike/engine_requests.h>
#include <kernel_link/kcall_callbacks.h>
#include <kernel_link/kcall_stubs.h>
#include <lp_cfg/ike_services.h>
#include <lp_cfg/ikecfg_client.h>
#include <lp_cfg/installed.h>
#include <lp_cfg/lp_cfg.h>
#include <notifyhub/notifyhub.h>
#include <optstore/listener.h>
#include <vt_test/filt_autopass.h>
#include <vt_test/depth.h>
#include <vt_test/wait.h>

#include <event_log_watch.h>

#include "../../src/filt_db.h"
#include "sadb_test_util.h"
#include <span>

#include <wire/hex.h>

namespace {

using kernel_link_test::EngineDouble;
using Bytes = std::vector<uint8_t>;

// Reads four bytes at the offset, lowest first, so 6C 02 00 00 gives 620. The top byte is widened
// to unsigned before its shift, because a byte of 0x80 or more shifted by 24 as an int would run
// into the sign bit. There is no bounds check: the caller must have four bytes left at the offset.
uint32_t u32(const Bytes& b, size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24; }
uint64_t u64(const Bytes& b, size_t at) { return u32(b, at) | uint64_t(u32(b, at + 4)) << 32; }

std::string hex(const uint8_t* p, size_t n) { return wire::to_hex(std::span<const uint8_t>(p, n)); }

// A bundle push as the engine reads it, the ranges put back remote side first.
struct PushedBundle {
  // The engine method that carried the push; it tells a static filter's push from a dynamic
  // filter's.
  std::string method;
  uint64_t handle = 0;
  // SA indices per direction, in the order they were sent. Both are empty in a drop bundle, which
  // carries no SA.
  std::vector<uint32_t> out, in;
  // How many entries at the front of the ranges belong to the remote side; the local ones follow.
  uint32_t remote = 0;
  std::vector<std::string> ranges;
  // 1 in the drop bundles these tests expect, 0 in bundles that carry SAs.
  uint32_t flags = 0;
};

// Walks the payload with a running offset: filter handle, SA count, outbound indices, inbound
// indices, total and local range counts, ranges of 16 bytes, flags. For a drop bundle with one
// range a side the count is 0, so total and local sit at 12 and 16, the ranges at 20 and 36, and
// the flags at 52.
PushedBundle decode_bundle(const kernel_link_test::RecordedCall& c) {
  const Bytes& b = c.payload;
  PushedBundle p;
  p.method = c.method;
  p.handle = u64(b, 0);
  const uint32_t n = u32(b, 8);
  size_t at = 12;
  // One count serves both lists, so a bundle has as many inbound as outbound indices; the inbound
  // list starts where this loop leaves the offset.
  for (uint32_t i = 0; i < n; ++i, at += 4) p.out.push_back(u32(b, at));
  for (uint32_t i = 0; i < n; ++i, at += 4) p.in.push_back(u32(b, at));
  const uint32_t total = u32(b, at), local = u32(b, at + 4);
  at += 8;
  std::vector<std::string> l, r;
  // The payload has the local ranges first, so an index below the local count goes to the local
  // list. They are joined again below with the remote side in front, which is the order the
  // expectations use.
  for (uint32_t i = 0; i < total; ++i, at += 16) (i < local ? l : r).push_back(hex(b.data() + at, 16));
  p.remote = uint32_t(r.size());
  p.ranges = r;
  p.ranges.insert(p.ranges.end(), l.begin(), l.end());
  p.flags = u32(b, at);
  return p;
}

// A driver point: address (host order), port, ICMP type, protocol; as 8 bytes and as the engine's range text.
struct Point {
  uint32_t address;
  uint16_t port;
  uint8_t type;
  uint8_t protocol;
  Bytes bytes() const {
    return {uint8_t(address),
            uint8_t(address >> 8),
            uint8_t(address >> 16),
            uint8_t(address >> 24),
            uint8_t(port),
            uint8_t(port >> 8),
            type,
            protocol};
  }
  // The temporary from bytes() lives until the end of the full expression, so its data is still
  // there while hex copies it into the text.
  std::string text() const { return hex(bytes().data(), 8); }
};

// As the engine sends it: the local point first.
Bytes selector_bytes(const Point& remote, const Point& local) {
  // Local bytes go first although the parameters name the remote point first; swapping them would
  // ask for the reverse flow.
  Bytes b = local.bytes();
  const Bytes r = remote.bytes();
  b.insert(b.end(), r.begin(), r.end());
  return b;
}

// Counterpart of u64: the lowest byte comes first, as the request payloads carry their handles.
Bytes le64(uint64_t v) {
  Bytes b;
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
  return b;
}

// One call of the IKE request hook, kept by value so that a test can look at it after the call has
// returned.
struct Requested {
  IkeTrafficSelector local, peer;
  lpsadb_filter_ref filter;
  uint32_t rule;
  uint64_t ike_sa;
};

// Guards the recorded requests and the answer below, since a test polls them while the hook may be
// adding to them.
std::mutex g_mu;
std::vector<Requested> g_requests;
// What the hook answers: false plays an IKE engine that refuses the request, which must then end
// in a drop bundle.
bool g_ike_answer = true;

// Stands in for the real IKE request function while a test runs. It stores the owner as a filter
// reference, so tests can compare it with one built from a policy id, and records the request even
// when it is about to refuse it.
bool record_request(const IkeTrafficSelector& local, const IkeTrafficSelector& peer, const idref& owner,
                    const uint32_t& rule, uint64_t ike_sa) {
  std::lock_guard lock(g_mu);
  g_requests.push_back({local, peer, lpsadb_filter_ref_from_idref(owner), rule, ike_sa});
  return g_ike_answer;
}

// An IKE engine that takes over nothing: apart from the liveness delay, the operations with a
// result answer false. The SA database therefore has to carry out deletions itself, which is what
// lets the tests see its kill calls.
class NoIke : public IkeEngineOperations {
public:
  bool clearRule(uint32_t, IkeDoneCallback, const uint32_t&) override { return false; }
  void scheduleReconfigConfigChange() override {}
  bool pause(IkeDoneCallback) override { return false; }
  void resume() override {}
  bool startPmpSession(uint64_t, uint32_t, uint64_t, const uint32_t&) override { return false; }
  bool deleteIkeSa(uint64_t) override { return false; }
  void updateRemoteIpPort(uint64_t, const IkeEndpointRecord&) override {}
  bool rekeyIPsecSa(uint64_t, const IkeSelectorPair&, const IkeBundleKey&, const uint32_t&, const uint32_t (&)[3],
                    uint32_t) override {
    return false;
  }
  bool deleteIPsecSa(uint64_t, uint32_t, uint32_t, uint32_t) override { return false; }
  bool deleteIPsecBundle(uint64_t, const uint32_t (&)[3], uint32_t) override { return false; }
  bool delayLivenessCheck(uint64_t) override { return true; }
  bool notifyPeer(uint32_t, const IkeEndpointRecord&, const IkeEndpointRecord&, uint32_t, uint32_t) override {
    return false;
  }
};

const char* const kPolicy = R"(
filter fOne ( peer = netobj( ip = 10.1.0.0/16 ) rules = ( rOne ) )
proto_ipcomp ipcOne ( transforms = params_ipcomp( compression = DEFLATE ) log_level = EVENTS )
filter fPass ( peer = netobj( ip = 10.2.0.0/16 ) rules = ( PASS ) )
filter fMb0 ( peer = netobj( ip = 10.4.0.0/16 ) multi_bundle_count = 0 rules = ( rOne ) )
filter fMb1 ( peer = netobj( ip = 10.5.0.0/16 ) multi_bundle_count = 1 rules = ( rOne ) )
rule_ipsec rOne ( keyman = ikeA
  bundles = ( proto_esp( transforms = params_esp( cipher = AES-CBC-256 integrity = SHA2.256-HMAC128 ) ) ),
            ( proto_esp( transforms = params_esp( cipher = AES-CBC-128 integrity = SHA2.256-HMAC128 ) ), ipcOne ) )
rule_isakmp ikeA ( remote = ikepeer( ip = 203.0.113.1 )
  keyman = proto_ike( auth_mm = auth_ike_key( secret = k1 )
    transforms = params_ike( cipher = AES-CBC-128 prf = SHA2.256-HMAC ke = DH-MODP-2048 ) ) )
proto_ah ahOne ( transforms = params_ah( integrity = SHA2.256-HMAC128 ) log_level = EVENTS )
filter fAh ( peer = netobj( ip = 10.3.0.0/16 ) rules = ( rAh ) )
rule_ipsec rAh ( keyman = ikeA
  bundles = ( ahOne ), ( ahOne, proto_esp( transforms = params_esp( cipher = AES-CBC-256 ) ) ),
            ( ahOne, proto_esp( transforms = params_esp( cipher = AES-CBC-256 ) ), ipcOne ) )
)";

// Brings up the engine double, the event log and the filter database with the policy above, and
// replaces the IKE request function by the recorder. Tests inject engine messages and then read
// back pushes, log records and recorded requests. What the double recorded before mark_ is left
// out, so set-up traffic does not disturb the counts.
class BundleRequestTest : public ::testing::Test {
protected:
  // The order matters: callbacks are bound before the engine starts, the policy is installed
  // before its filters are pushed, and the handles are read only after the push and reload have
  // filled the rows.
  void SetUp() override {
    kernel_link::KcallBindings b;
    b.sfilt_destroyed = filt_on_static_destroyed;
    lpsadb_fill_bundle_request_bindings(b);
    filt_fill_dynamic_bindings(b);
    ASSERT_TRUE(engine_.start(b, {.filter_reports = true})) << engine_.error();
    dbl_ = &engine_.engine();
    ASSERT_EQ(InitNotifyhub(), 0);
    ASSERT_TRUE(filtdb_module_init(vt_test::filt_autopass()));
    // Both hooks answer false, so no flow of a test gets through by the automatic pass instead of
    // by the policy.
    vt_test::filt_autopass().set([](auto&, auto&) { return false; }, [](auto&, auto&, auto&, auto&) { return false; });
    {
      const std::string text = std::string("# encoding: UTF-8\nheader h ( title = \"t\" )\n") + kPolicy;
      std::string collector;
      LPCFG::lsp_t* lsp = lpcfg_load_lsp(text.data(), text.size(), nullptr, &collector);
      ASSERT_NE(lsp, nullptr) << collector;
      LPCFG::lsp_install(lsp, nullptr);
    }
    std::vector<LPCFG::cfg_filter_t*> filters;
    {
      // The policy's filter objects are read under its shared lock; the names and ids are copied
      // out so that tests need no policy pointers.
      auto g = LPCFG::lsp_lock_shared();
      filters = LPCFG::lsp_filters();
      for (const auto* f : filters) ids_[f->name] = f->id;
    }
    ASSERT_EQ(filt_push_policy_filters(filters), 1u);
    filt_reload_from_policy();
    // Handles are looked up by name later, since a test cannot know which numbers the push gave.
    for (const auto& r : filt_rows(filt_list_id::policy)) handles_[r.name] = r.handle;
    // A missing name would otherwise show up late and unclearly: operator[] on the map would add
    // it with handle 0.
    ASSERT_TRUE(handles_.count("fOne") && handles_.count("fPass"));
    ike_engine_register(&ike_);
    lp_ike_request_ipsec_sa = record_request;
    {
      std::lock_guard lock(g_mu);
      g_requests.clear();
      g_ike_answer = true;
    }
    // Set last, so that the filter pushes made during set-up do not count as calls of the test.
    mark_ = dbl_->calls().size();
    log_.clear();
  }
  // Undoes SetUp, first taking away the recorder and the IKE engine object that the database could
  // still call. The reload flag is cleared here too, because a failed assertion can leave a test
  // while it is set.
  void TearDown() override {
    lp_ike_request_ipsec_sa = ike_request_ipsec_sa;
    ike_engine_register(nullptr);
    lpsadb_clear_reload_in_progress();
    filtdb_module_fini();
    FreeNotifyhub();
    vt_test::filt_autopass().set(nullptr, nullptr);
    engine_.stop();
    dbl_ = nullptr;
    { auto g = LPCFG::lsp_lock_exclusive(); }
    // The exclusive lock was taken and dropped just before, so a reader that held the shared lock
    // has finished by now. It is not held across this call.
    LPCFG::lsp_clear();
  }

  // Decodes the static and dynamic bundle pushes since the mark, in call order. It works on a copy
  // of the call list, so it can be polled while the engine double goes on recording.
  std::vector<PushedBundle> pushes() {
    std::vector<PushedBundle> out;
    const auto calls = dbl_->calls();
    for (size_t i = mark_; i < calls.size(); ++i)
      if (calls[i].interface == "filt" &&
          (calls[i].method == "sfilt_push_bundle_wrapper" || calls[i].method == "dfilt_push_bundle_wrapper"))
        out.push_back(decode_bundle(calls[i]));
    return out;
  }
  // The event log's records since the last mark: "<id> <text>".
  std::vector<std::string> logged() {
    std::vector<std::string> out;
    for (const auto& [id, text] : log_.messages()) out.push_back(std::to_string(id) + " " + text);
    return out;
  }
  // The space after the number belongs to the prefix, so asking for message 4 does not also return
  // 409 or 430.
  std::vector<std::string> logged_as(uint16_t id) {
    std::vector<std::string> out;
    for (const auto& l : logged())
      if (l.rfind(std::to_string(id) + " ", 0) == 0) out.push_back(l);
    return out;
  }
  // Moves both marks together. Call it only when the previous step's calls and records have
  // arrived, since a late one would count for the next step.
  void reset_marks() {
    mark_ = dbl_->calls().size();
    log_.clear();
  }
  // Injects the static request: 8 bytes of filter handle, then the local and the remote point, 24
  // bytes in all. The result only tells that the message was injected; its effect has to be waited
  // for.
  bool request(uint64_t handle, const Point& remote, const Point& local) {
    Bytes p = le64(handle);
    const Bytes s = selector_bytes(remote, local);
    p.insert(p.end(), s.begin(), s.end());
    return dbl_->inject("fwrap", "sfilt_bundle_request_wrapper", p);
  }
  // The dynamic form is 36 bytes: the dynamic filter's handle, its parent's handle, the SA index
  // the packet came in on, then the two points.
  bool dynamic_request(uint64_t handle, uint64_t parent, uint32_t sa_index, const Point& remote, const Point& local) {
    Bytes p = le64(handle);
    const Bytes q = le64(parent);
    p.insert(p.end(), q.begin(), q.end());
    for (int i = 0; i < 4; ++i) p.push_back(uint8_t(sa_index >> (8 * i)));
    const Bytes s = selector_bytes(remote, local);
    p.insert(p.end(), s.begin(), s.end());
    return dbl_->inject("fwrap", "dfilt_bundle_request_wrapper", p);
  }
  // Waits for at least n pushes, not exactly n; callers check the exact number afterwards, so that
  // a surplus push fails the test.
  bool wait_pushes(size_t n) {
    return vt_test::waitUntil([&] { return pushes().size() >= n; });
  }
  size_t requests() {
    std::lock_guard lock(g_mu);
    return g_requests.size();
  }

  kernel_link_test::EngineFixture engine_{"bundlereq"};
  EngineDouble* dbl_ = nullptr;
  NoIke ike_;
  // Index into the double's call list; calls before it belong to set-up or to an earlier case.
  size_t mark_ = 0;
  // Guards the hook notes of the bundle creation tests.
  std::mutex mu_;
  logsink_test::EventLogWatch log_;
  std::map<std::string, uint32_t> ids_;
  std::map<std::string, uint64_t> handles_;
};

const Point kRemoteTcp{0x0A010005, 443, 0, 6}, kLocalTcp{0xC0A80002, 40000, 0, 6};

// The good path: the request reaches the recorder with the packet's exact flow as its selectors,
// one message 430 is written, and nothing is pushed, because the bundle comes only after the IKE
// negotiation.
TEST_F(BundleRequestTest, StaticRequestGoesToTheIkeEngine) {
  ASSERT_TRUE(request(handles_["fOne"], kRemoteTcp, kLocalTcp));
  ASSERT_TRUE(vt_test::waitUntil([&] { return requests() == 1; }));
  Requested r;
  {
    std::lock_guard lock(g_mu);
    r = g_requests[0];
  }
  // The last member is 0 for a policy filter; requests on dynamic filters carry the dynamic handle
  // there.
  EXPECT_EQ(r.filter, (lpsadb_filter_ref{ids_["fOne"], 0, 0}));
  EXPECT_NE(r.rule, 0u);
  // A static request has no parent bundle, so there is no IKE SA to name.
  EXPECT_EQ(r.ike_sa, 0u);
  // Kind 1 is a single address, given as a range whose two ends are equal; the ports are narrowed
  // to one value in the same way.
  EXPECT_EQ(r.local.kind, 1);
  EXPECT_EQ(r.local.protocol, 6);
  EXPECT_EQ(r.local.first, 0xC0A80002u);
  EXPECT_EQ(r.local.second, 0xC0A80002u);
  EXPECT_EQ(r.local.ports.low, 40000);
  EXPECT_EQ(r.local.ports.high, 40000);
  EXPECT_EQ(r.peer.first, 0x0A010005u);
  EXPECT_EQ(r.peer.ports.low, 443);
  const auto log = logged();
  ASSERT_EQ(log.size(), 1u) << ::testing::PrintToString(log);
  EXPECT_EQ(log[0].rfind("430 ", 0), 0u) << log[0];
  EXPECT_NE(log[0].find(" -> "), std::string::npos);
  EXPECT_NE(log[0].find(",  filter: fOne, ipsec rule: rOne"), std::string::npos) << log[0];
  // A drop bundle here would mean that the request was taken as failed although the hook accepted
  // it.
  EXPECT_TRUE(pushes().empty());
}

// Each way a request can fail must end in a drop bundle that covers the packet's flow and nothing
// wider, with the matching message. A handle that names no filter is the exception, as there is
// nothing to push onto.
TEST_F(BundleRequestTest, FailuresPushADropBundleForThePacketsFlow) {
  // A failed request's message goes under the filter's owner reference, whose level writes it in verbose mode.
  ZOZIDUV::server.LOG.VERBOSE_MODE_ON.set(true);
  // ICMP points have the type in their own byte. The echo pair (type 8) must come back widened
  // over the whole port field, the unreachable pair (type 3) exactly as it was sent, so the two
  // cover both ways of building an ICMP range.
  const Point echo_remote{0x0A010007, 0x0000, 8, 1}, echo_local{0xC0A80002, 0x0000, 8, 1};
  const Point unreach_remote{0x0A010007, 0x0300, 3, 1}, unreach_local{0xC0A80002, 0x0300, 3, 1};
  // What is broken before the request is sent. Only the reload, the missing engine and the refusal
  // need a step in the loop; the other two follow from the filter that the case names.
  enum Setup { kReload, kNoIkeEngine, kInactive, kNoRule, kRefused };
  struct Case {
    const char* name;
    Setup setup;
    // Empty means a handle that belongs to no filter.
    const char* filter;
    Point remote, local;
    // The id of the last message expected. The refused case has a 430 in front of it, because the
    // request was announced before the hook said no.
    uint16_t message;
    const char* text;  // part of the message
    // Empty when no push may happen.
    const char* method;
  } cases[] = {
      {"reload", kReload, "fOne", kRemoteTcp, kLocalTcp, 409,
       "process bundle request: reload lsp in progress -> push drop bundle", "sfilt_push_bundle_wrapper"},
      {"no ike", kNoIkeEngine, "fOne", kRemoteTcp, kLocalTcp, 431, "DROP-bundle", "sfilt_push_bundle_wrapper"},
      {"unknown handle", kInactive, "", kRemoteTcp, kLocalTcp, 431, ",  filter: invalid id", ""},
      {"no rule", kNoRule, "fPass", kRemoteTcp, kLocalTcp, 431, ", ipsec rule: invalid id",
       "sfilt_push_bundle_wrapper"},
      {"refused", kRefused, "fOne", kRemoteTcp, kLocalTcp, 431, ",  filter: fOne, ipsec rule: rOne",
       "sfilt_push_bundle_wrapper"},
      {"echo", kReload, "fOne", echo_remote, echo_local, 409, "reload", "sfilt_push_bundle_wrapper"},
      {"unreachable", kReload, "fOne", unreach_remote, unreach_local, 409, "reload", "sfilt_push_bundle_wrapper"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_marks();
    // With a reload running the request is cut off before any rule or IKE engine is asked, so
    // message 409 is the only request message.
    if (c.setup == kReload) lpsadb_set_reload_in_progress();
    if (c.setup == kNoIkeEngine) ike_engine_register(nullptr);
    {
      std::lock_guard lock(g_mu);
      // Set under the lock on each round, so a refusal does not carry over into the cases after
      // it.
      g_ike_answer = c.setup != kRefused;
    }
    // The fixed number stands for a filter that is gone. It is not looked up by name, since that
    // would add an entry with handle 0 to the map.
    const uint64_t handle = *c.filter ? handles_[c.filter] : 0x7777777777ull;
    ASSERT_TRUE(request(handle, c.remote, c.local));
    const bool pushed = *c.method != 0;
    if (pushed) {
      ASSERT_TRUE(wait_pushes(1));
      const auto p = pushes();
      ASSERT_EQ(p.size(), 1u);
      EXPECT_EQ(p[0].method, c.method);
      EXPECT_EQ(p[0].handle, handles_[c.filter]);
      // Flag 1 together with empty SA lists is what makes this a drop bundle.
      EXPECT_EQ(p[0].flags, 1u);
      EXPECT_TRUE(p[0].out.empty());
      ASSERT_EQ(p[0].remote, 1u);
      ASSERT_EQ(p[0].ranges.size(), 2u);
      // For an echo request the range has to cover every value of the port field, so the expected
      // low point has port 0 and the high point 65535 on both sides, with address, type and
      // protocol unchanged.
      if (c.local.protocol == 1 && c.local.type == 8) {
        // Any code: port 0 to 65535.
        Point lo_r = c.remote, hi_r = c.remote, lo_l = c.local, hi_l = c.local;
        lo_r.port = lo_l.port = 0;
        hi_r.port = hi_l.port = 0xFFFF;
        EXPECT_EQ(p[0].ranges[0], lo_r.text() + hi_r.text());
        EXPECT_EQ(p[0].ranges[1], lo_l.text() + hi_l.text());
      } else {
        // Other flows must be dropped exactly: the low and the high end of the range are the same
        // point.
        EXPECT_EQ(p[0].ranges[0], c.remote.text() + c.remote.text());
        EXPECT_EQ(p[0].ranges[1], c.local.text() + c.local.text());
      }
    } else {
      // Nothing to push to: the message alone.
      ASSERT_TRUE(vt_test::waitUntil([&] { return !logged().empty(); }));
      EXPECT_TRUE(pushes().empty());
    }
    // The request's messages (the drop bundle's push is logged too in verbose mode).
    const auto request_log = [&] {
      // Keeps only the three messages about requests, so that the count below does not depend on
      // what else verbose mode writes.
      std::vector<std::string> out;
      for (const auto& l : logged())
        if (l.rfind("409 ", 0) == 0 || l.rfind("430 ", 0) == 0 || l.rfind("431 ", 0) == 0) out.push_back(l);
      return out;
    };
    ASSERT_TRUE(vt_test::waitUntil([&] { return !request_log().empty(); }));
    const auto log = request_log();
    // The refused request writes 430 when it is handed over and 431 when it fails; the other
    // failures stop before the hand-over and write one message.
    ASSERT_EQ(log.size(), c.setup == kRefused ? 2u : 1u) << ::testing::PrintToString(log);
    const std::string& last = log.back();
    EXPECT_EQ(last.rfind(std::to_string(c.message) + " ", 0), 0u) << last;
    EXPECT_NE(last.find(c.text), std::string::npos) << last;
    if (c.setup == kRefused) {
      EXPECT_EQ(log[0].rfind("430 ", 0), 0u) << log[0];
    }
    // Both are put back on each round, whichever one the case changed, so the next case starts
    // from a working state.
    lpsadb_clear_reload_in_progress();
    ike_engine_register(&ike_);
  }
  EXPECT_EQ(requests(), 1u);  // only the refused one reached the engine
  ZOZIDUV::server.LOG.VERBOSE_MODE_ON.set(false);
}

// A dynamic filter's request takes its rule and IKE SA from the bundle its packet came in on. With
// no such bundle it falls back to the first rule of the parent filter. Either way the request
// names the policy filter together with the dynamic handle.
TEST_F(BundleRequestTest, DynamicRequestsTakeTheParentsRule) {
  uint32_t rule = 0;
  {
    auto g = LPCFG::lsp_lock_shared();
    // Rule ids are given when the policy is loaded, so the rule is found by its name.
    for (const auto* r : LPCFG::lsp_ipsec_rules())
      if (r->name == "rOne") rule = r->id;
  }
  ASSERT_NE(rule, 0u);
  sadb_test::reset_tables();
  // Bundle 9 with an ESP pair is put straight into the tables under an owner with IKE SA reference
  // 77, so no creation and no engine calls are involved.
  auto b = sadb_test::make_bundle(9, 1u << LPSADB_SLOT_ESP);
  b->ipsec_rule = rule;
  sadb_test::insert(std::move(b), sadb_test::owner_of(77));
  struct Case {
    const char* name;
    // An SA index is the bundle id shifted left by three, plus the slot and direction bits. 5 has
    // bundle id 0, so no parent is looked for; (77 << 3) | 4 is 620, a bundle that does not exist.
    uint32_t sa_index;
    // Used as a yes or no: not 0 means that the log must say the rule came from the parent. fOne
    // has one rule, so the rule in the request is the same in every case and only the log tells
    // the two ways apart.
    uint32_t rule;  // 0: the filter's first
    // Parent index (9 << 3) | 5 is also 77, by coincidence: the 77 expected here is the owner's
    // reference, not the index.
    uint64_t saref;
    const char* todo;  // the message 4 text, or empty
  } cases[] = {
      {"no parent index", 5, 0, 0, ""},
      {"missing parent", (77u << 3) | 4, 0, 0, "dynamic filter parent bundle not found, sa_idx: 620, filt: #00000abc"},
      {"parent", (9u << 3) | 5, 1, 77, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_marks();
    ASSERT_TRUE(dynamic_request(0xABC, handles_["fOne"], c.sa_index, kRemoteTcp, kLocalTcp));
    ASSERT_TRUE(vt_test::waitUntil([&] { return requests() >= 1; }));
    std::lock_guard lock(g_mu);
    const Requested r = g_requests.back();
    // Emptied each round, so that the wait for at least one request really waits for the next
    // case's request.
    g_requests.clear();
    // The dynamic handle travels in the reference, so the bundle negotiated later can go onto that
    // very filter.
    EXPECT_EQ(r.filter, (lpsadb_filter_ref{ids_["fOne"], 0, 0xABC}));
    EXPECT_EQ(r.rule, rule);
    EXPECT_EQ(r.ike_sa, c.saref);
    const auto log = logged();
    // The missing parent is reported first, and the request still goes out with the fallback rule,
    // hence two records.
    if (*c.todo) {
      ASSERT_EQ(log.size(), 2u);
      EXPECT_EQ(log[0], std::string("4 TODO\t") + c.todo);
    } else {
      ASSERT_EQ(log.size(), 1u);
    }
    EXPECT_EQ(log.back().rfind("430 ", 0), 0u);
    EXPECT_EQ(log.back().find("(from parent)") != std::string::npos, c.rule != 0) << log.back();
  }
  // During a reload: a drop bundle onto the dynamic filter by its handle.
  reset_marks();
  // The same request again, now during a reload; index 5 names no parent, so nothing but the
  // reload decides what happens.
  lpsadb_set_reload_in_progress();
  ASSERT_TRUE(dynamic_request(0xABC, handles_["fOne"], 5, kRemoteTcp, kLocalTcp));
  ASSERT_TRUE(vt_test::waitUntil([&] { return !logged().empty(); }));
  EXPECT_EQ(logged(),
            (std::vector<std::string>{
                "409 LPSADB\tLOG_MSG_LP_SADB_INFO: process bundle request: reload lsp in progress -> push drop bundle "
                "(dynamic filter)"}));
  sadb_test::reset_tables();
}

// The IKE engine may ask for a drop bundle itself, but one is pushed only if the selectors
// describe a single flow. A range of ports, TCP port 0, protocol 0 or an empty filter reference
// ends without a push and without a message.
TEST_F(BundleRequestTest, IkeDropBundlesOnlyForOneFlow) {
  const lpsadb_filter_ref ref{ids_["fOne"], 0, 0};
  // Builds a selector for one address with both ends equal. The kind can be set to 2, a range, to
  // show that a range of one address still counts as a single flow.
  auto item = [](uint8_t protocol, uint32_t address, uint16_t low, uint16_t high, uint8_t kind = 1) {
    IkeTrafficSelector t;
    // Cleared as a whole first, so that members not set below hold zeros rather than leftover
    // stack bytes.
    std::memset(&t, 0, sizeof t);
    t.kind = kind;
    t.protocol = protocol;
    t.first = address;
    t.second = address;
    t.ports.low = low;
    t.ports.high = high;
    return t;
  };
  struct Case {
    const char* name;
    IkeTrafficSelector local, remote;
    // The first asks for a bundle that covers all traffic of the filter, the second for a log
    // message; message 422 belongs to the exact form and 423 to the wide one.
    bool wide, log;
    lpsadb_filter_ref ref;
    int message;  // -1 none
    bool pushed;
  } cases[] = {
      {"flow", item(6, 0xC0A80002, 40000, 40000), item(6, 0x0A010005, 443, 443), false, true, ref, 422, true},
      {"wide", item(17, 0xC0A80002, 53, 53), item(17, 0x0A010005, 53, 53), true, true, ref, 423, true},
      {"quiet", item(17, 0xC0A80002, 53, 53), item(2, 0x0A010005, 0, 0, 2), false, false, ref, -1, true},
      {"port range", item(6, 0xC0A80002, 1, 1024), item(6, 0x0A010005, 443, 443), false, true, ref, -1, false},
      {"tcp port 0", item(6, 0xC0A80002, 0, 0), item(6, 0x0A010005, 443, 443), false, true, ref, -1, false},
      {"no protocol", item(0, 0xC0A80002, 0, 0), item(6, 0x0A010005, 443, 443), false, true, ref, -1, false},
      {"empty ref", item(6, 0xC0A80002, 1, 1), item(6, 0x0A010005, 443, 443), false, true, {}, -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_marks();
    // Called directly rather than through the engine's channel, so the pushes can be read right
    // after it without waiting.
    lpsadb_push_drop_bundle(c.ref, c.local, c.remote, c.wide, c.log, nullptr);
    const auto p = pushes();
    ASSERT_EQ(p.size(), c.pushed ? 1u : 0u);
    const auto log = logged();
    ASSERT_EQ(log.size(), c.message < 0 ? 0u : 1u);
    if (c.message >= 0) {
      EXPECT_EQ(log[0].rfind(std::to_string(c.message) + " ", 0), 0u) << log[0];
      EXPECT_NE(log[0].find("fOne"), std::string::npos) << log[0];
    }
    if (!c.pushed) continue;
    EXPECT_EQ(p[0].handle, handles_["fOne"]);
    EXPECT_EQ(p[0].flags, 1u);
    ASSERT_EQ(p[0].ranges.size(), 2u);
    // The wide form ignores the flow: both sides run from all zero bits to all one bits.
    if (c.wide) {
      EXPECT_EQ(p[0].ranges[0], "0000000000000000ffffffffffffffff");
      EXPECT_EQ(p[0].ranges[1], "0000000000000000ffffffffffffffff");
    } else {
      // Expected ranges come from the same selector conversion the other tests rely on, compared
      // byte by byte. The remote side is first because decode_bundle puts it there.
      lpsadb_driver_range r = lpsadb_selector_to_range(c.remote), l = lpsadb_selector_to_range(c.local);
      EXPECT_EQ(p[0].ranges[0], hex(reinterpret_cast<const uint8_t*>(&r), 16));
      EXPECT_EQ(p[0].ranges[1], hex(reinterpret_cast<const uint8_t*>(&l), 16));
    }
  }
}

// Random 24- and 36-byte requests (and wrong sizes) never crash; each good one ends in a request or a drop.
TEST_F(BundleRequestTest, RandomRequestsAreHandled) {
  // A fixed seed gives the same sequence of payloads on each run, so a failure can be repeated.
  std::mt19937 rng(30);
  const int n = vt_test::cases(400);
  // Refusing every request sends those that do reach the hook down the failure path as well, so
  // both halves of the handling see random flows.
  g_ike_answer = false;
  for (int i = 0; i < n; ++i) {
    // About a third have the size of a dynamic request, the rest that of a static one.
    Bytes p(rng() % 3 == 0 ? 36 : 24);
    for (auto& x : p) x = uint8_t(rng());
    // Purely random handles would hardly ever match a filter, so about half the payloads get a
    // real one: at offset 0 in the static form, at offset 8, the parent's place, in the dynamic
    // form.
    if (rng() % 2) {
      const Bytes h = le64(handles_[rng() % 2 ? "fOne" : "fPass"]);
      std::copy(h.begin(), h.end(), p.begin() + (p.size() == 36 ? 8 : 0));
    }
    // About one in seven is cut or grown to a length from 0 to 39, so short, empty and overlong
    // payloads occur. The method is chosen after this, by the final size.
    if (rng() % 7 == 0) p.resize(rng() % 40);
    ASSERT_TRUE(
        dbl_->inject("fwrap", p.size() == 36 ? "dfilt_bundle_request_wrapper" : "sfilt_bundle_request_wrapper", p));
  }
  EXPECT_TRUE(dbl_->wait_for([] { return true; }));
  // The channel still answers.
  reset_marks();
  // A reload makes the last request end in a drop bundle at once, which gives the test a push to
  // wait for.
  lpsadb_set_reload_in_progress();
  ASSERT_TRUE(request(handles_["fOne"], kRemoteTcp, kLocalTcp));
  EXPECT_TRUE(wait_pushes(1));
}

// An SA add record as the engine reads it: protocol, SA index, SPI, DPD idle time.
struct AddedSa {
  uint8_t protocol = 0;
  uint32_t flags = 0, index = 0, spi = 0, dpd = 0;
};

// Reads only the leading fields that the order and DPD tests need; decode_record below reads the
// whole record. An empty payload throws at the first access instead of being read past its end.
AddedSa decode_add(const Bytes& b) {
  AddedSa a;
  a.protocol = b.at(0);
  // After protocol and direction come four bytes of replay window, which an IPcomp record does not
  // have. Its flags therefore start at 2 instead of 6, and its SA index at 6 instead of 10.
  const size_t at = a.protocol == 108 ? 2 : 6;
  a.flags = u32(b, at);
  a.index = u32(b, at + 4);
  a.spi = u32(b, at + 8);
  a.dpd = u32(b, at + 12);
  return a;
}

// Creates bundles through the database's own entry point and checks what reaches the engine: the
// order of SA adds, the push onto the filter, and the kills after a failure. The listener's notes
// show which bundles were announced.
class BundleCreateTest : public BundleRequestTest {
protected:
  void SetUp() override {
    BundleRequestTest::SetUp();
    // Gives the double an answer to SA adds, so that a creation can go through; tests that want a
    // failure refuse a chosen call on top of it.
    dbl_->set_reply("viz_sa", "viz_sadb_add_sa_wrapper", {0, 0, 0, 0});
    sadb_test::reset_tables();
    {
      auto g = LPCFG::lsp_lock_shared();
      for (const auto* r : LPCFG::lsp_ipsec_rules())
        if (r->name == "rOne") rule_ = r->id;
    }
    // Notes each announced bundle by its id. It captures this fixture, so TearDown has to remove
    // it before the fixture goes away.
    lpsadb_set_sa_added_listener([this](const lpsadb_bundle& b) { note("added " + std::to_string(b.id)); });
  }
  void TearDown() override {
    // First, so that nothing done during the rest of the tear-down can call into the fixture.
    lpsadb_set_sa_added_listener(nullptr);
    sadb_test::reset_tables();
    ZOZIDUV::server.LOG.VERBOSE_MODE_ON.set(false);
    BundleRequestTest::TearDown();
  }
  void note(const std::string& s) {
    std::lock_guard lock(mu_);
    hooks_.push_back(s);
  }
  // SA adds since the mark, in call order. A refused add is recorded too, so after a failure the
  // list can hold more than was loaded.
  std::vector<AddedSa> adds() {
    std::vector<AddedSa> out;
    const auto calls = dbl_->calls();
    for (size_t i = mark_; i < calls.size(); ++i)
      if (calls[i].method == "viz_sadb_add_sa_wrapper") out.push_back(decode_add(calls[i].payload));
    return out;
  }
  // The SA indices killed, in call order. Only payloads of exactly four bytes are taken, since the
  // index is read from them without a further check.
  std::vector<uint32_t> kills() {
    std::vector<uint32_t> out;
    const auto calls = dbl_->calls();
    for (size_t i = mark_; i < calls.size(); ++i)
      if (calls[i].method == "viz_sa_kill_wrapper" && calls[i].payload.size() == 4)
        out.push_back(u32(calls[i].payload, 0));
    return out;
  }
  // The numbers are given in host order and stored in network order, 32 bits for an ESP SPI and 16
  // for an IPcomp CPI. Zero for both CPIs makes an ESP-only bundle, which is how many tests below
  // use it.
  static lpsadb_proposal esp_ipcomp(uint32_t esp_in, uint32_t esp_out, uint16_t cpi_in, uint16_t cpi_out) {
    lpsadb_proposal p;
    p.esp.in_spi = htonl(esp_in);
    p.esp.out_spi = htonl(esp_out);
    lpsadb_crypto_context c;
    // Any value but 0 will do: a test checks that it has become 0 once the SAs are loaded.
    c.inline_key = 0x1122334455667788ull;
    c.name = "soft";
    c.length1 = 16;
    c.length2 = 16;
    // Both directions get the same crypto context; the tests tell them apart by SPI and index.
    p.esp.in_first = p.esp.out_first = c;
    p.ipcomp.in_spi = htons(cpi_in);
    p.ipcomp.out_spi = htons(cpi_out);
    return p;
  }
  lpsadb_mode tunnel(uint32_t flags = 1) {
    lpsadb_mode m;
    m.flags = flags;
    m.local = {0xC0A80002, 500, 17};
    m.remote = {0xCB007101, 500, 17};
    return m;
  }
  IkeSelectorPair selectors() {
    IkeSelectorPair s{};
    s.local.kind = 1;
    s.local.first = s.local.second = 0xC0A80002;
    s.remote.kind = 2;
    s.remote.first = 0x0A010000;
    s.remote.second = 0x0A01FFFF;
    return s;
  }
  // Creates a bundle on fOne with its own rule. The proposal is passed by reference because the
  // creation changes it: it wipes the inline keys.
  bool create(lpsadb_proposal& p, const lpsadb_mode& m, uint64_t saref = 5) {
    lpsadb_peer_identity peer{0x99, "peer.example"};
    return sadbCreateSaBundle({ids_["fOne"], 0, 0}, rule_, nullptr, peer, saref, m, selectors(), p, 0, nullptr);
  }
  // Takes the tables' shared lock itself, so it is called before or after a test's own guard, not
  // inside it.
  size_t bundles() {
    lpsadb_shared_guard g;
    lpsadb_lock_shared(g);
    return lpsadb_tables().bundles.size();
  }

  uint32_t rule_ = 0;
  std::vector<std::string> hooks_;
};

// SAs are loaded inbound before outbound and ESP before IPcomp, then the bundle is pushed, then it
// can be found in the tables. The second half repeats this with a CPI already in use, where the
// IPcomp pair is shared instead of loaded again.
TEST_F(BundleCreateTest, EspAndIpcompLoadThenPushThenEnter) {
  auto p = esp_ipcomp(0x1001, 0x2001, 0x300, 0x301);
  ASSERT_TRUE(create(p, tunnel())) << ::testing::PrintToString(logged());
  ASSERT_EQ(bundles(), 1u);
  uint32_t id;
  {
    lpsadb_shared_guard g;
    lpsadb_lock_shared(g);
    id = lpsadb_tables().bundles.begin()->first;
    const lpsadb_bundle* b = lpsadb_find_bundle(id);
    ASSERT_TRUE(b->esp && b->ipcomp && !b->ah);
    // The index of inbound SAs is keyed by the SPI in network order, so the lookups convert just
    // as the proposal did.
    EXPECT_EQ(lpsadb_find_in_sa_pair(LPSADB_PROTO_ESP, htonl(0x1001)), b->esp);
    EXPECT_EQ(lpsadb_find_in_sa_pair(LPSADB_PROTO_IPCOMP, htons(0x300)), b->ipcomp);
    EXPECT_EQ(b->owner->saref, 5u);
    EXPECT_EQ(b->rule_name, "rOne");
  }
  // The lower three bits of an SA index hold slot and direction: 4 and 5 are ESP in and out, 6 and
  // 7 IPcomp in and out. Bundle 1 would have 12, 13, 14 and 15.
  const uint32_t base = id << 3;
  const auto a = adds();
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(a[0].index, base + 4);
  EXPECT_EQ(a[1].index, base + 5);
  EXPECT_EQ(a[2].index, base + 6);
  EXPECT_EQ(a[3].index, base + 7);
  EXPECT_EQ(a[0].protocol, 50);
  EXPECT_EQ(a[2].protocol, 108);
  EXPECT_EQ(a[0].spi, htonl(0x1001));
  EXPECT_EQ(a[1].spi, htonl(0x2001));
  const auto pushed = pushes();
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].handle, handles_["fOne"]);
  EXPECT_EQ(pushed[0].flags, 0u);
  // The push lists IPcomp before ESP, the reverse of the loading order, and the inbound list has
  // the same order.
  EXPECT_EQ(pushed[0].out, (std::vector<uint32_t>{base + 7, base + 5}));
  EXPECT_EQ(pushed[0].in, (std::vector<uint32_t>{base + 6, base + 4}));
  EXPECT_EQ(pushed[0].remote, 1u);
  // Announced exactly once, and only for a creation that succeeded.
  EXPECT_EQ(hooks_, (std::vector<std::string>{"added " + std::to_string(id)}));
  // The inline keys are wiped once the engine holds them.
  EXPECT_EQ(p.esp.in_first->inline_key, 0u);
  EXPECT_EQ(p.esp.out_first->inline_key, 0u);

  // A second Child SA with the same inbound CPI shares the indexed IPcomp pair: ESP only is loaded.
  reset_marks();
  // New ESP SPIs but the same CPIs, as when a peer uses one IPcomp pair for several Child SAs.
  auto q = esp_ipcomp(0x1002, 0x2002, 0x300, 0x301);
  ASSERT_TRUE(create(q, tunnel()));
  ASSERT_EQ(bundles(), 2u);
  uint32_t id2 = 0;
  {
    lpsadb_shared_guard g;
    lpsadb_lock_shared(g);
    // The table is ordered by id, so its last entry is the newest bundle.
    id2 = lpsadb_tables().bundles.rbegin()->first;
    const lpsadb_bundle* b1 = lpsadb_find_bundle(id);
    const lpsadb_bundle* b2 = lpsadb_find_bundle(id2);
    EXPECT_EQ(b2->ipcomp, b1->ipcomp);
    // Bundles that share a pair are linked in a ring; the new bundle has been put in front of the
    // first one.
    EXPECT_EQ(b2->ipcomp_ring.next, &b1->ipcomp_ring);
  }
  const auto a2 = adds();
  ASSERT_EQ(a2.size(), 2u);
  EXPECT_EQ(a2[0].index, (id2 << 3) + 4);
  EXPECT_EQ(a2[1].index, (id2 << 3) + 5);
  // A pair id shifted left by one is the inbound SA index, and one more is the outbound index. The
  // second push must name the first bundle's IPcomp SAs next to its own ESP SAs.
  const uint32_t shared = lpsadb_pair_id(id, LPSADB_SLOT_IPCOMP);
  const auto pushed2 = pushes();
  ASSERT_EQ(pushed2.size(), 1u);
  EXPECT_EQ(pushed2[0].out, (std::vector<uint32_t>{shared << 1 | 1, (id2 << 3) + 5}));
  EXPECT_EQ(pushed2[0].in, (std::vector<uint32_t>{shared << 1, (id2 << 3) + 4}));
}

// A monitor told of a new bundle asks for its details at once, from its own thread, while the creation goes on.
TEST_F(BundleCreateTest, AMonitorToldOfABundleFindsIt) {
  // Set once the monitor has tried the lock, whether or not it got it; that is what the listener
  // waits for.
  std::promise<void> tried;
  std::promise<bool> found;
  std::thread monitor;
  // Runs inside the creation. It starts the monitor and returns only when the monitor has reached
  // the tables, so the lookup cannot simply come long after the creation is over.
  lpsadb_set_sa_added_listener([&](const lpsadb_bundle& b) {
    // The id is copied into the thread, which then has no need to touch the bundle outside the
    // tables' lock.
    monitor = std::thread([&, id = b.id] {
      // Only tries the lock: a blocking one could wait for the creation, which is waiting for this
      // thread, and neither would go on.
      lpsadb_shared_guard g(lpsadb_tables().lock, std::try_to_lock);
      tried.set_value();
      if (!g.owns_lock()) g.lock();  // the creation still holds the tables: the request waits for it
      found.set_value(lpsadb_find_bundle(id) != nullptr);
    });
    // The creation goes on once the request has reached the tables (or their lock).
    EXPECT_EQ(tried.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  });
  auto p = esp_ipcomp(0x1101, 0x2101, 0x310, 0x311);
  const bool created = create(p, tunnel());
  // Shows that the listener ran at all. The thread is joined before the result is asserted,
  // because leaving the test with a joinable thread would end the whole process.
  ASSERT_TRUE(monitor.joinable());
  monitor.join();
  ASSERT_TRUE(created);
  EXPECT_TRUE(found.get_future().get()) << "the details request for a bundle the monitor was told of was refused";
}

// With a bundle count of 1 the rule name stored in the bundle, and shown in message 421, gets a
// multibundle suffix; with 0 it stays as it is. Both filters use the same rule, so the suffix must
// come from the filter.
TEST_F(BundleCreateTest, AMultibundleFilterMarksTheRuleName) {
  ZOZIDUV::server.LOG.VERBOSE_MODE_ON.set(true);
  struct Case {
    const char* filter;
    const char* rule_name;
  } cases[] = {{"fMb0", "rOne"}, {"fMb1", "rOne (multibundle)"}};
  uint32_t spi = 0x6000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    reset_marks();
    sadb_test::reset_tables();
    // Two SPIs are used per round, so stepping by two keeps each round's pair new.
    spi += 2;
    auto p = esp_ipcomp(spi, spi + 1, 0, 0);
    lpsadb_peer_identity peer{0x99, "peer.example"};
    ASSERT_TRUE(
        sadbCreateSaBundle({ids_[c.filter], 0, 0}, rule_, nullptr, peer, 5, tunnel(), selectors(), p, 0, nullptr))
        << ::testing::PrintToString(logged());
    {
      lpsadb_shared_guard g;
      lpsadb_lock_shared(g);
      ASSERT_EQ(lpsadb_tables().bundles.size(), 1u);
      EXPECT_EQ(lpsadb_tables().bundles.begin()->second->rule_name, c.rule_name);
    }
    const auto created = logged_as(421);
    ASSERT_EQ(created.size(), 1u);
    // The expected line joins filter and rule name as in fMb1->rOne (multibundle), so the suffix
    // is checked in the text as well as in the table.
    EXPECT_NE(created[0].find("Rule: \t" + std::string(c.filter) + "->" + c.rule_name + " \\\n"), std::string::npos)
        << created[0];
  }
}

// A creation that fails part way must take back just what the engine had accepted and leave
// nothing in the tables. Kills go IPcomp first, then ESP, and inbound before outbound within a
// pair.
TEST_F(BundleCreateTest, FailuresKillWhatWasLoaded) {
  ZOZIDUV::server.LOG.VERBOSE_MODE_ON.set(true);
  struct Case {
    const char* name;
    // Adds are counted as ESP in, ESP out, IPcomp in, IPcomp out. Refusing the fourth leaves three
    // loaded, killed as 6, 4, 5; refusing the first leaves nothing to kill.
    uint32_t refuse_add;  // nth add refused, 0 none
    bool refuse_push;
    uint32_t mode_flags;
    std::vector<uint32_t> killed;  // offsets from the bundle's base index
    // The quiet mode flag suppresses the failure message 424, but neither the kills nor message
    // 417 about the refused add.
    bool message_424;
    const char* kill_text;
  } cases[] = {
      {"esp out refused", 2, false, 1, {4}, true, "sadbCreateSaBundle esp in"},
      {"esp in refused", 1, false, 1, {}, true, ""},
      {"ipcomp out refused", 4, false, 1, {6, 4, 5}, true, "sadbCreateSaBundle ipcomp in"},
      {"push refused", 0, true, 1, {6, 7, 4, 5}, true, "sadbCreateSaBundle esp out"},
      {"quiet", 2, false, 1 | LPSADB_MODE_QUIET_FAILURE, {4}, false, "sadbCreateSaBundle esp in"},
  };
  uint32_t spi = 0x5000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_marks();
    if (c.refuse_add) dbl_->refuse_nth_call("viz_sa", "viz_sadb_add_sa_wrapper", c.refuse_add);
    if (c.refuse_push) dbl_->refuse_nth_call("filt", "sfilt_push_bundle_wrapper", 1);
    // The id the failing creation will take. It has to be worked out beforehand, because
    // afterwards there is no bundle to read it from.
    const uint32_t next = lpsadb_tables().last_bundle_id + 1;
    spi += 2;
    // Different CPIs each round as well: a CPI already in the index would be shared, IPcomp would
    // not be loaded, and the count of adds would no longer match the case.
    auto p = esp_ipcomp(spi, spi + 1, uint16_t(0x400 + spi), uint16_t(0x500 + spi));
    EXPECT_FALSE(create(p, tunnel(c.mode_flags)));
    EXPECT_EQ(bundles(), 0u);
    std::vector<uint32_t> want;
    for (uint32_t k : c.killed) want.push_back((next << 3) + k);
    EXPECT_EQ(kills(), want);
    const auto log = logged();
    bool has417 = false, has424 = false, has_kill_text = false;
    for (const auto& l : log) {
      has417 |= l.rfind("417 ", 0) == 0;
      has424 |= l.rfind("424 ", 0) == 0;
      // An empty text would be found in any line, so the search is skipped for the case that kills
      // nothing.
      if (*c.kill_text) has_kill_text |= l.find(c.kill_text) != std::string::npos;
    }
    // Message 417 is about a refused SA add; a refused push does not write it.
    EXPECT_EQ(has417, c.refuse_add != 0);
    EXPECT_EQ(has424, c.message_424);
    if (*c.kill_text) {
      EXPECT_TRUE(has_kill_text);
    }
    {
      lpsadb_shared_guard g;
      lpsadb_lock_shared(g);
      // The inbound index must have no entry left for the failed SA, or later lookups would find a
      // pair that the engine does not have.
      EXPECT_EQ(lpsadb_find_in_sa_pair(LPSADB_PROTO_ESP, p.esp.in_spi), nullptr);
    }
    EXPECT_TRUE(hooks_.empty());
  }
}

// The inbound SA gets an idle time one second shorter than the outbound one, except that 1 is not
// lowered to 0 and 0 stays 0: 30 gives 29 and 30, 1 gives 1 and 1.
TEST_F(BundleCreateTest, DeadPeerDetectionIdleTimes) {
  struct Case {
    uint32_t idle, in, out;
  } cases[] = {{30, 29, 30}, {1, 1, 1}, {0, 0, 0}};
  uint32_t spi = 0x7000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.idle);
    reset_marks();
    ZOZIDUV::server.IKE.DPD_IDLE_TIME.set(c.idle);
    spi += 2;
    lpsadb_proposal p = esp_ipcomp(spi, spi + 1, 0, 0);
    // The DPD mode flag is set next to tunnel mode for this test; the default mode does not have
    // it.
    ASSERT_TRUE(create(p, tunnel(1 | LPSADB_MODE_DPD)));
    const auto a = adds();
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].dpd, c.in);
    EXPECT_EQ(a[1].dpd, c.out);
    const auto pushed = pushes();
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_EQ(pushed[0].out.size(), 1u);
  }
  // No usable filter or rule: nothing at all.
  reset_marks();
  lpsadb_proposal p = esp_ipcomp(0x7100, 0x7101, 0, 0);
  lpsadb_peer_identity peer;
  // An empty filter reference here and rule 0 in the next call must both be turned down before
  // anything is loaded or logged.
  EXPECT_FALSE(sadbCreateSaBundle({}, rule_, nullptr, peer, 1, tunnel(), selectors(), p, 0, nullptr));
  EXPECT_FALSE(sadbCreateSaBundle({ids_["fOne"], 0, 0}, 0, nullptr, peer, 1, tunnel(), selectors(), p, 0, nullptr));
  EXPECT_TRUE(adds().empty());
  EXPECT_TRUE(logged().empty());
}

// An SA add record as the engine reads it, every field.
struct SaRecord {
  uint8_t protocol = 0, direction = 0, log_level = 0, tos = 0;
  uint32_t replay = 0, flags = 0, index = 0, spi = 0, dpd = 0;
  uint64_t saref = 0;
  uint32_t peer_address = 0, local_address = 0;
  uint16_t peer_port = 0, local_port = 0;
  uint32_t soft_lifetime = 0, hard_lifetime = 0;
  uint64_t soft_bytes = 0, hard_bytes = 0;
  std::string name;
  // Addresses in the record that matter for an assigned client address; the inner one is 0 when
  // there is none.
  uint32_t inner = 0, prenat_src = 0, prenat_dst = 0;
  bool selectors = false;
  uint32_t local_ranges = 0;
  std::vector<std::string> ranges;  // local side first, as the engine reads them
  std::vector<uint16_t> transform;
  Bytes key1, key2;
};

// Reads an add record field by field in the order the engine does. A record of the wrong length
// does not stop the reading: missing bytes come out as zeros, and the comparison of offset and
// size at the end reports it.
SaRecord decode_record(const Bytes& record) {
  SaRecord r;
  // Read past the end as zeros; the length is checked at the end.
  Bytes b = record;
  // 64 spare bytes, while the offset is held at 48 past the end: a read of up to 16 bytes, the
  // size of one range, then still stays inside the buffer.
  b.resize(record.size() + 64, 0);
  size_t at = 0;
  auto take = [&](size_t n) {
    const size_t from = at;
    at = std::min(at + n, record.size() + 48);
    return from;
  };
  auto get8 = [&] { return b[take(1)]; };
  auto get16 = [&] {
    const size_t i = take(2);
    return uint16_t(b[i] | b[i + 1] << 8);
  };
  auto get32 = [&] { return u32(b, take(4)); };
  auto get64 = [&] { return u64(b, take(8)); };
  auto blob = [&] {
    // A length field of a broken record could be huge, so it is cut to what the record still
    // holds.
    const uint32_t n = std::min<uint32_t>(get32(), uint32_t(record.size() - std::min(at, record.size())));
    const size_t i = take(n);
    return Bytes(b.begin() + long(i), b.begin() + long(i + n));
  };
  r.protocol = get8();
  r.direction = get8();
  // The replay window exists for AH and ESP only; reading it for IPcomp would shift every later
  // field by four bytes.
  if (r.protocol != 108) r.replay = get32();
  r.flags = get32();
  r.index = get32();
  r.spi = get32();
  r.dpd = get32();
  r.saref = get64();
  r.peer_address = get32();
  r.local_address = get32();
  r.peer_port = get16();
  r.local_port = get16();
  r.soft_lifetime = get32();
  r.hard_lifetime = get32();
  r.soft_bytes = get64();
  r.hard_bytes = get64();
  r.log_level = get8();
  // One byte tells whether a name follows; without it there is no length field either.
  if (get8()) {
    const Bytes n = blob();
    r.name.assign(n.begin(), n.end());
  }
  EXPECT_EQ(get64(), r.saref);  // the IKE SA reference again
  r.tos = get8();
  r.inner = get32();
  r.prenat_src = get32();
  r.prenat_dst = get32();
  r.selectors = get8() != 0;
  if (r.selectors) {
    // Limited to 64 entries, so that a wrong count cannot keep the loop running long past the
    // record.
    const uint32_t total = std::min<uint32_t>(get32(), 64);
    r.local_ranges = get32();
    for (uint32_t i = 0; i < total; ++i) r.ranges.push_back(hex(b.data() + take(16), 16));
  }
  // AH has one transform number, ESP three, IPcomp none.
  const int transforms = r.protocol == 51 ? 1 : r.protocol == 50 ? 3 : 0;
  for (int i = 0; i < transforms; ++i) r.transform.push_back(get16());
  r.key1 = blob();
  // ESP has a second key field after the first; AH and IPcomp end with the first.
  if (r.protocol == 50) r.key2 = blob();
  // Equality catches both a record that is too short and one with bytes left over.
  EXPECT_EQ(at, record.size()) << "SA add record of " << record.size() << " bytes";
  return r;
}

// Kind 1 for a single address, 2 for a range. The protocol stays 0 and the ports run from 0 to
// 65535, so the selector limits nothing but the address.
IkeTrafficSelector address_selector(uint32_t first, uint32_t second) {
  IkeTrafficSelector t;
  std::memset(&t, 0, sizeof t);
  t.kind = first == second ? 1 : 2;
  t.first = first;
  t.second = second;
  t.ports.high = 0xFFFF;
  return t;
}

// A text attribute as the log file shows it: its tabs as \x09, and a continuation line (after a backslash and a
// line feed) starting with a TAB.
std::string shown(const std::string& text) {
  std::string out;
  for (char ch : text) {
    // Looks at what has been written so far: after a backslash and a line feed one real TAB goes
    // in, and only then the text's own character, so a tab that starts a continuation line comes
    // out as a TAB followed by \x09.
    if (!out.empty() && out.back() == '\n' && out.size() >= 2 && out[out.size() - 2] == '\\') out += '\t';
    out += ch == '\t' ? std::string("\\x09") : std::string(1, ch);
  }
  return out;
}

constexpr uint32_t kSha256Hmac128 = 0x67005000, kAesCbc256 = 0x02002F20;
constexpr uint32_t kRemoteIke = 0xCB007101;  // 203.0.113.1, 3405803777

// AH bundles on a filter whose rule has AH, AH with ESP, and AH with ESP and IPcomp bundles.
class AhBundleTest : public BundleCreateTest {
protected:
  // Fills the AH key with bytes A0 to BF, all different, so that a key cut short or copied from
  // the wrong place shows in the comparison, and looks up the AH rule by name.
  void SetUp() override {
    BundleCreateTest::SetUp();
    for (uint8_t i = 0; i < 32; ++i) ah_key_[i] = uint8_t(0xA0 + i);
    auto g = LPCFG::lsp_lock_shared();
    for (const auto* r : LPCFG::lsp_ipsec_rules())
      if (r->name == "rAh") ah_rule_ = r->id;
  }
  void TearDown() override {
    // The IKE configuration records go first, while the database and the log that the base class
    // takes down are still up.
    ike_cfg_client_clearall();
    BundleCreateTest::TearDown();
  }
  // The same calls as adds(), decoded in full.
  std::vector<SaRecord> records() {
    std::vector<SaRecord> out;
    const auto calls = dbl_->calls();
    for (size_t i = mark_; i < calls.size(); ++i)
      if (calls[i].method == "viz_sadb_add_sa_wrapper") out.push_back(decode_record(calls[i].payload));
    return out;
  }
  // The callers named by the kills' log lines, in order.
  std::vector<std::string> kill_callers() {
    // Takes the text after the marker up to the end of each kill line. Together with kills() it
    // shows which step of the creation took back which SA.
    std::vector<std::string> out;
    const std::string from = ", called from: ";
    for (const auto& l : logged()) {
      const size_t at = l.find(from);
      if (l.find("viz_sa_kill ") != std::string::npos && at != std::string::npos)
        out.push_back(l.substr(at + from.size()));
    }
    return out;
  }
  // Hands out consecutive numbers from one start: AH in and out, then ESP in and out, then the two
  // CPIs. Start 0x3010 gives AH 0x3010 and 0x3011, ESP 0x3012 and 0x3013, CPIs 0x3014 and 0x3015.
  lpsadb_proposal ah_proposal(uint32_t spi, bool esp, bool ipcomp) {
    lpsadb_proposal p = esp_ipcomp(spi + 2, spi + 3, ipcomp ? uint16_t(spi + 4) : 0, ipcomp ? uint16_t(spi + 5) : 0);
    // Clearing the whole ESP part also drops its SPIs and keys, so the proposal has AH alone.
    if (!esp) p.esp = {};
    p.esp.enc = esp ? kAesCbc256 : 0;
    p.ah.in_spi = htonl(spi);
    p.ah.out_spi = htonl(spi + 1);
    p.ah.integ = kSha256Hmac128;
    lpsadb_crypto_context c;
    // The AH key is pointed to rather than held inline, so the fixture's array has to outlive the
    // creation.
    c.key = ah_key_;
    c.key_length = sizeof ah_key_;
    c.name = "soft";
    p.ah.in_first = p.ah.out_first = c;
    return p;
  }
  IkeSelectorPair ah_selectors() {
    IkeSelectorPair s{};
    s.local = address_selector(0xC0A80002, 0xC0A80002);
    s.remote = address_selector(0x0A030000, 0x0A03FFFF);
    return s;
  }
  bool create_ah(lpsadb_proposal& p, uint32_t mode_flags = 1) {
    lpsadb_peer_identity peer{0x99, "peer.example"};
    return sadbCreateSaBundle({ids_["fAh"], 0, 0}, ah_rule_, nullptr, peer, 5, tunnel(mode_flags), ah_selectors(), p, 0,
                              nullptr);
  }
  // The id given out last, read under the lock; a caller adds one to learn the next creation's id.
  uint32_t last_id() {
    lpsadb_shared_guard g;
    lpsadb_lock_shared(g);
    return lpsadb_tables().last_bundle_id;
  }

  uint8_t ah_key_[32];
  uint32_t ah_rule_ = 0;
};

// AH is loaded before ESP and IPcomp but stands last in the pushed lists, so the push is again the
// reverse of the loading order. The three cases add one protocol at a time and check indices,
// flags, table entries and the text of message 421.
TEST_F(AhBundleTest, AhIsLoadedFirstAndPushedLast) {
  ASSERT_NE(ah_rule_, 0u);
  // Message 421 goes under the rule's log level, which writes it in verbose mode.
  ZOZIDUV::server.LOG.VERBOSE_MODE_ON.set(true);
  struct Case {
    const char* name;
    bool esp, ipcomp;
    std::vector<uint32_t> adds, out, in;  // offsets from the bundle's base index
    std::vector<const char*> blocks;      // the SA blocks of message 421, in order
  } cases[] = {
      {"ah", false, false, {2, 3}, {3}, {2}, {"\tAH params"}},
      {"ah and esp", true, false, {2, 3, 4, 5}, {5, 3}, {4, 2}, {"\tAH params", " \\\n\tESP params"}},
      {"ah, esp and ipcomp",
       true,
       true,
       {2, 3, 4, 5, 6, 7},
       {7, 5, 3},
       {6, 4, 2},
       {"\tAH params", " \\\n\tESP params", " \\\n\tIPcomp params"}},
  };
  uint32_t spi = 0x3000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_marks();
    // Wider than the six numbers a proposal can use, so no case meets an SPI or CPI of an earlier
    // one.
    spi += 0x10;
    lpsadb_proposal p = ah_proposal(spi, c.esp, c.ipcomp);
    ASSERT_TRUE(create_ah(p)) << ::testing::PrintToString(logged());
    const uint32_t id = last_id(), base = id << 3;
    const auto recs = records();
    ASSERT_EQ(recs.size(), c.adds.size());
    for (size_t i = 0; i < recs.size(); ++i) {
      // The slot is worked out of the index, and the protocol number expected is 51 for AH, 50 for
      // ESP and 108 for IPcomp.
      const uint32_t slot = lpsadb_index_slot(base + c.adds[i]);
      EXPECT_EQ(recs[i].index, base + c.adds[i]) << i;
      EXPECT_EQ(recs[i].protocol, slot == LPSADB_SLOT_AH ? 51 : slot == LPSADB_SLOT_ESP ? 50 : 108) << i;
      // The lowest bit of an SA index is its direction: even is inbound, odd is outbound.
      EXPECT_EQ(recs[i].direction, c.adds[i] & 1) << i;
      // Only inbound records carry selectors.
      EXPECT_EQ(recs[i].selectors, (c.adds[i] & 1) == 0) << i;
    }
    // AH: its SPIs, the key from the pointed-to bytes, the integrity transform's ICV length, the rule's AH name;
    // it stands alone inbound always, outbound only without ESP.
    const SaRecord &ah_in = recs[0], &ah_out = recs[1];
    EXPECT_EQ(ah_in.spi, htonl(spi));
    EXPECT_EQ(ah_out.spi, htonl(spi + 1));
    for (const auto* r : {&ah_in, &ah_out}) {
      // The one transform number of AH is its ICV length: 16 bytes, the 128 bits in the name of
      // the integrity algorithm.
      EXPECT_EQ(r->transform, (std::vector<uint16_t>{16}));
      EXPECT_EQ(r->key1, Bytes(ah_key_, ah_key_ + 32));
      EXPECT_EQ(r->name, "ahOne");
      EXPECT_EQ(r->flags & LPSADB_SAF_TUNNEL, LPSADB_SAF_TUNNEL);
    }
    EXPECT_EQ(ah_in.flags & 0x2000, 0x2000u);
    EXPECT_EQ(ah_out.flags & 0x2000, c.esp ? 0u : 0x2000u);
    EXPECT_EQ(ah_in.peer_address, htonl(kRemoteIke));
    EXPECT_EQ(ah_out.peer_address, htonl(kRemoteIke));
    if (c.esp) {
      // ESP after AH: not alone inbound, alone outbound.
      EXPECT_EQ(recs[2].flags & 0x2000, 0u);
      EXPECT_EQ(recs[3].flags & 0x2000, 0x2000u);
      EXPECT_EQ(recs[2].spi, htonl(spi + 2));
    }
    const auto pushed = pushes();
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_EQ(pushed[0].handle, handles_["fAh"]);
    EXPECT_EQ(pushed[0].flags, 0u);
    std::vector<uint32_t> out, in;
    for (uint32_t k : c.out) out.push_back(base + k);
    for (uint32_t k : c.in) in.push_back(base + k);
    EXPECT_EQ(pushed[0].out, out);
    EXPECT_EQ(pushed[0].in, in);
    {
      lpsadb_shared_guard g;
      lpsadb_lock_shared(g);
      const lpsadb_bundle* b = lpsadb_find_bundle(id);
      ASSERT_NE(b, nullptr);
      ASSERT_NE(b->ah, nullptr);
      EXPECT_EQ(b->ah->pair_id, lpsadb_pair_id(id, LPSADB_SLOT_AH));
      EXPECT_EQ(lpsadb_find_in_sa_pair(LPSADB_PROTO_AH, htonl(spi)), b->ah);
      EXPECT_EQ(b->esp != nullptr, c.esp);
      EXPECT_EQ(b->ipcomp != nullptr, c.ipcomp);
    }
    // Notes pile up over the cases, so only the last one belongs to this bundle.
    EXPECT_EQ(hooks_.back(), "added " + std::to_string(id));
    // Message 421: its lines, then the SA blocks AH, ESP, IPcomp (the log shows a text's tabs as \x09).
    const auto created = logged_as(421);
    ASSERT_EQ(created.size(), 1u);
    const std::string& text = created[0];
    size_t at = 0;
    for (const char* block : c.blocks) {
      const size_t found = text.find(shown(block), at);
      ASSERT_NE(found, std::string::npos) << block << "\n" << text;
      // The next search starts behind this match, so the blocks must come in the listed order and
      // not merely be present.
      at = found + 1;
    }
    char spis[64];
    std::snprintf(spis, sizeof spis, "SPI(in/out): \t%08X/%08X", spi, spi + 1);
    const std::string ah_block =
        "\tAH params (#" + std::to_string(lpsadb_pair_id(id, LPSADB_SLOT_AH)) + "): \\\n\t\t" + spis +
        " \\\n\t\tAuthentication: \tSHA2.256-HMAC128 (soft) \\\n\t\tExpire traffic: \t0(0) kB \\\n\t\tLife "
        "time: \t0(0) sec \\\n\t\tRule: \tahOne \\\n\t\tAnti-Replay Service: \tOn, window size: 64";
    const std::string head = "421 LPSADB\tIPsec SA bundle created (#" + std::to_string(id) +
                             "): \\\n\tSelector: \t192.168.0.2 -- 10.3.0.0-10.3.255.255 \\\n\tMode: \tTunnel "
                             "(203.0.113.1:500) Responder \\\n\tRule: \tfAh->rAh \\\n\tPFS: \t \\\n\t";
    // Compares the start of the message only, since the ESP and IPcomp blocks may follow the AH
    // block.
    EXPECT_EQ(text.substr(0, head.size() + shown(ah_block).size()), head + shown(ah_block));
  }
}

// The same take-back rule with AH in the bundle: IPcomp, then ESP, then AH, and inbound before
// outbound in each pair. If ESP out is refused, the kills are 4, 2, 3, and the log names the
// matching caller for each.
TEST_F(AhBundleTest, ARefusedAddKillsWhatWasLoadedInItsOrder) {
  ZOZIDUV::server.LOG.VERBOSE_MODE_ON.set(true);
  struct Case {
    const char* name;
    bool esp, ipcomp;
    // Adds are counted with AH first: 1 and 2 are AH in and out, 3 and 4 ESP, 5 and 6 IPcomp.
    uint32_t refuse_add;  // nth add refused, 0 none
    bool refuse_push;
    std::vector<uint32_t> killed;  // offsets from the bundle's base index
    // One entry for each kill, in the same order as the offsets above.
    std::vector<std::string> callers;
    const char* refused;  // in message 417
  } cases[] = {
      {"ah in refused", true, false, 1, false, {}, {}, ", AH In "},
      {"ah out refused", true, false, 2, false, {2}, {"sadbCreateSaBundle ah in"}, ", AH Out "},
      {"esp in refused",
       true,
       false,
       3,
       false,
       {2, 3},
       {"sadbCreateSaBundle ah in", "sadbCreateSaBundle ah out"},
       ", ESP In "},
      {"esp out refused",
       true,
       false,
       4,
       false,
       {4, 2, 3},
       {"sadbCreateSaBundle esp in", "sadbCreateSaBundle ah in", "sadbCreateSaBundle ah out"},
       ", ESP Out "},
      {"push refused",
       true,
       false,
       0,
       true,
       {4, 5, 2, 3},
       {"sadbCreateSaBundle esp in", "sadbCreateSaBundle esp out", "sadbCreateSaBundle ah in",
        "sadbCreateSaBundle ah out"},
       ""},
      {"ipcomp out refused",
       true,
       true,
       6,
       false,
       {6, 4, 5, 2, 3},
       {"sadbCreateSaBundle ipcomp in", "sadbCreateSaBundle esp in", "sadbCreateSaBundle esp out",
        "sadbCreateSaBundle ah in", "sadbCreateSaBundle ah out"},
       ", IPcomp Out "},
      {"ah alone, out refused", false, false, 2, false, {2}, {"sadbCreateSaBundle ah in"}, ", AH Out "},
  };
  uint32_t spi = 0x4000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_marks();
    if (c.refuse_add) dbl_->refuse_nth_call("viz_sa", "viz_sadb_add_sa_wrapper", c.refuse_add);
    if (c.refuse_push) dbl_->refuse_nth_call("filt", "sfilt_push_bundle_wrapper", 1);
    // Read before the attempt, since the kills have to be compared with indices of a bundle that
    // will not exist afterwards.
    const uint32_t next = last_id() + 1;
    spi += 0x10;
    lpsadb_proposal p = ah_proposal(spi, c.esp, c.ipcomp);
    EXPECT_FALSE(create_ah(p));
    EXPECT_EQ(bundles(), 0u);
    std::vector<uint32_t> want;
    for (uint32_t k : c.killed) want.push_back((next << 3) + k);
    EXPECT_EQ(kills(), want);
    EXPECT_EQ(kill_callers(), c.callers);
    const auto refused = logged_as(417);
    // Empty text means that the push was refused and not an add, so no message 417 may appear.
    ASSERT_EQ(refused.size(), *c.refused ? 1u : 0u);
    if (*c.refused) {
      EXPECT_NE(refused[0].find(c.refused), std::string::npos) << refused[0];
    }
    const auto failed = logged_as(424);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find("IPsec SA bundle create failed. Selector: 192.168.0.2 -- 10.3.0.0-10.3.255.255, "
                             "Rule: fAh->rAh, IKE peer: peer.example (3405803777)"),
              std::string::npos)
        << failed[0];
    EXPECT_TRUE(logged_as(421).empty());
    EXPECT_TRUE(hooks_.empty());
    // The guard is taken only now, because the helpers called above lock the tables themselves.
    lpsadb_shared_guard g;
    lpsadb_lock_shared(g);
    EXPECT_EQ(lpsadb_find_in_sa_pair(LPSADB_PROTO_AH, htonl(spi)), nullptr);
  }
}

// The IKE configuration's reply as the client reads it: one assigned address, and the host's original address.
class IkeCfgReply : public ike_test::QueryStub {
public:
  // The assigned address is stored as four bytes in network order, as an attribute on the wire;
  // the original one stays a host order number, as it is handed out through storedValue.
  IkeCfgReply(uint64_t owner, uint32_t assigned, uint32_t original) : original_(original) {
    ref.id = owner;
    const uint32_t net = htonl(assigned);
    std::memcpy(assigned_, &net, 4);
  }
  uint32_t receivedCount(uint32_t kind) const override { return kind == IKECFG_QUERY_ATTRIBUTE ? 1 : 0; }
  // Answers for one attribute only, index 0 of the attribute query; anything else is reported as
  // not received.
  bool receivedValue(uint32_t kind, uint32_t index, IkeQueryValue& v) const override {
    if (kind != IKECFG_QUERY_ATTRIBUTE || index != 0) return false;
    v.data = assigned_;
    v.length = 4;
    v.type = IKECFG_CODE_IP4_ADDRESS;
    return true;
  }
  // Returns a pointer into this object, so the reply has to live for as long as the configuration
  // client uses it.
  const void* storedValue(uint32_t kind) const override {
    return kind == IKECFG_QUERY_CHILD_ADDRESS ? &original_ : nullptr;
  }
  bool offerTyped(uint32_t, uint32_t, const uint8_t*, uint32_t) override { return true; }

private:
  uint8_t assigned_[4];
  uint32_t original_;
};

std::string range_text(const IkeTrafficSelector& s) {
  const lpsadb_driver_range r = lpsadb_selector_to_range(s);
  return hex(reinterpret_cast<const uint8_t*>(&r), 16);
}

// The address the IKE configuration gave this host: in both SA records and the SAs' selectors in tunnel mode, while
// the filter's copy of the selectors names the host's original address; the bundle holds a reference on the
// configuration's record, given back when the creation fails.
TEST_F(AhBundleTest, IkeCfgAddressInTheSasAndTheOriginalOneOnTheFilter) {
  ZOZIDUV::server.LOG.VERBOSE_MODE_ON.set(true);
  constexpr uint32_t kAssigned = 0xAC100509, kOriginal = 0xC0A80002;  // 172.16.5.9, 192.168.0.2
  constexpr uint64_t kPeer = 0x99;
  IkeCfgReply reply(kPeer, kAssigned, kOriginal);
  querySetIkeCfgParams(reply);
  // Gives 0 unless there is exactly one configuration record, so a lost or doubled record fails
  // the same check as a wrong count.
  auto refs = [] {
    const auto records = lp_ikecfg_records();
    return records.size() == 1 ? records[0].refcount : 0u;
  };
  ASSERT_EQ(refs(), 1u);
  // The assigned address alone, and a range holding it (left as it is); the remote side keeps even a selector of
  // that one address.
  const IkeTrafficSelector assigned = address_selector(kAssigned, kAssigned),
                           around = address_selector(kAssigned - 9, kAssigned + 9),
                           original = address_selector(kOriginal, kOriginal);
  IkeSelectorPair sel{};
  sel.local = assigned;
  sel.further_local = {around};
  sel.remote = address_selector(0x0A010000, 0x0A01FFFF);
  // The assigned address also stands on the remote side, to show that the replacement is limited
  // to the local side.
  sel.further_remote = {assigned};
  struct Case {
    const char* name;
    uint32_t mode;
    uint32_t refuse_add;
    bool created;
    // True in tunnel mode, even if the creation then fails; false in transport mode, which has no
    // inner address.
    bool substituted;  // the SAs carry the assigned address, the filter the original one
  } cases[] = {
      {"tunnel", 1, 0, true, true},
      {"transport", 2, 0, true, false},
      {"tunnel, outbound ESP refused", 1, 2, false, true},
  };
  uint32_t spi = 0x6000, want_refs = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_marks();
    if (c.refuse_add) dbl_->refuse_nth_call("viz_sa", "viz_sadb_add_sa_wrapper", c.refuse_add);
    spi += 0x10;
    lpsadb_proposal p = esp_ipcomp(spi, spi + 1, 0, 0);
    lpsadb_peer_identity peer{kPeer, "peer.example"};
    lpsadb_mode mode = tunnel(c.mode);
    EXPECT_EQ(sadbCreateSaBundle({ids_["fOne"], 0, 0}, rule_, nullptr, peer, 5, mode, sel, p, kAssigned, nullptr),
              c.created);
    // Only a bundle that stays keeps its reference: the count goes from 1 to 2 with the tunnel
    // case, stays there for transport, and is 2 again after the failed case has given its own
    // back.
    if (c.created && c.substituted) ++want_refs;
    EXPECT_EQ(refs(), want_refs);
    const auto recs = records();
    ASSERT_EQ(recs.size(), 2u);  // a refused add is recorded too
    const SaRecord &in = recs[0], &out = recs[1];
    EXPECT_EQ(in.inner, c.substituted ? htonl(kAssigned) : 0u);
    EXPECT_EQ(out.inner, c.substituted ? htonl(kAssigned) : 0u);
    EXPECT_EQ(in.flags & 0x60000, c.substituted ? 0x20000u : 0u);
    // The SAs' selectors keep the assigned address.
    ASSERT_EQ(in.local_ranges, 2u);
    ASSERT_EQ(in.ranges.size(), 4u);
    EXPECT_EQ(in.ranges[0], range_text(assigned));
    EXPECT_EQ(in.ranges[1], range_text(around));
    // SA records have the local ranges first, so index 3 is the second remote one.
    EXPECT_EQ(in.ranges[3], range_text(assigned));
    const auto created = logged_as(421);
    if (c.created) {
      const auto pushed = pushes();
      ASSERT_EQ(pushed.size(), 1u);
      ASSERT_EQ(pushed[0].remote, 2u);
      ASSERT_EQ(pushed[0].ranges.size(), 4u);
      EXPECT_EQ(pushed[0].ranges[1], range_text(assigned));
      EXPECT_EQ(pushed[0].ranges[2], range_text(c.substituted ? original : assigned));
      EXPECT_EQ(pushed[0].ranges[3], range_text(around));
      ASSERT_EQ(created.size(), 1u);
      EXPECT_EQ(created[0].find(", IKE-CFG client: 172.16.5.9") != std::string::npos, c.substituted) << created[0];
      lpsadb_shared_guard g;
      lpsadb_lock_shared(g);
      const lpsadb_bundle* b = lpsadb_find_bundle(lpsadb_tables().last_bundle_id);
      ASSERT_NE(b, nullptr);
      // Both addresses are kept in the bundle only when the replacement took place; otherwise they
      // are 0.
      EXPECT_EQ(b->ikecfg_address, c.substituted ? kAssigned : 0u);
      EXPECT_EQ(b->ikecfg_original, c.substituted ? kOriginal : 0u);
    } else {
      EXPECT_TRUE(created.empty());
      EXPECT_TRUE(pushes().empty());
      // The configuration client's message of the release.
      bool released = false;
      // The release is looked for by peer and reason; the peer's id 0x99 shows there with its
      // lowest byte first, as 99 followed by zeros.
      const auto log = logged();
      for (const auto& l : log)
        released |= l.find(
                        "lpIkeCfgClientReleaseParams idref: 9900000000000000, reason: "
                        "IPsec SA create failed") != std::string::npos;
      EXPECT_TRUE(released) << ::testing::PrintToString(log);
    }
  }
}

// Tests the calls by which the IKE engine asks about, moves and deletes SAs, on ESP-only bundles
// made through the ordinary creation.
class SaQueryTest : public BundleCreateTest {
protected:
  void TearDown() override {
    // Sets the delayed delete back to 5 seconds for the tests that follow, as a test here shortens
    // it.
    ZOZIDUV::server.IKE.IPSEC_DELAYED_DELETE_IN_SA.set(5);
    BundleCreateTest::TearDown();
  }
  // An ESP-only bundle; its id.
  uint32_t esp_bundle(uint32_t in, uint32_t out, uint64_t saref, uint32_t rekey_of = 0) {
    // CPIs of 0 leave IPcomp out, so the bundle has the two SA offsets 4 and 5 only.
    lpsadb_proposal p = esp_ipcomp(in, out, 0, 0);
    // Names the inbound SPI of the SA being replaced, or 0 for a bundle that replaces nothing.
    p.esp.rekey_of_spi = rekey_of ? htonl(rekey_of) : 0;
    EXPECT_TRUE(create(p, tunnel(), saref));
    lpsadb_shared_guard g;
    lpsadb_lock_shared(g);
    return lpsadb_tables().last_bundle_id;
  }
  IkeEndpointRecord peer_endpoint() { return {0xCB007101, 500, 17, 0}; }
};

// An outbound SA is killed at once, an inbound one only after the configured delay, so that
// packets still on their way can be received. The pair flag extends the delete to the partner SA,
// and each of the two keeps its own timing.
TEST_F(SaQueryTest, DeletesByInboundAndOutboundSpi) {
  // Two seconds: a one-second timer may fire at once on a second boundary.
  ZOZIDUV::server.IKE.IPSEC_DELAYED_DELETE_IN_SA.set(2);
  struct Case {
    const char* name;
    bool by_out;
    uint8_t pair;
    // Deleting the pair by its inbound SPI kills offset 5 at once and 4 later; deleting the
    // outbound SA alone kills 5 and leaves 4 untouched.
    std::vector<uint32_t> at_once, later;  // offsets from the bundle's base index
  } cases[] = {
      {"in single", false, 0, {}, {4}},
      {"in pair", false, 1, {5}, {4}},
      {"out single", true, 0, {5}, {}},
      {"out pair", true, 1, {5}, {4}},
  };
  uint32_t spi = 0x9000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spi += 2;
    const uint32_t id = esp_bundle(spi, spi + 1, 5);
    reset_marks();
    const IkeEndpointRecord peer = peer_endpoint();
    const uint64_t saref = 5;
    const uint32_t got = c.by_out ? sadbDeleteOutSa(&saref, &peer, 1, htonl(spi + 1), c.pair, LPSADB_DEL_FORCED)
                                  : sadbDeleteInSa(1, htonl(spi), c.pair, LPSADB_DEL_FORCED);
    // The result is the partner's SPI, in network order, and it is returned even when the partner
    // is not deleted.
    EXPECT_EQ(got, c.by_out ? htonl(spi) : htonl(spi + 1));
    std::vector<uint32_t> now, all;
    for (uint32_t k : c.at_once) now.push_back((id << 3) + k);
    // Checked before any waiting, so an inbound SA killed too early shows here.
    EXPECT_EQ(kills(), now);
    all = now;
    for (uint32_t k : c.later) all.push_back((id << 3) + k);
    // The wait is longer than the two-second delay. With no later kill expected it ends at once.
    EXPECT_TRUE(vt_test::waitUntil([&] { return kills().size() == all.size(); }, std::chrono::milliseconds(5000)));
    EXPECT_EQ(kills(), all);
    const auto log = logged();
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find(c.by_out ? ", sa-in found, spi-in " : ", sa-out found, spi-out "), std::string::npos)
        << log.back();
    // The same delete again logs that its SA is dead and kills nothing more.
    reset_marks();
    if (c.by_out)
      sadbDeleteOutSa(&saref, &peer, 1, htonl(spi + 1), c.pair, LPSADB_DEL_FORCED);
    else
      sadbDeleteInSa(1, htonl(spi), c.pair, LPSADB_DEL_FORCED);
    // A repeated delete must not queue a second delayed kill either; the kill list alone could not
    // show that yet.
    EXPECT_EQ(lpsadb_queued_tasks(), 0u);
    EXPECT_TRUE(kills().empty());
    const auto again = logged();
    ASSERT_FALSE(again.empty());
    EXPECT_NE(again.back().find(c.by_out ? ", sa-out not alive" : ", sa-in not alive"), std::string::npos)
        << again.back();
  }
  reset_marks();
  // An SPI that was never loaded gives 0, which a caller can tell from a partner's SPI.
  EXPECT_EQ(sadbDeleteInSa(1, htonl(0x123456), 1, LPSADB_DEL_FORCED), 0u);
  // 0x9002 was the inbound SPI of the first case, so it is the protocol kind that makes this
  // lookup fail.
  EXPECT_EQ(sadbDeleteInSa(7, htonl(0x9002), 1, LPSADB_DEL_FORCED), 0u);  // no such protocol kind
  EXPECT_TRUE(kills().empty());
}

// Follows two bundles through status and partner queries, a rekey, the move to another IKE SA and
// a delete, with each step building on the tables the one before has left.
TEST_F(SaQueryTest, StatusPartnersAndOwners) {
  const uint32_t first = esp_bundle(0xA001, 0xA002, 5);
  (void)first;
  const IkeEndpointRecord peer = peer_endpoint();
  uint64_t five = 5, six = 6;
  EXPECT_EQ(sadbInSaStatus(1, htonl(0xA001)), uint32_t(LPSADB_SA_ACTIVE));
  EXPECT_EQ(sadbOutSaStatus(&five, &peer, 1, htonl(0xA002)), uint32_t(LPSADB_SA_ACTIVE));
  // From the inbound SPI to the outbound one and, in the next line, back again. The way back needs
  // the IKE SA and the peer as well, because an outbound SPI is chosen by the peer and is unique
  // only with it.
  EXPECT_EQ(sadbGetOutSa(1, htonl(0xA001)), htonl(0xA002));
  EXPECT_EQ(sadbGetInSa(&five, &peer, 1, htonl(0xA002)), htonl(0xA001));
  EXPECT_EQ(sadbGetSaref(&peer, 1, htonl(0xA002)), 5u);
  const IkeEndpointRecord other{0xCB007102, 500, 17, 0};
  // The same SPI at another peer's address must not give this owner's IKE SA.
  EXPECT_EQ(sadbGetSaref(&other, 1, htonl(0xA002)), 0u);
  // Plain ESP names its peer by address alone (a hint from a peer that lost its SAs): the owner's peer at any port.
  IkeEndpointRecord portless = peer;
  portless.port = 0;
  EXPECT_EQ(sadbGetSaref(&portless, 1, htonl(0xA002)), 5u);
  IkeEndpointRecord other_portless = other;
  other_portless.port = 0;
  EXPECT_EQ(sadbGetSaref(&other_portless, 1, htonl(0xA002)), 0u);
  // A rekey of it under another IKE SA: the old one reads "Rekeyed".
  esp_bundle(0xA011, 0xA012, 6, 0xA001);
  EXPECT_EQ(sadbInSaStatus(1, htonl(0xA001)), uint32_t(LPSADB_SA_REKEYED));
  EXPECT_EQ(sadbInSaStatus(1, htonl(0xA011)), uint32_t(LPSADB_SA_ACTIVE));
  // The SPI exists, but under another protocol kind, so nothing is found.
  EXPECT_EQ(sadbInSaStatus(0, htonl(0xA001)), uint32_t(LPSADB_SA_NONE));
  EXPECT_STREQ(lpsadb_sa_status_name(9), "Unknown status");

  // The IKE SA moves: both owners merge under the new saref.
  EXPECT_TRUE(sadbExistsAnySa(&five, nullptr));
  reset_marks();
  // Reference 5 moves to 6, which already has an owner from the rekey: the two have to become one
  // that counts both bundles, with each bundle pointing to it.
  sadbUpdateSaRef(&five, &six, nullptr);
  {
    lpsadb_shared_guard g;
    lpsadb_lock_shared(g);
    const auto& owners = lpsadb_tables().owners;
    EXPECT_EQ(owners.count(5), 0u);
    ASSERT_EQ(owners.count(6), 1u);
    EXPECT_EQ(owners.at(6)->bundle_count, 2u);
    for (const auto& [id, b] : lpsadb_tables().bundles) EXPECT_EQ(b->owner->saref, 6u);
  }
  EXPECT_FALSE(sadbExistsAnySa(&five, nullptr));
  EXPECT_TRUE(sadbExistsAnySa(&six, nullptr));
  EXPECT_EQ(sadbGetSaref(&peer, 1, htonl(0xA002)), 6u);
  bool renamed = false;
  // The engine has its own copy of the reference in every SA, so the move has to be sent to it as
  // well.
  for (const auto& call : dbl_->calls()) renamed |= call.method == "viz_sadb_ike_sa_ref_update_wrapper";
  EXPECT_TRUE(renamed);

  // A dead inbound SA: its partner queries give 0.
  sadbDeleteInSa(1, htonl(0xA011), 0, LPSADB_DEL_FORCED);
  EXPECT_EQ(sadbGetOutSa(1, htonl(0xA011)), 0u);
  const auto log = logged();
  EXPECT_NE(log.back().find(", dead sa found, spi-out: "), std::string::npos) << log.back();
  EXPECT_EQ(sadbInSaStatus(1, htonl(0xA011)), uint32_t(LPSADB_SA_NONE));
}

// With a shared address the address alone cannot tell two peers apart. The calls therefore go by
// the IKE SA reference: A may neither see nor delete B's pair, although the address it gives
// matches B's as well.
TEST_F(SaQueryTest, AnIkeSaReachesOnlyItsOwnPairsBehindASharedAddress) {
  // Two peers behind one NAT address: A without NAT detection (known by address alone), B over NAT-T.
  const uint64_t saref_a = 0xA, saref_b = 0xB;
  lpsadb_mode a_mode = tunnel(), b_mode = tunnel();
  a_mode.remote.port = 0;
  b_mode.remote.port = 4500;
  lpsadb_proposal a = esp_ipcomp(0xC001, 0xC002, 0, 0), b = esp_ipcomp(0xC011, 0xC012, 0, 0);
  ASSERT_TRUE(create(a, a_mode, saref_a));
  ASSERT_TRUE(create(b, b_mode, saref_b));
  const IkeEndpointRecord portless{b_mode.remote.address, 0, 17, 0};
  const uint32_t b_out = htonl(0xC012);
  EXPECT_EQ(sadbGetInSa(&saref_a, &portless, 1, b_out), 0u);
  EXPECT_EQ(sadbOutSaStatus(&saref_a, &portless, 1, b_out), uint32_t(LPSADB_SA_NONE));
  reset_marks();
  // The result 0 and the empty kill list together show that B's pair was left alone.
  EXPECT_EQ(sadbDeleteOutSa(&saref_a, &portless, 1, b_out, 1, LPSADB_DEL_FORCED), 0u);
  EXPECT_TRUE(kills().empty());
  EXPECT_EQ(sadbGetInSa(&saref_b, &portless, 1, b_out), htonl(0xC011));
  // B itself asks by address alone too: its pair is found at the port its owner holds.
  EXPECT_EQ(sadbDeleteOutSa(&saref_b, &portless, 1, b_out, 0, LPSADB_DEL_FORCED), htonl(0xC011));
  // Just the outbound SA at once: the pair flag is 0 here.
  EXPECT_EQ(kills().size(), 1u);
}

// First the change of the UDP endpoints, then the traffic times read from the engine, including
// what a caller gets when the engine refuses to answer.
TEST_F(SaQueryTest, EncapsulationAndTrafficQueries) {
  esp_bundle(0xB001, 0xB002, 5);
  const uint64_t saref = 5;
  // An unset local address is stored in the tables but not sent to the engine; a real one is both
  // stored and sent.
  struct Case {
    uint32_t local_address;
    bool sent;
  } cases[] = {{0, false}, {0xC0A80009, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local_address);
    reset_marks();
    const IkeEndpointRecord local{c.local_address, 4500, 17, 0}, remote{0xCB007101, 4500, 17, 0};
    // The peer moves to port 4500 in both rounds, so bundle and owner must take the new port even
    // when the engine is not told.
    sadbUpdateEncap(&saref, &local, &remote, 0x10, 1);
    size_t sent = 0;
    const auto calls = dbl_->calls();
    for (size_t i = mark_; i < calls.size(); ++i) sent += calls[i].method == "viz_sadb_update_encap_wrapper";
    EXPECT_EQ(sent, c.sent ? 1u : 0u);
    lpsadb_shared_guard g;
    lpsadb_lock_shared(g);
    const lpsadb_bundle* b = lpsadb_tables().bundles.begin()->second.get();
    EXPECT_EQ(b->mode.local.address, c.local_address);
    EXPECT_EQ(b->mode.local.port, 4500);
    EXPECT_EQ(b->owner->remote.port, 4500);
  }
  const IkeEndpointRecord local{0xC0A80009, 4500, 17, 0}, remote{0xCB007101, 4500, 17, 0};
  // Four bytes, lowest first: 7 for inbound and 9 for outbound, different so that a mix-up of the
  // two queries would show.
  dbl_->set_reply("viz_sa", "viz_out_sadb_get_saref_traffic_timestamp_wrapper", {7, 0, 0, 0});
  dbl_->set_reply("viz_sa", "viz_out_sadb_get_esp_udp_traffic_timestamp_wrapper", {9, 0, 0, 0});
  EXPECT_EQ(sadbCheckForInTraffic(&saref, nullptr), 7u);
  EXPECT_EQ(sadbCheckForOutTraffic(&local, &remote), 9u);
  // From here on both queries fail; inbound falls back to 0, outbound to the largest positive
  // 32-bit value.
  dbl_->refuse_method("viz_sa", "viz_out_sadb_get_saref_traffic_timestamp_wrapper");
  dbl_->refuse_method("viz_sa", "viz_out_sadb_get_esp_udp_traffic_timestamp_wrapper");
  EXPECT_EQ(sadbCheckForInTraffic(&saref, nullptr), 0u);
  // Not "ESP within this second" (0), which would hold the NAT keep-alives back for good.
  EXPECT_EQ(sadbCheckForOutTraffic(&local, &remote), 0x7FFFFFFFu);
}

// Writes each offered transform down as protocol/field=value, with an exclamation mark if the flag
// is set, so a whole proposal can be compared as a list of texts, order included.
class RecordingProposal : public IkeSaProposal {
public:
  std::vector<std::string> added;
  bool addTransform(uint32_t protocol, uint32_t field, uint32_t value, uint8_t flag) override {
    added.push_back(std::to_string(protocol) + "/" + std::to_string(field) + "=" + std::to_string(value) +
                    (flag ? "!" : ""));
    return true;
  }
  void endProtocol(uint32_t) override {}
  bool pfsNotApplicable() const override { return false; }
  uint32_t saKe() const override { return 0; }
  uint32_t saAke(uint32_t) const override { return 0; }
};

// A rekey offers again what the existing bundle uses, taken from the tables by the inbound SPIs
// and not from the rule's list.
TEST_F(SaQueryTest, RekeyProposalOfABundleWithItsOwnKeyExchange) {
  lpsadb_proposal p = esp_ipcomp(0xC001, 0xC002, 0x600, 0x601);
  p.esp.enc = 12;
  p.esp.integ = 7;
  p.esp.ke = 14;
  // Additional key exchange number 1 appears as field 7 in the expected lists, while the main one
  // appears as field 5.
  p.esp.ake[1] = 33;
  p.ipcomp.comp = 2;
  // Mode 18 is passed through as it is and comes back as field 0 of each protocol.
  ASSERT_TRUE(create(p, tunnel(18)));
  struct Case {
    const char* name;
    // In the order AH, ESP, IPcomp; 0 means that the protocol is not part of the bundle.
    uint32_t spis[3];
    // Variant 0 is the bundle's own proposal. Variant 1 is past the end, which is a success with
    // nothing added, unlike an SPI that is gone.
    uint32_t variant;
    bool result;
    std::vector<std::string> added;
  } cases[] = {
      {"esp and ipcomp",
       {0, htonl(0xC001), htons(0x600)},
       0,
       true,
       {"2/1=7", "2/2=12", "2/0=18", "2/5=14", "2/7=33", "4/0=18", "4/3=2"}},
      {"esp", {0, htonl(0xC001), 0}, 0, true, {"2/1=7", "2/2=12", "2/0=18", "2/5=14", "2/7=33"}},
      {"past the last variant", {0, htonl(0xC001), 0}, 1, true, {}},
      {"gone", {0, htonl(0xC0FF), 0}, 0, false, {}},
      {"ipcomp gone", {0, htonl(0xC001), htons(0x6FF)}, 0, false, {"2/1=7", "2/2=12", "2/0=18", "2/5=14", "2/7=33"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingProposal out;
    // The result has to be checked before the list is used: with the IPcomp SA gone the call
    // fails, but the ESP transforms have been added by then.
    EXPECT_EQ(sadbGetIPsecProposal(2, rule_, c.variant, c.spis, out, 0, nullptr), c.result);
    EXPECT_EQ(out.added, c.added);
  }
}

// Tests for dynamic filters, which the engine reports, and for proxy filters, which the database
// creates, with helpers to build a report and to time the kills of static filters.
class FlowFilterTest : public BundleCreateTest {
protected:
  using Clock = std::chrono::steady_clock;
  // Builds the engine's report on a dynamic filter: flags, action, one zero byte, remaining
  // seconds, own handle, parent handle, 64 bytes of selectors and whether the parent is static.
  Bytes dynamic_info(uint64_t handle, uint64_t parent, bool parent_static, uint8_t action, uint32_t flags = 0) {
    Bytes p;
    for (int i = 0; i < 4; ++i) p.push_back(uint8_t(flags >> (8 * i)));
    p.push_back(action);
    p.push_back(0);
    for (uint8_t b : {0x2C, 0x01, 0x00, 0x00}) p.push_back(b);  // 300 seconds left
    const Bytes h = le64(handle), q = le64(parent);
    p.insert(p.end(), h.begin(), h.end());
    p.insert(p.end(), q.begin(), q.end());
    // Each selector byte holds its own position, so a value read back tells which bytes it came
    // from.
    for (int i = 0; i < 64; ++i) p.push_back(uint8_t(i));
    p.push_back(parent_static ? 1 : 0);
    return p;
  }
  size_t dynamic_count() { return filt_get_counts().dynamic; }
  std::vector<Clock::time_point> kill_times(const std::set<uint64_t>& handles) {
    std::vector<Clock::time_point> out;
    std::lock_guard lock(times_mu_);
    for (const auto& [h, t] : seen_kills_)
      if (handles.count(h)) out.push_back(t);
    return out;
  }
  // Records when each static filter kill reaches the engine.
  void watch_kills(const std::set<uint64_t>& handles) {
    // Looks through the recorded calls every 20 ms until each handle has been seen, or until 15
    // seconds after the fixture was built. A kill's time is thus when it was first noticed, up to
    // one round late.
    while (true) {
      {
        std::lock_guard lock(times_mu_);
        if (seen_kills_.size() >= handles.size() || stop_watch_) return;
      }
      const auto calls = dbl_->calls();
      for (size_t i = mark_; i < calls.size(); ++i)
        if (calls[i].method == "sfilt_kill_by_handle_wrapper") {
          const uint64_t h = u64(calls[i].payload, 0);
          std::lock_guard lock(times_mu_);
          // Only the first sighting counts; the whole list is read again each round and would
          // otherwise move the time forward.
          if (handles.count(h) && !seen_kills_.count(h)) seen_kills_[h] = Clock::now();
        }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (Clock::now() - started_ > std::chrono::seconds(15)) return;
    }
  }
  std::mutex times_mu_;
  std::map<uint64_t, Clock::time_point> seen_kills_;
  bool stop_watch_ = false;
  // Taken when the fixture is built, not when the watch starts, so set-up and earlier steps use up
  // part of the limit.
  Clock::time_point started_ = Clock::now();
};

// A bound dynamic filter belongs to the policy filter at the root of its chain of parents and
// takes its bundles with it when it expires. Covers direct and nested parents, filters that are
// not bound, parents that form a circle, and the expiry itself.
TEST_F(FlowFilterTest, DynamicFilterTakesItsRootsOwnerAndTakesItsBundlesAlong) {
  ZOZIDUV::server.LOG.VERBOSE_MODE_ON.set(true);
  // Bound (APPLY under a static parent), bound through a dynamic parent, and unbound (PASS; flag 2).
  ASSERT_TRUE(dbl_->inject("fwrap", "dfilt_info_wrapper", dynamic_info(0xD001, handles_["fOne"], true, FILT_APPLY)));
  ASSERT_TRUE(dbl_->inject("fwrap", "dfilt_info_wrapper", dynamic_info(0xD002, 0xD001, false, FILT_APPLY)));
  ASSERT_TRUE(dbl_->inject("fwrap", "dfilt_info_wrapper", dynamic_info(0xD003, handles_["fOne"], true, FILT_PASS)));
  ASSERT_TRUE(dbl_->inject("fwrap", "dfilt_info_wrapper",
                           dynamic_info(0xD004, handles_["fOne"], true, FILT_APPLY, FILT_DYNAMIC_UNBOUND)));
  // Parents that name each other never hang the reader.
  ASSERT_TRUE(dbl_->inject("fwrap", "dfilt_info_wrapper", dynamic_info(0xD005, 0xD006, false, FILT_APPLY)));
  ASSERT_TRUE(dbl_->inject("fwrap", "dfilt_info_wrapper", dynamic_info(0xD006, 0xD005, false, FILT_APPLY)));
  // All six are kept, even the two that name each other; they just have no root.
  ASSERT_TRUE(vt_test::waitUntil([&] { return dynamic_count() == 6; }));
  {
    auto& db = filt_db();
    std::shared_lock table(db.table_lock);
    // Only the direct and the nested child of fOne are bound: the pass filter, the one flagged
    // unbound and the circular pair are not.
    EXPECT_EQ(db.bound_list.size(), 2u);
    const lpsadb_filter_ref want1{ids_["fOne"], 0, 0xD001}, want2{ids_["fOne"], 0, 0xD002};
    EXPECT_EQ(filt_owner_ref(*db.index.at({0xD001, 1})), want1);
    // The parent of 0xD002 is itself dynamic, yet the reference names fOne: the chain is followed
    // up to the policy filter, and the filter's own handle is kept.
    EXPECT_EQ(filt_owner_ref(*db.index.at({0xD002, 1})), want2);
    EXPECT_EQ(filt_owner_ref(*db.index.at({0xD003, 1})), lpsadb_filter_ref{});
  }
  // Its selectors by direction.
  SelectorRecord peer_sel, local_sel;
  ASSERT_TRUE(filt_get_dynamic_filter_selectors({ids_["fOne"], 0, 0xD001}, peer_sel, local_sel, 0));
  ASSERT_EQ(peer_sel.ip.size(), 1u);
  // Each half of the report is (local, remote): the peer is the reverse half's second entry (bytes 48-51).
  EXPECT_EQ(peer_sel.ip[0].min_addr, 0x33323130u);
  // The other direction reads the first half: local at bytes 0 to 3 and peer at 16 to 19, which
  // read lowest byte first give 0x03020100 and 0x13121110.
  ASSERT_TRUE(filt_get_dynamic_filter_selectors({ids_["fOne"], 0, 0xD001}, peer_sel, local_sel, 1));
  EXPECT_EQ(peer_sel.ip[0].min_addr, 0x13121110u);
  EXPECT_EQ(local_sel.ip[0].min_addr, 0x03020100u);
  // A bundle for the bound filter goes onto it by its dynamic handle.
  reset_marks();
  lpsadb_proposal p = esp_ipcomp(0xE001, 0xE002, 0, 0);
  lpsadb_peer_identity peer{1, "peer"};
  ASSERT_TRUE(
      sadbCreateSaBundle({ids_["fOne"], 0, 0xD001}, rule_, nullptr, peer, 5, tunnel(), selectors(), p, 0, nullptr));
  const uint32_t id = lpsadb_tables().last_bundle_id;
  auto pushed = pushes();
  ASSERT_EQ(pushed.size(), 1u);
  // A handle in the reference sends the bundle to the dynamic filter instead of to fOne.
  EXPECT_EQ(pushed[0].method, "dfilt_push_bundle_wrapper");
  EXPECT_EQ(pushed[0].handle, 0xD001u);

  // Its expiry kills the filter in the engine and deletes the bundle (the IKE engine does not take it over).
  reset_marks();
  ASSERT_TRUE(dbl_->inject("fwrap", "dfilt_expired_wrapper", le64(0xD001)));
  ASSERT_TRUE(vt_test::waitUntil([&] { return kills().size() == 2; }));
  // Both SAs are killed right away, without the delay that a delete by inbound SPI has.
  EXPECT_EQ(kills(), (std::vector<uint32_t>{(id << 3) + 4, (id << 3) + 5}));
  // The kills' log lines and the engine's filter kill may come after the kills themselves.
  EXPECT_TRUE(vt_test::waitUntil([&] {
    size_t lines = 0;
    bool killed = false;
    for (const auto& l : logged()) lines += l.find("dynamic_filter_expired") != std::string::npos;
    for (const auto& c : dbl_->calls()) killed |= c.method == "dfilt_kill_by_handle_wrapper";
    return lines == 2 && killed;
  }));
  // The wait above gives only one yes or no; looking again tells whether the log line or the
  // engine call was missing.
  bool reason = false, engine_kill = false;
  for (const auto& l : logged()) reason |= l.find("dynamic_filter_expired") != std::string::npos;
  for (const auto& c : dbl_->calls()) engine_kill |= c.method == "dfilt_kill_by_handle_wrapper";
  EXPECT_TRUE(reason);
  EXPECT_TRUE(engine_kill);
  // Only the expired filter is gone: 0xD002 stays although its parent was the one that expired.
  EXPECT_EQ(dynamic_count(), 5u);

  // An unknown handle: message 4 only.
  reset_marks();
  ASSERT_TRUE(dbl_->inject("fwrap", "dfilt_expired_wrapper", le64(0xD0FF)));
  ASSERT_TRUE(vt_test::waitUntil([&] { return !logged().empty(); }));
  EXPECT_EQ(logged(), (std::vector<std::string>{"4 TODO\tfiltwcb_dynamic_filter_expired: not found #0000d0ff"}));
  for (uint64_t h : {0xD002, 0xD003, 0xD004, 0xD005, 0xD006})
    ASSERT_TRUE(dbl_->inject("fwrap", "dfilt_expired_wrapper", le64(h)));
  // The circular pair has to go as well, so that no filter outlives the test.
  EXPECT_TRUE(vt_test::waitUntil([&] { return dynamic_count() == 0; }));
}

// Two proxy filters for different local ports, one with a rule and one without, go through lookup,
// bundle request and shared expiry.
TEST_F(FlowFilterTest, ProxyFiltersCarryARuleAndExpireTogether) {
  const lpsadb_filter_ref a =
      filt_create_proxy_filter({ids_["fOne"], 0, 0}, rule_, 0xC0A80002, 40001, 0x0A010009, 80, 0);
  const uint32_t no_rule = 0;
  const lpsadb_filter_ref b =
      filt_create_proxy_filter({ids_["fOne"], 0, 0}, no_rule, 0xC0A80002, 40002, 0x0A010009, 80, 0);
  // This member is the handle of the filter in the engine; 0 would mean that the creation failed.
  ASSERT_NE(a.second, 0u);
  ASSERT_NE(b.second, 0u);
  EXPECT_EQ(a.filter_id, ids_["fOne"]);
  bool named = false;
  for (const auto& r : filt_rows(filt_list_id::static_list)) {
    char want[64];
    // The name is made of the policy filter's name and the low 32 bits of the handle in hex.
    std::snprintf(want, sizeof want, "proxy:fOne(#%x)", uint32_t(a.second));
    named |= r.name == want && r.action == FILT_APPLY;
  }
  EXPECT_TRUE(named);
  EXPECT_EQ(filt_get_rule_by_handle(a), rule_);
  // A filter without a rule reads as rule 0, which is what makes its bundle request fail later on.
  EXPECT_EQ(filt_get_rule_by_handle(b), 0u);

  // Lookups: the proxy filter's selectors, and the filter enclosing a flow (only the one with a rule is on the
  // APPLY list; policy filters never are).
  SelectorRecord peer, local;
  // Direction 1 gives the flow as it was created: the peer is the remote address and port, each as
  // a range of one value.
  ASSERT_TRUE(filt_get_dynamic_filter_selectors(a, peer, local, 1));
  ASSERT_EQ(peer.ip.size(), 1u);
  EXPECT_EQ(peer.ip[0].min_addr, 0x0A010009u);
  EXPECT_EQ(peer.ip[0].max_addr, 0x0A010009u);
  EXPECT_EQ(peer.protocol, (std::vector<uint8_t>{6}));
  ASSERT_EQ(peer.port.size(), 1u);
  EXPECT_EQ(peer.port[0].min_port, 80);
  EXPECT_EQ(local.port[0].max_port, 40001);
  EXPECT_FALSE(filt_get_dynamic_filter_selectors({ids_["fOne"], 0, 0x7777777}, peer, local, 1));
  auto ts = [](uint32_t address, uint16_t port) {
    IkeTrafficSelector t;
    std::memset(&t, 0, sizeof t);
    t.kind = 1;
    t.protocol = 6;
    t.first = t.second = address;
    t.ports.low = t.ports.high = port;
    return t;
  };
  struct Enclosing {
    uint16_t local_port, remote_port;
    // Only the first flow has an enclosing filter: port 40002 belongs to the filter without a
    // rule, and remote port 81 to no filter at all.
    lpsadb_filter_ref want;
  } enclosing[] = {{40001, 80, a}, {40002, 80, {}}, {40001, 81, {}}};
  for (const auto& e : enclosing)
    EXPECT_EQ(filt_find_filter_enclosing(ts(0xC0A80002, e.local_port), ts(0x0A010009, e.remote_port)), e.want)
        << e.local_port << " " << e.remote_port;

  // A bundle request on the proxy filter takes its rule; one on the filter without a rule ends in a drop bundle.
  reset_marks();
  ASSERT_TRUE(request(a.second, kRemoteTcp, kLocalTcp));
  ASSERT_TRUE(vt_test::waitUntil([&] { return requests() == 1; }));
  {
    std::lock_guard lock(g_mu);
    EXPECT_EQ(g_requests[0].filter, a);
    // The proxy filter's own rule is used, although the same handle leads back to fOne.
    EXPECT_EQ(g_requests[0].rule, rule_);
  }
  // The failure's message goes under the filter's owner reference, whose level writes it in verbose mode.
  ZOZIDUV::server.LOG.VERBOSE_MODE_ON.set(true);
  ASSERT_TRUE(request(b.second, kRemoteTcp, kLocalTcp));
  ASSERT_TRUE(wait_pushes(1));
  const auto failed = logged_as(431);
  ASSERT_EQ(failed.size(), 1u) << ::testing::PrintToString(logged());
  EXPECT_NE(failed[0].find("invalid id (proxy)"), std::string::npos) << failed[0];
  ZOZIDUV::server.LOG.VERBOSE_MODE_ON.set(false);

  // Released 2 s apart, both go at the first one's time.
  reset_marks();
  // Taken before the first release, so that the times below count from there.
  const auto t0 = Clock::now();
  filt_proxy_filter_set_expiry(a);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  filt_proxy_filter_set_expiry(b);
  EXPECT_EQ(filt_proxy_expiry_count(), 2u);
  // Returns when both kills have been seen or the limit has passed; the size check that follows
  // tells which.
  watch_kills({a.second, b.second});
  const auto times = kill_times({a.second, b.second});
  ASSERT_EQ(times.size(), 2u);
  for (const auto& t : times) {
    const double s = std::chrono::duration<double>(t - t0).count();
    // The lower bound shows that the filter outlives its release for a while, the upper one that
    // the second filter does not start a wait of its own in full. It leaves room for polling and
    // timer steps.
    EXPECT_GE(s, 4.0);
    EXPECT_LE(s, 6.5);
  }
  EXPECT_TRUE(vt_test::waitUntil([&] { return filt_proxy_expiry_count() == 0; }));
  // Unknown or repeated releases change nothing.
  filt_proxy_filter_set_expiry(a);
  EXPECT_EQ(filt_proxy_expiry_count(), 0u);
}

// A proxy filter whose withdrawal waits for a report the engine has not sent yet does not hold back the expiry of
// one released after it: the second filter's kill reaches the engine while the first is still waiting.
TEST_F(FlowFilterTest, AWaitingProxyWithdrawalDoesNotHoldLaterExpiries) {
  // Both filters have a rule and differ in their local port, so the only difference in what
  // follows is the order of release.
  const lpsadb_filter_ref a =
      filt_create_proxy_filter({ids_["fOne"], 0, 0}, rule_, 0xC0A80002, 40003, 0x0A010009, 80, 0);
  const lpsadb_filter_ref b =
      filt_create_proxy_filter({ids_["fOne"], 0, 0}, rule_, 0xC0A80002, 40004, 0x0A010009, 80, 0);
  ASSERT_NE(a.second, 0u);
  ASSERT_NE(b.second, 0u);
  // The double no longer reports destroyed filters, so a withdrawal has to wait until its limit or
  // until the test sends the report itself.
  dbl_->set_filter_reports(false);
  const auto limit = filt_db().withdraw_limit;
  // Much longer than the 10-second waits below, so the second kill cannot be explained by the
  // first withdrawal having given up.
  filt_db().withdraw_limit = std::chrono::seconds(30);
  // Goes through all recorded calls, without the mark: the handle alone picks out the right kill.
  auto killed = [&](uint64_t handle) {
    for (const auto& c : dbl_->calls())
      if (c.method == "sfilt_kill_by_handle_wrapper" && u64(c.payload, 0) == handle) return true;
    return false;
  };
  filt_proxy_filter_set_expiry(a);
  // The second release comes only once the first withdrawal has sent its kill and is waiting for
  // the report.
  ASSERT_TRUE(vt_test::waitUntil([&] { return killed(a.second); }, std::chrono::seconds(10)));
  filt_proxy_filter_set_expiry(b);
  ASSERT_TRUE(vt_test::waitUntil([&] { return killed(b.second); }, std::chrono::seconds(10)));
  // Both are still counted as deleted but not yet confirmed, which proves that the first one was
  // waiting when the second was killed.
  EXPECT_EQ(filt_get_counts().deleted, 2u);
  // The engine's reports end both waits and the filters leave the tables.
  for (uint64_t h : {a.second, b.second}) ASSERT_TRUE(dbl_->inject("fwrap", "sfilt_destroyed_wrapper", le64(h)));
  EXPECT_TRUE(vt_test::waitUntil([] { return filt_get_counts().deleted == 0; }, std::chrono::seconds(10)));
  // The limit belongs to the shared filter database rather than to this fixture, so it is put back
  // by hand, and so is the double's reporting.
  filt_db().withdraw_limit = limit;
  dbl_->set_filter_reports(true);
  for (const auto& r : filt_rows(filt_list_id::static_list)) EXPECT_EQ(r.name.find("proxy:"), std::string::npos);
}

}  // namespace
