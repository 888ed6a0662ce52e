// Number, date, time and address readers (numtext and ChPair), each over an exact-size heap copy so that a
// read past the end is caught. What a reader accepts must come back unchanged through its writer.
#include "bounds.h"

#include <basecore/chpair.h>
#include <basecore/enumnames.h>
#include <basecore/numtext.h>
#include <basecore/ttt.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

template <class F>
void quietly(F f) {
  try {
    f();
  } catch (const TTT&) {}
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256) return 0;
  // The range form sees exactly the bytes; the text form sees them up to a NUL.
  std::unique_ptr<char[]> range(new char[size ? size : 1]);
  std::memcpy(range.get(), data, size);
  const char* b = range.get();
  const char* e = b + size;
  std::unique_ptr<char[]> text(new char[size + 1]);
  std::memcpy(text.get(), data, size);
  text[size] = '\0';

  int i32 = 0;
  unsigned u32 = 0;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  double d = 0;
  char buffer[64];

  if (strtoint64(text.get(), &i64)) {
    std::snprintf(buffer, sizeof buffer, "%" PRId64, i64);
    int64_t again = 0;
    FUZZ_REQUIRE(strtoint64(buffer, &again) && again == i64);
  }
  if (strtouint64(text.get(), &u64)) {
    std::snprintf(buffer, sizeof buffer, "%" PRIu64, u64);
    uint64_t again = 0;
    FUZZ_REQUIRE(strtouint64(buffer, &again) && again == u64);
  }
  strtoint(text.get(), &i32);
  strtouint(text.get(), &u32);
  strtohex(text.get(), &u32);
  strtobin(text.get(), &u32);
  strtodouble(text.get(), &d);

  if (strtoint(b, e, &i32)) {
    std::snprintf(buffer, sizeof buffer, "%d", i32);
    int again = 0;
    FUZZ_REQUIRE(strtoint(buffer, buffer + std::strlen(buffer), &again) && again == i32);
  }
  if (strtouint64(b, e, &u64)) {
    std::snprintf(buffer, sizeof buffer, "%" PRIu64, u64);
    uint64_t again = 0;
    FUZZ_REQUIRE(strtouint64(buffer, buffer + std::strlen(buffer), &again) && again == u64);
  }
  strtouint(b, e, &u32);
  strtoint64(b, e, &i64);
  strtohex(b, e, &u32);
  strtodouble(b, e, &d);

  uint8_t bytes[16];
  str2bin(text.get(), bytes, sizeof bytes);

  const int64_t gmt = from_gmt_date_time_string_YYYYMMDDThhmmss_to_gmt_time_t(b, e);
  if (gmt != -1) {
    char shown[32] = {};
    from_gmt_time_t_to_gmt_date_time_string_YYYYMMDDThhmmss(gmt, shown);
    if (shown[0] != '\0')
      FUZZ_REQUIRE(from_gmt_date_time_string_YYYYMMDDThhmmss_to_gmt_time_t(shown, shown + std::strlen(shown)) == gmt);
  }
  from_local_date_time_string_DDMMYYYY_hhmmss_to_gmt_time_t(b, e);

  const ChPair pair(b, e);
  pair.getInt(i32);
  pair.getUInt(u32);
  pair.getInt64(i64);
  pair.getUInt64(u64);
  pair.getDouble(d);
  unsigned ip = 0;
  if (pair.getIP(ip)) {
    std::snprintf(buffer, sizeof buffer, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255);
    unsigned again = 0;
    const bool ok = ChPair(buffer).getIP(again);
    const unsigned swapped = __builtin_bswap32(ip);
    FUZZ_REQUIRE(ok && (again == ip || again == swapped));
  }
  static const PairTag names[] = {{"READ", 1}, {"WRITE", 2}, {"OLD", 4}, {"NONE", 0}, {nullptr, 0}};
  quietly([&] { pair.parseInt(); });
  quietly([&] { pair.parseUInt(); });
  quietly([&] { pair.parseInt64(); });
  quietly([&] { pair.parseUInt64(); });
  quietly([&] { pair.parseDouble(); });
  quietly([&] { pair.parseIP(); });
  quietly([&] { pair.parseGMTTime(); });
  quietly([&] { pair.parseLocalTime(); });
  quietly([&] { pair.parseTime(); });
  quietly([&] { pair.parseEnum(names); });
  quietly([&] { pair.parseFlags(names, 4, true); });
  quietly([&] { pair.parseFlags(names, 0, false); });
  return 0;
}
