// The policy model: id rings, seeding, algorithm table, identity and peer maps, range sets, selector records.
#include <lp_cfg/model.h>

#include <gtest/gtest.h>

#include <mutex>

using namespace LPCFG;

TEST(LpcfgModel, FreshPolicyIsEmpty) {
  lsp_t lsp;
  // The probes are 0, the lowest ids the rings hand out and the two highest values a 32-bit id can
  // take. An empty ring has to give null for each of them.
  for (uint32_t id : {0u, 1u, 2u, 3u, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
    EXPECT_EQ(lsp.findIsakmpRule(id), nullptr);
    EXPECT_EQ(lsp.findIpsecRule(id), nullptr);
    EXPECT_EQ(lsp.findFilter(id), nullptr);
  }
  EXPECT_EQ(lsp.nextReloadTime(), 0);
  EXPECT_TRUE(lsp.interfaceAliases().empty());
  EXPECT_EQ(lsp.isakmp.nextId, 1u);
  EXPECT_EQ(lsp.ipsec.nextId, 3u);
  EXPECT_EQ(lsp.filters_.nextId, 1u);
  // 127 sets all seven day bits. Together with an end hour of 24, a policy without a schedule is
  // open on every day until midnight.
  EXPECT_EQ(lsp.header().update_schedule.days, 127);
  EXPECT_EQ(lsp.header().update_schedule.end_time.hh, 24);
}

TEST(LpcfgModel, IdRingWrapsWithLookupsOnBothSides) {
  struct Row {
    uint32_t min, max, start;
    std::vector<uint32_t> ids;  // ids handed out, in order
  } rows[] = {
      {1, 0xFFFFFFFEu, 0xFFFFFFFDu, {0xFFFFFFFDu, 0xFFFFFFFEu, 1, 2}},
      {3, 0xFFFFFFFEu, 0xFFFFFFFEu, {0xFFFFFFFEu, 3, 4}},
      {1, 0xFFFFFFFFu, 0xFFFFFFFEu, {0xFFFFFFFEu, 0xFFFFFFFFu, 1}},
      {1, 0xFFFFFFFFu, 5, {5, 6, 7}},
  };
  // Each row starts its ring at a chosen id, most of them just below the maximum. In the first,
  // 0xFFFFFFFD and 0xFFFFFFFE use up the range, the next id wraps to the minimum 1, and nextId
  // ends at 3, numerically below firstId.
  for (const Row& row : rows) {
    id_table_t<rule_ipsec_t> t(row.min, row.max);
    // An empty ring has firstId equal to nextId, so both must move together to place the start
    // elsewhere.
    t.firstId = t.nextId = row.start;
    std::vector<rule_ipsec_t*> recs;
    for (uint32_t expected : row.ids) {
      auto* r = new rule_ipsec_t;
      EXPECT_EQ(t.add(r), expected);
      EXPECT_EQ(r->id, expected);
      recs.push_back(r);
    }
    // The lookups wait until every record is added, so ids from before the wrap are searched for
    // while nextId already lies behind it.
    for (size_t i = 0; i < recs.size(); ++i) EXPECT_EQ(t.find(row.ids[i]), recs[i]) << row.ids[i];
    // Ids outside [firstId, nextId) in ring order give null.
    EXPECT_EQ(t.find(t.nextId), nullptr);
    // The id just before the start is the far edge of the free part of the ring: 0xFFFFFFFC in the
    // first row, 4 in the last.
    EXPECT_EQ(t.find(row.start - 1), nullptr);
    EXPECT_EQ(t.find(0), nullptr);
    // clear() does not rewind the ring. firstId catches up with nextId, so an id from before the
    // clear finds nothing instead of some newer record.
    const uint32_t last = t.nextId;
    t.clear();
    EXPECT_EQ(t.firstId, last);
    EXPECT_EQ(t.find(row.ids[0]), nullptr);
  }
  // The IPsec table never hands out 1, 2 or 0xFFFFFFFF; the filter table does hand out 0xFFFFFFFF.
  id_table_t<rule_ipsec_t> ipsec(3, 0xFFFFFFFEu);
  // Only nextId is moved, as just the returned ids are checked here and no lookup follows.
  ipsec.nextId = 0xFFFFFFFEu;
  EXPECT_EQ(ipsec.add(new rule_ipsec_t), 0xFFFFFFFEu);
  EXPECT_EQ(ipsec.add(new rule_ipsec_t), 3u);
}

TEST(LpcfgModel, SeedingContinuesFromTheInstalledPolicy) {
  {
    // The guard lives only in this block, so the lock is released before lsp_seed_ids runs.
    std::unique_lock<LPCFG::lsp_lock_t> g(lsp_installed_lock());
    lsp_installed().isakmp.nextId = 40;
    lsp_installed().ipsec.nextId = 50;
    lsp_installed().filters_.nextId = 0xFFFFFFFFu;
  }
  lsp_t fresh;
  lsp_seed_ids(fresh);
  // Seeding moves firstId as well as nextId, so the new table begins as an empty ring at 40.
  EXPECT_EQ(fresh.isakmp.firstId, 40u);
  EXPECT_EQ(fresh.ipsec.nextId, 50u);
  auto* f1 = new cfg_filter_t("a");
  auto* f2 = new cfg_filter_t("b");
  // The seeded id is the last of the filter range. It is handed out, and the next one wraps to 1,
  // since 0 is not an id.
  EXPECT_EQ(fresh.filters_.add(f1), 0xFFFFFFFFu);
  EXPECT_EQ(fresh.filters_.add(f2), 1u);
  EXPECT_EQ(fresh.findFilter(0xFFFFFFFFu), f1);
  EXPECT_EQ(fresh.findFilter(1), f2);
  EXPECT_EQ(fresh.findFilter(2), nullptr);
  // A reset drops the records but keeps the counter: after 0xFFFFFFFF and 1 were used, nextId
  // stays at 2.
  lsp_reset(fresh);
  EXPECT_EQ(fresh.findFilter(1), nullptr);
  EXPECT_EQ(fresh.filters_.nextId, 2u);
  // The installed policy is shared by the whole test program, so its counters go back to the
  // values a fresh policy has.
  std::unique_lock<LPCFG::lsp_lock_t> g(lsp_installed_lock());
  lsp_installed().isakmp.nextId = 1;
  lsp_installed().ipsec.nextId = 3;
  lsp_installed().filters_.nextId = 1;
}

TEST(LpcfgModel, AlgorithmTable) {
  alg_table_t t;
  alg_t* a = alg_table_add(t, "AES", 0, 0);
  // An entry is identified by its name and both numbers together. Adding the same three again
  // returns the existing entry, while a change in either number makes a new one.
  EXPECT_EQ(alg_table_add(t, "AES", 0, 0), a);
  alg_t* b = alg_table_add(t, "AES", 0, 1);
  alg_t* c = alg_table_add(t, "AES", 1, 0);
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
  alg_t* none = alg_table_add(t, "NONE", 0, 0);
  EXPECT_EQ(none->available, 1);
  EXPECT_EQ(none->algId, 0u);
  // Four entries are three AES variants and NONE; the repeated add left no trace.
  EXPECT_EQ(t.byName.size(), 4u);
  alg_t* sha = alg_table_add(t, "SHA256", 1, 0);
  std::vector<alg_t*> prf, integ;
  // Every hash given yields two derived entries, one named with (KDF) and one with (MAC), and
  // source leads back to the hash.
  alg_table_derive_prf_mac(t, {sha}, prf, integ);
  ASSERT_EQ(prf.size(), 1u);
  EXPECT_EQ(prf[0]->name, "SHA256(KDF)");
  EXPECT_EQ(prf[0]->kind, 2u);
  EXPECT_EQ(prf[0]->source, sha);
  EXPECT_EQ(integ[0]->name, "SHA256(MAC)");
  EXPECT_EQ(integ[0]->kind, 3u);
  // Deriving a second time must find the entries already in the table, so pointers handed out
  // earlier stay the ones in use.
  std::vector<alg_t*> prf2, integ2;
  alg_table_derive_prf_mac(t, {sha}, prf2, integ2);
  EXPECT_EQ(prf2[0], prf[0]);
  // Ids: the key ignores the low 8 bits; entries sharing it form a ring.
  a->algId = 0x00010180;  // key length 0 x 32... 0x80: 0 units
  alg_t* a2 = alg_table_add(t, "AES-X", 0, 0);
  a2->algId = 0x00010108;
  a->available = a2->available = 1;
  alg_table_rebuild_ids(t);
  // 0x000101FF differs from both ids only in the low byte, so it reaches their common ring. Either
  // entry may be its head.
  alg_t* head = lsp_algorithms_find(t, 0x000101FF, 0, 0);
  ASSERT_NE(head, nullptr);
  EXPECT_TRUE(head == a || head == a2);
  // With two members, following sameIdNext twice leads back to the start.
  EXPECT_EQ(head->sameIdNext->sameIdNext, head);
  EXPECT_EQ(lsp_algorithms_find(t, 0x00020100, 0, 0), nullptr);
  EXPECT_EQ(alg_table_find_available(t, 0x00010108, 0, 0), a);  // a's key length is 0: any length matches
  // Only the low byte changes, which the key ignores, so the ids need no rebuild. With a length of
  // its own, a no longer matches everything and the search goes on to a2.
  a->algId = 0x00010110;
  EXPECT_EQ(alg_table_find_available(t, 0x00010108, 0, 0), a2);
  EXPECT_EQ(alg_table_find_available(t, 0x00010184, 0, 0), nullptr);  // 4 x 32 = 128 bits
}

TEST(LpcfgModel, IdentityAndPeerMaps) {
  ident_map_t m;
  rule_isakmp_t r1, r2, r3;
  static const uint8_t alice[] = {'a', 'l', 'i', 'c', 'e'};
  const ident_key_t aliceKey{2, alice, sizeof alice};
  const ident_key_t anyUser{2, nullptr, 0};
  const ident_key_t otherHost{1, alice, sizeof alice};
  EXPECT_EQ(ident_map_find(m, aliceKey), nullptr);
  // A null key registers the entry for every identity that nothing more specific matches.
  ident_map_add(m, nullptr, {&r3, nullptr, nullptr, 0, 1});
  ASSERT_NE(ident_map_find(m, aliceKey), nullptr);
  EXPECT_EQ(ident_map_find(m, aliceKey)->at(0).rule, &r3);
  EXPECT_EQ(ident_map_find(m, aliceKey)->at(0).userSpecific, 1);
  // A key with a type but no data stands for all identities of that type.
  ident_map_add(m, &anyUser, {&r2, nullptr, nullptr, 1, 1});
  ident_map_add(m, &aliceKey, {&r1, nullptr, nullptr, 0, 0});
  // The lookup goes from the exact identity to its type and then to the null key, whatever the
  // order of adding: alice gives r1, bob r2 and the other type r3.
  EXPECT_EQ(ident_map_find(m, aliceKey)->at(0).rule, &r1);
  static const uint8_t bob[] = {'b', 'o', 'b'};
  EXPECT_EQ(ident_map_find(m, {2, bob, 3})->at(0).rule, &r2);
  EXPECT_EQ(ident_map_find(m, otherHost)->at(0).rule, &r3);
  peer_map_t peers;
  // Address 0 is not entered in the map, which is why one key remains after three calls.
  peer_map_add(peers, 0, &r1);
  peer_map_add(peers, 0x0A000001, &r1);
  peer_map_add(peers, 0x0A000001, &r2);
  EXPECT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0x0A000001], (std::vector<rule_isakmp_t*>{&r1, &r2}));
}

TEST(LpcfgModel, InterfaceAliases) {
  lsp_t lsp;
  // The index is the position at which an alias was first seen. Names are compared with their
  // case, so LAN and lan get separate indexes.
  EXPECT_EQ(lpcfg_interface_alias_index(lsp, "LAN"), 0u);
  EXPECT_EQ(lpcfg_interface_alias_index(lsp, "lan"), 1u);
  EXPECT_EQ(lpcfg_interface_alias_index(lsp, "LAN"), 0u);
  EXPECT_EQ(lsp.interfaceAliases(), (std::vector<std::string>{"LAN", "lan"}));
}

namespace {

// Zeros in the last two members mark a plain range, one not written as a subnet.
NetRange R(uint32_t a, uint32_t b) { return {a, b, 0, 0}; }
constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }

}  // namespace

TEST(LpcfgRangeSet, InsertCases) {
  struct Row {
    const char* name;
    NetRangeSet start;
    NetRange insert;
    NetRangeSet expected;
  } rows[] = {
      {"into empty", {}, R(ip(10, 0, 0, 5), ip(10, 0, 0, 9)), {R(ip(10, 0, 0, 5), ip(10, 0, 0, 9))}},
      {"touching stays apart",
       {R(ip(10, 0, 0, 5), ip(10, 0, 0, 9))},
       R(ip(10, 0, 0, 10), ip(10, 0, 0, 20)),
       {R(ip(10, 0, 0, 5), ip(10, 0, 0, 9)), R(ip(10, 0, 0, 10), ip(10, 0, 0, 20))}},
      {"shared end merges",
       {R(ip(10, 0, 0, 5), ip(10, 0, 0, 9))},
       R(ip(10, 0, 0, 9), ip(10, 0, 0, 12)),
       {R(ip(10, 0, 0, 5), ip(10, 0, 0, 12))}},
      {"inside changes nothing",
       {R(ip(10, 0, 0, 0), ip(10, 0, 0, 255))},
       R(ip(10, 0, 0, 7), ip(10, 0, 0, 8)),
       {R(ip(10, 0, 0, 0), ip(10, 0, 0, 255))}},
      {"before everything",
       {R(ip(5, 0, 0, 0), ip(6, 0, 0, 0))},
       R(ip(1, 0, 0, 0), ip(2, 0, 0, 0)),
       {R(ip(1, 0, 0, 0), ip(2, 0, 0, 0)), R(ip(5, 0, 0, 0), ip(6, 0, 0, 0))}},
      {"between",
       {R(ip(1, 0, 0, 0), ip(2, 0, 0, 0)), R(ip(8, 0, 0, 0), ip(9, 0, 0, 0))},
       R(ip(4, 0, 0, 0), ip(5, 0, 0, 0)),
       {R(ip(1, 0, 0, 0), ip(2, 0, 0, 0)), R(ip(4, 0, 0, 0), ip(5, 0, 0, 0)), R(ip(8, 0, 0, 0), ip(9, 0, 0, 0))}},
      {"after the last merged element the rest moves up",
       {R(ip(1, 0, 0, 0), ip(2, 0, 0, 0)), R(ip(3, 0, 0, 0), ip(4, 0, 0, 0)), R(ip(9, 0, 0, 0), ip(9, 0, 0, 9))},
       R(ip(1, 5, 0, 0), ip(3, 5, 0, 0)),
       {R(ip(1, 0, 0, 0), ip(4, 0, 0, 0)), R(ip(9, 0, 0, 0), ip(9, 0, 0, 9))}},
  };
  // The set stays sorted by start, and ranges merge only when they share an address: 5-9 with 9-12
  // becomes 5-12, but 5-9 and 10-20 remain two elements.
  for (const Row& row : rows) {
    NetRangeSet s = row.start;
    netrange_set_insert(s, row.insert);
    EXPECT_EQ(s, row.expected) << row.name;
  }
  // Three elements swallowed: the first keeps its subnet notation.
  NetRangeSet s{{ip(2, 0, 0, 0), ip(3, 0, 0, 0), 1, 0xFF000000},
                R(ip(5, 0, 0, 0), ip(6, 0, 0, 0)),
                R(ip(8, 0, 0, 0), ip(10, 0, 0, 0))};
  netrange_set_insert(s, {ip(1, 0, 0, 0), ip(9, 0, 0, 0), 1, 0xF0000000});
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0], (NetRange{ip(1, 0, 0, 0), ip(10, 0, 0, 0), 1, 0xFF000000}));
}

TEST(LpcfgRangeSet, Full) {
  NetRangeSet s;
  EXPECT_FALSE(netrange_set_is_full(s));
  netrange_set_insert(s, R(0, 0xFFFFFFFEu));
  EXPECT_FALSE(netrange_set_is_full(s));
  // The two elements now cover every address, yet touching ranges stay apart, and only one element
  // spanning the whole space counts as full. The insert from 5 overlaps both and joins them.
  netrange_set_insert(s, R(0xFFFFFFFFu, 0xFFFFFFFFu));
  EXPECT_EQ(s.size(), 2u);
  EXPECT_FALSE(netrange_set_is_full(s));
  netrange_set_insert(s, R(5, 0xFFFFFFFFu));
  EXPECT_TRUE(netrange_set_is_full(s));
  // A default NetRange spans the whole address space.
  EXPECT_TRUE(netrange_set_is_full({NetRange{}}));
}

TEST(LpcfgSelector, CopyAndMove) {
  SelectorRecord a;
  a.ip.push_back(R(1, 2));
  a.protocol = {6, 17};
  a.port.push_back({80, 80});
  a.icmp_type.push_back({3, 3});
  a.icmp_code.push_back({0, 4});
  SelectorRecord copy = a;
  // Changing the copy shows that it holds its own vectors and shares nothing with the source.
  copy.port[0].min_port = 1;
  EXPECT_EQ(a.port[0].min_port, 80);
  SelectorRecord moved = std::move(copy);
  EXPECT_EQ(moved.port[0].min_port, 1);
  EXPECT_TRUE(copy.ip.empty() && copy.protocol.empty() && copy.port.empty() && copy.icmp_type.empty() &&
              copy.icmp_code.empty());
  SelectorRecord target;
  target = std::move(a);
  // After a move the source must equal a default record, so it can be filled again without old
  // entries mixing in.
  EXPECT_TRUE(a == SelectorRecord{});
  EXPECT_EQ(target.protocol, (std::vector<uint8_t>{6, 17}));
}
