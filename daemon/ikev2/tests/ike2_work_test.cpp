// The SA's work items: kinds, bits and classes, the heap copy of a return-routability check, and the retry rule
// of a failed IKE-over-TCP reconnection.
#include <ikev2/ike2_work.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

TEST(Ike2Work, StaticItems) {
  struct Case {
    Ike2WorkRequest& request;
    uint32_t kind, bit;
  };
  const Case cases[] = {
      {ike2_request_send_qcd_token(), 0x86, 0x20},     {ike2_request_set_window_size(), 0x87, 0x40},
      {ike2_request_request_ticket(), 0x95, 0x100000}, {ike2_request_additional_addresses(), 0x9C, 0x8000000},
      {ike2_request_check_nat(), 0x9D, 0x10000000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.request.kind(), c.kind);
    EXPECT_EQ(c.request.kindBit(), c.bit);
    EXPECT_EQ(c.request.defaultExchangeClass(nullptr), IKE_EXCHANGE_CLASS_INFORMATIONAL);
    // Static: the queue keeps the object itself.
    EXPECT_EQ(c.request.clone(), &c.request);
    EXPECT_FALSE(c.request.isHeapOwned());
  }
}

TEST(Ike2Work, RrCheckIsCopiedToTheHeap) {
  IkeEndpoint local{}, remote{};
  Ike2RequestRrCheck stack(local, remote);
  EXPECT_EQ(stack.kind(), 0x9Eu);
  EXPECT_EQ(stack.kindBit(), 0x20000000u);
  EXPECT_FALSE(stack.isHeapOwned());
  IkeEvent* copy = stack.clone();
  ASSERT_NE(copy, &stack);
  std::unique_ptr<IkeEvent> owned(copy);
  EXPECT_TRUE(copy->isHeapOwned());
  EXPECT_EQ(copy->clone(), copy);
  EXPECT_EQ(copy->kind(), 0x9Eu);
}

TEST(Ike2Work, TcpFailureTable) {
  struct Step {
    Ike2TcpFailure result;
    uint32_t delay;
  };
  // An established initiator retries after 1, 2 and 3 seconds, then its exchanges time out.
  uint8_t retries = 0;
  const Step steps[] = {{Ike2TcpFailure::RetryLater, 1},
                        {Ike2TcpFailure::RetryLater, 2},
                        {Ike2TcpFailure::RetryLater, 3},
                        {Ike2TcpFailure::ResendAll, 0}};
  for (const auto& s : steps) {
    uint32_t delay = 99;
    EXPECT_EQ(ike2_tcp_connect_failed(0xF9, true, false, retries, delay), s.result);
    EXPECT_EQ(delay, s.delay);
  }
  struct Case {
    const char* name;
    uint8_t state;
    bool initiator, armed;
    uint8_t retries;
    Ike2TcpFailure result;
    uint8_t retriesAfter;
  };
  const Case cases[] = {
      {"first connection", 0x10, true, false, 0, Ike2TcpFailure::DeleteSa, 0},
      {"responder", 0xF9, false, false, 0, Ike2TcpFailure::ResendAll, 0},
      {"timer already armed", 0xF9, true, true, 1, Ike2TcpFailure::RetryLater, 1},
      {"not yet established", 0xF2, true, false, 0, Ike2TcpFailure::UseCurrent, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t r = c.retries;
    uint32_t delay = 0;
    EXPECT_EQ(ike2_tcp_connect_failed(c.state, c.initiator, c.armed, r, delay), c.result);
    EXPECT_EQ(r, c.retriesAfter);
  }
}

}  // namespace
