// The SA tables' filter fields on rows: which value each field compares and in which form, the etalons of the
// number, address and port fields, and the child fields of a bundle's AH, ESP and IPcomp records.
#include "sa_rule_test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using sa_rule_test::EnglishAfter;
using sa_rule_test::parse;
using sa_rule_test::passes;
using sa_rule_test::words;
using IkeSet = MON::IKE::Validators;
using IPsecSet = MON::IPsec::Validators;

// A bundle with the three child records, each with its own numbers.
std::unique_ptr<CmdLineIPsecSaData> fullBundle() {
  // The AH auth text ends in (Multicore) and the ESP one does not, so equal HMAC-SHA256 fails for
  // the first and holds for the second. Fields not set here keep their defaults, and some rules
  // below rely on that, such as the one on the ESP log level.
  auto b = std::make_unique<CmdLineIPsecSaData>(7);
  b->ah = std::make_unique<CmdLineAhSaData>(1);
  b->ah->spi_in = "0A0B0C0D";
  b->ah->auth = "HMAC-SHA256 (Multicore)";
  b->ah->log_level = 2;
  b->esp = std::make_unique<CmdLineEspSaData>(2);
  b->esp->spi_in = "C0FFEE01";
  b->esp->transform = "AES-GCM-256 (Multicore)";
  b->esp->auth = "HMAC-SHA256";
  b->esp->out_stats.pmtu = 1400;
  b->esp->in_stats.pkts_decap_re = 3;
  b->esp->out_stats.pkts_encap_ce = 9;
  b->ipcomp = std::make_unique<CmdLineIPcompSaData>(3);
  b->ipcomp->spi_in = "1234";
  b->ipcomp->compression = "DEFLATE";
  return b;
}

// Rules such as not_equal FFFFFFFF or lteq 5 would hold if a missing child were read as empty text
// or 0. The full bundle passes every rule in the list, so the bare one fails only because the
// record is absent.
TEST(SaFields, ChildRulesFailOnABundleWithoutThatChildWhateverTheOperation) {
  const auto full = fullBundle();
  const CmdLineIPsecSaData bare(8);
  const char* rules[] = {"ah_spi_in not_equal FFFFFFFF",   "ah_log_level not_equal EVENTS",
                         "ah_pkts_decap lteq 5",           "esp_spi_in not_contain zz",
                         "esp_pmtu not_equal 1",           "esp_pkts_decap_re gt 2",
                         "esp_auth equal HMAC-SHA256",     "ipcomp_spi_in not_iequal x",
                         "ipcomp_status not_equal Active", "ipcomp_log_level gteq DISABLED"};
  for (const char* rule : rules) {
    SCOPED_TRACE(rule);
    EXPECT_TRUE(passes<IPsecSet>(words(rule), *full));
    EXPECT_FALSE(passes<IPsecSet>(words(rule), bare));
  }
  // Decided by the missing child: a or (child rule) keeps only what a keeps.
  CmdLineIPsecSaData onlyEsp(9);
  onlyEsp.esp = std::make_unique<CmdLineEspSaData>(2);
  // A record that exists has a pmtu of 0 by default, and equal 0 holds for it. The same comparison
  // on the absent AH and IPcomp records is false, and joining two such rules with or stays false.
  EXPECT_TRUE(passes<IPsecSet>(words("esp_pmtu equal 0"), onlyEsp));
  EXPECT_FALSE(passes<IPsecSet>(words("ah_pmtu equal 0 or ipcomp_pmtu equal 0"), onlyEsp));
  EXPECT_TRUE(passes<IPsecSet>(words("ah_pmtu equal 0 or esp_pmtu equal 0"), onlyEsp));
}

// For a refused rule pmtu and matches are fillers, because the loop goes on to the next case
// before using them.
struct EtalonCase {
  const char* rule;
  bool accepted;
  uint32_t pmtu;  // a row value that must match when accepted
  bool matches;
};

// Decimal is tried first, so 578 means 578 and does not match 1400, although 0x578 = 5*256 + 7*16
// + 8 = 1400. 57A is not decimal and is read as hexadecimal 1402 without a prefix. The largest
// etalon is 2^63 - 1 in either notation. Comparing 4294967295 with it must be done in 64 bits: cut
// to 32 bits the etalon would be 4294967295 as well, and lt would fail.
TEST(SaFields, NumberEtalonsDecimalThenHexadecimalBelowTwoToThe63) {
  const EtalonCase cases[] = {
      {"esp_pmtu equal 1400", true, 1400, true},
      {"esp_pmtu equal 0x578", true, 1400, true},
      {"esp_pmtu equal 578", true, 578, true},
      {"esp_pmtu equal 578", true, 1400, false},
      {"esp_pmtu equal 57A", true, 1402, true},
      {"esp_pmtu equal 0X578", true, 1400, true},
      {"esp_pmtu gt 1399", true, 1400, true},
      {"esp_pmtu lt 1399", true, 1400, false},
      {"esp_pmtu equal 1400x", false, 0, false},
      {"esp_pmtu equal -1", false, 0, false},
      {"esp_pmtu equal 9223372036854775808", false, 0, false},
      {"esp_pmtu equal 18446744073709551615", false, 0, false},
      {"esp_pmtu equal 0x8000000000000000", false, 0, false},
      {"esp_pmtu lt 9223372036854775807", true, 4294967295u, true},
      {"esp_pmtu lt 0x7fffffffffffffff", true, 1, true},
  };
  for (const EtalonCase& c : cases) {
    SCOPED_TRACE(c.rule);
    const auto p = parse<IPsecSet>(words(c.rule));
    EXPECT_EQ(p.ok, c.accepted) << p.message;
    if (!c.accepted) {
      // rfind with position 0 can match only at the start, so this checks the prefix of the
      // message and leaves the quoted rule after it open.
      EXPECT_EQ(p.message.rfind("IPsec validator: bad etalon value in rule: ", 0), 0u) << p.message;
      continue;
    }
    // Each case gets a new bundle, so the pmtu written for one rule can't carry over to the next.
    auto bundle = fullBundle();
    bundle->esp->out_stats.pmtu = c.pmtu;
    EXPECT_EQ(p.chain.matches(*bundle), c.matches);
  }
  // A trailing blank in one word is refused too.
  EXPECT_FALSE(parse<IPsecSet>({"esp_pmtu", "equal", "1400 "}).ok);
}

TEST(SaFields, AddressAndPortEtalons) {
  CmdLineIkeSaData ike(1);
  const auto at = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; };
  const struct {
    uint32_t address;
    bool inRange;
  } addresses[] = {{at(10, 1, 1, 0), true},    {at(10, 1, 1, 255), true}, {at(10, 1, 1, 77), true},
                   {at(10, 1, 0, 255), false}, {at(10, 1, 2, 0), false},  {0, false}};
  for (const auto& a : addresses) {
    ike.info.local_ip = a.address;
    EXPECT_EQ(passes<IkeSet>(words("local_ip inrange 10.1.1.0/24"), ike), a.inRange) << a.address;
    EXPECT_EQ(passes<IkeSet>(words("local_ip not_inrange 10.1.1.0/24"), ike), !a.inRange) << a.address;
    // equal with a range never holds.
    EXPECT_FALSE(passes<IkeSet>(words("local_ip equal 10.1.1.0/24"), ike)) << a.address;
  }
  // An SA that was not redirected (0) counts as equal to any single address.
  ike.info.redirect_ip = 0;
  EXPECT_TRUE(passes<IkeSet>(words("redirect_ip equal 192.168.0.1"), ike));
  // With a real address in the row the comparison is exact again: .1 matches and .2 does not, so
  // the match above is due to the 0 alone.
  ike.info.redirect_ip = at(192, 168, 0, 1);
  EXPECT_TRUE(passes<IkeSet>(words("redirect_ip equal 192.168.0.1"), ike));
  ike.info.redirect_ip = at(192, 168, 0, 2);
  EXPECT_FALSE(passes<IkeSet>(words("redirect_ip equal 192.168.0.1"), ike));

  // Port ranges include both bounds, hence the values one below and one above each of them.
  for (const uint16_t port : {499, 500, 501, 4500, 4501}) {
    ike.info.peer_port = port;
    EXPECT_EQ(passes<IkeSet>(words("peer_port inrange 500..4500"), ike), port >= 500 && port <= 4500) << port;
  }
  CmdLineIPsecSaData bundle(1);
  bundle.endpoints.local_port = 4500;
  bundle.endpoints.peer_ip = at(172, 16, 5, 9);
  bundle.ike_cfg_client = at(10, 8, 0, 3);
  EXPECT_TRUE(passes<IPsecSet>(words("local_port equal 4500 and peer_ip inrange 172.16.0.0/255.240.0.0"), bundle));
  EXPECT_TRUE(passes<IPsecSet>(words("ike_cfg_client inrange 10.8.0.1..10.8.0.9"), bundle));
  // Refused here are a reversed range, a port above 65535, a hexadecimal port (ports are decimal
  // only, unlike the number fields), a prefix longer than 32 and an address of three octets.
  for (const char* bad : {"peer_port inrange 4500..500", "peer_port equal 65536", "local_port equal 0x1F4",
                          "local_ip inrange 10.1.1.0/33", "peer_ip equal 10.1.1"}) {
    SCOPED_TRACE(bad);
    // The rule on local_port goes through the IPsec set and the others through the IKE set, so the
    // message is checked with both names. It repeats the whole rule and ends in a newline.
    const bool ipsec = std::string(bad).rfind("local_port", 0) == 0;
    const std::string message = ipsec ? parse<IPsecSet>(words(bad)).message : parse<IkeSet>(words(bad)).message;
    EXPECT_EQ(message, std::string(ipsec ? "IPsec" : "IKE") + " validator: bad etalon value in rule: " + bad + "\n");
  }
}

struct TextCase {
  const char* rule;
  bool result;
};

TEST(SaFields, TextFieldsCompareTheRowsOwnTexts) {
  EnglishAfter english;
  CmdLineIkeSaData ike(1);
  ike.spi = "0123456789ABCDEF.FEDCBA9876543210";
  // The features are one text with a newline between names, which is why contain finds MOBIKE and
  // equal does not.
  ike.features = "MOBIKE\nFragmentation";
  ike.state = "Active";
  // Levels are compared by rank but written by name, in any letter case: level 2 equals Details,
  // is above EVENTS and is not above details. The number itself is refused as an etalon.
  ike.info.log_level = 2;
  const TextCase ikeCases[] = {
      {"spi equal 0123456789ABCDEF.FEDCBA9876543210", true},
      {"spi equal 0123456789abcdef.fedcba9876543210", false},
      {"spi iequal 0123456789abcdef.fedcba9876543210", true},
      {"spi icontain 0123456789abcdef", true},
      {"features contain MOBIKE", true},
      {"features equal MOBIKE", false},
      {"state equal Active", true},
      {"log_level gt EVENTS", true},
      {"log_level gt details", false},
      {"log_level equal Details", true},
  };
  for (const TextCase& c : ikeCases) EXPECT_EQ(passes<IkeSet>(words(c.rule), ike), c.result) << c.rule;
  EXPECT_FALSE(parse<IkeSet>(words("log_level equal 2")).ok);

  const auto bundle = fullBundle();
  bundle->ike_saref_str = "00000000DEADBEEF";
  // An empty SPI stays empty text and is not turned into zeros, so contain 0 fails and not_equal 0
  // holds. In the same way the IPcomp SPI 1234 is not padded, and 00001234 differs from it.
  bundle->ah->rekey_spi = "";
  bundle->esp->status = "Active / Deleting";
  const TextCase bundleCases[] = {
      {"ike_saref_str equal 00000000DEADBEEF", true},
      {"ike_saref_str equal 00000000deadbeef", false},
      {"ike_saref_str iequal 00000000deadbeef", true},
      {"ah_spi_in equal 0a0b0c0d", false},
      {"ah_spi_in iequal 0a0b0c0d", true},
      {"ah_spi_in equal 0x0A0B0C0D", false},
      {"ah_spi_in contain 0C0D", true},
      {"ah_rekey_spi contain 0", false},
      {"ah_rekey_spi not_equal 0", true},
      {"ipcomp_spi_in equal 00001234", false},
      {"ipcomp_spi_in equal 1234", true},
      {"esp_status equal Active", false},
      {"esp_status contain Active", true},
      {"esp_transform equal AES-GCM-256", false},
      {"esp_transform contain AES-GCM-256", true},
      {"esp_auth equal HMAC-SHA256", true},
      {"ah_auth equal HMAC-SHA256", false},
      {"ah_log_level equal DETAILS and esp_pkts_encap_ce equal 9", true},
  };
  for (const TextCase& c : bundleCases) EXPECT_EQ(passes<IPsecSet>(words(c.rule), *bundle), c.result) << c.rule;

  // Texts made in Russian are compared as made; icontain folds Russian letters, iequal does not.
  mon_set_lang(kMonLangRussian);
  bundle->esp->status = "Удаление";
  // The row now holds the Russian word and nothing translates it back, so the English word is not
  // found in it.
  EXPECT_FALSE(passes<IPsecSet>(words("esp_status contain Deleting"), *bundle));
  EXPECT_TRUE(passes<IPsecSet>(words("esp_status icontain удаление"), *bundle));
  EXPECT_FALSE(passes<IPsecSet>(words("esp_status iequal удаление"), *bundle));
  // Level names in a rule are read in the current language too; this one is the default level of
  // the ESP record.
  EXPECT_TRUE(passes<IPsecSet>(words("esp_log_level equal Запрещен"), *bundle));
}

}  // namespace
