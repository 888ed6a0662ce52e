// Child SA traffic selectors against an installed policy: the initiator's selectors, the responder's narrowing of a
// proposal and its answer, cutting to IPSEC_TRSEL_MAX_SIZE, and the messages that report them.
#include <policy/ike_trsel.h>

#include <ike/log_text.h>
#include <lp_cfg/installed.h>
#include <lp_cfg/lp_cfg.h>
#include <lp_cfg/tssel.h>
#include <optstore/groups.h>
#include <optstore/listener.h>
#include <vt_test/depth.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "log_watch.h"
#include "test_util.h"

using namespace policy_test;

namespace {

constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }

IkeTrafficSelector ts(uint8_t kind, uint32_t first, uint32_t second, uint8_t protocol = 0, uint16_t low = 0,
                      uint16_t high = 0) {
  IkeTrafficSelector s;
  std::memset(&s, 0, sizeof s);
  s.kind = kind;
  s.first = first;
  s.second = second;
  s.protocol = protocol;
  s.ports.low = low;
  s.ports.high = high;
  return s;
}
IkeTrafficSelector one(uint32_t a, uint8_t protocol = 0, uint16_t port = 0) {
  return ts(1, a, a, protocol, port, port);
}
IkeTrafficSelector range(uint32_t a, uint32_t b, uint8_t protocol = 0, uint16_t low = 0, uint16_t high = 0) {
  return ts(2, a, b, protocol, low, high);
}
IkeTrafficSelector anyRange() { return range(0, 0xFFFFFFFFu); }

IkeSelectorPair pairOf(std::vector<IkeTrafficSelector> local, std::vector<IkeTrafficSelector> remote) {
  IkeSelectorPair p{};
  std::memset(&p.local, 0, sizeof p.local);
  std::memset(&p.remote, 0, sizeof p.remote);
  if (!local.empty()) {
    p.local = local.front();
    p.further_local.assign(local.begin() + 1, local.end());
  }
  if (!remote.empty()) {
    p.remote = remote.front();
    p.further_remote.assign(remote.begin() + 1, remote.end());
  }
  return p;
}

std::string peerRanges() {
  std::string s;
  for (int i = 0; i < 120; ++i) s += (i ? ", " : "") + std::string("10.0.") + std::to_string(i) + ".0/24";
  return s;
}

// ike1 keys rtun, ike2 keys rtr, lone keys nothing (kept as a policy-server rule); ike1 and ike2 share the peer's
// identity.
// fweb: the initiator's filter of the RFC 7296 section 2.9 example (our side 198.51.100.0/24). fresp: the same
// traffic seen from the responder, narrower than what the initiator offers. ftr: one host pair under a rule with a
// tunnel and transport NONE. fmany: 120 disjoint peer ranges. fpass: no IPsec. fnat: a rule without tunnels
// (transport only). fweb80: one peer host and only its TCP port 80.
std::string policyText() {
  return "# encoding: UTF-8\nheader h ( title = \"trsel\" smc_ask = lone )\n"
         "filter fweb ( local = netobj( ip = 198.51.100.0/24 ) peer = netobj( ip = 192.0.2.0/24 ) rules = ( rtun ) )\n"
         "filter fresp ( local = netobj( ip = 192.0.2.0/25 ) peer = netobj( ip = 198.51.100.32..198.51.100.63 )\n"
         "               rules = ( rtun ) )\n"
         "filter ftr ( local = netobj( ip = 192.0.2.10 ) peer = netobj( ip = 203.0.113.5 ) rules = ( rtun ) )\n"
         "filter fmany ( peer = netobj( ip = " +
         peerRanges() +
         " ) rules = ( rtun ) )\n"
         "filter fpass ( peer = netobj( ip = 10.9.0.0/16 ) rules = ( PASS ) )\n"
         "filter fnat ( local = netobj( ip = 192.0.2.20 ) peer = netobj( ip = 203.0.113.20 protocol = 6 port = 80 )\n"
         "              rules = ( rtr ) )\n"
         "filter fweb80 ( local = netobj( ip = 192.0.3.0/24 )\n"
         "                peer = netobj( ip = 198.51.101.7 protocol = 6 port = 80 ) rules = ( rtun ) )\n"
         "rule_ipsec rtun ( keyman = ike1 tunnel = tunnel( remote = netip( ip = 203.0.113.1 ) )\n"
         "  bundles = ( proto_esp( transforms = params_esp( cipher = AES-CBC-256 integrity = SHA2.256-HMAC128 ) ) ) )\n"
         "rule_ipsec rtr ( keyman = ike2\n"
         "  bundles = ( proto_esp( transforms = params_esp( cipher = AES-CBC-256 integrity = SHA2.256-HMAC128 ) ) ) )\n"
         "rule_isakmp ike1 ( remote = ikepeer( ip = 203.0.113.1 ) keyman = proto_ike( auth_mm = a1 ) )\n"
         "rule_isakmp ike2 ( remote = ikepeer( ip = 203.0.113.9 ) keyman = proto_ike( auth_mm = a1 ) )\n"
         "rule_isakmp lone ( keyman = proto_ike( auth_mm = a2 ) )\n"
         "auth_ike_key a1 ( secret = k1 id_remote = ipsecid( name_host = \"peer.example\" ) )\n"
         "auth_ike_key a2 ( secret = k2 id_remote = ipsecid( name_host = \"other.example\" ) )\n";
}

class Trsel : public ::testing::Test {
protected:
  void SetUp() override {
    const std::string text = policyText();
    std::string collector;
    LPCFG::lsp_t* lsp = lpcfg_load_lsp(text.data(), text.size(), nullptr, &collector);
    ASSERT_NE(lsp, nullptr) << collector;
    LPCFG::lsp_install(lsp, nullptr);
    ZOZIDUV::server.LOG.VERBOSE_MODE_ON.set(false);
    ZOZIDUV::server.IKE.IPSEC_TRSEL_MAX_SIZE.set(50);
    ike_id_init(peer_);
    const std::string host = "peer.example";
    ike_id_assign(peer_, 5, reinterpret_cast<const uint8_t*>(host.data()), static_cast<uint16_t>(host.size()));
    ike1_ = id("ike1", true);
    lone_ = id("lone", true);
    rtun_ = id("rtun", false);
  }
  void TearDown() override {
    ike_id_free(peer_);
    ZOZIDUV::server.IKE.IPSEC_TRSEL_MAX_SIZE.set(50);
    ZOZIDUV::server.LOG.VERBOSE_MODE_ON.set(false);
    LPCFG::lsp_clear();
  }
  static uint32_t id(const std::string& name, bool ike) {
    auto g = LPCFG::lsp_lock_shared();
    if (ike) {
      for (const LPCFG::rule_isakmp_t* r : LPCFG::lsp_isakmp_rules())
        if (r->name == name) return r->id;
    } else {
      for (const LPCFG::rule_ipsec_t* r : LPCFG::lsp_ipsec_rules())
        if (r->name == name) return r->id;
    }
    ADD_FAILURE() << "no rule " << name;
    return 0;
  }
  static lpsadb_filter_ref filter(const std::string& name) {
    auto g = LPCFG::lsp_lock_shared();
    for (const LPCFG::cfg_filter_t* f : LPCFG::lsp_filters())
      if (f->name == name) return lpsadb_filter_ref{f->id, 0, 0};
    ADD_FAILURE() << "no filter " << name;
    return {};
  }
  std::string filterName(const lpsadb_filter_ref& ref) {
    auto g = LPCFG::lsp_lock_shared();
    const LPCFG::cfg_filter_t* f = LPCFG::lsp_find_filter(ref.filter_id);
    return f ? f->name : "";
  }

  // The first remote selector of the answer that no peer record of the filter holds, as text; empty when all lie
  // inside (or the filter names no peer records).
  static std::string remoteOutsideFilter(const lpsadb_filter_ref& ref, const IkeSelectorPair& answer) {
    auto g = LPCFG::lsp_lock_shared();
    const LPCFG::cfg_filter_t* f = LPCFG::lsp_find_filter(ref.filter_id);
    if (!f) return "filter gone";
    const std::vector<SelectorRecord>& records = tssel_peer_list(*f);
    if (records.empty() || answer.remote.kind == 0) return "";
    std::vector<IkeTrafficSelector> all{answer.remote};
    all.insert(all.end(), answer.further_remote.begin(), answer.further_remote.end());
    for (const IkeTrafficSelector& x : all) {
      const bool inside = std::any_of(records.begin(), records.end(), [&](const SelectorRecord& r) {
        return tssel_record_covers(r, f->has_rules, x, nullptr);
      });
      if (!inside) return lp_ts_pair_text(pairOf({}, {x}));
    }
    return "";
  }

  IkeIdentity peer_;
  uint32_t ike1_ = 0, lone_ = 0, rtun_ = 0;
  const idref ref_{0x1122334455667788u, 9, 3, 2, 2};  // level 3: every message of these decisions
};

TEST(TrselPieces, SpecificAndAnySelectors) {
  struct Case {
    const char* what;
    IkeTrafficSelector s;
    bool specific;
    bool any;
  } cases[] = {
      {"udp host and port", one(ip(198, 51, 100, 43), 17, 100), true, false},
      {"tcp port 0 is no port", one(ip(198, 51, 100, 43), 6, 0), false, false},
      {"sctp port 0", one(1, 132, 0), false, false},
      {"dccp port 9", one(1, 135, 9), true, false},
      {"gre has no ports", one(1, 47, 0), true, false},
      {"any protocol", one(ip(198, 51, 100, 43)), false, false},
      {"one-address range", range(5, 5, 17, 53, 53), true, false},
      {"port range", ts(1, 5, 5, 17, 53, 54), false, false},
      {"mask kind never counts", ts(3, 5, 0xFFFFFFFFu, 17, 53, 53), false, false},
      {"whole range", anyRange(), false, true},
      {"whole range with a protocol", range(0, 0xFFFFFFFFu, 6, 1, 1), false, true},
      {"kind 1 zero", ts(1, 0, 0), false, true},
      {"kind 3 zero", ts(3, 0, 0), false, true},
      {"kind 3 0/0 mask", ts(3, 0, 1), false, false},
      {"unset", ts(0, 0, 0), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ike_ts_is_specific(c.s), c.specific) << c.what;
    EXPECT_EQ(lp_ts_is_any(c.s), c.any) << c.what;
  }
  EXPECT_TRUE(lp_ts_all_any(pairOf({anyRange(), ts(1, 0, 0)}, {ts(3, 0, 0)})));
  EXPECT_FALSE(lp_ts_all_any(pairOf({anyRange()}, {anyRange(), one(4)})));
  EXPECT_FALSE(lp_ts_all_any(pairOf({anyRange()}, {})));

  const IkeTrafficSelector pkt = one(ip(198, 51, 100, 43), 17, 100);
  EXPECT_TRUE(lp_ts_first_is_specific_covered(pairOf({pkt, range(ip(198, 51, 100, 0), ip(198, 51, 100, 255))}, {}), 0));
  EXPECT_FALSE(lp_ts_first_is_specific_covered(pairOf({pkt}, {}), 0));
  EXPECT_FALSE(lp_ts_first_is_specific_covered(pairOf({pkt, range(ip(10, 0, 0, 0), ip(10, 0, 0, 255))}, {}), 0));
  EXPECT_FALSE(lp_ts_first_is_specific_covered(pairOf({one(5), anyRange()}, {}), 0));
}

// Cutting one side: n selectors (the first plus n - 1 further ones, disjoint single addresses 1000 + i), the packet
// inside further selector `at` (or none), max; the further selectors left, by their index before the cut.
TEST(TrselPieces, TrimKeepsTheWindowHoldingThePacket) {
  struct Case {
    const char* what;
    size_t further;
    int at;  // -1: no further selector holds the packet
    bool specific;
    uint32_t max;
    size_t keptFirst, keptCount;
  } cases[] = {
      {"the example: 120 further, packet in 75, max 50", 120, 75, true, 50, 49, 49},
      {"fewer than max: nothing changes", 30, 20, true, 50, 0, 30},
      {"exactly max selectors: nothing changes", 49, 48, true, 50, 0, 49},
      {"exactly max, no holder: nothing changes", 49, -1, true, 50, 0, 49},
      {"one more than max, holder in the first window", 50, 10, true, 50, 0, 49},
      {"one more than max, holder the last", 50, 49, true, 50, 49, 1},
      {"not specific: the head is kept", 120, 75, false, 50, 0, 49},
      {"no holder, 98 further: k multiple of 49, only the first", 98, -1, true, 50, 0, 0},
      {"no holder, 100 further: the tail window", 100, -1, true, 50, 98, 2},
      {"max 1: only the first", 10, 5, true, 1, 0, 0},
      {"max 2: the holder alone", 10, 5, true, 2, 5, 1},
  };
  for (const Case& c : cases) {
    const IkeTrafficSelector packet = one(500, 6, 80);
    std::vector<IkeTrafficSelector> side{packet};
    for (size_t i = 0; i < c.further; ++i)
      side.push_back(static_cast<int>(i) == c.at ? range(400, 600) : one(1000 + static_cast<uint32_t>(i)));
    IkeSelectorPair p = pairOf(side, {anyRange()});
    lp_trim_ike2_ts(p, 0, packet, c.specific, c.max);
    EXPECT_EQ(p.local.first, packet.first) << c.what;
    ASSERT_EQ(p.further_local.size(), c.keptCount) << c.what;
    for (size_t i = 0; i < c.keptCount; ++i) {
      const size_t was = c.keptFirst + i;
      const uint32_t expected = static_cast<int>(was) == c.at ? 400 : 1000 + static_cast<uint32_t>(was);
      EXPECT_EQ(p.further_local[i].first, expected) << c.what << " at " << i;
    }
    EXPECT_TRUE(p.further_remote.empty()) << c.what;
    EXPECT_LE(1 + p.further_local.size(), std::max<size_t>(c.max, 1)) << c.what;
  }
}

TEST(TrselPieces, FillSideFromRecords) {
  SelectorRecord a;
  a.ip = {NetRange{ip(10, 0, 0, 0), ip(10, 0, 0, 255), 1, 0xFFFFFF00u}, NetRange{ip(10, 1, 1, 1), ip(10, 1, 1, 1)}};
  a.protocol = {6, 17};
  a.port = {PortRange{80, 80}};
  SelectorRecord empty;
  SelectorRecord icmp;
  icmp.protocol = {1};
  icmp.icmp_type = {ByteRange{8, 8}, ByteRange{0, 0}};
  icmp.icmp_code = {ByteRange{0, 3}};
  IkeSelectorPair p = pairOf({}, {});
  lp_ts_fill_side_from_selectors({a, empty, icmp}, 1, p);
  EXPECT_EQ(lp_ts_pair_text(p),
            " -- 10.0.0.0-10.0.0.255:tcp:80, 10.0.0.0-10.0.0.255:udp:80, 10.1.1.1:tcp:80, 10.1.1.1:udp:80, "
            "0.0.0.0-255.255.255.255:icmp:8.0-8.3, 0.0.0.0-255.255.255.255:icmp:0.0-0.3");
  EXPECT_EQ(p.remote.kind, 2);  // a mask is not kept

  IkeSelectorPair q = pairOf({}, {});
  lp_ts_fill_side_from_selectors({empty}, 0, q);
  lp_ts_fill_side_from_selectors({}, 1, q);
  EXPECT_EQ(lp_ts_pair_text(q), "0.0.0.0-255.255.255.255 -- 0.0.0.0-255.255.255.255");
}

// The RFC 7296 section 2.9 example: the packet's selector (198.51.100.43, UDP port 100) ahead of the policy's.
TEST_F(Trsel, Rfc7296ExampleAsInitiator) {
  LogWatch log;
  IkeSelectorPair p = pairOf({one(ip(198, 51, 100, 43), 17, 100)}, {one(ip(192, 0, 2, 7), 17, 53)});
  ASSERT_EQ(lpGetIke2IPsecTrSel(filter("fweb"), rtun_, peer_, false, 0, p, ref_), LP_TRSEL_BUILT);
  // Tunnel mode without IKE-CFG: our side is offered whole, the peer's side is the filter's.
  EXPECT_EQ(lp_ts_pair_text(p),
            "198.51.100.43:udp:100, 0.0.0.0-255.255.255.255 -- 192.0.2.7:udp:53, 192.0.2.0-192.0.2.255");
  const std::string text = log.text(530);
  EXPECT_NE(text.find("IPsec selector formed: 198.51.100.43:udp:100, 0.0.0.0-255.255.255.255 -- 192.0.2.7:udp:53, "
                      "192.0.2.0-192.0.2.255 (specific)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Filter: fweb->rtun, tunnel"), std::string::npos) << text;
  EXPECT_NE(text.find("Packet: 198.51.100.43:udp:100 -> 192.0.2.7:udp:53"), std::string::npos) << text;
  EXPECT_NE(text.find("idref: "), std::string::npos) << text;
  EXPECT_EQ(text.find("trimmed"), std::string::npos) << text;

  // Transport mode: both sides take the packet's addresses; an unset packet selector is not kept first.
  IkeSelectorPair t = pairOf({one(ip(198, 51, 100, 43), 17, 100)}, {one(ip(192, 0, 2, 7), 17, 53)});
  ASSERT_EQ(lpGetIke2IPsecTrSel(filter("fweb"), rtun_, peer_, true, 0, t, ref_), LP_TRSEL_BUILT);
  EXPECT_EQ(lp_ts_pair_text(t), "198.51.100.43:udp:100, 198.51.100.43 -- 192.0.2.7:udp:53, 192.0.2.7");
  IkeSelectorPair u = pairOf({}, {});
  ASSERT_EQ(lpGetIke2IPsecTrSel(filter("fweb"), rtun_, peer_, false, 0, u, ref_), LP_TRSEL_BUILT);
  EXPECT_EQ(lp_ts_pair_text(u), "0.0.0.0-255.255.255.255 -- 192.0.2.0-192.0.2.255");
}

TEST_F(Trsel, Rfc7296ExampleAsResponder) {
  LogWatch log;
  // The initiator's TSr is our side 0, its TSi our side 1; each leads with the packet's selector.
  IkeSelectorPair p = pairOf({one(ip(192, 0, 2, 7), 17, 53), range(ip(192, 0, 2, 0), ip(192, 0, 2, 255))},
                             {one(ip(198, 51, 100, 43), 17, 100), range(ip(198, 51, 100, 0), ip(198, 51, 100, 255))});
  bool transport = false;
  lpsadb_filter_ref found{};
  uint32_t rule = 0;
  ASSERT_EQ(lp_narrow_ike2_ts(ike1_, peer_, nullptr, ip(192, 0, 2, 1), ip(203, 0, 113, 1), p, transport, 0, found, rule,
                              ref_),
            LP_TS_SPECIFIC);
  EXPECT_EQ(filterName(found), "fresp");
  EXPECT_EQ(rule, rtun_);
  EXPECT_FALSE(transport);
  EXPECT_NE(log.text(522).find("Filter found: fresp->rtun"), std::string::npos) << log.text(522);
  EXPECT_NE(log.text(522).find(", tunnel (specific)"), std::string::npos) << log.text(522);

  IkeSelectorPair answer{};
  ASSERT_EQ(lp_optimize_ike2_ts(found, rule, peer_, p, transport, 0, true, answer, ref_), LP_TS_ACCEPTED);
  EXPECT_EQ(lp_ts_pair_text(answer), "192.0.2.0-192.0.2.127 -- 198.51.100.32-198.51.100.63");
  EXPECT_NE(log.text(523).find("Filter narrowed: fresp, selector: 192.0.2.0-192.0.2.127 -- "
                               "198.51.100.32-198.51.100.63 (optimize), specific"),
            std::string::npos)
      << log.text(523);
  // Without the optimise flag the packet's selectors are answered too.
  ASSERT_EQ(lp_optimize_ike2_ts(found, rule, peer_, p, transport, 0, false, answer, ref_), LP_TS_ACCEPTED);
  EXPECT_EQ(lp_ts_pair_text(answer),
            "192.0.2.7:udp:53, 192.0.2.0-192.0.2.127 -- 198.51.100.43:udp:100, 198.51.100.32-198.51.100.63");
}

// A peer's any-address selector beside its specific, covered first remote selector stands for that selector's
// address, but the answer still stays inside the filter's peer records: an address outside them is dropped, and a
// filter that allows one protocol and port does not answer every protocol.
TEST_F(Trsel, AnyBesideTheSpecificRemoteStaysInsideTheFilter) {
  struct Case {
    const char* what;
    IkeSelectorPair proposal;
    uint32_t result;
    const char* filter;
    const char* answer;
  } cases[] = {
      {"first remote outside the filter, found through its third selector",
       pairOf({range(ip(192, 0, 2, 0), ip(192, 0, 2, 127))},
              {one(ip(10, 66, 66, 66), 6, 22), anyRange(), range(ip(198, 51, 100, 32), ip(198, 51, 100, 63))}),
       LP_TS_ACCEPTED, "fresp", "192.0.2.0-192.0.2.127 -- 198.51.100.32-198.51.100.63"},
      {"specific pair on a filter of one protocol and port",
       pairOf({one(ip(192, 0, 3, 9), 6, 80), range(ip(192, 0, 3, 0), ip(192, 0, 3, 255))},
              {one(ip(198, 51, 101, 7), 6, 80), anyRange(), range(ip(198, 51, 101, 0), ip(198, 51, 101, 255))}),
       LP_TS_SPECIFIC, "fweb80", "192.0.3.0-192.0.3.255 -- 198.51.101.7:tcp:80, 198.51.101.7:tcp:80"},
      {"first remote inside the filter: the any selector is narrowed to its address",
       pairOf({range(ip(192, 0, 2, 0), ip(192, 0, 2, 127))},
              {one(ip(198, 51, 100, 40), 6, 22), anyRange(), range(ip(198, 51, 100, 32), ip(198, 51, 100, 63))}),
       LP_TS_ACCEPTED, "fresp", "192.0.2.0-192.0.2.127 -- 198.51.100.40, 198.51.100.32-198.51.100.63"},
  };
  for (Case& c : cases) {
    bool transport = false;
    lpsadb_filter_ref found{};
    uint32_t rule = 0;
    ASSERT_EQ(lp_narrow_ike2_ts(ike1_, peer_, nullptr, ip(192, 0, 2, 1), ip(203, 0, 113, 1), c.proposal, transport, 0,
                                found, rule, ref_),
              c.result)
        << c.what;
    EXPECT_EQ(filterName(found), c.filter) << c.what;
    for (const bool optimise : {true, false}) {
      IkeSelectorPair answer{};
      ASSERT_EQ(lp_optimize_ike2_ts(found, rule, peer_, c.proposal, transport, 0, optimise, answer, ref_),
                LP_TS_ACCEPTED)
          << c.what;
      if (optimise) {
        EXPECT_EQ(lp_ts_pair_text(answer), c.answer) << c.what;
      }
      EXPECT_EQ(remoteOutsideFilter(found, answer), "") << c.what << ": " << lp_ts_pair_text(answer);
    }
  }
}

TEST_F(Trsel, AnyAddressProposalGetsTheFiltersSelectors) {
  LogWatch log;
  IkeSelectorPair p = pairOf({anyRange()}, {anyRange(), ts(1, 0, 0, 6, 0, 65535)});
  bool transport = true;
  lpsadb_filter_ref found{};
  uint32_t rule = 0;
  ASSERT_EQ(lp_narrow_ike2_ts(ike1_, peer_, nullptr, ip(192, 0, 2, 1), ip(203, 0, 113, 1), p, transport, 0, found, rule,
                              ref_),
            LP_TS_ACCEPTED);
  EXPECT_FALSE(transport);  // answered in tunnel mode even though transport mode was asked
  EXPECT_EQ(filterName(found), "fweb");
  EXPECT_EQ(rule, rtun_);
  EXPECT_EQ(lp_ts_pair_text(p), "198.51.100.0-198.51.100.255 -- 192.0.2.0-192.0.2.255");
  EXPECT_NE(log.text(522).find(", MS any selector"), std::string::npos) << log.text(522);
  // The checked rules are shown for 522 only in verbose mode.
  EXPECT_EQ(log.text(522).find("Checked rules"), std::string::npos) << log.text(522);
  IkeSelectorPair answer{};
  ASSERT_EQ(lp_optimize_ike2_ts(found, rule, peer_, p, transport, 0, true, answer, ref_), LP_TS_ACCEPTED);
  EXPECT_EQ(lp_ts_pair_text(answer), "198.51.100.0-198.51.100.255 -- 192.0.2.0-192.0.2.255");

  // An IKE rule that keys no used IPsec rule, for a peer whose identity names only ike1 (the SA's own rule
  // aside): 524 with the checked rules; a rule the policy no longer has: 408.
  log.clear();
  ZOZIDUV::server.LOG.VERBOSE_MODE_ON.set(true);
  IkeSelectorPair q = pairOf({anyRange()}, {anyRange()});
  EXPECT_EQ(lp_narrow_ike2_ts(lone_, peer_, nullptr, 1, 2, q, transport, 0, found, rule, ref_), LP_TS_ACCEPTED);
  EXPECT_NE(log.text(522).find("Checked rules: rtun(ok)"), std::string::npos) << log.text(522);
  IkeIdentity stranger;
  ike_id_init(stranger);
  ike_id_assign(stranger, 5, reinterpret_cast<const uint8_t*>("x.example"), 9);
  q = pairOf({anyRange()}, {anyRange()});
  EXPECT_EQ(lp_narrow_ike2_ts(lone_, stranger, nullptr, 1, 2, q, transport, 0, found, rule, ref_), LP_TS_REFUSED);
  EXPECT_NE(log.text(524).find("Checked rules: IKE peer id not found in LSP"), std::string::npos) << log.text(524);
  ike_id_free(stranger);
  q = pairOf({anyRange()}, {anyRange()});
  EXPECT_EQ(lp_narrow_ike2_ts(0x7FFFFFF0u, peer_, nullptr, 1, 2, q, transport, 0, found, rule, ref_), LP_TS_REFUSED);
  EXPECT_NE(log.text(408).find("lpGetIke2FilterAndIPsecRule"), std::string::npos);
}

// Narrowing outcomes as a table: the proposal, the mode asked, the IKE-CFG address; the result, the messages in
// order, the filter and the final mode.
TEST_F(Trsel, NarrowingOutcomes) {
  const uint32_t local = ip(192, 0, 2, 10), remote = ip(203, 0, 113, 5);
  struct Case {
    const char* what;
    IkeSelectorPair proposal;
    uint32_t local, remote;  // the IKE SA's addresses
    bool transport;
    uint32_t cfg;
    uint32_t result;
    std::vector<uint16_t> messages;
    const char* filter;
    bool transportAfter;
    const char* pairAfter;
  } cases[] = {
      {"transport on a rule with a tunnel and transport NONE: 529, then tunnel mode with the peer's addresses",
       pairOf({one(local)}, {one(remote)}),
       local,
       remote,
       true,
       0,
       LP_TS_ACCEPTED,
       {529, 522},
       "ftr",
       false,
       "192.0.2.10 -- 203.0.113.5"},
      {"transport asked with a range: one attempt in tunnel mode",
       pairOf({range(local, local)}, {one(remote)}),
       local,
       remote,
       true,
       0,
       LP_TS_ACCEPTED,
       {522},
       "ftr",
       false,
       "192.0.2.10-192.0.2.10 -- 203.0.113.5"},
      {"a rule without tunnels takes transport mode",
       pairOf({one(ip(192, 0, 2, 20))}, {one(ip(203, 0, 113, 20), 6, 80)}),
       ip(192, 0, 2, 20),
       ip(203, 0, 113, 20),
       true,
       0,
       LP_TS_ACCEPTED,
       {522},
       "fnat",
       true,
       "192.0.2.20 -- 203.0.113.20:tcp:80"},
      {"and refuses tunnel mode: 528",
       pairOf({one(ip(192, 0, 2, 20))}, {one(ip(203, 0, 113, 20), 6, 80)}),
       local,
       remote,
       false,
       0,
       LP_TS_REFUSED,
       {528},
       "fnat",
       false,
       nullptr},
      {"no filter: 524",
       pairOf({one(local)}, {one(ip(172, 31, 0, 1))}),
       local,
       remote,
       false,
       0,
       LP_TS_REFUSED,
       {524},
       nullptr,
       false,
       nullptr},
      {"a filter without IPsec: 525",
       pairOf({one(local)}, {one(ip(10, 9, 1, 1))}),
       local,
       remote,
       false,
       0,
       LP_TS_REFUSED,
       {525},
       "fpass",
       false,
       nullptr},
      {"IKE-CFG address outside the local selectors: 521",
       pairOf({range(ip(192, 0, 2, 0), ip(192, 0, 2, 255))}, {one(remote)}),
       local,
       remote,
       false,
       ip(10, 77, 0, 5),
       LP_TS_REFUSED,
       {521},
       nullptr,
       false,
       nullptr},
      {"IKE-CFG address inside: the local side becomes our address",
       pairOf({range(ip(10, 77, 0, 0), ip(10, 77, 0, 255))}, {one(remote)}),
       local,
       remote,
       false,
       ip(10, 77, 0, 5),
       LP_TS_ACCEPTED,
       {522},
       "ftr",
       false,
       "192.0.2.10 -- 203.0.113.5"},
      {"one address then any: narrowed to the address",
       pairOf({one(local)}, {one(remote), anyRange()}),
       local,
       remote,
       false,
       0,
       LP_TS_ACCEPTED,
       {522},
       "ftr",
       false,
       "192.0.2.10 -- 203.0.113.5, 203.0.113.5"},
  };
  for (Case& c : cases) {
    LogWatch log;
    bool transport = c.transport;
    lpsadb_filter_ref found{};
    uint32_t rule = 0;
    EXPECT_EQ(
        lp_narrow_ike2_ts(ike1_, peer_, nullptr, c.local, c.remote, c.proposal, transport, c.cfg, found, rule, ref_),
        c.result)
        << c.what;
    std::vector<uint16_t> ids;
    for (uint16_t i : log.ids())
      if (i >= 521 && i <= 529) ids.push_back(i);
    EXPECT_EQ(ids, c.messages) << c.what;
    if (c.filter) {
      EXPECT_EQ(filterName(found), c.filter) << c.what;
    }
    if (c.result != LP_TS_REFUSED) {
      EXPECT_EQ(transport, c.transportAfter) << c.what;
      EXPECT_EQ(lp_ts_pair_text(c.proposal), c.pairAfter) << c.what;
      EXPECT_NE(rule, 0u) << c.what;
    }
  }
}

TEST_F(Trsel, MessageTextsOfTheSearch) {
  LogWatch log;
  IkeSelectorPair p = pairOf({range(ip(192, 0, 2, 0), ip(192, 0, 2, 255))}, {one(ip(203, 0, 113, 5))});
  bool transport = false;
  lpsadb_filter_ref found{};
  uint32_t rule = 0;
  EXPECT_EQ(lp_narrow_ike2_ts(ike1_, peer_, nullptr, ip(192, 0, 2, 10), ip(203, 0, 113, 5), p, transport,
                              ip(10, 77, 0, 5), found, rule, ref_),
            LP_TS_REFUSED);
  EXPECT_EQ(log.text(521),
            "LP\tIKE-CFG address was issued to peer, but received selector doesn't encompass this address. \\\n"
            "\t Selector: 192.0.2.0-192.0.2.255 -- 203.0.113.5, IKE-CFG client: 10.77.0.5(not encompass) \\\n"
            "\t Interface: 192.0.2.10 \\\n\t IKE peer: (FQDN) \"peer.example\",\\x09 addr: 203.0.113.5 ");

  // Transport refused, then tunnel accepted; verbose mode adds the checked rules to 522 (on a continuation line,
  // which the log file starts with a TAB).
  log.clear();
  ZOZIDUV::server.LOG.VERBOSE_MODE_ON.set(true);
  IkeSelectorPair t = pairOf({one(ip(192, 0, 2, 10))}, {one(ip(203, 0, 113, 5))});
  transport = true;
  ASSERT_EQ(lp_narrow_ike2_ts(ike1_, peer_, nullptr, ip(192, 0, 2, 10), ip(203, 0, 113, 5), t, transport, 0, found,
                              rule, ref_),
            LP_TS_ACCEPTED);
  EXPECT_EQ(log.text(529),
            "LP\tFilter found: ftr->rtun, but not allow transport mode \\\n\t Selector: 192.0.2.10 -- 203.0.113.5, "
            "transport \\\n\t Interface: 192.0.2.10 \\\n\t IKE peer: (FQDN) \"peer.example\",\\x09 addr: 203.0.113.5 "
            "\\\n\t\\x09 Checked rules: ike1(ok)");
  EXPECT_EQ(
      log.text(522),
      "LP\tFilter found: ftr->rtun \\\n\t Selector: 192.0.2.10 -- 203.0.113.5, tunnel \\\n\t Interface: 192.0.2.10 "
      "\\\n\t IKE peer: (FQDN) \"peer.example\",\\x09 addr: 203.0.113.5 \\\n\t\\x09 Checked rules: ike1(ok)");

  // The SA's own IKE rule keys no rule of the filter; the next rule of the peer's identity does.
  log.clear();
  IkeSelectorPair n = pairOf({one(ip(192, 0, 2, 20))}, {one(ip(203, 0, 113, 20), 6, 80)});
  transport = true;
  ASSERT_EQ(lp_narrow_ike2_ts(ike1_, peer_, nullptr, ip(192, 0, 2, 20), ip(203, 0, 113, 20), n, transport, 0, found,
                              rule, ref_),
            LP_TS_ACCEPTED);
  EXPECT_NE(log.text(522).find("Checked rules: ike1(!filter), ike2(ok)"), std::string::npos) << log.text(522);
}

// The log reference's level decides: 521 (level 0) goes out at level 1, 522 (level 1) needs level 2 or the verbose
// mode.
TEST_F(Trsel, MessagesFollowTheReferenceLevel) {
  const idref quiet{1, 0, 1, 1, 0};
  LogWatch log;
  bool transport = false;
  lpsadb_filter_ref found{};
  uint32_t rule = 0;
  IkeSelectorPair a = pairOf({one(ip(192, 0, 2, 10))}, {one(ip(203, 0, 113, 5))});
  EXPECT_EQ(lp_narrow_ike2_ts(ike1_, peer_, nullptr, 1, 2, a, transport, ip(10, 77, 0, 5), found, rule, quiet),
            LP_TS_REFUSED);
  IkeSelectorPair b = pairOf({one(ip(192, 0, 2, 10))}, {one(ip(203, 0, 113, 5))});
  EXPECT_EQ(lp_narrow_ike2_ts(ike1_, peer_, nullptr, 1, 2, b, transport, 0, found, rule, quiet), LP_TS_ACCEPTED);
  IkeSelectorPair c = pairOf({one(ip(198, 51, 100, 43), 17, 100)}, {one(ip(192, 0, 2, 7), 17, 53)});
  EXPECT_EQ(lpGetIke2IPsecTrSel(filter("fweb"), rtun_, peer_, false, 0, c, quiet), LP_TRSEL_BUILT);
  EXPECT_EQ(log.ids(), std::vector<uint16_t>{521});
  ZOZIDUV::server.LOG.VERBOSE_MODE_ON.set(true);
  IkeSelectorPair d = pairOf({one(ip(192, 0, 2, 10))}, {one(ip(203, 0, 113, 5))});
  EXPECT_EQ(lp_narrow_ike2_ts(ike1_, peer_, nullptr, 1, 2, d, transport, 0, found, rule, quiet), LP_TS_ACCEPTED);
  EXPECT_EQ(log.ids(), (std::vector<uint16_t>{521, 522}));
}

TEST_F(Trsel, CutToTheConfiguredSize) {
  LogWatch log;
  // The packet to 10.0.75.9 lies in the 76th of 120 peer ranges.
  const IkeTrafficSelector packetRemote = one(ip(10, 0, 75, 9), 6, 5000);
  IkeSelectorPair p = pairOf({one(ip(192, 0, 2, 33), 6, 40000)}, {packetRemote});
  ASSERT_EQ(lpGetIke2IPsecTrSel(filter("fmany"), rtun_, peer_, false, 0, p, ref_), LP_TRSEL_BUILT);
  ASSERT_EQ(p.further_remote.size(), 49u);
  EXPECT_EQ(p.remote.first, packetRemote.first);
  for (size_t i = 0; i < 49; ++i) EXPECT_EQ(p.further_remote[i].first, ip(10, 0, static_cast<uint32_t>(49 + i), 0));
  EXPECT_NE(log.text(530).find(" (trimmed) (specific) \\\n"), std::string::npos) << log.text(530);

  // Exactly the maximum is not cut; the maximum 1 leaves the first selector of each side.
  struct Case {
    uint32_t max;
    size_t further;
    bool trimmed;
  } cases[] = {{121, 120, false}, {120, 119, true}, {1, 0, true}};
  for (const Case& c : cases) {
    log.clear();
    ZOZIDUV::server.IKE.IPSEC_TRSEL_MAX_SIZE.set(c.max);
    IkeSelectorPair q = pairOf({one(ip(192, 0, 2, 33), 6, 40000)}, {packetRemote});
    ASSERT_EQ(lpGetIke2IPsecTrSel(filter("fmany"), rtun_, peer_, false, 0, q, ref_), LP_TRSEL_BUILT);
    EXPECT_EQ(q.further_remote.size(), c.further) << c.max;
    EXPECT_LE(1 + q.further_local.size(), c.max) << c.max;
    EXPECT_EQ(log.text(530).find("(trimmed)") != std::string::npos, c.trimmed) << c.max << log.text(530);
  }
}

TEST_F(Trsel, IkeCfgAddressOnTheInitiator) {
  LogWatch log;
  IkeSelectorPair p = pairOf({one(ip(198, 51, 100, 43), 17, 100)}, {one(ip(192, 0, 2, 7), 17, 53)});
  ASSERT_EQ(lpGetIke2IPsecTrSel(filter("fweb"), rtun_, peer_, false, ip(10, 77, 0, 5), p, ref_), LP_TRSEL_BUILT);
  EXPECT_EQ(lp_ts_pair_text(p), "10.77.0.5:udp:100, 10.77.0.5 -- 192.0.2.7:udp:53, 192.0.2.0-192.0.2.255");
  EXPECT_NE(log.text(530).find("fweb->rtun, IKE-CFG address: 10.77.0.5, tunnel"), std::string::npos);
  // Requested: the local selectors take 255.255.255.255 before the whole range is merged in.
  log.clear();
  IkeSelectorPair r = pairOf({one(ip(198, 51, 100, 43), 17, 100)}, {one(ip(192, 0, 2, 7), 17, 53)});
  ASSERT_EQ(lpGetIke2IPsecTrSel(filter("fweb"), rtun_, peer_, false, 0xFFFFFFFFu, r, ref_), LP_TRSEL_BUILT);
  EXPECT_EQ(lp_ts_pair_text(r),
            "255.255.255.255:udp:100, 0.0.0.0-255.255.255.255 -- 192.0.2.7:udp:53, 192.0.2.0-192.0.2.255");
  EXPECT_NE(log.text(530).find("IKE-CFG address: requested, tunnel"), std::string::npos) << log.text(530);
}

TEST_F(Trsel, GoneFiltersAndRules) {
  LogWatch log;
  IkeSelectorPair p = pairOf({}, {});
  lpsadb_filter_ref dynamic = filter("fweb");
  dynamic.second = 0xABCDEF0012345678u;
  EXPECT_EQ(lpGetIke2IPsecTrSel(dynamic, rtun_, peer_, false, 0, p, ref_), LP_TRSEL_DYN_GONE);
  EXPECT_EQ(log.text(408),
            "LPCFG\tAttempt to using the rule, which became invalid after reload LSP. Operation: "
            "lpGetIke2IPsecTrSel(dyn filter)");
  log.clear();
  EXPECT_EQ(lpGetIke2IPsecTrSel(lpsadb_filter_ref{0x7FFFFFF0u, 0, 0}, rtun_, peer_, false, 0, p, ref_), LP_TRSEL_GONE);
  EXPECT_NE(log.text(408).find("lpGetIke2IPsecTrSel(filter)"), std::string::npos);
  log.clear();
  EXPECT_EQ(lpGetIke2IPsecTrSel(filter("fweb"), 0x7FFFFFF0u, peer_, false, 0, p, ref_), LP_TRSEL_GONE);
  EXPECT_NE(log.text(408).find("lpGetIke2IPsecTrSel(rule)"), std::string::npos);
  IkeSelectorPair out{};
  EXPECT_EQ(lp_optimize_ike2_ts(dynamic, rtun_, peer_, p, false, 0, true, out, ref_), 0u);
  EXPECT_EQ(lp_optimize_ike2_ts(lpsadb_filter_ref{0x7FFFFFF0u, 0, 0}, rtun_, peer_, p, false, 0, true, out, ref_), 0u);
}

// Random proposals from a pool of addresses around the policy's: every answer is a plain result; an accepted
// proposal names a filter and a rule that filter names, and the answer lies inside the proposal and, on the peer's
// side, inside the filter. Random packets on the initiator: both sides within the maximum, a specific packet
// selector first.
TEST_F(Trsel, RandomProposalsAndPackets) {
  std::mt19937 rng(30);
  const uint32_t pool[] = {ip(192, 0, 2, 10),    ip(192, 0, 2, 0), ip(192, 0, 2, 255), ip(203, 0, 113, 5),
                           ip(198, 51, 100, 43), ip(10, 0, 75, 9), ip(10, 9, 1, 1),    0,
                           0xFFFFFFFFu,          ip(10, 77, 0, 5), ip(192, 0, 2, 20),  ip(203, 0, 113, 20)};
  auto pick = [&] { return pool[rng() % std::size(pool)]; };
  auto selector = [&] {
    const uint8_t protocols[] = {0, 1, 6, 17, 47, 132};
    uint32_t a = pick(), b = pick();
    if (a > b) std::swap(a, b);
    IkeTrafficSelector s = ts(static_cast<uint8_t>(1 + rng() % 3), a, rng() % 2 ? b : a, protocols[rng() % 6]);
    s.ports.low = static_cast<uint16_t>(rng() % 3 == 0 ? 0 : rng());
    s.ports.high = static_cast<uint16_t>(rng() % 2 ? s.ports.low : 65535);
    return s;
  };
  auto side = [&] {
    std::vector<IkeTrafficSelector> v;
    const size_t n = rng() % 5;
    for (size_t i = 0; i < n; ++i) v.push_back(selector());
    return v;
  };
  const int cases = vt_test::cases(2000);
  for (int i = 0; i < cases; ++i) {
    ZOZIDUV::server.IKE.IPSEC_TRSEL_MAX_SIZE.set(1 + rng() % 8);
    IkeSelectorPair p = pairOf(side(), side());
    // Peers often send "any address" behind the packet's selector and their policy's.
    if (p.remote.kind != 0 && rng() % 2) p.further_remote.insert(p.further_remote.begin(), anyRange());
    bool transport = rng() % 2;
    const uint32_t cfg = rng() % 4 == 0 ? pick() : 0;
    lpsadb_filter_ref found{};
    uint32_t rule = 0;
    const uint32_t r = lp_narrow_ike2_ts(rng() % 5 ? ike1_ : lone_, peer_, nullptr, pick(), pick(), p, transport, cfg,
                                         found, rule, ref_);
    ASSERT_TRUE(r == LP_TS_REFUSED || r == LP_TS_SPECIFIC || r == LP_TS_ACCEPTED) << r;
    if (r != LP_TS_REFUSED) {
      {
        auto g = LPCFG::lsp_lock_shared();
        const LPCFG::cfg_filter_t* f = LPCFG::lsp_find_filter(found.filter_id);
        ASSERT_NE(f, nullptr);
        bool named = false;
        for (const auto& chain : f->rules)
          for (const LPCFG::rule_ipsec_t* x : chain) named = named || (x && x->id == rule);
        EXPECT_TRUE(named) << f->name;
      }
      IkeSelectorPair out{};
      ASSERT_EQ(lp_optimize_ike2_ts(found, rule, peer_, p, transport, 0, rng() % 2, out, ref_), LP_TS_ACCEPTED);
      for (uint32_t s = 0; s < 2; ++s) {
        const IkeTrafficSelector& first = s ? out.remote : out.local;
        if (first.kind == 0) continue;
        std::vector<IkeTrafficSelector> all{first};
        for (const auto& x : s ? out.further_remote : out.further_local) all.push_back(x);
        const IkeTrafficSelector& pf = s ? p.remote : p.local;
        const IkeSelectorArray& pm = s ? p.further_remote : p.further_local;
        for (const IkeTrafficSelector& x : all)
          EXPECT_TRUE(ike_ts_contains(pf, x) || ike_ts_list_contains(pm, x))
              << "case " << i << " side " << s << ": " << lp_ts_pair_text(out) << " not in " << lp_ts_pair_text(p);
      }
      EXPECT_EQ(remoteOutsideFilter(found, out), "") << "case " << i << ": " << lp_ts_pair_text(out);
    }

    const char* filters[] = {"fweb", "fresp", "ftr", "fmany", "fpass", "fnat"};
    IkeSelectorPair q = pairOf({selector()}, {selector()});
    const IkeTrafficSelector packet = q.remote;
    const bool specific = ike_ts_is_specific(packet);
    ASSERT_EQ(lpGetIke2IPsecTrSel(filter(filters[rng() % 6]), rtun_, peer_, rng() % 2, rng() % 3 ? 0 : pick(), q, ref_),
              LP_TRSEL_BUILT);
    const uint32_t max = static_cast<uint32_t>(ZOZIDUV::server.IKE.IPSEC_TRSEL_MAX_SIZE.get());
    EXPECT_LE(1 + q.further_local.size(), max);
    EXPECT_LE(1 + q.further_remote.size(), max);
    if (specific) {
      EXPECT_EQ(std::memcmp(&q.remote, &packet, sizeof packet), 0) << i;
    }
  }
}

}  // namespace
