// sel_action and range_action: one verdict when the packet's selector lies in the configured ranges, another when
// it does not.
#include <cstddef>
#include <cstring>
#include <new>

#include "fwproc/action_common.h"
#include "fwproc/action_texts.h"
#include "fwproc/classes.h"
#include "fwproc/selector_lang.h"

namespace sievedrv_mod {

namespace {

// Entry flag: the test reads TCP/UDP ports or ICMP types, so the dispatcher hands over the complete selector.
constexpr uint32_t kFullSelector = 0x08;

// An instance owns nothing outside its own block, and a range_action's image lies inside that
// block, so freeing it is the whole release.
void release(void* instance) { fwproc_free_arg(instance); }

// Compares bytewise, so a side counts as any only when its address words and port words all equal
// those of kSelRangeAny.
bool range_is_any(const sel_range& r) { return std::memcmp(&r, &kSelRangeAny, sizeof r) == 0; }

// ---- sel_action ----

struct SelActionPlain {
  // Must stay the first member: create_sel_action returns &base, while the run functions cast the
  // instance pointer straight to the whole struct. The same holds for the other two structs.
  fwproc_instance base;
  uint32_t match;
};

// The ranges our endpoint (words 0-1 of the selector) and the peer's (words 2-3) must lie in, per direction.
// For a plain selector the outgoing packet's source is ours and the incoming packet's destination; with
// echo_out/echo_in the request's direction picks the echo request type and the other direction the reply type.
struct SelActionRanges {
  fwproc_instance base;
  uint32_t match;
  uint32_t else_verdict;
  sel_range out_local, out_remote;
  sel_range in_local, in_remote;
};

// Tests nothing and ignores the packet. It serves filters whose two ranges are both any, where the
// else verdict could not be reached.
uint32_t run_action(void* instance, fwproc_ctx*, fwproc_block* const*) {
  return static_cast<const SelActionPlain*>(instance)->match;
}

// Picks the pair of ranges for the packet's direction and passes each side as a list of one
// record, from `local` up to `local + 1`. The selector already has our endpoint first in both
// directions, so the local list always goes first.
uint32_t run_sel_ranges(void* instance, fwproc_ctx* ctx, fwproc_block* const*) {
  const auto* p = static_cast<const SelActionRanges*>(instance);
  const bool in = fwproc_incoming(ctx);
  const sel_range* local = in ? &p->in_local : &p->out_local;
  const sel_range* remote = in ? &p->in_remote : &p->out_remote;
  return selector_in_range_lists(local, local + 1, remote, remote + 1, ctx->selector) ? p->match : p->else_verdict;
}

const fwproc_entry kActionEntry{run_action, release, nullptr, "action", 0};
// Both entries run the same test. They differ only in the name and in the flag that asks for the
// complete selector.
const fwproc_entry kSelPartialEntry{run_sel_ranges, release, nullptr, "sel_action_partial_sel", 0};
const fwproc_entry kSelFullEntry{run_sel_ranges, release, nullptr, "sel_action_full_sel", kFullSelector};

// Fixes the ICMP type, bits 16-23 of the port word, at both ends and leaves protocol and code
// alone: a lo_port of 0x01000000 with type 8 becomes 0x01080000.
sel_range with_icmp_type(sel_range r, uint8_t type) {
  r.lo_port = (r.lo_port & 0xFF00FFFFu) | uint32_t(type) << 16;
  r.hi_port = (r.hi_port & 0xFF00FFFFu) | uint32_t(type) << 16;
  return r;
}

constexpr uint8_t kEchoRequest = 8;
constexpr uint8_t kEchoReply = 0;

// Parses everything before allocating, so a bad option leaves nothing to free. The two
// RangeSelector arguments stay unnamed because this class does not change what the filter matches.
fwproc_instance* create_sel_action(fwproc_load_ctx* ctx, const char* options, RangeSelector*, RangeSelector*) {
  fwproc_option table[] = {{"ip_src"}, {"ip_dst"}, {"p"}, {"echo_out"}, {"echo_in"}, {"icmp"}, {"match"}, {"else"}};
  const char* at = nullptr;
  char err[kSelErrorSize];
  sel_range ranges[2];  // destination, source
  SelEcho echo = SelEcho::None;
  uint32_t match = FWPROC_NEXT, else_verdict = FWPROC_NEXT;
  const char* error = fwproc_split_options(ctx, options, table, 8, &at);
  if (!error) {
    // Errors from the value parsers carry no position of their own, so the message gets the start
    // of the option text.
    at = options;
    const sel_simple_values v{table[0].value, table[1].value, table[2].value,
                              table[3].value, table[4].value, table[5].value};
    error = sel_parse_simple(v, ranges, err, &echo);
  }
  // An absent match= or else= gives FWPROC_NEXT, which leaves the default action as it is and goes
  // on to the next procedure.
  if (!error)
    error = fw_parse_match_else(table[6].value, table[7].value, &match, &else_verdict, FWPROC_NEXT, FWPROC_NEXT);
  if (error) {
    fwproc_load_log(kFwprocLogError, ctx, FWPROC_SEL_ACTION_BAD_PARAMS, error, at);
    return nullptr;
  }
  const sel_range& dst = ranges[0];
  const sel_range& src = ranges[1];
  // With no restriction on either side each packet matches, so the smaller instance without ranges
  // or else verdict is enough.
  if (range_is_any(dst) && range_is_any(src)) {
    void* mem = fwproc_alloc_static_arg(ctx, sizeof(SelActionPlain));
    if (!mem) return nullptr;
    return &(new (mem) SelActionPlain{{&kActionEntry}, match})->base;
  }
  // One narrowed side is enough to need the complete selector. An echo option always ends up here
  // as full, since sel_parse_simple has already set type 8 on the source and type 0 on the
  // destination.
  const bool full = sel_range_needs_full(dst) || sel_range_needs_full(src);
  void* mem = fwproc_alloc_static_arg(ctx, sizeof(SelActionRanges));
  if (!mem) return nullptr;
  // The last four values are out_local, out_remote, in_local and in_remote: outgoing packets have
  // the configured source on our side, incoming ones have the configured destination there.
  auto* p =
      new (mem) SelActionRanges{{full ? &kSelFullEntry : &kSelPartialEntry}, match, else_verdict, src, dst, dst, src};
  // sel_parse_simple leaves the request type on one side and the reply type on the other. Here
  // both sides of one direction get the same type, and the addresses are swapped where the packet
  // travels the other way.
  switch (echo) {
    case SelEcho::Out:  // our request from ip_src to ip_dst goes out; the reply comes back from ip_dst to ip_src
      p->out_local = with_icmp_type(src, kEchoRequest);
      p->out_remote = with_icmp_type(dst, kEchoRequest);
      p->in_local = with_icmp_type(src, kEchoReply);
      p->in_remote = with_icmp_type(dst, kEchoReply);
      break;
    case SelEcho::In:  // a request from ip_src to ip_dst comes in; our reply goes back from ip_dst to ip_src
      p->in_local = with_icmp_type(dst, kEchoRequest);
      p->in_remote = with_icmp_type(src, kEchoRequest);
      p->out_local = with_icmp_type(dst, kEchoReply);
      p->out_remote = with_icmp_type(src, kEchoReply);
      break;
    case SelEcho::None:
      break;
  }
  return &p->base;
}

// ---- range_action ----

struct RangeAction {
  fwproc_instance base;
  uint32_t match;
  uint32_t else_verdict;
  // Bounds the walk that sel_pairs_match makes over the image.
  uint32_t bytes;  // of the pair-set image that follows
  uint32_t reserved;
  // sel_pair_set image
  const uint8_t* image() const { return reinterpret_cast<const uint8_t*>(this + 1); }
  // The image starts right behind the struct, so the allocation must cover sizeof(RangeAction)
  // plus `bytes`.
  uint8_t* image() { return reinterpret_cast<uint8_t*>(this + 1); }
};

uint32_t run_range(const RangeAction* p, fwproc_ctx* ctx) {
  return sel_pairs_match(p->image(), p->bytes, ctx->selector, fwproc_incoming(ctx)) ? p->match : p->else_verdict;
}

uint32_t run_range_both(void* instance, fwproc_ctx* ctx, fwproc_block* const*) {
  return run_range(static_cast<const RangeAction*>(instance), ctx);
}

// An outgoing packet gets the else verdict without a look at the ranges; match_only does not make
// the procedure pass it over.
uint32_t run_range_in(void* instance, fwproc_ctx* ctx, fwproc_block* const*) {
  const auto* p = static_cast<const RangeAction*>(instance);
  return fwproc_incoming(ctx) ? run_range(p, ctx) : p->else_verdict;
}

uint32_t run_range_out(void* instance, fwproc_ctx* ctx, fwproc_block* const*) {
  const auto* p = static_cast<const RangeAction*>(instance);
  return fwproc_incoming(ctx) ? p->else_verdict : run_range(p, ctx);
}

// [full selector][match_only - 1]
const fwproc_entry kRangeEntries[2][3] = {
    {{run_range_out, release, nullptr, "range_action_partial_sel_out", 0},
     {run_range_in, release, nullptr, "range_action_partial_sel_in", 0},
     {run_range_both, release, nullptr, "range_action_partial_sel", 0}},
    {{run_range_out, release, nullptr, "range_action_full_sel_out", kFullSelector},
     {run_range_in, release, nullptr, "range_action_full_sel_in", kFullSelector},
     {run_range_both, release, nullptr, "range_action_full_sel", kFullSelector}},
};

// Looks at the source and destination records of each pair alike, so it reads only the total from
// the header. One narrowed record anywhere makes the whole instance ask for the complete selector.
// It trusts the totals in the headers, so it may run only on an image that has just been filled.
bool image_needs_full(const uint8_t* image, size_t bytes) {
  const uint8_t* p = image;
  while (p + 8 <= image + bytes) {
    uint32_t total = 0;
    std::memcpy(&total, p + 4, 4);
    p += 8;
    for (uint32_t i = 0; i < total; ++i, p += sizeof(sel_range)) {
      sel_range r;
      std::memcpy(&r, p, sizeof r);
      if (sel_range_needs_full(r)) return true;
    }
  }
  return false;
}

// Works in two passes over ip=: the first checks the text and counts records to size the block,
// the second writes them into it.
fwproc_instance* create_range_action(fwproc_load_ctx* ctx, const char* options, RangeSelector*, RangeSelector*) {
  fwproc_option table[] = {{"ip"}, {"match_only"}, {"match"}, {"else"}};
  const char* at = nullptr;
  char err[kSelErrorSize];
  int direction = 3;
  sel_pair_counts counts{1, 1, 1};  // without ip=, one pair of two "any" ranges
  uint32_t match = FWPROC_NEXT, else_verdict = FWPROC_NEXT;
  const char* error = fwproc_split_options(ctx, options, table, 4, &at);
  if (!error) {
    at = options;
    error = fw_parse_match_only(table[1].value, &direction);
  }
  // Replaces the preset counts, starting again from zero, so the 1, 1, 1 above holds only when ip=
  // is absent.
  if (!error && table[0].value) error = sel_parse_ip_pairs(table[0].value, &counts, err);
  if (!error)
    error = fw_parse_match_else(table[2].value, table[3].value, &match, &else_verdict, FWPROC_NEXT, FWPROC_NEXT);
  if (error) {
    fwproc_load_log(kFwprocLogError, ctx, FWPROC_RANGE_ACTION_BAD_PARAMS, error, at);
    return nullptr;
  }
  const size_t bytes = sel_pairs_image_size(counts);
  void* mem = fwproc_alloc_static_arg(ctx, uint32_t(sizeof(RangeAction) + bytes));
  if (!mem) return nullptr;
  // The entry stays null for now, because the choice between partial and full depends on the image
  // that is filled in next.
  auto* p = new (mem) RangeAction{{nullptr}, match, else_verdict, uint32_t(bytes), 0};
  if (table[0].value) {
    sel_fill_ip_pairs(table[0].value, p->image());
  } else {
    // The pair header is the source count, then the total: one source record out of two, followed
    // by the two any records.
    const uint32_t header[2] = {1, 2};
    std::memcpy(p->image(), header, 8);
    std::memcpy(p->image() + 8, &kSelRangeAny, sizeof kSelRangeAny);
    std::memcpy(p->image() + 8 + sizeof kSelRangeAny, &kSelRangeAny, sizeof kSelRangeAny);
  }
  // `direction` is 1, 2 or 3 here, as it starts at 3 and fw_parse_match_only stores nothing else,
  // so the index stays within the three columns.
  p->base.entry = &kRangeEntries[image_needs_full(p->image(), bytes) ? 1 : 0][direction - 1];
  return &p->base;
}

}  // namespace

// Neither class has init, fini or set_params, as all their state lives in the instances.
const fwproc_class fwc_sel_action{"sel_action", kSelActionHelp, create_sel_action, nullptr, nullptr, nullptr};
const fwproc_class fwc_range_action{"range_action", kRangeActionHelp, create_range_action, nullptr, nullptr, nullptr};

}  // namespace sievedrv_mod
