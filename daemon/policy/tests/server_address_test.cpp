// Server address lists: the accepted forms in peer and HTTP mode, the error texts and log messages, the resolver's
// answers, and random texts that must neither crash nor fail without an error text.
#include <policy/server_address.h>

#include "log_watch.h"
#include "lp_services_double.h"
#include "test_util.h"

#include <lp_cfg/model.h>
#include <textutil/textutil.h>

#include <vt_test/depth.h>

#include <gtest/gtest.h>

#include <random>

using namespace policy_test;

namespace {

// Feeds address texts to server_address_list_parse and checks the endpoints, error texts and log
// messages that come back. The table tests cover peer mode (last argument false) and HTTP mode
// (true) with a resolver whose answers are fixed, so they need no name service. One test puts a
// literal address through the system resolver, and the last one sends random texts through both
// modes. Addresses are compared as numbers with the first octet highest: ip(10, 0, 0, 9) is
// 0x0A000009.
constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }

// pmp.test has two addresses, one.test one; 0.test answers only 0.0.0.0; literal addresses resolve to themselves.
bool fakeResolver(const std::string& host, std::vector<uint32_t>& out) {
  if (host == "pmp.test") {
    // The first address is repeated on purpose: the tables expect two endpoints for pmp.test, so
    // the parse has to drop the duplicate.
    out = {ip(10, 0, 0, 1), ip(10, 0, 0, 2), ip(10, 0, 0, 1)};
    return true;
  }
  if (host == "one.test") {
    out = {ip(10, 0, 0, 9)};
    return true;
  }
  if (host == "0.test") {
    // Success with an unusable address is a case apart from a failed look-up: the failure table
    // expects message 619 here and 618 for nowhere.test, under the same error text.
    out = {0};
    return true;
  }
  if (const uint32_t a = ip4_from_str(host.c_str())) {
    out = {a};
    return true;
  }
  return false;
}

class ServerAddress : public ::testing::Test {
protected:
  policy_test::ResolverDouble resolver_{fakeResolver};
};

struct Endpoint {
  uint32_t ip;
  uint16_t ike_port;  // the IKE UDP port after normalisation
};

struct PeerCase {
  const char* text;
  std::vector<Endpoint> endpoints;
};

// Commas, semicolons and blanks separate entries, and a trailing separator adds none. Without a
// port the endpoint gets 500. The last case shows that a name that does not resolve is passed over
// when another entry yields an address; alone it fails, as the failure table has it.
TEST_F(ServerAddress, PeerModeForms) {
  const PeerCase cases[] = {
      {"10.1.1.1,10.1.1.2", {{ip(10, 1, 1, 1), 500}, {ip(10, 1, 1, 2), 500}}},
      {"10.1.1.1 10.1.1.2", {{ip(10, 1, 1, 1), 500}, {ip(10, 1, 1, 2), 500}}},
      {" 10.1.1.1 ;\t10.1.1.2 ,", {{ip(10, 1, 1, 1), 500}, {ip(10, 1, 1, 2), 500}}},
      {"pmp.test:4501", {{ip(10, 0, 0, 1), 4501}, {ip(10, 0, 0, 2), 4501}}},
      {"pmp.test#4501", {{ip(10, 0, 0, 1), 4501}, {ip(10, 0, 0, 2), 4501}}},
      {"one.test udp_port = 4600", {{ip(10, 0, 0, 9), 4600}}},
      {"one.test:(udp_port = 4600)", {{ip(10, 0, 0, 9), 4600}}},
      {"one.test:4600:", {{ip(10, 0, 0, 9), 4600}}},
      {"(ip = 10.2.2.2 udp_port = 4700)", {{ip(10, 2, 2, 2), 4700}}},
      {"nowhere.test, one.test", {{ip(10, 0, 0, 9), 500}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<LPCFG::ikepeer_t> endpoints;
    std::string error;
    ASSERT_TRUE(server_address_list_parse(endpoints, c.text, resolver_, nullptr, &error, false)) << error;
    ASSERT_EQ(endpoints.size(), c.endpoints.size());
    for (size_t i = 0; i < endpoints.size(); ++i) {
      EXPECT_EQ(endpoints[i].ip, c.endpoints[i].ip);
      EXPECT_EQ(endpoints[i].ike_port, c.endpoints[i].ike_port);
    }
  }
}

struct FailCase {
  const char* text;
  const char* error;
  uint16_t message;
};

// A bare assignment after a colon is refused, though the same text in parentheses is accepted
// above. A plain word after the colon is reported in the long form: "abc" comes back as
// "udp_port=abc" behind two blanks, and the comparison is exact.
TEST_F(ServerAddress, PeerModeFailures) {
  const FailCase cases[] = {
      {"", "Server address malformed", 619},
      {" \t\r\n ", "Server address malformed", 619},
      {",x", "Server address empty", 619},
      {"one.test:udp_port = 4600", "Bad ports specified: udp_port = 4600", 620},
      {":4500", "Server address empty", 619},
      {"(ip = 0.0.0.0)", "Server address malformed", 619},
      {"(ip = 10.1.1.1", "Server address malformed", 619},
      {"one.test:abc", "Bad ports specified:  udp_port=abc", 620},
      {"one.test udp_port = x y", "Bad ports specified: udp_port = x y", 620},
      {"nowhere.test", "Can't resolve server IP address", 618},
      {"0.test", "Can't resolve server IP address", 619},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    LogWatch log;
    std::vector<LPCFG::ikepeer_t> endpoints;
    std::string error;
    EXPECT_FALSE(server_address_list_parse(endpoints, c.text, resolver_, nullptr, &error, false));
    EXPECT_EQ(error, c.error);
    EXPECT_TRUE(log.has(c.message));
    EXPECT_TRUE(endpoints.empty());
  }
}

// The list is filled entry by entry: one.test is added, the empty second entry ends the parse, and
// pmp.test adds nothing. A caller therefore cannot take a non-empty list as success.
TEST_F(ServerAddress, EndpointsBeforeAFailingEntryStay) {
  std::vector<LPCFG::ikepeer_t> endpoints;
  std::string error;
  EXPECT_FALSE(server_address_list_parse(endpoints, "one.test,,pmp.test", resolver_, nullptr, &error, false));
  EXPECT_EQ(error, "Server address empty");
  ASSERT_EQ(endpoints.size(), 1u);
  EXPECT_EQ(endpoints[0].ip, ip(10, 0, 0, 9));
}

struct HttpCase {
  const char* text;
  bool ok;
  std::vector<Endpoint> endpoints;  // ike_port here is the HTTP port
  const char* error;
};

// A refused port is reported in the error text, yet the entry still succeeds with 3118; empty
// entries are skipped where peer mode fails on them. 4294967376 is 2^32 + 80, so a conversion that
// wraps at 32 bits would take it for port 80, while 0000080 really is 80 despite its seven digits.
TEST_F(ServerAddress, HttpMode) {
  const HttpCase cases[] = {
      {"one.test", true, {{ip(10, 0, 0, 9), 3118}}, ""},
      {"one.test:8080", true, {{ip(10, 0, 0, 9), 8080}}, ""},
      {"one.test#8080 pmp.test", true, {{ip(10, 0, 0, 9), 8080}, {ip(10, 0, 0, 1), 3118}, {ip(10, 0, 0, 2), 3118}}, ""},
      {",,one.test,", true, {{ip(10, 0, 0, 9), 3118}}, ""},
      {"pmp.test:70000", true, {{ip(10, 0, 0, 1), 3118}, {ip(10, 0, 0, 2), 3118}}, "Bad http port specified: 70000"},
      {"one.test:0", true, {{ip(10, 0, 0, 9), 3118}}, "Bad http port specified: 0"},
      {"one.test:80a", true, {{ip(10, 0, 0, 9), 3118}}, "Bad http port specified: 80a"},
      {"one.test:0000080", true, {{ip(10, 0, 0, 9), 80}}, ""},
      {"one.test:4294967376", true, {{ip(10, 0, 0, 9), 3118}}, "Bad http port specified: 4294967376"},
      {":8080", false, {}, "Server http address empty"},
      {"nowhere.test:80", false, {}, "Can't resolve server IP address"},
      {" , ", false, {}, "Server address malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<LPCFG::ikepeer_t> endpoints;
    std::string error;
    EXPECT_EQ(server_address_list_parse(endpoints, c.text, resolver_, nullptr, &error, true), c.ok);
    EXPECT_EQ(error, c.error);
    ASSERT_EQ(endpoints.size(), c.endpoints.size());
    for (size_t i = 0; i < endpoints.size(); ++i) {
      EXPECT_EQ(endpoints[i].ip, c.endpoints[i].ip);
      // HTTP mode delivers the port in udp_port; the peer mode tests read ike_port.
      EXPECT_EQ(endpoints[i].udp_port, c.endpoints[i].ike_port);
    }
  }
}

TEST_F(ServerAddress, SystemResolverAnswersLiteralAddresses) {
  SystemHostResolver system;
  std::vector<LPCFG::ikepeer_t> endpoints;
  std::string error;
  ASSERT_TRUE(server_address_list_parse(endpoints, "127.0.0.2:4501", system, nullptr, &error, false)) << error;
  ASSERT_EQ(endpoints.size(), 1u);  // one entry although the resolver names it once per socket type
  EXPECT_EQ(endpoints[0].ip, ip(127, 0, 0, 2));
  EXPECT_EQ(endpoints[0].ike_port, 4501);
}

// Random texts over the syntax's characters: no crash, and every failure comes with an error text.
TEST_F(ServerAddress, RandomTexts) {
  const std::string alphabet = "0123456789.,;: \t#=()[]-_abdeilnoprstu";
  const char* words[] = {"pmp.test", "one.test", "udp_port", "natt_port", "tcp_port", "ip", "10.1.1.1", "::1"};
  // The fixed seed gives the same sequence in each run, so a failing text can be reproduced.
  std::mt19937 rng(28);
  for (size_t n = 0; n < vt_test::cases(20000); ++n) {
    std::string text;
    // Counts pieces, not characters: 0 to 39 of them, about a quarter being whole words, which
    // random single characters would seldom spell. With 0 the empty text is tried.
    const int len = static_cast<int>(rng() % 40);
    for (int i = 0; i < len; ++i) {
      if (rng() % 4 == 0)
        text += words[rng() % (sizeof words / sizeof *words)];
      else
        text += alphabet[rng() % alphabet.size()];
    }
    for (bool http : {false, true}) {
      std::vector<LPCFG::ikepeer_t> endpoints;
      std::string error;
      const bool ok = server_address_list_parse(endpoints, text, resolver_, nullptr, &error, http);
      if (ok) {
        ASSERT_FALSE(endpoints.empty()) << text;
        for (const auto& e : endpoints) ASSERT_NE(e.ip, 0u) << text;
      } else {
        // The reverse is not asserted, since HTTP mode can succeed with an error text set.
        ASSERT_FALSE(error.empty()) << text;
      }
    }
  }
}

}  // namespace
