// Selector containment, identity hashes, SPI lists and the attribute checks.
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <vt_test/depth.h>

#include "ike/crypto_adapter.h"
#include "ike/helpers.h"

namespace {

constexpr uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 | static_cast<uint32_t>(c) << 8 | d;
}

IkeTrafficSelector ts(uint8_t kind, uint32_t first, uint32_t second, uint8_t protocol = 0, uint16_t low = 0,
                      uint16_t high = 0xFFFF) {
  IkeTrafficSelector t{};
  t.kind = kind;
  t.protocol = protocol;
  t.first = first;
  t.second = second;
  t.ports.low = low;
  t.ports.high = high;
  return t;
}

IkeTrafficSelector icmp(uint8_t kind, uint32_t first, uint32_t second, uint8_t lt, uint8_t lc, uint8_t ht, uint8_t hc) {
  IkeTrafficSelector t = ts(kind, first, second, 1);
  t.icmp = {lt, lc, ht, hc};
  return t;
}

TEST(IkeHelpers, SelectorContainment) {
  const uint32_t mask16 = ip(255, 255, 0, 0);
  const struct {
    IkeTrafficSelector outer, inner;
    bool expected;
  } cases[] = {
      {ts(3, ip(10, 1, 0, 0), mask16), ts(2, ip(10, 1, 2, 0), ip(10, 1, 2, 255), 17, 500, 500), true},
      {ts(3, ip(10, 1, 0, 0), mask16, 6), ts(2, ip(10, 1, 2, 0), ip(10, 1, 2, 255), 17, 500, 500), false},
      {ts(3, ip(10, 1, 2, 3), mask16), ts(2, ip(10, 1, 2, 3), ip(10, 1, 255, 255)), true},
      {ts(3, ip(10, 1, 2, 3), mask16), ts(1, ip(10, 1, 0, 1), 0), false},
      {ts(2, ip(10, 0, 0, 1), ip(10, 0, 0, 9), 17), ts(1, ip(10, 0, 0, 5), 0, 0), false},  // inner any protocol
      {ts(2, ip(10, 0, 0, 1), ip(10, 0, 0, 9), 0), ts(1, ip(10, 0, 0, 5), 0, 0), true},
      {icmp(1, ip(1, 1, 1, 1), 0, 8, 0, 8, 255), icmp(1, ip(1, 1, 1, 1), 0, 8, 0, 8, 0), true},
      {icmp(1, ip(1, 1, 1, 1), 0, 8, 0, 8, 255), icmp(1, ip(1, 1, 1, 1), 0, 0, 0, 0, 0), false},
      {ts(1, ip(1, 1, 1, 1), 0, 6, 1, 1024), ts(1, ip(1, 1, 1, 1), 0, 6, 0, 80), false},
      {ts(1, ip(1, 1, 1, 1), 0, 6, 1, 1024), ts(1, ip(1, 1, 1, 1), 0, 6, 80, 80), true},
      {ts(1, ip(1, 1, 1, 1), 0, 50), ts(1, ip(1, 1, 1, 1), 0, 50, 7, 7), true},
      {ts(1, ip(1, 1, 1, 1), 0), ts(2, ip(1, 1, 1, 1), ip(1, 1, 1, 2)), false},
      {ts(0, 0, 0), ts(1, 0, 0), false},
      {ts(3, 0, 0), ts(0, 0, 0), false},
  };
  int row = 0;
  for (const auto& c : cases) EXPECT_EQ(ike_ts_contains(c.outer, c.inner), c.expected) << "row " << row++;
}

TEST(IkeHelpers, ListsAndSides) {
  IkeSelectorPair outer{};
  outer.local = ts(2, ip(10, 0, 0, 0), ip(10, 0, 0, 255));
  outer.further_local = {ts(2, ip(10, 0, 2, 0), ip(10, 0, 2, 255))};
  outer.remote = ts(3, ip(192, 168, 0, 0), ip(255, 255, 0, 0));
  IkeSelectorPair inner{};
  inner.local = ts(1, ip(10, 0, 0, 5), 0);
  inner.further_local = {ts(1, ip(10, 0, 2, 5), 0), ts(1, ip(10, 0, 1, 5), 0), ts(1, ip(10, 0, 0, 6), 0)};
  inner.remote = ts(1, ip(192, 168, 7, 7), 0);
  EXPECT_FALSE(ike_ts_list_covered(outer, inner));  // the middle selector lies nowhere
  inner.further_local.erase(inner.further_local.begin() + 1);
  EXPECT_TRUE(ike_ts_list_covered(outer, inner));
  inner.further_remote = {ts(1, ip(192, 169, 0, 1), 0)};
  EXPECT_FALSE(ike_ts_list_covered(outer, inner));

  const IkePacketSelectors packet{ts(1, ip(10, 0, 2, 9), 0), ts(1, ip(192, 168, 1, 1), 0)};
  EXPECT_TRUE(ike_ts_pair_covered(outer, packet));
  EXPECT_TRUE(ike_ts_side_contains_addr(outer, 0, ip(10, 0, 2, 200)));
  EXPECT_FALSE(ike_ts_side_contains_addr(outer, 0, ip(10, 0, 1, 1)));
  EXPECT_TRUE(ike_ts_side_contains_addr(outer, 1, ip(192, 168, 255, 255)));

  IkeSelectorPair single{};
  single.local = ts(2, 1, 5, 6, 80, 80);
  single.further_local = {ts(3, 1, 2)};
  EXPECT_EQ(ike_selector_get_single_addr(single, 0), 0u);
  ike_selector_set_single_addr(single, 0, ip(10, 9, 9, 9));
  EXPECT_EQ(ike_selector_get_single_addr(single, 0), ip(10, 9, 9, 9));
  EXPECT_EQ(single.local.protocol, 6);
  EXPECT_EQ(single.local.ports.low, 80);
  EXPECT_EQ(single.further_local[0].second, 2u);
  single.further_local.push_back(ts(2, ip(10, 9, 9, 9), ip(10, 9, 9, 10)));
  EXPECT_EQ(ike_selector_get_single_addr(single, 0), 0u);
  ike_selector_set_single_addr(single, 1, 0);
  EXPECT_EQ(ike_selector_get_single_addr(single, 1), 0u);

  EXPECT_EQ(ike_range_list_at(outer.further_local, 0).kind, 2);
  const IkeTrafficSelector& beyond = ike_range_list_at(outer.further_local, 1);
  EXPECT_EQ(beyond.kind, 0);
  EXPECT_FALSE(ike_ts_contains(beyond, ts(1, 0, 0)));
}

TEST(IkeHelpers, IdentityHash) {
  IkeIdentity id;
  ike_id_init(id);
  EXPECT_EQ(ike_id_hash64(id), 0u);
  const uint8_t v4[] = {10, 0, 0, 1};
  ASSERT_TRUE(ike_id_assign(id, 3, v4, 4));
  EXPECT_EQ(id.hash, 0x0000010000'0A0406ull);
  const std::string fqdn = "gateway.example";
  ASSERT_TRUE(ike_id_assign(id, 5, reinterpret_cast<const uint8_t*>(fqdn.data()), static_cast<uint16_t>(fqdn.size())));
  // Longer than 6 octets: the first 8 octets of the SHA-1 digest little-endian, the kind << 8 mixed in.
  uint8_t digest[20];
  ASSERT_EQ(ike_sha1_digest(fqdn.data(), static_cast<uint32_t>(fqdn.size()), digest), 0);
  uint64_t expected = 0;
  for (int i = 7; i >= 0; --i) expected = expected << 8 | digest[i];
  EXPECT_EQ(id.hash, expected ^ (5ull << 8));
  std::vector<uint8_t> big(100, 0x41);
  ASSERT_TRUE(ike_id_assign(id, 7, big.data(), 100));
  EXPECT_NE(id.data, id.inline_data);
  ike_id_free(id);
  EXPECT_EQ(id.data, nullptr);
  EXPECT_EQ(id.length, 0);
  EXPECT_EQ(id.kind, 0);

  IkeSpiList spis;
  ike_spi_init(spis);
  for (uint32_t spi = 1; spi <= 5; ++spi) ASSERT_TRUE(ike_spi_append(spis, spi));
  EXPECT_EQ(spis.length, 20);
  EXPECT_EQ(spis.data[19], 5);
  ike_spi_free(spis);
  EXPECT_EQ(spis.length, 0);
}

std::vector<uint8_t> tv(uint16_t type, uint16_t value) {
  std::vector<uint8_t> out;
  ike_payload_add_tv_attr(out, type, value);
  return out;
}

TEST(IkeHelpers, AttributeLayout) {
  const std::vector<uint8_t> fixed = tv(14, 256);
  EXPECT_EQ(fixed, (std::vector<uint8_t>{0x80, 0x0E, 0x01, 0x00}));
  const std::vector<uint8_t> variable = {0x00, 0x01, 0x00, 0x04, 10, 0, 0, 1};
  const std::vector<uint8_t> overrun = {0x00, 0x01, 0x00, 0x05, 10, 0, 0, 1};
  std::vector<uint8_t> leftover = fixed;
  leftover.push_back(0);
  leftover.push_back(0);
  const struct {
    std::vector<uint8_t> octets;
    bool variable_only;
    bool expected;
  } cases[] = {
      {{}, false, true},      {{1, 2, 3}, false, false}, {fixed, false, true},     {fixed, true, false},
      {variable, true, true}, {overrun, false, false},   {leftover, false, false},
  };
  int row = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(ike_attrs_check_layout(c.octets.data(), static_cast<uint32_t>(c.octets.size()), c.variable_only),
              c.expected)
        << "row " << row++;
  }
}

bool key_length_callback(const uint8_t* attribute, uint32_t, IkeAttrCheck* check, void*) {
  const uint16_t type = static_cast<uint16_t>((attribute[0] & 0x7F) << 8 | attribute[1]);
  if (type == 14) check->found |= 0x1000;
  return true;
}

TEST(IkeHelpers, AttributeValidation) {
  IkeAttrCheck check{0, 0, 0x1000, 0, 0};
  EXPECT_FALSE(ike_attrs_validate(nullptr, 0, &check, 0x1000, 0, nullptr, key_length_callback));
  EXPECT_EQ(check.error, 22u);
  EXPECT_EQ(check.detail, 0x1000u);

  const std::vector<uint8_t> key_length = tv(14, 128);
  check = IkeAttrCheck{0, 0, 0, 0, 0};
  EXPECT_FALSE(ike_attrs_validate(key_length.data(), 4, &check, 0x1000, 0, nullptr, key_length_callback));
  EXPECT_EQ(check.error, 23u);
  EXPECT_EQ(check.detail, 0x1000u);

  check = IkeAttrCheck{0, 0, 0x1000, 7, 9};
  EXPECT_FALSE(ike_attrs_validate(nullptr, 0, &check, 0x1000, 0, nullptr, key_length_callback));
  EXPECT_EQ(check.error, 7u);
  EXPECT_EQ(check.detail, 9u);

  check = IkeAttrCheck{0, 0x1000, 0x1000, 0, 0};
  EXPECT_TRUE(ike_attrs_validate(key_length.data(), 4, &check, 0x1000, 0, nullptr, key_length_callback));
  auto refuse = [](const uint8_t*, uint32_t, IkeAttrCheck*, void*) { return false; };
  EXPECT_FALSE(ike_attrs_validate(key_length.data(), 4, &check, 0x1000, 0, nullptr, refuse));
}

// Random runs: the layout check agrees with a walk written out here, and validation never reads past
// the run (ASan watches the exact-size copies).
TEST(IkeHelpers, RandomAttributeRuns) {
  std::mt19937 rng(8102);
  const size_t rounds = vt_test::cases(20000, 100);
  for (size_t round = 0; round < rounds; ++round) {
    std::vector<uint8_t> octets;
    const int count = static_cast<int>(rng() % 5);
    for (int i = 0; i < count; ++i) {
      if (rng() % 2) {
        const auto a = tv(static_cast<uint16_t>(rng() % 0x8000), static_cast<uint16_t>(rng()));
        octets.insert(octets.end(), a.begin(), a.end());
      } else {
        const uint16_t len = static_cast<uint16_t>(rng() % 12);
        octets.push_back(static_cast<uint8_t>(rng() % 0x80));
        octets.push_back(static_cast<uint8_t>(rng()));
        octets.push_back(0);
        octets.push_back(static_cast<uint8_t>(len));
        for (uint16_t j = 0; j < len; ++j) octets.push_back(static_cast<uint8_t>(rng()));
      }
    }
    bool well_formed = true;
    if (!octets.empty() && rng() % 3 == 0) {
      // Damage: cut the run or bend a length byte.
      if (rng() % 2) {
        octets.resize(rng() % octets.size());
      } else {
        octets[rng() % octets.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
      }
      well_formed = false;
    }
    std::vector<uint8_t> exact(octets.begin(), octets.end());
    const uint32_t length = static_cast<uint32_t>(exact.size());
    // Independent walk.
    bool expected = true;
    size_t at = 0;
    while (at < exact.size()) {
      if (exact.size() - at < 4) {
        expected = false;
        break;
      }
      const size_t size = (exact[at] & 0x80) ? 4 : 4 + (exact[at + 2] << 8 | exact[at + 3]);
      if (size > exact.size() - at) {
        expected = false;
        break;
      }
      at += size;
    }
    EXPECT_EQ(ike_attrs_check_layout(exact.data(), length, false), expected);
    if (well_formed) {
      EXPECT_TRUE(expected);
    }
    IkeAttrCheck check{0, 0xFFFFFFFF, 0, 0, 0};
    uint32_t seen = 0;
    auto count_cb = [](const uint8_t*, uint32_t, IkeAttrCheck*, void* context) {
      ++*static_cast<uint32_t*>(context);
      return true;
    };
    (void)ike_attrs_validate(exact.data(), length, &check, 0x1000, 0, &seen, count_cb);  // any input, read safely
  }
}

}  // namespace
