// The SA database through its `viz_sa` and `sa_stat` methods, fed the daemon's own add records
// (kernel_link::kcall_sa_add_record): adds, the three kills, rename and merge, delete and clear, and the records
// and calls it must refuse; two engines' databases side by side.
#include <gtest/gtest.h>

#include <kdev/frame.h>
#include <kernel_link/kcall_stubs.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "disp/disp.h"
#include "plugin/zpm.h"
#include "sadb/sadb.h"
#include "start/state.h"
#include "tests/engine.h"

namespace sm = sievedrv_mod;
namespace kl = kernel_link;
using Bytes = std::vector<uint8_t>;

namespace {

// One call into a method: the 12-byte header, the payload and room for the reply.
struct Call {
  int ok = 0;
  Bytes reply;
};
Call call(int (*method)(void*, sm::WrapChannel*, uint8_t*, uint32_t, uint64_t), uint32_t index, const Bytes& payload,
          uint32_t capacity = 0) {
  Bytes buf(std::max<size_t>(12 + payload.size(), 12 + size_t(capacity)));
  kdev::put_u32(buf.data() + 4, uint32_t(payload.size()));
  kdev::put_u32(buf.data() + 8, capacity);
  if (!payload.empty()) std::memcpy(buf.data() + 12, payload.data(), payload.size());
  Call c;
  c.ok = method(&sm::test::engine().sadb, nullptr, buf.data(), index, buf.size());
  if (c.ok) {
    const uint32_t len = kdev::get_u32(buf.data());
    c.reply.assign(buf.begin() + 4, buf.begin() + 4 + len);
  }
  return c;
}

// A NULL algorithm instance opened now; its 8-byte handle as a key blob.
Bytes null_handle() {
  Bytes req(sm::kZpOpenMinRecord, 0);
  const uint32_t type = sm::kAlgNull;
  std::memcpy(req.data(), &type, 4);
  uint32_t flags = 0;
  uint64_t ctx = 0;
  EXPECT_EQ(sm::zpm_open(sm::test::engine().plugins, req.data(), req.size(), uint32_t(req.size()), &flags, &ctx), 1);
  Bytes blob(8);
  std::memcpy(blob.data(), &ctx, 8);
  return blob;
}

const kl::SelectorBlock kSelectors = {1, {kl::Range16{}, kl::Range16{}}};

// An ESP SA with the NULL cipher (encryption only), 32-bit sequence numbers and a window of 64 inbound.
kl::lpsadb_sa_params esp(bool inbound, uint32_t sa_id, uint32_t spi, uint64_t saref, uint32_t peer = 0x0200A8C0) {
  kl::lpsadb_sa_params p;
  p.protocol = 50;
  p.flags = (inbound ? 0 : 1) | 0x10000000;
  p.sa_index = sa_id;
  p.spi = spi;
  p.name = "child";
  p.ike_sa_ref = saref;
  p.peer_address = peer;
  p.peer_port = 0x9411;
  p.replay_window = inbound ? 64 : 0;
  p.selectors = inbound ? &kSelectors : nullptr;
  p.transform[0] = 4;
  p.blob1 = null_handle();
  return p;
}

// Puts another key blob in place of the NULL handle, which is closed.
void replace_blob(kl::lpsadb_sa_params& p, Bytes blob) {
  uint64_t ctx = 0;
  std::memcpy(&ctx, p.blob1.data(), 8);
  EXPECT_EQ(sm::zpm_close(sm::test::engine().plugins, ctx), 1);
  p.blob1 = std::move(blob);
}

Call add(const kl::lpsadb_sa_params& p) { return call(sm::viz_sa_method, 0, *kl::kcall_sa_add_record(p), 4); }

Bytes u32s(std::initializer_list<uint32_t> v) {
  Bytes b;
  for (uint32_t x : v) {
    b.resize(b.size() + 4);
    kdev::put_u32(b.data() + b.size() - 4, x);
  }
  return b;
}
Bytes u64s(std::initializer_list<uint64_t> v) {
  Bytes b;
  for (uint64_t x : v) {
    b.resize(b.size() + 8);
    kdev::put_u64(b.data() + b.size() - 8, x);
  }
  return b;
}

class Sadb : public ::testing::Test {
protected:
  void SetUp() override { sm::sadb_init(sm::test::engine().sadb); }
  void TearDown() override {
    sm::sadb_clear(sm::test::engine().sadb);
    // Handles no SA took are the opener's to close; none may be left over by the database.
    EXPECT_EQ(sm::sadb_count(sm::test::engine().sadb), 0u);
  }
};

TEST_F(Sadb, AddsKillsAndStatistics) {
  ASSERT_TRUE(add(esp(true, 1, 0x11110000, 7)).ok);
  ASSERT_TRUE(add(esp(false, 2, 0x22220000, 7)).ok);
  ASSERT_TRUE(add(esp(false, 3, 0x22220000, 8)).ok);  // same outbound key: both install
  ASSERT_TRUE(add(esp(true, 4, 0x44440000, 8)).ok);
  EXPECT_EQ(sm::sadb_count(sm::test::engine().sadb), 4u);
  // The reply is the settled flags word: NULL is multicore, so bit 15 is set.
  const Call c = add(esp(true, 5, 0x55550000, 9));
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(kdev::get_u32(c.reply.data()) & 0x8000, 0x8000u);

  // sa_stat: capacity 72 inbound, 56 outbound, exactly.
  EXPECT_EQ(call(sm::sa_stat_method, 0, u32s({1}), 72).reply.size(), 80u);
  EXPECT_FALSE(call(sm::sa_stat_method, 0, u32s({1}), 80).ok);
  EXPECT_FALSE(call(sm::sa_stat_method, 0, u32s({2}), 72).ok);
  EXPECT_EQ(call(sm::sa_stat_method, 1, u32s({2}), 56).reply.size(), 64u);

  // Kill by id; by inbound SPI (6 bytes); by outbound key (12 bytes) removes both with the key.
  EXPECT_TRUE(call(sm::viz_sa_method, 1, u32s({5})).ok);
  EXPECT_FALSE(call(sm::viz_sa_method, 1, u32s({5})).ok);
  Bytes in_kill = u32s({0x11110000});
  in_kill.push_back(50);
  in_kill.push_back(1);
  EXPECT_TRUE(call(sm::viz_sa_method, 2, in_kill, 4).ok);
  EXPECT_FALSE(call(sm::viz_sa_method, 2, in_kill, 4).ok);
  Bytes out_kill = u32s({0x22220000, 0x0200A8C0});
  out_kill.push_back(0x11);
  out_kill.push_back(0x94);
  out_kill.push_back(50);
  out_kill.push_back(0);
  Bytes exists(out_kill.begin(), out_kill.end() - 1);
  EXPECT_TRUE(call(sm::viz_sa_method, 11, exists).ok);
  EXPECT_TRUE(call(sm::viz_sa_method, 3, out_kill, 4).ok);
  EXPECT_FALSE(call(sm::viz_sa_method, 11, exists).ok);
  EXPECT_EQ(sm::sadb_count(sm::test::engine().sadb), 1u);
  // Clear empties the database and closes the SAs' instances.
  EXPECT_TRUE(call(sm::viz_sa_method, 10, {}).ok);
  EXPECT_EQ(sm::sadb_count(sm::test::engine().sadb), 0u);
  EXPECT_EQ(sm::zpm_live_instances(sm::test::engine().plugins), 0u);
}

// The record's encapsulation bits are the daemon's (0x10 TCP, 0x20 UDP, 0x40 UDP behind the marker): the SA runs
// with kind 4, 8 or 16, and the add reply gives the flags back in the record's form.
TEST_F(Sadb, EncapsulationKindOfTheRecord) {
  const struct {
    uint32_t record, kind;
  } rows[] = {{0, 0}, {0x10, sm::kEncapTcp}, {0x20, sm::kEncapUdp}, {0x40, sm::kEncapUdpMarker}};
  uint32_t id = 1;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.record);
    for (const bool inbound : {true, false}) {
      kl::lpsadb_sa_params p = esp(inbound, id, 0x10000000 + id, 7);
      p.flags |= row.record;
      const Call c = add(p);
      ASSERT_TRUE(c.ok);
      EXPECT_EQ(kdev::get_u32(c.reply.data()) & 0x7C, row.record);
      sm::viz_sa* sa = sm::sadb_find_by_id(sm::test::engine().sadb, id);
      ASSERT_NE(sa, nullptr);
      EXPECT_EQ(sa->flags & sm::kSaEncapMask, row.kind);
      sm::sadb_release(sa);
      ++id;
    }
  }
}

// The daemon names its ESP-in-UDP port (method 12, network order): datagrams to that port carry ESP, and 4500 is
// then just another port.
TEST_F(Sadb, EspUdpPortOfTheDaemon) {
  const uint8_t datagram[20] = {0x11, 0x94, 0, 0, 0, 20, 0, 0, 0x12, 0x34, 0x56, 0x78, 0, 0, 0, 1};
  const uint16_t p4500 = 0x9411, p4501 = 0x9511;  // as they lie in memory in network order
  const auto kind_to = [&](uint16_t port) {
    uint32_t spi = 0;
    return sm::esp_udp_detect(sm::test::engine().sadb, datagram, sizeof datagram, port, &spi);
  };
  EXPECT_EQ(kind_to(p4500), sm::kEncapUdp);
  EXPECT_EQ(kind_to(p4501), 0u);
  Bytes port(2);
  std::memcpy(port.data(), &p4501, 2);
  ASSERT_TRUE(call(sm::viz_sa_method, 12, port).ok);
  EXPECT_FALSE(call(sm::viz_sa_method, 12, Bytes(3)).ok);
  EXPECT_EQ(kind_to(p4501), sm::kEncapUdp);
  EXPECT_EQ(kind_to(p4500), 0u);
}

TEST_F(Sadb, RenameMergeAndDelete) {
  ASSERT_TRUE(add(esp(true, 1, 0x1000, 100)).ok);
  ASSERT_TRUE(add(esp(false, 2, 0x2000, 100)).ok);
  ASSERT_TRUE(add(esp(true, 3, 0x3000, 200, 0x0300A8C0)).ok);
  EXPECT_FALSE(call(sm::viz_sa_method, 4, u64s({100, 100})).ok);  // equal references
  EXPECT_FALSE(call(sm::viz_sa_method, 4, u64s({999, 5})).ok);    // unknown
  EXPECT_TRUE(call(sm::viz_sa_method, 4, u64s({100, 150})).ok);
  EXPECT_EQ(call(sm::viz_sa_method, 6, u64s({100}), 1).reply, Bytes{0});
  EXPECT_EQ(call(sm::viz_sa_method, 6, u64s({150}), 1).reply, Bytes{1});
  // Onto an existing reference: the records merge.
  EXPECT_TRUE(call(sm::viz_sa_method, 4, u64s({150, 200})).ok);
  EXPECT_EQ(call(sm::viz_sa_method, 6, u64s({150}), 1).reply, Bytes{0});
  sm::viz_sa* sa = sm::sadb_find_by_id(sm::test::engine().sadb, 1);
  ASSERT_NE(sa, nullptr);
  EXPECT_EQ(sa->saref, 200u);
  sm::sadb_release(sa);
  // Traffic time: known reference answers the seconds since its last inbound packet.
  const Call t = call(sm::viz_sa_method, 13, u64s({200}), 4);
  ASSERT_TRUE(t.ok);
  EXPECT_LT(kdev::get_u32(t.reply.data()), 5u);
  EXPECT_EQ(kdev::get_u32(call(sm::viz_sa_method, 13, u64s({77}), 4).reply.data()), 0xFFFFFFFFu);
  // Deleting the reference removes every SA under it.
  EXPECT_TRUE(call(sm::viz_sa_method, 5, u64s({200})).ok);
  EXPECT_FALSE(call(sm::viz_sa_method, 5, u64s({200})).ok);
  EXPECT_EQ(sm::sadb_count(sm::test::engine().sadb), 0u);
  EXPECT_EQ(sm::zpm_live_instances(sm::test::engine().plugins), 0u);
}

TEST_F(Sadb, RefusedRecords) {
  ASSERT_TRUE(add(esp(true, 1, 0xABCD, 1)).ok);
  struct Case {
    const char* name;
    kl::lpsadb_sa_params p;
    int cut;  // bytes taken off (negative: added)
  };
  std::vector<Case> cases;
  cases.push_back({"duplicate inbound SPI", esp(true, 2, 0xABCD, 1), 0});
  cases.push_back({"duplicate id", esp(true, 1, 0xABCE, 1), 0});
  cases.push_back({"one byte longer", esp(true, 3, 0x1, 1), -1});
  cases.push_back({"one byte shorter", esp(true, 4, 0x2, 1), 1});
  auto w48 = esp(true, 5, 0x3, 1);
  w48.replay_window = 48;
  cases.push_back({"window 48", w48, 0});
  auto w0 = esp(true, 6, 0x4, 1);
  w0.replay_window = 0;
  cases.push_back({"window 0 with sequence numbers", w0, 0});
  auto nosel = esp(true, 7, 0x5, 1);
  nosel.selectors = nullptr;
  cases.push_back({"inbound without selectors", nosel, 0});
  for (uint32_t k = 1; k <= 7; ++k) {
    auto p = esp(true, 10 + k, 0x10 + k, 1);
    replace_blob(p, Bytes(k, 1));
    cases.push_back({"key blob of 1 to 7 bytes", p, 0});
  }
  auto stray = esp(true, 20, 0x20, 1);
  Bytes entry_blob(24, 0);
  const uint64_t entry = reinterpret_cast<uintptr_t>(&add);  // code of no loaded plug-in module
  std::memcpy(entry_blob.data(), &entry, 8);
  replace_blob(stray, entry_blob);
  cases.push_back({"open entry outside a loaded module", stray, 0});
  auto bogus = esp(true, 21, 0x21, 1);
  const uint64_t not_instance = 0x1000;
  Bytes bogus_blob(8);
  std::memcpy(bogus_blob.data(), &not_instance, 8);
  replace_blob(bogus, bogus_blob);
  cases.push_back({"handle of no instance", bogus, 0});
  for (auto& c : cases) {
    Bytes rec = *kl::kcall_sa_add_record(c.p);
    if (c.cut > 0) rec.resize(rec.size() - size_t(c.cut));
    if (c.cut < 0) rec.push_back(0);
    EXPECT_FALSE(call(sm::viz_sa_method, 0, rec, 4).ok) << c.name;
    // A handle the add did not take stays open for its owner, who closes it.
    if (c.p.blob1.size() == 8) {
      uint64_t ctx = 0;
      std::memcpy(&ctx, c.p.blob1.data(), 8);
      if (ctx != not_instance) {
        EXPECT_EQ(sm::zpm_close(sm::test::engine().plugins, ctx), 1) << c.name;
      }
    }
  }
  EXPECT_EQ(sm::sadb_count(sm::test::engine().sadb), 1u);
  // The first SA is untouched.
  sm::viz_sa* sa = sm::sadb_find_in(sm::test::engine().sadb, sm::kProtoEsp, 0xABCD);
  ASSERT_NE(sa, nullptr);
  EXPECT_EQ(sa->sa_id, 1u);
  sm::sadb_release(sa);
  // Methods check their payload lengths exactly; the endpoint update wants a known reference and the rekey grant
  // a known SA (one whose pair is not full is granted nothing).
  EXPECT_FALSE(call(sm::viz_sa_method, 1, Bytes(5, 0)).ok);
  EXPECT_FALSE(call(sm::viz_sa_method, 8, Bytes(22, 0)).ok);
  EXPECT_FALSE(call(sm::viz_sa_method, 8, Bytes(21, 0)).ok);
  EXPECT_EQ(call(sm::viz_sa_method, 14, u32s({1}), 1).reply, Bytes{0});
  EXPECT_FALSE(call(sm::viz_sa_method, 14, u32s({2}), 1).ok);
  EXPECT_FALSE(call(sm::viz_sa_method, 14, Bytes(5, 0), 1).ok);
}

// Two engines side by side: each keeps its own SAs (the same id and SPI in both) and the instances they took.
TEST(SadbEngines, EachEngineKeepsItsOwnSasAndInstances) {
  auto a = std::make_unique<sm::DriverState>();
  auto b = std::make_unique<sm::DriverState>();
  auto add_to = [](sm::DriverState& e, uint64_t* handle) {
    Bytes req(sm::kZpOpenMinRecord, 0);
    const uint32_t type = sm::kAlgNull;
    std::memcpy(req.data(), &type, 4);
    uint32_t flags = 0;
    EXPECT_EQ(sm::zpm_open(e.plugins, req.data(), req.size(), uint32_t(req.size()), &flags, handle), 1);
    kl::lpsadb_sa_params p = esp(true, 7, 0x1000, 0x55);
    Bytes blob(8);
    std::memcpy(blob.data(), handle, 8);
    replace_blob(p, blob);
    Bytes buf = *kl::kcall_sa_add_record(p);
    const uint32_t n = uint32_t(buf.size());
    buf.insert(buf.begin(), 12, 0);
    buf.resize(buf.size() + 4);
    kdev::put_u32(buf.data() + 4, n);
    kdev::put_u32(buf.data() + 8, 4);
    return sm::viz_sa_method(&e.sadb, nullptr, buf.data(), 0, buf.size());
  };
  uint64_t ha = 0, hb = 0;
  ASSERT_EQ(add_to(*a, &ha), 1);
  ASSERT_EQ(add_to(*b, &hb), 1);
  EXPECT_EQ(sm::sadb_count(a->sadb), 1u);
  EXPECT_EQ(sm::sadb_count(b->sadb), 1u);
  EXPECT_EQ(sm::zpm_live_instances(a->plugins), 1u);
  EXPECT_EQ(sm::zpm_live_instances(b->plugins), 1u);
  sm::viz_sa* in_a = sm::sadb_find_in(a->sadb, sm::kProtoEsp, 0x1000);
  sm::viz_sa* in_b = sm::sadb_find_in(b->sadb, sm::kProtoEsp, 0x1000);
  ASSERT_NE(in_a, nullptr);
  ASSERT_NE(in_b, nullptr);
  EXPECT_NE(in_a, in_b);
  EXPECT_EQ(in_a->owner, &a->sadb);
  sm::sadb_release(in_a);
  sm::sadb_release(in_b);
  // An instance is known only to the engine it is live in.
  EXPECT_EQ(sm::zpm_close(b->plugins, ha), 5);
  EXPECT_EQ(sm::zpm_take(b->plugins, ha), nullptr);

  // A kill in one engine leaves the other's SA, and the killed SA's instance closes in its own engine.
  ASSERT_TRUE(sm::sadb_kill(a->sadb, 7));
  EXPECT_EQ(sm::sadb_count(a->sadb), 0u);
  EXPECT_EQ(sm::sadb_count(b->sadb), 1u);
  EXPECT_EQ(sm::zpm_live_instances(a->plugins), 0u);
  EXPECT_EQ(sm::zpm_live_instances(b->plugins), 1u);
  sm::sadb_clear(b->sadb);
  EXPECT_EQ(sm::zpm_live_instances(b->plugins), 0u);
}

}  // namespace
