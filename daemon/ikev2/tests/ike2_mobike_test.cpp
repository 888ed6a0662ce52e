// MOBIKE notification data and decisions.
#include <ikev2/ike2_mobike.h>

#include <optstore/groups.h>
#include <optstore/listener.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The data is written just for an initiator with mobility on. Taking the notification needs both
// flags true and the exact byte 0x52.
TEST(Ike2Mobike, SupportedTable) {
  struct Case {
    bool responder, mobility;
    size_t length;
  };
  const Case cases[] = {{false, true, 1}, {false, false, 0}, {true, true, 0}, {true, false, 0}};
  for (const auto& c : cases) {
    uint8_t out[1] = {0};
    // The returned length says whether out was filled. On 0 the byte is left unchecked, because a
    // caller has nothing to send.
    EXPECT_EQ(ike2_mobike_supported_data(c.responder, c.mobility, out), c.length);
    if (c.length) {
      EXPECT_EQ(out[0], 0x52);
    }
  }
  const uint8_t r = 0x52, other = 0x53;
  EXPECT_TRUE(ike2_mobike_take_supported(true, true, &r, 1));
  EXPECT_FALSE(ike2_mobike_take_supported(true, false, &r, 1));
  EXPECT_FALSE(ike2_mobike_take_supported(false, true, &r, 1));
  EXPECT_FALSE(ike2_mobike_take_supported(true, true, &other, 1));
  // A notification without data arrives as a null pointer with length 0 and has to be refused,
  // even with both flags set.
  EXPECT_FALSE(ike2_mobike_take_supported(true, true, nullptr, 0));
}

TEST(Ike2Mobike, NoNatsAllowedTable) {
  // Addresses are plain integers with the first octet on top, so 0x0A000001 is 10.0.0.1.
  const Ike2Ipv4Endpoint us{0x0A000001, 4500}, peer{0x0A000002, 4500};
  uint8_t sent[12];
  // What the peer sent: its endpoint first.
  ike2_no_nats_build(peer, us, sent);
  // Both addresses come before both ports, all in network byte order: 4500 is 0x1194, hence 0x11,
  // 0x94 twice.
  EXPECT_EQ(Bytes(sent, sent + 12), (Bytes{10, 0, 0, 2, 10, 0, 0, 1, 0x11, 0x94, 0x11, 0x94}));
  EXPECT_EQ(ike2_print_no_nats(sent, 12), "10.0.0.2:4500->10.0.0.1:4500");
  struct Case {
    const char* name;
    // The receiver's view is the mirror of the data: the first endpoint sent is compared with
    // remote and the second with local.
    Ike2Ipv4Endpoint local, remote;  // as we see them
    size_t length;
    uint32_t result;
  };
  // One difference in an address or a port is enough for the error. A length other than 12 also
  // gives it, even where the endpoints agree.
  const Case cases[] = {
      {"matches", us, peer, 12, 0},
      {"peer behind a NAT", us, {0xC0A80001, 4500}, 12, IKE2_N_UNEXPECTED_NAT_DETECTED},
      {"our address translated", {0x0A0000FE, 4500}, peer, 12, IKE2_N_UNEXPECTED_NAT_DETECTED},
      {"peer port translated", us, {0x0A000002, 61000}, 12, IKE2_N_UNEXPECTED_NAT_DETECTED},
      {"our port translated", {0x0A000001, 500}, peer, 12, IKE2_N_UNEXPECTED_NAT_DETECTED},
      {"IPv6 form", us, peer, 36, IKE2_N_UNEXPECTED_NAT_DETECTED},
      {"short", us, peer, 11, IKE2_N_UNEXPECTED_NAT_DETECTED},
  };
  // Sized for the longest row. The 36-byte case therefore starts with the matching 12 bytes and is
  // refused for its length alone.
  Bytes data(36, 0);
  std::copy(sent, sent + 12, data.begin());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ike2_no_nats_check(data.data(), c.length, c.local, c.remote), c.result);
  }
  // The 36-byte form holds two 16-byte addresses and then two ports, so bytes 15 and 31 end the
  // addresses and bytes 33 and 35 end the ports.
  Bytes v6(36, 0);
  v6[15] = 1;
  v6[31] = 2;
  v6[33] = 0x01;
  v6[35] = 0x02;
  EXPECT_EQ(ike2_print_no_nats(v6.data(), 36), "::1:1->::2:2");
  // A length that fits neither form is printed as plain hex, here three zero bytes.
  EXPECT_EQ(ike2_print_no_nats(v6.data(), 3), "000000");
}

TEST(Ike2Mobike, AdditionalAddresses) {
  Ike2AdditionalAddresses list;
  // One flag is shared by the notifications of one message. The first call starts the list over,
  // and the second finds the flag set and appends.
  bool touched = false;
  const uint32_t a = 0x0A000005, b = 0x0A000006, c = 0x0A000007;
  // Two in one message are both kept.
  EXPECT_TRUE(ike2_record_additional_address(list, 4, touched, &a));
  EXPECT_TRUE(ike2_record_additional_address(list, 4, touched, &b));
  EXPECT_EQ(list.addresses, (std::vector<uint32_t>{a, b}));
  // The stored value is the message ID plus one, the lowest ID still accepted. After message 4, ID
  // 2 is old and ID 6 is new.
  EXPECT_EQ(list.lastListId, 5u);
  // An older message's notification is ignored.
  bool older = false;
  EXPECT_FALSE(ike2_record_additional_address(list, 2, older, &c));
  EXPECT_EQ(list.addresses.size(), 2u);
  // A later exchange starts the list over; NO_ADDITIONAL_ADDRESSES clears it.
  bool later = false;
  EXPECT_TRUE(ike2_record_additional_address(list, 6, later, &c));
  EXPECT_EQ(list.addresses, std::vector<uint32_t>{c});
  bool cleared = false;
  EXPECT_TRUE(ike2_record_additional_address(list, 7, cleared, nullptr));
  EXPECT_TRUE(list.addresses.empty());
}

TEST(Ike2Mobike, UpdateTable) {
  // The third member is the IP protocol number, 17 for UDP and 6 for TCP.
  const Ike2Endpoint sa{0x0A000002, 4500, 17};
  const Ike2Endpoint moved{0x0A000102, 4500, 17};
  const Ike2Endpoint moved_tcp{0x0A000102, 4500, 6};
  struct Case {
    const char* name;
    // An ID below last is old. An accepted one leaves last at id + 1, so 3 gives 4 even when the
    // endpoint did not change, while an old one leaves last alone.
    uint32_t last, id;
    Ike2Endpoint from;
    uint32_t rr;
    Ike2AddressUpdate result;
    uint32_t lastAfter;
  };
  const Case cases[] = {
      {"same endpoint", 0, 3, sa, 1, Ike2AddressUpdate::Unchanged, 4},
      {"older exchange", 5, 3, moved, 1, Ike2AddressUpdate::Old, 5},
      {"rr 0 moves at once", 0, 3, moved, 0, Ike2AddressUpdate::MoveNow, 4},
      {"rr 1 over UDP checks", 0, 3, moved, 1, Ike2AddressUpdate::CheckFirst, 4},
      {"rr 1 over TCP moves", 0, 3, moved_tcp, 1, Ike2AddressUpdate::MoveNow, 4},
      {"rr 2 over TCP checks", 0, 3, moved_tcp, 2, Ike2AddressUpdate::CheckFirst, 4},
      {"port change only", 0, 3, {0x0A000002, 61000, 17}, 1, Ike2AddressUpdate::CheckFirst, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The function advances this value through a reference, so it works on a copy of the constant
    // row.
    uint32_t last = c.last;
    EXPECT_EQ(ike2_update_sa_addresses(last, c.id, sa, c.from, c.rr), c.result);
    EXPECT_EQ(last, c.lastAfter);
  }
}

TEST(Ike2Mobike, Cookie2AndSettings) {
  std::vector<uint8_t> a, b;
  // A first argument of 0 makes no cookie. Two nonzero ones must give different 32-byte cookies.
  EXPECT_FALSE(ike2_cookie2_make(0, a));
  ASSERT_TRUE(ike2_cookie2_make(1, a));
  ASSERT_TRUE(ike2_cookie2_make(2, b));
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  // Both limits, 8 and 64, are inside the accepted range.
  for (auto [length, ok] : {std::pair<size_t, bool>{7, false}, {8, true}, {64, true}, {65, false}})
    EXPECT_EQ(ike2_cookie2_length_ok(length), ok) << length;
  // Defaults: responder mobility off, return routability 1.
  EXPECT_FALSE(ike2_responder_mobility_setting());
  // These values are read from the shared settings, so a test that changes one must put it back.
  EXPECT_EQ(ike2_return_routability_setting(), 1u);
  EXPECT_EQ(ZOZIDUV::server.IKE.IKETCP_LIVENESS_INTERVAL.get(), 30u);
}

}  // namespace
