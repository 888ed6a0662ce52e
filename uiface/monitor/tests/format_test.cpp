// The monitor's language choice and value texts.
#include <monitor/format_buffer.h>
#include <monitor/mon_lang.h>
#include <monitor/selector_texts.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <cstring>
#include <ctime>
#include <string>

namespace {

// Restores English after a case that switched language.
struct EnglishAfter {
  // As a destructor it also runs when a failed ASSERT leaves the test early; the language is
  // process-wide and would otherwise reach later tests.
  ~EnglishAfter() { mon_set_lang(kMonLangEnglish); }
};

TEST(MonLang, SelectsByName) {
  EnglishAfter restore;
  struct Case {
    const char* name;
    bool accepted;
    uint32_t language;  // afterwards
  };
  mon_set_lang(0);
  EXPECT_STREQ(mon_lang_str("Any", "Любой"), "Any");
  // The cases depend on each other: a refused name leaves the language of the case before it, as
  // "de" does with the Russian set by "-RU". Case is ignored and a leading dash is allowed, but a
  // trailing blank is not.
  const Case cases[] = {
      {"rus", true, kMonLangRussian}, {"EN", true, kMonLangEnglish},   {"-RU", true, kMonLangRussian},
      {"de", false, kMonLangRussian}, {"-eng", true, kMonLangEnglish}, {"ru ", false, kMonLangEnglish},
      {"Ru", true, kMonLangRussian},  {"", false, kMonLangRussian},    {"-en", true, kMonLangEnglish},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mon_select_lang(c.name), c.accepted) << c.name;
    EXPECT_EQ(mon_get_lang(), c.language) << c.name;
  }
  mon_set_lang(kMonLangRussian);
  EXPECT_STREQ(mon_lang_str("Any", "Любой"), "Любой");
}

TEST(MonFormat, Durations) {
  struct Case {
    uint64_t seconds;
    const char* text;
  };
  // Units above the first non-zero one are left out, while those below it are printed even when 0,
  // so 3600 gives hours, minutes and seconds. 90061 is 86400 + 3600 + 60 + 1. The last value is
  // the largest 64-bit number, which must not overflow on the way.
  const Case cases[] = {
      {0, "0 seconds"},
      {59, "59 seconds"},
      {60, "1 minutes 0 seconds"},
      {3599, "59 minutes 59 seconds"},
      {3600, "1 hours 0 minutes 0 seconds"},
      {86399, "23 hours 59 minutes 59 seconds"},
      {86400, "1 days 0 hours 0 minutes 0 seconds"},
      {90061, "1 days 1 hours 1 minutes 1 seconds"},
      {18446744073709551615ull, "213503982334601 days 7 hours 0 minutes 15 seconds"},
  };
  MonFormatBuffer buffer;
  for (const Case& c : cases) EXPECT_STREQ(buffer.formatDuration(c.seconds), c.text) << c.seconds;
}

TEST(MonFormat, GroupedNumbersAndPairs) {
  MonFormatBuffer b;
  EXPECT_STREQ(b.formatGrouped(0), "0");
  EXPECT_STREQ(b.formatGrouped(999), "999");
  EXPECT_STREQ(b.formatGrouped(1000), "1 000");
  EXPECT_STREQ(b.formatGrouped(1234567), "1 234 567");
  EXPECT_STREQ(b.formatGrouped(18446744073709551615ull), "18 446 744 073 709 551 615");
  EXPECT_STREQ(b.formatCountPair(1234567, 12), "1234567 (12)");
  EXPECT_STREQ(b.formatCountPairGrouped(1234567, 1234), "1 234 567 (1 234)");
  EXPECT_STREQ(b.formatPair(1000, 10), "1 000 / 10");
  EXPECT_STREQ(b.formatSumPair(1500, 2500), "4 000 (1 500 / 2 500)");
  EXPECT_STREQ(b.formatDoublePair(1, 2, 3000, 4), "1 (2) / 3000 (4)");
  EXPECT_STREQ(b.formatPair32(7, 8), "7 / 8");
  EXPECT_STREQ(b.formatDoublePair32(1, 2, 3, 4), "1 (2) / 3 (4)");
  EXPECT_STREQ(b.formatTriple32(1, 2, 3), "1 / 2 / 3");
  EXPECT_STREQ(b.formatSaCounts(1, 2, 3), "ESP 1    AH 2    IPCOMP 3");
  EXPECT_STREQ(b.formatIkev1Counts(1, 2, 3), "IKEv1:  init: 1, resp: 2, halfopen: 3");
  EXPECT_STREQ(b.formatIkev2Counts(4, 5, 6), "IKEv2:  init: 4, resp: 5, halfopen: 6");
  EXPECT_STREQ(b.formatRatio(1, 3), "0.33");
  EXPECT_STREQ(b.formatRatio(0, 3), "");
  EXPECT_STREQ(b.formatRatio(3, 0), "");
  EXPECT_STREQ(b.formatFloat(2.5f), "2.50");
  EXPECT_STREQ(b.formatUInt(4294967295u), "4294967295");
  EXPECT_STREQ(b.formatTextPair("12345", "678"), "12 345 (678)");
  EXPECT_STREQ(b.formatGroupedText("in 1234567 of 12345.678"), "in 1 234 567 of 12 345.678");
  EXPECT_STREQ(b.formatRateSum("1000.5", "2000.25"), "3 000.75 (1 000.5 / 2 000.25)");
  // A rate text of 65 characters is too long to take: it counts as 0 in the sum and its place
  // shows the error.
  EXPECT_STREQ(b.formatRateSum(std::string(65, '1'), "2"), "2.00 (internal error / 2)");
  EXPECT_STREQ(b.formatIPv4(0), "?");
  // The address is a number with the first octet on top, so 0x0A is the 10.
  EXPECT_STREQ(b.formatIPv4(0x0A000102u), "10.0.1.2");
}

TEST(MonFormat, GroupDigitsRules) {
  struct Case {
    const char* text;
    size_t room;
    const char* grouped;
  };
  // Each run of digits is grouped from its own right end. The room must hold digits, blanks and
  // the terminator; when it is one short, as with 9 for seven digits, the text comes back
  // ungrouped.
  const Case cases[] = {
      {"123", 64, "123"},           {"1234", 64, "1 234"}, {"a1234b56789", 64, "a1 234b56 789"},
      {"1234567", 9, "1234567"},  // needs 7 + 2 + 1
      {"1234567", 10, "1 234 567"},
  };
  for (const Case& c : cases) {
    char out[64];
    EXPECT_EQ(mon_group_digits(c.text, out, c.room), c.grouped) << c.text;
  }
  // At most 32 blanks: a run of 120 digits gets the 32 rightmost ones.
  const std::string digits(120, '7');
  char out[200];
  const std::string grouped(mon_group_digits(digits, out, sizeof out));
  EXPECT_EQ(grouped.size(), 152u);
  // 120 digits would need 39 blanks. The 32 allowed split off 96 digits on the right, so the first
  // 24 stay together and the size is 120 + 32 = 152.
  EXPECT_EQ(grouped.find(' '), 120u - 96u);
}

TEST(MonFormat, HexAndBuffer) {
  MonFormatBuffer b;
  const uint8_t spi[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  // IKE SPIs and ids come as the numbers of their wire bytes, first byte most significant.
  EXPECT_STREQ(b.formatIkeSpi(0x0123456789ABCDEFull), "0123456789ABCDEF");
  EXPECT_STREQ(b.formatSpiPair(0x0123456789ABCDEFull, 0xFEDCBA9876543210ull), "0123456789ABCDEF.FEDCBA9876543210");
  // The second argument sets how much of the SPI is printed: four bytes for 50, two bytes for 2.
  EXPECT_STREQ(b.formatIPsecSpi(spi, 50), "01234567");
  EXPECT_STREQ(b.formatIPsecSpi(spi, 2), "0123");
  EXPECT_EQ(b.position(), 0u);
  b.append("n=");
  b.appendUInt(42);
  b.append(", ");
  b.appendGrouped(1234567);
  b.append(", ");
  b.appendULL(1234567);
  b.appendHex(spi, 2);
  EXPECT_STREQ(b.text(), "n=42, 1 234 567, 12345670123");
  // Growing past the inline storage keeps the text.
  EXPECT_TRUE(b.isInline());
  b.append(std::string(2000, 'x'));
  EXPECT_FALSE(b.isInline());
  EXPECT_EQ(std::string(b.text()).substr(0, 8), "n=42, 1 ");
  EXPECT_EQ(std::strlen(b.text()), 28u + 2000u);

  EXPECT_EQ(mon_parse_hex64("0123456789abcdef"), 0x0123456789ABCDEFull);
  EXPECT_EQ(mon_parse_hex64("0123456789ABCDEF"), 0x0123456789ABCDEFull);
  // A bad digit or a text that is too short gives 0, the same as a real zero.
  EXPECT_EQ(mon_parse_hex64("0123456789ABCDEG"), 0u);
  EXPECT_EQ(mon_parse_hex64("0123"), 0u);

  char number[12];
  EXPECT_STREQ(mon_format_uint(4294967295u, number), "4294967295");
  std::string address;
  mon_append_ipv4(0xC0A80001u, address);
  EXPECT_EQ(address, "192.168.0.1");

  std::string sunk = "abc";
  // The sink starts at offset 1 and what stood from there on is replaced, so "bc" is gone. 1.005f
  // is stored slightly below 1.005, so two decimals give 1.00.
  StringSink sink(sunk, 1);
  sink.append("Z").appendFloat(1.005f).append("/").appendULL(18446744073709551615ull);
  EXPECT_EQ(sunk, "aZ1.00/18446744073709551615");
  EXPECT_EQ(sink.position(), sunk.size());
}

TEST(MonFormat, PortsAndTimes) {
  EnglishAfter restore;
  MonFormatBuffer b;
  EXPECT_STREQ(b.formatPort(0, "tcp"), "Any");
  mon_set_lang(kMonLangRussian);
  EXPECT_STREQ(b.formatPort(0, "tcp"), "Любой");
  mon_set_lang(kMonLangEnglish);
  // Whatever the service database says, asked the same way.
  for (const uint16_t port : {22, 53, 443, 47999}) {
    // getservbyport wants network byte order and returns storage that a later call may overwrite;
    // the name is therefore copied into expected before formatPort runs.
    const servent* known = getservbyport(htons(port), "tcp");
    const std::string expected = known ? std::to_string(port) + "(" + known->s_name + ")" : std::to_string(port);
    EXPECT_EQ(b.formatPort(port, "tcp"), expected);
  }

  EXPECT_STREQ(b.formatTime(0), "");
  const time_t when = 1700000000;
  // The expected text is built from local time, so the test holds in whatever zone the machine is
  // set to.
  tm local{};
  ASSERT_NE(localtime_r(&when, &local), nullptr);
  char expected[64];
  std::strftime(expected, sizeof expected, "%Y.%m.%d %H:%M:%S", &local);
  EXPECT_STREQ(b.formatTime(when), expected);
  EXPECT_EQ(std::string(b.formatTimePair(when, when)), std::string(expected) + " / " + expected);
  EXPECT_STREQ(b.formatTimePair(when, 0), expected);
  // A year no calendar of the C library holds.
  EXPECT_STREQ(b.formatTime(static_cast<time_t>(0x7FFFFFFFFFFFFFFFll)), "Bad time");
}

TEST(MonFormat, Lifetimes) {
  EnglishAfter restore;
  std::string text;
  mon_format_lifetime(1000, 0, text);
  EXPECT_EQ(text, "Unlimited");
  mon_set_lang(kMonLangRussian);
  mon_format_lifetime(1000, 0, text);
  EXPECT_EQ(text, "Неограниченно");
  mon_set_lang(kMonLangEnglish);
  const time_t now = std::time(nullptr);
  // The text is the time left, then the whole lifetime in brackets: -3600 left becomes 0, and 7200
  // - 3600 = 3600 is the total.
  mon_format_lifetime(now - 7200, now - 3600, text);  // expired an hour ago
  EXPECT_EQ(text, "0 (3600)");
  // 3700 seconds remain until expiry, but the lifetime is 3600, so the time left is cut to that.
  mon_format_lifetime(now + 100, now + 3700, text);  // created in the future: all of it left
  EXPECT_EQ(text, "3600 (3600)");
  mon_format_lifetime(now - 100, now + 100000, text);
  const unsigned left = static_cast<unsigned>(std::stoul(text));
  EXPECT_GE(left, 99990u);
  EXPECT_LE(left, 100000u);
  EXPECT_NE(text.find(" (100100)"), std::string::npos) << text;
  mon_format_lifetime(now, now - 50, text);  // expiry before creation
  EXPECT_EQ(text, "0 (0)");
}

TEST(MonSelectors, FilterFlags) {
  EnglishAfter restore;
  struct Case {
    uint32_t flags;
    uint32_t ttl;
    const char* text;
  };
  // Bit 0x1 changes how others read: 0x4 is LEACH with it and refuse_tcp without, and fw is not
  // printed beside dynamic. IMMORTAL takes the place of the ttl, and a ttl of 0 is left out.
  // 0x1FC0 sets the seven bits from 0x40 to 0x1000, which need 0x1 or 0x2 to show.
  const Case cases[] = {
      {0x1, 30, "dynamic, ttl=30"},
      {0x9, 30, "dynamic, IMMORTAL"},
      {0x0, 0, ""},
      {0x2, 0, "fw"},
      {0x2 | 0x40 | 0x8000, 5, "fw, ttl=5, FWF_REASM, FF_NS"},
      {0x1 | 0x2 | 0x4 | 0x10 | 0x20, 0, "dynamic, LEACH, ONE_BREQ, DYNI, DYNW"},
      {0x4, 0, "refuse_tcp"},
      {0x1FC0, 0, ""},  // handling flags without dynamic or fw
      {0x1 | 0x1FC0, 0, "dynamic, FWF_REASM, FWF_RESIZE, FWF_ALLFRAG, FWF_FULLSEL, FWF_TRANSP, FWF_ICMPINN, FWF_NAT"},
  };
  for (const Case& c : cases) {
    std::string text;
    mon_format_filter_flags(text, c.flags, c.ttl);
    EXPECT_EQ(text, c.text) << std::hex << c.flags;
  }
  mon_set_lang(kMonLangRussian);
  std::string text;
  mon_format_filter_flags(text, 0x1, 0);
  EXPECT_EQ(text, "динамический");
}

// Low ends fill bytes 0 to 7 and high ends bytes 8 to 15: address in four little-endian bytes,
// port in two, one byte left 0, then protocol. Port 1000 is stored as E8 03. The default ports
// span 0 to 65535, which reads as no port restriction.
MonFilterSelector filterElement(uint32_t low, uint32_t high, uint8_t protocolLow, uint8_t protocolHigh,
                                uint16_t portLow = 0, uint16_t portHigh = 65535) {
  MonFilterSelector e{};
  const auto put32 = [&](size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) e.bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put32(0, low);
  put32(8, high);
  e.bytes[4] = static_cast<uint8_t>(portLow);
  e.bytes[5] = static_cast<uint8_t>(portLow >> 8);
  e.bytes[12] = static_cast<uint8_t>(portHigh);
  e.bytes[13] = static_cast<uint8_t>(portHigh >> 8);
  e.bytes[7] = protocolLow;
  e.bytes[15] = protocolHigh;
  return e;
}

// An ICMP element: type and code ends.
MonFilterSelector icmpElement(uint8_t typeLow, uint8_t typeHigh, uint8_t codeLow, uint8_t codeHigh) {
  // The code goes into the upper port byte and the type into the byte after it, so the port
  // defaults from filterElement are partly overwritten.
  MonFilterSelector e = filterElement(0x0A000001u, 0x0A000001u, 1, 1);
  e.bytes[6] = typeLow;
  e.bytes[5] = codeLow;
  e.bytes[14] = typeHigh;
  e.bytes[13] = codeHigh;
  return e;
}

TEST(MonSelectors, FilterSelectorTexts) {
  EnglishAfter restore;
  struct Case {
    MonFilterSelector element;
    const char* protocol;
    const char* port;
    const char* address;
  };
  const Case cases[] = {
      {filterElement(0, 0xFFFFFFFFu, 0, 255), "", "", ""},
      {filterElement(0x0A000000u, 0x0AFFFFFFu, 6, 6, 80, 80), "Protocol: 6", "Port: 80", "IP: 10.0.0.0/8"},
      {filterElement(0x0A000001u, 0x0A000009u, 17, 17, 1000, 2000), "Protocol: 17", "Port: 1000..2000",
       "IP: 10.0.0.1..10.0.0.9"},
      {filterElement(0x0A000001u, 0x0A000001u, 6, 17, 80, 80), "Protocol: 6..17", "", "IP: 10.0.0.1"},
      {filterElement(0x0A000000u, 0x0A0000FFu, 6, 6), "Protocol: 6", "", "IP: 10.0.0.0/24"},
      {filterElement(0x0A000001u, 0x0A0000FFu, 50, 50, 1, 1), "Protocol: 50", "", "IP: 10.0.0.1..10.0.0.255"},
      {icmpElement(0, 255, 0, 255), "Protocol: 1", "", "IP: 10.0.0.1"},
      {icmpElement(3, 3, 1, 1), "Protocol: 1", "Type: 3, Code: 1", "IP: 10.0.0.1"},
      {icmpElement(3, 3, 0, 255), "Protocol: 1", "Type: 3", "IP: 10.0.0.1"},
      {icmpElement(3, 3, 1, 4), "Protocol: 1", "Type: 3, Code: 1..4", "IP: 10.0.0.1"},
      {icmpElement(0, 8, 1, 4), "Protocol: 1", "Type: 0..8", "IP: 10.0.0.1"},
  };
  for (const Case& c : cases) {
    std::string port = "old";
    std::string protocol = "old";
    mon_format_proto_port(c.element, port, protocol);
    EXPECT_EQ(protocol, c.protocol);
    EXPECT_EQ(port, c.port);
    std::string address;
    unsigned counter = 0;
    mon_format_address_range(c.element, address, counter);
    EXPECT_EQ(address, c.address);
  }
  mon_set_lang(kMonLangRussian);
  std::string port;
  std::string protocol;
  mon_format_proto_port(icmpElement(3, 3, 1, 1), port, protocol);
  EXPECT_EQ(protocol, "Протокол: 1");
  EXPECT_EQ(port, "Тип: 3, Код: 1");
}

TEST(MonSelectors, FilterRangesGroupAndWrap) {
  // Twelve single TCP/80 addresses, then one UDP range and a full-range element of any protocol.
  std::vector<MonFilterSelector> elements;
  // Elements in a row with the same protocol and port share one group, with a new line after ten
  // addresses.
  for (uint32_t i = 1; i <= 12; ++i) elements.push_back(filterElement(0x0A000000u + i, 0x0A000000u + i, 6, 6, 80, 80));
  elements.push_back(filterElement(0xC0A80000u, 0xC0A800FFu, 17, 17));
  elements.push_back(filterElement(0, 0xFFFFFFFFu, 0, 255));
  std::string text;
  mon_format_filter_ranges(elements.data(), elements.size(), text);
  // The last element restricts nothing and adds no text of its own, but the line break that closes
  // the group before it is still there; the single range below ends without one.
  EXPECT_EQ(text,
            "IP: 10.0.0.1, 10.0.0.2, 10.0.0.3, 10.0.0.4, 10.0.0.5, 10.0.0.6, 10.0.0.7, 10.0.0.8, 10.0.0.9, 10.0.0.10, "
            "\n    10.0.0.11, 10.0.0.12\nProtocol: 6 Port: 80\n"
            "IP: 192.168.0.0/24\nProtocol: 17\n");
  std::string one;
  mon_format_filter_ranges(elements.data() + 12, 1, one);
  EXPECT_EQ(one, "IP: 192.168.0.0/24\nProtocol: 17");
}

// The addresses are copied in host byte order, and bytes 2 and 3 stay 0. ends is copied too, so
// the caller may reuse its array.
MonTrafficSelector trafficElement(uint8_t kind, uint8_t protocol, uint32_t first, uint32_t second,
                                  const uint8_t ends[4]) {
  MonTrafficSelector e{};
  e.bytes[0] = kind;
  e.bytes[1] = protocol;
  std::memcpy(e.bytes + 4, &first, 4);
  std::memcpy(e.bytes + 8, &second, 4);
  std::memcpy(e.bytes + 12, ends, 4);
  return e;
}

TEST(MonSelectors, TrafficSelectorTexts) {
  // The calls share one static array, which works because trafficElement copies the four bytes
  // before the next call changes them.
  const auto ports = [](uint16_t low, uint16_t high) {
    static uint8_t b[4];
    std::memcpy(b, &low, 2);
    std::memcpy(b + 2, &high, 2);
    return b;
  };
  struct Case {
    MonTrafficSelector element;
    const char* text;
  };
  // In the ICMP arrays the order is low type, low code, high type, high code; {3, 0, 3, 15} reads
  // 3.0-3.15.
  const uint8_t icmpAll[4] = {0, 0, 255, 255};
  const uint8_t icmpOne[4] = {8, 0, 8, 0};
  const uint8_t icmpSpan[4] = {3, 0, 3, 15};
  // The first byte picks the form: 1 one address, 2 a range, 3 address and mask, and the unknown 9
  // gives an empty text. Protocol 0 and the full port span are left out, and 47 is printed as a
  // number with no port.
  const Case cases[] = {
      {trafficElement(1, 0, 0x0A000001u, 0, ports(0, 65535)), "10.0.0.1"},
      {trafficElement(2, 6, 0x0A000001u, 0x0A000009u, ports(0, 65535)), "10.0.0.1..10.0.0.9:tcp"},
      {trafficElement(3, 17, 0x0A000000u, 0xFFFFFF00u, ports(53, 53)), "10.0.0.0/255.255.255.0:udp:53"},
      {trafficElement(1, 132, 0x0A000001u, 0, ports(1000, 2000)), "10.0.0.1:sctp:1000-2000"},
      {trafficElement(1, 1, 0x0A000001u, 0, icmpAll), "10.0.0.1:icmp"},
      {trafficElement(1, 1, 0x0A000001u, 0, icmpOne), "10.0.0.1:icmp:8.0"},
      {trafficElement(1, 1, 0x0A000001u, 0, icmpSpan), "10.0.0.1:icmp:3.0-3.15"},
      {trafficElement(1, 47, 0x0A000001u, 0, ports(0, 0)), "10.0.0.1:47"},
      {trafficElement(9, 6, 0x0A000001u, 0, ports(80, 80)), ""},
  };
  for (const Case& c : cases) {
    std::string text;
    mon_format_selector(c.element, text);
    EXPECT_EQ(text, c.text);
  }
  std::string joined;
  mon_format_selectors(&cases[0].element, 1, joined);
  const MonTrafficSelector two[2] = {cases[0].element, cases[1].element};
  joined.clear();
  mon_format_selectors(two, 2, joined);
  EXPECT_EQ(joined, "10.0.0.1, 10.0.0.1..10.0.0.9:tcp");
}

}  // namespace
