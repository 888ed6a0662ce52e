// Modules 3, 18 and 15 over an SA database filled by the test: session polls, bundle details in both forms (and
// no key bytes in them), refused payloads, the SNMP walk and its columns, the statistics text and its rates, and
// the SNMP service listener's version numbers.
#include "sa_info_listener.h"
#include "snmp_listener.h"

#include <bridge/command_stream.h>
#include <gtest/gtest.h>
#include <sadb/sadb_tables.h>
#include <vt_test/depth.h>
#include <vt_test/python.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <thread>

#include "sadb_test_util.h"

namespace {

using sadb_test::insert;
using sadb_test::make_bundle;
using sadb_test::owner_of;

BridgeSession* session(uintptr_t n) { return reinterpret_cast<BridgeSession*>(0x1000 * n); }

std::string u32s(std::initializer_list<uint32_t> values) {
  std::string s;
  CommandStreamOut out(s);
  for (uint32_t v : values) out.writeU32(v);
  return s;
}

std::vector<uint32_t> readIds(CommandStreamIn& in) {
  std::vector<uint32_t> ids;
  in.readList(ids);
  return ids;
}

// Grants every guarded command without touching the session.
class GrantAll : public CommandListener {
public:
  GrantAll() : CommandListener(MODULE_ADMIN_AUTH) { AddCommandListener(this); }
  ~GrantAll() override { DelCommandListener(this); }
  bool handleCommand(BridgeSession*, uint32_t, const std::string&, std::string&) override { return true; }
};

const uint8_t kKeyBytes[8] = {0xA5, 0x5A, 0xC3, 0x3C, 0x96, 0x69, 0xF0, 0x0F};

class SaInfoTest : public ::testing::Test {
protected:
  void SetUp() override {
    sadb_test::reset_tables();
    sa_info_listeners_create();
    info = sa_info_listener();
    ASSERT_NE(info, nullptr);
    // Bundle 5: AH and ESP, tunnel over UDP; bundle 9: ESP and IPcomp, its ESP pair without an outbound SA.
    auto b5 = make_bundle(5, (1u << LPSADB_SLOT_AH) | (1u << LPSADB_SLOT_ESP));
    b5->mode.flags = 0x22;
    b5->mode.local = {0xC0000201, 4500, 17};
    b5->mode.remote = {0xC6336402, 4501, 17};
    b5->selectors.local = {1, 6, {0, 0}, 0x0A000000, 0x0A0000FF, {{0, 65535}}};
    b5->selectors.remote = {1, 0, {0, 0}, 0x0A010000, 0x0A0100FF, {{0, 65535}}};
    b5->selectors.further_remote.push_back({1, 17, {0, 0}, 0x0A020000, 0x0A0200FF, {{53, 53}}});
    b5->ikecfg_address = 0x0A630001;
    b5->ke_text = "MODP2048";
    b5->extra_ke[1].text = "ML-KEM-768";
    b5->filter_name = "filter-a";
    b5->rule_name = "rule-a";
    for (lpsadb_sa_pair* p : {b5->ah, b5->esp}) {
      p->in.flags = LPSADB_SAF_TUNNEL | LPSADB_SAF_UDP_ENCAP;
      p->created = 1700000000;
      p->in.soft_lifetime = 3000;
      p->in.hard_lifetime = 3600;
      p->in.replay_window = 128;
      p->bundle_name = "sa-" + std::to_string(p->pair_id);
      p->in.enc_key = p->out.enc_key = p->in.integ_key = p->out.integ_key = {kKeyBytes, sizeof kKeyBytes};
    }
    b5->esp->alg_text = "AES-CBC-256";
    b5->esp->integ_text = "HMAC-SHA256";
    b5->esp->enc_transform = 12;
    b5->esp->integ_transform = 12;
    b5->ah->integ_transform = 2;
    b5->ah->alg_text = "HMAC-SHA1";  // as bundle creation keeps it
    insert(std::move(b5), owner_of(0x1111));
    auto b9 = make_bundle(9, (1u << LPSADB_SLOT_ESP) | (1u << LPSADB_SLOT_IPCOMP));
    b9->esp->out.sa_index = 0;
    insert(std::move(b9), owner_of(0x2222));
  }
  void TearDown() override {
    sa_info_listeners_destroy();
    sadb_test::reset_tables();
  }

  bool ask(uint32_t command, const std::string& payload, std::string& reply, BridgeSession* s = session(1)) {
    reply.clear();
    return info->handleCommand(s, command, payload, reply);
  }
  // Module 18, asked directly (a second object does not register; the bridge holds the first).
  bool walk(uint32_t code, const std::string& payload, std::string& reply) {
    reply.clear();
    return snmp.handleCommand(session(1), code, payload, reply);
  }
  std::string row(uint32_t index, const std::string& text) {
    std::string s;
    CommandStreamOut out(s);
    out.writeU32(index);
    out.writeU8(0);
    out.writeString(text);
    return s;
  }

  IPsecSAInfoCmdListener* info = nullptr;
  SnmpIPsecSAInfoCmdListener snmp;
};

TEST_F(SaInfoTest, FirstPollListsEveryBundleLaterPollsTheChanges) {
  std::string reply;
  ASSERT_TRUE(ask(14, "", reply));
  CommandStreamIn first(reply);
  EXPECT_EQ(readIds(first), (std::vector<uint32_t>{5, 9}));
  EXPECT_TRUE(readIds(first).empty());
  EXPECT_EQ(first.remaining(), 0u);
  ASSERT_TRUE(ask(14, "ignored", reply));
  EXPECT_EQ(reply, u32s({0, 0}));
  // Only sessions that polled hear of changes; a bundle that came and went shows in both lists.
  info->queueSaAdded(12);
  info->queueSaRemoved(12);
  info->queueSaRemoved(5);
  ASSERT_TRUE(ask(14, "", reply));
  EXPECT_EQ(reply, u32s({1, 12, 2, 12, 5}));
  ASSERT_TRUE(ask(14, "", reply, session(2)));
  EXPECT_EQ(reply, u32s({2, 5, 9, 0}));
  info->onSessionEnded(session(1));
  info->queueSaAdded(13);
  ASSERT_TRUE(ask(14, "", reply, session(1)));
  EXPECT_EQ(reply, u32s({2, 5, 9, 0})) << "an ended session starts again";
  ASSERT_TRUE(ask(14, "", reply, session(2)));
  EXPECT_EQ(reply, u32s({1, 13, 0}));
}

// Bundles made while sessions take their first list: each session has every bundle in that list or in its next
// changes.
TEST_F(SaInfoTest, NoBundleMadeDuringAFirstPollIsMissed) {
  // A long table, so that the first answers take a while to write.
  for (uint32_t id = 1000; id < 6000; ++id) insert(make_bundle(id, 1u << LPSADB_SLOT_ESP), owner_of(0x3333));
  std::atomic<bool> stop{false};
  std::thread creator([&] {
    // As bundle creation does it: entered and told under the lock held exclusively.
    for (uint32_t id = 10000; !stop.load() && id < 40000; ++id) {
      lpsadb_exclusive_guard g;
      lpsadb_lock_exclusive(g);
      lpsadb_index_sa_pair(lpsadb_insert_bundle(make_bundle(id, 1u << LPSADB_SLOT_ESP), owner_of(0x4444))->esp);
      info->queueSaAdded(id);
      g.unlock();
      std::this_thread::yield();
    }
  });
  constexpr uintptr_t kSessions = 4;
  std::vector<std::set<uint32_t>> seen(kSessions);
  std::string reply;
  for (uintptr_t s = 0; s < kSessions; ++s) {
    ASSERT_TRUE(ask(14, "", reply, session(10 + s)));
    CommandStreamIn in(reply);
    for (uint32_t id : readIds(in)) seen[s].insert(id);
  }
  stop = true;
  creator.join();
  std::vector<uint32_t> ids;
  {
    lpsadb_shared_guard g;
    lpsadb_lock_shared(g);
    lpsadb_list_bundle_ids(ids);
  }
  const std::set<uint32_t> all(ids.begin(), ids.end());
  for (uintptr_t s = 0; s < kSessions; ++s) {
    ASSERT_TRUE(ask(14, "", reply, session(10 + s)));
    CommandStreamIn in(reply);
    for (uint32_t id : readIds(in)) EXPECT_TRUE(seen[s].insert(id).second) << "listed twice: " << id;
    EXPECT_TRUE(readIds(in).empty());
    std::vector<uint32_t> missing;
    std::set_difference(all.begin(), all.end(), seen[s].begin(), seen[s].end(), std::back_inserter(missing));
    EXPECT_TRUE(missing.empty()) << "session " << s << ": " << missing.size() << " bundles never listed, the first "
                                 << missing.front();
  }
}

TEST_F(SaInfoTest, IdleSessionRecordStaysBounded) {
  constexpr size_t kLimit = 64;
  info->setChangeLimit(kLimit);
  std::string reply;
  ASSERT_TRUE(ask(14, "", reply));
  // A listed bundle goes; thousands come and go, every thousandth stays, and id 7 is used again and again.
  info->queueSaRemoved(5);
  std::vector<uint32_t> stayed;
  for (uint32_t id = 100; id < 10100; ++id) {
    info->queueSaAdded(id);
    info->queueSaAdded(7);
    info->queueSaRemoved(7);
    if (id % 1000 == 0)
      stayed.push_back(id);
    else
      info->queueSaRemoved(id);
  }
  info->queueSaAdded(7);
  stayed.push_back(7);
  ASSERT_TRUE(ask(14, "", reply));
  EXPECT_LE(reply.size(), 8 + 4 * kLimit);
  CommandStreamIn in(reply);
  EXPECT_EQ(readIds(in), stayed);
  EXPECT_EQ(readIds(in), (std::vector<uint32_t>{5}));
  // Only removals, more than the limit: the newest are kept.
  for (uint32_t id = 0; id < 1000; ++id) info->queueSaRemoved(id);
  ASSERT_TRUE(ask(14, "", reply));
  CommandStreamIn cleared(reply);
  EXPECT_TRUE(readIds(cleared).empty());
  const std::vector<uint32_t> removed = readIds(cleared);
  ASSERT_FALSE(removed.empty());
  EXPECT_LE(removed.size(), kLimit);
  for (size_t i = 0; i < removed.size(); ++i) EXPECT_EQ(removed[i], 1000 - removed.size() + i);
}

TEST_F(SaInfoTest, DetailsInBothFormsWithoutKeys) {
  std::string full, brief;
  ASSERT_TRUE(ask(16, u32s({5}), full));
  ASSERT_TRUE(ask(16, u32s({5, 1}), brief));
  std::string zeroFlag;
  ASSERT_TRUE(ask(16, u32s({5, 0}), zeroFlag));
  EXPECT_EQ(zeroFlag, full);
  // No key material in either form.
  for (const std::string* form : {&full, &brief})
    EXPECT_EQ(form->find(std::string(reinterpret_cast<const char*>(kKeyBytes), 4)), std::string::npos);

  CommandStreamIn in(full);
  EXPECT_EQ(in.readU64(), 0x1111u);
  EXPECT_EQ(in.readString(), "peer4369");
  std::string block(20, '\0');
  for (char& c : block) c = static_cast<char>(in.readU8());
  EXPECT_EQ(block, u32s({0x22, 0xC0000201}) + "\x94\x11\x11" + std::string(1, '\0') + u32s({0xC6336402}) +
                       "\x95\x11\x11" + std::string(1, '\0'));
  EXPECT_EQ(in.readU32(), 2u);  // remote list: the inline entry and one more
  in.readU32();
  EXPECT_EQ(in.readU32(), 0x0A010000u);
  for (int i = 0; i < 8 + 16; ++i) in.readU8();
  EXPECT_EQ(in.readU32(), 1u);
  for (int i = 0; i < 16; ++i) in.readU8();
  EXPECT_EQ(in.readU32(), 0x0A630001u);
  EXPECT_EQ(in.readString(), "MODP2048 +\nML-KEM-768");
  EXPECT_EQ(in.readString(), "filter-a");
  EXPECT_EQ(in.readString(), "rule-a");
  EXPECT_EQ(in.readU32(), 0u);  // DF bit copied
  EXPECT_EQ(in.readU16(), 0xFF00);
  // AH section.
  ASSERT_EQ(in.readU8(), 1);
  EXPECT_EQ(in.readU32(), lpsadb_pair_id(5, LPSADB_SLOT_AH));
  EXPECT_EQ(in.readString(), "sa-21");
  EXPECT_EQ(in.readU32(), htonl(5 * 16 + 1));
  EXPECT_EQ(in.readU32(), htonl(5 * 16 + 8 + 1));
  in.readU32();
  EXPECT_EQ(in.readU64(), 1700000000u);
  EXPECT_EQ(in.readU64(), uint64_t(3600) << 32 | 3000);  // hard and soft lifetime
  EXPECT_EQ(in.readU64(), 0u);                           // no byte limits
  EXPECT_EQ(in.readU64(), 0u);
  in.readU32();
  EXPECT_EQ(in.readU8(), 0);  // no engine, nothing cached
  EXPECT_EQ(in.readU8(), 0);
  EXPECT_EQ(in.readU32(), 0u);
  EXPECT_EQ(in.readU32(), 0u);
  in.readU32();                   // flags
  EXPECT_EQ(in.readU32(), 128u);  // replay window
  EXPECT_EQ(in.readString(), "HMAC-SHA1");
  // ESP section.
  ASSERT_EQ(in.readU8(), 1);
  EXPECT_EQ(in.readU32(), lpsadb_pair_id(5, LPSADB_SLOT_ESP));
  in.readString();
  for (int i = 0; i < 12 + 8 + 8 + 16 + 4 + 2 + 8; ++i) in.readU8();
  in.readU32();  // inbound flags
  in.readU32();  // outbound flags
  EXPECT_EQ(in.readU32(), 128u);
  EXPECT_EQ(in.readString(), "AES-CBC-256");
  EXPECT_EQ(in.readString(), "HMAC-SHA256");
  for (int i = 0; i < 20; ++i) in.readU8();
  EXPECT_EQ(in.readU8(), 0);  // no IPcomp
  EXPECT_EQ(in.remaining(), 0u);

  CommandStreamIn b(brief);
  EXPECT_EQ(b.readU64(), 0x1111u);
  for (int i = 0; i < 20; ++i) b.readU8();
  for (int slot = 0; slot < 2; ++slot) {
    ASSERT_EQ(b.readU8(), 1);
    EXPECT_EQ(b.readU64(), uint64_t(3600) << 32 | 3000);
    EXPECT_EQ(b.readU8(), 0);
    EXPECT_EQ(b.readU8(), 0);
    b.readU32();
    b.readU32();
  }
  EXPECT_EQ(b.readU8(), 0);
  EXPECT_EQ(b.remaining(), 0u);
}

TEST_F(SaInfoTest, RefusedCodesAndPayloads) {
  std::string reply;
  EXPECT_FALSE(ask(16, u32s({77}), reply)) << "no such bundle";
  EXPECT_FALSE(ask(11, "", reply));
  EXPECT_FALSE(ask(21, "", reply));
  EXPECT_TRUE(ask(10, "anything", reply));
  EXPECT_TRUE(reply.empty());
  for (const std::string& payload :
       {std::string(), std::string(3, '\0'), u32s({5}) + "\x01", u32s({5}) + std::string("\x01\0\0", 3)})
    EXPECT_THROW(ask(16, payload, reply), const char*) << payload.size();
  // Guarded commands with no authoriser are refused and change nothing.
  EXPECT_FALSE(ask(9, u32s({5}), reply));
  EXPECT_FALSE(ask(19, u32s({5}), reply));
  EXPECT_FALSE(ask(7, "", reply));
  EXPECT_TRUE(ask(16, u32s({5}), reply));
  GrantAll grant;
  EXPECT_THROW(ask(9, "\x05", reply), const char*);
  EXPECT_TRUE(ask(18, u32s({77}), reply)) << "a rekey of nothing still answers";
  EXPECT_TRUE(ask(19, u32s({5}), reply));
  EXPECT_TRUE(ask(8, "", reply));
}

TEST_F(SaInfoTest, CountsAndTheDispatcherRecordWithoutAnEngine) {
  std::string reply;
  ASSERT_TRUE(ask(5, "", reply));
  EXPECT_EQ(reply, u32s({2, 1, 1, 2}) + u32s({2, 0}));
  ASSERT_TRUE(ask(6, "", reply));
  EXPECT_EQ(reply, std::string(192, '\0'));
}

TEST_F(SaInfoTest, SnmpWalkSkipsHalfLoadedSasAndEnds) {
  std::string reply;
  const std::string end = u32s({0}) + std::string(1, '\x01');
  const uint32_t ah5 = lpsadb_pair_id(5, LPSADB_SLOT_AH), esp5 = lpsadb_pair_id(5, LPSADB_SLOT_ESP);
  const uint32_t ipcomp9 = lpsadb_pair_id(9, LPSADB_SLOT_IPCOMP);
  struct Case {
    uint32_t code, from;
    std::string expected;
  };
  const Case cases[] = {
      {279, 0, row(ah5, u32s({ah5}))},
      {279, ah5 + 1, row(esp5, u32s({esp5}))},
      // Bundle 9's ESP pair has no outbound SA: its IPcomp pair is next.
      {279, esp5 + 1, row(ipcomp9, u32s({ipcomp9}))},
      {279, ipcomp9 + 1, end},
      {279, 0xFFFFFFFFu, end},
      {280, 0, row(ah5, "MODP2048")},
      {282, 0, row(ah5, "198.51.100.2:4501")},
      {284, 0, row(ah5, "192.0.2.1:4500")},
      {285, esp5, row(esp5, u32s({2}))},
      {285, ipcomp9, row(ipcomp9, u32s({3}))},
      {286, 0, row(ah5, "00000051 / 00000059")},
      {287, esp5, row(esp5, "filter-a->rule-a->sa-22")},
      // The lifetime word, as in the details' short form: soft seconds, then hard.
      {288, 0, row(ah5, u32s({3000, 3600}))},
      {289, 0, row(ah5, std::string(8, '\0'))},
      {298, 0, row(ah5, "10.99.0.1 (client)")},
      // Tunnel over UDP, bits 17 and 18 clear: the first mode.
      {299, 0, row(ah5, u32s({1}))},
      {299, ipcomp9, row(ipcomp9, u32s({1}))},
      {300, 0, row(ah5, "peer4369")},
      // Codes without a column: false unless the walk is past the end.
      {278, 0, ""},
      {278, ipcomp9 + 1, end},
  };
  for (const Case& c : cases) {
    const bool ok = walk(c.code, u32s({c.from}), reply);
    EXPECT_EQ(ok, !c.expected.empty()) << c.code << " from " << c.from;
    if (ok) {
      EXPECT_EQ(reply, c.expected) << c.code << " from " << c.from;
    }
  }
  // Column 281 is the remote selectors as the IKE log prints them, joined.
  ASSERT_TRUE(walk(281, u32s({0}), reply));
  CommandStreamIn in(reply);
  in.readU32();
  in.readU8();
  const std::string text = in.readString();
  EXPECT_EQ(text.rfind("10.1.0.0, 10.2.0.0", 0), 0u) << text;
  ASSERT_TRUE(walk(301, "", reply));
  EXPECT_EQ(reply, u32s({2}));
  ASSERT_TRUE(walk(304, "any", reply));
  EXPECT_EQ(reply, u32s({1}));
  for (const std::string& payload : {std::string(), std::string(3, '\0'), std::string(5, '\0')})
    EXPECT_FALSE(walk(279, payload, reply)) << payload.size();
}

// Column 299 is bits 17 and 18 of the first present SA's flags counted from 1, whatever else the flags say; the
// fourth value is -1.
TEST_F(SaInfoTest, SnmpModeColumnFromBits17And18) {
  const std::pair<uint32_t, uint32_t> table[] = {{0, 1},
                                                 {LPSADB_SAF_TUNNEL | LPSADB_SAF_UDP_ENCAP, 1},
                                                 {0x20000, 2},
                                                 {0x40000 | LPSADB_SAF_TUNNEL, 3},
                                                 {0x60000, 0xFFFFFFFFu}};
  uint32_t id = 20;
  for (const auto& [flags, expected] : table) {
    auto b = make_bundle(id, 1u << LPSADB_SLOT_ESP);
    b->esp->in.flags = flags;
    insert(std::move(b), owner_of(id));
    const uint32_t pair = lpsadb_pair_id(id++, LPSADB_SLOT_ESP);
    std::string reply;
    ASSERT_TRUE(walk(299, u32s({pair}), reply)) << std::hex << flags;
    EXPECT_EQ(reply, row(pair, u32s({expected}))) << std::hex << flags;
  }
}

// The statistics text as JSON: counters less the baseline, per-second rates once two seconds were seen, the
// snapshots kept within one second and against an asker's older second; Python's parser reads every form.
TEST_F(SaInfoTest, StatisticsTextAndRates) {
  DispatcherRecord a{}, b{}, c{};
  for (size_t i = 0; i < kDispatcherCounters; ++i) {
    a[i] = 1000 + i;
    b[i] = 1000 + i + 10 * i;
    c[i] = 5000000 + i;
  }
  std::string first, same, second;
  info->statisticsJson(a, 100, first);
  info->statisticsJson(c, 100, same);
  info->statisticsJson(b, 102, second);
  EXPECT_EQ(first.find("disp_ps"), std::string::npos) << first;
  EXPECT_EQ(same.find("disp_ps"), std::string::npos) << same;
  EXPECT_EQ(first.rfind("{\n\"disp\": {\n\"DISP_IN_STAT_CNT\": 1013,\n", 0), 0u) << first;
  EXPECT_NE(second.find("\"seconds\": 2,\n\"DISP_IN_STAT_CNT_PS\": 65.00"), std::string::npos) << second;
  EXPECT_NE(second.find("\"DISP_OUT_STAT_CNT_PS\": 0.00"), std::string::npos) << second;
  // An asker whose second was read before the last one: the interval and the rates stay those of 100 to 102.
  std::string older;
  info->statisticsJson(c, 101, older);
  EXPECT_NE(older.find("\"seconds\": 2,\n\"DISP_IN_STAT_CNT_PS\": 65.00"), std::string::npos) << older;
  const std::string python = vt_test::python();
  if (python.empty()) GTEST_SKIP() << "python3 is not installed";
  char path[] = "/tmp/sa_info_jsonXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  for (const std::string& text : {first, second}) {
    std::ofstream(path, std::ios::trunc) << text;
    const std::string check = python +
                              " -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                              "assert len(d[\"disp\"])==24; assert len(d.get(\"disp_ps\",{1:1}))in(1,25)' " +
                              path;
    EXPECT_EQ(system(check.c_str()), 0) << text;
  }
  unlink(path);
}

TEST(SnmpService, VersionAndBuildNumbers) {
  struct Case {
    const char* text;
    uint32_t major, minor;
  } const cases[] = {{"5.3", 5, 3}, {"12", 12, 0}, {"7.", 7, 0},    {"", 0, 0},
                     {"x.4", 0, 0}, {"4.x", 4, 0}, {nullptr, 0, 0}, {"2.10.7", 2, 10}};
  for (const Case& c : cases) {
    uint32_t major = 99, minor = 99;
    snmp_version_numbers(c.text, major, minor);
    EXPECT_EQ(major, c.major) << (c.text ? c.text : "null");
    EXPECT_EQ(minor, c.minor) << (c.text ? c.text : "null");
  }
  SnmpListener listener;
  std::string reply;
  for (uint32_t code : {19u, 20u, 28u, 0xFFFFFFFFu}) EXPECT_FALSE(listener.handleCommand(session(1), code, "", reply));
  // Without the engine every counter is refused; the fixed values are not.
  EXPECT_FALSE(listener.handleCommand(session(1), 0, "", reply));
  reply.clear();
  ASSERT_TRUE(listener.handleCommand(session(1), 22, "", reply));
  EXPECT_EQ(reply, u32s({1}));
}

}  // namespace
