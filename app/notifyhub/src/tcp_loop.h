#pragma once
// The TCP loop thread: every libuv call happens there; other threads post work to it.
#include <uv.h>

namespace notifyhub::tcp {

using WorkFn = void (*)(void* arg);

// Posts fn(arg) to the loop thread, run in posting order. False when the TCP layer is not running.
bool post(WorkFn fn, void* arg);
// The loop; loop thread only.
uv_loop_t* loop();
// Whether the calling thread is the loop thread (an owner's callback runs there).
bool on_loop_thread();
// Deliveries queued to the workers and not yet ended hold off the end of the TCP layer.
void delivery_started();
void delivery_ended();
// Loop thread: lets a waiting EM_TcpFini finish once no socket is left (after every close and posted batch).
void check_shutdown();

}  // namespace notifyhub::tcp
