// The policy-server rules: the pair as built, its id, following the server in use, freeing, failed creations that
// leave the pair in place, its algorithm table resolved with messages 628, 630 and 632, and readers under the
// installed policy's lock while the pair is replaced.
#include "plugin_db_double.h"
#include "pmp_test_util.h"

#include <vt_test/depth.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <shared_mutex>
#include <thread>

using namespace pmp_test;

namespace {

// The port goes into both udp_port and ike_port, while natt_port stays 4500 whatever is passed.
// Protocol 17 is UDP. Two calls with the same arguments describe the same peer, which lets a test
// rebuild its expected value instead of keeping it.
LPCFG::ikepeer_t server(uint32_t ip, uint16_t port = 500) {
  LPCFG::ikepeer_t p;
  p.ip = ip;
  p.protocol = 17;
  p.protocol_written = 17;
  p.udp_port = port;
  p.ike_port = port;
  p.natt_port = 4500;
  return p;
}

// Compares the whole object representation, so a peer that kept its ip but lost a port or protocol
// on the way into a rule counts as different. This holds only while ikepeer_t is plain data: a
// member owning memory would be compared by its pointer.
bool samePeer(const LPCFG::ikepeer_t& a, const LPCFG::ikepeer_t& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The first suite names its auth methods and has one cipher that is never defined, so building
// from this text leaves NOSUCH-CIPHER to report. It gives no prf or integrity, which are then
// derived from the hash. The second has no auth attribute and so serves every method; it gives prf
// and integrity itself, and the derived ones are added after them.
const std::string kSuites =
    "<policy_server_algs>"
    "<send_cert>NEVER</send_cert><send_request>ALWAYS</send_request>"
    "<ike auth=\"auth_ike_key, auth_ike_sign_gost2012_256\" cipher=\"KUZNECHIK-MGM, NOSUCH-CIPHER\" "
    "hash=\"STREEBOG256\" group=\"VKO-GOST3410.2012.256\" ake1=\"NONE\"/>"
    "<ike cipher=\"AES-CBC-256\" prf=\"SHA1-HMAC\" hash=\"SHA1\" integrity=\"NONE\" group=\"DH-MODP-2048\"/>"
    "</policy_server_algs>";

// The pair and its algorithm table are process-wide, so each test starts with kSuites on disk and
// must end with no pair, or the next test would find the old one. The recorder is a member and
// therefore listens from before SetUp until after TearDown.
class PmpRules : public ::testing::Test {
protected:
  void SetUp() override { writeAlgs(kSuites); }
  void TearDown() override {
    lsp_pmp_rules_free();
    removeAlgs();
  }
  LogRecorder log;
};

}  // namespace

// Takes one pair through its life: built with two servers, narrowed to one, freed. Fields are read
// under the shared lock, which is released before each call that changes the pair.
TEST_F(PmpRules, PairAsBuiltFollowsThePeerAndVanishes) {
  // The second server has another port, so the peer comparison shows that ports are carried over
  // as well as addresses.
  const std::vector<LPCFG::ikepeer_t> servers = {server(0xC0000201), server(0xC0000202, 4501)};
  LPCFG::auth_ike_t entry = keyEntry();
  // The length is given because the identity contains zero bytes; without it the string would end
  // after the first byte.
  entry.id_local.push_back({0, 0, std::string("\x0a\x00\x00\x01", 4), {}});
  LPCFG::alg_resolve_result_t resolved;
  // 0xFFFFFFFF is both the success value and the id of the two rules; failure gives 0. Passing a
  // result object makes the algorithm message come back in it instead of going to the log, which
  // is why the recorder is expected to be empty further down.
  ASSERT_EQ(pmpalgs_make_pmp_rules(servers, entry, true, 2, nullptr, &resolved), 0xFFFFFFFFu);

  std::shared_lock guard(LPCFG::lsp_installed_lock());
  LPCFG::rule_ipsec_t* ipsec = lsp_pmp_rule_ipsec();
  LPCFG::rule_isakmp_t* isakmp = lsp_pmp_rule_isakmp();
  ASSERT_NE(ipsec, nullptr);
  ASSERT_NE(isakmp, nullptr);
  EXPECT_EQ(lsp_pmp_find_rule_ipsec(0xFFFFFFFFu), ipsec);
  EXPECT_EQ(lsp_pmp_find_rule_isakmp(0xFFFFFFFFu), isakmp);
  // Includes 0, the value a failed creation returns, and the direct neighbour of the real id.
  for (uint32_t other : {0u, 1u, 2u, 3u, 0xFFFFFFFEu}) {
    EXPECT_EQ(lsp_pmp_find_rule_ipsec(other), nullptr);
    EXPECT_EQ(lsp_pmp_find_rule_isakmp(other), nullptr);
  }

  EXPECT_EQ(ipsec->name, "pmp_ipsec_rule");
  EXPECT_EQ(ipsec->id, 0xFFFFFFFFu);
  ASSERT_EQ(ipsec->tunnels.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(ipsec->tunnels[i].remote, servers[i].ip);
    EXPECT_EQ(ipsec->tunnels[i].local, 0u);
    EXPECT_EQ(ipsec->tunnels[i].df_bit, 0u);
    EXPECT_EQ(ipsec->tunnels[i].tos, 0u);
    EXPECT_EQ(ipsec->tunnels[i].tos_copy, 1u);
  }
  EXPECT_EQ(ipsec->transport, 0u);
  // The two rules point at each other: this link leads to the isakmp rule, whose ipsec_rules leads
  // back. Replacing one without the other would leave a stale pointer.
  EXPECT_EQ(ipsec->keyman, isakmp);
  EXPECT_EQ(ipsec->inherited, 0xFFFFFFFFu);
  EXPECT_TRUE(ipsec->pfs.empty());
  EXPECT_TRUE(ipsec->bundles.empty());
  EXPECT_TRUE(ipsec->filters.empty());
  EXPECT_FALSE(ipsec->randomize_tunnel_order);
  EXPECT_EQ(ipsec->replay_window, 128u);
  EXPECT_TRUE(ipsec->enable_permanent_sa);

  EXPECT_EQ(isakmp->name, "pmp_isakmp_rule");
  EXPECT_EQ(isakmp->id, 0xFFFFFFFFu);
  // Only the low three bits are compared; the rest of the field is left open.
  EXPECT_EQ(isakmp->usage & 7u, 1u);
  ASSERT_EQ(isakmp->remote.size(), 2u);
  EXPECT_TRUE(samePeer(isakmp->remote[0], servers[0]));
  EXPECT_TRUE(samePeer(isakmp->remote[1], servers[1]));
  EXPECT_EQ(isakmp->no_dpd, 0u);
  EXPECT_EQ(isakmp->dpd_idle_time, 60u);
  EXPECT_EQ(isakmp->dpd_response_time, 5u);
  EXPECT_EQ(isakmp->dpd_retries, 3u);
  EXPECT_EQ(isakmp->autopass, 0u);
  EXPECT_EQ(isakmp->ipsec_rules, std::vector<LPCFG::rule_ipsec_t*>{ipsec});
  EXPECT_EQ(isakmp->keyman.name, "proto_ike_pmp");
  EXPECT_EQ(isakmp->keyman.log_level, 2u);
  EXPECT_TRUE(isakmp->keyman.auth_am.empty());
  ASSERT_EQ(isakmp->keyman.auth_mm.size(), 1u);
  const LPCFG::auth_ike_t& auth = isakmp->keyman.auth_mm.front();
  EXPECT_EQ(auth.name, "pmp_auth_ike_key");
  EXPECT_EQ(auth.secret, "psk_name");
  EXPECT_EQ(auth.method, 0u);
  EXPECT_EQ(auth.send_cert, 0u);
  // The file says ALWAYS, yet a preshared-key entry ends with 0 here. Signature entries do take
  // the setting from the file, as EntriesByKind shows.
  EXPECT_EQ(auth.send_request, 0u);
  ASSERT_EQ(auth.id_local.size(), 1u);
  EXPECT_EQ(auth.id_local[0].data, std::string("\x0a\x00\x00\x01", 4));
  EXPECT_EQ(describe(isakmp->keyman.transforms),
            (std::vector<std::string>{"cipher=KUZNECHIK-MGM|NOSUCH-CIPHER hash=STREEBOG256 prf=STREEBOG256(KDF) "
                                      "integrity=STREEBOG256(MAC) group=VKO-GOST3410.2012.256 ake1=NONE time=28800 "
                                      "traffic=0",
                                      "cipher=AES-CBC-256 hash=SHA1 prf=SHA1-HMAC|SHA1(KDF) integrity=NONE|SHA1(MAC) "
                                      "group=DH-MODP-2048 time=28800 traffic=0"}));
  // Every algorithm the proposals name lives in the policy-server table.
  for (const LPCFG::params_ike_t* p : isakmp->keyman.transforms)
    for (const LPCFG::alg_t* a : p->cipher.algs)
      EXPECT_EQ(lsp_pmp_algorithms().byName.count(const_cast<LPCFG::alg_t*>(a)), 1u);
  guard.unlock();
  EXPECT_EQ(resolved.message, 628);
  EXPECT_EQ(resolved.undefined, "NOSUCH-CIPHER(user,cipher)");
  EXPECT_TRUE(log.take().empty());

  // Narrows the pair in place: the rule keeps its address, while the tunnels and the remote list
  // both shrink from two entries to the chosen one.
  lsp_pmp_rules_set_peer(servers[1]);
  guard.lock();
  ASSERT_EQ(lsp_pmp_rule_ipsec(), ipsec);
  ASSERT_EQ(ipsec->tunnels.size(), 1u);
  EXPECT_EQ(ipsec->tunnels[0].remote, servers[1].ip);
  ASSERT_EQ(isakmp->remote.size(), 1u);
  EXPECT_TRUE(samePeer(isakmp->remote[0], servers[1]));
  guard.unlock();

  // From here on the ipsec and isakmp pointers must not be followed; only fresh lookups are used.
  lsp_pmp_rules_free();
  guard.lock();
  EXPECT_EQ(lsp_pmp_find_rule_ipsec(0xFFFFFFFFu), nullptr);
  EXPECT_EQ(lsp_pmp_find_rule_isakmp(0xFFFFFFFFu), nullptr);
  EXPECT_TRUE(lsp_pmp_algorithms().byName.empty());
  EXPECT_TRUE(lsp_pmp_algorithms().byId.empty());
  // This is the id of the SHA1 hash, which the second suite had put into the table, so the lookup
  // by id must now miss as well.
  EXPECT_EQ(LPCFG::alg_table_find_available(lsp_pmp_algorithms(), 0x01001400, 1, 0), nullptr);
  guard.unlock();

  // Without a pair, pointing it at a server does nothing.
  lsp_pmp_rules_set_peer(servers[0]);
  EXPECT_EQ(lsp_pmp_rule_ipsec(), nullptr);
  EXPECT_EQ(lsp_pmp_rule_isakmp(), nullptr);
}

// Builds one pair per kind of entry and checks which name and certificate settings it gets. The
// main-mode flag decides whether the entry lands in auth_mm or auth_am; the other list must stay
// empty.
TEST_F(PmpRules, EntriesByKind) {
  const struct {
    LPCFG::auth_ike_t entry;
    bool mainMode;
    std::string name;
    uint32_t sendCert, sendRequest;
  } cases[] = {
      {keyEntry(), false, "pmp_auth_ike_key", 0, 0},
      {signEntry(271), true, "pmp_auth_ike_sign", 0, 1},
      {signEntry(0x02000000 | 271), true, "pmp_auth_ike_sign", 0, 1},
      // Suites without "auth" serve every method, even one without a name.
      {signEntry(99), true, "pmp_unknown auth alg", 0, 1},
      // A secret makes an entry a preshared-key entry whatever its algorithm.
      {[] {
         LPCFG::auth_ike_t e = signEntry(1);
         e.secret = "key";
         return e;
       }(),
       false, "pmp_auth_ike_key", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.entry.method));
    ASSERT_EQ(pmpalgs_make_pmp_rules({server(0x0A000001)}, c.entry, c.mainMode, 0, nullptr), 0xFFFFFFFFu);
    std::shared_lock guard(LPCFG::lsp_installed_lock());
    const LPCFG::proto_ike_t& keyman = lsp_pmp_rule_isakmp()->keyman;
    const auto& used = c.mainMode ? keyman.auth_mm : keyman.auth_am;
    EXPECT_TRUE((c.mainMode ? keyman.auth_am : keyman.auth_mm).empty());
    ASSERT_EQ(used.size(), 1u);
    EXPECT_EQ(used.front().name, c.name);
    // The entry's own number, such as 271 or 99, is not carried into the rule.
    EXPECT_EQ(used.front().method, 0u);
    EXPECT_EQ(used.front().send_cert, c.sendCert);
    EXPECT_EQ(used.front().send_request, c.sendRequest);
    // The lock is given up before the pair is freed, and freeing it makes the next case build from
    // nothing instead of replacing a pair.
    guard.unlock();
    lsp_pmp_rules_free();
    // No result object was passed, so the message about NOSUCH-CIPHER is dropped here.
    log.take();
  }
}

// An empty server list is no error: the pair is made without tunnels or peers, and set_peer later
// adds the single entry instead of only replacing existing ones.
TEST_F(PmpRules, EmptyPeerListGetsOnePeerLater) {
  ASSERT_EQ(pmpalgs_make_pmp_rules({}, keyEntry(), true, 0, nullptr), 0xFFFFFFFFu);
  {
    std::shared_lock guard(LPCFG::lsp_installed_lock());
    EXPECT_TRUE(lsp_pmp_rule_isakmp()->remote.empty());
    EXPECT_TRUE(lsp_pmp_rule_ipsec()->tunnels.empty());
  }
  lsp_pmp_rules_set_peer(server(0x0A000002, 4500));
  std::shared_lock guard(LPCFG::lsp_installed_lock());
  ASSERT_EQ(lsp_pmp_rule_isakmp()->remote.size(), 1u);
  EXPECT_TRUE(samePeer(lsp_pmp_rule_isakmp()->remote[0], server(0x0A000002, 4500)));
  ASSERT_EQ(lsp_pmp_rule_ipsec()->tunnels.size(), 1u);
  EXPECT_EQ(lsp_pmp_rule_ipsec()->tunnels[0].remote, 0x0A000002u);
  EXPECT_EQ(lsp_pmp_rule_ipsec()->tunnels[0].tos_copy, 1u);
}

TEST_F(PmpRules, FailedCreationLeavesThePairAsItWas) {
  const std::vector<LPCFG::ikepeer_t> servers = {server(0xC0000201)};
  ASSERT_EQ(pmpalgs_make_pmp_rules(servers, signEntry(271), true, 0, nullptr), 0xFFFFFFFFu);
  // Drops the undefined-name message of the successful creation, so that each case below sees
  // exactly its own message.
  log.take();
  LPCFG::rule_ipsec_t* ipsec = lsp_pmp_rule_ipsec();
  LPCFG::rule_isakmp_t* isakmp = lsp_pmp_rule_isakmp();
  // The table size stands in for its content: a failed creation that had already added or cleared
  // names would change it.
  const size_t algs = lsp_pmp_algorithms().byName.size();

  const struct {
    std::string xml;
    bool wellFormed;
    std::string message;
  } cases[] = {
      {readFixture("rsa_only.xml"), true, "missing <ike> transforms sections with auth method: auth_ike_sign"},
      {"<policy_server_algs><ike cipher=\"A\" group=\"G\"/></policy_server_algs>", true,
       "invalid value for <ike>, prf attr empty or malformed"},
      {"<policy_server_algs><ike cipher=\"A\" prf=\"P\" group=\"G\"></policy_server_algs>", false, ""},
      {"<policy_server_algs/>", true, "no ciphersuites found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    writeAlgs(c.xml, c.wellFormed);
    // The address differs from the installed server's, so a creation that failed halfway, after
    // touching the peers, would show in remote[0].
    EXPECT_EQ(pmpalgs_make_pmp_rules({server(0xC0000299)}, signEntry(271), true, 0, nullptr), 0u);
    const std::vector<Message> messages = log.take();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].id, 616);
    // An empty expected text marks the malformed case. The parser's own wording follows the
    // prefix, so only the start of the message is compared.
    if (!c.message.empty())
      EXPECT_EQ(messages[0].text, c.message);
    else
      EXPECT_EQ(messages[0].text.rfind("invalid xml format: ", 0), 0u) << messages[0].text;
    std::shared_lock guard(LPCFG::lsp_installed_lock());
    EXPECT_EQ(lsp_pmp_rule_ipsec(), ipsec);
    EXPECT_EQ(lsp_pmp_rule_isakmp(), isakmp);
    EXPECT_EQ(lsp_pmp_algorithms().byName.size(), algs);
    ASSERT_EQ(isakmp->remote.size(), 1u);
    EXPECT_EQ(isakmp->remote[0].ip, 0xC0000201u);
  }
  // A missing file is one more way to fail, and it too must leave the installed pair alone.
  removeAlgs();
  EXPECT_EQ(pmpalgs_make_pmp_rules(servers, keyEntry(), true, 0, nullptr), 0u);
  EXPECT_EQ(log.take(), std::vector<Message>{error616("Can`t open file '" + pmpalgs_path() + "' for reading")});
  EXPECT_EQ(lsp_pmp_rule_isakmp(), isakmp);
}

TEST_F(PmpRules, AlgorithmTableResolvedAndRefreshed) {
  // A plug-in database double: SHA1 and everything derived from it can be switched off.
  lpcfg_test::PluginDb db;
  // The context reaches the event log with the message (the event-log tests read it there).
  const idref context{0x1122334455667788ull, 0, 0, 1, 0};
  LPCFG::alg_resolve_result_t resolved;
  ASSERT_EQ(pmpalgs_make_pmp_rules({server(0x0A000001)}, keyEntry(), true, 0, &context, &resolved), 0xFFFFFFFFu);
  EXPECT_EQ(resolved.message, 628);
  EXPECT_EQ(resolved.undefined, "NOSUCH-CIPHER(user,cipher)");
  EXPECT_TRUE(log.take().empty());

  // The plug-in keys of the SHA1 entries: the hash, its HMAC and the derived ones.
  std::vector<std::pair<uint32_t, uint32_t>> sha1Keys;

  {
    std::shared_lock guard(LPCFG::lsp_installed_lock());
    const LPCFG::alg_table_t& table = lsp_pmp_algorithms();
    // Hashes and their derived PRF and integrity entries, by the derived-id table.
    const struct {
      const char* name;
      uint32_t kind;
      uint32_t algId;
    } derived_rows[] = {
        {"SHA1", 1, 0x01001400},
        {"SHA1(KDF)", 2, 0x07001400},
        {"SHA1(MAC)", 3, 0x47001400},
        {"STREEBOG256(KDF)", 2, 0x07013200},
        {"STREEBOG256(MAC)", 3, 0x67013200},
        {"NONE", 3, 0},
        {"NONE", 4, 0},
    };
    // The table compares entries by content, so a local key with just name and kind is enough to
    // search it. The kind is needed: NONE is present both as kind 3 and as kind 4.
    for (const auto& r : derived_rows) {
      SCOPED_TRACE(r.name);
      LPCFG::alg_t key;
      key.name = r.name;
      key.kind = r.kind;
      auto it = table.byName.find(&key);
      ASSERT_NE(it, table.byName.end());
      EXPECT_EQ((*it)->algId, r.algId);
      EXPECT_EQ((*it)->available, 1u);
    }
    const LPCFG::alg_t* found = LPCFG::alg_table_find_available(table, 0x07013200, 2, 0);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->name, "STREEBOG256(KDF)");
    EXPECT_NE(LPCFG::lsp_algorithms_find(table, 0x01001400, 1, 0), nullptr);
    // Picks the SHA1 family by the middle 16 bits of the id: 0x01001400 shifted right by 8 and
    // masked gives 0x0014, a match, while 0x07013200 gives 0x0132 and is passed over. The keys are
    // copied out, so they can be used after the lock is released.
    for (const LPCFG::alg_t* a : table.byName)
      if (((a->algId >> 8) & 0xFFFF) == 0x14) sha1Keys.emplace_back(a->algId, LPCFG::alg_usage_code(*a));
  }
  ASSERT_EQ(sha1Keys.size(), 4u);

  auto offerSha1 = [&](bool on) {
    for (const auto& [algId, usage] : sha1Keys) {
      if (on)
        db.enable(algId, usage, false);
      else
        db.disable(algId, usage, false);
    }
  };
  // The refresh's message and list; nothing else is logged.
  auto refresh = [&](uint16_t message, const std::string& undefined) {
    LPCFG::alg_resolve_result_t r;
    {
      // The refresh rewrites the table that readers look at, so the caller holds the lock
      // exclusively, unlike creation and freeing, which are called here without it.
      std::unique_lock guard(LPCFG::lsp_installed_lock());
      r = lsp_pmp_algorithms_refresh();
    }
    EXPECT_EQ(r.message, message);
    EXPECT_EQ(r.undefined, undefined);
    EXPECT_TRUE(log.take().empty());
  };
  offerSha1(false);
  refresh(630,
          "NOSUCH-CIPHER(user,cipher), SHA1(user,hash), SHA1-HMAC(user,kdf), SHA1(KDF)(user,kdf), "
          "SHA1(MAC)(user,mac)");
  offerSha1(true);
  // Still 630, not 632: SHA1 is back, but NOSUCH-CIPHER keeps the list from becoming empty.
  // Reaching 632 takes the suite without unknown names written next.
  refresh(630, "NOSUCH-CIPHER(user,cipher)");

  // With every name defined, the refresh after a change says so once.
  writeAlgs(
      "<policy_server_algs><ike cipher=\"AES-CBC-256\" hash=\"SHA1\" group=\"DH-MODP-2048\"/>"
      "</policy_server_algs>");
  lsp_pmp_rules_free();
  ASSERT_EQ(pmpalgs_make_pmp_rules({server(0x0A000001)}, keyEntry(), true, 0, nullptr, &resolved), 0xFFFFFFFFu);
  EXPECT_EQ(resolved.message, LPCFG::kNoAlgMessage);
  EXPECT_EQ(resolved.undefined, "");
  EXPECT_TRUE(log.take().empty());
  // Three names this time instead of four: the new suite has no prf attribute, so SHA1-HMAC is not
  // in its table, although its key is switched off too.
  offerSha1(false);
  refresh(630, "SHA1(user,hash), SHA1(KDF)(user,kdf), SHA1(MAC)(user,mac)");
  offerSha1(true);
  // 632 reports the step from some undefined names to none. Repeating the refresh with nothing
  // changed gives no message, so the outcome depends on the previous refresh.
  refresh(632, "");
  refresh(LPCFG::kNoAlgMessage, "");
}

// Readers holding the lock shared always see no pair or a whole one while the pair is made, moved and freed.
TEST_F(PmpRules, ReadersSeeNoPairOrAWholeOne) {
  std::atomic<bool> stop{false};
  std::atomic<size_t> seen{0};
  std::atomic<size_t> broken{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      // Readers pause between looks: the lock lets readers in ahead of a waiting writer.
      for (; !stop; std::this_thread::yield()) {
        std::shared_lock guard(LPCFG::lsp_installed_lock());
        const LPCFG::rule_ipsec_t* ipsec = lsp_pmp_find_rule_ipsec(0xFFFFFFFFu);
        const LPCFG::rule_isakmp_t* isakmp = lsp_pmp_find_rule_isakmp(0xFFFFFFFFu);
        // Finding neither rule is a valid state and is not counted. Finding just one goes on and
        // fails the check for a whole pair.
        if (!ipsec && !isakmp) continue;
        ++seen;
        // The tunnel and peer counts are compared with each other, not with a number, because both
        // are 2 after creation and 1 after set_peer. The two transforms are the two suites of
        // kSuites.
        const bool whole = ipsec && isakmp && ipsec->keyman == isakmp && isakmp->ipsec_rules.size() == 1 &&
                           isakmp->ipsec_rules[0] == ipsec && ipsec->tunnels.size() == isakmp->remote.size() &&
                           isakmp->keyman.transforms.size() == 2 && !lsp_pmp_algorithms().byName.empty();
        if (!whole) ++broken;
        // Follows the pointers from the rule into the algorithm table, so a table replaced or
        // emptied separately from the rules could show up here.
        for (const LPCFG::params_ike_t* p : isakmp->keyman.transforms)
          for (const LPCFG::alg_t* a : p->cipher.algs)
            if (a->name.empty()) ++broken;
      }
    });
  // On a busy machine the readers may not run at all during the rounds: the writer goes on until one has seen a
  // pair (10 s at most).
  const size_t rounds = vt_test::cases(400, 40);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (size_t i = 0; i < rounds || (seen == 0 && std::chrono::steady_clock::now() < deadline); ++i) {
    ASSERT_EQ(pmpalgs_make_pmp_rules({server(0x0A000001), server(0x0A000002)}, keyEntry(), true, 0, nullptr),
              0xFFFFFFFFu);
    // The address changes with each round, so every move writes a new value while readers are
    // looking.
    lsp_pmp_rules_set_peer(server(static_cast<uint32_t>(0x0A000100 + i)));
    // Freeing on odd rounds exercises both kinds of creation: round 0 builds from nothing and
    // leaves its pair, round 1 replaces that pair and then frees it, and round 2 starts from
    // nothing again.
    if (i % 2) lsp_pmp_rules_free();
  }
  stop = true;
  // The readers use the counters and the stop flag by reference, so they must have ended before
  // the totals are judged and these locals go away.
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(broken.load(), 0u);
  EXPECT_GT(seen.load(), 0u);
  log.take();
}
