#include "test_sa.h"

#include <ike/pmp_notice.h>

#include <gtest/gtest.h>

using namespace ike_test;

namespace {

TEST(IkePmpNotice, FailureTextsBySaReasonOrResultCode) {
  IkeEngine engine;
  engine.state = IKE_ENGINE_ENABLED;
  use_empty_sadb(engine);
  struct Row {
    const char* name;
    uint64_t context;
    bool exchange;
    bool succeeded;
    uint32_t detail;
    bool with_sa;
    uint32_t sa_reason;  // 0: alive
    uint16_t result;
    bool notice;
    const char* failure;
  };
  const Row rows[] = {
      {"no session", 0, true, false, 0, true, 104, 0, false, nullptr},
      {"success", 9, true, true, 0, true, 0, 0, true, nullptr},
      {"success with detail", 9, true, true, 5, true, 0, 0, false, nullptr},
      {"connection timeout", 9, true, false, 0, true, 104, 0, true, "IKE Connection timeout"},
      {"no reason", 9, true, false, 0, true, 0, 26, true, "IKE Error"},
      {"exchange without slot", 9, true, false, 0, false, 0, 115, true, "IKE Authentication failed"},
      {"no exchange", 9, false, false, 0, true, 0, 26, true, "IKE is clearing"},
      {"no exchange, no code", 9, false, false, 0, false, 0, 0, true, "IKE Error"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto* sa = static_cast<TestSa*>(ike_engine_add_sa(engine, new TestSa(setup_for(0x0A000002), &engine, nullptr),
                                                      IkeEndpoint{0x0A000002, 500, 17}, nullptr));
    ASSERT_NE(sa, nullptr);
    sa->setState(0xF7);
    if (row.sa_reason != 0) sa->markDying(ike_reason(row.sa_reason));
    IkePmpOutcome outcome{
        row.context, 0x44, row.result, row.exchange, row.succeeded, row.detail, row.with_sa ? sa : nullptr};
    auto notice = ike_pmp_session_notice(outcome);
    uint64_t spi = sa->localSpi();
    ike_engine_put_sa(engine, sa);
    ASSERT_EQ(notice.has_value(), row.notice);
    if (!notice) continue;
    EXPECT_EQ(notice->context, row.context);
    EXPECT_EQ(notice->ruleWord, 0x44u);
    EXPECT_EQ(notice->spi, row.exchange && row.with_sa ? spi : 0u);
    if (row.failure == nullptr)
      EXPECT_EQ(notice->failure, nullptr);
    else
      EXPECT_STREQ(notice->failure, row.failure);
  }
}

}  // namespace
