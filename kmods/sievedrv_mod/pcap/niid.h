#pragma once
// Network interface ids: from the daemon's list of interfaces and their IPv4 addresses, every adapter gets an id
// saying whether its packets are processed and which interface index they carry, and the workers get a sorted
// table of local addresses (each worker its own copy, read without locks).
#include <cstdint>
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

bool viz_niid_init(WrapState& ws, bool not_pass_all);
void niid_reset(bool not_pass_all);
void niid_free();
int niid_update_wrapper(void* ctx, WrapChannel* channel, uint8_t* buffer, uint32_t method, uint64_t total);
// Installs a list from a payload; false (nothing changed) when it is not consumed exactly or no memory.
bool niid_update(const uint8_t* payload, uint64_t length);

uint32_t niid_id_by_name(const std::string& name);
uint32_t niid_id_by_key(uint32_t addr_net);
bool niid_is_local(proc_ctx* ctx, uint32_t addr_net);

// The adapters the packet port follows; their ids are recomputed on every change of the list.
void niid_adapter_set(const Adapter& adapter);
void niid_adapter_remove(uint32_t ifindex);
bool niid_adapter_by_index(uint32_t ifindex, Adapter* out);
// The one field a packet needs, without copying the adapter (its name included).
bool niid_adapter_id(uint32_t ifindex, uint32_t* niid);
bool niid_adapter_mtu(uint32_t ifindex, uint32_t* mtu);
// The adapter that owns a local address (through the table), or false.
bool niid_adapter_by_addr(uint32_t addr_net, Adapter* out);
std::vector<Adapter> niid_adapters();
void niid_refresh_adapters();

}  // namespace sievedrv_mod
