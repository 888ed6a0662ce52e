#pragma once
// Network interface ids: from the daemon's list of interfaces and their IPv4 addresses, every adapter gets an id
// saying whether its packets are processed and which interface index they carry, and the workers get a sorted
// table of local addresses (each worker its own copy, read without locks).
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/wrap.h"
#include "pcap/workers.h"

namespace sievedrv_mod {

inline constexpr uint32_t kNiidProcessed = 0x01000000;
inline constexpr uint32_t kNiidNotProcessed = 0x02000000;
inline constexpr uint32_t kNiidUnknownIndex = 0xFFFF;

struct NiidEntry {
  uint32_t addr;   // network byte order, as in a packet header
  uint32_t index;  // position of the owning interface in the daemon's list
  uint64_t iface;  // the owning interface record
};
struct NiidTable {
  uint32_t count = 0;
  uint32_t allocated = 0;
  NiidEntry* entries = nullptr;
};

// One of the host's interfaces as the packet port reports it.
struct Adapter {
  std::string name;
  uint32_t ifindex = 0;
  uint32_t mtu = 1500;
  uint8_t mac[6] = {};
  bool up = false;
  uint32_t niid = 0xFFFFFFFF;
};

struct NiidIface;

// One engine's interface ids: the daemon's list, the address table made from it and the adapters the port follows.
struct NiidState {
  NiidState() = default;
  NiidState(const NiidState&) = delete;
  NiidState& operator=(const NiidState&) = delete;

  std::mutex lock;
  NiidIface* list = nullptr;
  bool have_list = false;
  // One header, shared by the engine's lookups (under the lock) and the workers (each through its own pointer).
  NiidTable* table = nullptr;
  bool not_pass_all = false;
  // The workers that keep a pointer to the table.
  WorkerState* workers = nullptr;
  NiidTable empty;
  // Read for every packet, written when an adapter changes.
  std::shared_mutex adapters_mu;
  std::vector<Adapter> adapters;
};

// Registers the list's interface with `ns` as its context.
bool viz_niid_init(WrapState& ws, NiidState& ns, bool not_pass_all);
void niid_reset(NiidState& ns, bool not_pass_all);
void niid_free(NiidState& ns);
int niid_update_wrapper(void* ctx, WrapChannel* channel, uint8_t* buffer, uint32_t method, uint64_t total);
// Installs a list from a payload; false (nothing changed) when it is not consumed exactly or no memory.
bool niid_update(NiidState& ns, const uint8_t* payload, uint64_t length);

uint32_t niid_id_by_name(NiidState& ns, const std::string& name);
uint32_t niid_id_by_key(NiidState& ns, uint32_t addr_net);
bool niid_is_local(proc_ctx* ctx, uint32_t addr_net);

// The adapters the packet port follows; their ids are recomputed on every change of the list.
void niid_adapter_set(NiidState& ns, const Adapter& adapter);
void niid_adapter_remove(NiidState& ns, uint32_t ifindex);
bool niid_adapter_by_index(NiidState& ns, uint32_t ifindex, Adapter* out);
// The one field a packet needs, without copying the adapter (its name included).
bool niid_adapter_id(NiidState& ns, uint32_t ifindex, uint32_t* niid);
bool niid_adapter_mtu(NiidState& ns, uint32_t ifindex, uint32_t* mtu);
// The adapter that owns a local address (through the table), or false.
bool niid_adapter_by_addr(NiidState& ns, uint32_t addr_net, Adapter* out);
std::vector<Adapter> niid_adapters(NiidState& ns);
void niid_refresh_adapters(NiidState& ns);

}  // namespace sievedrv_mod
