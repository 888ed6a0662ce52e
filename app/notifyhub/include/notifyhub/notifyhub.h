#pragma once
// The event manager: one process-wide pool of 12 threads (the UDP socket thread, the timer thread and ten workers
// sharing one FIFO task queue), timers keyed by their callback, time shots keyed by a caller-owned record, and the
// data blocks that travel between components. UDP sockets are in <notifyhub/udp.h>, TCP in <notifyhub/tcp.h>.
#include <notifyhub/export.h>
#include <cstdint>

extern "C" {

struct em_call_t;
typedef void (*em_callback_t)(em_call_t* call);

// What every asynchronous-call, timer and UDP-receive callback gets; valid only during the call.
struct em_call_t {
  void* data;              // the caller's pointer, or the address of an em_udp_packet_t
  em_callback_t callback;  // the function being called
  uint32_t stop;           // 0 on a worker; 1 when the event manager is absent or stopping: only release data
};

struct em_timeshot_t;
// Returns the seconds to the next shot of the same record; 0 leaves the shot disarmed.
typedef uint32_t (*em_timeshot_cb_t)(em_timeshot_t* shot);

// One time shot, embedded in its owner's object and zeroed by the owner before first use.
struct em_timeshot_t {
  uint64_t em_word0;  // owned by the event manager
  uint64_t em_word1;  // owned by the event manager
  em_timeshot_cb_t callback;
  uint64_t em_word2;  // owned by the event manager
};

enum em_timer_kind_t : uint32_t {
  EM_TIMER_ONCE = 0,        // fires once and stays registered, unscheduled
  EM_TIMER_AFTER_RUN = 1,   // repeats, the period counted from the end of each run (never overlaps itself)
  EM_TIMER_FIXED_RATE = 2,  // repeats, the period counted from each dispatch (runs may overlap)
};

// 0 started; 9 failed (nothing left running; the reasons are appended to the diagnostics record).
NOTIFYHUB_API int InitNotifyhub(void);
// Stops the pool: threads joined, UDP sockets closed, queued tasks drained on this thread with stop flag 1.
void StopNotifyhub(void);
// Ends the TCP layer (waiting for every TCP socket to be closed), stops and destroys the pool.
NOTIFYHUB_API void FreeNotifyhub(void);

// Queues the call for a worker; runs it at once on this thread with stop flag 1 when absent or stopping.
NOTIFYHUB_API void EM_AsyncCall(em_callback_t callback, void* data);
// Tasks queued and not yet started; 0 when the event manager is absent.
NOTIFYHUB_API uint64_t EM_EventQueueSize(void);
// Of those, the received datagrams waiting for their socket's callback, and the timer and time-shot runs.
NOTIFYHUB_API uint64_t EM_UdpQueueSize(void);
NOTIFYHUB_API uint64_t EM_TimerQueueSize(void);
// Timers and time shots armed and waiting to fire (paused timers do not wait); 0 when the event manager is absent.
NOTIFYHUB_API uint64_t EM_WaitTimersCount(void);

// Timers: one per callback, whatever its data. Resolution is one second of wall-clock time.
NOTIFYHUB_API void EM_SetTimer(uint32_t kind, uint64_t seconds, em_callback_t callback, uintptr_t data);
// Removes the timer; returns once its runs in progress have ended. Never call it from that timer's callback.
NOTIFYHUB_API void EM_DelTimer(em_callback_t callback);
// Marks the timer paused; returns once its runs in progress have ended. Never call it from that timer's callback.
void EM_PauseTimer(em_callback_t callback);
void EM_ResumeTimer(em_callback_t callback);

// Stores the callback in the record and arms the shot to fire the given seconds later.
NOTIFYHUB_API void EM_AddTimeShot(em_timeshot_t* shot, uint32_t seconds, em_timeshot_cb_t callback);
// Disarms the shot; on return its callback is not running (on another thread) and will not run.
NOTIFYHUB_API void EM_DelTimeShot(em_timeshot_t* shot);

// Blocks handed between components (received datagrams, send buffers): whoever consumes one frees it.
NOTIFYHUB_API void* EM_AllocateData(uint32_t size);
NOTIFYHUB_API void EM_FreeData(void* data);

}  // extern "C"
