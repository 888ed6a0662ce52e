// The queue counters the monitors read (bridge module 33): each moves with what it counts.
#include "hub_fixture.h"

#include <notifyhub/udp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace hubtest {
namespace {

using QueueStats = ClockedHub;

void count_cb(em_call_t*) {}
void datagram_cb(em_call_t* call) {
  if (call->data) EM_FreeData(static_cast<em_udp_packet_t*>(call->data)->data);
}
uint32_t shot_cb(em_timeshot_t*) { return 0; }

TEST(QueueStatsAbsent, AllZero) {
  EXPECT_EQ(EM_EventQueueSize(), 0u);
  EXPECT_EQ(EM_UdpQueueSize(), 0u);
  EXPECT_EQ(EM_TimerQueueSize(), 0u);
  EXPECT_EQ(EM_WaitTimersCount(), 0u);
}

TEST_F(QueueStats, CountersFollowTheQueueAndTheTimers) {
  Gate gate;
  hold_all_workers(gate);
  ASSERT_EQ(EM_EventQueueSize(), 0u);

  // Waiting: a timer and a time shot; a paused timer does not wait.
  EM_SetTimer(EM_TIMER_ONCE, 5, count_cb, 0);
  EM_SetTimer(EM_TIMER_FIXED_RATE, 5, datagram_cb, 0);
  EM_PauseTimer(datagram_cb);
  em_timeshot_t shot{};
  EM_AddTimeShot(&shot, 5, shot_cb);
  EXPECT_EQ(EM_WaitTimersCount(), 2u);
  EXPECT_EQ(EM_TimerQueueSize(), 0u);

  // Due: both runs queue behind the busy workers and nothing waits any more.
  test_clock().advance(5);
  EXPECT_EQ(EM_TimerQueueSize(), 2u);
  EXPECT_EQ(EM_WaitTimersCount(), 0u);

  // An asynchronous call counts only in the whole queue; a datagram in the UDP queue too.
  EM_AsyncCall(count_cb, nullptr);
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  const int32_t index = EM_SocketAddUdp(loopback, 0, datagram_cb, 0);
  ASSERT_GE(index, 1);
  const int peer = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = loopback;
  to.sin_port = EM_GetLocalPort(index);
  ASSERT_EQ(sendto(peer, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
  close(peer);
  ASSERT_TRUE(eventually([] { return EM_UdpQueueSize() == 1; }));
  EXPECT_EQ(EM_EventQueueSize(), 4u);
  EXPECT_EQ(EM_TimerQueueSize(), 2u);

  // The workers take them all: every queue counter is back at 0.
  gate.open(kWorkers);
  ASSERT_TRUE(eventually([] { return EM_EventQueueSize() == 0; }));
  EXPECT_EQ(EM_UdpQueueSize(), 0u);
  EXPECT_EQ(EM_TimerQueueSize(), 0u);
  EM_SocketDel(index);
  EM_DelTimeShot(&shot);
  EM_DelTimer(count_cb);
  EM_DelTimer(datagram_cb);
}

}  // namespace
}  // namespace hubtest
