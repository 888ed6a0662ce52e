// Network interface ids: the daemon's interface list as the channel hands it over, the adapters' ids and the
// address tables of the workers.
#include <kdev/frame.h>
#include <kernel/kapi.h>
#include <vt_test/depth.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <random>
#include <string>
#include <vector>

#include "core/drv.h"
#include "pcap/niid.h"
#include "pcap/workers.h"
#include "tests/engine.h"

namespace sm = sievedrv_mod;

namespace {

using Bytes = std::vector<uint8_t>;

struct Iface {
  std::string name;
  std::vector<std::string> addrs;
};

void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
uint32_t host_order(const std::string& dotted) { return ntohl(inet_addr(dotted.c_str())); }
uint32_t net_order(const std::string& dotted) { return inet_addr(dotted.c_str()); }

Bytes payload(const std::vector<Iface>& list) {
  Bytes b;
  put32(b, uint32_t(list.size()));
  for (const auto& i : list) {
    put32(b, uint32_t(i.addrs.size()));
    for (const auto& a : i.addrs) put32(b, host_order(a));
    put32(b, uint32_t(i.name.size()));
    b.insert(b.end(), i.name.begin(), i.name.end());
  }
  return b;
}

// The call as the channel hands it to the handler: 12-byte header, payload, room for a reply.
int call_update(sm::NiidState& ns, const Bytes& p) {
  Bytes buf(12 + p.size() + 16);
  kdev::put_u32(buf.data() + 4, uint32_t(p.size()));
  std::copy(p.begin(), p.end(), buf.begin() + 12);
  return sm::niid_update_wrapper(&ns, nullptr, buf.data(), 0, buf.size());
}

int64_t niid_blocks() { return kapi::pool_tag_blocks(sm::drv_site_tag(168)); }

class Niid : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(sm::pcap_wrap_init_(sm::test::engine().workers, 3, 64));
    ASSERT_TRUE(sm::pcap_wrap_threads_init(sm::test::engine().workers, nullptr, nullptr));
    sm::niid_reset(niid_, true);
    blocks_ = niid_blocks();
    for (const auto& [name, index] :
         std::vector<std::pair<std::string, uint32_t>>{{"eth0", 2}, {"wlan0", 3}, {"veth9", 7}}) {
      sm::Adapter a;
      a.name = name;
      a.ifindex = index;
      sm::niid_adapter_set(niid_, a);
    }
  }
  void TearDown() override {
    sm::niid_free(niid_);
    // Every list and table block went with the reset.
    EXPECT_EQ(niid_blocks(), blocks_);
    sm::pcap_wrap_fini(sm::test::engine().workers);
  }
  uint32_t id_of(uint32_t ifindex) {
    sm::Adapter a;
    EXPECT_TRUE(sm::niid_adapter_by_index(niid_, ifindex, &a));
    // The packet path's lookup of the id alone agrees with the whole record.
    uint32_t id = 0;
    EXPECT_TRUE(sm::niid_adapter_id(niid_, ifindex, &id));
    EXPECT_EQ(id, a.niid);
    return a.niid;
  }
  sm::test::EngineNiid niid_;
  int64_t blocks_ = 0;
};

TEST_F(Niid, BeforeAnyListThePolicyDecides) {
  sm::niid_reset(niid_, false);
  EXPECT_EQ(id_of(2), sm::kNiidNotProcessed);
  EXPECT_EQ(sm::niid_id_by_name(niid_, "eth0"), 0x02000000u);
  sm::niid_reset(niid_, true);
  EXPECT_EQ(id_of(2), 0x01000000u);
  EXPECT_EQ(sm::niid_id_by_key(niid_, net_order("10.0.0.1")), 0x02000000u);
}

// The per-packet lookups by interface index: the adapter's own value, false for an index not followed.
TEST_F(Niid, IdAndMtuByIndex) {
  sm::Adapter a;
  a.name = "eth0";
  a.ifindex = 2;
  a.mtu = 1400;
  sm::niid_adapter_set(niid_, a);
  uint32_t mtu = 0, id = 0;
  EXPECT_TRUE(sm::niid_adapter_mtu(niid_, 2, &mtu));
  EXPECT_EQ(mtu, 1400u);
  EXPECT_TRUE(sm::niid_adapter_mtu(niid_, 3, &mtu));
  EXPECT_EQ(mtu, 1500u);
  EXPECT_FALSE(sm::niid_adapter_mtu(niid_, 9, &mtu));
  EXPECT_FALSE(sm::niid_adapter_id(niid_, 9, &id));
  sm::niid_adapter_remove(niid_, 3);
  EXPECT_FALSE(sm::niid_adapter_id(niid_, 3, &id));
  EXPECT_FALSE(sm::niid_adapter_mtu(niid_, 3, &mtu));
}

TEST_F(Niid, EmptyListMarksEveryAdapterProcessedWithUnknownIndex) {
  ASSERT_EQ(call_update(niid_, payload({})), 1);
  for (uint32_t i : {2u, 3u, 7u}) EXPECT_EQ(id_of(i), 0x0100FFFFu);
}

TEST_F(Niid, ListGivesIdsAndAddressOwners) {
  ASSERT_EQ(
      call_update(niid_,
                  payload({{"wlan0", {"10.0.0.2", "192.168.1.5"}}, {"eth0", {"10.0.0.2", "10.0.0.1"}}, {"lo", {}}})),
      1);
  EXPECT_EQ(id_of(3), 0x01000000u);
  EXPECT_EQ(id_of(2), 0x01000001u);
  EXPECT_EQ(id_of(7), 0x0100FFFFu);
  struct Case {
    const char* addr;
    uint32_t id;
  };
  const Case cases[] = {
      {"10.0.0.2", 0x01000000},  // shared: the first interface of the list owns it
      {"192.168.1.5", 0x01000000}, {"10.0.0.1", 0x01000001}, {"10.0.0.3", 0x02000000}, {"5.0.0.10", 0x02000000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sm::niid_id_by_key(niid_, net_order(c.addr)), c.id) << c.addr;
    // Every worker reads the same table from its own copy.
    for (uint32_t w = 0; w < sm::wrk_context_count(sm::test::engine().workers); ++w)
      EXPECT_EQ(sm::niid_is_local(sm::wrk_context(sm::test::engine().workers, w), net_order(c.addr)),
                c.id != 0x02000000)
          << c.addr;
  }
  sm::Adapter a;
  ASSERT_TRUE(sm::niid_adapter_by_addr(niid_, net_order("10.0.0.1"), &a));
  EXPECT_EQ(a.name, "eth0");
  EXPECT_FALSE(sm::niid_adapter_by_addr(niid_, net_order("10.9.9.9"), &a));
}

TEST_F(Niid, MalformedPayloadFailsAndKeepsTheOldList) {
  ASSERT_EQ(call_update(niid_, payload({{"eth0", {"10.0.0.1"}}})), 1);
  Bytes trailing = payload({{"wlan0", {"10.0.0.1"}}});
  trailing.push_back(0);
  Bytes short_name = payload({{"wlan0", {"10.0.0.1"}}});
  short_name.pop_back();
  Bytes huge_addr_count;
  put32(huge_addr_count, 1);
  put32(huge_addr_count, 0xFFFFFFFF);
  Bytes huge_if_count;
  put32(huge_if_count, 0x7FFFFFFF);
  put32(huge_if_count, 0);
  Bytes huge_name;
  put32(huge_name, 1);
  put32(huge_name, 0);
  put32(huge_name, 0xFFFFFFF0);
  huge_name.push_back('x');
  const std::pair<const char*, Bytes> cases[] = {
      {"one trailing byte", trailing},
      {"name cut short", short_name},
      {"address count past the end", huge_addr_count},
      {"interface count past the end", huge_if_count},
      {"name length past the end", huge_name},
      {"three bytes", Bytes{1, 0, 0}},
      {"nothing", Bytes{}},
  };
  for (const auto& [what, bytes] : cases) {
    EXPECT_EQ(call_update(niid_, bytes), 0) << what;
    EXPECT_EQ(id_of(2), 0x01000000u) << what;
    EXPECT_EQ(id_of(3), 0x0100FFFFu) << what;
    EXPECT_EQ(sm::niid_id_by_key(niid_, net_order("10.0.0.1")), 0x01000000u) << what;
  }
  // A payload length beyond the buffer is refused before anything is read.
  Bytes buf(12, 0);
  kdev::put_u32(buf.data() + 4, 100);
  EXPECT_EQ(sm::niid_update_wrapper(&niid_, nullptr, buf.data(), 0, buf.size()), 0);
}

// Random lists against a plain model, and random corruptions of them that must fail or parse, never crash.
TEST_F(Niid, RandomListsMatchAModel) {
  std::mt19937 rng(106);
  const size_t runs = vt_test::cases(300, 30);
  for (size_t run = 0; run < runs; ++run) {
    std::vector<Iface> list(rng() % 6);
    std::vector<std::pair<uint32_t, uint32_t>> owners;  // net-order address, first owner
    for (uint32_t k = 0; k < list.size(); ++k) {
      list[k].name = "if" + std::to_string(k);
      const uint32_t n = rng() % 12;
      for (uint32_t j = 0; j < n; ++j) {
        const std::string a = "10.0." + std::to_string(rng() % 3) + "." + std::to_string(rng() % 8);
        list[k].addrs.push_back(a);
        bool known = false;
        for (auto& o : owners) known |= o.first == net_order(a);
        if (!known) owners.emplace_back(net_order(a), k);
      }
    }
    Bytes p = payload(list);
    ASSERT_EQ(call_update(niid_, p), 1);
    for (auto& [addr, owner] : owners) EXPECT_EQ(sm::niid_id_by_key(niid_, addr), 0x01000000u | owner);
    EXPECT_EQ(sm::niid_id_by_key(niid_, net_order("10.0.9.9")), 0x02000000u);
    // Corrupt one byte or cut the payload: never a crash; success only when it still parses exactly.
    Bytes bad = p;
    if (rng() % 2 && !bad.empty())
      bad[rng() % bad.size()] ^= uint8_t(1 + rng() % 255);
    else
      bad.resize(rng() % (bad.size() + 1));
    call_update(niid_, bad);
  }
}

}  // namespace
