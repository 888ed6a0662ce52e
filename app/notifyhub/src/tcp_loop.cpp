#include "tcp_loop.h"

#include <notifyhub/tcp.h>

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <pthread.h>
#include <signal.h>

namespace notifyhub::tcp {
namespace {

struct Work {
  WorkFn fn;
  void* arg;
};

struct Layer {
  uv_loop_t loop{};
  uv_async_t wake{};
  std::thread thread;
  // Guarded by g_post_lock.
  std::vector<Work> posted;
  bool accepting = true;
  // Loop thread only.
  bool fini_requested = false;
  bool wake_closing = false;
};

std::mutex g_post_lock;
Layer* g_layer = nullptr;     // guarded by g_post_lock
std::mutex g_lifecycle_lock;  // EM_TcpInit and EM_TcpFini
std::atomic<int64_t> g_deliveries{0};
Layer* g_loop_layer = nullptr;  // loop thread's view
// Set on the loop thread alone: what lets a call made from an owner's callback act at once instead of posting.
thread_local bool t_loop_thread = false;

void run_posted(uv_async_t* handle) {
  auto* layer = static_cast<Layer*>(handle->data);
  std::vector<Work> batch;
  {
    std::lock_guard<std::mutex> lk(g_post_lock);
    batch.swap(layer->posted);
  }
  for (const Work& w : batch) w.fn(w.arg);
  check_shutdown();
}

void count_handle(uv_handle_t* handle, void* arg) {
  if (handle != reinterpret_cast<uv_handle_t*>(&g_loop_layer->wake)) ++*static_cast<int*>(arg);
}

void request_fini(void*) { g_loop_layer->fini_requested = true; }

void loop_thread(Layer* layer) {
  // Every write happens here: a peer that went away makes the write fail with EPIPE instead of a SIGPIPE that would
  // end the whole process (the signal stays blocked and pending on this thread).
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  g_loop_layer = layer;
  t_loop_thread = true;
  for (;;) {
    uv_run(&layer->loop, UV_RUN_DEFAULT);
    if (uv_loop_close(&layer->loop) == 0) break;
  }
  g_loop_layer = nullptr;
}

}  // namespace

bool post(WorkFn fn, void* arg) {
  std::lock_guard<std::mutex> lk(g_post_lock);
  if (!g_layer || !g_layer->accepting) return false;
  g_layer->posted.push_back(Work{fn, arg});
  if (uv_async_send(&g_layer->wake) != 0) {
    g_layer->posted.pop_back();
    return false;
  }
  return true;
}

uv_loop_t* loop() { return &g_loop_layer->loop; }

bool on_loop_thread() { return t_loop_thread; }

void delivery_started() { g_deliveries.fetch_add(1, std::memory_order_relaxed); }
void delivery_ended() { g_deliveries.fetch_sub(1, std::memory_order_relaxed); }

void check_shutdown() {
  Layer* layer = g_loop_layer;
  if (!layer || !layer->fini_requested || layer->wake_closing) return;
  int handles = 0;
  uv_walk(&layer->loop, count_handle, &handles);
  if (handles != 0 || g_deliveries.load(std::memory_order_relaxed) != 0) return;
  {
    std::lock_guard<std::mutex> lk(g_post_lock);
    // Work posted meanwhile runs first; its batch ends with another check.
    if (!layer->posted.empty()) return;
    layer->accepting = false;
  }
  layer->wake_closing = true;
  uv_close(reinterpret_cast<uv_handle_t*>(&layer->wake), [](uv_handle_t* h) { uv_stop(h->loop); });
}

}  // namespace notifyhub::tcp

using namespace notifyhub::tcp;

bool EM_TcpInit() {
  std::lock_guard<std::mutex> life(g_lifecycle_lock);
  {
    std::lock_guard<std::mutex> lk(g_post_lock);
    if (g_layer) return true;
  }
  auto* layer = new Layer;
  if (uv_loop_init(&layer->loop) != 0) {
    delete layer;
    return false;
  }
  if (uv_async_init(&layer->loop, &layer->wake, run_posted) != 0) {
    uv_loop_close(&layer->loop);
    delete layer;
    return false;
  }
  layer->wake.data = layer;
  try {
    layer->thread = std::thread(loop_thread, layer);
  } catch (const std::system_error&) {
    uv_close(reinterpret_cast<uv_handle_t*>(&layer->wake), nullptr);
    uv_run(&layer->loop, UV_RUN_DEFAULT);
    uv_loop_close(&layer->loop);
    delete layer;
    return false;
  }
  std::lock_guard<std::mutex> lk(g_post_lock);
  g_layer = layer;
  return true;
}

void EM_TcpFini() {
  std::lock_guard<std::mutex> life(g_lifecycle_lock);
  Layer* layer;
  {
    std::lock_guard<std::mutex> lk(g_post_lock);
    layer = g_layer;
  }
  if (!layer) return;
  // The loop thread waits until every owner has closed its sockets, then closes its wake-up and stops.
  if (post(request_fini, nullptr)) layer->thread.join();
  {
    std::lock_guard<std::mutex> lk(g_post_lock);
    g_layer = nullptr;
  }
  delete layer;
}
