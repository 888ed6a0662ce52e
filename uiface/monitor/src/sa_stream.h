// Reads of fixed blocks and counted lists shared by the SA row readers.
#pragma once

#include <bridge/command_stream.h>

#include <cstdint>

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
