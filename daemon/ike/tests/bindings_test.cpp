// Bindings that adapt their arguments, and the Child SA protocol records.
#include <gtest/gtest.h>

#include "ike/bindings.h"
#include "ike/child_proto.h"
#include "ike/crypto_adapter.h"
#include "ike/log_text.h"
#include "service_doubles.h"

namespace {

using Calls = std::vector<std::string>;

TEST(IkeBindings, SpiAllocationByProtocol) {
  ike_doubles::reset();
  ike_fwd_release_spi(0, 5);
  ike_fwd_release_spi(1, 6);
  ike_fwd_release_spi(2, 7);
  EXPECT_EQ(ike_fwd_alloc_spi(1), 0x1001u);
  EXPECT_EQ(ike_fwd_alloc_spi(2), 0x2000u);
  EXPECT_EQ(ike_fwd_alloc_spi(3), 0u);
  EXPECT_EQ(ike_doubles::calls(), (Calls{"release 0 5", "release 1 6", "alloc 1", "alloc cpi"}));
}

TEST(IkeBindings, TransportHoldsOnlyForTcp) {
  ike_doubles::reset();
  const IkeEndpointRecord udp{1, 500, 17, 0}, tcp{1, 4500, 6, 0}, peer{2, 4500, 6, 0};
  ike_transport_tcp_hold(udp, peer);
  ike_transport_tcp_release(udp, peer);
  ike_transport_tcp_close_if_unused(udp, peer);
  EXPECT_TRUE(ike_doubles::calls().empty());
  ike_transport_tcp_hold(tcp, peer);
  ike_transport_tcp_release(tcp, peer);
  ike_transport_tcp_close_if_unused(tcp, peer);
  EXPECT_EQ(ike_doubles::calls(), (Calls{"hold T 4500", "release-tcp T 4500", "release-tcp T 4500 force"}));
}

TEST(IkeBindings, TransformRatingRouter) {
  ike_doubles::reset();
  uint32_t out = 0;
  EXPECT_EQ(ike_fwd_rate_ike_transform(nullptr, -1, 8, nullptr, &out, nullptr), 3u);
  EXPECT_EQ(ike_fwd_rate_ike_transform(nullptr, 0, 8, nullptr, &out, nullptr), 4u);
  ike_doubles::set_rule_id(kIkePmpRuleId);
  EXPECT_EQ(ike_fwd_rate_ike_transform(nullptr, 0, 8, nullptr, &out, nullptr), 3u);
  for (int32_t index : {1, 2, 7})
    EXPECT_EQ(ike_fwd_rate_ike_transform(nullptr, index, 8, nullptr, &out, nullptr), 255u);
  EXPECT_EQ(ike_doubles::calls(), (Calls{"validate", "grouping", "validate"}));
}

TEST(IkeBindings, ConfigurationReleaseAndDn) {
  ike_doubles::reset();
  ike_fwd_lpIkeCfgClientReleaseParams(77, 3, nullptr);
  std::string text;
  const uint8_t der[2] = {0x30, 0};
  EXPECT_TRUE(ike_fwd_asn_dn_to_printable(der, 2, text));
  EXPECT_EQ(text, "CN=test");
  EXPECT_EQ(ike_doubles::calls(), (Calls{"cfg-release 77 null 3 IKE SA removed", "dn 2 0 0"}));
}

TEST(IkeChildProto, RecordsSpisKeysAndRotation) {
  ike_doubles::reset();
  IkeChildProtos records{};
  records[1].spi = 0xABCD;
  ike_release_proposal_spis(records);
  EXPECT_EQ(ike_doubles::calls(), (Calls{"release 1 " + std::to_string(0xABCD)}));

  // Rotation: only ESP (kind 2 at position 1) and IPcomp (kind 3 at position 2) carry transforms.
  records[1].transforms[1] = 0x02002F20;
  records[2].transforms[2] = 0x01100100;
  records[0].transforms[1] = 0x02002F20;  // a kind that does not belong to position 0
  uint32_t index = 3, kind = 0;
  ASSERT_TRUE(ike_rotate_index(records, index, kind));
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(kind, 2u);
  ASSERT_TRUE(ike_rotate_index(records, index, kind));
  EXPECT_EQ(index, 2u);
  EXPECT_EQ(kind, 3u);
  EXPECT_FALSE(ike_rotate_index(records, index, kind));
  index = 0;
  EXPECT_TRUE(ike_rotate_index(records, index, kind));
  EXPECT_EQ(index, 1u);

  EXPECT_EQ(ike_transform_flag(1, 0), 64u);
  EXPECT_EQ(ike_transform_flag(2, 0x64002F20), 65u);
  EXPECT_EQ(ike_transform_flag(2, 0x02002F20), 1u);
  EXPECT_EQ(ike_transform_flag(3, 0x01100100), 2u);
  EXPECT_EQ(ike_transform_flag(4, 0), 0u);

  const uint8_t key[32] = {};
  ASSERT_EQ(ike_zp_open_key_bytes(0, 0x02002F20, 1, 0, key, 32, &records[1].keys[2]), 0);
  ike_child_keys_release(records);
  EXPECT_EQ(records[1].keys[2], 0u);
  ike_child_keys_release(records);
}

}  // namespace
