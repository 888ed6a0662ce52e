#include "filter/record.h"

#include <wire/bytes.h>

#include <span>

namespace sievedrv_mod {

namespace {

// More ranges than this cannot come in one call buffer.
constexpr uint32_t kMaxRanges = 1u << 20;

bool fail(const char** why, const char* text) {
  if (why) *why = text;
  return false;
}

}  // namespace

bool filt_record_parse(const uint8_t* payload, size_t length, FiltRecord* out, const char** why) {
  if (!payload || length == 0) return fail(why, "empty payload");
  wire::Reader r(payload, length);
  FiltRecord f;
  uint8_t list = 0;
  r.u8(list);
  f.list = list == kListTemporary || list == kListBase || list == kListDriver ? list : kListMain;
  uint32_t total = 0, local = 0;
  if (!r.u64le(f.reference) || !r.u32le(f.flags) || !r.u8(f.kind) || !r.u8(f.log_level) || !r.u32le(total) ||
      !r.u32le(local))
    return fail(why, "record cut short");
  if (f.reference == 0) return fail(why, "reference 0");
  if (f.flags & kFfDaemonForbidden) return fail(why, "flag the daemon may not set");
  if (f.kind < kFiltDrop || f.kind > kFiltApply) return fail(why, "kind out of range");
  if (f.log_level > 3) return fail(why, "log level out of range");
  if (local < 1) return fail(why, "no local range");
  if (total <= local) return fail(why, "no remote range");
  if (total > kMaxRanges || r.remaining() / 16 < total) return fail(why, "ranges run past the payload");
  f.selector.local_count = local;
  f.selector.ranges.resize(total);
  for (auto& s : f.selector.ranges) {
    r.u32le(s.lo_addr);
    r.u32le(s.lo_port);
    r.u32le(s.hi_addr);
    r.u32le(s.hi_port);
  }
  uint32_t name_len = 0;
  std::span<const uint8_t> name;
  if (!r.u32le(name_len) || !r.bytes(name_len, name)) return fail(why, "name runs past the payload");
  f.name.assign(reinterpret_cast<const char*>(name.data()), name.size());
  uint8_t present = 0;
  if (!r.u8(present)) return fail(why, "record cut short");
  f.procedures_present = present != 0;
  if (f.procedures_present) {
    uint32_t text_len = 0;
    std::span<const uint8_t> text;
    if (!r.u32le(text_len) || !r.bytes(text_len, text)) return fail(why, "procedure text runs past the payload");
    // NUL-separated entries up to the first empty one; the last may lack its NUL.
    const char* t = reinterpret_cast<const char*>(text.data());
    size_t at = 0;
    while (at < text_len) {
      size_t e = at;
      while (e < text_len && t[e] != 0) ++e;
      if (e == at) break;
      f.procedures.emplace_back(t + at, e - at);
      at = e + 1;
    }
  }
  if (r.remaining() != 0) return fail(why, "trailing bytes");
  if ((f.flags & kFfProcedures) && !f.procedures_present) return fail(why, "procedure flag without procedures");
  if ((f.flags & kFfQueueWhilePending) && f.kind != kFiltApply) return fail(why, "queue flag on a kind other than 5");
  if (f.list == kListBase || f.list == kListDriver) {
    if (!(f.flags & kFfNoLifetime)) return fail(why, "base list needs the no-lifetime flag");
    if (f.kind != kFiltDrop && f.kind != kFiltPass && f.kind != kFiltApply)
      return fail(why, "kind not for a base list");
    if (f.flags & kFfProcedures) return fail(why, "procedures on a base list");
  }
  for (const auto& e : f.procedures) {
    const size_t lt = e.find('<');
    if (lt == std::string::npos || e.back() != '>' || lt == 0) return fail(why, "procedure entry not name<options>");
  }
  *out = std::move(f);
  return true;
}

}  // namespace sievedrv_mod
