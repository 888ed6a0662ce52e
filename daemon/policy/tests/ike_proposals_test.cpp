// Algorithm matching, IKE SA ratings and proposals, Child SA proposals and ratings against installed policies.
#include "ike_test_util.h"
#include "log_watch.h"
#include "test_util.h"

#include <ike/alg_vocab.h>
#include <optstore/groups.h>
#include <optstore/listener.h>
#include <policy/ike_proposals.h>

#include <vt_test/depth.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace LPCFG;
using namespace ike_policy_test;

namespace {

// Ids of the vocabulary (AES with its key length in bytes).
constexpr uint32_t kAesCbc = 0x02002F00;
// The low byte is left at zero so that tests can OR a key length into it. Matching compares bits 8
// to 28, so of the leading 0x64 it sees 0x04 against the 0x02 of CBC, which keeps the two modes
// apart.
constexpr uint32_t kAesGcm = 0x64002F00;
constexpr uint32_t kModp2048 = 0x01006300;
constexpr uint32_t kModp3072 = 0x01006400;
constexpr uint32_t kEcp256 = 0x01007400;
constexpr uint32_t kPrfSha256 = 0x07005000;
// Differs from kPrfSha256 in the top three bits alone, which matching ignores. An entry with
// either id therefore takes the other one as well, and the random test below meets such pairs.
constexpr uint32_t kHmacSha256 = 0x67005000;

// Builds a list entry by hand, without an installed policy. The lists store pointers to entries,
// so the returned object has to be kept in a variable that outlives the list using it.
alg_t entry(uint32_t id, bool active = true) {
  alg_t a;
  a.algId = id;
  a.available = active ? 1 : 0;
  a.name = "e" + hex(id);
  return a;
}

// Switches verbose logging on for one scope. The destructor runs even when an ASSERT leaves the
// test early, so later tests don't inherit the flag. It sets the flag to false instead of
// restoring the earlier value, so nested use would end verbose mode at the inner scope.
struct Verbose {
  Verbose() { ZOZIDUV::server.LOG.VERBOSE_MODE_ON.set(true); }
  ~Verbose() { ZOZIDUV::server.LOG.VERBOSE_MODE_ON.set(false); }
};

}  // namespace

// Each row sets one entry against one proposed id. A low byte with bit 7 set counts units of 32 in
// its other seven bits: 0x84 gives 4 * 32 = 128, while 0x88 gives 256, which no longer fits 8
// bits.
TEST(IkeAlgMatch, EntryAgainstProposedIds) {
  struct {
    uint32_t entry;
    bool active;
    uint32_t proposed;
    bool fits;
  } rows[] = {
      {kAesCbc | 16, true, kAesCbc | 16, true},
      {kAesCbc | 16, false, kAesCbc | 16, false},                          // inactive entries never match
      {kAesCbc | 16, true, kAesCbc | 32, false},                           // another key length
      {kAesCbc, true, kAesCbc | 32, true},                                 // no key length: any
      {kAesCbc, true, kAesCbc | 0x84, true},                               // 4 units of 32 bits
      {kAesCbc | 16, true, kAesGcm | 16, false},                           // another mode
      {kHmacSha256, true, (kHmacSha256 & 0x1FFFFFFF) | (5u << 29), true},  // the ICV class is not compared
      {kHmacSha256, true, 0x67005100, false},                              // another algorithm
      {kAesCbc | 0x84, true, kAesCbc | 0x84, true},                        // units of 32: 128 bytes as 8 bits
      {kAesCbc | 0x88, true, kAesCbc | 0x00, true},                        // 256 cut to 8 bits is 0, so it takes any
  };
  for (const auto& r : rows) {
    const alg_t a = entry(r.entry, r.active);
    // The entry is the first argument and the proposed id the second, and the two are not
    // interchangeable: an entry without a key length takes any length, but a proposal without one
    // is not a wildcard against an entry that has one.
    EXPECT_EQ(lp_alg_entry_matches(a, r.proposed), r.fits) << hex(r.entry) << " vs " << hex(r.proposed);
  }
  // The first entry would fit exactly but is inactive, and the third fits exactly but comes later.
  // A search that preferred an exact key length to list order would return the third and fail
  // here.
  alg_t first = entry(kAesCbc | 32, false), second = entry(kAesCbc), third = entry(kAesCbc | 32);
  alg_list_t list;
  list.algs = {&first, &second, &third};
  // Receives the address of the entry itself, so the check below compares pointers and not ids.
  const alg_t* found = nullptr;
  EXPECT_TRUE(lp_alg_list_contains(list, kAesCbc | 32, &found));
  EXPECT_EQ(found, &second);  // the first active match in list order
  EXPECT_FALSE(lp_alg_list_contains(list, kAesGcm | 32));
}

namespace {

// A section built in code: cipher AES-CBC (any key length, traffic limit 1000), PRF, KE and, per row, an integrity
// and an AKE1 list.
struct Section {
  // The lists in p point at the entries of this same object. A copied Section would still point
  // into the one it was copied from, so the tests construct a new one in place for each case.
  alg_t cipher = entry(kAesCbc);
  alg_t prf = entry(kPrfSha256);
  alg_t hmac = entry(kHmacSha256);
  alg_t modp = entry(kModp2048);
  alg_t ecp = entry(kEcp256);
  // Id 0 is what a proposal without an additional key exchange carries. Putting this entry in an
  // AKE list is how the list allows leaving that exchange out.
  alg_t none = entry(0);
  params_ike_t p;
  Section() {
    // Replaces the generated name because the log text checked in LifetimesOfTheFittingSection
    // quotes the cipher by name.
    cipher.name = "AES-CBC";
    // Integrity and the AKE lists stay empty here. Those two kinds have their own rules for an
    // empty list, while an empty KE list makes the section unusable.
    p.cipher.algs = {&cipher};
    p.prf.algs = {&prf};
    p.group.algs = {&modp};
  }
};

}  // namespace

// The first row fits, and the others vary the proposal or the lists around it, so that a wrong
// result points at one rule. Integrity has two special ids: 0 means it was not stated and is not
// checked, while 1 is an explicit NONE and needs an empty list.
TEST(IkeAlgMatch, ParamsIkeSections) {
  const uint32_t noAke[7] = {};
  struct {
    const char* what;
    bool integrityList;
    int ake1List;  // 0 empty, 1 {ECP-256}, 2 {ECP-256, id 0}
    uint32_t cipher, prf, integrity, ke, ake1;
    bool fits;
  } rows[] = {
      {"all fit", true, 0, kAesCbc | 16, kPrfSha256, kHmacSha256, kModp2048, 0, true},
      {"cipher", true, 0, kAesGcm | 16, kPrfSha256, kHmacSha256, kModp2048, 0, false},
      {"prf", true, 0, kAesCbc | 16, 0x07005100, kHmacSha256, kModp2048, 0, false},
      {"ke", true, 0, kAesCbc | 16, kPrfSha256, kHmacSha256, kModp3072, 0, false},
      {"integrity 0 passes", true, 0, kAesCbc | 16, kPrfSha256, 0, kModp2048, 0, true},
      {"integrity NONE against a list", true, 0, kAesCbc | 16, kPrfSha256, 1, kModp2048, 0, false},
      {"integrity NONE, no list", false, 0, kAesCbc | 16, kPrfSha256, 1, kModp2048, 0, true},
      {"integrity HMAC, no list", false, 0, kAesCbc | 16, kPrfSha256, kHmacSha256, kModp2048, 0, false},
      {"empty ake1 list takes any", true, 0, kAesCbc | 16, kPrfSha256, kHmacSha256, kModp2048, kEcp256, true},
      {"ake1 in its list", true, 1, kAesCbc | 16, kPrfSha256, kHmacSha256, kModp2048, kEcp256, true},
      {"ake1 0 against a list", true, 1, kAesCbc | 16, kPrfSha256, kHmacSha256, kModp2048, 0, false},
      {"ake1 0 with an entry of id 0", true, 2, kAesCbc | 16, kPrfSha256, kHmacSha256, kModp2048, 0, true},
  };
  for (const auto& r : rows) {
    Section s;
    if (r.integrityList) s.p.integrity.algs = {&s.hmac};
    if (r.ake1List >= 1) s.p.ake[0].algs = {&s.ecp};
    if (r.ake1List == 2) s.p.ake[0].algs.push_back(&s.none);
    // Sets AKE1 and leaves the other six at 0. Their lists are empty, and an empty AKE list is not
    // compared at all, so they cannot decide a row.
    uint32_t ake[7] = {r.ake1};
    EXPECT_EQ(lp_params_ike_matches(s.p, r.cipher, r.prf, r.integrity, r.ke, ake, nullptr, nullptr), r.fits) << r.what;
  }
  // An empty KE list fits nothing.
  Section s;
  // Everything else in this proposal fits, integrity 0 included, so the cleared list is the sole
  // reason for the refusal.
  s.p.group.algs.clear();
  EXPECT_FALSE(lp_params_ike_matches(s.p, kAesCbc | 16, kPrfSha256, 0, kModp2048, noAke, nullptr, nullptr));
}

// The section's lifetime, the requested one and the cipher's traffic limit are combined by taking
// the smallest value that is not 0, since 0 means no limit was given. Section 500 with 900
// requested gives 500, and section 2000 with a cipher limit of 1000 gives 1000. Message 412
// appears just where the cipher's limit decides the result; in the last row 500 is already below
// 1000, so nothing is logged.
TEST(IkeAlgMatch, LifetimesOfTheFittingSection) {
  const uint32_t ake[7] = {};
  struct {
    uint32_t expiryTime, expiryTraffic;
    uint32_t requestedSeconds;
    uint64_t requestedTraffic;
    uint64_t cipherLimit;
    uint32_t seconds;
    uint64_t traffic;
    bool message;
  } rows[] = {
      {3600, 0, 0, 0, 0, 3600, 0, false},
      {3600, 500, 1800, 900, 0, 1800, 500, false},
      {0, 0, 1800, 900, 0, 1800, 900, false},
      {0, 0, 0, 0, 1000, 0, 1000, true},  // no traffic anywhere: the cipher's limit
      {0, 2000, 0, 0, 1000, 0, 1000, true},
      {0, 500, 0, 0, 1000, 0, 500, false},
  };
  for (const auto& r : rows) {
    Section s;
    s.p.expiry_time = r.expiryTime;
    s.p.expiry_traffic = r.expiryTraffic;
    // The plug-in's value is read as a traffic limit in kbytes and its flags as the limit on
    // exchanges, which is why exchangeLimit has to come out as 7 in each row, whatever the
    // lifetimes are.
    s.cipher.pluginValue = r.cipherLimit;
    s.cipher.pluginFlags = 7;
    IkeSaTransform x;
    x.requestedSeconds = r.requestedSeconds;
    x.requestedTraffic = r.requestedTraffic;
    // One watch per row, so that message 412 of the two rows expecting it is not counted for the
    // last row, which expects none.
    policy_test::LogWatch log;
    // The transform is both input and output here: the requested values are read from it, and the
    // agreed lifetimes and exchange limit are written back when the section fits.
    ASSERT_TRUE(lp_params_ike_matches(s.p, kAesCbc | 16, kPrfSha256, 0, kModp2048, ake, &x, nullptr));
    EXPECT_EQ(x.lifeSeconds, r.seconds);
    EXPECT_EQ(x.lifeTraffic, r.traffic);
    EXPECT_EQ(x.exchangeLimit, 7u);
    EXPECT_EQ(log.has(412), r.message);
    if (r.message) {
      EXPECT_NE(log.text(412).find("IKE expire traffic: 1000 kbytes was set out of cipher alg: AES-CBC"),
                std::string::npos)
          << log.text(412);
    }
  }
}

// The built-in provider hands its algorithm id back where a plug-in gives a traffic limit: no limit.
TEST(IkeAlgMatch, ProviderIdIsNoTrafficLimit) {
  alg_t a = entry(kAesCbc | 16);
  a.pluginValue = kAesCbc | 16;
  EXPECT_EQ(lp_alg_traffic_limit(a), 0u);
  // The id without its key length is recognised as well, although it is not equal to the entry's
  // own id. Without this rule 0x02002F00 would be taken for a huge but valid number of kbytes.
  a.pluginValue = kAesCbc;
  EXPECT_EQ(lp_alg_traffic_limit(a), 0u);
  a.pluginValue = 1000;
  EXPECT_EQ(lp_alg_traffic_limit(a), 1000u);
}

// Random sections and proposals against a plain restatement of the rules.
TEST(IkeAlgMatch, RandomSectionsAgreeWithTheRules) {
  // The constant seed makes a run repeatable with the same build, so the case number printed on a
  // failure can be used to find that case again.
  std::mt19937 rng(29);
  // A small pool makes matches frequent. It holds ids that differ in key length alone, the NONE
  // value 1 and the id 0, so the special rules for integrity and AKE come up in ordinary cases.
  const uint32_t pool[] = {kAesCbc, kAesCbc | 16, kAesCbc | 32, kAesGcm | 16, kPrfSha256, 0x07005100, kHmacSha256,
                           1,       kModp2048,    kModp3072,    kEcp256,      0};
  auto pick = [&] { return pool[rng() % (sizeof pool / sizeof pool[0])]; };
  // Restates the entry rule without using the code under test. It returns false for an empty list,
  // so the callers below have to treat the lists that may be empty separately.
  auto reference = [](const alg_list_t& l, uint32_t id) {
    for (const alg_t* a : l.algs) {
      // Bit 7 selects units of 32, otherwise the low seven bits are the length itself. No id in
      // the pool has bit 7 set, so that half of the rule is exercised by the table in
      // EntryAgainstProposedIds.
      const uint32_t ek = (a->algId & 0x80) ? (a->algId & 0x7F) * 32 : a->algId & 0x7F;
      const uint32_t xk = (id & 0x80) ? (id & 0x7F) * 32 : id & 0x7F;
      // The shift drops the key length and the mask drops the top three bits. As an example, entry
      // 0 takes the proposed id 1, because the algorithm bits agree and the entry names no length,
      // while entry 1 refuses the proposed id 0.
      if (a->available && (a->algId >> 8 & 0x1FFFFF) == (id >> 8 & 0x1FFFFF) &&
          (uint8_t(ek) == 0 || uint8_t(ek) == uint8_t(xk)))
        return true;
    }
    return false;
  };
  const int n = vt_test::cases(20000);
  for (int i = 0; i < n; ++i) {
    // Sized in advance because the lists keep pointers to its elements, and a vector that grew
    // would move them. With at most two entries per list the store does not run out.
    std::vector<alg_t> store(40);
    size_t used = 0;
    params_ike_t p;
    auto fill = [&](alg_list_t& l) {
      // Gives 0, 1 or 2 entries, so empty lists are common enough to test the rules that depend on
      // them.
      const int k = static_cast<int>(rng() % 3);
      for (int j = 0; j < k && used < store.size(); ++j) {
        // About one entry in five is inactive and must be passed over even when its id fits.
        store[used] = entry(pick(), rng() % 5 != 0);
        l.algs.push_back(&store[used++]);
      }
    };
    fill(p.cipher);
    fill(p.prf);
    fill(p.integrity);
    fill(p.group);
    for (alg_list_t& l : p.ake) fill(l);
    uint32_t ake[7];
    // Half of the values are forced to 0, the usual case of a proposal without additional key
    // exchanges.
    for (uint32_t& v : ake) v = rng() % 2 ? 0 : pick();
    const uint32_t c = pick(), f = pick(), g = rng() % 3 ? pick() : 0, k = pick();
    // Cipher, PRF and KE are all required: an empty list for any of them refuses the section.
    bool want = reference(p.cipher, c) && reference(p.prf, f) && !p.group.algs.empty() && reference(p.group, k);
    // Integrity 0 skips the check. Otherwise an empty list accepts just the id 1, while a filled
    // list has to contain the proposed id.
    if (g != 0) want = want && (p.integrity.algs.empty() ? g == 1 : reference(p.integrity, g));
    for (int a = 0; a < 7; ++a)
      if (!p.ake[a].algs.empty()) want = want && reference(p.ake[a], ake[a]);
    // Stops at the first disagreement, since one wrong rule would otherwise report thousands of
    // cases.
    ASSERT_EQ(lp_params_ike_matches(p, c, f, g, k, ake, nullptr, nullptr), want) << "case " << i;
  }
}

namespace {

// One IKE rule with three sections (the first lists a cipher after ACCEPT, the second has an inactive PRF once the
// test switches it off, the third no PRF at all), and IPsec rules for the Child SA cases.
const char* const kPolicy = R"(
filter f1 ( peer = netobj( ip = 10.1.0.1 ) rules = ( rBundles ) )
filter f2 ( peer = netobj( ip = 10.1.0.2 ) rules = ( rInherit ) )
filter f3 ( peer = netobj( ip = 10.1.0.3 ) rules = ( rPlain ) )
filter f4 ( peer = netobj( ip = 10.1.0.4 ) rules = ( rNoTunnel ) )
rule_ipsec rBundles ( keyman = ikeA tunnel = tunnel( remote = netip( ip = 203.0.113.1 ) )
  group = DH-MODP-2048 pfs = params_pfs( ke = ECDH-ECP-256 )
  bundles = ( proto_esp( transforms = params_esp( cipher = AES-CBC-128 integrity = SHA2.256-HMAC128 ) ) ),
            ( proto_ah( transforms = params_ah( integrity = SHA2.256-HMAC128 ) ),
              proto_esp( transforms = params_esp( cipher = AES-CBC-256 integrity = SHA2.256-HMAC128 ) ) ),
            ( proto_esp( transforms = params_esp( cipher = AES-GCM128-256 ) ) ) )
rule_ipsec rInherit ( keyman = ikeA tunnel = tunnel( remote = netip( ip = 203.0.113.1 ) )
  group = DH-MODP-3072 pfs = INHERITED
  bundles = ( proto_esp( transforms = params_esp( cipher = AES-CBC-128 integrity = SHA2.256-HMAC128 ) ) ) )
rule_ipsec rPlain ( keyman = ikeA tunnel = tunnel( remote = netip( ip = 203.0.113.1 ) )
  bundles = ( proto_esp( transforms = params_esp( cipher = AES-CBC-128 integrity = SHA2.256-HMAC128
                                                  expiry_time = 600 expiry_traffic = 0 ) ) ) )
rule_ipsec rNoTunnel ( keyman = ikeA
  bundles = ( proto_esp( transforms = params_esp( cipher = AES-CBC-128 integrity = SHA2.256-HMAC128 ) ) ) )
rule_isakmp ikeA ( remote = ikepeer( ip = 203.0.113.1 )
  keyman = proto_ike( auth_mm = auth_ike_key( secret = k1 )
    transforms = params_ike( cipher = AES-CBC-128, AES-CBC-256, ACCEPT, AES-GCM128-256 prf = SHA2.256-HMAC
                             integrity = SHA2.256-HMAC128 ke = DH-MODP-2048 expiry_time = 3600 expiry_traffic = 5000 ),
                 params_ike( cipher = AES-CBC-128 prf = SHA2.384-HMAC integrity = SHA2.384-HMAC192 ke = DH-MODP-3072 ),
                 params_ike( cipher = AES-CBC-128 ke = ECDH-ECP-256 ) ) )
)";

// Shortens algId for the tables below. The kinds used in this file are 0 for ciphers, 2 for PRFs,
// 3 for integrity and 4 for key exchange groups; the kind matters because one policy holds
// algorithms of all four.
uint32_t id(const char* name, uint32_t kind) { return algId(name, kind); }

}  // namespace

// Building and rating treat the same rule differently. The builder offers a cipher list up to
// ACCEPT, so AES-GCM128-256 is missing from the proposals, yet the rating below takes it when the
// peer proposes it.
TEST(IkeSaProposals, OfferedEntriesAndRatings) {
  ASSERT_TRUE(install(kPolicy));
  enableKernelAlgs();
  const uint32_t rule = ikeRule("ikeA");
  const uint32_t cbc128 = id("AES-CBC-128", 0), cbc256 = id("AES-CBC-256", 0), gcm = id("AES-GCM128-256", 0);
  {
    policy_test::LogWatch log;
    RecordingProposal b;
    ASSERT_TRUE(lp_build_ike2_sa_proposals(rule, 0, b, nullptr));
    // Two usable sections; the third has no PRF (508 naming it).
    EXPECT_EQ(b.ends(), 2u);
    // The first two values come from section 0 and the last one from section 1. The recorder joins
    // the values of all proposals, so the order of this list also proves the order of the
    // sections.
    EXPECT_EQ(b.values(8, IKE_FIELD_ENCRYPTION), (std::vector<uint32_t>{cbc128, cbc256, cbc128}));
    EXPECT_EQ(b.values(8, IKE_FIELD_KE), (std::vector<uint32_t>{kModp2048, kModp3072}));
    // Section 1 names no expiry, and the field is still sent, with the value 0. That keeps one
    // lifetime entry per proposal.
    EXPECT_EQ(b.values(8, IKE_FIELD_LIFE_SECONDS), (std::vector<uint32_t>{3600, 0}));
    EXPECT_EQ(b.values(8, IKE_FIELD_LIFE_TRAFFIC_LOW), (std::vector<uint32_t>{5000, 0}));
    EXPECT_EQ(b.values(8, IKE_FIELD_LIFE_TRAFFIC_HIGH), (std::vector<uint32_t>{0, 0}));
    // The order of one proposal: each cipher with its exchange limit, then PRF, integrity, KE, lifetimes.
    EXPECT_EQ(b.calls[0], "8:2=" + hex(cbc128));
    EXPECT_EQ(b.calls[1], "8:16=00000000/1");
    EXPECT_EQ(b.calls[4], "8:4=" + hex(id("SHA2.256-HMAC", 2)));
    EXPECT_EQ(b.calls[5], "8:1=" + hex(id("SHA2.256-HMAC128", 3)));
    EXPECT_EQ(b.calls[6], "8:5=" + hex(kModp2048));
    // Two ciphers with a limit each take calls 0 to 3, PRF, integrity and KE take 4 to 6, and
    // seconds with the low and high traffic halves take 7 to 9, so the end of the first proposal
    // is call 10.
    EXPECT_EQ(b.calls[10], "end 8");
    // Sections are counted from 0 in the message, so transform[2] is the third one.
    EXPECT_NE(log.text(508).find("Skip transform[2] for rule ikeA->"), std::string::npos) << log.text(508);
    EXPECT_NE(log.text(508).find("prf - not specified in rule"), std::string::npos) << log.text(508);
  }
  // All sections go out together as proposal number 0. A higher number succeeds without adding
  // anything, which tells the caller that the enumeration is over; false is kept for a real
  // failure, as with the unknown rule at the end of this test.
  RecordingProposal later;
  EXPECT_TRUE(lp_build_ike2_sa_proposals(rule, 1, later, nullptr));
  EXPECT_TRUE(later.calls.empty());

  // Rating accepts the cipher after ACCEPT as well; a transform the rule does not list rates 255.
  struct {
    uint32_t cipher, prf, integrity, ke;
    uint32_t rating;
  } rows[] = {
      {cbc128, kPrfSha256, kHmacSha256, kModp2048, 0},
      {gcm, kPrfSha256, kHmacSha256, kModp2048, 0},
      {gcm, kPrfSha256, 0, kModp2048, 0},
      {kAesCbc | 24, kPrfSha256, kHmacSha256, kModp2048, 255},
      {cbc128, kPrfSha256, kHmacSha256, kModp3072, 255},  // KE of another section
      {cbc128, 0x07005100, 0xA7005100, kModp3072, 0},
  };
  // A transform has to fit one section as a whole. The row pairing kModp3072 with the algorithms
  // of section 0 is refused although the rule lists each of its ids somewhere, while the last row
  // fits section 1 completely.
  for (const auto& r : rows) {
    IkeSaTransform x;
    x.cipher = r.cipher;
    x.prf = r.prf;
    x.integrity = r.integrity;
    x.ke = r.ke;
    EXPECT_EQ(lpValidateIke2SaTransform(rule, x, nullptr), r.rating) << hex(r.cipher) << " " << hex(r.ke);
    EXPECT_EQ(lp_hook_returns_zero(rule, 0, nullptr), 0u);
  }
  // Integrity and requested traffic are left unset. The request of 7200 seconds is cut to the
  // section's 3600, and with no traffic requested the section's 5000 stands alone.
  IkeSaTransform x;
  x.cipher = cbc128;
  x.prf = kPrfSha256;
  x.ke = kModp2048;
  x.requestedSeconds = 7200;
  ASSERT_EQ(lpValidateIke2SaTransform(rule, x, nullptr), 0u);
  EXPECT_EQ(x.lifeSeconds, 3600u);
  EXPECT_EQ(x.lifeTraffic, 5000u);
  {
    // The success message 407 is looked for with verbose mode on, and the inner scope ends that
    // mode before the checks on the unknown rule.
    Verbose verbose;
    policy_test::LogWatch log;
    EXPECT_EQ(lpValidateIke2SaTransform(rule, x, nullptr), 0u);
    EXPECT_NE(log.text(407).find("lpValidateIke2SaTransform MAX_RATING for rule: ikeA"), std::string::npos);
  }
  // A rule the policy does not hold: 255 and 408; nothing to build.
  policy_test::LogWatch log;
  // The transform is the one just accepted, so the result can come from nothing but the rule id.
  EXPECT_EQ(lpValidateIke2SaTransform(0x7FFFFFF0u, x, nullptr), 255u);
  EXPECT_NE(log.text(408).find("Operation: lpValidateIke2SaTransform"), std::string::npos) << log.text(408);
  RecordingProposal none;
  EXPECT_FALSE(lp_build_ike2_sa_proposals(0x7FFFFFF0u, 0, none, nullptr));
}

TEST(IkeSaProposals, InactiveAlgorithmsAndCipherLimits) {
  ASSERT_TRUE(install(kPolicy));
  enableKernelAlgs();
  const uint32_t rule = ikeRule("ikeA");
  // Takes the PRF away from section 1, which leaves section 0 as the one usable section, as
  // section 2 has no PRF to begin with.
  setAlg("SHA2.384-HMAC", 2, false);
  setAlg("AES-CBC-256", 0, true, 3000, 9);
  {
    policy_test::LogWatch log;
    RecordingProposal b;
    ASSERT_TRUE(lp_build_ike2_sa_proposals(rule, 0, b, nullptr));
    EXPECT_EQ(b.ends(), 1u);
    // One limit per offered cipher, in list order: AES-CBC-128 has none and sends 0, AES-CBC-256
    // sends the 9 set above.
    EXPECT_EQ(b.values(8, IKE_FIELD_EXCHANGE_LIMIT), (std::vector<uint32_t>{0, 9}));
    // The traffic lifetime belongs to the whole proposal, so the limit of one cipher lowers it for
    // all: the section says 5000, AES-CBC-256 allows 3000, and 3000 is sent. A cipher without a
    // limit does not pull the value to 0.
    EXPECT_EQ(b.values(8, IKE_FIELD_LIFE_TRAFFIC_LOW), (std::vector<uint32_t>{3000}));
    EXPECT_NE(log.text(413).find("IKE expire traffic: 3000 kbytes was added out of cipher alg: AES-CBC-256"),
              std::string::npos)
        << log.text(413);
    EXPECT_NE(log.text(508).find("Skip transform[1] for rule ikeA->"), std::string::npos) << log.text(508);
    EXPECT_NE(log.text(508).find("SHA2.384-HMAC"), std::string::npos) << log.text(508);
  }
  // Nothing usable: 509 and false.
  setAlg("AES-CBC-128", 0, false);
  setAlg("AES-CBC-256", 0, false);
  setAlg("AES-GCM128-256", 0, false);  // not offered, but it keeps the section usable
  policy_test::LogWatch log;
  RecordingProposal b;
  EXPECT_FALSE(lp_build_ike2_sa_proposals(rule, 0, b, nullptr));
  // A failed build leaves the builder untouched, so a caller does not have to discard a
  // half-written proposal.
  EXPECT_TRUE(b.calls.empty());
  EXPECT_NE(log.text(509).find("Can't form IKE-proposal, rule ikeA->"), std::string::npos) << log.text(509);
  // A builder that refuses the low traffic half never gets the high half.
  install(kPolicy);
  // AES-CBC-128 and AES-CBC-256 were switched off above. The build below can succeed because the
  // policy has been installed again.
  RecordingProposal refusing;
  refusing.acceptTraffic = false;
  // The refused field does not fail the build; the proposal is completed without it.
  ASSERT_TRUE(lp_build_ike2_sa_proposals(ikeRule("ikeA"), 0, refusing, nullptr));
  EXPECT_TRUE(refusing.values(8, IKE_FIELD_LIFE_TRAFFIC_HIGH).empty());
}

// The check looks through the whole policy instead of one rule and separates two kinds of refusal.
// If each algorithm exists but no section holds them together, the result is 255, as with
// kModp3072 here. If one is absent from the policy, its missing bit is set. The last row sets two
// bits at once, so the search goes on after the first absent algorithm.
TEST(IkeSaProposals, GroupingWithoutARule) {
  ASSERT_TRUE(install(kPolicy));
  enableKernelAlgs();
  const uint32_t cbc128 = id("AES-CBC-128", 0);
  struct {
    uint32_t cipher, prf, integrity, ke;
    uint32_t result;
    uint16_t message;
    const char* text;
  } rows[] = {
      {cbc128, kPrfSha256, kHmacSha256, kModp2048, 0, 504, "->transform[0]->"},
      {cbc128, kPrfSha256, kHmacSha256, kModp3072, 255, 505, ") - not grouped in one 'params_ike'"},
      {0x02004000, kPrfSha256, kHmacSha256, kModp2048, LP_MISSING_CIPHER, 505, " - not found in LSP"},
      {cbc128, kPrfSha256, kHmacSha256, 0x01006500, LP_NO_RATING | LP_MISSING_KE, 505,
       "DH-MODP-4096 - not found in LSP"},
      {cbc128, 0x07005200, 0xC7005200, kModp2048, LP_NO_RATING | LP_MISSING_PRF | LP_MISSING_INTEGRITY, 505,
       "not found in LSP"},
  };
  for (const auto& r : rows) {
    IkeSaTransform x;
    x.cipher = r.cipher;
    x.prf = r.prf;
    x.integrity = r.integrity;
    x.ke = r.ke;
    policy_test::LogWatch log;
    EXPECT_EQ(lp_check_params_ike_grouping(x, nullptr), r.result) << r.text;
    EXPECT_NE(log.text(r.message).find(r.text), std::string::npos) << log.text(r.message);
    EXPECT_NE(log.text(r.message).find("IKEv2 responder, encr: "), std::string::npos) << log.text(r.message);
  }
  // Present in the policy but in no crypto plug-in: 506 and the missing bit.
  setAlg("DH-MODP-2048", 4, false);
  // The group is still listed in the policy, so this differs from the absent ids in the table: the
  // result has the same missing bit, but the text blames the plug-ins instead of the policy.
  IkeSaTransform x;
  x.cipher = cbc128;
  x.prf = kPrfSha256;
  x.ke = kModp2048;
  policy_test::LogWatch log;
  EXPECT_EQ(lp_check_params_ike_grouping(x, nullptr), LP_NO_RATING | LP_MISSING_KE);
  EXPECT_NE(log.text(506).find("DH-MODP-2048"), std::string::npos) << log.text(506);
  EXPECT_NE(log.text(505).find("not found in Vuzaro Plugins"), std::string::npos) << log.text(505);
}

// The caller counts n up from 0 until a call succeeds without adding anything. For n = 4, 4 / 3 =
// 1 picks params_pfs with ECDH-ECP-256 and 4 % 3 = 1 picks the bundle with AH and ESP, so both
// protocols get a proposal with that group.
TEST(ChildSaProposals, VariantsArePfsTimesBundle) {
  ASSERT_TRUE(install(kPolicy));
  enableKernelAlgs();
  const uint32_t rule = ipsecRule("rBundles");
  // Two PFS entries (group, params_pfs) and three bundles: variant n is PFS n / 3 with bundle n mod 3.
  const uint32_t pfsKe[2] = {kModp2048, kEcp256};
  // Protocol sets as bits: 1 stands for AH and 2 for ESP, so 3 is the bundle that holds both.
  const uint32_t bundleMask[3] = {2, 3, 2};
  for (uint32_t n = 0; n < 6; ++n) {
    RecordingProposal b;
    // Stands for the group of the IKE SA. This rule has no INHERITED entry, so the value does not
    // show up in the results.
    b.ke = kModp2048;
    ASSERT_TRUE(lp_build_ike2_child_proposals(2, rule, n, b, nullptr)) << n;
    const uint32_t q = n / 3, bi = n % 3;
    EXPECT_EQ(b.values(2, IKE_FIELD_KE), std::vector<uint32_t>{pfsKe[q]}) << n;
    // AH repeats the group of the variant when the bundle contains it, so both protocols of one
    // variant name a KE.
    EXPECT_EQ(b.values(1, IKE_FIELD_KE).size(), (bundleMask[bi] & 1) ? 1u : 0u) << n;
    EXPECT_EQ(b.ends(), bundleMask[bi] == 3 ? 2u : 1u) << n;
    EXPECT_EQ(b.values(2, IKE_FIELD_MODE), std::vector<uint32_t>{1}) << n;  // tunnel
  }
  RecordingProposal past;
  EXPECT_TRUE(lp_build_ike2_child_proposals(2, rule, 6, past, nullptr));
  EXPECT_TRUE(past.calls.empty());
  // IKE_AUTH: no PFS, one variant per bundle.
  RecordingProposal auth;
  // Without PFS the bundle is picked by n directly, so 2 is the AES-GCM bundle and 3 is already
  // past the end.
  auth.noPfs = true;
  ASSERT_TRUE(lp_build_ike2_child_proposals(2, rule, 2, auth, nullptr));
  EXPECT_TRUE(auth.values(2, IKE_FIELD_KE).empty());
  EXPECT_EQ(auth.values(2, IKE_FIELD_ENCRYPTION), std::vector<uint32_t>{id("AES-GCM128-256", 0)});
  RecordingProposal authPast;
  authPast.noPfs = true;
  EXPECT_TRUE(lp_build_ike2_child_proposals(2, rule, 3, authPast, nullptr));
  EXPECT_TRUE(authPast.calls.empty());
  // Gone rules and rules without bundles fail.
  RecordingProposal gone;
  EXPECT_FALSE(lp_build_ike2_child_proposals(2, 0x7FFFFFF0u, 0, gone, nullptr));
  // The SA database's variant: only the PFS part.
  uint32_t variants = 0;
  LpPfsLists lists;
  RecordingProposal sadb;
  // Here n counts PFS entries and not variants of PFS and bundle: 1 is params_pfs, and the count
  // returned is 2 where the full enumeration has 6. The groups come back in the lists and the
  // builder is not called.
  ASSERT_TRUE(lp_build_ipsec_proposal_for_sadb(2, rule, 1, variants, sadb, lists, nullptr));
  EXPECT_EQ(variants, 2u);
  EXPECT_EQ(lists.ke, std::vector<uint32_t>{kEcp256});
  EXPECT_TRUE(sadb.calls.empty());
  EXPECT_FALSE(lp_build_ipsec_proposal_for_sadb(2, 0x7FFFFFF0u, 0, variants, sadb, lists, nullptr));
}

// IKEv2 proposals carry "no ESN" for AH and ESP (the SA payload needs an ESN transform, the policy names none);
// older versions carry none. Bundle 1 of rBundles has AH and ESP.
TEST(ChildSaProposals, EsnByVersion) {
  // Child SA proposals have no PRF of their own, so the ESN choice is recorded under the PRF
  // field, with the value 1 for versions 2 and 3. Code that reads this field has to look at the
  // protocol first to know which of the two it holds.
  ASSERT_TRUE(install(kPolicy));
  enableKernelAlgs();
  struct Case {
    uint32_t version;
    std::vector<uint32_t> esn;
  };
  for (const Case& c : {Case{2, {1}}, Case{3, {1}}, Case{1, {}}}) {
    RecordingProposal b;
    // Leaves out the PFS entries, so that n = 1 means bundle 1 and nothing else.
    b.noPfs = true;
    ASSERT_TRUE(lp_build_ike2_child_proposals(c.version, ipsecRule("rBundles"), 1, b, nullptr)) << c.version;
    EXPECT_EQ(b.values(1, IKE_FIELD_PRF), c.esn) << c.version;  // AH
    EXPECT_EQ(b.values(2, IKE_FIELD_PRF), c.esn) << c.version;  // ESP
  }
}

// The INHERITED entry counts as a variant just when the IKE SA has a KE. With kEcp256 there are
// two variants and n = 2 adds nothing. With 0 the entry drops out, and n = 1 still yields a
// proposal, but one without a KE.
TEST(ChildSaProposals, InheritedGroups) {
  ASSERT_TRUE(install(kPolicy));
  enableKernelAlgs();
  const uint32_t rule = ipsecRule("rInherit");
  struct {
    uint32_t saKe;
    uint32_t n;
    std::vector<uint32_t> ke;
    // Tells the two rows with an empty KE list apart: a proposal without a group was completed, or
    // nothing was added because n is past the end.
    bool added;
  } rows[] = {
      {kEcp256, 0, {kModp3072}, true},                    // the group entry
      {kEcp256, 1, {kEcp256}, true},                      // INHERITED: the IKE SA's KE
      {kEcp256, 2, {}, false},                            // past the variants
      {0, 0, {kModp3072}, true},       {0, 1, {}, true},  // INHERITED skipped: past the entries, no groups
  };
  for (const auto& r : rows) {
    RecordingProposal b;
    b.ke = r.saKe;
    // Gives the IKE SA an additional key exchange too, to show below that INHERITED carries over
    // the AKE groups along with the KE.
    b.ake[0] = r.saKe != 0 ? kModp2048 : 0;
    ASSERT_TRUE(lp_build_ike2_child_proposals(2, rule, r.n, b, nullptr)) << r.n;
    EXPECT_EQ(b.values(2, IKE_FIELD_KE), r.ke) << "ke " << r.saKe << " n " << r.n;
    EXPECT_EQ(b.ends(), r.added ? 1u : 0u) << "ke " << r.saKe << " n " << r.n;
    if (r.saKe != 0 && r.n == 1) {
      EXPECT_EQ(b.values(2, IKE_FIELD_AKE1), std::vector<uint32_t>{kModp2048});
    }
  }
}

TEST(ChildSaProposals, InactiveEntriesAndCipherLimits) {
  ASSERT_TRUE(install(kPolicy));
  enableKernelAlgs();
  // Sets a traffic limit of 4000 kbytes and 12 exchanges. The rule's own expiry_traffic of 0
  // counts as no limit, so 4000 is sent instead of 0.
  setAlg("AES-CBC-128", 0, true, 4000, 12);
  {
    policy_test::LogWatch log;
    RecordingProposal b;
    ASSERT_TRUE(lp_build_ike2_child_proposals(2, ipsecRule("rPlain"), 0, b, nullptr));
    EXPECT_EQ(b.values(2, IKE_FIELD_EXCHANGE_LIMIT), std::vector<uint32_t>{12});
    EXPECT_EQ(b.values(2, IKE_FIELD_LIFE_SECONDS), std::vector<uint32_t>{600});
    EXPECT_EQ(b.values(2, IKE_FIELD_LIFE_TRAFFIC_LOW), std::vector<uint32_t>{4000});  // 0 takes the limit
    EXPECT_NE(log.text(415).find("IPsec expire traffic: 4000 kbytes was added out of cipher alg: AES-CBC-128"),
              std::string::npos)
        << log.text(415);
    EXPECT_NE(log.text(416).find("Maximum number of IKE exchanges: 12 was added out of cipher alg: AES-CBC-128"),
              std::string::npos)
        << log.text(416);
  }
  // Without tunnels the mode is transport.
  RecordingProposal t;
  ASSERT_TRUE(lp_build_ike2_child_proposals(2, ipsecRule("rNoTunnel"), 0, t, nullptr));
  // Mode 1 is tunnel and 2 is transport. The builder takes the mode from whether the rule has a
  // tunnel, as the caller passes none.
  EXPECT_EQ(t.values(2, IKE_FIELD_MODE), std::vector<uint32_t>{2});
  // No active cipher in the bundle's ESP list: 507 naming it, then 519 and false.
  setAlg("AES-CBC-128", 0, false);
  {
    policy_test::LogWatch log;
    RecordingProposal b;
    EXPECT_FALSE(lp_build_ike2_child_proposals(2, ipsecRule("rPlain"), 0, b, nullptr));
    EXPECT_NE(log.text(507).find("AES-CBC-128"), std::string::npos) << log.text(507);
    EXPECT_NE(log.text(519).find("Can't form IPsec-proposal, rule: rPlain->"), std::string::npos) << log.text(519);
    EXPECT_NE(log.text(519).find("(1)"), std::string::npos) << log.text(519);
  }
  // The PFS entry's only group inactive: 517 and false.
  setAlg("ECDH-ECP-256", 4, false);
  policy_test::LogWatch log;
  RecordingProposal b;
  b.ke = kModp2048;
  // Variant 3 is PFS entry 1 with bundle 0. The bundle's AES-CBC-128 is still switched off from
  // above, so false alone would not show the cause; message 517 shows that the PFS entry was found
  // unusable.
  EXPECT_FALSE(lp_build_ike2_child_proposals(2, ipsecRule("rBundles"), 3, b, nullptr));
  EXPECT_NE(log.text(517).find("All DH Group algs specified in rule are undefined: ECDH-ECP-256"), std::string::npos)
      << log.text(517);
}

// The set of protocols must equal that of a bundle. AH alone is refused although the first bundle
// contains it, and so is 6, which adds an unknown bit to ESP. The rating is not the place in the
// list: the first bundle, AH with ESP, rates 2, and the second, ESP alone, rates 1.
TEST(ChildSaRatings, ProtocolSets) {
  ASSERT_TRUE(install(R"(
filter f1 ( peer = netobj( ip = 10.1.0.1 ) rules = ( rSets ) )
rule_ipsec rSets ( keyman = ikeA tunnel = tunnel( remote = netip( ip = 203.0.113.1 ) )
  bundles = ( proto_ah( transforms = params_ah( integrity = SHA2.256-HMAC128 ) ),
              proto_esp( transforms = params_esp( cipher = AES-CBC-128 integrity = SHA2.256-HMAC128 ) ) ),
            ( proto_esp( transforms = params_esp( cipher = AES-CBC-256 integrity = SHA2.256-HMAC128 ) ) ) )
rule_isakmp ikeA ( remote = ikepeer( ip = 203.0.113.1 )
  keyman = proto_ike( auth_mm = auth_ike_key( secret = k1 )
    transforms = params_ike( cipher = AES-CBC-128 prf = SHA2.256-HMAC ke = DH-MODP-2048 ) ) )
)"));
  enableKernelAlgs();
  const uint32_t rule = ipsecRule("rSets");
  struct {
    uint32_t mask, rating;
  } rows[] = {{2, 1}, {3, 2}, {1, 255}, {4, 255}, {6, 255}};
  for (const auto& r : rows) EXPECT_EQ(lpRateIPsecProtoSet(rule, r.mask, nullptr), r.rating) << r.mask;
  EXPECT_EQ(lpRateIPsecProtoSet(0x7FFFFFF0u, 2, nullptr), LP_RULE_GONE);
  Verbose verbose;
  policy_test::LogWatch log;
  // The return values were checked above; these two calls are made for their messages, one for a
  // set the rule has and one for a set it lacks.
  lpRateIPsecProtoSet(rule, 3, nullptr);
  lpRateIPsecProtoSet(rule, 5, nullptr);
  ASSERT_EQ(log.messages().size(), 2u);
  // The mask is printed byte by byte with the lowest first, so 3 appears as 03000000.
  EXPECT_NE(log.messages()[0].second.find("lpRateIPsecProtoSet: 03000000, rule: rSets - RATING: 2"), std::string::npos)
      << log.messages()[0].second;
  EXPECT_NE(log.messages()[1].second.find("lpRateIPsecProtoSet: 05000000, rule: rSets - NO_RATING, bundle not found"),
            std::string::npos)
      << log.messages()[1].second;
}

// The rating checks the mode, the groups and the algorithms of the bundles, and the text of
// message 406 names the check that refused. Most refused rows are one change away from an accepted
// one, so a new row should keep its other values fitting.
TEST(ChildSaRatings, TransformsAgainstTheRule) {
  ASSERT_TRUE(install(kPolicy));
  enableKernelAlgs();
  const uint32_t cbc128 = id("AES-CBC-128", 0), cbc256 = id("AES-CBC-256", 0), gcm = id("AES-GCM128-256", 0);
  const uint32_t hmac = id("SHA2.256-HMAC128", 3);
  struct {
    const char* rule;
    uint32_t protocol, mode, cipher, integrity, ke, ake1;
    // Restricts the search to bundles with this protocol set; 0 leaves the set open. AES-CBC-256
    // with mask 2 is refused because it sits in the AH and ESP bundle, and accepted with mask 3.
    uint32_t mask;
    // Skips the group check altogether, so a KE the rule does not list passes. The exchange that
    // creates the first Child SA carries no KE of its own.
    bool noPfs;
    uint32_t saKe;
    uint32_t rating;
    const char* text;
  } rows[] = {
      {"rPlain", 2, 1, cbc128, hmac, 0, 0, 0, false, 0, 0, " - MAX_RATING(ESP) rule: rPlain->"},
      {"rPlain", 2, 1, cbc128, 1, 0, 0, 0, false, 0, 255, "protoset not found"},    // CBC may not drop integrity
      {"rBundles", 2, 1, gcm, 1, kModp2048, 0, 0, false, 0, 0, "MAX_RATING(ESP)"},  // GCM may
      {"rBundles", 2, 1, gcm, 0, kModp2048, 0, 0, false, 0, 0, "MAX_RATING(ESP)"},
      {"rBundles", 2, 1, cbc256, hmac, kModp2048, 0, 2, false, 0, 255, "protoset not found"},  // only in mask 3
      {"rBundles", 2, 1, cbc256, hmac, kModp2048, 0, 3, false, 0, 0, "MAX_RATING(ESP)"},
      {"rBundles", 1, 1, 0, hmac, kEcp256, 0, 0, false, 0, 0, " - MAX_RATING(AH) rule: rBundles->"},
      {"rBundles", 2, 1, cbc128, hmac, kModp3072, 0, 0, false, 0, 255,
       " - NO_RATING: ke, ake1, ake2, ake3, ake4, ake5, ake6, ake7 not found, rule: rBundles"},
      {"rBundles", 2, 1, cbc128, hmac, kModp3072, 0, 0, true, 0, 0, ", nopfs, tunnel - MAX_RATING(ESP)"},
      {"rBundles", 2, 1, cbc128, hmac, 0, 0, 0, false, 0, 255, "not found"},  // the rule wants a KE
      {"rBundles", 2, 2, cbc128, hmac, kModp2048, 0, 0, false, 0, 255,
       ", transport - NO_RATING: transport mode not allowed, rule: rBundles"},
      {"rNoTunnel", 2, 1, cbc128, hmac, 0, 0, 0, false, 0, 255, " - NO_RATING: no tunnels in LSP, rule: rNoTunnel"},
      {"rNoTunnel", 2, 2, cbc128, hmac, 0, 0, 0, false, 0, 0, "MAX_RATING(ESP)"},
      {"rPlain", 2, 1, cbc128, hmac, kModp2048, 0, 0, false, 0, 255, " - NO_RATING: no ke in LSP, rule: rPlain"},
      {"rPlain", 2, 1, cbc128, hmac, 0, kModp2048, 0, false, 0, 0, "MAX_RATING(ESP)"},  // no KE: AKEs unlooked at
      // An empty AKE1 list of a PFS entry refuses a non-zero AKE1.
      {"rBundles", 2, 1, cbc128, hmac, kEcp256, 0, 0, false, 0, 0, "MAX_RATING(ESP)"},
      {"rBundles", 2, 1, cbc128, hmac, kEcp256, kModp2048, 0, false, 0, 255, "not found"},
      // INHERITED fits the IKE SA's own groups only, and never without a KE.
      {"rInherit", 2, 1, cbc128, hmac, kEcp256, 0, 0, false, kEcp256, 0, "MAX_RATING(ESP)"},
      {"rInherit", 2, 1, cbc128, hmac, kEcp256, 0, 0, false, 0, 255, "not found"},
      {"rInherit", 2, 1, cbc128, hmac, kEcp256, kModp2048, 0, false, kEcp256, 255, "not found"},
      {"rInherit", 2, 1, cbc128, hmac, kModp3072, 0, 0, false, 0, 0, "MAX_RATING(ESP)"},
  };
  for (const auto& r : rows) {
    // A new transform for each row, because an accepted rating writes lifetimes into it.
    IkeSaTransform x;
    x.protocol = r.protocol;
    x.mode = r.mode;
    x.cipher = r.cipher;
    x.integrity = r.integrity;
    x.ke = r.ke;
    x.ake[0] = r.ake1;
    // Only the KE of the carrying IKE SA is set; its AKE groups stay empty. That is why INHERITED
    // refuses the row with AKE1 = kModp2048 even though its KE fits.
    x.carrierKe = r.saKe;
    policy_test::LogWatch log;
    EXPECT_EQ(lpRateIPsecSaTransform(2, ipsecRule(r.rule), r.mask, x, r.noPfs, nullptr), r.rating) << r.text;
    EXPECT_NE(log.text(406).find(r.text), std::string::npos) << log.text(406);
    EXPECT_NE(log.text(406).find("lpRateIPsecSaTransform: "), std::string::npos);
  }
  IkeSaTransform x;
  // The values are those of the first accepted row, so LP_RULE_GONE can be put down to the rule
  // id. It is a result apart from 255, which means that the rule exists but refuses.
  x.protocol = 2;
  x.mode = 1;
  x.cipher = cbc128;
  x.integrity = hmac;
  EXPECT_EQ(lpRateIPsecSaTransform(2, 0x7FFFFFF0u, 0, x, false, nullptr), LP_RULE_GONE);
}

// The requested 900 seconds are cut to the rule's 600. For traffic neither the rule nor the
// request gives a limit, so the cipher's 700 is used and reported in message 414; building a
// proposal reports the same kind of limit under 415.
TEST(ChildSaRatings, LifetimesAndTexts) {
  ASSERT_TRUE(install(kPolicy));
  enableKernelAlgs();
  setAlg("AES-CBC-128", 0, true, 700, 5);
  IkeSaTransform x;
  x.protocol = 2;
  x.mode = 1;
  x.cipher = id("AES-CBC-128", 0);
  x.integrity = id("SHA2.256-HMAC128", 3);
  x.requestedSeconds = 900;
  policy_test::LogWatch log;
  ASSERT_EQ(lpRateIPsecSaTransform(2, ipsecRule("rPlain"), 2, x, false, nullptr), 0u);
  EXPECT_EQ(x.lifeSeconds, 600u);
  EXPECT_EQ(x.lifeTraffic, 700u);
  EXPECT_EQ(x.exchangeLimit, 5u);
  EXPECT_NE(log.text(414).find("IPsec expire traffic: 700 kbytes was set out of cipher alg: AES-CBC-128"),
            std::string::npos)
      << log.text(414);
  // Ids are printed lowest byte first as well: AES-CBC with a 16 byte key is 0x02002F10 and
  // appears as 102F0002, and the integrity id 0x67005000 appears as 00500067.
  EXPECT_NE(log.text(406).find("lpRateIPsecSaTransform: 02000000:ESP, cipher=AES-CBC(128 bit)[102F0002], "
                               "integrity=SHA2.256-HMAC128[00500067], tunnel"),
            std::string::npos)
      << log.text(406);
}

// Entries after ACCEPT in an ESP list are offered too; only the usability check is limited to the offered ones.
TEST(ChildSaProposals, EspEntriesAfterAccept) {
  ASSERT_TRUE(install(R"(
filter f1 ( peer = netobj( ip = 10.1.0.1 ) rules = ( rAccept ) )
rule_ipsec rAccept ( keyman = ikeA tunnel = tunnel( remote = netip( ip = 203.0.113.1 ) )
  bundles = ( proto_esp( transforms = params_esp( cipher = AES-CBC-256, ACCEPT, AES-CBC-128
                                                  integrity = SHA2.256-HMAC128, ACCEPT, SHA2.384-HMAC192 ) ) ) )
rule_isakmp ikeA ( remote = ikepeer( ip = 203.0.113.1 )
  keyman = proto_ike( auth_mm = auth_ike_key( secret = k1 )
    transforms = params_ike( cipher = AES-CBC-128 prf = SHA2.256-HMAC ke = DH-MODP-2048 ) ) )
)"));
  enableKernelAlgs();
  const uint32_t rule = ipsecRule("rAccept");
  RecordingProposal b;
  b.noPfs = true;
  ASSERT_TRUE(lp_build_ike2_child_proposals(2, rule, 0, b, nullptr));
  // This differs from the IKE SA proposals, where the list ends at ACCEPT and AES-GCM128-256 of
  // ikeA is left out. Here the ciphers on both sides of ACCEPT are sent, in the order of the rule.
  EXPECT_EQ(b.values(2, IKE_FIELD_ENCRYPTION), (std::vector<uint32_t>{id("AES-CBC-256", 0), id("AES-CBC-128", 0)}));
  EXPECT_EQ(b.values(2, IKE_FIELD_INTEGRITY),
            (std::vector<uint32_t>{id("SHA2.256-HMAC128", 3), id("SHA2.384-HMAC192", 3)}));
  // The offered cipher inactive: the entry is skipped although the one after ACCEPT is active.
  setAlg("AES-CBC-256", 0, false);
  policy_test::LogWatch log;
  RecordingProposal skipped;
  skipped.noPfs = true;
  // The check for a usable cipher looks at AES-CBC-256 alone, the one entry before ACCEPT. In an
  // IKE section the check also counts the entries behind ACCEPT, which is why
  // InactiveAlgorithmsAndCipherLimits has to switch off AES-GCM128-256 before its build fails.
  EXPECT_FALSE(lp_build_ike2_child_proposals(2, rule, 0, skipped, nullptr));
  EXPECT_TRUE(log.has(519));
}
