// Address and port operations: the etalon forms, the four range comparisons, and the selector tests of filter
// rows.
#include "filter_test_row.h"

#include <monitor/filter_ip_operations.h>
#include <monitor/filtering_rules.h>
#include <monitor/mon_lang.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using MON::Test::container_t;
using MON::Test::Validators;

constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }

struct AddressCase {
  const char* text;
  bool accepted;
  uint32_t from, to;
};

TEST(FilterIpOperations, AddressEtalons) {
  const AddressCase cases[] = {
      {"10.1.1.1", true, ip(10, 1, 1, 1), ip(10, 1, 1, 1)},
      {"10.1.1.0/24", true, ip(10, 1, 1, 0), ip(10, 1, 1, 255)},
      {"10.1.1.77/24", true, ip(10, 1, 1, 0), ip(10, 1, 1, 255)},
      {"10.1.1.1/0", true, 0, 0xFFFFFFFF},
      {"10.1.1.1/32", true, ip(10, 1, 1, 1), ip(10, 1, 1, 1)},
      {"10.1.1.1/255.255.255.0", true, ip(10, 1, 1, 0), ip(10, 1, 1, 255)},
      {"10.1.1.1..10.1.1.255", true, ip(10, 1, 1, 1), ip(10, 1, 1, 255)},
      {"010.001.1.1", true, ip(10, 1, 1, 1), ip(10, 1, 1, 1)},
      {"10.1.1.1x", true, ip(10, 1, 1, 1), ip(10, 1, 1, 1)},
      {"10.1.1.1/33", false, 0, 0},
      {"10.1.1.1/", false, 0, 0},
      {"10.1.1.1/24x", false, 0, 0},
      {"10.1.1", false, 0, 0},
      {"10.1.1.256", false, 0, 0},
      {"10.1.1.1..", false, 0, 0},
      {"10.1.1.1..10.1.1.2x", false, 0, 0},
      {"", false, 0, 0},
      {"-10.1.1.1", false, 0, 0},
      // A reversed range and a mask with holes would not mean what they say.
      {"10.1.1.255..10.1.1.1", false, 0, 0},
      {"10.1.1.1/255.0.255.0", false, 0, 0},
  };
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.text);
    MON::TIPRange etalon{7, 7};
    EXPECT_EQ(MON::mon_read_ip_etalon(c.text, etalon), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(etalon.from, c.from);
      EXPECT_EQ(etalon.to, c.to);
    } else {
      EXPECT_EQ(etalon.from, 7u);  // a refused text leaves the etalon
    }
  }
}

struct PortCase {
  const char* text;
  bool accepted;
  uint16_t from, to;
};

TEST(FilterIpOperations, PortEtalons) {
  const PortCase cases[] = {
      {"0", true, 0, 0},      {"65535", true, 65535, 65535}, {"80..443", true, 80, 443}, {"80..80", true, 80, 80},
      {"65536", false, 0, 0}, {"-1", false, 0, 0},           {"443..80", false, 0, 0},   {"80..", false, 0, 0},
      {"", false, 0, 0},      {" 80", false, 0, 0},          {"80x", false, 0, 0},       {"8.0", false, 0, 0},
      {"..80", false, 0, 0},  {"80...90", false, 0, 0},
  };
  for (const PortCase& c : cases) {
    SCOPED_TRACE(c.text);
    MON::TPortRange etalon{7, 7};
    EXPECT_EQ(MON::mon_read_port_etalon(c.text, etalon), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(etalon.from, c.from);
      EXPECT_EQ(etalon.to, c.to);
    }
  }
  MON::TPortRange etalon;
  EXPECT_FALSE(MON::mon_read_port_etalon(std::string("80\0"
                                                     "1",
                                                     4),
                                         etalon));
}

struct RangeCase {
  const char* op;
  uint32_t value, from, to;
  bool result;
};

TEST(FilterIpOperations, RangeComparisons) {
  const RangeCase cases[] = {
      {"equal", 5, 5, 5, true},     {"equal", 6, 5, 5, false},      {"equal", 0, 5, 5, true},  // unset matches
      {"equal", 5, 5, 6, false},    {"equal", 0, 5, 6, false},      {"equal", 0, 0, 0, true},
      {"equal", 1, 0, 0, false},    {"not_equal", 0, 5, 5, true},   {"not_equal", 5, 5, 5, false},
      {"not_equal", 5, 5, 6, true}, {"not_equal", 1, 0, 0, true},   {"not_equal", 0, 0, 0, false},
      {"inrange", 5, 5, 6, true},   {"inrange", 6, 5, 6, true},     {"inrange", 7, 5, 6, false},
      {"inrange", 4, 5, 6, false},  {"not_inrange", 7, 5, 6, true}, {"not_inrange", 5, 5, 6, false},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + std::to_string(c.value) + " in " + std::to_string(c.from) + ".." +
                 std::to_string(c.to));
    const MON::ipaddr_Operations addresses;
    const auto a = addresses.infos[addresses.indexOf(c.op)]->createOperation();
    EXPECT_EQ(a->apply(c.value, MON::TIPRange{c.from, c.to}), c.result);
    const MON::ipport_Operations ports;
    const auto p = ports.infos[ports.indexOf(c.op)]->createOperation();
    EXPECT_EQ(p->apply(static_cast<unsigned short>(c.value),
                       MON::TPortRange{static_cast<uint16_t>(c.from), static_cast<uint16_t>(c.to)}),
              c.result);
  }
}

TEST(FilterIpOperations, SetsInBothLanguages) {
  const MON::ipaddr_Operations addresses;
  EXPECT_EQ(addresses.title, "IP address operations");
  ASSERT_EQ(addresses.operations.size(), 4u);
  const char* const addressOrder[] = {"inrange", "not_inrange", "equal", "not_equal"};
  const char* const addressExamples[] = {"10.1.1.1..10.1.1.255", "10.1.1.0/24", "127.0.0.1", "192.168.0.1"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(addresses.operations[i].keyword, addressOrder[i]);
    EXPECT_EQ(addresses.operations[i].example, addressExamples[i]);
    MON::TIPRange etalon;
    EXPECT_TRUE(addresses.readEtalon(addresses.operations[i].example, etalon));
  }
  const MON::ipport_Operations ports;
  EXPECT_EQ(ports.title, "IP port operations");
  const char* const portOrder[] = {"equal", "not_equal", "inrange", "not_inrange"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(ports.operations[i].keyword, portOrder[i]);
    EXPECT_TRUE(ports.operations[i].example.empty());
  }
  EXPECT_EQ(ports.operations[2].description, "in range");

  mon_set_lang(kMonLangRussian);
  const MON::ipaddr_Operations russianAddresses;
  const MON::ipport_Operations russianPorts;
  const MON::FiltDB::ipinsel_Operations russianSelector;
  mon_set_lang(kMonLangEnglish);
  EXPECT_EQ(russianAddresses.title, "операции со значением адреса");
  EXPECT_EQ(russianAddresses.operations[1].description, "не в диапазоне");
  EXPECT_EQ(russianPorts.title, "операции со значением порта");
  EXPECT_EQ(russianPorts.operations[0].description, "равен");
  EXPECT_EQ(russianSelector.title, "операции с адресом в селекторе фильтра");
  EXPECT_EQ(MON::FiltDB::portinsel_Operations().title, "filter selector port operations");
}

// Rows matching one rule on the test table.
bool matches(const std::vector<std::string>& rule, const container_t& row) {
  MON::FilteringRules<container_t> rules;
  EXPECT_TRUE(MON::parseFilteringRules<Validators>(rule, rules));
  return MON::matchFilteringRules(rules, row);
}

TEST(FilterIpOperations, SelectorAddresses) {
  container_t everything;
  MON::Test::addSelectorElement(everything.selector, 0, 0xFFFFFFFF, 0, 65535, 0);
  container_t small;
  MON::Test::addSelectorElement(small.selector, ip(10, 0, 0, 0), ip(10, 0, 0, 255), 0, 65535, 0);
  // Two adjacent elements together cover 10.0.0.0/23, but neither alone does.
  container_t halves;
  MON::Test::addSelectorElement(halves.selector, ip(10, 0, 0, 0), ip(10, 0, 0, 255), 0, 0, 0);
  MON::Test::addSelectorElement(halves.selector, ip(10, 0, 1, 0), ip(10, 0, 1, 255), 0, 0, 0);
  const container_t none;

  const std::vector<std::string> contain8 = {"srcsel_ip", "contain", "10.0.0.0/8"};
  EXPECT_TRUE(matches(contain8, everything));
  EXPECT_FALSE(matches(contain8, small));
  EXPECT_FALSE(matches(contain8, none));
  EXPECT_TRUE(matches({"srcsel_ip", "not_contain", "10.0.0.0/8"}, small));
  EXPECT_TRUE(matches({"srcsel_ip", "not_contain", "10.0.0.0/8"}, none));
  EXPECT_TRUE(matches({"srcsel_ip", "contain", "10.0.0.7"}, small));
  EXPECT_TRUE(matches({"srcsel_ip", "contain", "10.0.1.7"}, halves));
  EXPECT_FALSE(matches({"srcsel_ip", "contain", "10.0.0.0/23"}, halves));
  EXPECT_TRUE(matches({"srcsel_ip", "contain", "10.0.1.0/24"}, halves));

  // Bytes past the last whole element are not read as one.
  container_t ragged = small;
  ragged.selector.resize(ragged.selector.size() + 15, 0xFF);
  EXPECT_FALSE(matches(contain8, ragged));
  EXPECT_TRUE(matches({"srcsel_ip", "contain", "10.0.0.1"}, ragged));
}

TEST(FilterIpOperations, SelectorPorts) {
  const auto row = [](uint8_t lowProtocol, uint8_t highProtocol, uint16_t lowPort, uint16_t highPort) {
    container_t r;
    MON::Test::addSelectorElement(r.selector, 0, 0xFFFFFFFF, lowPort, highPort, lowProtocol);
    r.selector[15] = highProtocol;
    return r;
  };
  const std::vector<std::string> contain80 = {"srcsel_port", "contain", "80"};
  EXPECT_TRUE(matches(contain80, row(6, 6, 0, 65535)));
  EXPECT_TRUE(matches(contain80, row(17, 17, 80, 80)));
  EXPECT_FALSE(matches(contain80, row(1, 1, 0, 65535)));  // ICMP has no ports
  EXPECT_FALSE(matches(contain80, row(0, 0, 0, 65535)));
  EXPECT_FALSE(matches(contain80, row(6, 17, 0, 65535)));
  EXPECT_FALSE(matches(contain80, row(6, 6, 81, 65535)));
  EXPECT_TRUE(matches({"srcsel_port", "contain", "80..443"}, row(6, 6, 80, 443)));
  EXPECT_FALSE(matches({"srcsel_port", "contain", "80..444"}, row(6, 6, 80, 443)));
  EXPECT_TRUE(matches({"srcsel_port", "not_contain", "80"}, row(1, 1, 0, 65535)));
  EXPECT_TRUE(matches({"srcsel_port", "not_contain", "80"}, container_t{}));
}

TEST(FilterIpOperations, AddressAndPortFields) {
  container_t row;
  row.address = ip(10, 1, 1, 5);
  row.port = 443;
  EXPECT_TRUE(matches({"addr", "inrange", "10.1.1.0/24"}, row));
  EXPECT_FALSE(matches({"addr", "not_inrange", "10.1.1.0/24"}, row));
  EXPECT_TRUE(matches({"addr", "equal", "10.1.1.5"}, row));
  EXPECT_FALSE(matches({"addr", "equal", "10.1.1.0/24"}, row));
  EXPECT_TRUE(matches({"addr", "not_equal", "10.1.1.0/24"}, row));
  EXPECT_TRUE(matches({"port", "equal", "443..443"}, row));
  EXPECT_TRUE(matches({"port", "inrange", "400..500"}, row));
  // An unset address passes equal with any single address.
  EXPECT_TRUE(matches({"addr", "equal", "192.168.0.1"}, container_t{}));
  EXPECT_TRUE(matches({"addr", "equal", "0.0.0.0"}, container_t{}));
  EXPECT_FALSE(matches({"addr", "equal", "0.0.0.0"}, row));
  EXPECT_TRUE(matches({"addr", "not_equal", "0.0.0.0"}, row));

  MON::FilteringRules<container_t> rules;
  std::string out;
  out = [&] {
    testing::internal::CaptureStdout();
    EXPECT_FALSE(MON::parseFilteringRules<Validators>(std::vector<std::string>{"addr", "equal", "10.1.1"}, rules));
    return testing::internal::GetCapturedStdout();
  }();
  EXPECT_EQ(out, "TEST validator: bad etalon value in rule: addr equal 10.1.1\n");
}

}  // namespace
