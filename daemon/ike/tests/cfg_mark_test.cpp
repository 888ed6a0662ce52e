// Verdicts on received configuration attributes.
#include <gtest/gtest.h>

#include "ike/cfg_mark.h"

namespace {

struct Fixture {
  std::vector<uint8_t> outgoing = {47, 0, 0, 8, 4, 0, 0, 0};  // generic header, CFG_ACK header
  IkeCfgReceived received;
  uint32_t address = 0;
  uint32_t status = 0;
  IkeCfgExchangeView view() {
    IkeCfgExchangeView v;
    v.outgoing = &outgoing;
    v.received = &received;
    v.assigned_address = &address;
    v.status = &status;
    return v;
  }
};

TEST(IkeCfgMark, ReplyAddressesAndVerdicts) {
  Fixture f;
  f.received.type = 2;
  f.received.attributes = {{1, 1, {}}, {3, 1, {8, 8, 8, 8}}, {1, 1, {10, 0, 0, 7}}, {1, 1, {10, 0, 0, 8}}};
  IkeCfgExchangeView v = f.view();
  EXPECT_FALSE(ike_cfg_mark_attribute(v, 22, 1, 1, true, 0));
  // An empty IP4.Address assigns nothing.
  EXPECT_TRUE(ike_cfg_mark_attribute(v, kIkeCfgPurpose, 1, 1, true, 0));
  EXPECT_EQ(f.address, 0u);
  EXPECT_EQ(f.received.attributes[0].id, 0x8001);
  EXPECT_TRUE(ike_cfg_mark_attribute(v, kIkeCfgPurpose, 1, 1, true, 1));
  EXPECT_EQ(f.address, 0x0A000007u);
  EXPECT_TRUE(ike_cfg_mark_attribute(v, kIkeCfgPurpose, 1, 1, true, 2));
  EXPECT_EQ(f.address, 0x0A000007u);  // one is stored already
  EXPECT_TRUE(ike_cfg_mark_attribute(v, kIkeCfgPurpose, 1, 0, false, 1));
  EXPECT_EQ(f.received.attributes[1].id, 0x4003);
  EXPECT_FALSE(ike_cfg_mark_attribute(v, kIkeCfgPurpose, 1, 1, true, 3));
  EXPECT_EQ(f.outgoing.size(), 8u);
  IkeCfgExchangeView none;
  EXPECT_FALSE(ike_cfg_mark_attribute(none, kIkeCfgPurpose, 1, 1, true, 0));
}

TEST(IkeCfgMark, SetAcknowledgements) {
  Fixture f;
  f.received.type = 3;
  f.received.attributes = {{7, 1, {}}, {4095, 1, {}}, {2, 3, {}}, {9, 3, {}}, {1, 1, {10, 1, 1, 1}}};
  f.received.attributes[1].id = 0xFF;  // 4095 does not fit the low byte; the id field keeps 0xFF
  IkeCfgExchangeView v = f.view();
  EXPECT_TRUE(ike_cfg_mark_attribute(v, kIkeCfgPurpose, 1, 7, true, 0));
  EXPECT_EQ(f.outgoing, (std::vector<uint8_t>{47, 0, 0, 12, 4, 0, 0, 0, 0, 13, 0, 0}));
  // Policy-server attributes need the policy-server flag.
  EXPECT_FALSE(ike_cfg_mark_attribute(v, kIkeCfgPurpose, 3, 2, true, 0));
  v.flags[1] = kIkePolicyServerFlag;
  EXPECT_TRUE(ike_cfg_mark_attribute(v, kIkeCfgPurpose, 3, 2, true, 0));
  EXPECT_EQ(f.outgoing.size(), 16u);
  EXPECT_EQ(f.outgoing[12] << 8 | f.outgoing[13], 30001);
  EXPECT_TRUE(ike_cfg_mark_attribute(v, kIkeCfgPurpose, 3, 9, true, 0));
  EXPECT_EQ(f.outgoing.size(), 16u);
  EXPECT_TRUE(ike_cfg_mark_attribute(v, kIkeCfgPurpose, 1, 1, true, 0));
  EXPECT_EQ(f.address, 0x0A010101u);
  EXPECT_EQ(f.outgoing[3], 20);
  // A payload that would reach 65536 bytes records the status.
  f.outgoing.resize(65532);
  EXPECT_FALSE(ike_cfg_mark_attribute(v, kIkeCfgPurpose, 1, 7, true, 0));
  EXPECT_EQ(f.status, kIkeCfgStatusTooLong);
}

}  // namespace
