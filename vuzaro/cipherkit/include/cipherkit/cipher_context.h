// The cipher classes of secret keys and the per-class context that the dispatch routes by.
#pragma once

#include <cstdint>

#include <cipherkit/gost89.h>

enum GPCipherClass : uint32_t {
  GP_CLASS_GOST89 = 1,      // GOST 28147-89 with an S-box set
  GP_CLASS_MAGMA = 2,       // Magma, 8-byte block
  GP_CLASS_KUZNYECHIK = 3,  // Kuznyechik, 16-byte block
  GP_CLASS_SECRET = 4,      // 64-byte secret for HMAC and derivation only: no cipher
};

// The S-box table is used by class 1 only (none for classes 2 and 3).
struct GPCipherContext {
  const Gost89SboxTable* table;
  uint32_t cipher_class;
};
