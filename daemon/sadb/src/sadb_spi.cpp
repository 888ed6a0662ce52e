// SPI and CPI allocation: random values, unique among those this host has handed out.
#include <sadb/sadb_tables.h>

#include <cstring>

#include <zp/zp.h>

#include "sadb_random.h"

#include <wire/bytes.h>

namespace {

struct ValueSet {
  std::mutex mutex;
  std::set<uint32_t> values;

  bool insert(uint32_t v) {
    std::lock_guard lock(mutex);
    return values.insert(v).second;
  }
  void erase(uint32_t v) {
    std::lock_guard lock(mutex);
    values.erase(v);
  }
  bool contains(uint32_t v) {
    std::lock_guard lock(mutex);
    return values.count(v) != 0;
  }
};

// AH, ESP, CPI.
ValueSet& value_set(uint32_t kind) {
  static ValueSet sets[3];
  return sets[kind];
}

constexpr int kDraws = 100;

}  // namespace

bool lpsadb_system_random(void* buffer, uint32_t length) { return ZP_getRandomValue(buffer, length) == ZP_OK; }

uint32_t lpsadb_alloc_spi(uint32_t kind) { return lpsadb_alloc_spi_from(kind, lpsadb_system_random); }
uint32_t lpsadb_alloc_cpi() { return lpsadb_alloc_cpi_from(lpsadb_system_random); }

uint32_t lpsadb_alloc_spi_from(uint32_t kind, lpsadb_random_fn draw) {
  if (kind > 1) return 0;
  for (int i = 0; i < kDraws; ++i) {
    uint8_t b[4];
    if (!draw(b, 4)) continue;
    const uint32_t value = wire::load_be32(b);
    // 1-255 are reserved by IANA, 0 means no SPI.
    if (value <= 255) continue;
    uint32_t spi;
    std::memcpy(&spi, b, 4);
    if (value_set(kind).insert(spi)) return spi;
  }
  return 0;
}

void lpsadb_release_spi(uint32_t kind, uint32_t spi) {
  if (spi == 0 || kind > 2) return;
  value_set(kind).erase(spi);
}

bool lpsadb_spi_in_use(uint8_t protocol, uint32_t spi) {
  if (protocol == LPSADB_PROTO_AH) return value_set(0).contains(spi);
  if (protocol == LPSADB_PROTO_ESP) return value_set(1).contains(spi);
  return false;
}

uint32_t lpsadb_alloc_cpi_from(lpsadb_random_fn draw) {
  for (int i = 0; i < kDraws; ++i) {
    uint8_t b[2];
    if (!draw(b, 2)) continue;
    const uint32_t value = wire::load_be16(b);
    // 0-255 are reserved (64-255 for well-known algorithms), 61440 and up are for private use.
    if (value < LPSADB_CPI_MIN || value > LPSADB_CPI_MAX) continue;
    uint16_t wire;
    std::memcpy(&wire, b, 2);
    const uint32_t cpi = wire;
    if (value_set(2).insert(cpi)) return cpi;
  }
  return 0;
}

bool lpsadb_cpi_in_use(uint32_t cpi) { return value_set(2).contains(cpi); }
