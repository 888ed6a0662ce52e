// Algorithm resolution: ids built from the core's name lookup, the derived (KDF) and (MAC) ids, the plug-in query,
// the undefined-algorithm messages and the by-id index.
#include "plugin_db_double.h"

#include <lp_cfg/algs.h>
#include <lp_cfg/installed.h>
#include <lp_cfg/lp_cfg.h>

#include <zp/alg_vocabulary.h>
#include <zp/zp_conf.h>

#include <vt_test/depth.h>

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <tuple>

using namespace LPCFG;
using lpcfg_test::PluginDb;

namespace {

// The policy kind of a vocabulary family.
uint32_t kind_of(uint8_t family) {
  switch (family) {
    case IKE_FAMILY_CIPHER:
      return 0;
    case IKE_FAMILY_HASH:
      return 1;
    case IKE_FAMILY_PRF:
      return 2;
    case IKE_FAMILY_INTEGRITY:
      return 3;
    case IKE_FAMILY_KE:
      return 4;
    default:
      return 5;
  }
}

std::string names(const alg_table_t& t) {
  std::string s;
  for (const alg_t* a : t.byName) s += a->name + (a->available ? "+" : "-") + " ";
  return s;
}

}  // namespace

// Every name of the vocabulary resolves to its own id (with the key-length byte the name gives) and the core offers
// it at user level, compression apart; no kernel plug-in exists yet. The integrity rows with a 20-byte ICV have no
// ICV class.
TEST(LpcfgAlgs, EveryVocabularyNameResolvesToItsId) {
  for (const IkeAlgRow& row : kIkeAlgTable) {
    if (row.id == 1) continue;
    for (uint32_t location : {0u, 1u}) {
      alg_t a;
      a.name = row.name;
      a.kind = kind_of(row.family);
      a.location = location;
      const bool ok = alg_resolve_by_name(a);
      if (row.family == IKE_FAMILY_INTEGRITY && ike_alg_class(row.id) == 4) {
        EXPECT_FALSE(ok) << row.name;
        EXPECT_FALSE(a.available);
        continue;
      }
      uint32_t expected = row.id;
      if (row.family == IKE_FAMILY_CIPHER && row.fixed) expected = (row.id & ~0xFFu) | row.key_lengths[0];
      EXPECT_EQ(a.algId, expected) << row.name;
      // Kernel level: only the plug-in configuration's built-ins while no kernel plug-in is installed.
      const bool builtin =
          std::string(row.name) == "NULL" || std::string(row.name) == "DEFLATE" || std::string(row.name) == "LZS";
      const bool offered = location == 0 ? row.family != IKE_FAMILY_COMPRESSION : builtin;
      EXPECT_EQ(ok, offered) << row.name << " location " << location;
      EXPECT_EQ(a.available, offered ? 1 : 0) << row.name;
      if (offered && location == 1) {
        EXPECT_EQ(a.providerName, row.name);
        EXPECT_EQ(a.pluginValue, 0u) << row.name;
      } else if (offered) {
        // The core names the algorithm it offers; a PRF and an integrity transform of the same output length
        // are one algorithm to it.
        const IkeAlgRow* offered_row = ike_alg_find_name(a.providerName.c_str());
        ASSERT_NE(offered_row, nullptr) << row.name << " offered as " << a.providerName;
        EXPECT_EQ(ike_alg_type(offered_row->id), ike_alg_type(row.id)) << row.name;
        EXPECT_EQ(ike_alg_mode(offered_row->id), ike_alg_mode(row.id)) << row.name;
        EXPECT_EQ(a.pluginValue, offered_row->id);
      }
    }
  }
  // Key lengths of the variable ciphers come from the name; 256 bits is 32 bytes, below 128, so no unit bit.
  struct {
    const char* name;
    uint32_t id;
  } keyed[] = {{"AES-CBC-128", 0x02002F10}, {"AES-CBC-192", 0x02002F18}, {"AES-GCM128-256", 0x64002F20}};
  for (const auto& k : keyed) {
    alg_t a;
    a.name = k.name;
    EXPECT_TRUE(alg_resolve_by_name(a)) << k.name;
    EXPECT_EQ(a.algId, k.id) << k.name;
  }
  alg_t unknown;
  unknown.name = "AES-CBC-512";
  EXPECT_FALSE(alg_resolve_by_name(unknown));
  EXPECT_EQ(unknown.algId, 0u);
}

TEST(LpcfgAlgs, DerivedIdsFollowTheTable) {
  struct {
    uint32_t source, kdf, mac;
  } rows[] = {
      {0x01001200, 0x07001200, 0x47001200},
      {0x01001400, 0x07001400, 0x47001400},
      {0x01003200, 0x07003200, 0x47003200},
      {0x01005000, 0x07005000, 0x67005000},
      {0x01005100, 0x07005100, 0xA7005100},
      {0x01005200, 0x07005200, 0xC7005200},
      {0x01013200, 0x07013200, 0x67013200},
      {0x01013300, 0x07013300, 0xC7013300},
      {0x01005400, 0, 0},
      {0x01004000, 0, 0},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(alg_derived_id(r.source, 2), r.kdf) << std::hex << r.source;
    EXPECT_EQ(alg_derived_id(r.source, 3), r.mac) << std::hex << r.source;
    // The derived ids are the vocabulary's PRF and integrity ids of that hash.
    if (r.kdf) {
      EXPECT_NE(ike_alg_find(IKE_FAMILY_PRF, r.kdf), nullptr) << std::hex << r.kdf;
      EXPECT_NE(ike_alg_find(IKE_FAMILY_INTEGRITY, r.mac), nullptr) << std::hex << r.mac;
    }
  }
}

TEST(LpcfgAlgs, Descriptions) {
  struct {
    const char* name;
    uint32_t kind, location;
    const char* text;
  } rows[] = {
      {"X", 0, 0, "X(user,cipher)"}, {"H", 1, 1, "H(kernel,hash)"},   {"H(KDF)", 2, 0, "H(KDF)(user,kdf)"},
      {"M", 3, 1, "M(kernel,mac)"},  {"G", 4, 0, "G(user,genkey)"},   {"C", 5, 0, "C(user,compression)"},
      {"Q", 9, 0, "Q(user,)"},       {"K", 0, 7, "K(kernel,cipher)"},
  };
  for (const auto& r : rows) {
    alg_t a;
    a.name = r.name;
    a.kind = r.kind;
    a.location = r.location;
    std::string out = "<";
    alg_describe(a, out);
    EXPECT_EQ(out, std::string("<") + r.text);
  }
}

// Resolution of a whole table: the undefined list in by-name order (location, kind, name), "NONE" never listed,
// the derived entries after the others, and the all-defined message only after something was missing.
TEST(LpcfgAlgs, TableResolutionMessagesAndPluginChanges) {
  PluginDb db;
  db.addKernel(0x67005000, 64);
  alg_table_t t;
  alg_table_add(t, "AES-CBC-256", 0, 0);
  alg_table_add(t, "X", 0, 0);
  alg_table_add(t, "NONE", 3, 0);
  alg_t* hash = alg_table_add(t, "SHA2.256", 1, 0);
  alg_t* gost = alg_table_add(t, "GOST3411.94", 1, 0);
  std::vector<alg_t*> prf, integrity;
  alg_table_derive_prf_mac(t, {hash, gost}, prf, integrity);
  alg_t* kmac = alg_table_add(t, "SHA2.256-HMAC128", 3, 1);
  alg_table_add(t, "SHA1-HMAC160", 3, 0);  // a 20-byte ICV has no class

  alg_resolve_result_t r = alg_table_resolve(t, LPLOG_ALGS_UNDEFINED, kNoAlgMessage, nullptr);
  EXPECT_EQ(r.undefined, "X(user,cipher), SHA1-HMAC160(user,mac)") << names(t);
  EXPECT_EQ(r.message, LPLOG_ALGS_UNDEFINED);
  EXPECT_EQ(prf[0]->algId, 0x07005000u);
  EXPECT_EQ(integrity[0]->algId, 0x67005000u);
  EXPECT_EQ(prf[1]->algId, 0x07003200u);
  EXPECT_EQ(integrity[1]->algId, 0x47003200u);
  for (alg_t* a : {prf[0], prf[1], integrity[0], integrity[1], kmac}) EXPECT_TRUE(a->available) << a->name;
  EXPECT_EQ(kmac->providerName, "kernel-double");
  EXPECT_EQ(kmac->pluginValue, 0x4B000050u);
  EXPECT_EQ(kmac->pluginFlags, 7u);

  // Only derived and well-formed entries left undefined: a table of entries that all resolve.
  alg_table_t good;
  alg_table_add(good, "AES-CBC-256", 0, 0);
  alg_table_add(good, "NONE", 4, 0);
  alg_table_add(good, "SHA2.256-HMAC128", 3, 1);
  r = alg_table_resolve(good, LPLOG_ALGS_UNDEFINED, kNoAlgMessage, nullptr);
  EXPECT_EQ(r.message, kNoAlgMessage);
  EXPECT_EQ(r.undefined, "");

  // The kernel plug-in goes: 629 with the kernel mac; it comes back: 631; nothing changed: no message.
  db.setKernelPluginEnabled(false);
  r = alg_table_resolve(good, LPLOG_ALGS_CHANGED_UNDEFINED, LPLOG_ALGS_CHANGED_DEFINED, nullptr);
  EXPECT_EQ(r.message, LPLOG_ALGS_CHANGED_UNDEFINED);
  EXPECT_EQ(r.undefined, "SHA2.256-HMAC128(kernel,mac)");
  db.setKernelPluginEnabled(true);
  r = alg_table_resolve(good, LPLOG_ALGS_CHANGED_UNDEFINED, LPLOG_ALGS_CHANGED_DEFINED, nullptr);
  EXPECT_EQ(r.message, LPLOG_ALGS_CHANGED_DEFINED);
  EXPECT_EQ(r.undefined, "");
  r = alg_table_resolve(good, LPLOG_ALGS_CHANGED_UNDEFINED, LPLOG_ALGS_CHANGED_DEFINED, nullptr);
  EXPECT_EQ(r.message, kNoAlgMessage);

  // A hash the plug-ins drop keeps its id, so its derived entries are still asked for; a KDF dropped alone goes
  // alone (its MAC is another record to the plug-ins).
  db.disable(0x01005000, 3, false);
  r = alg_table_resolve(t, LPLOG_ALGS_CHANGED_UNDEFINED, LPLOG_ALGS_CHANGED_DEFINED, nullptr);
  EXPECT_EQ(r.undefined, "X(user,cipher), SHA2.256(user,hash), SHA1-HMAC160(user,mac)");
  EXPECT_TRUE(prf[0]->available);
  db.enable(0x01005000, 3, false);
  db.disable(0x07005000, 5, false);
  r = alg_table_resolve(t, LPLOG_ALGS_CHANGED_UNDEFINED, LPLOG_ALGS_CHANGED_DEFINED, nullptr);
  EXPECT_EQ(r.undefined, "X(user,cipher), SHA1-HMAC160(user,mac), SHA2.256(KDF)(user,kdf)");
  EXPECT_TRUE(integrity[0]->available);
  EXPECT_FALSE(prf[0]->available);
  EXPECT_EQ(prf[0]->algId, 0x07005000u);  // the id stays; only the plug-in answer changed
}

// Entries that differ only in the key-length byte are one by-id member with a ring in by-name order; entries
// without an id are not indexed.
// Derived entries of a hash the core does not know are never asked for: their id stays 0 and they are listed.
TEST(LpcfgAlgs, DerivedEntriesOfAnUnknownHash) {
  PluginDb db;
  alg_table_t t;
  alg_t* hash = alg_table_add(t, "WHIRLPOOL", 1, 0);
  std::vector<alg_t*> prf, integrity;
  alg_table_derive_prf_mac(t, {hash}, prf, integrity);
  const alg_resolve_result_t r = alg_table_resolve(t, LPLOG_ALGS_UNDEFINED, kNoAlgMessage, nullptr);
  EXPECT_EQ(r.undefined, "WHIRLPOOL(user,hash), WHIRLPOOL(KDF)(user,kdf), WHIRLPOOL(MAC)(user,mac)");
  EXPECT_EQ(prf[0]->algId, 0u);
  EXPECT_EQ(integrity[0]->algId, 0u);
  EXPECT_EQ(db.queries(), 0u);
  EXPECT_TRUE(t.byId.empty());
}

TEST(LpcfgAlgs, ByIdRingsAfterResolution) {
  alg_table_t t;
  alg_t* a256 = alg_table_add(t, "AES-CBC-256", 0, 0);
  alg_t* a128 = alg_table_add(t, "AES-CBC-128", 0, 0);
  alg_t* a192 = alg_table_add(t, "AES-CBC-192", 0, 0);
  alg_t* ctr = alg_table_add(t, "AES-CTR-128", 0, 0);
  alg_t* x = alg_table_add(t, "X", 0, 0);
  alg_table_resolve(t, kNoAlgMessage, kNoAlgMessage, nullptr);
  EXPECT_EQ(t.byId.size(), 2u);
  alg_t* head = lsp_algorithms_find(t, 0x02002F00, 0, 0);
  ASSERT_EQ(head, a128);
  EXPECT_EQ(head->sameIdNext, a192);
  EXPECT_EQ(a192->sameIdNext, a256);
  EXPECT_EQ(a256->sameIdNext, a128);
  EXPECT_EQ(a128->sameIdPrev, a256);
  EXPECT_EQ(lsp_algorithms_find(t, 0x03002F20, 0, 0), ctr);
  EXPECT_EQ(ctr->sameIdNext, ctr);
  EXPECT_EQ(x->sameIdNext, x);
  EXPECT_EQ(lsp_algorithms_find(t, 0x02002F00, 0, 1), nullptr);
  EXPECT_EQ(alg_table_find_available(t, 0x02002F18, 0, 0), a192);
}

TEST(LpcfgAlgs, ReplaceTakesTheOtherTable) {
  alg_table_t t, other;
  alg_table_add(t, "AES-CBC-256", 0, 0);
  alg_t* kept = alg_table_add(other, "DH-MODP-2048", 4, 0);
  alg_table_add(other, "DEFLATE", 5, 0);
  const alg_resolve_result_t r = alg_table_replace(t, other, 628, nullptr);
  EXPECT_TRUE(other.byName.empty());
  ASSERT_EQ(t.byName.size(), 2u);
  EXPECT_EQ(*t.byName.begin(), kept);
  EXPECT_TRUE(kept->available);
  EXPECT_EQ(r.message, 628);
  EXPECT_EQ(r.undefined, "DEFLATE(user,compression)");
}

// The daemon's plug-in query with no plug-in loaded: no MAC at kernel level, requests for nothing refused,
// truncations told apart by the core.
TEST(LpcfgAlgs, PluginQueryOfTheCore) {
  ZPAlgRecord r{};
  r.Id = 0x50;
  r.Type = 64;
  r.Mode = 7;
  r.OutputLength = 16;
  EXPECT_EQ(ZP_Conf_GetAlg(0, r, 0, 0), 1);
  EXPECT_STREQ(r.Name, "SHA2.256-HMAC128");
  r.OutputLength = 32;
  EXPECT_EQ(ZP_Conf_GetAlg(0, r, 0, 0), 1);
  EXPECT_STREQ(r.Name, "SHA2.256-HMAC");
  EXPECT_EQ(ZP_Conf_GetAlg(0, r, 0, kZpConfKernel), 12);
  r.OutputLength = 20;
  EXPECT_EQ(ZP_Conf_GetAlg(0, r, 0, 0), 12);
  ZPAlgRecord none{};
  EXPECT_EQ(ZP_Conf_GetAlg(0, none, 0, 0), 10);
  ZPAlgRecord aes{};
  aes.Id = 0x2F;
  aes.Type = 1;
  aes.Mode = 2;
  aes.KeyLength = 20;
  EXPECT_EQ(ZP_Conf_GetAlg(0, aes, 0, 0), 12);
  aes.KeyLength = 24;
  EXPECT_EQ(ZP_Conf_GetAlg(0, aes, 0, 0), 1);
  aes.Type = 65;  // no combined mode in CBC
  EXPECT_EQ(ZP_Conf_GetAlg(0, aes, 0, 0), 12);
}

// Random tables of vocabulary names (with key lengths, unknown names, both locations, hashes with derived entries)
// against a kernel plug-in offering a random part of them: the undefined list, the by-id members and their rings,
// and the lookup of available entries agree with a plain scan of the table.
TEST(LpcfgAlgs, RandomTablesAgreeWithAScan) {
  std::mt19937 rng(20261214);
  std::vector<std::pair<std::string, uint32_t>> names;  // name, kind
  for (const IkeAlgRow& row : kIkeAlgTable) {
    names.emplace_back(row.name, kind_of(row.family));
    if (row.family == IKE_FAMILY_CIPHER && !row.fixed)
      for (const char* bits : {"-128", "-192", "-256"}) names.emplace_back(std::string(row.name) + bits, 0);
  }
  names.emplace_back("UNKNOWN-1", 0);
  names.emplace_back("UNKNOWN-2", 3);
  const size_t cases = vt_test::cases(2000, 50);
  for (size_t c = 0; c < cases; ++c) {
    PluginDb db;
    alg_table_t t;
    std::vector<alg_t*> hashes;
    const size_t n = 1 + rng() % 24;
    for (size_t i = 0; i < n; ++i) {
      const auto& [name, kind] = names[rng() % names.size()];
      alg_t* a = alg_table_add(t, name, kind, rng() % 3 == 0 ? 1 : 0);
      if (kind == 1 && a->location == 0) hashes.push_back(a);
      if (a->location == 1 && rng() % 2) {
        alg_t probe;
        probe.name = name;
        probe.kind = kind;
        if (alg_resolve_by_name(probe)) db.addKernel(probe.algId, alg_usage_code(probe));
      }
    }
    std::vector<alg_t*> prf, integrity;
    alg_table_derive_prf_mac(t, hashes, prf, integrity);
    const alg_resolve_result_t r = alg_table_resolve(t, 627, kNoAlgMessage, nullptr);

    std::string undefined;
    for (int derived = 0; derived < 2; ++derived)
      for (const alg_t* a : t.byName) {
        if ((a->source != nullptr) != (derived == 1) || a->available) continue;
        if (!undefined.empty()) undefined += ", ";
        alg_describe(*a, undefined);
      }
    ASSERT_EQ(r.undefined, undefined);
    ASSERT_EQ(r.message, undefined.empty() ? kNoAlgMessage : 627);

    using group_key = std::tuple<uint32_t, uint32_t, uint32_t>;
    std::map<group_key, std::vector<const alg_t*>> groups;
    for (const alg_t* a : t.byName) {
      if (a->name == "NONE") {
        ASSERT_TRUE(a->available);
      }
      if (a->algId != 0) {
        groups[{a->location, a->kind, a->algId & ~0xFFu}].push_back(a);
      } else {
        ASSERT_TRUE(a->sameIdNext == a && a->sameIdPrev == a) << a->name;
      }
    }
    ASSERT_EQ(t.byId.size(), groups.size());
    for (const auto& [key, members] : groups) {
      const alg_t* head = lsp_algorithms_find(t, std::get<2>(key), std::get<1>(key), std::get<0>(key));
      ASSERT_EQ(head, members.front());
      const alg_t* m = head;
      for (const alg_t* expected : members) {
        ASSERT_EQ(m, expected);
        ASSERT_EQ(m->sameIdNext->sameIdPrev, m);
        m = m->sameIdNext;
      }
      ASSERT_EQ(m, head);
      // The available entry of each key length, by a scan in by-name order.
      for (const alg_t* a : members) {
        const alg_t* want = nullptr;
        for (const alg_t* b : t.byName) {
          if (b->location != a->location || b->kind != a->kind || !b->available) continue;
          if ((b->algId & 0xFFFFFF00u & ~0xE0000000u) != (a->algId & 0xFFFFFF00u & ~0xE0000000u)) continue;
          if (ike_alg_keylen(b->algId) != 0 && ike_alg_keylen(b->algId) != ike_alg_keylen(a->algId)) continue;
          want = b;
          break;
        }
        ASSERT_EQ(alg_table_find_available(t, a->algId, a->kind, a->location), want) << a->name;
      }
    }
  }
}
