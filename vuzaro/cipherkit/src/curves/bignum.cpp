// Word-level multi-precision operations: 32-bit word loops, handed to the 64-bit limb primitives when
// bn_fast64 is set and the word count is even.
#include <cipherkit/bignum.h>
#include <cipherkit/bignum64.h>

#include <atomic>

#include <wire/bytes.h>

#include "bignum_mod64.h"

namespace {

// Written once by the library start before any curve context exists; relaxed loads are enough.
std::atomic<bool> g_fast64{false};

inline bool use64(uint32_t n) { return (n & 1) == 0 && n >= 2 && g_fast64.load(std::memory_order_relaxed); }

}  // namespace

void bn_set_fast64(int flag) { g_fast64.store(flag != 0, std::memory_order_relaxed); }
bool bn_fast64_enabled() { return g_fast64.load(std::memory_order_relaxed); }

bool bn_mod64_applies(const bn_modulus_t* M) {
  return (M->n == 8 || M->n == 16) && g_fast64.load(std::memory_order_relaxed);
}

uint32_t bn_add(uint32_t* r, const uint32_t* a, const uint32_t* b, uint32_t n) {
  if (use64(n)) return bn64_add(r, a, b, n);
  uint64_t carry = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t s = uint64_t(a[i]) + b[i] + carry;
    r[i] = static_cast<uint32_t>(s);
    carry = s >> 32;
  }
  return static_cast<uint32_t>(carry);
}

uint32_t bn_sub(uint32_t* r, const uint32_t* a, const uint32_t* b, uint32_t n) {
  if (use64(n)) return bn64_sub(r, a, b, n);
  uint64_t borrow = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t d = uint64_t(a[i]) - b[i] - borrow;
    r[i] = static_cast<uint32_t>(d);
    borrow = (d >> 32) & 1;
  }
  return static_cast<uint32_t>(borrow);
}

// Both run over every word (same time for every value); the result equals stopping where the carry dies.
uint32_t bn_add_word(uint32_t* r, const uint32_t* a, uint32_t w, uint32_t n) {
  uint64_t carry = w;
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t s = uint64_t(a[i]) + carry;
    r[i] = static_cast<uint32_t>(s);
    carry = s >> 32;
  }
  return static_cast<uint32_t>(carry);
}

uint32_t bn_sub_word(uint32_t* r, const uint32_t* a, uint32_t w, uint32_t n) {
  uint64_t borrow = w;
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t d = uint64_t(a[i]) - borrow;
    r[i] = static_cast<uint32_t>(d);
    borrow = (d >> 32) & 1;
  }
  return static_cast<uint32_t>(borrow);
}

void bn_mul(uint32_t* r, const uint32_t* a, const uint32_t* b, uint32_t n) {
  if (use64(n)) {
    bn64_mul(r, a, n, b, n);
    return;
  }
  // Column by column with a three-word accumulator.
  uint64_t lo = 0, hi = 0;
  for (uint32_t k = 0; k < 2 * n - 1; ++k) {
    const uint32_t first = k < n ? 0 : k - n + 1;
    const uint32_t last = k < n ? k : n - 1;
    for (uint32_t i = first; i <= last; ++i) {
      const uint64_t p = uint64_t(a[i]) * b[k - i];
      const uint64_t s = lo + p;
      hi += s < lo;
      lo = s;
    }
    r[k] = static_cast<uint32_t>(lo);
    lo = (lo >> 32) | (hi << 32);
    hi >>= 32;
  }
  r[2 * n - 1] = static_cast<uint32_t>(lo);
}

void bn_sqr(uint32_t* r, const uint32_t* a, uint32_t n) {
  if (use64(n)) {
    bn64_sqr(r, a, n);
    return;
  }
  for (uint32_t i = 0; i < 2 * n; ++i) r[i] = 0;
  for (uint32_t i = 0; i + 1 < n; ++i) {  // cross products once
    uint64_t carry = 0;
    for (uint32_t j = i + 1; j < n; ++j) {
      const uint64_t p = uint64_t(a[i]) * a[j] + r[i + j] + carry;
      r[i + j] = static_cast<uint32_t>(p);
      carry = p >> 32;
    }
    r[i + n] = static_cast<uint32_t>(carry);
  }
  bn_shl(r, r, 2 * n, 1);  // doubled (the top bit of the triangle is always clear)
  uint64_t carry = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t sq = uint64_t(a[i]) * a[i];
    const uint64_t s0 = uint64_t(r[2 * i]) + static_cast<uint32_t>(sq) + carry;
    r[2 * i] = static_cast<uint32_t>(s0);
    const uint64_t s1 = uint64_t(r[2 * i + 1]) + (sq >> 32) + (s0 >> 32);
    r[2 * i + 1] = static_cast<uint32_t>(s1);
    carry = s1 >> 32;
  }
}

void bn_mul_low(uint32_t* r, const uint32_t* a, const uint32_t* b, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) r[i] = 0;
  for (uint32_t i = 0; i < n; ++i) {
    uint64_t carry = 0;
    for (uint32_t j = 0; i + j < n; ++j) {
      const uint64_t p = uint64_t(a[i]) * b[j] + r[i + j] + carry;
      r[i + j] = static_cast<uint32_t>(p);
      carry = p >> 32;
    }
  }
}

void bn_mul_word(uint32_t* r, const uint32_t* a, uint32_t w, uint32_t n) {
  if (use64(n)) {
    r[n] = static_cast<uint32_t>(bn64_mul_limb(r, a, n, w));
    return;
  }
  uint64_t carry = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t p = uint64_t(a[i]) * w + carry;
    r[i] = static_cast<uint32_t>(p);
    carry = p >> 32;
  }
  r[n] = static_cast<uint32_t>(carry);
}

uint32_t bn_shl(uint32_t* r, const uint32_t* a, uint32_t n, uint32_t s) {
  if (use64(n)) return static_cast<uint32_t>(bn64_shift_left(r, a, n, s));
  const uint32_t out = a[n - 1] >> (32 - s);
  for (uint32_t i = n - 1; i > 0; --i) r[i] = (a[i] << s) | (a[i - 1] >> (32 - s));
  r[0] = a[0] << s;
  return out;
}

void bn_shr(uint32_t* r, const uint32_t* a, uint32_t n, uint32_t s) {
  if (use64(n)) {
    bn64_shift_right(r, a, n, s);
    return;
  }
  for (uint32_t i = 0; i + 1 < n; ++i) r[i] = (a[i] >> s) | (a[i + 1] << (32 - s));
  r[n - 1] = a[n - 1] >> s;
}

int bn_cmp(const uint32_t* a, const uint32_t* b, uint32_t n) {
  for (uint32_t i = n; i-- > 0;) {
    if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
  }
  return 0;
}

int bn_cmp_word(const uint32_t* a, uint32_t w, uint32_t n) {
  for (uint32_t i = n; i-- > 1;)
    if (a[i] != 0) return 1;
  if (n == 0) return w == 0 ? 0 : -1;
  return a[0] == w ? 0 : a[0] > w ? 1 : -1;
}

int bn_is_zero(const uint32_t* a, int n) {
  uint32_t acc = 0;
  for (int i = 0; i < n; ++i) acc |= a[i];
  return acc == 0;
}

int bn_top_word(const uint32_t* a, uint32_t n) {
  for (uint32_t i = n; i-- > 0;)
    if (a[i] != 0) return static_cast<int>(i);
  return -1;
}

void bn_copy(uint32_t* r, const uint32_t* a, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) r[i] = a[i];
}

void bn_zero(uint32_t* a, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) a[i] = 0;
}

void bn_set_word(uint32_t* a, uint32_t w, uint32_t n) {
  bn_zero(a, n);
  if (n > 0) a[0] = w;
}

void bn_from_be_bytes(uint32_t* a, const uint8_t* bytes, uint32_t len) {
  const uint32_t words = (len + 3) / 4;
  bn_zero(a, words);
  for (uint32_t i = 0; i < len; ++i) {
    const uint32_t pos = len - 1 - i;  // byte significance
    a[pos / 4] |= uint32_t(bytes[i]) << (8 * (pos % 4));
  }
}

void bn_to_be_bytes(uint8_t* bytes, const uint32_t* a, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) wire::store_be32(bytes + 4 * i, a[n - 1 - i]);
}

void bn_reverse_bytes(uint8_t* dst, const uint8_t* src, uint32_t len) {
  for (uint32_t i = 0; i < len / 2; ++i) {
    const uint8_t lo = src[i], hi = src[len - 1 - i];
    dst[i] = hi;
    dst[len - 1 - i] = lo;
  }
  if (len % 2) dst[len / 2] = src[len / 2];
}

uint32_t bn_ct_nonzero_mask(const uint32_t* a, uint32_t n) {
  uint32_t acc = 0;
  for (uint32_t i = 0; i < n; ++i) acc |= a[i];
  return static_cast<uint32_t>(0) - ((acc | (0u - acc)) >> 31);
}

void bn_ct_select(uint32_t* r, const uint32_t* a, uint32_t mask, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) r[i] ^= (r[i] ^ a[i]) & mask;
}

void bn_div_word(uint32_t* q, const uint32_t* a, uint32_t w, uint32_t* r, uint32_t n) {
  if (w == 0) return;
  uint64_t rem = 0;
  for (uint32_t i = n; i-- > 0;) {
    const uint64_t cur = (rem << 32) | a[i];
    if (q) q[i] = static_cast<uint32_t>(cur / w);
    rem = cur % w;
  }
  if (r) *r = static_cast<uint32_t>(rem);
}

// Knuth's algorithm D with 32-bit digits, normalised by a shift (the same quotient and remainder as
// normalising by a multiplier).
void bn_div(const uint32_t* a, const uint32_t* b, uint32_t* q, uint32_t* r, uint32_t na, uint32_t nb) {
  if (q) bn_zero(q, na);
  const int top = bn_top_word(b, nb);
  if (top < 0) return;
  const uint32_t nd = static_cast<uint32_t>(top) + 1;
  if (nd == 1) {
    uint32_t rem = 0;
    bn_div_word(q, a, b[0], &rem, na);
    if (r) bn_set_word(r, rem, nb);
    return;
  }
  if (na < nd) {
    if (r) {
      bn_zero(r, nb);
      bn_copy(r, a, na);
    }
    return;
  }
  uint32_t s = 0;
  while (((b[nd - 1] << s) & 0x80000000u) == 0) ++s;
  uint32_t u[2 * kBnMaxWords + 4] = {};
  uint32_t v[2 * kBnMaxWords + 2] = {};
  for (uint32_t i = 0; i < nd; ++i) v[i] = (b[i] << s) | (s && i ? b[i - 1] >> (32 - s) : 0);
  for (uint32_t i = 0; i < na; ++i) u[i] = (a[i] << s) | (s && i ? a[i - 1] >> (32 - s) : 0);
  u[na] = s ? a[na - 1] >> (32 - s) : 0;
  const uint64_t base = 1ull << 32;
  for (uint32_t j = na - nd + 1; j-- > 0;) {
    const uint64_t num = (uint64_t(u[j + nd]) << 32) | u[j + nd - 1];
    uint64_t qhat = num / v[nd - 1];
    uint64_t rhat = num % v[nd - 1];
    while (qhat >= base || qhat * v[nd - 2] > ((rhat << 32) | u[j + nd - 2])) {
      --qhat;
      rhat += v[nd - 1];
      if (rhat >= base) break;
    }
    int64_t borrow = 0;
    uint64_t carry = 0;
    for (uint32_t i = 0; i < nd; ++i) {
      const uint64_t p = qhat * v[i] + carry;
      carry = p >> 32;
      const int64_t t = int64_t(u[i + j]) - borrow - int64_t(p & 0xFFFFFFFFu);
      u[i + j] = static_cast<uint32_t>(t);
      borrow = t < 0 ? 1 : 0;
    }
    const int64_t t = int64_t(u[j + nd]) - borrow - int64_t(carry);
    u[j + nd] = static_cast<uint32_t>(t);
    if (t < 0) {  // one multiple too many: add the divisor back
      --qhat;
      uint64_t c = 0;
      for (uint32_t i = 0; i < nd; ++i) {
        const uint64_t sum = uint64_t(u[i + j]) + v[i] + c;
        u[i + j] = static_cast<uint32_t>(sum);
        c = sum >> 32;
      }
      u[j + nd] += static_cast<uint32_t>(c);
    }
    if (q) q[j] = static_cast<uint32_t>(qhat);
  }
  if (r) {
    bn_zero(r, nb);
    for (uint32_t i = 0; i < nd; ++i) r[i] = (u[i] >> s) | (s ? u[i + 1] << (32 - s) : 0);
  }
}
