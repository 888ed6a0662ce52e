#include "hub_fixture.h"

#include <atomic>

namespace hubtest {
namespace {

struct Hold {
  Gate* gate;
  std::atomic<int>* entered;
};

void held_task(em_call_t* call) {
  auto* hold = static_cast<Hold*>(call->data);
  hold->entered->fetch_add(1);
  if (call->stop == 0) hold->gate->pass();
  delete hold;
}

}  // namespace

void hold_workers(Gate& gate, int count) {
  static std::atomic<int> entered{0};
  entered = 0;
  for (int i = 0; i < count; ++i) EM_AsyncCall(held_task, new Hold{&gate, &entered});
  ASSERT_TRUE(eventually([count] { return entered.load() == count; }));
  ASSERT_EQ(EM_EventQueueSize(), 0u);
}

void settle(int busy) {
  Gate gate;
  hold_workers(gate, kWorkers - busy);
  gate.open(kWorkers - busy);
}

ManualClock& test_clock() {
  static ManualClock clock;
  return clock;
}

}  // namespace hubtest
