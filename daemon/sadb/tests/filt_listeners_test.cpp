// Bridge modules 4 and 17 over the filter database, against the packet engine's double: list cursors per session,
// details by key and by index path, statistics, deleting a dynamic filter, the SNMP table, and refused payloads
// that change nothing.
#include <engine_double.h>
#include "../src/filt_db.h"
#include <sadb/filtdb_core.h>
#include <sadb/filtdb_dynamic.h>
#include <sadb/filtdb_listeners.h>
#include <sadb/filtdb_policy.h>

#include <bridge/command_stream.h>
#include <gtest/gtest.h>
#include <kernel_link/kcall_callbacks.h>
#include <kernel_link/kcall_stubs.h>
#include <sys/stat.h>
#include <vt_test/filt_autopass.h>
#include <vt_test/depth.h>
#include <vt_test/wait.h>

#include <cstdio>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <random>
#include <set>
#include <thread>
#include <span>

#include <wire/hex.h>

namespace {

using kernel_link_test::EngineDouble;
using Bytes = std::vector<uint8_t>;

std::string hex(const void* data, size_t n) {
  return wire::to_hex(std::span<const uint8_t>(static_cast<const uint8_t*>(data), n));
}

Bytes le64(uint64_t v) {
  Bytes b;
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
  return b;
}

std::string key_bytes(uint64_t handle, uint8_t dynamic) {
  std::string s;
  CommandStreamOut out(s);
  out.writeU64(handle);
  out.writeU8(dynamic);
  for (int i = 0; i < 7; ++i) out.writeU8(0);
  return s;
}

std::string words(std::initializer_list<uint32_t> values) {
  std::string s;
  CommandStreamOut out(s);
  for (uint32_t v : values) out.writeU32(v);
  return s;
}

// A key as "handle/dynamic", names for the known ones.
struct Key {
  uint64_t handle = 0;
  uint8_t dynamic = 0;
  bool operator==(const Key&) const = default;
};

// The details record, decoded from the wire format.
struct Details {
  Key parent;
  std::string name;
  uint32_t action = 0, level = 0, flags = 0;
  std::string comment;
  std::vector<std::string> blocks;  // six, each the hex of its entries
  bool counters = false;
  std::string counter_hex;
  std::string procs;
  int32_t id = 0;
  size_t rest = 0;
};

Key read_key(CommandStreamIn& in) {
  Key k;
  k.handle = in.readU64();
  k.dynamic = in.readU8();
  for (int i = 0; i < 7; ++i)
    if (in.readU8() != 0) ADD_FAILURE() << "key padding not zero";
  return k;
}

Details read_details(CommandStreamIn& in, bool brief) {
  Details d;
  d.parent = read_key(in);
  if (!brief) {
    d.name = in.readString();
    d.action = in.readU32();
    d.level = in.readU32();
    d.flags = in.readU32();
    d.comment = in.readString();
    EXPECT_EQ(in.readU8(), 0) << "entry format";
    for (int i = 0; i < 6; ++i) {
      const std::string b = in.readString();
      EXPECT_EQ(b.size() % 16, 0u);
      d.blocks.push_back(hex(b.data(), b.size()));
    }
  }
  d.counters = in.readU8() == 1;
  if (d.counters) {
    std::string c(80, '\0');
    for (char& ch : c) ch = char(in.readU8());
    d.counter_hex = hex(c.data(), c.size());
  }
  if (!brief) d.procs = in.readString();
  d.id = in.readI32();
  d.rest = in.remaining();
  return d;
}

std::vector<Key> read_keys(CommandStreamIn& in) {
  std::vector<Key> keys(in.readU32());
  for (Key& k : keys) k = read_key(in);
  return keys;
}

// Grants every guarded command without touching the session (the real refusal answers on the session's socket,
// which the bridge test covers).
class GrantAll : public CommandListener {
public:
  GrantAll() : CommandListener(MODULE_ADMIN_AUTH) {}
  bool handleCommand(BridgeSession*, uint32_t, const std::string&, std::string&) override { return true; }
};

LPCFG::cfg_filter_t compiled(const std::string& name, uint32_t id, uint32_t action, bool rules = false) {
  LPCFG::cfg_filter_t f(name);
  f.id = id;
  f.action = action;
  f.has_rules = rules;
  SelectorRecord r;
  r.ip.push_back(NetRange{0x0A000000u + id, 0x0A000000u + id});
  r.protocol = {17};
  f.peer = {r};
  f.comment = "# " + name;
  return f;
}

// An SNMP row: its index, end flag 0, the column block.
std::string row_of(uint32_t index, const std::string& block) {
  std::string s;
  CommandStreamOut out(s);
  out.writeU32(index);
  out.writeU8(0);
  return s + block;
}

// Fake session identities: the listeners only use them as keys (and the granting authoriser ignores them).
BridgeSession* session(uintptr_t n) { return reinterpret_cast<BridgeSession*>(0x1000 * n); }

class FiltListenersTest : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/filtlistenXXXXXX";
    dir_ = mkdtemp(tmpl);
    mkdir((dir_ + "/dev").c_str(), 0700);
    dbl_ = std::make_unique<EngineDouble>(dir_ + "/dev/SIEVEDRV");
    dbl_->set_filter_reports(true);
    ASSERT_TRUE(dbl_->start());
    kernel_link::KcallBindings b;
    b.sfilt_destroyed = filt_on_static_destroyed;
    filt_fill_dynamic_bindings(b);
    kernel_link::kcall_set_bindings(b);
    uint32_t error = 0;
    ASSERT_TRUE(kernel_link::kcall_init_at(dir_ + "/dev/SIEVEDRV", nullptr, &error)) << error;
    ASSERT_TRUE(filtdb_module_init(vt_test::filt_autopass()));
    ASSERT_NE(filt_monitor_listener(), nullptr);
    ASSERT_NE(filt_snmp_listener(), nullptr);
    vt_test::filt_autopass().set([](auto&, auto&) { return false; }, [](auto&, auto&, auto&, auto&) { return false; });
    // Static filters "ddp drop all", "ddp pass boot clnt", "ddp pass boot serv"; then the policy a, b, c replaces
    // them; then "autopass dns" as the one static filter.
    dbl_->set_reply("ldef", "ldef_get_wrapper", {1, 0, 0, 0});
    ASSERT_TRUE(filt_apply_default_policy());
    a_ = compiled("a", 11, 1);
    b_ = compiled("b", 12, 2, true);
    c_ = compiled("c", 13, 77);
    ASSERT_EQ(filt_push_policy_filters({&a_, &b_, &c_}), 1u);
    filt_reload_from_policy();
    ASSERT_TRUE(filt_open_autopass_dns(2));
    ASSERT_TRUE(dbl_->wait_for([] { return filt_get_counts().deleted == 0; }));
    for (const auto& r : filt_rows(filt_list_id::policy)) handles_[r.name] = r.handle;
    for (const auto& r : filt_rows(filt_list_id::static_list)) handles_[r.name] = r.handle;
    ASSERT_EQ(handles_.size(), 4u);
  }
  void TearDown() override {
    {
      // Dynamic filters a test left behind go with their expiry (the engine reports no other end for them).
      std::vector<uint64_t> left;
      {
        auto& db = filt_db();
        std::shared_lock table(db.table_lock);
        for (const auto& [k, f] : db.index)
          if (k.dynamic) left.push_back(k.handle);
      }
      for (uint64_t h : left) filt_on_dynamic_expired(h);
    }
    filtdb_module_fini();
    EXPECT_EQ(filt_monitor_listener(), nullptr);
    for (int32_t id : {-3, -4, -5, -6}) filt_withdraw_static(filt_base(id));
    vt_test::filt_autopass().set(nullptr, nullptr);
    kernel_link::kcall_fini();
    kernel_link::kcall_set_bindings({});
    dbl_.reset();
    std::filesystem::remove_all(dir_);
  }

  Bytes dynamic_info(uint64_t handle, uint64_t parent, bool parent_static, uint8_t action, uint32_t flags = 0) {
    Bytes p;
    for (int i = 0; i < 4; ++i) p.push_back(uint8_t(flags >> (8 * i)));
    p.push_back(action);
    p.push_back(3);
    for (uint8_t b : {0x2C, 0x01, 0x00, 0x00}) p.push_back(b);  // 300 seconds left
    const Bytes h = le64(handle), q = le64(parent);
    p.insert(p.end(), h.begin(), h.end());
    p.insert(p.end(), q.begin(), q.end());
    for (int i = 0; i < 64; ++i) p.push_back(uint8_t(i));
    p.push_back(parent_static ? 1 : 0);
    return p;
  }
  void add_dynamic(uint64_t handle, uint64_t parent, bool parent_static, uint8_t action, uint32_t flags = 0) {
    const size_t before = filt_get_counts().index;
    ASSERT_TRUE(
        dbl_->inject("fwrap", "dfilt_info_wrapper", dynamic_info(handle, parent, parent_static, action, flags)));
    ASSERT_TRUE(vt_test::waitUntil([&] { return filt_get_counts().index == before + 1; }));
  }
  void expire_dynamic(uint64_t handle) {
    const size_t before = filt_get_counts().index;
    ASSERT_TRUE(dbl_->inject("fwrap", "dfilt_expired_wrapper", le64(handle)));
    ASSERT_TRUE(vt_test::waitUntil([&] { return filt_get_counts().index == before - 1; }));
  }

  // Module 4 or 17; nullopt for a false answer.
  std::optional<std::string> monitor(BridgeSession* s, uint32_t code, const std::string& payload = {}) {
    std::string reply;
    if (!filt_monitor_listener()->handleCommand(s, code, payload, reply)) return std::nullopt;
    return reply;
  }
  std::optional<std::string> snmp(uint32_t code, const std::string& payload = {}) {
    std::string reply;
    if (!filt_snmp_listener()->handleCommand(session(1), code, payload, reply)) return std::nullopt;
    return reply;
  }
  std::pair<std::vector<Key>, std::vector<Key>> list(BridgeSession* s) {
    const auto reply = monitor(s, 1);
    EXPECT_TRUE(reply);
    if (!reply) return {};
    CommandStreamIn in(*reply);
    auto added = read_keys(in);
    auto removed = read_keys(in);
    EXPECT_EQ(in.remaining(), 0u);
    return {added, removed};
  }
  Key key(const std::string& name) { return {handles_.at(name), 0}; }

  std::string dir_;
  std::unique_ptr<EngineDouble> dbl_;
  LPCFG::cfg_filter_t a_{"a"}, b_{"b"}, c_{"c"};
  std::map<std::string, uint64_t> handles_;
};

using Keys = std::vector<Key>;

TEST_F(FiltListenersTest, ListsCarryEachSessionsIndexChanges) {
  add_dynamic(0xD001, handles_["c"], true, FILT_APPLY);
  // First list: static, policy (first filter first), deleted, dynamic; nothing removed.
  const Keys all = {key("autopass dns"), key("a"), key("b"), key("c"), {0xD001, 1}};
  EXPECT_EQ(list(session(1)), std::make_pair(all, Keys{}));
  EXPECT_EQ(monitor(session(1), 1), words({0, 0})) << "an immediate second list is two zero counts";

  // Added since: in event order; a second session starts with everything.
  add_dynamic(0xD002, 0xD001, false, FILT_APPLY);
  add_dynamic(0xD003, handles_["a"], true, FILT_PASS, FILT_DYNAMIC_UNBOUND);
  Keys all2 = all;
  all2.push_back({0xD002, 1});
  all2.push_back({0xD003, 1});
  EXPECT_EQ(list(session(2)), std::make_pair(all2, Keys{}));
  EXPECT_EQ(list(session(1)), std::make_pair(Keys{{0xD002, 1}, {0xD003, 1}}, Keys{}));

  // Added and gone between two lists: neither list shows it. Seen, then gone and back: nothing either.
  add_dynamic(0xD004, handles_["a"], true, FILT_PASS);
  expire_dynamic(0xD004);
  filt_kill_autopass_dns();
  ASSERT_TRUE(filt_open_autopass_dns(1));
  EXPECT_EQ(list(session(1)), std::make_pair(Keys{}, Keys{}));
  // Session 2 never listed in between: the same.
  EXPECT_EQ(list(session(2)), std::make_pair(Keys{}, Keys{}));

  // A withdrawn filter is removed only when the engine reports it destroyed.
  dbl_->set_filter_reports(false);
  std::thread withdraw([] { filt_kill_autopass_dns(); });
  ASSERT_TRUE(vt_test::waitUntil([] { return filt_get_counts().deleted == 1; }));
  EXPECT_EQ(list(session(1)), std::make_pair(Keys{}, Keys{}));
  // Meanwhile it is listed among the deleted filters of a new session.
  const Keys with_deleted = {key("a"), key("b"), key("c"), key("autopass dns"), {0xD001, 1}, {0xD002, 1}, {0xD003, 1}};
  EXPECT_EQ(list(session(3)).first, with_deleted);
  ASSERT_TRUE(dbl_->inject("fwrap", "sfilt_destroyed_wrapper", le64(handles_["autopass dns"])));
  withdraw.join();
  dbl_->set_filter_reports(true);
  EXPECT_EQ(list(session(1)), std::make_pair(Keys{}, Keys{key("autopass dns")}));
  expire_dynamic(0xD002);
  EXPECT_EQ(list(session(1)), std::make_pair(Keys{}, Keys{{0xD002, 1}}));
  EXPECT_EQ(list(session(2)), std::make_pair(Keys{}, Keys{key("autopass dns"), {0xD002, 1}}));

  // An ended session's cursor goes; a later session under the same identity starts over.
  EXPECT_EQ(filt_monitor_listener()->cursorCount(), 3u);
  filt_monitor_listener()->onSessionEnded(session(2));
  EXPECT_EQ(filt_monitor_listener()->cursorCount(), 2u);
  EXPECT_EQ(list(session(2)).first.size(), 5u);
}

TEST_F(FiltListenersTest, DetailsByKeyAndByIndexPath) {
  add_dynamic(0xD001, handles_["c"], true, FILT_APPLY, 0x40);
  add_dynamic(0xD002, handles_["c"], true, FILT_PASS);
  add_dynamic(0xD003, 0xD002, false, FILT_DROP);
  Bytes counters(80);
  for (size_t i = 0; i < counters.size(); ++i) counters[i] = uint8_t(0x80 + i);
  dbl_->set_reply("filt_stat", "sfilt_stat_get_wrapper", counters);
  Bytes dcounters(80, 0x5A);
  dbl_->set_reply("filt_stat", "dfilt_stat_get_wrapper", dcounters);
  const std::string kStaticCounters = hex(counters.data(), 80), kDynamicCounters = hex(dcounters.data(), 80);

  const std::string any = "0000000000000000ffffffffffffffff";
  auto entry = [](uint8_t first) {
    std::string s;
    for (int i = 0; i < 16; ++i) s += hex(std::vector<uint8_t>{uint8_t(first + i)}.data(), 1);
    return s;
  };
  const std::string dns53udp = "0000000035000011ffffffff35000011";
  struct Case {
    const char* name;
    uint32_t code;
    std::string payload;
    Key key;  // the key code 3 answers with
    bool brief;
    // Expected fields of the full record, or of the brief one.
    Key parent;
    std::string fname;
    uint32_t action, level, flags;
    std::string comment;
    std::vector<std::string> blocks;
    std::string counters;
    int32_t id;
  };
  const Key c = key("c"), a = key("a"), dns = key("autopass dns");
  const std::vector<std::string> no_blocks(6);
  const std::vector<Case> cases = {
      {"static by key",
       2,
       key_bytes(dns.handle, 0),
       {},
       false,
       {},
       "autopass dns",
       FILT_PASS,
       2,
       FILT_F_SYSTEM,
       "",
       {},
       kStaticCounters,
       -5},
      {"policy by key, brief flag 0",
       2,
       key_bytes(a.handle, 0) + words({0}),
       {},
       false,
       {},
       "a",
       FILT_PASS,
       0,
       0,
       "# a",
       {any, "", "",
        "0b00000a00000011"
        "0b00000affffff11",
        "", ""},
       kStaticCounters,
       3},
      {"dynamic by key",
       2,
       key_bytes(0xD001, 1),
       {},
       false,
       {c.handle, 0},
       "#d001",
       FILT_APPLY,
       3,
       0x40,
       "",
       {entry(32) + entry(0), "", "", entry(48) + entry(16), "", ""},
       kDynamicCounters,
       -16},
      {"static brief",
       2,
       key_bytes(dns.handle, 0) + words({1}),
       {},
       true,
       {},
       "",
       0,
       0,
       0,
       "",
       {},
       kStaticCounters,
       -5},
      {"path [S]: the first policy filter",
       3,
       words({1, 1}),
       a,
       false,
       {},
       "a",
       FILT_PASS,
       0,
       0,
       "# a",
       {any, "", "",
        "0b00000a00000011"
        "0b00000affffff11",
        "", ""},
       kStaticCounters,
       3},
      {"path [c, 1]: its second dynamic child",
       3,
       words({2, 3, 1}),
       {0xD002, 1},
       false,
       {c.handle, 0},
       "#d002",
       FILT_PASS,
       3,
       0,
       "",
       {entry(32) + entry(0), "", "", entry(48) + entry(16), "", ""},
       kDynamicCounters,
       -16},
      {"path [c, 1, 0] brief",
       3,
       words({3, 3, 1, 0}) + words({7}),
       {0xD003, 1},
       true,
       {0xD002, 1},
       "",
       0,
       0,
       0,
       "",
       {},
       kDynamicCounters,
       -16},
      {"path to a dynamic filter directly",
       3,
       words({1, 4}),
       {0xD001, 1},
       false,
       {c.handle, 0},
       "#d001",
       FILT_APPLY,
       3,
       0x40,
       "",
       {entry(32) + entry(0), "", "", entry(48) + entry(16), "", ""},
       kDynamicCounters,
       -16},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    const auto reply = monitor(session(1), t.code, t.payload);
    ASSERT_TRUE(reply);
    CommandStreamIn in(*reply);
    if (t.code == 3) {
      EXPECT_EQ(read_key(in), t.key);
    }
    const Details d = read_details(in, t.brief);
    EXPECT_EQ(d.rest, 0u);
    EXPECT_EQ(d.parent, t.parent);
    EXPECT_TRUE(d.counters);
    EXPECT_EQ(d.counter_hex, t.counters);
    EXPECT_EQ(d.id, t.id);
    if (t.brief) continue;
    EXPECT_EQ(d.name, t.fname);
    EXPECT_EQ(d.action, t.action);
    EXPECT_EQ(d.level, t.level);
    EXPECT_EQ(d.flags, t.flags);
    EXPECT_EQ(d.comment, t.comment);
    if (!t.blocks.empty()) {
      EXPECT_EQ(d.blocks, t.blocks);
    }
    EXPECT_EQ(d.procs, "");
  }
  // The DNS filter's sides: two peer entries (port 53 over UDP and TCP), two local ones (any port).
  {
    const auto reply = monitor(session(1), 2, key_bytes(dns.handle, 0));
    ASSERT_TRUE(reply);
    CommandStreamIn in(*reply);
    const Details d = read_details(in, false);
    ASSERT_EQ(d.blocks.size(), 6u);
    EXPECT_EQ(d.blocks[0].size(), 64u);
    EXPECT_EQ(d.blocks[3].substr(0, 32), dns53udp);
    EXPECT_EQ(d.blocks[3].size(), 64u);
  }
  // A counter read the engine refuses leaves zeros.
  dbl_->refuse_method("filt_stat", "sfilt_stat_get_wrapper");
  {
    const auto reply = monitor(session(1), 2, key_bytes(dns.handle, 0) + words({1}));
    ASSERT_TRUE(reply);
    CommandStreamIn in(*reply);
    EXPECT_EQ(read_details(in, true).counter_hex, std::string(160, '0'));
  }

  // False: unknown keys and paths, a key whose flag is wrong, malformed payloads.
  struct Bad {
    const char* name;
    uint32_t code;
    std::string payload;
  };
  std::vector<Bad> bad = {
      {"unknown key", 2, key_bytes(0x7777, 0)},
      {"static handle flagged dynamic", 2, key_bytes(dns.handle, 1)},
      {"dynamic handle flagged static", 2, key_bytes(0xD001, 0)},
      {"short key", 2, key_bytes(dns.handle, 0).substr(0, 15)},
      {"empty path", 3, words({0})},
      {"path beyond the lists", 3, words({1, 7})},
      {"no such child", 3, words({2, 3, 2})},
      {"child of a filter without children", 3, words({2, 0, 0})},
      {"count larger than the list", 3, words({3, 1, 1})},
      {"count far beyond the payload", 3, words({0xFFFFFFFF, 1})},
      {"cut brief flag", 3, words({1, 1}) + std::string(2, '\0')},
      {"unknown code 0", 0, ""},
      {"unknown code 7", 7, ""},
  };
  for (size_t n = 17; n <= 19; ++n)
    bad.push_back({"key with 1-3 extra bytes", 2, key_bytes(dns.handle, 0) + std::string(n - 16, '\0')});
  for (const auto& t : bad) {
    SCOPED_TRACE(t.name);
    EXPECT_FALSE(monitor(session(1), t.code, t.payload));
  }

  // Parents that name each other: a path may go round the loop, but never deeper than there are dynamic filters.
  add_dynamic(0xD005, 0xD006, false, FILT_APPLY);
  add_dynamic(0xD006, 0xD005, false, FILT_APPLY);
  auto found = [&](const std::string& payload) -> std::optional<Key> {
    const auto reply = monitor(session(1), 3, payload);
    if (!reply) return std::nullopt;
    CommandStreamIn in(*reply);
    return read_key(in);
  };
  EXPECT_EQ(found(words({2, 7, 0})), (Key{0xD006, 1}));
  EXPECT_EQ(found(words({6, 7, 0, 0, 0, 0, 0})), (Key{0xD006, 1}));
  EXPECT_EQ(found(words({7, 7, 0, 0, 0, 0, 0, 0})), std::nullopt);
  EXPECT_EQ(snmp(31, words({6, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF})), row_of(7, words({4, 7})));
  EXPECT_EQ(snmp(31, words({6, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF})),
            words({0}) + std::string(1, '\1'));
  expire_dynamic(0xD005);
  expire_dynamic(0xD006);
}

TEST_F(FiltListenersTest, StatisticsAndDeletingADynamicFilter) {
  add_dynamic(0xD001, handles_["c"], true, FILT_APPLY);
  add_dynamic(0xD002, handles_["c"], true, FILT_PASS);
  auto stats = [&] {
    const auto reply = monitor(session(1), 4);
    EXPECT_TRUE(reply);
    std::vector<uint64_t> v;
    if (!reply) return v;
    EXPECT_EQ(reply->size(), 32u);
    CommandStreamIn in(*reply);
    for (int i = 0; i < 4; ++i) v.push_back(in.readU64());
    return v;
  };
  EXPECT_EQ(stats(), (std::vector<uint64_t>{1, 3, 2, 0}));

  // Hash-cache statistics: the engine's record, or zeros.
  EXPECT_EQ(monitor(session(1), 5), std::string(120, '\0'));
  dbl_->set_reply("filt_stat", "filth_stats_get_wrapper", Bytes(120, 7));
  EXPECT_EQ(monitor(session(1), 5), std::string(120, '\7'));

  // Without an authoriser nobody may delete.
  const size_t mark = dbl_->calls().size();
  EXPECT_FALSE(monitor(session(1), 6, key_bytes(0xD001, 1)));
  EXPECT_EQ(stats(), (std::vector<uint64_t>{1, 3, 2, 0}));
  GrantAll grant;
  AddCommandListener(&grant);
  // Not a live dynamic filter: nothing changes.
  for (const std::string& k :
       {key_bytes(handles_["c"], 0), key_bytes(0x7777, 1), key_bytes(0xD001, 0), key_bytes(0xD001, 1).substr(0, 12)}) {
    EXPECT_FALSE(monitor(session(1), 6, k));
    EXPECT_EQ(stats(), (std::vector<uint64_t>{1, 3, 2, 0}));
  }
  // A dynamic filter: retired to the deleted list at once, killed in the engine, removed at its expiry.
  list(session(1));
  EXPECT_EQ(monitor(session(1), 6, key_bytes(0xD001, 1)), std::string());
  EXPECT_EQ(stats(), (std::vector<uint64_t>{1, 3, 1, 1}));
  EXPECT_FALSE(monitor(session(1), 6, key_bytes(0xD001, 1))) << "already retired";
  DelCommandListener(&grant);
  uint64_t killed = 0;
  for (size_t i = mark; i < dbl_->calls().size(); ++i) {
    const auto c = dbl_->calls()[i];
    if (c.method == "dfilt_kill_by_handle_request_wrapper") {
      EXPECT_EQ(killed, 0u);
      std::memcpy(&killed, c.payload.data(), 8);
    }
  }
  EXPECT_EQ(killed, 0xD001u);
  {
    const auto reply = monitor(session(1), 2, key_bytes(0xD001, 1) + words({1}));
    ASSERT_TRUE(reply);
    CommandStreamIn in(*reply);
    EXPECT_FALSE(read_details(in, true).counters) << "a retired filter has no counters";
  }
  EXPECT_EQ(list(session(1)), std::make_pair(Keys{}, Keys{}));
  expire_dynamic(0xD001);
  EXPECT_EQ(stats(), (std::vector<uint64_t>{1, 3, 1, 0}));
  EXPECT_EQ(list(session(1)), std::make_pair(Keys{}, Keys{{0xD001, 1}}));
}

TEST_F(FiltListenersTest, SnmpTableRows) {
  add_dynamic(0xD001, handles_["c"], true, FILT_APPLY);
  Bytes counters(80);
  for (size_t i = 0; i < 10; ++i) counters[8 * i] = uint8_t(i + 1);
  dbl_->set_reply("filt_stat", "sfilt_stat_get_wrapper", counters);
  EXPECT_EQ(snmp(39), words({1}));
  EXPECT_EQ(snmp(40), words({3}));
  EXPECT_EQ(snmp(41), words({1}));
  auto row = [](uint32_t index, const std::string& block) {
    std::string s = words({index});
    s += '\0';
    return s + block;
  };
  auto u64block = [](uint64_t v) {
    std::string s;
    CommandStreamOut out(s);
    out.writeU32(8);
    out.writeU64(v);
    return s;
  };
  const std::string end = words({0}) + std::string(1, '\1');
  struct Case {
    uint32_t code;
    std::string payload;
    std::optional<std::string> reply;
  };
  const std::string lp_a = words({1}) + "a";
  const std::vector<Case> cases = {
      {31, words({0xFFFFFFFF}), row(0, words({4, 0}))},
      {31, words({0}), row(1, words({4, 1}))},
      {32, words({0xFFFFFFFF}), row(0, words({12}) + "autopass dns")},
      {32, words({0}), row(1, lp_a)},
      {32, words({3}), row(4, words({0}))},  // the dynamic filter has no name
      {33, words({0}), row(1, u64block(2))},
      {34, words({0}), row(1, u64block(1))},
      {35, words({0}), row(1, u64block(4))},
      {36, words({0}), row(1, u64block(3))},
      {37, words({0}), row(1, u64block(6))},
      {38, words({0}), row(1, u64block(5))},
      {31, words({2, 0xFFFFFFFF}), row(3, words({4, 3}))},  // c's first dynamic child
      {31, words({4}), end},                                // beyond the last row
      {99, words({4}), end},                                // the end whatever the code
      {30, words({0}), std::nullopt},
      {99, words({0}), std::nullopt},
      {31, std::string(), std::nullopt},
      {31, std::string(5, '\0'), std::nullopt},
      {31, std::string(3, '\0'), std::nullopt},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.code);
    SCOPED_TRACE(hex(t.payload.data(), t.payload.size()));
    EXPECT_EQ(snmp(t.code, t.payload), t.reply);
  }
  // A withdrawn filter reads zero counters.
  dbl_->set_filter_reports(false);
  std::thread withdraw([] { filt_kill_autopass_dns(); });
  ASSERT_TRUE(vt_test::waitUntil([] { return filt_get_counts().deleted == 1; }));
  EXPECT_EQ(snmp(34, words({2})), row(3, u64block(0)));  // the deleted list follows the policy list
  ASSERT_TRUE(dbl_->inject("fwrap", "sfilt_destroyed_wrapper", le64(handles_["autopass dns"])));
  withdraw.join();
  dbl_->set_filter_reports(true);
}

// Random payloads on every code: a refused request leaves the tables as they were and the session's next list
// shows nothing new.
TEST_F(FiltListenersTest, RefusedPayloadsChangeNothing) {
  add_dynamic(0xD001, handles_["c"], true, FILT_APPLY);
  add_dynamic(0xD002, 0xD001, false, FILT_APPLY);
  GrantAll grant;
  AddCommandListener(&grant);
  list(session(1));
  std::mt19937 rng(4711);
  const size_t n = vt_test::cases(4000, 200);
  auto snapshot = [] {
    const auto c = filt_get_counts();
    return std::vector<size_t>{c.static_count, c.policy, c.dynamic, c.deleted, c.index};
  };
  const auto before = snapshot();
  size_t refused = 0;
  for (size_t i = 0; i < n; ++i) {
    std::string payload(rng() % 28, '\0');
    for (char& ch : payload) ch = char(rng() % 4 == 0 ? rng() : rng() % 5);
    const bool snmp_module = rng() % 2;
    uint32_t code = snmp_module ? 29 + rng() % 14 : rng() % 8;
    if (code == 6) payload = payload.substr(0, rng() % 16);  // a short key only: never a valid delete
    std::string reply;
    const bool ok = snmp_module ? filt_snmp_listener()->handleCommand(session(2), code, payload, reply)
                                : filt_monitor_listener()->handleCommand(session(2), code, payload, reply);
    if (!ok) ++refused;
    ASSERT_EQ(snapshot(), before) << code << " " << hex(payload.data(), payload.size());
  }
  DelCommandListener(&grant);
  EXPECT_GT(refused, n / 10);
  EXPECT_EQ(list(session(1)), std::make_pair(Keys{}, Keys{}));
}

// Sessions listing and reading on their own threads while the engine's reader thread adds and expires dynamic
// filters and another session deletes some: every list adds only keys its session lacks and removes only keys it
// holds, and at the end each session holds exactly the index's keys.
TEST_F(FiltListenersTest, ConcurrentSessionsFollowEveryChange) {
  GrantAll grant;
  AddCommandListener(&grant);
  const size_t base = filt_get_counts().index;
  const size_t n = vt_test::cases(3000, 300);
  std::atomic<bool> done{false};
  auto index_keys = [] {
    std::set<std::pair<uint64_t, uint8_t>> keys;
    auto& db = filt_db();
    std::shared_lock table(db.table_lock);
    for (const auto& [k, f] : db.index) keys.insert({k.handle, k.dynamic});
    return keys;
  };
  std::vector<std::set<std::pair<uint64_t, uint8_t>>> views(3);
  auto apply_list = [&](size_t s) {
    std::string reply;
    if (!filt_monitor_listener()->handleCommand(session(s + 1), 1, {}, reply)) return false;
    CommandStreamIn in(reply);
    for (int side = 0; side < 2; ++side)
      for (uint32_t k = in.readU32(); k > 0; --k) {
        const Key key = read_key(in);
        const bool changed =
            side == 0 ? views[s].insert({key.handle, key.dynamic}).second : views[s].erase({key.handle, key.dynamic});
        if (!changed) return false;
      }
    return in.remaining() == 0;
  };
  std::vector<std::thread> threads;
  for (size_t s = 0; s < 3; ++s)
    threads.emplace_back([&, s] {
      std::mt19937 rng{static_cast<uint32_t>(s)};
      while (!done.load()) {
        ASSERT_TRUE(apply_list(s));
        // Details, paths and SNMP columns read the engine's counters as the reports stream in.
        std::string reply;
        filt_monitor_listener()->handleCommand(session(s + 1), 2, key_bytes(0xE000 + rng() % n, 1), reply);
        reply.clear();
        filt_monitor_listener()->handleCommand(session(s + 1), 3, words({2, 3, uint32_t(rng() % 4)}), reply);
        reply.clear();
        filt_snmp_listener()->handleCommand(session(s + 1), 33 + rng() % 6, words({uint32_t(3 + rng() % 8)}), reply);
        reply.clear();
        filt_monitor_listener()->handleCommand(session(s + 1), 4, {}, reply);
      }
    });
  threads.emplace_back([&] {
    std::mt19937 rng(99);
    while (!done.load()) {
      std::string reply;
      filt_monitor_listener()->handleCommand(session(9), 6, key_bytes(0xE000 + rng() % n, 1), reply);
      std::this_thread::yield();
    }
  });
  const uint64_t c = handles_["c"];
  for (size_t i = 0; i < n; ++i) {
    const uint64_t h = 0xE000 + i;
    const bool nested = i % 3 == 1;
    ASSERT_TRUE(dbl_->inject("fwrap", "dfilt_info_wrapper", dynamic_info(h, nested ? h - 1 : c, !nested, FILT_APPLY)));
    if (i >= 8) {
      ASSERT_TRUE(dbl_->inject("fwrap", "dfilt_expired_wrapper", le64(h - 8)));
    }
  }
  for (size_t i = n >= 8 ? n - 8 : 0; i < n; ++i)
    ASSERT_TRUE(dbl_->inject("fwrap", "dfilt_expired_wrapper", le64(0xE000 + i)));
  // The reports arrive in order on one reader: once a last filter shows in the index, every report before it was
  // handled (the count alone can equal the base before the first report is read).
  const uint64_t last = 0xF000;
  ASSERT_TRUE(dbl_->inject("fwrap", "dfilt_info_wrapper", dynamic_info(last, c, true, FILT_APPLY)));
  EXPECT_TRUE(vt_test::waitUntil([&] { return index_keys().count({last, 1}) == 1; }, std::chrono::seconds(60)));
  ASSERT_TRUE(dbl_->inject("fwrap", "dfilt_expired_wrapper", le64(last)));
  EXPECT_TRUE(vt_test::waitUntil([&] { return filt_get_counts().index == base; }, std::chrono::seconds(60)));
  done = true;
  for (auto& t : threads) t.join();
  DelCommandListener(&grant);
  for (size_t s = 0; s < 3; ++s) {
    EXPECT_TRUE(apply_list(s));
    EXPECT_EQ(views[s], index_keys()) << s;
  }
  // The last expiries leave the index before their filters are freed.
  EXPECT_TRUE(vt_test::waitUntil([] { return filt_get_counts().dynamic == 0u && filt_get_counts().deleted == 0u; },
                                 std::chrono::seconds(10)))
      << filt_get_counts().dynamic << " dynamic, " << filt_get_counts().deleted << " deleted";
}

}  // namespace
