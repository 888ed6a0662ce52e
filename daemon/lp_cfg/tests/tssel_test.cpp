// Traffic selectors for IKE from selector records, identity matching and the address test of IKE rules.
#include "test_util.h"

#include <lp_cfg/filter.h>
#include <lp_cfg/tssel.h>
#include <vt_test/depth.h>

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>

#include <unistd.h>

namespace {

// Checks the selector operations in two ways: against values worked out by hand, and, for random
// input, against containment rules written out again in the test. The small builders below make
// selectors, ranges and empty result lists, and the text functions turn results into strings so
// that a mismatch shows every field. Tests that need filters or rules parse a policy text into a
// model and look up its members by name, so the load has to succeed before a lookup. The expansion
// switch is global to the process, which is why a guard object sets and restores it. The
// certificate test also needs the openssl command and a writable temporary directory.
constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }

// The kind decides how the two addresses are read: 1 is the single address in first, 2 is the
// range from first to second, 3 is the subnet first with the mask in second, and 0 marks an empty
// place. Both addresses are in host order, as ip() builds them.
IkeTrafficSelector ts(uint8_t kind, uint8_t protocol, uint32_t first, uint32_t second, uint16_t low = 0,
                      uint16_t high = 0) {
  IkeTrafficSelector t;
  // The structure starts uninitialized, so clearing it keeps any field not assigned below from
  // holding a random value.
  std::memset(&t, 0, sizeof t);
  t.kind = kind;
  t.protocol = protocol;
  t.first = first;
  t.second = second;
  t.ports.low = low;
  t.ports.high = high;
  return t;
}

IkeTrafficSelector emptyTs() { return ts(0, 0, 0, 0); }

// Every field is printed, also second for a single address, so a comparison notices whether an
// operation left it at 0 or filled in the address. The longest result has 39 characters, well
// inside the buffer.
std::string text(const IkeTrafficSelector& t) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "{%u %u %08x %08x %u-%u}", t.kind, t.protocol, t.first, t.second, t.ports.low,
                t.ports.high);
  return buf;
}

// The first place is printed even when it is empty, so an untouched side reads as one selector of
// zeros and not as an empty string. Side 0 is local, any other value is remote.
std::string text(const ts_lists& l, uint32_t side) {
  std::string out = text(side == 0 ? l.local : l.remote);
  for (const IkeTrafficSelector& t : side == 0 ? l.further_local : l.further_remote) out += " " + text(t);
  return out;
}

// The two zeros mark a plain range without a mask. A subnet element carries 1 and its mask there
// instead, which makes the covering form a kind 3 selector rather than kind 2.
NetRange range(uint32_t lo, uint32_t hi) { return NetRange{lo, hi, 0, 0}; }

// Both first places are cleared explicitly because their kind 0 is what the tests read as "nothing
// was put here".
ts_lists emptyLists() {
  ts_lists l;
  l.local = emptyTs();
  l.remote = emptyTs();
  return l;
}

// Owns a model parsed from a policy text. References returned by rule() and filter() point into
// that model, so they are valid only while this object lives.
struct Loaded {
  explicit Loaded(const std::string& body) {
    // The header section is added here so that each test writes only the sections it is about.
    const std::string t = "header h ( )\n" + body;
    // A failed load leaves a null model and its messages in collector; the tests assert on the
    // model and print the collector before they look anything up.
    model = lpcfg_load_lsp(t.data(), t.size(), nullptr, &collector);
  }
  ~Loaded() {
    if (model) model->release();
  }
  const LPCFG::rule_isakmp_t& rule(const std::string& name) const {
    for (const LPCFG::rule_isakmp_t* r : model->isakmpRules())
      if (r->name == name) return *r;
    // An exception makes a misspelt name fail the test at once, where a fallback rule could let an
    // expectation pass by accident.
    throw std::runtime_error("no rule " + name);
  }
  const LPCFG::cfg_filter_t& filter(const std::string& name) const {
    for (const LPCFG::cfg_filter_t* f : model->filters())
      if (f->name == name) return *f;
    throw std::runtime_error("no filter " + name);
  }
  LPCFG::lsp_t* model = nullptr;
  std::string collector;
};

// Sets the filter expansion hook for one scope. Declare it before the Loaded object: the setting
// then holds during parsing and matching, and is restored only after the model is released.
struct Expanding {
  explicit Expanding(bool on) {
    // The unary plus turns each lambda into a plain function pointer; without it the two branches
    // would have different closure types.
    lpcfg_expand_filters_enabled = on ? +[] { return true; } : +[] { return false; };
  }
  ~Expanding() { lpcfg_expand_filters_enabled = saved; }
  // Member initializers run before the constructor body, so this captures the earlier hook before
  // the body replaces it.
  bool (*saved)() = lpcfg_expand_filters_enabled;
};

// Defines the proposal named ike that the policies refer to as keyman = ike. It may stand after
// the rules that use it, as references are resolved by name regardless of order.
constexpr const char* kProposal =
    "proto_ike ike ( transforms = params_ike( cipher = AES128 hash = SHA256 group = MODP2048 ) )\n";

}  // namespace

// The examples of the traffic-selector operations, one row each.
TEST(LpcfgTssel, Examples) {
  struct Row {
    const char* what;
    std::function<void()> check;
  };
  // Each row is its own lambda, so a failed assertion that returns early ends only that row and
  // the following ones still run.
  const std::vector<Row> rows = {
      {"a record without sequences covers every entry: protocol 0, the address as it was",
       [] {
         const IkeTrafficSelector t = ts(2, 6, ip(10, 0, 0, 1), ip(10, 0, 0, 9), 80, 80);
         IkeTrafficSelector o = emptyTs();
         EXPECT_TRUE(tssel_record_covers(SelectorRecord{}, false, t, &o));
         EXPECT_EQ(text(o), text(ts(2, 0, ip(10, 0, 0, 1), ip(10, 0, 0, 9), 80, 80)));
       }},
      {"UDP 500-500 covers UDP 500-500 and not UDP 500-4500",
       [] {
         SelectorRecord r;
         r.protocol = {17};
         r.port = {PortRange{500, 500}};
         IkeTrafficSelector o = emptyTs();
         EXPECT_TRUE(tssel_record_covers(r, false, ts(1, 17, ip(10, 0, 0, 1), 0, 500, 500), &o));
         EXPECT_EQ(text(o), text(ts(1, 17, ip(10, 0, 0, 1), 0, 500, 500)));
         // Coverage means the whole entry lies inside: 500 is allowed but 500-4500 reaches past
         // the record's upper port. A null output asks for the verdict alone.
         EXPECT_FALSE(tssel_record_covers(r, false, ts(1, 17, ip(10, 0, 0, 1), 0, 500, 4500), nullptr));
         EXPECT_FALSE(tssel_record_covers(r, false, ts(1, 6, ip(10, 0, 0, 1), 0, 500, 500), nullptr));
       }},
      {"TCP without port ranges widens the ports to 0-65535",
       [] {
         SelectorRecord r;
         r.protocol = {6};
         IkeTrafficSelector o = emptyTs();
         EXPECT_TRUE(tssel_record_covers(r, false, ts(1, 6, 7, 0, 22, 22), &o));
         // The record has no address elements, so the addresses 7 and 0 pass through unchanged and
         // only the ports 22-22 grow to the full range.
         EXPECT_EQ(text(o), text(ts(1, 6, 7, 0, 0, 0xFFFF)));
       }},
      {"an ICMP entry is covered only when ICMP is allowed, and then for every type and code",
       [] {
         SelectorRecord r;
         r.protocol = {1};
         // For ICMP the port fields hold the type in the high byte and the code in the low byte,
         // so 0x0803 is type 8 with code 3.
         const IkeTrafficSelector t = ts(1, 1, ip(10, 0, 0, 1), 0, 0x0803, 0x0803);
         EXPECT_FALSE(tssel_record_covers(r, false, t, nullptr));
         IkeTrafficSelector o = emptyTs();
         EXPECT_TRUE(tssel_record_covers(r, true, t, &o));
         EXPECT_EQ(text(o), text(ts(1, 1, ip(10, 0, 0, 1), 0, 0, 0xFFFF)));
       }},
      {"the output describes the record's element: range, subnet or single address",
       [] {
         SelectorRecord r;
         r.ip = {range(ip(10, 0, 0, 0), ip(10, 0, 0, 127)),
                 NetRange{ip(10, 1, 0, 0), ip(10, 1, 255, 255), 1, ip(255, 255, 0, 0)},
                 range(ip(10, 2, 0, 1), ip(10, 2, 0, 1))};
         IkeTrafficSelector o = emptyTs();
         EXPECT_TRUE(tssel_record_covers(r, false, ts(1, 0, ip(10, 0, 0, 5), 0), &o));
         EXPECT_EQ(text(o), text(ts(2, 0, ip(10, 0, 0, 0), ip(10, 0, 0, 127))));
         EXPECT_TRUE(tssel_record_covers(r, false, ts(2, 0, ip(10, 1, 2, 0), ip(10, 1, 2, 255)), &o));
         EXPECT_EQ(text(o), text(ts(3, 0, ip(10, 1, 0, 0), ip(255, 255, 0, 0))));
         // A subnet with a /32 mask is one address, and the element holding it has equal ends, so
         // the result is kind 1 with the address in both fields, although the entry itself was
         // kind 3.
         EXPECT_TRUE(tssel_record_covers(r, false, ts(3, 0, ip(10, 2, 0, 1), 0xFFFFFFFFu), &o));
         EXPECT_EQ(text(o), text(ts(1, 0, ip(10, 2, 0, 1), ip(10, 2, 0, 1))));
         EXPECT_FALSE(tssel_record_covers(r, false, ts(2, 0, ip(10, 0, 0, 100), ip(10, 0, 0, 200)), nullptr));
         EXPECT_FALSE(tssel_record_covers(r, false, emptyTs(), nullptr));
         // An entry of no known kind or with a reversed range names no addresses: not even an open record holds it.
         EXPECT_FALSE(tssel_record_covers(SelectorRecord{}, true, ts(4, 0, 1, 2), nullptr));
         EXPECT_FALSE(tssel_record_covers(SelectorRecord{}, true, ts(2, 0, 9, 2), nullptr));
       }},
      {"build: Q 10.0.0.0-255 any against two ranges and TCP, UDP on an empty side",
       [] {
         SelectorRecord r;
         r.ip = {range(ip(10, 0, 0, 0), ip(10, 0, 0, 127)), range(ip(10, 0, 1, 0), ip(10, 0, 1, 255))};
         r.protocol = {6, 17};
         ts_lists l = emptyLists();
         EXPECT_FALSE(tssel_build(r, ts(2, 0, ip(10, 0, 0, 0), ip(10, 0, 0, 255)), 1, nullptr, l));
         EXPECT_EQ(text(l, 1), text(ts(2, 6, ip(10, 0, 0, 0), ip(10, 0, 0, 127), 0, 0xFFFF)) + " " +
                                   text(ts(2, 17, ip(10, 0, 0, 0), ip(10, 0, 0, 127), 0, 0xFFFF)));
         EXPECT_EQ(l.local.kind, 0);
         EXPECT_TRUE(l.further_local.empty());
       }},
      {"build: the record's second address element is still offered after the first filled the first place",
       [] {
         SelectorRecord r;
         r.ip = {range(ip(10, 0, 0, 0), ip(10, 0, 0, 127)), range(ip(10, 0, 1, 0), ip(10, 0, 1, 255))};
         ts_lists l = emptyLists();
         tssel_build(r, ts(2, 0, ip(10, 0, 0, 0), ip(10, 0, 1, 255)), 0, nullptr, l);
         EXPECT_EQ(text(l, 0), text(ts(2, 0, ip(10, 0, 0, 0), ip(10, 0, 0, 127))) + " " +
                                   text(ts(2, 0, ip(10, 0, 1, 0), ip(10, 0, 1, 255))));
       }},
      {"build: an address keeps only the elements holding it; a TCP request narrows the ports",
       [] {
         SelectorRecord r;
         r.ip = {range(ip(10, 0, 0, 0), ip(10, 0, 0, 127)), range(ip(10, 0, 1, 0), ip(10, 0, 1, 255))};
         r.protocol = {6, 17, 1, 50};
         r.port = {PortRange{20, 25}, PortRange{80, 90}};
         ts_lists l = emptyLists();
         const uint32_t a = ip(10, 0, 1, 7);
         tssel_build(r, ts(1, 6, a, 0, 22, 85), 0, &a, l);
         EXPECT_EQ(text(l, 0), text(ts(1, 6, a, a, 22, 25)) + " " + text(ts(1, 6, a, a, 80, 85)));
       }},
      {"from_filter with start 0: a contained address is absorbed, a containing range replaces",
       [] {
         SelectorRecord net;
         net.ip = {range(ip(10, 0, 0, 0), ip(10, 0, 0, 255))};
         ts_lists l = emptyLists();
         tssel_from_filter(net, 0, 0, l, 0);
         tssel_from_filter(SelectorRecord{}, ip(10, 0, 0, 5), 0, l, 0);
         EXPECT_EQ(text(l, 0), text(ts(2, 0, ip(10, 0, 0, 0), ip(10, 0, 0, 255))));
         ts_lists m = emptyLists();
         tssel_from_filter(SelectorRecord{}, ip(10, 0, 0, 5), 0, m, 0);
         tssel_from_filter(net, 0, 0, m, 0);
         EXPECT_EQ(text(m, 0), text(ts(2, 0, ip(10, 0, 0, 0), ip(10, 0, 0, 255))));
         // From a start index past the side's entries no comparison is made.
         tssel_from_filter(SelectorRecord{}, ip(10, 0, 0, 5), 0, m, 1);
         EXPECT_EQ(text(m, 0), text(ts(2, 0, ip(10, 0, 0, 0), ip(10, 0, 0, 255))) + " " +
                                   text(ts(1, 0, ip(10, 0, 0, 5), ip(10, 0, 0, 5))));
       }},
      {"from_filter: any address, protocols and port ranges",
       [] {
         SelectorRecord r;
         r.protocol = {17, 1, 47};
         r.port = {PortRange{500, 500}};
         ts_lists l = emptyLists();
         // The all-ones address stands for any address and becomes the range from 0 to 0xFFFFFFFF.
         // The port range 500-500 applies to UDP only: ICMP gets the full 0-65535 and protocol 47
         // keeps 0-0.
         tssel_from_filter(r, 0xFFFFFFFFu, 1, l, 0);
         EXPECT_EQ(text(l, 1), text(ts(2, 17, 0, 0xFFFFFFFFu, 500, 500)) + " " +
                                   text(ts(2, 1, 0, 0xFFFFFFFFu, 0, 0xFFFF)) + " " + text(ts(2, 47, 0, 0xFFFFFFFFu)));
       }},
      {"name_ip 10.1.2.3 matches engine type 3 with 0A 01 02 03 and nothing else",
       [] {
         LPCFG::ipsecid_t id;
         id.type = 0;
         id.data = std::string("\x0A\x01\x02\x03", 4);
         const uint8_t good[] = {0x0A, 0x01, 0x02, 0x03};
         const uint8_t bad[] = {0x0A, 0x01, 0x02, 0x04};
         EXPECT_TRUE(lpcfg_ipsecid_matches(id, {3, good, 4, {}}));
         EXPECT_FALSE(lpcfg_ipsecid_matches(id, {3, bad, 4, {}}));
         // The right leading bytes are not enough: the length has to agree too, and the next two
         // checks show that the same bytes under another type do not match.
         EXPECT_FALSE(lpcfg_ipsecid_matches(id, {3, good, 3, {}}));
         EXPECT_FALSE(lpcfg_ipsecid_matches(id, {5, good, 4, {}}));
         EXPECT_FALSE(lpcfg_ipsecid_matches(id, {2, good, 4, {}}));
         // With this flag set the value is no longer compared, so the wrong address matches, but
         // the type must still be right.
         id.user_specific = 1;
         EXPECT_TRUE(lpcfg_ipsecid_matches(id, {3, bad, 4, {}}));
         EXPECT_FALSE(lpcfg_ipsecid_matches(id, {6, bad, 4, {}}));
       }},
      {"a rule whose remote lists only 10.0.0.1 refuses 10.0.0.2 without IPsec rules that admit it",
       [] {
         Loaded p(std::string("rule_isakmp k ( remote = ikepeer( ip = 10.0.0.1 ) keyman = ike )\n") + kProposal +
                  "rule_isakmp lone ( remote = ikepeer( ip = 10.0.0.1 ) keyman = ike )\n"
                  "filter f ( peer = netobj( ip = 10.9.0.0/16 ) rules = ( rule_ipsec( keyman = k ) ) )\n"
                  "filter g ( rules = ( lone_ipsec ) )\n"
                  "rule_ipsec lone_ipsec ( keyman = lone )\n");
         ASSERT_NE(p.model, nullptr) << p.collector;
         EXPECT_TRUE(lp_rule_addr_pair_matches(p.rule("k"), ip(10, 0, 0, 1), ip(192, 168, 0, 1)));
         EXPECT_FALSE(lp_rule_addr_pair_matches(p.rule("k"), ip(10, 0, 0, 2), ip(192, 168, 0, 1)));
         EXPECT_FALSE(lp_rule_addr_pair_matches(p.rule("lone"), ip(10, 0, 0, 2), 0));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    row.check();
  }
}

// The filter tests read the modified lists first and allow ICMP only for filters with rules.
TEST(LpcfgTssel, FilterTests) {
  Loaded p(std::string("rule_isakmp k ( keyman = ike )\n") + kProposal +
           "filter f ( local = netobj( ip = 192.168.1.0/24 ), netobj( ip = 192.168.2.1 protocol = 1 )\n"
           "           peer = netobj( ip = 10.0.0.0/8 protocol = 6 port = 80, 443 )\n"
           "           peer_modified = netobj( ip = 172.16.0.0/12 )\n"
           "           rules = ( rule_ipsec( keyman = k ) ) )\n"
           "filter open ( rules = ( PASS ) )\n");
  ASSERT_NE(p.model, nullptr) << p.collector;
  const LPCFG::cfg_filter_t& f = p.filter("f");
  IkeTrafficSelector lo = emptyTs(), po = emptyTs();
  EXPECT_TRUE(tssel_find_containing(f, ts(1, 17, ip(192, 168, 1, 9), 0, 53, 53), ts(1, 6, ip(172, 16, 3, 3), 0, 80, 80),
                                    &lo, &po));
  EXPECT_EQ(text(lo), text(ts(3, 0, ip(192, 168, 1, 0), ip(255, 255, 255, 0), 53, 53)));
  EXPECT_EQ(text(po), text(ts(3, 0, ip(172, 16, 0, 0), ip(255, 240, 0, 0), 80, 80)));
  // The written peer list is replaced by the modified one.
  EXPECT_FALSE(tssel_find_containing(f, ts(1, 17, ip(192, 168, 1, 9), 0), ts(1, 6, ip(10, 1, 1, 1), 0, 80, 80), nullptr,
                                     nullptr));
  // ICMP from the second local record: the filter has rules, so ICMP is allowed.
  EXPECT_TRUE(tssel_find_containing(f, ts(1, 1, ip(192, 168, 2, 1), 0, 0x0800, 0x0800), ts(1, 1, ip(172, 16, 0, 1), 0),
                                    &lo, nullptr));
  EXPECT_EQ(text(lo), text(ts(1, 1, ip(192, 168, 2, 1), ip(192, 168, 2, 1), 0, 0xFFFF)));

  ts_lists l = emptyLists();
  EXPECT_FALSE(tssel_filter_matches_any(f, l));
  l.local = ts(1, 0, ip(192, 168, 9, 9), 0);
  l.further_local = {ts(1, 0, ip(192, 168, 1, 1), 0)};
  l.remote = ts(2, 0, ip(10, 0, 0, 0), ip(10, 0, 0, 255));
  EXPECT_FALSE(tssel_filter_matches_any(f, l));
  l.further_remote = {ts(2, 0, ip(172, 20, 0, 0), ip(172, 20, 0, 255))};
  EXPECT_TRUE(tssel_filter_matches_any(f, l));
  // Without local or peer records a filter has no constraint.
  EXPECT_TRUE(tssel_filter_matches_any(p.filter("open"), l));
  // Even empty selectors are accepted here, because with no records on either side there is
  // nothing they must be covered by.
  EXPECT_TRUE(tssel_find_containing(p.filter("open"), emptyTs(), emptyTs(), nullptr, nullptr));
}

// Rule addresses through tunnels and the filters of transport rules, with the expanded filters' peers.
TEST(LpcfgTssel, RuleAddressPairs) {
  // The same expectations are used in both passes: expansion must not change which address pairs a
  // rule admits.
  for (bool expand : {false, true}) {
    SCOPED_TRACE(expand ? "expansion on" : "expansion off");
    Expanding e(expand);
    Loaded p(
        std::string(kProposal) +
        "rule_isakmp open ( keyman = ike )\n"
        "rule_isakmp tun ( remote = ikepeer( ip = 0.0.0.0 ), ikepeer( ip = 10.0.0.1 ) keyman = ike )\n"
        "rule_isakmp trans ( remote = ikepeer( ip = 10.0.0.1 ) keyman = ike )\n"
        "rule_isakmp wide ( keyman = ike )\n"
        "filter f1 ( rules = ( rule_ipsec( keyman = tun tunnel = tunnel( remote = netip( ip = 203.0.113.9 )\n"
        "                                                              local = netip( ip = 198.51.100.1 ) ) ) ) )\n"
        "filter f2 ( peer = netobj( ip = 10.5.0.1, 10.6.0.1 ) local = netobj( ip = 192.168.0.1, 192.168.0.2 )\n"
        "            rules = ( rule_ipsec( keyman = trans ) ) )\n"
        "filter f3 ( peer = netobj( ip = 172.16.0.1 protocol = 6, 17 ) rules = ( rule_ipsec( keyman = wide ) ) )\n"
        "filter f4 ( rules = ( PASS ) )\n");
    ASSERT_NE(p.model, nullptr) << p.collector;
    // A zero peer or local address means that this side is not checked: the trans rule accepts
    // local 0 although its filter lists only two local addresses.
    struct Case {
      const char* rule;
      uint32_t peer;
      uint32_t local;
      bool expected;
    };
    const Case cases[] = {
        {"tun", ip(1, 2, 3, 4), 0, true},  // the wildcard peer admits everything
        {"trans", ip(10, 0, 0, 1), 0, true},
        {"trans", ip(10, 0, 0, 2), 0, false},
        // The peer list matched, so only the local address is checked against the filters.
        {"trans", ip(10, 0, 0, 1), ip(192, 168, 0, 2), true},
        {"trans", ip(10, 0, 0, 1), ip(192, 168, 0, 3), false},
        {"wide", ip(172, 16, 0, 1), ip(9, 9, 9, 9), true},
        {"wide", ip(172, 16, 0, 2), 0, false},
        {"wide", 0, 0, true},
    };
    // Without peers or IPsec rules a rule admits every pair.
    EXPECT_TRUE(lp_rule_addr_pair_matches(LPCFG::rule_isakmp_t{}, ip(1, 2, 3, 4), ip(5, 6, 7, 8)));
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.rule) + " " + std::to_string(c.peer) + " " + std::to_string(c.local));
      EXPECT_EQ(lp_rule_addr_pair_matches(p.rule(c.rule), c.peer, c.local), c.expected);
    }
  }
}

// The DER subject of a certificate made by openssl finds the rule whose name_dn writes that subject as text.
TEST(LpcfgTssel, DnIdentityFromCertificate) {
  // The process id in the name keeps test processes running at the same time from overwriting each
  // other's files.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("lpcfg_tssel_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string cert = (dir / "c.pem").string(), key = (dir / "k.pem").string();
  // The -nodes option leaves the key unencrypted, so openssl does not stop to ask for a pass
  // phrase.
  const std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
      "-subj '/C=RU/O=Example Org/OU=VPN Users/CN=Ivan Petrov' -keyout " +
      key + " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  FILE* fp = std::fopen(cert.c_str(), "r");
  ASSERT_NE(fp, nullptr);
  X509* x = PEM_read_X509(fp, nullptr, nullptr, nullptr);
  std::fclose(fp);
  ASSERT_NE(x, nullptr);
  unsigned char* derBytes = nullptr;
  // With a null output pointer OpenSSL allocates the buffer itself. The subject name belongs to
  // the certificate, so it has to be encoded before X509_free.
  const int derLength = i2d_X509_NAME(X509_get_subject_name(x), &derBytes);
  X509_free(x);
  // Frees the encoding on every way out, including a failed assertion; der points into the same
  // buffer and is used to the end of the test.
  const std::unique_ptr<unsigned char, void (*)(unsigned char*)> owner(derBytes,
                                                                       [](unsigned char* b) { OPENSSL_free(b); });
  const unsigned char* der = derBytes;
  std::filesystem::remove_all(dir);
  // A failed encoding returns a value that is not positive, which the casts to size_t below would
  // turn into a huge length.
  ASSERT_GT(derLength, 0);
  std::string dnText;
  const bool converted = lpcfg_dn_text_from_der(der, static_cast<size_t>(derLength), dnText);
  const lpcfg_peer_identity_t peer{7, der, static_cast<size_t>(derLength), dnText};
  ASSERT_TRUE(converted);

  // The two rules differ in the OU part: other leaves it out and must not match on the remaining
  // parts. In ivan the spacing after the commas varies on purpose, and the additional name_host
  // must not prevent the match.
  Loaded p(std::string(kProposal) +
           "rule_isakmp other ( keyman = proto_ike( transforms = params_ike( cipher = AES128 hash = SHA256 group = "
           "MODP2048 )\n"
           "  auth_mm = auth_ike_sign_rsa( id_remote = ipsecid( name_dn = cert( x509s_dn = \"C=RU, O=Example Org, "
           "CN=Ivan Petrov\" ) ) ) ) )\n"
           "rule_isakmp ivan ( keyman = proto_ike( transforms = params_ike( cipher = AES128 hash = SHA256 group = "
           "MODP2048 )\n"
           "  auth_mm = auth_ike_sign_rsa( id_remote = ipsecid( name_host = \"C=RU\"\n"
           "    name_dn = cert( x509s_dn = \"C=RU,O=Example Org,  OU=VPN Users, CN=Ivan Petrov\" ) ) ) ) )\n"
           "filter f1 ( rules = ( rule_ipsec( keyman = other ) ) )\n"
           "filter f2 ( rules = ( rule_ipsec( keyman = ivan ) ) )\n");
  ASSERT_NE(p.model, nullptr) << p.collector;
  std::vector<std::string> found;
  for (const LPCFG::rule_isakmp_t* r : p.model->isakmpRules())
    for (const LPCFG::auth_ike_t& a : r->keyman.auth_mm)
      for (const LPCFG::ipsecid_t& id : a.id_remote)
        if (lpcfg_ipsecid_matches(id, peer)) found.push_back(r->name);
  // A name is added for every matching identity, so equality with a single element also rules out
  // a second match within the same rule.
  EXPECT_EQ(found, std::vector<std::string>{"ivan"}) << dnText;
  // Bytes that are no DN give no text.
  std::string none;
  // One byte short, the outer element's length runs past the end of the data, so the conversion
  // has to refuse it and leave the text empty.
  EXPECT_FALSE(lpcfg_dn_text_from_der(der, static_cast<size_t>(derLength) - 1, none));
  EXPECT_TRUE(none.empty());
}

// Randomized: every entry that build produces lies in the request and in the record, and every point in both is
// inside some produced entry.
TEST(LpcfgTssel, BuildIsExactRandomized) {
  // The fixed seed repeats the same sequence of cases, so a failure can be reproduced.
  std::mt19937 rng(20261214);
  auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
  // Addresses stay within 1024 values and ports within 0-2000, so that random records, requests
  // and probe points meet often enough to test something.
  const uint32_t base = ip(10, 0, 0, 0);
  const uint8_t protocols[] = {1, 6, 17, 50};
  const int n = vt_test::cases(2000);
  for (int i = 0; i < n; ++i) {
    SelectorRecord r;
    // Zero elements is a wanted case: an empty sequence puts no limit on the addresses, and the
    // same goes for the protocols and ports below.
    for (uint32_t k = pick(0, 3); k > 0; --k) {
      const uint32_t a = base + pick(0, 1023), b = std::min(a + pick(0, 300), base + 1023);
      r.ip.push_back(range(a, b));
    }
    for (uint8_t p : protocols)
      if (pick(0, 2) == 0) r.protocol.push_back(p);
    for (uint32_t k = pick(0, 2); k > 0; --k) {
      const uint16_t a = static_cast<uint16_t>(pick(0, 1500));
      r.port.push_back(PortRange{a, static_cast<uint16_t>(std::min<uint32_t>(a + pick(0, 400), 2000))});
    }
    const uint32_t qa = base + pick(0, 1023), qb = std::min(qa + pick(0, 600), base + 1023);
    // Protocol 0 is listed twice so that two requests in five leave the protocol open. ICMP is
    // never requested by name and is reached only through those.
    const uint8_t qProto = std::vector<uint8_t>{0, 0, 6, 17, 50}[pick(0, 4)];
    const uint16_t qLow = static_cast<uint16_t>(pick(0, 1500));
    const IkeTrafficSelector q = ts(qa == qb ? 1 : 2, qProto, qa, qb, qLow,
                                    static_cast<uint16_t>(std::min<uint32_t>(qLow + pick(0, 600), 2000)));
    ts_lists l = emptyLists();
    tssel_build(r, q, 1, nullptr, l);
    std::vector<IkeTrafficSelector> out;
    if (l.remote.kind) out.push_back(l.remote);
    out.insert(out.end(), l.further_remote.begin(), l.further_remote.end());
    ASSERT_EQ(l.local.kind, 0);
    for (const IkeTrafficSelector& e : out) {
      SCOPED_TRACE(text(e));
      ASSERT_TRUE(ike_ts_contains(q, e)) << "outside the request";
      // ICMP has to be allowed here: build produces ICMP entries for a record that lists protocol
      // 1, and with false they would be refused.
      ASSERT_TRUE(tssel_record_covers(r, true, e, nullptr)) << "outside the record";
    }
    // The loop above shows that nothing too wide was produced; these 40 random points also reveal
    // what is missing.
    for (int k = 0; k < 40; ++k) {
      const uint32_t a = base + pick(0, 1023);
      const uint8_t proto = protocols[pick(0, 3)];
      const uint16_t port = static_cast<uint16_t>(pick(0, 2000));
      auto inRecord = [&] {
        if (!r.ip.empty() && std::none_of(r.ip.begin(), r.ip.end(),
                                          [&](const NetRange& x) { return x.min_addr <= a && a <= x.max_addr; }))
          return false;
        // A record without protocols accepts the point before its port ranges are looked at, so
        // ports limit only records that name TCP or UDP.
        if (r.protocol.empty()) return true;
        if (std::find(r.protocol.begin(), r.protocol.end(), proto) == r.protocol.end()) return false;
        if ((proto == 6 || proto == 17) && !r.port.empty())
          return std::any_of(r.port.begin(), r.port.end(),
                             [&](const PortRange& p) { return p.min_port <= port && port <= p.max_port; });
        return true;
      };
      auto inRequest = [&] {
        if (a < qa || a > qb) return false;
        if (q.protocol == 0) return true;
        if (proto != q.protocol) return false;
        return !(proto == 6 || proto == 17) || (q.ports.low <= port && port <= q.ports.high);
      };
      const bool inOutput = std::any_of(out.begin(), out.end(), [&](const IkeTrafficSelector& e) {
        // Reading second as the last address is right only because the records here are plain
        // ranges; a subnet element would put a mask there.
        if (a < e.first || a > (e.kind == 1 ? e.first : e.second)) return false;
        if (e.protocol == 0) return true;
        if (e.protocol != proto) return false;
        return !(proto == 6 || proto == 17) || (e.ports.low <= port && port <= e.ports.high);
      });
      ASSERT_EQ(inOutput, inRecord() && inRequest())
          << "address " << a - base << " protocol " << int(proto) << " port " << port << " request " << text(q);
    }
  }
}

// Randomized: a covering form holds the entry it was made from and is covered by the same record.
TEST(LpcfgTssel, CoveringFormRandomized) {
  std::mt19937 rng(7);
  auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
  // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. Prefix 24 gives
  // 0xFFFFFF00.
  auto maskOf = [](uint32_t prefix) { return prefix == 0 ? 0u : ~0u << (32 - prefix); };
  const uint8_t protocols[] = {1, 6, 17, 50, 132};
  const int n = vt_test::cases(20000);
  int covered = 0;
  for (int i = 0; i < n; ++i) {
    SelectorRecord r;
    for (uint32_t k = pick(0, 2); k > 0; --k) {
      const uint32_t a = pick(0, 255) << 8, b = a + pick(0, 1023);
      if (pick(0, 1)) {
        const uint32_t mask = maskOf(pick(20, 32));
        // Both ends are derived from the mask so that the element is a true subnet: 0x1300 with
        // prefix 23 becomes 0x1200-0x13FF.
        r.ip.push_back(NetRange{a & mask, (a & mask) | ~mask, 1, mask});
      } else {
        r.ip.push_back(range(a, b));
      }
    }
    for (uint8_t p : protocols)
      if (pick(0, 3) == 0) r.protocol.push_back(p);
    for (uint32_t k = pick(0, 2); k > 0; --k) {
      const uint16_t a = static_cast<uint16_t>(pick(0, 600));
      r.port.push_back(PortRange{a, static_cast<uint16_t>(a + pick(0, 300))});
    }
    const uint32_t a = pick(0, 255) << 8 | pick(0, 255);
    const uint8_t kind = static_cast<uint8_t>(pick(1, 3));
    // The second field follows the kind: the range end for 2, the mask for 3, and 0 for a single
    // address. For kind 3 the address is also masked when the selector is built, so 0x1234 with
    // prefix 24 starts at 0x1200.
    const uint32_t second = kind == 2 ? a + pick(0, 300) : kind == 3 ? maskOf(pick(22, 32)) : 0;
    const uint16_t low = static_cast<uint16_t>(pick(0, 700));
    const IkeTrafficSelector t = ts(kind, protocols[pick(0, 4)], kind == 3 ? a & second : a, second, low,
                                    static_cast<uint16_t>(low + pick(0, 200)));
    const bool icmp = pick(0, 1);
    IkeTrafficSelector o = emptyTs();
    if (!tssel_record_covers(r, icmp, t, &o)) continue;
    ++covered;
    SCOPED_TRACE(text(t) + " -> " + text(o));
    ASSERT_TRUE(ike_ts_contains(o, t));
    // The widened form must satisfy the record it came from, with the same ICMP setting: a TCP
    // entry grown to ports 0-65535, for example, has to be covered again.
    ASSERT_TRUE(tssel_record_covers(r, icmp, o, nullptr));
  }
  // Entries that are not covered are skipped, so without this floor the test could pass having
  // checked nothing. With 20000 cases more than 1000 must be covered.
  EXPECT_GT(covered, n / 20);
}
