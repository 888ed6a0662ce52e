// Twelve threads ask the IKE questions while two policies are installed in turn: every answer comes from one
// policy, and a rule that a reload removed answers as an absent one.
#include <policy/ike_auth.h>
#include <policy/ike_rules.h>
#include <policy_cm_test.h>

#include <vt_test/depth.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ike_query_double.h"
#include "log_watch.h"
#include "test_util.h"

using namespace policy_test;

namespace {

// Both policies answer to the same peer identity; what an answer holds tells which policy gave it.
std::string policyText(const std::string& tag, int ppks) {
  std::string ppk;
  for (int i = 0; i < ppks; ++i)
    ppk += std::string(i ? ", " : "") + "ppk( ppk_id = id_fixed( id = \"ppk-" + tag + (i ? std::to_string(i) : "") +
           "\" ) secret = s" + std::to_string(i) + " )";
  return "# encoding: UTF-8\nheader h ( title = \"" + tag +
         "\" )\n"
         "filter f ( peer = netobj( ip = 203.0.113.0/24 ) rules = ( r" +
         tag +
         " ) )\n"
         "rule_ipsec r" +
         tag + " ( keyman = ike" + tag +
         " bundles = ( proto_esp( transforms = params_esp( cipher = AES-CBC-256 integrity = SHA2.256-HMAC128 ) ) ) )\n"
         "rule_isakmp ike" +
         tag + " ( remote = ikepeer( ip = 203.0.113.1 ) keyman = proto_ike( auth_mm = e" + tag + " ppk = " + ppk +
         " ) )\n"
         "auth_ike_key e" +
         tag + " ( secret = k" + tag + " id_local = ipsecid( name_host = \"" + tag +
         ".example\" ) id_remote = ipsecid( name_host = \"peer.example\" ) )\n";
}

TEST(IkePolicyConcurrency, AnswersComeFromOnePolicy) {
  lp_cm_test::reset();
  lp_cm_test::addPresharedKey("ka");
  lp_cm_test::addPresharedKey("kb");
  const std::string texts[2] = {policyText("a", 1), policyText("b", 2)};
  std::string why;
  ASSERT_TRUE(installPolicy(texts[0], &why)) << why;
  LogWatch log;

  std::atomic<bool> done{false};
  std::atomic<long> answers{0}, vanished{0}, mixed{0};
  const IkeEndpointRecord remote{0xCB007101u, 500, 17, 0}, local{0xC0A80001u, 500, 17, 0};
  auto reader = [&] {
    IkeIdentity peer;
    ike_id_init(peer);
    ike_id_assign(peer, 5, reinterpret_cast<const uint8_t*>("peer.example"), 12);
    IkeIdentity ppk;
    ike_id_init(ppk);
    while (!done.load()) {
      uint32_t rule = 0;
      lpGetIkeRuleAsResponder(1, remote, local, peer, rule, idref{});
      if (rule == LPCFG::kUndefinedRuleId) {
        ++mixed;
        continue;
      }
      const uint32_t count = lp_ike_rule_ppk_count(0, rule);
      if (count == 0) ++vanished;
      if (count > 2) ++mixed;
      if (lp_ike_rule_get_ppk_id(0, rule, ppk, 0)) {
        const std::string id(reinterpret_cast<char*>(ppk.data), ppk.length);
        if (id != "ppk-a" && id != "ppk-b") ++mixed;
      }

      // The credential of the rule found: its key and the local identity must come from the same policy.
      RecordingQuery q;
      q.method = 2;
      q.kind = 9;
      q.ruleId = rule;
      q.setPeerIdentity(5, "peer.example");
      queryOpenMyCredential(q);
      if (q.completions.empty()) {
        ++vanished;
      } else {
        const std::string key = q.my.pointer ? *static_cast<std::string*>(q.my.pointer) : "";
        const std::string me = q.offeredOf(LPQ_MY_IDENTITY).empty() ? "" : q.offeredOf(LPQ_MY_IDENTITY)[0].bytes;
        if (!((key == "ka" && me == "a.example") || (key == "kb" && me == "b.example"))) ++mixed;
      }
      ++answers;
    }
    ike_id_free(ppk);
    ike_id_free(peer);
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 12; ++i) threads.emplace_back(reader);
  const size_t installs = vt_test::cases(10000, 1000);
  size_t installed = 0;
  for (size_t i = 1; i <= installs && installPolicy(texts[i % 2], &why); ++i) ++installed;
  done = true;
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(installed, installs) << why;
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_GT(answers.load(), 0);
  // Every failed search names the vanished rule.
  for (const std::string& text : log.texts(512))
    EXPECT_NE(text.find("the rule was invalidated after reload LSP (#"), std::string::npos);
  LPCFG::lsp_clear();
  lp_cm_test::reset();
  EXPECT_EQ(lp_cm_test::openHandles(), 0);
  std::printf("answers %ld, vanished %ld\n", answers.load(), vanished.load());
}

}  // namespace
