// The IKE log text printers.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ike/log_text.h"

namespace {

// Pins the exact text of the IKE log printers, from single values up to selectors, message tags,
// identities and nested items. Printers that take an IkeLogText run through a helper that supplies
// a fresh log and returns what was written; formatters that fill a char buffer are compared in
// place. IPv4 addresses are 32-bit numbers with the first octet highest, so ip(10, 0, 0, 1) is
// 0x0A000001. The message tag cases edit one header step by step, so their order matters.
constexpr uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 | static_cast<uint32_t>(c) << 8 | d;
}

// Takes ints so that the lists can hold plain literals; the cast keeps the low eight bits of each.
std::vector<uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> v;
  for (int b : list) v.push_back(static_cast<uint8_t>(b));
  return v;
}

// Runs f on a new log and returns the text it left there. The default verbosity is 1 because at 0
// a printer such as ike_log_append_uint writes nothing.
template <typename F>
std::string print(F f, uint32_t verbosity = 1) {
  IkeLogText log;
  log.verbosity = verbosity;
  f(log);
  return log.text;
}

TEST(IkeLogText, ValuePrinters) {
  // Seven bytes is the first length the short form abbreviates, to three bytes at each end; six
  // bytes still print in full.
  const auto seven = bytes({1, 2, 3, 4, 5, 6, 7});
  const auto six = bytes({1, 2, 3, 4, 5, 0xAB});
  const auto text = std::string("a b\n\x01");
  const auto loopback = bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  const auto fe80 = bytes({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  const auto zero16 = std::vector<uint8_t>(16, 0);
  // Sixteen address bytes plus a prefix length byte make the 17-byte form, printed as the address
  // followed by /64.
  auto prefix = fe80;
  prefix.push_back(64);
  const struct {
    std::string got, expected;
  } cases[] = {
      {print([&](IkeLogText& l) { ike_log_append_hex_short(l, seven.data(), 7); }), "010203...050607"},
      {print([&](IkeLogText& l) { ike_log_append_hex_short(l, six.data(), 6); }), "0102030405AB"},
      {print([&](IkeLogText& l) { ike_log_append_hex(l, seven.data(), 7, true); }), "01020304050607"},
      {print([&](IkeLogText& l) { ike_log_append_hex_braced(l, six.data(), 6, 1); }, 2), "{0102030405AB}"},
      {print([&](IkeLogText& l) { ike_log_append_hex_braced(l, six.data(), 6, 1); }, 1), ""},
      {print([&](IkeLogText& l) {
         // A space and the byte 0x01 both print as a middle dot (C2 B7), and a newline as \n. The
         // expected literal is split after \xB7 because the b that follows would otherwise be read
         // as another hex digit.
         ike_log_append_quoted(l, reinterpret_cast<const uint8_t*>(text.data()), text.size());
       }),
       "\"a\xC2\xB7"
       "b\\n\xC2\xB7\""},
      {print([&](IkeLogText& l) { ike_log_append_hex_text(l, reinterpret_cast<const uint8_t*>("key1"), 4); }),
       "6B657931 (\"key1\")"},
      {print([&](IkeLogText& l) { ike_log_append_hex_text(l, reinterpret_cast<const uint8_t*>("k y"), 3); }), "6B2079"},
      {print([&](IkeLogText& l) { ike_log_append_raw_quoted(l, reinterpret_cast<const uint8_t*>("a b"), 3); }),
       "\"a b\""},
      {print([&](IkeLogText& l) { ike_log_append_raw_quoted(l, reinterpret_cast<const uint8_t*>("x\\\ny\x01"), 5); }),
       "\"x\\x5C\\ny\\x01\""},
      {print([&](IkeLogText& l) { ike_log_append_uint_be(l, six.data() + 4, 2); }), std::to_string(0x05AB)},
      {print([&](IkeLogText& l) { ike_log_append_uint_be(l, six.data(), 3); }), "010203"},
      {print([&](IkeLogText& l) { ike_log_append_ipv6(l, loopback.data()); }), "::1"},
      {print([&](IkeLogText& l) { ike_log_append_ipv6(l, fe80.data()); }), "FE80:0:0:0:0:0:0:1"},
      {print([&](IkeLogText& l) { ike_log_append_ipv6(l, zero16.data()); }), "::"},
      {print([&](IkeLogText& l) { ike_log_append_ip_value(l, prefix.data(), 17); }), "FE80:0:0:0:0:0:0:1/64"},
      {print([&](IkeLogText& l) { ike_log_append_ip_value(l, seven.data(), 4); }), "1.2.3.4"},
      {print([&](IkeLogText& l) { ike_log_append_ip_pair(l, seven.data(), 7); }), "01020304050607"},
      {print([&](IkeLogText& l) { ike_log_append_v4_range(l, ip(10, 0, 0, 1), ip(10, 0, 0, 1), "-", true); }),
       "10.0.0.1"},
      {print([&](IkeLogText& l) { ike_log_append_v4_range(l, ip(10, 0, 0, 1), ip(10, 0, 0, 9), " - ", true); }),
       "10.0.0.1 - 10.0.0.9"},
      {print([&](IkeLogText& l) {
         // Sixteen bytes are printed as two eight-byte SPIs with a dot between them.
         const uint8_t spi16[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
         ike_log_append_spi_bytes(l, spi16, 16);
       }),
       "0102030405060708.090A0B0C0D0E0F10"},
      {print([&](IkeLogText& l) { ike_log_append_uint(l, 4000000000u); }, 0), ""},
  };
  int row = 0;
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << "row " << row++;
}

// The kind decides how b is read: as a mask for 3, as the last address for 2, and not at all for
// 1. Kind 0 prints nothing.
IkeTrafficSelector sel(uint8_t kind, uint32_t a, uint32_t b, uint8_t protocol, uint16_t low, uint16_t high) {
  IkeTrafficSelector t{};
  t.kind = kind;
  t.protocol = protocol;
  t.first = a;
  t.second = b;
  t.ports.low = low;
  t.ports.high = high;
  return t;
}

TEST(IkeLogText, SelectorsAndEndpoints) {
  IkeTrafficSelector icmp = sel(1, ip(1, 2, 3, 4), 0, 1, 0, 0);
  // The four values are the lowest type and code, then the highest. 0, 0 to 255, 255 covers
  // everything, so only the protocol name is printed; equal ends such as 8, 0 print once, as 8.0.
  icmp.icmp = {0, 0, 0xFF, 0xFF};
  IkeTrafficSelector echo = icmp;
  echo.icmp = {8, 0, 8, 0};
  IkeTrafficSelector types = icmp;
  types.icmp = {3, 0, 3, 15};
  // Ports follow the same pattern: 0 to 0xFFFF is left out, equal ends print one number, and
  // others print a range. Protocol 50 appears as a number, and its ports are not shown.
  const struct {
    IkeTrafficSelector s;
    const char* expected;
  } selectors[] = {
      {sel(3, ip(10, 1, 0, 0), ip(255, 255, 0, 0), 0, 0, 0), "10.1.0.0/255.255.0.0"},
      {sel(2, ip(10, 1, 2, 0), ip(10, 1, 2, 255), 17, 0, 0xFFFF), "10.1.2.0-10.1.2.255:udp"},
      {sel(1, ip(1, 1, 1, 1), 0, 17, 500, 500), "1.1.1.1:udp:500"},
      {sel(1, ip(1, 1, 1, 1), 0, 6, 1, 1024), "1.1.1.1:tcp:1-1024"},
      {sel(1, ip(1, 1, 1, 1), 0, 132, 9, 9), "1.1.1.1:sctp:9"},
      {sel(1, ip(1, 1, 1, 1), 0, 50, 9, 9), "1.1.1.1:50"},
      {icmp, "1.2.3.4:icmp"},
      {echo, "1.2.3.4:icmp:8.0"},
      {types, "1.2.3.4:icmp:3.0-3.15"},
      {sel(0, ip(1, 1, 1, 1), 0, 6, 1, 1), ""},
  };
  for (const auto& c : selectors) {
    EXPECT_EQ(print([&](IkeLogText& l) { ike_log_append_selector(l, c.s); }), c.expected);
  }
  char buffer[64];
  // Each record holds address, port and protocol. A zero address stands for an unknown endpoint,
  // and protocol 47 has no name here, so it prints as a number.
  const IkeEndpointRecord udp{ip(192, 0, 2, 1), 500, 17, 0}, tcp{ip(192, 0, 2, 2), 4500, 6, 0}, none{0, 500, 17, 0},
      gre{ip(192, 0, 2, 3), 1, 47, 0};
  ike_endpoint_to_str(udp, buffer, sizeof(buffer), true);
  EXPECT_STREQ(buffer, "192.0.2.1:udp:500");
  ike_endpoint_to_str(tcp, buffer, sizeof(buffer), true);
  EXPECT_STREQ(buffer, "192.0.2.2:tcp:4500");
  ike_endpoint_to_str(udp, buffer, sizeof(buffer), false);
  EXPECT_STREQ(buffer, "192.0.2.1:500");
  ike_endpoint_to_str(none, buffer, sizeof(buffer), true);
  EXPECT_STREQ(buffer, "?");
  // A buffer of 5 holds four characters and the terminator, so the text is cut to "192.".
  ike_endpoint_to_str(udp, buffer, 5, true);
  EXPECT_STREQ(buffer, "192.");
  EXPECT_EQ(print([&](IkeLogText& l) { ike_log_append_endpoint(l, tcp); }), "192.0.2.2:tcp:4500");
  EXPECT_EQ(print([&](IkeLogText& l) { ike_log_append_endpoint(l, gre); }), "192.0.2.3:47:1");
  // The second endpoint is printed on the left. With 1 the arrow runs from it to the first; with 3
  // below it points back and carries the protocol name tcp. Here a zero address keeps its port,
  // unlike the lone "?" above.
  ike_format_endpoints(buffer, sizeof(buffer), udp, none, 1);
  EXPECT_STREQ(buffer, "?:500->192.0.2.1:500");
  ike_format_endpoints(buffer, sizeof(buffer), udp, tcp, 3);
  EXPECT_STREQ(buffer, "192.0.2.2:4500<=tcp<=192.0.2.1:500");
}

TEST(IkeLogText, MessageTag) {
  // An IKE header: two eight-byte SPIs, next payload, version at offset 17, exchange type at 18,
  // flags at 19, then the message ID. Flag 0x20 marks a response, drawn as =>, and without the
  // initiator flag 0x08 the sender is R.
  uint8_t h[28] = {1, 2, 3, 4, 5, 6, 7, 8, 0xA, 0xB, 0xC, 0xD, 0xE, 0xF, 0x10, 0x11, 33, 0x20, 35, 0x20, 0, 0, 0, 1};
  char buffer[128];
  ike_format_message_tag(h, buffer, sizeof(buffer), false, 1, 0);
  EXPECT_STREQ(buffer, "  0102030405060708.0A0B0C0D0E0F1011.00000001 IKEv2 R=>I(IKE SA Auth)[1]");
  h[19] = 0x08;
  // This is now a request from the initiator, so the arrow is a single line. Passing true puts the
  // sender on the right, R<-I; with false the next call prints I->R.
  ike_format_message_tag(h, buffer, sizeof(buffer), true, 0, 7);
  EXPECT_STREQ(buffer, " #0102030405060708.0A0B0C0D0E0F1011.00000001 IKEv2 R<-I(IKE SA Auth)[7]");
  h[17] = 0x21;
  h[18] = 99;
  // Exchange type 99 has no name, so the tag shows the number.
  h[19] = 0x18;
  ike_format_message_tag(h, buffer, sizeof(buffer), false, 1, 0);
  EXPECT_STREQ(buffer, "  0102030405060708.0A0B0C0D0E0F1011.00000001 IKEv2.1+ I->R(99)[1]");
  // For major version 1 the tag has no direction, although the flags byte still holds 0x18.
  h[17] = 0x10;
  ike_format_message_tag(h, buffer, sizeof(buffer), false, 1, 0);
  EXPECT_STREQ(buffer, "  0102030405060708.0A0B0C0D0E0F1011.00000001 IKEv1(99)[1]");
}

TEST(IkeLogText, PayloadsAttributesAndIdentities) {
  // Names depend on the major version: 41 is N in version 2 but falls back to the caller's text in
  // version 1, as does the unnamed type 49.
  EXPECT_STREQ(ike_payload_short_name(41, 2, "?"), "N");
  EXPECT_STREQ(ike_payload_short_name(54, 2, "?"), "PS");
  EXPECT_STREQ(ike_payload_short_name(41, 1, "?"), "?");
  EXPECT_STREQ(ike_payload_short_name(49, 2, "?"), "?");
  // 0x81 sets the critical bit and a reserved bit, printed as !. after the name; the length 0x0104
  // is 260.
  const uint8_t payload[4] = {0, 0x81, 0x01, 0x04};
  EXPECT_EQ(print([&](IkeLogText& l) { ike_log_append_payload_head(l, payload, "SA"); }), "\\\n\tSA!.[260]");
  // 0x800E has the high bit set, so the next two bytes are the value itself: 14=128. Type 5 lacks
  // the bit, so 0x0008 is the length of the data that follows. The last two bytes are too short
  // for an attribute header and are not printed.
  const std::vector<uint8_t> run = {0x80, 0x0E, 0x00, 0x80, 0x00, 0x05, 0x00, 0x08, 1, 2, 3, 4, 5, 6, 7, 8, 0x00, 0x01};
  auto printer = [](IkeLogText& l, const uint8_t* a, void*) { ike_log_append_attr(l, a); };
  EXPECT_EQ(print([&](IkeLogText& l) {
              ike_log_append_attr_list(run.data(), run.size(), l, nullptr, printer, "{", "}", false);
            }),
            "{14=128, 5[8]=010203...060708}");
  // Three bytes cannot hold a four-byte attribute header, so only the brackets appear.
  EXPECT_EQ(
      print([&](IkeLogText& l) { ike_log_append_attr_list(run.data(), 3, l, nullptr, printer, "{", "}", false); }),
      "{}");
  EXPECT_EQ(print([&](IkeLogText& l) { ike_log_append_attr_value(l, "KeyLength", run.data()); }), "KeyLength=128");

  IkeIdentity id;
  ike_id_init(id);
  const uint8_t v4[] = {10, 0, 0, 1};
  ASSERT_TRUE(ike_id_assign(id, 3, v4, 4));
  EXPECT_EQ(print([&](IkeLogText& l) { ike_print_id(id, l, 0); }), "(IP4) 10.0.0.1");
  ASSERT_TRUE(ike_id_assign(id, 5, reinterpret_cast<const uint8_t*>("vpn.example"), 11));
  EXPECT_EQ(print([&](IkeLogText& l) { ike_print_id(id, l, 0); }), "(FQDN) \"vpn.example\"");
  // An identity of type 9 with no data is accepted and prints as anonymous, with a trailing space.
  ASSERT_TRUE(ike_id_assign(id, 9, nullptr, 0));
  EXPECT_EQ(print([&](IkeLogText& l) { ike_print_id(id, l, 0); }), "<anonymous> ");
  // Assignment accepts this type too, but the printer has no form for it and writes a question
  // mark.
  ASSERT_TRUE(ike_id_assign(id, 12, v4, 4));
  EXPECT_EQ(print([&](IkeLogText& l) { ike_print_id(id, l, 0); }), "?");
  ike_id_free(id);

  // Nested items: continuation lines indented by depth.
  EXPECT_EQ(print([](IkeLogText& l) {
              ike_log_begin_item(l, true);
              ike_log_append_text(l, "a");
              ike_log_begin_item(l, true);
              ike_log_append_text(l, "b");
              ike_log_end_item(l);
              // Opened with false, the item stays on the current line and is set off by a comma.
              // Each begin needs its own end, which brings the depth back for the next sibling.
              ike_log_begin_item(l, false);
              ike_log_append_text(l, "c");
              ike_log_end_item(l);
              ike_log_end_item(l);
            }),
            "\\\n\ta\\\n\t\tb, c");
}

}  // namespace
