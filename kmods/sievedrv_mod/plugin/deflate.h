#pragma once
// Raw RFC 1951 DEFLATE for IPcomp (RFC 2394) through zlib, one datagram at a time: the stream is reset for every
// packet, and no zlib header is written or expected.
#include <cstdint>

namespace sievedrv_mod {

// One processor's state; it serves one direction. All zero is a state not yet used.
struct deflate_state {
  void* stream;   // the zlib stream, made on first use
  uint32_t mode;  // 0 none, 1 compress, 2 decompress
};

// ZPStatus values. *len holds the room on entry and the produced length on return.
// Compress: 1 with the length (a stream that does not fit fills the room exactly: callers treat a full room as not
// compressed); 7 with 0 when nothing was produced; 3 when zlib cannot be set up.
int32_t deflate_compress(deflate_state* st, const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t* len);
// Decompress: 1 with 1 to room bytes; 7 with twice the room when more output is pending; 10 with 0 for corrupt,
// truncated or empty streams.
int32_t deflate_decompress(deflate_state* st, const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t* len);
void deflate_release(deflate_state* st);

}  // namespace sievedrv_mod
