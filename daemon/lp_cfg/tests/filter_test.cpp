// The filter section, its rule chains and schedules, and the expansion of filters.
#include "test_util.h"

#include <lp_cfg/filter.h>
#include <vt_test/depth.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>

using namespace lpcfg_test;

namespace {

struct Loaded {
  explicit Loaded(std::string_view text) { model = lpcfg_load_lsp(text.data(), text.size(), nullptr, &collector); }
  ~Loaded() {
    if (model) model->release();
  }
  const LPCFG::cfg_filter_t& filter(size_t i) const { return *model->filters().at(i); }
  LPCFG::lsp_t* model = nullptr;
  std::string collector;
};

// Expansion on for the life of the object.
struct Expanding {
  Expanding() {
    lpcfg_expand_filters_enabled = [] { return true; };
  }
  ~Expanding() { lpcfg_expand_filters_enabled = saved; }
  bool (*saved)() = lpcfg_expand_filters_enabled;
};

constexpr const char* kHeader = "header h ( )\n";

}  // namespace

TEST(LpcfgFilter, FieldsAndDefaults) {
  Loaded l(std::string(kHeader) +
           "filter empty ( )\n"
           "# first line\n# second line\n"
           "filter f ( peer = netobj( ip = 10.0.0.0/8 ), o local = o peer_modified = o local_modified = o, o\n"
           "  interfaces = eth0, Eth0, eth0 firewall = proc<a b>, other<> log_level = EVENTS refuse_tcp = TRUE\n"
           "  multi_bundle_count = 255 schedule = ( days = MON ), ( ) rules = ( PASS ) )\n"
           "netobj o ( ip = 1.2.3.4 )\n");
  ASSERT_NE(l.model, nullptr) << l.collector;
  const LPCFG::cfg_filter_t& e = l.filter(0);
  EXPECT_EQ(e.action, 2u);
  EXPECT_FALSE(e.has_rules);
  EXPECT_EQ(e.log_level, 0u);
  EXPECT_EQ(e.comment, "");
  const LPCFG::cfg_filter_t& f = l.filter(1);
  EXPECT_EQ(f.id, e.id + 1);
  EXPECT_EQ(f.name, "f");
  EXPECT_NE(f.comment.find("second line"), std::string::npos) << f.comment;
  EXPECT_EQ(f.peer.size(), 2u);
  EXPECT_EQ(f.local.size(), 1u);
  EXPECT_EQ(f.peer_modified.size(), 1u);
  EXPECT_EQ(f.local_modified.size(), 2u);
  EXPECT_EQ(f.peer[1].ip.at(0).min_addr, 0x01020304u);
  EXPECT_EQ(f.interfaces, (std::vector<uint32_t>{0, 1, 0}));
  EXPECT_EQ(l.model->interfaceAliases(), (std::vector<std::string>{"eth0", "Eth0"}));
  ASSERT_EQ(f.firewall.size(), 2u);
  EXPECT_EQ(f.firewall.front().name, "proc");
  EXPECT_EQ(f.firewall.front().args, "<a b>");
  EXPECT_EQ(f.firewall.back().args, "<>");
  EXPECT_EQ(f.log_level, 1u);
  EXPECT_TRUE(f.refuse_tcp);
  EXPECT_EQ(f.multi_bundle_count, 255u);
  EXPECT_EQ(f.schedule.size(), 2u);
  EXPECT_EQ(f.action, 1u);
  EXPECT_TRUE(f.rules.empty());
  EXPECT_EQ(l.collector, "");
}

// A single quote inside a word or between a firewall procedure's angle brackets opens no string: the sections after
// it are read, not passed over up to the next quote.
TEST(LpcfgFilter, QuotesInWordsAndFirewallArguments) {
  Loaded args(std::string(kHeader) +
              "filter f1 ( firewall = log<it's (a)> rules = (PASS) )\n"
              "filter block ( rules = (DROP) )\n# isn't )\n");
  ASSERT_NE(args.model, nullptr) << args.collector;
  EXPECT_EQ(args.collector, "");
  ASSERT_EQ(args.model->filters().size(), 2u);
  EXPECT_EQ(args.filter(0).firewall.front().args, "<it's (a)>");
  EXPECT_EQ(args.filter(1).name, "block");
  EXPECT_EQ(args.filter(1).action, 2u);
  Loaded word(
      "header h ( note = don't )\nfilter block_all ( rules = (DROP) )\nfilter f2 ( peer = ( ip = 10.0.0.1 ) )\n"
      "# that's all )\n");
  ASSERT_NE(word.model, nullptr) << word.collector;
  EXPECT_EQ(word.collector, "");
  ASSERT_EQ(word.model->filters().size(), 2u);
  EXPECT_EQ(word.filter(1).name, "f2");
}

TEST(LpcfgFilter, RuleChains) {
  Loaded l(std::string(kHeader) +
           "filter f1 ( rules = ( r1 ), ( rule_ipsec( keyman = k ) , ), ( ) )\n"
           "filter f2 ( rules = ( PASS ), ( r1 ) )\n"
           "filter f3 ( rules = ( ) )\n"
           "rule_ipsec r1 ( keyman = k )\nrule_isakmp k ( )\n");
  ASSERT_NE(l.model, nullptr) << l.collector;
  const LPCFG::cfg_filter_t& f1 = l.filter(0);
  ASSERT_EQ(f1.rules.size(), 2u);
  const LPCFG::rule_ipsec_t* r1 = f1.rules.front().at(0);
  EXPECT_EQ(f1.action, r1->id);
  EXPECT_TRUE(f1.has_rules);
  EXPECT_EQ(f1.rules.back().at(0)->name, "f1::rules");
  const LPCFG::cfg_filter_t& f2 = l.filter(1);
  EXPECT_EQ(f2.action, 1u);
  ASSERT_EQ(f2.rules.size(), 1u);
  EXPECT_EQ(f2.rules.front().at(0), r1);
  EXPECT_EQ(r1->filters, (std::vector<LPCFG::cfg_filter_t*>{l.model->filters()[0], l.model->filters()[1]}));
  EXPECT_EQ(l.filter(2).action, 2u);
  EXPECT_EQ(l.model->ipsecRules().size(), 2u);
  EXPECT_EQ(l.model->isakmpRules().at(0)->usage, 2u);
  EXPECT_EQ(l.model->isakmpRules().at(0)->ipsec_rules.size(), 2u);
}

TEST(LpcfgFilter, ChainErrors) {
  struct Row {
    const char* rules;
    const char* expect;
  } rows[] = {
      {"( PASS, DROP )", "wrong rule ipsec chain"},
      {"( PASS, )", "wrong rule ipsec chain"},
      {"( DROP ), ( PASS )", "wrong rule ipsec chain"},
      {"( r1, r1 )", "wrong rule ipsec chain, in section: filter f ( ... started at: 2:11"},
      {"( r1 r1 )", "value must be a list of chains"},
      {"r1", "value must be a list of chains"},
      {"( nothere )", "section with name 'nothere' not found"},
      {"( netobj( ) )", "unexpected section type: netobj"},
  };
  for (const Row& row : rows) {
    Loaded l(std::string(kHeader) + "filter f ( rules = " + row.rules + " )\nrule_ipsec r1 ( keyman = k )\n" +
             "rule_isakmp k ( )\n");
    EXPECT_EQ(l.model, nullptr) << row.rules;
    EXPECT_NE(l.collector.find(row.expect), std::string::npos) << row.rules << "\n" << l.collector;
  }
  struct Field {
    const char* field;
    const char* expect;
  } fields[] = {
      {"multi_bundle_count = 256", "range [0..255]"},
      {"multi_bundle_count = 1, 2", "field must have single value"},
      {"interfaces = \"eth0\"", "extref expected"},
      {"firewall = proc", "fw args expected"},
      {"refuse_tcp = yes", "expected boolean"},
      {"bogus = 1", "field unknown"},
      {"peer = netpeer( )", "unexpected section type: netpeer"},
  };
  for (const Field& row : fields) {
    Loaded l(std::string(kHeader) + "filter f ( " + row.field + " )");
    EXPECT_EQ(l.model, nullptr) << row.field;
    EXPECT_NE(l.collector.find(row.expect), std::string::npos) << row.field << "\n" << l.collector;
  }
}

TEST(LpcfgFilter, ScheduledOutFiltersTakeNoIds) {
  // A date range in the past is never active again.
  Loaded l(std::string(kHeader) +
           "filter a ( schedule = ( date = 2001.01.01-2001.01.02 ) rules = ( r ) )\n"
           "filter b ( schedule = ( date = 2001.01.01-2001.01.02 ) )\n"
           "filter c ( )\n"
           "rule_ipsec r ( keyman = k )\nrule_isakmp k ( )\n");
  ASSERT_NE(l.model, nullptr) << l.collector;
  ASSERT_EQ(l.model->filters().size(), 1u);
  EXPECT_EQ(l.filter(0).name, "c");
  EXPECT_EQ(l.filter(0).id, 1u);
  EXPECT_EQ(l.model->isakmpRules().at(0)->usage, 4u);
  EXPECT_TRUE(l.model->ipsecRules().at(0)->filters.empty());
}

TEST(LpcfgFilter, ExpansionOffChangesNothing) {
  Loaded l(std::string(kHeader) + "filter f ( peer = ( ip = 10.0.0.0/24 protocol = 6 port = 80, 443 ) )");
  ASSERT_NE(l.model, nullptr) << l.collector;
  ASSERT_EQ(l.model->filters().size(), 1u);
  EXPECT_EQ(l.filter(0).name, "f");
  EXPECT_EQ(l.filter(0).peer.at(0).port.size(), 2u);
}

TEST(LpcfgFilter, ExpansionCases) {
  Expanding on;
  {
    Loaded l(std::string(kHeader) +
             "filter f ( peer = ( ip = 10.0.0.0..10.0.0.255 protocol = 6 port = 80, 443 ) rules = ( r ) )\n"
             "rule_ipsec r ( keyman = k )\nrule_isakmp k ( )\n");
    ASSERT_NE(l.model, nullptr) << l.collector;
    ASSERT_EQ(l.model->filters().size(), 2u);
    const LPCFG::cfg_filter_t& a = l.filter(0);
    const LPCFG::cfg_filter_t& b = l.filter(1);
    EXPECT_EQ(a.name, "f_#1");
    EXPECT_EQ(b.name, "f_#2");
    EXPECT_EQ(b.id, a.id + 1);
    EXPECT_EQ(a.expanded_next, &b);
    EXPECT_EQ(b.expanded_next, nullptr);
    ASSERT_EQ(a.peer.size(), 1u);
    EXPECT_EQ(a.peer[0].port, (std::vector<PortRange>{{80, 80}}));
    EXPECT_EQ(b.peer[0].port, (std::vector<PortRange>{{443, 443}}));
    EXPECT_EQ(a.peer[0].ip, b.peer[0].ip);
    EXPECT_TRUE(a.local.empty());
    EXPECT_EQ(b.rules, a.rules);
    EXPECT_EQ(l.model->ipsecRules().at(0)->filters.size(), 1u);
  }
  {
    Loaded l(std::string(kHeader) + "filter f ( peer = ( protocol = 6 port = 80 ) local = ( ip = 192.168.1.0/24 ) )");
    ASSERT_NE(l.model, nullptr) << l.collector;
    ASSERT_EQ(l.model->filters().size(), 1u);
    EXPECT_EQ(l.filter(0).name, "f");
    EXPECT_EQ(l.filter(0).local.at(0).protocol, std::vector<uint8_t>{6});
    EXPECT_TRUE(l.filter(0).local.at(0).port.empty());
  }
  {
    Loaded l(std::string(kHeader) + "filter f ( peer = ( protocol = 1 icmp_type = 8, 0 ) )");
    ASSERT_NE(l.model, nullptr) << l.collector;
    ASSERT_EQ(l.model->filters().size(), 2u);
    EXPECT_EQ(l.filter(0).peer.at(0).icmp_type, (std::vector<ByteRange>{{8, 8}}));
    EXPECT_EQ(l.filter(1).peer.at(0).icmp_type, (std::vector<ByteRange>{{0, 0}}));
    EXPECT_TRUE(l.filter(1).peer.at(0).icmp_code.empty());
  }
  {
    // Left as read: a modified selector, and a pair that can never meet.
    Loaded l(std::string(kHeader) +
             "filter m ( peer = ( protocol = 6 port = 80, 443 ) peer_modified = ( ) )\n"
             "filter n ( peer = ( protocol = 6 port = 1, 2 ) local = ( protocol = 17 ) )\n");
    ASSERT_NE(l.model, nullptr) << l.collector;
    ASSERT_EQ(l.model->filters().size(), 2u);
    EXPECT_EQ(l.filter(0).name, "m");
    EXPECT_EQ(l.filter(0).peer.at(0).port.size(), 2u);
    EXPECT_EQ(l.filter(1).name, "n");
    EXPECT_EQ(l.filter(1).peer.at(0).port.size(), 2u);
    EXPECT_EQ(l.filter(1).local.at(0).protocol, std::vector<uint8_t>{17});
  }
}

TEST(LpcfgFilter, ExpansionOrderAndWrap) {
  LPCFG::id_table_t<LPCFG::cfg_filter_t> table(1, 3);
  table.nextId = 2;
  table.firstId = 2;
  auto* f = new LPCFG::cfg_filter_t("w");
  table.add(f);
  SelectorRecord p;
  p.ip = {{1, 1}, {2, 2}};
  p.protocol = {6, 1};
  p.port = {{10, 10}, {20, 20}};
  p.icmp_type = {{3, 3}};
  p.icmp_code = {{4, 4}, {5, 5}};
  f->peer.push_back(p);
  ASSERT_TRUE(lpcfg_expand_filter(table, *f));
  ASSERT_EQ(table.items.size(), 8u);
  EXPECT_EQ(table.items[1]->id, 3u);
  EXPECT_EQ(table.items[2]->id, 1u);  // wrapped
  // A/6/P1, A/6/P2, A/1/T/C1, A/1/T/C2, B/...
  const SelectorRecord& third = table.items[2]->peer.at(0);
  EXPECT_EQ(third.ip.at(0).min_addr, 1u);
  EXPECT_EQ(third.protocol, std::vector<uint8_t>{1});
  EXPECT_EQ(third.icmp_code, (std::vector<ByteRange>{{4, 4}}));
  EXPECT_TRUE(third.port.empty());
  EXPECT_EQ(table.items[7]->peer.at(0).ip.at(0).min_addr, 2u);
  EXPECT_EQ(table.items[7]->name, "w_#8");
  EXPECT_EQ(table.items[0]->name, "w_#1");
}

// Random records: every expanded filter holds single positions, the count is the number of compatible pairs, and
// the union of what they name is what the written filter named.
TEST(LpcfgFilter, ExpansionRandomized) {
  std::mt19937 rng(20261214);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto record = [&] {
    SelectorRecord r;
    for (int i = pick(3); i > 0; --i) r.ip.push_back({static_cast<uint32_t>(i), static_cast<uint32_t>(i + 10), 0, 0});
    static constexpr uint8_t kProtos[] = {1, 6, 17, 47};
    for (int i = pick(3); i > 0; --i) r.protocol.push_back(kProtos[pick(4)]);
    for (int i = pick(3); i > 0; --i) r.port.push_back({static_cast<uint16_t>(i), static_cast<uint16_t>(i)});
    for (int i = pick(2); i > 0; --i) r.icmp_type.push_back({static_cast<uint8_t>(i), static_cast<uint8_t>(i)});
    for (int i = pick(3); i > 0; --i) r.icmp_code.push_back({static_cast<uint8_t>(i), static_cast<uint8_t>(i)});
    return r;
  };
  auto count = [](const SelectorRecord& r, uint8_t proto) {
    const size_t ips = std::max<size_t>(1, r.ip.size());
    auto per = [&](uint8_t p) -> size_t {
      if (p == 6 || p == 17) return std::max<size_t>(1, r.port.size());
      if (p == 1) return std::max<size_t>(1, r.icmp_type.size()) * std::max<size_t>(1, r.icmp_code.size());
      return 1;
    };
    size_t n = 0;
    if (r.protocol.empty()) n = proto == 255 || proto == 0 ? 1 : 0;
    for (uint8_t p : r.protocol)
      if (proto == 255 || p == proto) n += per(p);
    return n * ips;
  };
  const int n = vt_test::cases(2000);
  for (int i = 0; i < n; ++i) {
    LPCFG::id_table_t<LPCFG::cfg_filter_t> table(1, 1000000);
    auto* f = new LPCFG::cfg_filter_t("x");
    table.add(f);
    const int peers = pick(3), locals = pick(3);
    for (int j = 0; j < peers; ++j) f->peer.push_back(record());
    for (int j = 0; j < locals; ++j) f->local.push_back(record());
    const std::vector<SelectorRecord> P = f->peer, L = f->local;
    size_t expected = 0;
    if (P.empty() != L.empty()) {
      for (const SelectorRecord& r : P.empty() ? L : P) expected += count(r, 255);
    } else {
      for (const SelectorRecord& p : P) {
        for (const SelectorRecord& l : L) {
          // Pairs with equal protocols (or none), plus each protocol against a side without one.
          const size_t pn = count(p, 0), ln = count(l, 0);
          for (uint8_t proto : {1, 6, 17, 47}) expected += count(p, proto) * (count(l, proto) + ln);
          for (uint8_t proto : {1, 6, 17, 47}) expected += pn * count(l, proto);
          expected += pn * ln;
        }
      }
    }
    ASSERT_TRUE(lpcfg_expand_filter(table, *f));
    if (expected == 0) {
      ASSERT_EQ(table.items.size(), 1u);
      EXPECT_EQ(f->peer, P);
      EXPECT_EQ(f->local, L);
      continue;
    }
    ASSERT_EQ(table.items.size(), expected) << i;
    const LPCFG::cfg_filter_t* walk = f;
    for (size_t j = 0; j < table.items.size(); ++j) {
      const LPCFG::cfg_filter_t* g = table.items[j];
      ASSERT_EQ(g, walk);
      walk = g->expanded_next;
      EXPECT_LE(g->peer.size(), 1u);
      EXPECT_LE(g->local.size(), 1u);
      for (const auto* side : {&g->peer, &g->local}) {
        for (const SelectorRecord& s : *side) {
          EXPECT_LE(s.ip.size(), 1u);
          EXPECT_LE(s.protocol.size(), 1u);
          EXPECT_LE(s.port.size() + s.icmp_type.size(), 1u);
          EXPECT_LE(s.icmp_code.size(), 1u);
        }
      }
      if (!g->peer.empty() && !g->local.empty()) {
        EXPECT_EQ(g->peer[0].protocol, g->local[0].protocol);
      }
    }
    EXPECT_EQ(walk, nullptr);
  }
}

namespace {

// A filter whose peer and local objects each list n addresses and n ports, the local one with this protocol.
std::string wideFilter(int n, int localProtocol) {
  std::string ips, ports;
  for (int i = 0; i < n; ++i) {
    if (i) {
      ips += ", ";
      ports += ", ";
    }
    ips += "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    ports += std::to_string(i + 1);
  }
  return "filter f ( peer = netobj ( ip = " + ips + " protocol = 6 port = " + ports +
         " ) local = netobj ( ip = " + ips + " protocol = " + std::to_string(localProtocol) + " port = " + ports +
         " ) rules = ( PASS ) )\n";
}

SelectorRecord wideRecord(size_t ips, uint8_t protocol, size_t ports) {
  SelectorRecord r;
  r.ip.assign(ips, NetRange{1, 1, 0, 0});
  r.protocol = {protocol};
  r.port.assign(ports, PortRange{1, 1});
  return r;
}

}  // namespace

// Too many pairs: the filter keeps its records as written, with a warning, and the filters after it still expand.
TEST(LpcfgFilter, ExpansionTooLargeKeptAsWritten) {
  Expanding on;
  const std::string expected =
      warnText(7, {"Local Policy parse warning at line: 2:11, in section: filter f ( ... not expanded: its selectors "
                   "give more than 65536 combinations, copies of more than 134217728 bytes, or the policy more "
                   "than 262144 filters"});
  for (int localProtocol : {6, 17}) {
    const auto start = std::chrono::steady_clock::now();
    Loaded l(std::string(kHeader) + wideFilter(100, localProtocol) +
             "filter g ( peer = ( protocol = 6 port = 80, 443 ) )\n");
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    ASSERT_NE(l.model, nullptr) << l.collector;
    EXPECT_LT(took.count(), 1.0);
    EXPECT_EQ(l.collector, expected);
    ASSERT_EQ(l.model->filters().size(), 3u);
    const LPCFG::cfg_filter_t& f = l.filter(0);
    EXPECT_EQ(f.name, "f");
    EXPECT_EQ(f.expanded_next, nullptr);
    ASSERT_EQ(f.peer.size(), 1u);
    ASSERT_EQ(f.local.size(), 1u);
    EXPECT_EQ(f.peer[0].ip.size(), 100u);
    EXPECT_EQ(f.peer[0].port.size(), 100u);
    EXPECT_EQ(f.local[0].port.size(), 100u);
    EXPECT_EQ(f.local[0].protocol, std::vector<uint8_t>{static_cast<uint8_t>(localProtocol)});
    EXPECT_EQ(l.filter(1).name, "g_#1");
    EXPECT_EQ(l.filter(2).name, "g_#2");
  }
}

// The bound counts every pair visited, matching or not, and sizes whose product would not fit in 64 bits.
TEST(LpcfgFilter, ExpansionLimit) {
  auto expand = [](const SelectorRecord* peer, const SelectorRecord* local, size_t& filters) {
    LPCFG::id_table_t<LPCFG::cfg_filter_t> table(1, 0xFFFFFFFFu);
    auto* f = new LPCFG::cfg_filter_t("w");
    table.add(f);
    if (peer) f->peer.push_back(*peer);
    if (local) f->local.push_back(*local);
    const bool expanded = lpcfg_expand_filter(table, *f);
    filters = table.items.size();
    if (!expanded) {
      EXPECT_EQ(f->name, "w");
      if (peer) {
        EXPECT_EQ(f->peer.at(0), *peer);
      }
      if (local) {
        EXPECT_EQ(f->local.at(0), *local);
      }
    }
    return expanded;
  };
  size_t filters = 0;
  // 256 x 256 pairs of which none match: at the limit, so expanded (into nothing).
  const SelectorRecord tcp = wideRecord(16, 6, 16);
  const SelectorRecord udp = wideRecord(16, 17, 16);
  EXPECT_TRUE(expand(&tcp, &udp, filters));
  EXPECT_EQ(filters, 1u);
  const SelectorRecord udp257 = wideRecord(1, 17, 257);
  EXPECT_FALSE(expand(&tcp, &udp257, filters));
  EXPECT_EQ(filters, 1u);
  // One side only: its positions are the pairs.
  const SelectorRecord one = wideRecord(1, 6, 65537);
  EXPECT_FALSE(expand(&one, nullptr, filters));
  EXPECT_FALSE(expand(nullptr, &one, filters));
  EXPECT_EQ(filters, 1u);
  // 10^4 addresses x 10^4 ICMP types x 10^4 codes on each side: 10^24 pairs.
  SelectorRecord icmp;
  icmp.ip.assign(10000, NetRange{1, 1, 0, 0});
  icmp.protocol = {1};
  icmp.icmp_type.assign(10000, ByteRange{1, 1});
  icmp.icmp_code.assign(10000, ByteRange{1, 1});
  EXPECT_FALSE(expand(&icmp, &icmp, filters));
  EXPECT_EQ(filters, 1u);
  // A plain filter expands to the full pair bound.
  const SelectorRecord full = wideRecord(256, 6, 256);
  EXPECT_TRUE(expand(&full, nullptr, filters));
  EXPECT_EQ(filters, 65536u);
}

// Every added filter copies what the written one carries: a long comment over many pairs would ask for gigabytes,
// so that filter is kept as written with the warning; over few pairs it still expands.
TEST(LpcfgFilter, ExpansionBytesLimit) {
  Expanding on;
  std::string ips, ports;
  for (int i = 0; i < 256; ++i) {
    ips += (i ? ", 10.0.0." : "10.0.0.") + std::to_string(i);
    ports += (i ? ", " : "") + std::to_string(1000 + i);
  }
  const std::string comment = "#" + std::string(16 * 1024, 'x') + "\n";
  auto text = [&](const std::string& portList) {
    return kHeader + comment + "filter f ( peer = ( ip = " + ips + " protocol = 6 port = " + portList + " ) )\n";
  };
  Loaded wide(text(ports));
  ASSERT_NE(wide.model, nullptr) << wide.collector;
  EXPECT_EQ(wide.collector,
            warnText(7, {"Local Policy parse warning at line: 3:11, in section: filter f ( ... not expanded: its "
                         "selectors give more than 65536 combinations, copies of more than 134217728 bytes, or the "
                         "policy more than 262144 filters"}));
  ASSERT_EQ(wide.model->filters().size(), 1u);
  EXPECT_EQ(wide.filter(0).comment.size(), comment.size() - 1);
  EXPECT_EQ(wide.filter(0).peer.at(0).port.size(), 256u);
  Loaded narrow(text("80"));
  ASSERT_NE(narrow.model, nullptr) << narrow.collector;
  EXPECT_EQ(narrow.collector, "");
  EXPECT_EQ(narrow.model->filters().size(), 256u);
}

// Over the whole policy: a filter that would take the table past its bound is kept; one adding nothing is not.
TEST(LpcfgFilter, ExpansionPolicyLimit) {
  LPCFG::id_table_t<LPCFG::cfg_filter_t> table(1, 0xFFFFFFFFu);
  table.items.assign(kExpansionMaxFilters - 2, nullptr);  // stands for the filters read before
  auto* f = new LPCFG::cfg_filter_t("f");
  table.add(f);
  f->peer.push_back(wideRecord(1, 6, 2));
  ASSERT_TRUE(lpcfg_expand_filter(table, *f));
  EXPECT_EQ(table.items.size(), kExpansionMaxFilters);
  auto* g = new LPCFG::cfg_filter_t("g");
  table.add(g);
  g->peer.push_back(wideRecord(1, 6, 2));
  EXPECT_FALSE(lpcfg_expand_filter(table, *g));
  EXPECT_EQ(g->peer.at(0).port.size(), 2u);
  g->peer[0].port.resize(1);
  EXPECT_TRUE(lpcfg_expand_filter(table, *g));
  EXPECT_EQ(table.items.size(), kExpansionMaxFilters + 1);
}
