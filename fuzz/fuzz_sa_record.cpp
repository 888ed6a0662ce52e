// The daemon's SA add record as the driver reads it: any bytes give an entry or a refusal, never a read past the
// record; handles and plug-in entries in key blobs are used only when they name live instances and registered
// code.
#include <cstddef>
#include <cstdint>

#include "sadb/sadb.h"
#include "tests/engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sievedrv_mod::viz_sa* sa = sievedrv_mod::sadb_read_record(sievedrv_mod::test::engine().sadb, data, size);
  if (sa) sievedrv_mod::sadb_free_entry(sa);
  return 0;
}
