#include "plugin/lzs.h"

#include <zp/zp_record.h>

#include <algorithm>
#include <cstring>

namespace sievedrv_mod {

namespace {

// Writes bits most significant first through a 32-bit accumulator; bytes past the room are counted only.
struct bit_writer {
  uint8_t* out;
  uint32_t room;
  uint64_t produced = 0;
  uint32_t acc = 0;
  uint32_t count = 0;

  void byte(uint8_t b) {
    if (produced < room) out[produced] = b;
    ++produced;
  }
  void put(uint32_t value, uint32_t bits) {
    acc = (acc << bits) | (value & ((1u << bits) - 1));
    count += bits;
    while (count >= 8) {
      count -= 8;
      byte(static_cast<uint8_t>(acc >> count));
    }
  }
  void flush() {
    if (count) byte(static_cast<uint8_t>(acc << (8 - count)));
    count = 0;
  }
};

void put_length(bit_writer& bw, uint32_t len) {
  static constexpr uint8_t kShort[][2] = {{0, 2}, {1, 2}, {2, 2}, {12, 4}, {13, 4}, {14, 4}};  // 2..7
  if (len < 8) {
    bw.put(kShort[len - 2][0], kShort[len - 2][1]);
    return;
  }
  bw.put(15, 4);
  len -= 8;
  for (; len >= 15; len -= 15) bw.put(15, 4);
  bw.put(len, 4);
}

void enter(lzs_compressor* st, uint8_t b) {
  const uint32_t at = st->pos % kLzsHistory;
  st->history[at] = b;
  st->history[at + kLzsHistory] = b;
  if (st->valid < kLzsMaxOffset) ++st->valid;
  if (st->valid > 1) {
    const uint8_t prev = st->history[(st->pos - 1) % kLzsHistory];
    const uint32_t h = (prev * 33u + b) & 255;
    st->chain[(st->pos - 1) % kLzsHistory] = st->heads[h];
    st->heads[h] = st->pos - 1;
  }
  if (++st->pos == 0) {
    st->pos = kLzsHistory;
    std::memset(st->heads, 0, sizeof st->heads);
  }
}

uint32_t match_length(const lzs_compressor* st, uint32_t cand, const uint8_t* in, uint32_t limit) {
  const uint8_t* h = st->history + cand % kLzsHistory;
  uint32_t n = 0;
  while (n < limit && h[n] == in[n]) ++n;
  return n;
}

// Reads bits most significant first; a token that runs past the input ends decoding.
struct bit_reader {
  const uint8_t* in;
  uint32_t len;
  uint64_t bitpos = 0;
  bool short_input = false;

  uint32_t get(uint32_t bits) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < bits; ++i) {
      const uint64_t byte = bitpos >> 3;
      uint32_t bit = 0;
      if (byte < len)
        bit = (in[byte] >> (7 - (bitpos & 7))) & 1;
      else
        short_input = true;
      v = (v << 1) | bit;
      ++bitpos;
    }
    return v;
  }
};

}  // namespace

int32_t lzs_compress(lzs_compressor* st, const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t* len) {
  const uint32_t room = *len;
  if (st->pos >= 0xFFFFFFFFu - kLzsHistory + 1) {
    st->pos = kLzsHistory;
    std::memset(st->heads, 0, sizeof st->heads);
  } else {
    st->pos += kLzsHistory;
  }
  st->valid = 0;
  bit_writer bw{out, room};
  uint32_t i = 0;
  while (i < in_len) {
    const uint32_t left = in_len - i;
    uint32_t best = 0;
    uint32_t best_cand = 0;
    if (st->valid >= 2 && left > 1) {
      const uint32_t h = (in[i] * 33u + in[i + 1]) & 255;
      const uint32_t limit = std::min(left, kLzsNice);
      uint32_t cand = st->heads[h];
      for (uint32_t tries = 0; tries <= kLzsChain; ++tries) {
        if (!(st->pos - st->valid <= cand && cand < st->pos)) break;
        const uint32_t n = match_length(st, cand, in + i, std::min(limit, st->pos - cand));
        if (n > best) {
          best = n;
          best_cand = cand;
        }
        if (best >= limit) break;
        const uint32_t next = st->chain[cand % kLzsHistory];
        if (next >= cand) break;  // links only lead back in time
        cand = next;
      }
    }
    if (best >= 2) {
      const uint32_t offset = st->pos - best_cand;
      bw.put(1, 1);
      if (offset < 128) {
        bw.put(1, 1);
        bw.put(offset, 7);
      } else {
        bw.put(0, 1);
        bw.put(offset, 11);
      }
      put_length(bw, best);
      for (uint32_t k = 0; k < best; ++k) enter(st, in[i + k]);
      i += best;
    } else {
      bw.put(0, 1);
      bw.put(in[i], 8);
      enter(st, in[i]);
      ++i;
    }
  }
  bw.put(0x180, 9);  // end marker: a match with 7-bit offset 0
  bw.flush();
  if (bw.produced < room) {
    *len = static_cast<uint32_t>(bw.produced);
    return ZP_OK;
  }
  *len = 0;
  return ZP_ERR_BUFFER_TOO_SMALL;
}

int32_t lzs_decompress(lzs_decompressor* st, const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t* len) {
  const uint32_t room = *len;
  bit_reader br{in, in_len};
  uint64_t produced = 0;
  uint32_t w = 0;  // write index into the history ring
  auto emit = [&](uint8_t b) {
    if (produced < room) out[produced] = b;
    ++produced;
    st->history[w] = b;
    w = (w + 1) % kLzsHistory;
  };
  for (;;) {
    if (br.get(1) == 0) {
      const uint8_t b = static_cast<uint8_t>(br.get(8));
      if (br.short_input) break;
      if (produced < room)
        emit(b);
      else
        ++produced;
      continue;
    }
    uint32_t offset;
    if (br.get(1)) {
      offset = br.get(7);
      if (offset == 0) break;  // end marker
    } else {
      offset = br.get(11);
    }
    uint32_t n = br.get(2);
    uint32_t length;
    if (n < 3) {
      length = n + 2;
    } else {
      n = br.get(2);
      if (n < 3) {
        length = n + 5;
      } else {
        length = 8;
        for (;;) {
          n = br.get(4);
          length += n;
          if (length > 0xFFFF) {
            *len = 0;
            return ZP_ERR_BAD_PARAMETERS;
          }
          if (n < 15 || br.short_input) break;
        }
      }
    }
    if (br.short_input) break;
    if (offset == 0 || offset > produced) {
      *len = 0;
      return ZP_ERR_BAD_PARAMETERS;
    }
    // Past the room only the count matters: nothing more is written, so the history need not follow.
    uint32_t k = 0;
    for (; k < length && produced < room; ++k) emit(st->history[(w + kLzsHistory - offset) % kLzsHistory]);
    produced += length - k;
    if (produced > 0xFFFFFFFFull - 0xFFFF) {
      *len = 0;
      return ZP_ERR_BAD_PARAMETERS;
    }
  }
  if (produced > room) {
    *len = static_cast<uint32_t>(produced);
    return ZP_ERR_BUFFER_TOO_SMALL;
  }
  *len = static_cast<uint32_t>(produced);
  return ZP_OK;
}

}  // namespace sievedrv_mod
