#include "plugin/deflate.h"

#include <zp/zp_record.h>
#include <zlib.h>

#include <new>

namespace sievedrv_mod {

namespace {

// Speed over ratio: packets are small and compressed one by one on the packet path.
constexpr int kLevel = 1;

bool ready(deflate_state* st, uint32_t mode) {
  if (st->mode == mode) return true;
  deflate_release(st);
  auto* zs = new (std::nothrow) z_stream{};
  if (!zs) return false;
  const int rc = mode == 1 ? deflateInit2(zs, kLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) : inflateInit2(zs, -15);
  if (rc != Z_OK) {
    delete zs;
    return false;
  }
  st->stream = zs;
  st->mode = mode;
  return true;
}

}  // namespace

void deflate_release(deflate_state* st) {
  auto* zs = static_cast<z_stream*>(st->stream);
  if (zs) {
    if (st->mode == 1)
      deflateEnd(zs);
    else
      inflateEnd(zs);
    delete zs;
  }
  st->stream = nullptr;
  st->mode = 0;
}

int32_t deflate_compress(deflate_state* st, const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t* len) {
  const uint32_t room = *len;
  *len = 0;
  if (!ready(st, 1)) return ZP_ERR_INTERNAL;
  auto* zs = static_cast<z_stream*>(st->stream);
  if (deflateReset(zs) != Z_OK) return ZP_ERR_INTERNAL;
  zs->next_in = const_cast<Bytef*>(in);
  zs->avail_in = in_len;
  zs->next_out = out;
  zs->avail_out = room;
  const int rc = deflate(zs, Z_FINISH);
  const uint32_t produced = room - zs->avail_out;
  if ((rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR) && produced > 0) {
    *len = produced;
    return ZP_OK;
  }
  return ZP_ERR_BUFFER_TOO_SMALL;
}

int32_t deflate_decompress(deflate_state* st, const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t* len) {
  const uint32_t room = *len;
  *len = 0;
  if (!ready(st, 2)) return ZP_ERR_INTERNAL;
  auto* zs = static_cast<z_stream*>(st->stream);
  if (inflateReset(zs) != Z_OK) return ZP_ERR_INTERNAL;
  zs->next_in = const_cast<Bytef*>(in);
  zs->avail_in = in_len;
  zs->next_out = out;
  zs->avail_out = room;
  const int rc = inflate(zs, Z_FINISH);
  const uint32_t produced = room - zs->avail_out;
  if (rc == Z_STREAM_END && produced > 0) {
    *len = produced;
    return ZP_OK;
  }
  // Out of room with input left, or with a stream that has not said it ended: more output is pending.
  if ((rc == Z_OK || rc == Z_BUF_ERROR) && zs->avail_out == 0 && room > 0) {
    *len = room > 0x7FFFFFFFu ? 0xFFFFFFFFu : 2 * room;
    return ZP_ERR_BUFFER_TOO_SMALL;
  }
  return ZP_ERR_BAD_PARAMETERS;
}

}  // namespace sievedrv_mod
