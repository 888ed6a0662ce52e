#include "core/wrap.h"

#include <sievedrv/wrap.h>

#include <chrono>
#include <cstring>
#include <new>

#include "core/drv.h"

namespace sievedrv_mod {

using kapi::NTSTATUS;
using kapi::STATUS_SUCCESS;
using kapi::STATUS_UNSUCCESSFUL;

struct WrapChannel {
  WrapState* wrap = nullptr;
  // Wrap part.
  uint32_t** maps = nullptr;
  uint32_t map_count = 0;
  std::mutex map_mu;
  std::mutex report_mu;
  WrapDeferred report{};
  std::atomic<uint32_t> report_drops{0};
  bool report_word_known = false;
  void (*saved_close)(WrapChannel*) = nullptr;
  // Queue part.
  WrapChannel* list_next = nullptr;
  WrapChannel* list_prev = nullptr;
  uint32_t queued_bytes = 0;
  uint32_t drops_since_report = 0;
  uint64_t id = 0;
  uint32_t writer_pid = 0;
  uint32_t writer_uid = 0;
  std::mutex q_mu;
  std::condition_variable q_cv;
  bool event = false;
  uint32_t flag = 1;  // unpaired or closing
  bool closing = false;
  int files = 0;
  WrapEntry* head = nullptr;
  WrapEntry* tail = nullptr;
  void (*close_routine)(WrapChannel*) = nullptr;
};

namespace {

constexpr uint32_t kChannelSite = 168;
constexpr uint32_t kNoWord = 0xFFFFFFFF;

constexpr WrapCallerMethod kAppWrapMethods[] = {{"dropped_count_wrapper", 0}};

// Which channel a sender uses; the use count keeps it alive until release(). Without a state (a caller not
// registered) there is none.
enum class Role { sending, requeue };
WrapChannel* acquire(WrapState* ws, Role role) {
  if (!ws) return nullptr;
  std::lock_guard lock(ws->daemon_mu);
  WrapChannel* ch = role == Role::sending ? ws->sending : ws->requeue;
  if (ch) ++ws->use;
  return ch;
}
void release(WrapState& ws) {
  std::lock_guard lock(ws.daemon_mu);
  if (--ws.use == 0) ws.use_cv.notify_all();
}
struct Use {
  Use(WrapState* state, Role role) : ws(state), ch(acquire(state, role)) {}
  ~Use() {
    if (ch) release(*ws);
  }
  WrapState* ws;
  WrapChannel* ch;
};

// Queue primitives, called with q_mu held.
void push_tail(WrapChannel* ch, WrapEntry* e) {
  e->next = nullptr;
  e->prev = ch->tail;
  if (ch->tail)
    ch->tail->next = e;
  else
    ch->head = e;
  ch->tail = e;
  if (!e->writer)
    ch->queued_bytes += static_cast<WrapMessage*>(e)->length;
  else
    static_cast<WrapDeferred*>(e)->state = kItemQueued;
  ch->event = true;
  ch->q_cv.notify_all();
}
void push_head(WrapChannel* ch, WrapEntry* e) {
  e->prev = nullptr;
  e->next = ch->head;
  if (ch->head)
    ch->head->prev = e;
  else
    ch->tail = e;
  ch->head = e;
  if (!e->writer)
    ch->queued_bytes += static_cast<WrapMessage*>(e)->length;
  else
    static_cast<WrapDeferred*>(e)->state = kItemQueued;
  ch->event = true;
  ch->q_cv.notify_all();
}
void unlink_entry(WrapChannel* ch, WrapEntry* e) {
  if (e->prev)
    e->prev->next = e->next;
  else
    ch->head = e->next;
  if (e->next)
    e->next->prev = e->prev;
  else
    ch->tail = e->prev;
  if (!e->writer)
    ch->queued_bytes -= static_cast<WrapMessage*>(e)->length;
  else
    static_cast<WrapDeferred*>(e)->state = kItemIdle;
  e->next = e->prev = nullptr;
}
WrapEntry* pop_head(WrapChannel* ch) {
  WrapEntry* e = ch->head;
  if (e) unlink_entry(ch, e);
  return e;
}
void mark_reading(WrapDeferred* d) {
  d->state = kItemReading;
  d->follow_up = nullptr;
  d->follow_up_asked = false;
}
bool is_reading(const WrapDeferred* d) { return d->state == kItemReading; }

uint32_t resolve(WrapChannel* ch, const WrapCaller* desc, uint32_t method) {
  if (desc->local_index >= ch->map_count || method >= desc->method_count) return kNoWord;
  std::lock_guard lock(ch->map_mu);
  uint32_t* map = ch->maps[desc->local_index];
  if (!map || method >= map[0]) return kNoWord;
  return map[1 + method];
}
bool unbound(uint32_t word) { return (word & 0xFFFF) == 0xFFFF || (word >> 16) == 0xFFFF; }

// Returns the drops to report now.
uint32_t queue_message(WrapChannel* ch, WrapMessage* m, bool may_not_drop) {
  std::unique_lock lock(ch->q_mu);
  const uint64_t before = ch->queued_bytes;
  // The byte count is 32 bits wide: nothing, not even a message that may not be dropped, goes past it.
  const WrapLimits& limits = ch->wrap->limits;
  if ((!may_not_drop && before > limits.soft && before + m->length > limits.hard) ||
      before + m->length > 0xFFFFFFFFull) {
    ++ch->drops_since_report;
    lock.unlock();
    kapi::pool_free(m);
    return 0;
  }
  push_tail(ch, m);
  uint32_t handed = 0;
  if (may_not_drop || before <= limits.soft) {
    handed = ch->drops_since_report;
    ch->drops_since_report = 0;
  }
  return handed;
}

int report_writer(WrapChannel* ch, WrapDeferred*, WrapReadContext* ctx) {
  if (!ctx) return kWriteNothing;
  const uint32_t count = ch->report_drops.exchange(0);
  const uint64_t end = uint64_t(ctx->written) + 4;
  ctx->written = uint32_t(end);
  if (end > ctx->capacity) {
    ch->report_drops += count;
    return kWriteTooSmall;
  }
  kdev::put_u32(ctx->buffer + end - 4, count);
  return kWriteDone;
}

void queue_on(WrapChannel* ch, WrapDeferred* d) {
  std::lock_guard lock(ch->q_mu);
  push_tail(ch, d);
}

int withdraw_on(WrapChannel* ch, WrapDeferred* d, WrapFollowUp follow_up) {
  std::lock_guard lock(ch->q_mu);
  if (d->state == kItemIdle) return 0;
  if (is_reading(d)) {
    d->follow_up = follow_up;
    d->follow_up_asked = true;
    return -1;
  }
  unlink_entry(ch, d);
  return 1;
}

void report_follow_up(WrapChannel* ch, WrapDeferred* d) {
  if (ch->report_drops.load() != 0) queue_on(ch, d);
}

void report_drops(WrapChannel* ch, uint32_t drops) {
  std::lock_guard lock(ch->report_mu);
  ch->report_drops += drops;
  if (!ch->report_word_known) {
    uint32_t word = resolve(ch, &ch->wrap->app_wrap, 0);
    if (unbound(word)) return;
    ch->report.call_word = word;
    ch->report_word_known = true;
    queue_on(ch, &ch->report);
    return;
  }
  if (withdraw_on(ch, &ch->report, report_follow_up) != -1) queue_on(ch, &ch->report);
}

WrapChannel* channel_new(WrapState& ws, uint64_t id, const kapi::KFile* file) {
  void* mem = drv_alloc_tagged(sizeof(WrapChannel), kChannelSite);
  if (!mem) return nullptr;
  auto* ch = new (mem) WrapChannel;
  ch->wrap = &ws;
  ch->map_count = ws.caller_count;
  if (ws.caller_count) {
    ch->maps = static_cast<uint32_t**>(drv_alloc_tagged(sizeof(uint32_t*) * ws.caller_count, kChannelSite));
    if (!ch->maps) {
      ch->~WrapChannel();
      kapi::pool_free(mem);
      return nullptr;
    }
    for (uint32_t i = 0; i < ws.caller_count; ++i) ch->maps[i] = nullptr;
  }
  ch->id = id;
  ch->writer_pid = file->pid;
  ch->writer_uid = file->uid;
  ch->files = 1;
  ch->report.writer = report_writer;
  ch->report.call_word = kNoWord;
  return ch;
}

void channel_free(WrapChannel* ch) {
  for (uint32_t i = 0; i < ch->map_count; ++i) kapi::pool_free(ch->maps[i]);
  kapi::pool_free(ch->maps);
  ch->~WrapChannel();
  kapi::pool_free(ch);
}

void on_daemon_detach(WrapChannel* ch) {
  WrapState& ws = *ch->wrap;
  {
    std::lock_guard lock(ws.daemon_mu);
    ws.sending = nullptr;
  }
  if (ws.on_disconnected) ws.on_disconnected(ws.on_ctx);
  {
    std::unique_lock lock(ws.daemon_mu);
    ws.requeue = nullptr;
    // Every sender that still holds the channel leaves before it goes.
    --ws.use;
    ws.use_cv.wait(lock, [&ws] { return ws.use == 0; });
    ws.use = 1;
    ws.attached = nullptr;
  }
  if (ch->saved_close) ch->saved_close(ch);
}

// Runs a deferred item's writer on a read; returns the writer's result with the item's state settled.
int run_writer(WrapChannel* ch, WrapDeferred* d, WrapReadContext* ctx) {
  const uint64_t end = uint64_t(ctx->written) + 4;
  if (end <= ctx->capacity) kdev::put_u32(ctx->buffer + ctx->written, d->call_word);
  ctx->written = uint32_t(end);
  return d->writer(ch, d, ctx);
}

NTSTATUS dispatch_call(WrapChannel* ch, uint8_t* buf, uint64_t total, uint32_t* info) {
  const uint32_t word = kdev::get_u32(buf);
  kdev::put_u32(buf, 0);
  const uint32_t iface = word & 0xFFFF;
  const WrapState& ws = *ch->wrap;
  int ok = 0;
  if (iface != sievedrv::kCtlInterface) {
    const uint32_t method = (word >> 16) & sievedrv::kMethodMask;
    if (iface >= ws.table_count || method >= ws.table[iface].desc->method_count) return STATUS_UNSUCCESSFUL;
    WrapHandler h = ws.table[iface].desc->methods[method].handler;
    ok = h ? h(ws.table[iface].ctx, ch, buf, method, total) : 0;
  } else {
    const uint32_t method = word >> 16;
    const uint32_t payload_len = kdev::get_u32(buf + 4);
    const uint8_t* payload = buf + sievedrv::kCallHeaderSize;
    uint8_t* reply = buf + 4;
    const uint64_t room = total - 4;
    if (method == (sievedrv::WRAP_CTL_LOOKUP >> 16)) {
      if (payload_len < 2 || payload[0] == 0 || payload[payload_len - 1] != 0) return STATUS_UNSUCCESSFUL;
      if (std::strlen(reinterpret_cast<const char*>(payload)) != payload_len - 1) return STATUS_UNSUCCESSFUL;
      uint32_t i = 0;
      while (i < ws.table_count && std::strcmp(ws.table[i].desc->name, reinterpret_cast<const char*>(payload)) != 0)
        ++i;
      if (i == ws.table_count) return STATUS_UNSUCCESSFUL;
      const WrapInterface& found = *ws.table[i].desc;
      sievedrv::WrapInterfaceInfo out;
      out.index = uint16_t(i);
      out.name = found.name;
      for (uint32_t m = 0; m < found.method_count; ++m)
        out.methods.push_back({found.methods[m].name, uint8_t(found.methods[m].handler ? 1 : 0)});
      const auto bytes = sievedrv::encode_interface_info(out);
      if (bytes.size() > room) return STATUS_UNSUCCESSFUL;
      std::memcpy(reply, bytes.data(), bytes.size());
      kdev::put_u32(buf, uint32_t(bytes.size()));
      ok = 1;
    } else if (method == (sievedrv::WRAP_CTL_BIND >> 16)) {
      auto in = sievedrv::decode_interface_info(payload, payload_len);
      if (!in) return STATUS_UNSUCCESSFUL;
      WrapCaller* desc = ws.callers;
      while (desc && in->name != desc->name) desc = desc->next;
      if (!desc) {
        ok = 1;
      } else {
        auto* map = static_cast<uint32_t*>(drv_alloc_tagged(4 * (1 + uint64_t(desc->method_count)), kChannelSite));
        if (!map) return STATUS_UNSUCCESSFUL;
        map[0] = desc->method_count;
        ok = 1;
        for (uint32_t m = 0; m < desc->method_count && ok; ++m) {
          size_t pos = 0;
          while (pos < in->methods.size() && in->methods[pos].name != desc->methods[m].name) ++pos;
          if (pos == in->methods.size() || pos > sievedrv::kMethodMask)
            ok = 0;
          else
            map[1 + m] = uint32_t(in->index) | uint32_t(pos) << 16 | (desc->methods[m].flags ? 0x80000000u : 0);
        }
        if (!ok || desc->local_index >= ch->map_count) {
          kapi::pool_free(map);
          return STATUS_UNSUCCESSFUL;
        }
        uint32_t* old;
        {
          std::lock_guard lock(ch->map_mu);
          old = ch->maps[desc->local_index];
          ch->maps[desc->local_index] = map;
        }
        kapi::pool_free(old);
      }
    } else {
      return STATUS_UNSUCCESSFUL;
    }
  }
  if (!ok) return STATUS_UNSUCCESSFUL;
  const uint64_t reply_len = kdev::get_u32(buf);
  if (reply_len + 4 > total) return STATUS_UNSUCCESSFUL;
  *info = uint32_t(4 + reply_len);
  return STATUS_SUCCESS;
}

}  // namespace

WrapMessage* wrap_message_alloc(uint32_t payload) {
  const uint64_t length = uint64_t(payload) + 4;
  if (length > sievedrv::kMaxCallBuffer) return nullptr;
  void* mem = drv_alloc_tagged(sizeof(WrapMessage) + payload, kChannelSite);
  if (!mem) return nullptr;
  auto* m = static_cast<WrapMessage*>(mem);
  m->writer = nullptr;
  m->next = m->prev = nullptr;
  m->length = uint32_t(length);
  return m;
}

WrapState::WrapState() : app_wrap{nullptr, "app_wrap", kAppWrapMethods, 1, 0xDEADBEEF, nullptr} {}

bool wrap_init(WrapState& ws, void (*on_disconnected)(void*), void (*on_connected)(void*), void* ctx) {
  ws.on_disconnected = on_disconnected;
  ws.on_connected = on_connected;
  ws.on_ctx = ctx;
  ws.table = nullptr;
  ws.table_count = 0;
  ws.callers = nullptr;
  ws.callers_tail = &ws.callers;
  ws.caller_count = 0;
  wrap_register_caller(ws, &ws.app_wrap);
  return true;
}

void wrap_fini(WrapState& ws) {
  kapi::pool_free(ws.table);
  ws.table = nullptr;
  ws.table_count = 0;
  for (WrapCaller* c = ws.callers; c;) {
    WrapCaller* next = c->next;
    c->local_index = 0xDEADBEEF;
    c->next = nullptr;
    c->wrap = nullptr;
    c = next;
  }
  ws.callers = nullptr;
  ws.callers_tail = &ws.callers;
  ws.caller_count = 0;
}

void wrap_set_limits(WrapState& ws, const WrapLimits& limits) { ws.limits = limits; }

bool wrap_register_interface(WrapState& ws, const WrapInterface* desc, void* ctx) {
  auto* table =
      static_cast<WrapRegistered*>(drv_alloc_tagged(sizeof(WrapRegistered) * (uint64_t(ws.table_count) + 1), 0));
  if (!table) return false;
  for (uint32_t i = 0; i < ws.table_count; ++i) table[i] = ws.table[i];
  table[ws.table_count] = {desc, ctx};
  kapi::pool_free(ws.table);
  ws.table = table;
  ++ws.table_count;
  return true;
}

void wrap_register_caller(WrapState& ws, WrapCaller* desc) {
  desc->next = nullptr;
  desc->local_index = ws.caller_count++;
  desc->wrap = &ws;
  *ws.callers_tail = desc;
  ws.callers_tail = &desc->next;
}

uint32_t wrap_interface_count(const WrapState& ws) { return ws.table_count; }

bool wrap_daemon_attached(WrapState& ws) {
  std::lock_guard lock(ws.daemon_mu);
  return ws.attached != nullptr;
}

bool wrap_caller_attached(const WrapCaller* desc) { return desc->wrap && wrap_daemon_attached(*desc->wrap); }

void wrap_call_daemon(WrapCaller* desc, uint32_t method, WrapMessage* message, bool may_not_drop) {
  Use use(desc->wrap, Role::sending);
  WrapChannel* ch = use.ch;
  if (!ch) {
    kapi::pool_free(message);
    return;
  }
  const uint32_t word = resolve(ch, desc, method);
  if (unbound(word)) {
    kapi::pool_free(message);
    return;
  }
  kdev::put_u32(message->bytes, word);
  const uint32_t drops = queue_message(ch, message, may_not_drop);
  if (drops) report_drops(ch, drops);
}

bool wrap_lookup_call_word(WrapCaller* desc, uint32_t method, uint32_t* out) {
  Use use(desc->wrap, Role::sending);
  if (!use.ch) {
    *out = kNoWord;
    return false;
  }
  *out = resolve(use.ch, desc, method);
  return true;
}

bool wrap_queue_deferred(WrapCaller* desc, uint32_t method, WrapDeferred* item) {
  Use use(desc->wrap, Role::requeue);
  if (!use.ch) return false;
  const uint32_t word = resolve(use.ch, desc, method);
  if (unbound(word)) {
    item->writer(use.ch, item, nullptr);
    return true;
  }
  item->call_word = word;
  queue_on(use.ch, item);
  return true;
}

bool wrap_queue_item(WrapState& ws, WrapDeferred* item) {
  Use use(&ws, Role::requeue);
  if (!use.ch) return false;
  queue_on(use.ch, item);
  return true;
}

bool wrap_queue_item_if_idle(WrapState& ws, WrapDeferred* item) {
  Use use(&ws, Role::requeue);
  if (!use.ch) return false;
  std::lock_guard lock(use.ch->q_mu);
  if (item->state == kItemQueued || (is_reading(item) && item->follow_up_asked)) return false;
  push_tail(use.ch, item);
  return true;
}

int wrap_withdraw_item(WrapState& ws, WrapDeferred* item, WrapFollowUp follow_up) {
  Use use(&ws, Role::requeue);
  if (!use.ch) return 0;
  return withdraw_on(use.ch, item, follow_up);
}

int wrap_set_daemon(void*, WrapChannel* ch, uint8_t* buffer, uint32_t, uint64_t) {
  if (wrap_payload_length(buffer) != 0) return 0;
  WrapState& ws = *ch->wrap;
  {
    std::lock_guard lock(ws.daemon_mu);
    if (ws.attached) return 0;
    ws.attached = ws.sending = ws.requeue = ch;
  }
  ch->saved_close = ch->close_routine;
  ch->close_routine = on_daemon_detach;
  if (ws.on_connected) ws.on_connected(ws.on_ctx);
  return 1;
}

NTSTATUS wrap_ioctl(WrapState& ws, kapi::KFile* file, uint32_t code, uint8_t* buf, uint32_t in_len, uint32_t out_len,
                    uint32_t* info) {
  *info = 0;
  auto* ch = static_cast<WrapChannel*>(file->context);
  switch (code) {
    case kdev::kIoctlBuildNumber:
      if (out_len != 4) return STATUS_UNSUCCESSFUL;
      kdev::put_u32(buf, kDriverBuild);
      *info = 4;
      return STATUS_SUCCESS;
    case kdev::kIoctlRegisterWriter: {
      if (in_len != 8 || ch) return STATUS_UNSUCCESSFUL;
      const uint64_t id = kdev::get_u64(buf);
      std::lock_guard lock(ws.list_mu);
      for (WrapChannel* c = ws.channels; c; c = c->list_next)
        if (c->id == id) return STATUS_UNSUCCESSFUL;
      ch = channel_new(ws, id, file);
      if (!ch) return STATUS_UNSUCCESSFUL;
      ch->list_next = ws.channels;
      if (ws.channels) ws.channels->list_prev = ch;
      ws.channels = ch;
      file->context = ch;
      return STATUS_SUCCESS;
    }
    case kdev::kIoctlPairReader: {
      if (in_len != 8 || ch) return STATUS_UNSUCCESSFUL;
      const uint64_t id = kdev::get_u64(buf);
      std::lock_guard lock(ws.list_mu);
      for (WrapChannel* c = ws.channels; c; c = c->list_next) {
        if (c->id != id) continue;
        // Only the process that made the writer may read what is sent to it.
        if (c->files != 1 || c->closing || c->writer_pid != file->pid || c->writer_uid != file->uid)
          return STATUS_UNSUCCESSFUL;
        std::lock_guard qlock(c->q_mu);
        if (c->flag != 1) return STATUS_UNSUCCESSFUL;
        c->flag = 0;
        c->files = 2;
        file->context = c;
        return STATUS_SUCCESS;
      }
      return STATUS_UNSUCCESSFUL;
    }
    case kdev::kIoctlCall: {
      if (!ch || in_len != out_len || in_len < sievedrv::kCallHeaderSize) return STATUS_UNSUCCESSFUL;
      const uint64_t capacity = kdev::get_u32(buf + 8);
      const uint64_t payload = kdev::get_u32(buf + 4);
      if (capacity + sievedrv::kCallHeaderSize != in_len || payload > capacity) return STATUS_UNSUCCESSFUL;
      return dispatch_call(ch, buf, in_len, info);
    }
    case kdev::kIoctlPendingSize: {
      if (!ch || out_len != 4) return STATUS_UNSUCCESSFUL;
      uint32_t size = 0;
      std::unique_lock lock(ch->q_mu);
      WrapEntry* e = ch->head;
      if (e && !e->writer) {
        size = static_cast<WrapMessage*>(e)->length;
      } else if (e) {
        auto* d = static_cast<WrapDeferred*>(e);
        unlink_entry(ch, d);
        mark_reading(d);
        lock.unlock();
        WrapReadContext ctx{0, 0, nullptr};
        const int r = run_writer(ch, d, &ctx);
        lock.lock();
        if (r != kWriteNothing) size = ctx.written;
        // A producer that asked to withdraw the item meanwhile gets its follow-up, as after a read.
        const WrapFollowUp follow = d->follow_up_asked ? d->follow_up : nullptr;
        const bool asked = d->follow_up_asked;
        d->follow_up_asked = false;
        if (is_reading(d)) {
          if (r == kWriteNothing || asked) {
            d->state = kItemIdle;
          } else {
            push_head(ch, d);
          }
        }
        if (follow) {
          lock.unlock();
          follow(ch, d);
        }
      }
      kdev::put_u32(buf, size);
      *info = 4;
      return STATUS_SUCCESS;
    }
    default:
      // Codes of the crypto plug-in manager, which this driver does not carry yet.
      return STATUS_UNSUCCESSFUL;
  }
}

NTSTATUS wrap_read(kapi::KFile* file, uint8_t* buf, uint32_t len, uint32_t* info) {
  *info = 0;
  auto* ch = static_cast<WrapChannel*>(file->context);
  if (!ch) return STATUS_UNSUCCESSFUL;
  std::unique_lock lock(ch->q_mu);
  for (;;) {
    if (!ch->head && ch->flag == 0) ch->event = false;
    while (!ch->event) {
      if (kapi::file_alerted(file)) return STATUS_UNSUCCESSFUL;
      ch->q_cv.wait_for(lock, std::chrono::milliseconds(200));
    }
    WrapEntry* e = pop_head(ch);
    if (!e) {
      if (ch->flag == 1) return STATUS_SUCCESS;
      ch->event = false;
      continue;
    }
    if (!e->writer) {
      auto* m = static_cast<WrapMessage*>(e);
      if (m->length > len) {
        push_head(ch, m);
        return STATUS_UNSUCCESSFUL;
      }
      lock.unlock();
      std::memcpy(buf, m->bytes, m->length);
      *info = m->length;
      kapi::pool_free(m);
      return STATUS_SUCCESS;
    }
    auto* d = static_cast<WrapDeferred*>(e);
    mark_reading(d);
    lock.unlock();
    WrapReadContext ctx{0, len, buf};
    const int r = run_writer(ch, d, &ctx);
    lock.lock();
    WrapFollowUp follow = d->follow_up_asked ? d->follow_up : nullptr;
    const bool asked = d->follow_up_asked;
    if (is_reading(d)) {
      if ((r == kWriteTooSmall || r == kWriteFault) && !asked) {
        push_head(ch, d);
        return STATUS_UNSUCCESSFUL;
      }
      d->state = kItemIdle;
    }
    d->follow_up_asked = false;
    if (asked && follow) {
      lock.unlock();
      follow(ch, d);
      lock.lock();
    }
    if (r == kWriteDone) {
      *info = ctx.written;
      return STATUS_SUCCESS;
    }
  }
}

void wrap_cleanup(kapi::KFile* file) {
  auto* ch = static_cast<WrapChannel*>(file->context);
  if (!ch) return;
  file->context = nullptr;
  WrapState& ws = *ch->wrap;
  {
    std::lock_guard lock(ws.list_mu);
    if (--ch->files > 0) {
      std::lock_guard qlock(ch->q_mu);
      ch->flag = 1;
      ch->closing = true;
      ch->event = true;
      ch->q_cv.notify_all();
      return;
    }
    if (ch->list_prev)
      ch->list_prev->list_next = ch->list_next;
    else
      ws.channels = ch->list_next;
    if (ch->list_next) ch->list_next->list_prev = ch->list_prev;
  }
  if (ch->close_routine) ch->close_routine(ch);
  for (;;) {
    WrapEntry* e;
    {
      std::lock_guard lock(ch->q_mu);
      e = pop_head(ch);
    }
    if (!e) break;
    if (e->writer) {
      auto* d = static_cast<WrapDeferred*>(e);
      d->writer(ch, d, nullptr);
    } else {
      kapi::pool_free(e);
    }
  }
  channel_free(ch);
}

}  // namespace sievedrv_mod
