// The IKE_AUTH decisions: the responder's PPK step, the initiator's PPK after the response, the effect of error
// notifications, the configuration mode and the log texts.
#include <ikev2/ike2_exchange_auth_decisions.h>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

TEST(Ike2AuthDecisions, ResponderPpkTable) {
  // The two identities differ in the last byte only, so a match has to compare them whole.
  const Bytes known = {'p', 'p', 'k', '1'}, other = {'p', 'p', 'k', '2'};
  struct Case {
    const char* what;
    // In order: whether the peer sent a PPK identity, that identity, and whether NO_PPK_AUTH came
    // with it.
    Ike2PpkRequest request;
    // The identities the rule knows, then whether it insists on a PPK.
    Ike2PpkRule rule;
    Ike2PpkChoice choice;
  };
  // A known identity wins even when NO_PPK_AUTH is there too. An unknown one falls back to
  // NO_PPK_AUTH only if the rule is optional and the peer sent it. A rule without PPKs gives
  // NO_VALID_PPK_ID before either question, and an empty identity counts as unknown.
  const Case cases[] = {
      {"no PPK either side", {false, {}, false}, {{}, false}, Ike2PpkChoice::NONE},
      {"optional PPK, peer without", {false, {}, false}, {{known}, false}, Ike2PpkChoice::NONE},
      {"mandatory PPK, peer without", {false, {}, false}, {{known}, true}, Ike2PpkChoice::FAILED},
      {"known identity", {true, known, false}, {{other, known}, true}, Ike2PpkChoice::USE_PPK},
      {"known identity, NO_PPK_AUTH too", {true, known, true}, {{known}, false}, Ike2PpkChoice::USE_PPK},
      {"rule without PPKs", {true, known, true}, {{}, false}, Ike2PpkChoice::NO_VALID_PPK_ID},
      {"unknown, optional, NO_PPK_AUTH", {true, other, true}, {{known}, false}, Ike2PpkChoice::USE_NO_PPK_AUTH},
      {"unknown, optional, no NO_PPK_AUTH", {true, other, false}, {{known}, false}, Ike2PpkChoice::FAILED},
      {"unknown, mandatory, NO_PPK_AUTH", {true, other, true}, {{known}, true}, Ike2PpkChoice::FAILED},
      {"empty identity", {true, {}, true}, {{known}, false}, Ike2PpkChoice::USE_NO_PPK_AUTH},
  };
  for (const Case& c : cases) EXPECT_EQ(ike2_responder_ppk_choice(c.request, c.rule), c.choice) << c.what;
}

TEST(Ike2AuthDecisions, InitiatorPpkTable) {
  struct Case {
    bool offered, confirmed, mandatory;
    Ike2PpkAfterResponse after;
    uint32_t initStatus;  // after IKE_SA_INIT, with `confirmed` as the responder's USE_PPK
  };
  // The last two columns belong to different moments. In the last row the mandatory PPK is
  // unconfirmed: the step after the response would still say REDERIVE, and it is the IKE_SA_INIT
  // status, 115 in the upper 16 bits and detail 24 in the lower, that reports the refusal.
  const Case cases[] = {
      {false, false, false, Ike2PpkAfterResponse::NONE, 0},
      {true, true, false, Ike2PpkAfterResponse::REDERIVE, 0},
      {true, false, false, Ike2PpkAfterResponse::DROP, 0},
      {true, true, true, Ike2PpkAfterResponse::REDERIVE, 0},
      {true, false, true, Ike2PpkAfterResponse::REDERIVE, 115u << 16 | 24},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ike2_initiator_ppk_after_response(c.offered, c.confirmed, c.mandatory), c.after);
    EXPECT_EQ(ike2_init_ppk_status(c.mandatory, c.confirmed), c.initStatus);
  }
  EXPECT_STREQ(IKE2_TEXT_PPK_MANDATORY, "Using PPK is mandatory, but peer doesn't support it");
}

TEST(Ike2AuthDecisions, ErrorNotificationTable) {
  struct Case {
    uint16_t type;
    Ike2AuthErrorEffect effect;
  };
  // Types below 16384 are errors and those from 16384 on are status notifications, so 16383 and
  // 16384 test both sides of the border. Type 0 has no effect. Errors about the Child SA or the
  // configuration leave the IKE SA alone, 24 (AUTHENTICATION_FAILED) has an effect of its own, and
  // other errors, such as 7, fail the exchange.
  const Case cases[] = {
      {0, Ike2AuthErrorEffect::NONE},
      {14, Ike2AuthErrorEffect::DROP_CHILD},
      {34, Ike2AuthErrorEffect::DROP_CHILD},
      {35, Ike2AuthErrorEffect::DROP_CHILD},
      {38, Ike2AuthErrorEffect::DROP_CHILD},
      {36, Ike2AuthErrorEffect::DROP_CFG_CHILD},
      {37, Ike2AuthErrorEffect::DROP_CFG_CHILD},
      {24, Ike2AuthErrorEffect::FAIL_AUTH},
      {7, Ike2AuthErrorEffect::FAIL},
      {17, Ike2AuthErrorEffect::FAIL},
      {16383, Ike2AuthErrorEffect::FAIL},
      {16384, Ike2AuthErrorEffect::NONE},
      {16386, Ike2AuthErrorEffect::NONE},
  };
  for (const Case& c : cases) EXPECT_EQ(ike2_auth_error_effect(c.type), c.effect) << c.type;
  // Of the three inputs tried only 1 gives a mode; 0 and 5 both give 0.
  EXPECT_EQ(ike2_auth_config_mode(1), 4u);
  EXPECT_EQ(ike2_auth_config_mode(0), 0u);
  EXPECT_EQ(ike2_auth_config_mode(5), 0u);
}

TEST(Ike2AuthDecisions, LogTexts) {
  // The first argument adds the word "Optional" and changes nothing else. The tab after IKE is
  // part of the text, so the comparison covers it.
  EXPECT_EQ(ike2_text_ppk_used(true, "ppk1"), "IKE\tOptional PPK (ppk1) will be used for creating IKE SA");
  EXPECT_EQ(ike2_text_ppk_used(false, "ppk1"), "IKE\tPPK (ppk1) will be used for creating IKE SA");
  EXPECT_EQ(ike2_text_ppk_not_valid(true, "x", "gw.example"),
            "IKE\tOptional PPK (x) is not valid for creating IKE SA with peer gw.example");
  EXPECT_EQ(ike2_text_not_authorised("CN=peer", "10.0.0.2"),
            "IKE\tPeer CN=peer (IP address: 10.0.0.2) is not authorized to communicate with this host");
}

}  // namespace
