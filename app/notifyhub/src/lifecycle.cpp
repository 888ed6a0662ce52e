// Start, stop and end of the event manager, asynchronous calls and data blocks.
#include "socket_pool.h"

#include <diagnose/callstack.h>
#include <notifyhub/notifyhub.h>
#include <notifyhub/tcp.h>

#include <new>

namespace notifyhub {
namespace {

constexpr const char* kSourceLocation = "app/notifyhub/notifyhub";

// The pool pointer changes only under the exclusive lock; every operation on the pool holds it shared, so
// FreeNotifyhub cannot destroy the pool under a caller.
std::shared_mutex g_pool_guard;
VSocketPool* g_pool = nullptr;
// Serialises InitNotifyhub, StopNotifyhub and FreeNotifyhub.
std::mutex g_lifecycle_lock;

void publish(VSocketPool* pool) {
  std::unique_lock<std::shared_mutex> lk(g_pool_guard);
  g_pool = pool;
}

VSocketPool* current_pool() {
  std::shared_lock<std::shared_mutex> lk(g_pool_guard);
  return g_pool;
}

}  // namespace

PoolHold hold_pool() {
  std::shared_lock<std::shared_mutex> lk(g_pool_guard);
  VSocketPool* pool = g_pool;
  return PoolHold{std::move(lk), pool};
}

}  // namespace notifyhub

using namespace notifyhub;

extern "C" int InitNotifyhub(void) {
  std::lock_guard<std::mutex> life(g_lifecycle_lock);
  // No restart over a live or stopping pool.
  if (current_pool()) return 9;

  auto* pool = new (std::nothrow) VSocketPool;
  const bool started = pool && pool->create_udp_event() && pool->start_threads(kPoolThreads);
  if (!started) {
    if (pool) {
      pool->stop();
      delete pool;
    }
    AppendCallstackInfo("Failed to start socket pool", kSourceLocation, 62);
    AppendCallstackInfo("Failed to initialize event manager", kSourceLocation, 63);
    return 9;
  }
  publish(pool);
  if (!EM_TcpInit()) {
    pool->stop();
    publish(nullptr);
    delete pool;
    AppendCallstackInfo("Failed to initialize event manager TCP sockets", kSourceLocation, 71);
    return 9;
  }
  return 0;
}

extern "C" void StopNotifyhub(void) {
  std::lock_guard<std::mutex> life(g_lifecycle_lock);
  if (VSocketPool* pool = current_pool()) pool->stop();
}

extern "C" void FreeNotifyhub(void) {
  std::lock_guard<std::mutex> life(g_lifecycle_lock);
  EM_TcpFini();
  VSocketPool* pool = current_pool();
  if (!pool) return;
  pool->stop();
  publish(nullptr);
  delete pool;
}

extern "C" void EM_AsyncCall(em_callback_t callback, void* data) {
  if (!callback) return;
  {
    PoolHold hold = hold_pool();
    if (hold.pool && hold.pool->push(Task{callback, false, data, {}})) return;
  }
  em_call_t call{data, callback, 1};
  callback(&call);
}

extern "C" uint64_t EM_EventQueueSize(void) {
  PoolHold hold = hold_pool();
  return hold.pool ? hold.pool->queue_size() : 0;
}

extern "C" uint64_t EM_UdpQueueSize(void) {
  PoolHold hold = hold_pool();
  return hold.pool ? hold.pool->udp_queue_size() : 0;
}

extern "C" uint64_t EM_TimerQueueSize(void) {
  PoolHold hold = hold_pool();
  return hold.pool ? hold.pool->timer_queue_size() : 0;
}

extern "C" uint64_t EM_WaitTimersCount(void) {
  PoolHold hold = hold_pool();
  return hold.pool ? waiting_timer_count() + armed_timeshot_count() : 0;
}

extern "C" void* EM_AllocateData(uint32_t size) { return new (std::nothrow) uint8_t[size]; }

extern "C" void EM_FreeData(void* data) { delete[] static_cast<uint8_t*>(data); }
