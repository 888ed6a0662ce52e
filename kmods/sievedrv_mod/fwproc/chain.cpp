// Running a filter's procedures on a packet: the call context, the run order with its leader, the folding of the
// verdicts, the lifetime helpers and the packet-time messages.
#include <cstdio>

#include "core/drv.h"
#include "core/interfaces.h"
#include "filter/filt_db.h"
#include "fwproc/events.h"
#include "fwproc/fwproc.h"

namespace sievedrv_mod {

namespace {

constexpr size_t kLogTextSize = 1024;

// The filter's log level 0, 1, 2, 3 as the least message level written: 4, 3, 2, 0.
uint32_t log_threshold_of(const filt_obj* f) {
  static constexpr uint32_t kThreshold[4] = {4, 3, 2, 0};
  // Only the low seven bits count as the level, and anything above 3 is treated as 3: a log value
  // of 0x82 is level 2 and gives threshold 2, while 5 becomes level 3 and gives 0.
  const uint32_t level = f->log & 0x7F;
  return kThreshold[level > 3 ? 3 : level];
}

// Final returns its verdict at once, while Stop only ends the walk, so that the default direction
// still decides the result.
enum class Step { Next, Stop, Final };

// Runs the procedure at `idx`; Next leaves the count to skip in `skip`, Final the chain's verdict in `final`.
Step run_one(fwproc_ctx* ctx, fwproc_block* const* procs, uint32_t idx, uint32_t start_default, const char** decider,
             uint32_t* skip, uint32_t* final) {
  fwproc_instance* inst = procs[idx]->instance();
  const fwproc_entry* entry = inst->entry;
  ctx->current_index = idx;
  ctx->current_name = entry->name;
  const uint32_t v = entry->run(inst, ctx, procs);
  // The top bit is tested first, so any word that has it set becomes FWPROC_ERROR whatever its
  // other bits say.
  if (v & 0x80000000u) {
    *decider = entry->name;
    *final = FWPROC_ERROR;
    return Step::Final;
  }
  if (v == FWPROC_PASS || v == FWPROC_DROP || v == FWPROC_DONE) {
    *decider = entry->name;
    *final = v;
    return Step::Final;
  }
  if (v == FWPROC_STOP) return Step::Stop;
  // 0x40000000 announces a new default and 0x20000000 selects which: both set means drop, the
  // first alone means pass. The procedure is named as decider only if the default now differs from
  // the one the chain started with.
  if (v & 0x40000000u) {
    ctx->default_pass = (v & 0x20000000u) ? 0 : 1;
    if (ctx->default_pass != start_default) *decider = entry->name;
  }
  *skip = v & kFwprocSkipMask;
  return Step::Next;
}

}  // namespace

// A dynamic filter is reported by its handle, a static one by its reference; only the low 16 bits
// of the flags fit the event.
LogArgs fwproc_filter_args(const fwproc_ctx* ctx) {
  LogArgs a;
  const filt_obj* f = ctx->filter;
  a.filter = f->is_dynamic ? f->handle : f->reference;
  a.ff = uint16_t(f->flags);
  a.fn = f->name;
  return a;
}

void fwproc_event(fwproc_ctx* ctx, FwEvent ev, const LogArgs& args) {
  FilterState& fs = *ctx->filter->db;
  const bool incoming = fwproc_incoming(ctx);
  const uint32_t index = incoming ? ev.in : ev.out;
  const sievedrv::LogRecord* record = incoming ? kDispInLog[index] : kDispOutLog[index];
  {
    // The tap is called with hook_mu held, so the callback and its tap_arg are read as one pair.
    // Without a packet it still gets a summary, made from a null segment.
    std::lock_guard lock(fs.hook_mu);
    if (fs.tap) {
      uint8_t summary[20];
      const pkt_desc* d = ctx->packet;
      const uint32_t n = d && d->first ? pkt_summary(d->first, summary) : pkt_summary(nullptr, 0, summary);
      const WireBytes b = log_encode(record, args, summary, n);
      fs.tap((incoming ? kTapInLog : kTapOutLog) | index, b.data(), uint32_t(b.size()), fs.tap_arg);
    }
  }
  CallerState& cs = fs.core->callers;
  if (incoming) {
    if (wrap_caller_attached(&cs.disp_in_log)) disp_in_log_send(cs, index, args, ctx->packet);
  } else if (wrap_caller_attached(&cs.disp_out_log)) {
    disp_out_log_send(cs, index, args, ctx->packet);
  }
}

// Runs the leader first, then the others in array order for outgoing packets and in reverse for
// incoming ones. An error or final verdict returns at once. Otherwise the result depends on
// whether the default has changed since the start.
uint32_t fwproc_run_chain(fwproc_ctx* ctx, fwproc_block* const* procs, uint32_t count, const char** decider) {
  const uint32_t start_default = ctx->default_pass;
  const bool incoming = fwproc_incoming(ctx);
  uint32_t leader = count;
  // With one procedure or no flagged one, leader stays equal to count, which no index matches, so
  // nothing is run early or passed over.
  if (count > 1) {
    for (uint32_t i = 0; i < count; ++i) {
      if (procs[i]->instance()->entry->flags & kFwprocLeader) {
        leader = i;
        break;
      }
    }
  }
  uint32_t skip = 0, final = 0;
  bool stopped = false;
  if (leader < count) {
    // The leader's own skip count does not carry into the loop; its default change does.
    const Step st = run_one(ctx, procs, leader, start_default, decider, &skip, &final);
    if (st == Step::Final) return final;
    stopped = st == Step::Stop;
  }
  // s counts positions in walking order, the leader's included. With four procedures and an
  // incoming packet, s = 0 is index 3; a skip of 1 there moves s to 2, which is index 1. The
  // 64-bit counter keeps a large skip from wrapping back into the array.
  for (uint64_t s = 0; !stopped && s < count;) {
    const uint32_t idx = incoming ? uint32_t(count - 1 - s) : uint32_t(s);
    if (idx == leader) {
      ++s;
      continue;
    }
    const Step st = run_one(ctx, procs, idx, start_default, decider, &skip, &final);
    if (st == Step::Final) return final;
    if (st == Step::Stop) break;
    s += uint64_t(skip) + 1;
  }
  // An unchanged default yields FWPROC_STOP. A changed one becomes an explicit verdict: a chain
  // that started with pass ends in drop, and the reverse.
  if (ctx->default_pass == start_default) return FWPROC_STOP;
  return start_default ? FWPROC_DROP : FWPROC_PASS;
}

uint32_t fwproc_run_for_filter(proc_ctx* worker, filt_obj* filter, pkt_desc* packet, pkt_selector* sel,
                               bool inner_present, pkt_selector* inner, void* log_ctx, const char** decider) {
  if (decider) *decider = nullptr;
  if (!filter || filter->proc_count == 0) return FWPROC_STOP;
  fwproc_ctx ctx{};
  ctx.worker = worker;
  ctx.packet = packet;
  ctx.selector = sel;
  ctx.inner = inner_present ? inner : nullptr;
  ctx.log_threshold = log_threshold_of(filter);
  ctx.default_pass = filter->kind == kFiltDrop ? 0 : 1;
  // The selector is copied before any procedure runs, because dynamic filter requests compare the
  // packet as it entered the chain with its selector at the time of the request.
  ctx.start_sel = *sel;
  ctx.log_ctx = log_ctx;
  ctx.filter = filter;
  const char* name = nullptr;
  uint32_t v = fwproc_run_chain(&ctx, filter->procs, filter->proc_count, &name);
  // The requests are turned into filters only after the whole chain has run, and a failure there
  // can still replace the verdict with FWPROC_ERROR.
  v = fwproc_make_dynfilters(&ctx, v, name);
  if (decider) *decider = name;
  return v;
}

uint32_t fwproc_get_lifetime(fwproc_ctx* ctx) {
  // A pending request in slot 0 takes precedence, so procedures see the lifetime of the filter
  // about to be made and not that of the matched one.
  if (ctx->requests[0]) return ctx->requests[0]->timeout;
  const filt_obj* f = ctx->filter;
  if (f->is_dynamic && !(f->flags & kFfNoLifetime)) return filt_remaining(f);
  return kFwprocForever;
}

void fwproc_set_lifetime(fwproc_ctx* ctx, uint32_t seconds) {
  if (ctx->requests[0]) {
    ctx->requests[0]->timeout = seconds;
    return;
  }
  filt_obj* f = ctx->filter;
  // Static filters and those flagged as having no lifetime are left unchanged. For the rest, the
  // clamp below bounds what is added to the uptime.
  if (!f->is_dynamic || (f->flags & kFfNoLifetime)) return;
  dfilt_set_expiry(f, uptime_seconds() + (seconds < kMaxDynamicLifetime ? seconds : kMaxDynamicLifetime));
}

filt_obj* fwproc_matched_filter(fwproc_ctx* ctx) { return ctx->filter; }

void fwproc_logv(uint32_t level, fwproc_ctx* ctx, const char* format, va_list args) {
  char text[kLogTextSize];
  // Longer messages are cut to 1023 characters and stay NUL-ended.
  std::vsnprintf(text, sizeof(text), format, args);
  LogArgs a = fwproc_filter_args(ctx);
  a.t[0] = ctx->current_name ? ctx->current_name : "";
  a.t[1] = text;
  fwproc_event(ctx, level >= kFwprocLogError ? kFwEvErrMsg : level == kFwprocLogWarn ? kFwEvWarnMsg : kFwEvInfoMsg, a);
}

void fwproc_log(uint32_t level, fwproc_ctx* ctx, const char* format, ...) {
  va_list args;
  va_start(args, format);
  fwproc_logv(level, ctx, format, args);
  va_end(args);
}

}  // namespace sievedrv_mod
