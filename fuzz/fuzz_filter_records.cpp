// The daemon's filter and bundle records as the driver reads them: any bytes are refused or give a record that
// keeps every rule, and a chain record never leaves a chain or an SA reference behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "filter/chain.h"
#include "filter/record.h"
#include "tests/engine.h"

namespace sm = sievedrv_mod;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t* p = data + 1;
  const size_t n = size - 1;
  if (data[0] & 1) {
    const uint32_t before = sm::chain_live_count(sm::test::engine().filter.chains);
    sm::sa_chain* c = sm::chain_build(sm::test::engine().filter.chains, p, p + n);
    if (c) {
      // Without an SA database only empty chains build.
      if (c->n != 0 || c->sas.size() != 0) std::abort();
      if (c->selector.local_count > c->selector.ranges.size()) std::abort();
      sm::chain_discard(c);
    }
    if (sm::chain_live_count(sm::test::engine().filter.chains) != before) std::abort();
    return 0;
  }
  sm::FiltRecord r;
  const char* why = nullptr;
  if (!sm::filt_record_parse(p, n, &r, &why)) {
    if (!why) std::abort();
    return 0;
  }
  if (r.reference == 0 || r.kind < 1 || r.kind > 5 || r.log_level > 3) std::abort();
  if (r.flags & sm::kFfDaemonForbidden) std::abort();
  if (r.selector.local_count < 1 || r.selector.ranges.size() <= r.selector.local_count) std::abort();
  if ((r.flags & sm::kFfProcedures) && !r.procedures_present) std::abort();
  for (const auto& e : r.procedures)
    if (e.empty() || e.back() != '>' || e.find('<') == std::string::npos) std::abort();
  return 0;
}
