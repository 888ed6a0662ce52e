#pragma once
// The daemon channel: the control device's files, the named-procedure interfaces of both sides, the call
// dispatch, the queue of messages for the daemon and the daemon's attach and detach.
#include <kdev/frame.h>
#include <kernel/kapi.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace sievedrv_mod {

struct WrapChannel;
struct WrapState;

// Implementing side. A handler gets its interface's context (the registering part's state), the whole call
// buffer (header, payload, room for the reply) and its length, reads the payload behind the 12-byte header,
// writes its reply from offset 4 and the reply length over the call word; it returns 1 for success and 0 for
// failure.
using WrapHandler = int (*)(void* ctx, WrapChannel* channel, uint8_t* buffer, uint32_t method, uint64_t total);
struct WrapMethod {
  const char* name;
  uint32_t flags;
  WrapHandler handler;
};
struct WrapInterface {
  const char* name;
  uint32_t method_count;
  const WrapMethod* methods;
};

// Calling side: an interface the daemon implements. Registered in one engine's channel state, which its sends
// go to.
struct WrapCallerMethod {
  const char* name;
  uint32_t flags;
};
struct WrapCaller {
  WrapCaller* next;
  const char* name;
  const WrapCallerMethod* methods;
  uint32_t method_count;
  uint32_t local_index;       // 0xDEADBEEF until registered
  WrapState* wrap = nullptr;  // set when registered
};

// Queue entries. Both kinds start with the writer word: null for a complete message.
struct WrapDeferred;
struct WrapReadContext {
  uint32_t written;
  uint32_t capacity;
  uint8_t* buffer;
};
// Writer results.
inline constexpr int kWriteDone = 0;
inline constexpr int kWriteTooSmall = 1;
inline constexpr int kWriteFault = 2;
inline constexpr int kWriteNothing = 3;
using WrapWriter = int (*)(WrapChannel* channel, WrapDeferred* item, WrapReadContext* ctx);
using WrapFollowUp = void (*)(WrapChannel* channel, WrapDeferred* item);

struct WrapEntry {
  WrapWriter writer;
  WrapEntry* next;
  WrapEntry* prev;
};
struct WrapMessage : WrapEntry {
  uint32_t length;
  uint8_t bytes[4];  // call word, then the payload; allocated to `length`
};
// Owned by its producer: idle, queued, or being read by the daemon.
inline constexpr uint8_t kItemIdle = 0;
inline constexpr uint8_t kItemQueued = 1;
inline constexpr uint8_t kItemReading = 2;
struct WrapDeferred : WrapEntry {
  uint32_t call_word;
  uint8_t state;
  WrapFollowUp follow_up;
  bool follow_up_asked;
};

// A message of `payload` bytes for the daemon; null when no memory. The call word is set when it is sent.
WrapMessage* wrap_message_alloc(uint32_t payload);
inline uint8_t* wrap_message_payload(WrapMessage* m) { return m->bytes + 4; }

struct WrapLimits {
  uint32_t soft = 0x1FFFFF;
  uint32_t hard = 0x1FFFFF + 4095;
};

// A registered interface and the context its handlers get.
struct WrapRegistered {
  const WrapInterface* desc;
  void* ctx;
};

// An engine's daemon channel: the interfaces of both sides, the open channels and the attached daemon.
struct WrapState {
  WrapState();
  WrapState(const WrapState&) = delete;
  WrapState& operator=(const WrapState&) = delete;

  WrapRegistered* table = nullptr;
  uint32_t table_count = 0;
  WrapCaller* callers = nullptr;
  WrapCaller** callers_tail = &callers;
  uint32_t caller_count = 0;
  WrapCaller app_wrap;
  WrapLimits limits;
  void (*on_disconnected)(void*) = nullptr;
  void (*on_connected)(void*) = nullptr;
  void* on_ctx = nullptr;

  std::mutex list_mu;
  WrapChannel* channels = nullptr;

  // The attached daemon's channel, as senders and the requeueing side see it; `use` counts the senders holding
  // it (plus one while attached).
  std::mutex daemon_mu;
  WrapChannel* attached = nullptr;
  WrapChannel* sending = nullptr;
  WrapChannel* requeue = nullptr;
  int use = 1;
  std::condition_variable use_cv;
};

// Start-up: the calling-side list gets app_wrap; the routines run with `ctx` when a daemon attaches and detaches.
bool wrap_init(WrapState& ws, void (*on_disconnected)(void*), void (*on_connected)(void*), void* ctx);
void wrap_fini(WrapState& ws);
void wrap_set_limits(WrapState& ws, const WrapLimits& limits);
bool wrap_register_interface(WrapState& ws, const WrapInterface* desc, void* ctx);
void wrap_register_caller(WrapState& ws, WrapCaller* desc);
uint32_t wrap_interface_count(const WrapState& ws);

// Sending, to the engine the caller is registered in. Every routine here may run on any thread and never blocks
// on the daemon.
void wrap_call_daemon(WrapCaller* desc, uint32_t method, WrapMessage* message, bool may_not_drop);
bool wrap_queue_deferred(WrapCaller* desc, uint32_t method, WrapDeferred* item);
bool wrap_lookup_call_word(WrapCaller* desc, uint32_t method, uint32_t* out);
bool wrap_queue_item(WrapState& ws, WrapDeferred* item);
bool wrap_queue_item_if_idle(WrapState& ws, WrapDeferred* item);
int wrap_withdraw_item(WrapState& ws, WrapDeferred* item, WrapFollowUp follow_up);
bool wrap_daemon_attached(WrapState& ws);
// Whether a daemon is attached to the engine `desc` is registered in (false before it is registered).
bool wrap_caller_attached(const WrapCaller* desc);

// The control device's dispatch.
kapi::NTSTATUS wrap_ioctl(WrapState& ws, kapi::KFile* file, uint32_t code, uint8_t* buf, uint32_t in_len,
                          uint32_t out_len, uint32_t* info);
kapi::NTSTATUS wrap_read(kapi::KFile* file, uint8_t* buf, uint32_t len, uint32_t* info);
void wrap_cleanup(kapi::KFile* file);

// kern_wrap.set_daemon_wrapper.
int wrap_set_daemon(void* ctx, WrapChannel* channel, uint8_t* buffer, uint32_t method, uint64_t total);

// Call buffer helpers for handlers.
inline uint32_t wrap_payload_length(const uint8_t* buffer) { return kdev::get_u32(buffer + 4); }

}  // namespace sievedrv_mod
