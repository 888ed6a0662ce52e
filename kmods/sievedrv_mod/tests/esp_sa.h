#pragma once
// NULL-cipher ESP SAs in the test engine's SA database, added as the daemon adds them (its add record through the
// `viz_sa` method), for tests that send packets through a bundle.
#include <kdev/frame.h>
#include <kernel_link/kcall_stubs.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "plugin/zpm.h"
#include "sadb/sadb.h"
#include "tests/engine.h"

namespace sievedrv_mod::test {

// A NULL algorithm instance opened now; its 8-byte handle as a key blob.
inline std::vector<uint8_t> null_handle() {
  std::vector<uint8_t> req(kZpOpenMinRecord, 0);
  const uint32_t type = kAlgNull;
  std::memcpy(req.data(), &type, 4);
  uint32_t flags = 0;
  uint64_t ctx = 0;
  EXPECT_EQ(zpm_open(engine().plugins, req.data(), req.size(), uint32_t(req.size()), &flags, &ctx), 1);
  std::vector<uint8_t> blob(8);
  std::memcpy(blob.data(), &ctx, 8);
  return blob;
}

// An ESP SA with the NULL cipher and 32-bit sequence numbers between 10.0.0.1 (here) and 10.0.0.2; `extra` adds
// flags (kind, tunnel). An inbound SA admits every address and port unless `narrowed` gives its selectors (the
// local side first, as the daemon writes them). Byte limits (none when `hard_bytes` is 0) and the configured inner
// address (network order) as the daemon gives them.
inline bool add_null_esp(bool inbound, uint32_t id, uint32_t spi, uint32_t extra, uint8_t log = 2,
                         uint64_t soft_bytes = 0, uint64_t hard_bytes = 0, uint32_t inner_address = 0,
                         const kernel_link::SelectorBlock* narrowed = nullptr) {
  kernel_link::Range16 everything{};
  std::fill(everything.begin() + 8, everything.end(), 0xFF);
  const kernel_link::SelectorBlock selectors =
      narrowed ? *narrowed : kernel_link::SelectorBlock{1, {everything, everything}};
  kernel_link::lpsadb_sa_params p;
  p.protocol = 50;
  p.flags = sa_flags_to_record((inbound ? 0 : 1) | 0x10000000 | kSaRunHead | extra |
                               (hard_bytes ? 0x200u : 0u));  // the record form
  p.sa_index = id;
  p.spi = spi;
  p.name = "child";
  p.log_level = log;
  p.ike_sa_ref = 7;
  p.peer_address = inet_addr(inbound ? "10.0.0.2" : "10.0.0.1");
  p.local_address = inet_addr(inbound ? "10.0.0.1" : "10.0.0.2");
  p.peer_port = htons(4500);
  p.local_port = htons(4500);
  p.replay_window = inbound ? 64 : 0;
  p.selectors = inbound ? &selectors : nullptr;
  p.soft_bytes = soft_bytes;
  p.hard_bytes = hard_bytes;
  p.inner_address = inner_address;
  p.transform[0] = 4;
  p.blob1 = null_handle();
  std::vector<uint8_t> rec = *kernel_link::kcall_sa_add_record(p);
  std::vector<uint8_t> buf(12 + rec.size() + 8);
  kdev::put_u32(buf.data() + 4, uint32_t(rec.size()));
  kdev::put_u32(buf.data() + 8, 4);
  std::memcpy(buf.data() + 12, rec.data(), rec.size());
  if (viz_sa_method(&engine().sadb, nullptr, buf.data(), 0, buf.size()) != 1) return false;
  // Taken by a filter chain: the chain attach is left out here.
  viz_sa* sa = sadb_find_by_id(engine().sadb, id);
  if (!sa) return false;
  sa->inactive = 0;
  sadb_release(sa);
  return true;
}

}  // namespace sievedrv_mod::test
