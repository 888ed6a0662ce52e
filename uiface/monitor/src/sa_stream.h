// Reads of fixed blocks and counted lists, and the lifetime text, shared by the SA row readers.
#pragma once

#include "monitor/format_buffer.h"

#include <bridge/command_stream.h>

#include <cstdint>
#include <ctime>
#include <string>

// n bytes into out, or CommandStreamError (out untouched) when the reply holds fewer.
inline void readSaBlock(CommandStreamIn& in, void* out, uint64_t n) {
  if (n > in.remaining()) throw CommandStreamError;
  auto* bytes = static_cast<uint8_t*>(out);
  for (uint64_t i = 0; i < n; ++i) bytes[i] = in.readU8();
}

// A u32 count of elements of `elementSize` bytes, refused before anything is reserved when the rest of the reply
// cannot hold them.
inline uint32_t readSaCount(CommandStreamIn& in, uint64_t elementSize) {
  const uint32_t count = in.readU32();
  if (static_cast<uint64_t>(count) * elementSize > in.remaining()) throw CommandStreamError;
  return count;
}

// Times from the daemon beyond any real date are taken as that bound, so that the lifetime's differences of
// creation, expiry and now stay within 64 bits.
inline constexpr uint64_t kSaLatestTime = uint64_t{1} << 40;

// The remaining and whole lifetime of an SA (expiry 0: none).
inline void saLifetimeText(uint64_t creation, uint64_t expiry, std::string& out) {
  const auto bounded = [](uint64_t t) { return static_cast<time_t>(t < kSaLatestTime ? t : kSaLatestTime); };
  mon_format_lifetime(bounded(creation), expiry == 0 ? 0 : bounded(expiry), out);
}

// A creation time's text; one beyond the signed range of time_t cannot be converted ("Bad time").
inline const char* saTimeText(MonFormatBuffer& fmt, uint64_t t) {
  constexpr uint64_t kLatest = static_cast<uint64_t>(INT64_MAX);
  return fmt.formatTime(static_cast<time_t>(t < kLatest ? t : kLatest));
}
