// ipopt_sec: mandatory access control by the label of the IP Basic Security Option (RFC 1108): a packet passes on
// when its label's level and categories fit the procedure's settings and is dropped otherwise.
#include "fwproc/ipopt_sec.h"

#include <cstdint>
#include <new>

#include "fwproc/action_common.h"
#include "fwproc/classes.h"
#include "fwproc/selector_lang.h"

namespace sievedrv_mod {

namespace {

constexpr uint8_t kOptEnd = 0;
constexpr uint8_t kOptNop = 1;
constexpr uint8_t kOptSecurity = 130;
constexpr uint8_t kUnclassified = 0xAB;
// The most data bytes whose bits are read; a longer label reads as level 0 without categories.
constexpr uint32_t kMaxLabelBytes = 12;

constexpr const char* kIpoptSecHelp =
    "Verify Mandatory Access Control for packet\nparameters:\nmatch=in|out|anylevel=min[..max], where min, max "
    "values are in range 0..255\ncategories=0101010101010101\n";

constexpr int kDirOut = 1;
constexpr int kDirIn = 2;
constexpr int kDirBoth = 3;

struct IpoptSec {
  fwproc_instance base;
  uint8_t level_lo;
  uint8_t level_hi;
  uint32_t categories;  // 0: any
};

void release(void* instance) { fwproc_free_arg(instance); }

// A packet without a usable label is judged as level 0 with no categories, so it passes only under
// settings that accept that. level_hi needs no test, as it cannot be below 0.
uint32_t no_label(const IpoptSec* p, fwproc_ctx* ctx) {
  if (p->level_lo == 0 && p->categories == 0) {
    if (ctx->log_threshold == 0)
      fwproc_log(kFwprocLogVerbose, ctx, "Mandatory access is allowed, there is no MAC-label in packet");
    return FWPROC_NEXT;
  }
  if (ctx->log_threshold == 0)
    fwproc_log(kFwprocLogVerbose, ctx, "Mandatory access is not allowed, there is no MAC-label in packet");
  return FWPROC_DROP;
}

uint32_t check(const IpoptSec* p, fwproc_ctx* ctx) {
  pkt_seg* first = ctx->packet->first;
  if (!first || first->ip_len < 20) return no_label(p, ctx);
  const uint8_t* ip = first->ip();
  uint32_t end = (ip[0] & 0x0Fu) * 4u;
  // The walk never reads past the bytes the segment holds: a header cut short shows as an overlong option.
  if (end > first->ip_len) end = first->ip_len;
  bool refused = false;
  uint32_t at = 20;
  // Both the type and the length byte must be there. The sum stands on the right because end - at
  // would wrap for a header length field below 5, as with end = 16 and at = 20.
  while (end >= at + 2) {
    const uint8_t type = ip[at];
    if (type == kOptEnd) break;
    if (type == kOptNop) {
      ++at;
      continue;
    }
    const uint32_t len = ip[at + 1];
    // len counts the type and length bytes too, so less than 2 is malformed, and 0 would keep `at`
    // in place forever.
    if (len < 2) {
      if (ctx->log_threshold <= kFwprocLogWarn)
        fwproc_log(kFwprocLogWarn, ctx, "bad IP option length, opt_len=%u, offset=%u", len, at);
      return FWPROC_ERROR;
    }
    if (len > end - at) {
      if (ctx->log_threshold <= kFwprocLogWarn)
        fwproc_log(kFwprocLogWarn, ctx, "exceeded IP option length, opt_len=%u, offset=%u", len, at);
      return FWPROC_ERROR;
    }
    if (type == kOptSecurity) {
      uint8_t level = 0;
      uint64_t categories = 0;
      // Type and length bytes are left out; a 2-byte option thus passes 0 data bytes, which the
      // decoder refuses before reading any.
      if (!bso_label_decode(ip + at + 2, len - 2, &level, &categories)) {
        if (ctx->log_threshold <= kFwprocLogWarn)
          fwproc_log(kFwprocLogWarn, ctx, "bad format for IP Basic Security Option, opt_len=%u", len);
      } else {
        // Categories must be equal, not merely contained: a setting of 1 refuses a label with 3,
        // while a setting of 0 leaves them unchecked.
        if (p->level_lo <= level && level <= p->level_hi && (p->categories == 0 || p->categories == categories)) {
          if (ctx->log_threshold == 0)
            fwproc_log(kFwprocLogVerbose, ctx, "Mandatory access is allowed, level=%u, categories=%llx",
                       unsigned(level), static_cast<unsigned long long>(categories));
          return FWPROC_NEXT;
        }
        if (ctx->log_threshold == 0)
          fwproc_log(kFwprocLogVerbose, ctx, "Mandatory access is not allowed, level=%u, categories=%llx",
                     unsigned(level), static_cast<unsigned long long>(categories));
        // Remembered rather than returned, so the remaining options are still walked and a bad
        // length among them yields FWPROC_ERROR.
        refused = true;
      }
    }
    at += len;
  }
  // A refused label drops; a packet without a well-formed one is judged by the settings alone.
  if (refused) return FWPROC_DROP;
  return no_label(p, ctx);
}

uint32_t run_both(void* instance, fwproc_ctx* ctx, fwproc_block* const*) {
  return check(static_cast<const IpoptSec*>(instance), ctx);
}

// Traffic in the other direction goes on to the next procedure without its label being looked at.
uint32_t run_in(void* instance, fwproc_ctx* ctx, fwproc_block* const*) {
  return fwproc_incoming(ctx) ? check(static_cast<const IpoptSec*>(instance), ctx) : FWPROC_NEXT;
}

uint32_t run_out(void* instance, fwproc_ctx* ctx, fwproc_block* const*) {
  return fwproc_incoming(ctx) ? FWPROC_NEXT : check(static_cast<const IpoptSec*>(instance), ctx);
}

const fwproc_entry kBothEntry{run_both, release, nullptr, "ipopt_sec", 0};
const fwproc_entry kInEntry{run_in, release, nullptr, "ipopt_sec:in", 0};
const fwproc_entry kOutEntry{run_out, release, nullptr, "ipopt_sec:out", 0};

fwproc_instance* create_ipopt_sec(fwproc_load_ctx* ctx, const char* options, RangeSelector*, RangeSelector*) {
  fwproc_option table[] = {{"level"}, {"categories"}, {"match"}};
  const char* at = nullptr;
  const char* error = fwproc_split_options(ctx, options, table, 3, &at);
  uint8_t lo = 0, hi = 255;
  uint32_t categories = 0;
  int direction = kDirBoth;
  if (!error) {
    at = options;
    if (table[0].value) {
      const char* cur = table[0].value;
      if (sel_parse_u8_range(&cur, &lo, &hi) != 0) error = "failed to parse 'level' value";
    }
  }
  if (!error && table[1].value && !fwproc_parse_u32(table[1].value, &categories)) {
    error = "failed to parse 'categories' value";
  }
  if (!error && table[2].value && fw_parse_match_only(table[2].value, &direction)) {
    error = "failed to parse 'match' value";
  }
  if (error) {
    fwproc_load_log(kFwprocLogError, ctx, "bad params (%s): \"%s\"", at, error);
    return nullptr;
  }
  // The direction is not stored in the instance: the entry picked here carries it, and without a
  // match option it is kDirBoth.
  const fwproc_entry* entry = direction == kDirOut ? &kOutEntry : direction == kDirIn ? &kInEntry : &kBothEntry;
  void* mem = fwproc_alloc_static_arg(ctx, sizeof(IpoptSec));
  if (!mem) return nullptr;
  return &(new (mem) IpoptSec{{entry}, lo, hi, categories})->base;
}

}  // namespace

// Returns 1 when the label can be judged and 0 when it is malformed. The outputs are cleared first
// and stay 0 on a refusal, because the bits are gathered in locals.
int bso_label_decode(const uint8_t* data, uint32_t len, uint8_t* level, uint64_t* categories) {
  *level = 0;
  *categories = 0;
  // Counts as decoded, not as malformed: an option longer than 14 bytes is compared with the
  // settings as level 0 without categories.
  if (len > kMaxLabelBytes) return 1;
  if (len < 2 || data[0] != kUnclassified) return 0;
  // Label bits 0 to 7 are the level, 8 to 71 the categories; later bits are dropped.
  uint8_t lv = 0;
  uint64_t cats = 0;
  // Counts label bits across the bytes, seven to a byte. With data AB 03 04, the byte 03 sets
  // label bit 0, giving level 1, and 04 sets label bit 8, giving category bit 0.
  uint32_t bit = 0;
  for (uint32_t i = 1; i < len; ++i) {
    const bool more = (data[i] & 1) != 0;
    // The low bit of each byte after the first says whether another follows and has to agree with
    // len: AB 03 alone is refused, as 03 announces a byte that is not there.
    if (more != (i + 1 < len)) return 0;
    for (uint32_t b = 1; b < 8; ++b, ++bit) {
      if (!(data[i] & (1u << b))) continue;
      // Eleven bytes carry 77 bits, so the last 5 can fall past bit 71; the bound also keeps the
      // category shift below 64.
      if (bit < 8)
        lv = uint8_t(lv | (1u << bit));
      else if (bit < 72)
        cats |= uint64_t(1) << (bit - 8);
    }
  }
  *level = lv;
  *categories = cats;
  return 1;
}

const fwproc_class fwc_ipopt_sec{"ipopt_sec", kIpoptSecHelp, create_ipopt_sec, nullptr, nullptr, nullptr};

}  // namespace sievedrv_mod
