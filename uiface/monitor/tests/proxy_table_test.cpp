// The proxy table: replies decoded, the six fields filtered by the rule language, row texts, and the log id
// expression run on the longest log id the daemon forms.
#include <monitor/proxy_table.h>

#include <gtest/gtest.h>

namespace {

using namespace MON::PROXY;

std::string item(uint32_t laddr, uint16_t lport, const std::string& logid, const std::string& rule) {
  std::string reply;
  CommandStreamOut out(reply);
  out.writeU64(0x1234);
  out.writeU32(laddr);
  out.writeU16(lport);
  out.writeU32(0xC0A80107);
  out.writeU16(80);
  out.writeString(logid);
  out.writeString(rule);
  return reply;
}

TEST(ProxyTable, Decode) {
  std::string reply;
  CommandStreamOut out(reply);
  // A list reply is a count and that many 64-bit keys. The removed keys follow as a second counted
  // run, and the first two checks show that a reply ending before that run still decodes.
  out.writeU32(2);
  out.writeU64(5);
  out.writeU64(9);
  EXPECT_EQ(decode_list(reply).keys, (std::vector<uint64_t>{5, 9}));
  EXPECT_TRUE(decode_list(reply).removed.empty());
  // The stream appends to the same string, so the second decode sees the two keys followed by one
  // removed key, 3.
  out.writeU32(1);
  out.writeU64(3);
  EXPECT_EQ(decode_list(reply).removed, std::vector<uint64_t>{3});

  container_t row;
  row.key = 5;
  EXPECT_EQ(item_request(row).size(), 12u);
  decode_item(row, item(0x0A010105, 8080, "#0000002a.01c3f5a0", "web"));
  EXPECT_EQ(row.generation, 1u);
  EXPECT_EQ(row.laddr, 0x0A010105u);
  EXPECT_EQ(row.rule_name, "web");
  const auto texts = row_texts(row);
  EXPECT_EQ(texts[0].second, "10.1.1.5");
  EXPECT_EQ(texts[1].second, "8080");
  EXPECT_EQ(texts[2].second, "192.168.1.7");
  // The counter steps over 0 when it wraps: after 0xFFFFFFFF the next decode gives 1, the same
  // number a fresh row gets from its first decode.
  row.generation = 0xFFFFFFFF;
  decode_item(row, item(0, 0, "", ""));
  EXPECT_EQ(row.generation, 1u);
  EXPECT_EQ(row_texts(row)[0].second, "0.0.0.0");
  // The numeric fields take 8 + 4 + 2 + 4 + 2 = 20 bytes, so 19 bytes cut the second port in half
  // and the decoder must throw.
  const std::string shortReply = item(1, 1, "x", "y").substr(0, 19);
  EXPECT_THROW(decode_item(row, shortReply), const char*);
}

TEST(ProxyTable, Rules) {
  container_t inside, outside;
  decode_item(inside, item(0x0A010105, 80, "#00000001.00000002", "web"));
  decode_item(outside, item(0x0A020105, 80, "#00000003.00000004", "mail"));
  const struct {
    std::vector<std::string> words;
    bool parses, inside, outside;
  } cases[] = {
      {{"laddr", "inrange", "10.1.1.0/24"}, true, true, false},
      {{"rule_name", "equal", "mail"}, true, false, true},
      {{"laddr", "inrange", "10.1.1.0/24", "or", "rule_name", "equal", "mail"}, true, true, true},
      {{"laddr", "inrange", "10.1.1.0/24", "and"}, true, true, false},
      {{"laddr", "equal", "10.1.1"}, false, false, false},
      {{"nosuch", "equal", "x"}, false, false, false},
  };
  for (const auto& c : cases) {
    FilteringRules rules;
    ASSERT_EQ(MON::parseFilteringRules<Validators>(std::span<const std::string>(c.words), rules), c.parses)
        << c.words[0];
    // A refused rule list is not run against the rows; the two false columns in those cases are
    // only fillers.
    if (!c.parses) continue;
    EXPECT_EQ(rules.matches(inside), c.inside) << c.words[0];
    EXPECT_EQ(rules.matches(outside), c.outside) << c.words[0];
  }
}

// The longest log id the daemon forms is matched whole by the string operations.
TEST(ProxyTable, LongestLogId) {
  container_t row;
  decode_item(row, item(1, 1, "#ffffffff.ffffffff", "web"));
  const std::vector<std::string> words = {"logid", "equal", "#ffffffff.ffffffff", "and", "logid", "contain", "f.f"};
  FilteringRules rules;
  ASSERT_TRUE(MON::parseFilteringRules<Validators>(std::span<const std::string>(words), rules));
  EXPECT_TRUE(rules.matches(row));
}

}  // namespace
