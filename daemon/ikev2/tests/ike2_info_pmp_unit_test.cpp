// The policy-server session's state of an INFORMATIONAL exchange as the client's query reads and fills it.
#include <ike/pmp_session_request.h>
#include <ikev2/ike2_info_pmp.h>
#include <ikev2/ike2_exchange_info_decisions.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

TEST(Ike2InfoPmp, SessionFromItsRequests) {
  Ike2InfoPmp start;
  IkeRequestInitiatePmpSession session(7, 0x1234);
  ike2_info_pmp_init(start, session);
  EXPECT_TRUE(start.session);
  EXPECT_EQ(start.context, 0x1234u);
  EXPECT_EQ(start.ruleWord, 7u);
  EXPECT_EQ(start.slot, 0x1234u);  // the client's first request
  EXPECT_TRUE(start.payload.empty());

  const std::vector<uint8_t> payload = {0, 0, 0, 12, 3, 0, 0, 0, 0x75, 0x32, 0, 0};
  IkeRequestTransaction transaction(IKE2_CFG_SET, payload, 0x1234, 7, 0x5678);
  Ike2InfoPmp next;
  ike2_info_pmp_init(next, transaction);
  EXPECT_TRUE(next.session);
  EXPECT_EQ(next.context, 0x1234u);
  EXPECT_EQ(next.slot, 0x5678u);
  EXPECT_EQ(next.payload, payload);

  Ike2InfoPmp other;
  IkeRequestCheckLiveness& liveness = IkeRequestCheckLiveness::instance();
  ike2_info_pmp_init(other, liveness);
  EXPECT_FALSE(other.session);
}

TEST(Ike2InfoPmp, QueryKinds) {
  Ike2InfoPmp pmp;
  uint32_t count = 9;
  const void* stored = nullptr;
  IkeQueryValue value;
  const uint8_t one = 1, zero = 0;
  // Without a session the exchange's own answers apply.
  EXPECT_FALSE(ike2_info_pmp_count(pmp, IKE2_PMP_KIND_CONFIG, count));
  EXPECT_FALSE(ike2_info_pmp_stored(pmp, IKE2_PMP_KIND_SLOT, stored));
  EXPECT_FALSE(ike2_info_pmp_accept_value(pmp, IKE2_PMP_KIND_CONFIG, &one));

  pmp.session = true;
  pmp.receivedKind = IKE2_PMP_RECEIVED_ANSWER;
  pmp.cfg.received.attributes.push_back(IkeCfgReceivedAttr{0x8004, 3, {'A', 'B'}});
  pmp.cfg.received.attributes.push_back(IkeCfgReceivedAttr{9, 3, {0, 3}});
  struct Row {
    uint32_t kind;
    bool known;
    uint32_t count;
  } rows[] = {{IKE2_PMP_KIND_CONFIG, true, 2}, {IKE2_PMP_KIND_ATTRIBUTES, true, 2}, {IKE2_PMP_KIND_SLOT, false, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    count = 0;
    EXPECT_EQ(ike2_info_pmp_count(pmp, row.kind, count), row.known);
    EXPECT_EQ(count, row.count);
  }
  // Values carry the local code without the verdict byte.
  ASSERT_TRUE(ike2_info_pmp_value(pmp, IKE2_PMP_KIND_ATTRIBUTES, 0, value));
  EXPECT_EQ(value.type, 4);
  EXPECT_EQ(std::vector<uint8_t>(value.data, value.data + value.length), (std::vector<uint8_t>{'A', 'B'}));
  EXPECT_FALSE(ike2_info_pmp_value(pmp, IKE2_PMP_KIND_ATTRIBUTES, 2, value));
  EXPECT_FALSE(ike2_info_pmp_value(pmp, IKE2_PMP_KIND_CONFIG, 0, value));

  // The slot holds the client's pointer itself; the send flag is set by 1 only.
  int request = 0;
  EXPECT_TRUE(ike2_info_pmp_accept_value(pmp, IKE2_PMP_KIND_SLOT, &request));
  ASSERT_TRUE(ike2_info_pmp_stored(pmp, IKE2_PMP_KIND_SLOT, stored));
  EXPECT_EQ(stored, &request);
  EXPECT_TRUE(ike2_info_pmp_accept_value(pmp, IKE2_PMP_KIND_SLOT, nullptr));
  ASSERT_TRUE(ike2_info_pmp_stored(pmp, IKE2_PMP_KIND_SLOT, stored));
  EXPECT_EQ(stored, nullptr);
  EXPECT_TRUE(ike2_info_pmp_accept_value(pmp, IKE2_PMP_KIND_CONFIG, &one));
  EXPECT_TRUE(pmp.send);
  EXPECT_TRUE(ike2_info_pmp_accept_value(pmp, IKE2_PMP_KIND_CONFIG, &zero));
  EXPECT_FALSE(pmp.send);
  EXPECT_FALSE(ike2_info_pmp_accept_value(pmp, 26, &one));
}

}  // namespace
