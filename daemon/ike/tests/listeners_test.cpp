// The IKE bridge listeners over an engine of test SAs: statistics and their baseline, the per-session SA lists,
// SA details, the guarded commands, and the SNMP counters and row walk.
#include "test_sa.h"

#include <ike/alg_vocab.h>
#include <ike/engine_service.h>
#include <ike/listeners.h>

#include <bridge/command_stream.h>

#include <vt_test/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace ike_test;

namespace {

class Listeners : public ::testing::Test {
protected:
  void SetUp() override {
    engine.random = std::ref(draws);
    use_empty_sadb(engine);
    engine.state = IKE_ENGINE_ENABLED;
    command.authorise = [this](BridgeSession*, int32_t module, uint32_t code) {
      asked.push_back(code);
      EXPECT_EQ(module, 2);
      return admin;
    };
    engine.notices.saAdded = [this](uint64_t spi) { command.saAdded(spi); };
    engine.notices.saForgotten = [this](uint64_t spi) { command.saRemoved(spi); };
    engine.notices.writeSaDetails = [this](IkeSaInfoAccess& access) { command.writeSaDetails(access); };
  }
  void TearDown() override {
    engine.notices = {};
    static const uint32_t every_rule = 0;
    EXPECT_TRUE(ike_engine_clear(engine, IKE_CLEAR_ROUGH, nullptr, every_rule));
  }
  // A new SA in the table, unreferenced; its handle.
  uint64_t add(uint32_t peer) {
    IkeSaSetup setup = setup_for(peer);
    setup.kind = IKE_SA_KIND_IPSEC;
    IkeSa* sa = ike_engine_add_sa(engine, new TestSa(setup, &engine, &journal), IkeEndpoint{peer, 500, 17}, nullptr);
    EXPECT_NE(sa, nullptr);
    const uint64_t handle = sa->localSpi();
    ike_engine_put_sa(engine, sa);
    return handle;
  }
  void kill(uint64_t handle) {
    IkeSa* sa = ike_engine_get_sa(engine, handle);
    ASSERT_NE(sa, nullptr);
    ike_engine_kill_sa(engine, sa, 0);
    ike_engine_put_sa(engine, sa);
  }
  // Runs a command of the listener; the reply, or "refused" when it answered false.
  std::string run(CommandListener& listener, uint32_t code, const std::string& input = {},
                  BridgeSession* session = nullptr) {
    std::string reply;
    return listener.handleCommand(session, code, input, reply) ? reply : "refused:" + reply;
  }
  static std::string u64(uint64_t v) {
    std::string s;
    CommandStreamOut(s).writeU64(v);
    return s;
  }
  static std::string u32(uint32_t v) {
    std::string s;
    CommandStreamOut(s).writeU32(v);
    return s;
  }
  // The two vectors of a list reply.
  static std::pair<std::set<uint64_t>, std::set<uint64_t>> lists(const std::string& reply) {
    CommandStreamIn in(reply);
    std::pair<std::set<uint64_t>, std::set<uint64_t>> out;
    for (auto* set : {&out.first, &out.second})
      for (uint32_t n = in.readU32(); n > 0; --n) set->insert(in.readU64());
    return out;
  }

  Journal journal;
  ScriptedRandom draws;
  IkeEngine engine;
  IkeEngineService service{engine};
  IkeCommandListener command{engine, service, false};
  IkeSnmpListener* snmp = nullptr;
  std::vector<uint32_t> asked;
  bool admin = true;
};

TEST_F(Listeners, StatisticsAndTheirBaseline) {
  std::string before = run(command, 5);
  ASSERT_EQ(before.size(), 660u);
  add(0x0A000002);
  add(0x0A000003);
  uint32_t fresh[IKE_STATISTICS_WORDS];
  ike_engine_read_statistics(engine, fresh);
  // Cleared: the cumulative words count from now; the others stand.
  EXPECT_EQ(run(command, 7), "");
  std::string after = run(command, 5);
  ASSERT_EQ(after.size(), 660u);
  uint32_t words[IKE_STATISTICS_WORDS];
  std::memcpy(words, after.data(), sizeof words);
  for (size_t i = 0; i < IKE_STATISTICS_WORDS; ++i) {
    if (i >= 45 && i <= 154)
      EXPECT_EQ(words[i], 0u) << i;
    else
      EXPECT_EQ(words[i], fresh[i]) << i;
  }
  EXPECT_EQ(run(command, 8), "");
  after = run(command, 5);
  std::memcpy(words, after.data(), sizeof words);
  EXPECT_EQ(std::vector<uint32_t>(words, words + IKE_STATISTICS_WORDS),
            std::vector<uint32_t>(fresh, fresh + IKE_STATISTICS_WORDS));
}

TEST_F(Listeners, GuardedCommandsAskTheAuthoriser) {
  const uint64_t handle = add(0x0A000002);
  admin = false;
  struct Case {
    uint32_t code;
    std::string input;
  };
  for (const Case& c :
       std::vector<Case>{{7, ""}, {8, ""}, {9, u64(handle)}, {10, std::string(1, '\0')}, {18, u64(handle)}})
    EXPECT_EQ(run(command, c.code, c.input), "refused:") << c.code;
  EXPECT_EQ(asked, (std::vector<uint32_t>{7, 8, 9, 10, 18}));
  EXPECT_EQ(ike_engine_table_size(engine), 1u);
  // Codes that are not served, and short inputs.
  for (uint32_t code : {0u, 4u, 6u, 12u, 14u, 17u, 19u, 1000u}) EXPECT_EQ(run(command, code), "refused:") << code;
  admin = true;
  for (uint32_t code : {9u, 10u, 13u, 18u}) {
    std::string reply;
    EXPECT_THROW(command.handleCommand(nullptr, code, "", reply), const char*) << code;
  }
  // With the login: the SA is deleted (its deletion request runs on the test SA).
  EXPECT_EQ(run(command, 9, u64(handle)), "");
  EXPECT_EQ(run(command, 9, u64(0x1234)), "refused:");
}

TEST_F(Listeners, SessionListsGiveAllThenTheChanges) {
  auto* s1 = reinterpret_cast<BridgeSession*>(0x10);
  auto* s2 = reinterpret_cast<BridgeSession*>(0x20);
  const uint64_t a = add(0x0A000002), b = add(0x0A000003);
  auto first = lists(run(command, 11, "", s1));
  EXPECT_EQ(first.first, (std::set<uint64_t>{a, b}));
  EXPECT_TRUE(first.second.empty());
  auto again = lists(run(command, 11, "", s1));
  EXPECT_TRUE(again.first.empty() && again.second.empty());
  // Created and gone between two requests: in both vectors.
  const uint64_t c_handle = add(0x0A000004);
  kill(c_handle);
  auto changes = lists(run(command, 11, "", s1));
  EXPECT_EQ(changes.first, (std::set<uint64_t>{c_handle}));
  EXPECT_EQ(changes.second, (std::set<uint64_t>{c_handle}));
  // Another session starts with the whole table.
  auto other = lists(run(command, 11, "", s2));
  EXPECT_EQ(other.first, (std::set<uint64_t>{a, b}));
  command.onSessionEnded(s1);
  EXPECT_EQ(lists(run(command, 11, "", s1)).first, (std::set<uint64_t>{a, b}));
}

TEST_F(Listeners, IdleSessionListStaysBounded) {
  constexpr size_t kLimit = 8;
  command.changeLimit = kLimit;
  auto* s1 = reinterpret_cast<BridgeSession*>(0x10);
  const uint64_t a = add(0x0A000002), b = add(0x0A000003);
  EXPECT_EQ(lists(run(command, 11, "", s1)).first, (std::set<uint64_t>{a, b}));
  kill(a);
  std::set<uint64_t> stayed;
  for (uint32_t i = 0; i < 100; ++i) {
    const uint64_t handle = add(0x0A000010 + i);
    if (i % 40 == 0)
      stayed.insert(handle);
    else
      kill(handle);
  }
  const std::string reply = run(command, 11, "", s1);
  EXPECT_LE(reply.size(), 8 + 8 * kLimit);
  const auto changes = lists(reply);
  EXPECT_EQ(changes.first, stayed);
  EXPECT_EQ(changes.second, (std::set<uint64_t>{a}));
}

TEST_F(Listeners, DetailsOfOneSa) {
  const uint64_t handle = add(0x0A000002);
  {
    IkeSa* sa = ike_engine_get_sa(engine, handle);
    ASSERT_NE(sa, nullptr);
    const uint8_t peer[4] = {10, 0, 0, 2};
    ASSERT_TRUE(sa->setIdentity(IkeSa::MY_ID, 5, reinterpret_cast<const uint8_t*>("gw.example.test"), 15));
    ASSERT_TRUE(sa->setIdentity(IkeSa::PEER_ID, 3, peer, 4));
    ike_engine_put_sa(engine, sa);
  }
  for (int cycle = 0; cycle < 2; ++cycle) {
    // The SA is idle, so its information request runs at once and the record comes back in the same call.
    const std::string reply = run(command, 13, u64(handle));
    ASSERT_GE(reply.size(), 208u + 104u) << reply;
    IkeSaInfoRecord record;
    std::memcpy(&record, reply.data(), sizeof record);
    EXPECT_EQ(record.local_spi, handle);
    EXPECT_EQ(record.peer.address, 0x0A000002u);
    const std::string rest = reply.substr(208 + 104);
    CommandStreamIn in(rest);
    // The identity texts as the monitor shows them: local EAP, local IKE, peer EAP, peer IKE, PPK, then one more.
    std::vector<std::string> texts;
    for (int text = 0; text < 6; ++text) texts.push_back(in.readString());
    EXPECT_EQ(texts[1], "(FQDN) \"gw.example.test\"");
    EXPECT_NE(texts[3].find("10.0.0.2"), std::string::npos) << texts[3];
    EXPECT_EQ(texts[0], "");
    EXPECT_EQ(in.readU32(), ike_alg_keylen_attr(record.cipher));
    for (int slot = 0; slot < 24; ++slot) in.readString();
    EXPECT_EQ(in.remaining(), 0u);
  }
  EXPECT_EQ(run(command, 13, u64(0x999)), "refused:");
}

// A busy SA answers its details request later: the first ask gives nothing, the next one the record.
TEST_F(Listeners, DetailsOfABusySaComeOnTheNextAsk) {
  const uint64_t handle = add(0x0A000002);
  std::atomic<bool> entered{false}, release{false};
  struct Hold : IkeEvent {
    std::atomic<bool>* entered;
    std::atomic<bool>* release;
    IkeEvent* clone() override { return nullptr; }
    void execute(IkeSa*) override {
      *entered = true;
      while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  } hold;
  hold.entered = &entered;
  hold.release = &release;
  std::thread holder([&] {
    IkeSa* sa = ike_engine_get_sa(engine, handle);
    sa->runEvents(&hold, 0);
    ike_engine_put_sa(engine, sa);
  });
  ASSERT_TRUE(vt_test::waitUntil([&] { return entered.load(); }, std::chrono::seconds(3)));
  EXPECT_EQ(run(command, 13, u64(handle)), "");
  EXPECT_EQ(run(command, 13, u64(handle)), "") << "still queued behind the running event";
  release = true;
  holder.join();
  // The queued request ran on the holder's thread when its event ended.
  const std::string reply = run(command, 13, u64(handle));
  ASSERT_GE(reply.size(), 208u + 104u);
  IkeSaInfoRecord record;
  std::memcpy(&record, reply.data(), sizeof record);
  EXPECT_EQ(record.local_spi, handle);
}

TEST_F(Listeners, SnmpCountersAndRows) {
  // The counter table: every code maps to a word of the record, pairs as the table lists them.
  EXPECT_EQ(IkeSnmpListener::counterWord(19), 2);
  EXPECT_EQ(IkeSnmpListener::counterWord(25), 16);
  EXPECT_EQ(IkeSnmpListener::counterWord(30), 17);
  EXPECT_EQ(IkeSnmpListener::counterWord(64), 28);
  EXPECT_EQ(IkeSnmpListener::counterWord(65), 19);
  EXPECT_EQ(IkeSnmpListener::counterWord(84), 115);
  EXPECT_EQ(IkeSnmpListener::counterWord(112), 150);
  EXPECT_EQ(IkeSnmpListener::counterWord(113), -1);
  std::set<int32_t> words;
  for (uint32_t code = 19; code <= 112; ++code) {
    const int32_t word = IkeSnmpListener::counterWord(code);
    ASSERT_GE(word, 0) << code;
    ASSERT_LT(word, static_cast<int32_t>(IKE_STATISTICS_WORDS)) << code;
    words.insert(word);
  }
  EXPECT_EQ(words.size(), 94u) << "no word twice";

  const uint64_t a = add(0x0A000002);
  add(0x0A000003);
  IkeSnmpListener listener(engine, false);
  uint32_t fresh[IKE_STATISTICS_WORDS];
  ike_engine_read_statistics(engine, fresh);
  EXPECT_EQ(run(listener, 19), u32(fresh[2]));
  // The walk: 0xFFFFFFFF asks for row 0; past the last row the end mark.
  std::string row0 = run(listener, 113, u32(0xFFFFFFFF));
  EXPECT_EQ(row0, u32(0) + std::string(1, '\0') + u32(4) + u32(0));
  const std::string end = u32(0) + std::string(1, '\1');
  EXPECT_EQ(run(listener, 113, u32(1)), end);
  EXPECT_EQ(run(listener, 113, std::string(3, '\0')), "refused:");
  EXPECT_EQ(run(listener, 113, std::string(5, '\0')), "refused:");
  EXPECT_EQ(run(listener, 171, u32(0)), "refused:");
  // Columns of the SA in a row.
  std::string handles = run(listener, 114, u32(0xFFFFFFFF)) + run(listener, 114, u32(0));
  EXPECT_NE(handles.find(std::string(1, '\0') + u32(16)), std::string::npos);
  for (uint32_t row = 0; row < 2; ++row) {
    const std::string spi = run(listener, 124, u32(row == 0 ? 0xFFFFFFFF : 0));
    const std::string address = run(listener, 127, u32(row == 0 ? 0xFFFFFFFF : 0));
    ASSERT_EQ(spi.size(), 4u + 1 + 4 + 16);
    ASSERT_EQ(address.size(), 4u + 1 + 4 + 4);
    const uint32_t peer = static_cast<uint8_t>(address[9]) << 24 | static_cast<uint8_t>(address[10]) << 16 |
                          static_cast<uint8_t>(address[11]) << 8 | static_cast<uint8_t>(address[12]);
    EXPECT_TRUE(peer == 0x0A000002 || peer == 0x0A000003) << std::hex << peer;
    if (peer == 0x0A000002) {
      char hex[17];
      for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02X", static_cast<unsigned>(a >> (8 * i) & 0xFF));
      EXPECT_EQ(spi.substr(9), std::string(hex, 16));
    }
  }
}

}  // namespace
