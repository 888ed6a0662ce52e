#include "filter/record.h"

#include <kdev/frame.h>

namespace sievedrv_mod {

namespace {

// More ranges than this cannot come in one call buffer.
constexpr uint32_t kMaxRanges = 1u << 20;

struct Reader {
  const uint8_t* p;
  const uint8_t* end;
  size_t left() const { return size_t(end - p); }
  bool u8(uint8_t* v) {
    if (left() < 1) return false;
    *v = *p++;
    return true;
  }
  bool u32(uint32_t* v) {
    if (left() < 4) return false;
    *v = kdev::get_u32(p);
    p += 4;
    return true;
  }
  bool u64(uint64_t* v) {
    if (left() < 8) return false;
    *v = kdev::get_u64(p);
    p += 8;
    return true;
  }
};

bool fail(const char** why, const char* text) {
  if (why) *why = text;
  return false;
}

}  // namespace

bool filt_record_parse(const uint8_t* payload, size_t length, FiltRecord* out, const char** why) {
  if (!payload || length == 0) return fail(why, "empty payload");
  Reader r{payload, payload + length};
  FiltRecord f;
  uint8_t list = 0;
  r.u8(&list);
  f.list = list == kListTemporary || list == kListBase || list == kListDriver ? list : kListMain;
  uint32_t total = 0, local = 0;
  if (!r.u64(&f.reference) || !r.u32(&f.flags) || !r.u8(&f.kind) || !r.u8(&f.log_level) || !r.u32(&total) ||
      !r.u32(&local))
    return fail(why, "record cut short");
  if (f.reference == 0) return fail(why, "reference 0");
  if (f.flags & kFfDaemonForbidden) return fail(why, "flag the daemon may not set");
  if (f.kind < kFiltDrop || f.kind > kFiltApply) return fail(why, "kind out of range");
  if (f.log_level > 3) return fail(why, "log level out of range");
  if (local < 1) return fail(why, "no local range");
  if (total <= local) return fail(why, "no remote range");
  if (total > kMaxRanges || r.left() / 16 < total) return fail(why, "ranges run past the payload");
  f.selector.local_count = local;
  f.selector.ranges.resize(total);
  for (auto& s : f.selector.ranges) {
    r.u32(&s.lo_addr);
    r.u32(&s.lo_port);
    r.u32(&s.hi_addr);
    r.u32(&s.hi_port);
  }
  uint32_t name_len = 0;
  if (!r.u32(&name_len) || r.left() < name_len) return fail(why, "name runs past the payload");
  f.name.assign(reinterpret_cast<const char*>(r.p), name_len);
  r.p += name_len;
  uint8_t present = 0;
  if (!r.u8(&present)) return fail(why, "record cut short");
  f.procedures_present = present != 0;
  if (f.procedures_present) {
    uint32_t text_len = 0;
    if (!r.u32(&text_len) || r.left() < text_len) return fail(why, "procedure text runs past the payload");
    // NUL-separated entries up to the first empty one; the last may lack its NUL.
    const char* t = reinterpret_cast<const char*>(r.p);
    size_t at = 0;
    while (at < text_len) {
      size_t e = at;
      while (e < text_len && t[e] != 0) ++e;
      if (e == at) break;
      f.procedures.emplace_back(t + at, e - at);
      at = e + 1;
    }
    r.p += text_len;
  }
  if (r.left() != 0) return fail(why, "trailing bytes");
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
