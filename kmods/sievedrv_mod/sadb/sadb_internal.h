#pragma once
// What the SA database's own files share: the indexes under their lock, the IKE SA reference records and the
// group bookkeeping that removal, chain attachment and expiry all touch.
#include <map>
#include <mutex>
#include <shared_mutex>
#include <tuple>
#include <vector>

#include "sadb/sadb.h"

namespace sievedrv_mod {

struct sadb_ikeref {
  uint64_t saref;
  uint64_t reported;  // the reference the daemon was last told of
  uint32_t peer_addr, local_addr;
  uint16_t peer_port, local_port;
  uint32_t dpd_idle;
  std::atomic<uint32_t> last_in;
  std::vector<viz_sa*> sas;
  std::mutex ep_mu;  // guards the endpoints
};

namespace sadb_detail {

inline SadbOutKey out_key(const viz_sa* sa) { return {sa->spi_wire, sa->peer_addr, sa->peer_port}; }

// A fresh pair and group of its own for a new SA; false when no memory.
bool give_own_group(viz_sa* sa);
// Takes the SA out of its pair (index lock held exclusively); empty pairs and groups go.
void leave_pair(viz_sa* sa);
// Frees an empty group after it left the retry list.
void drop_group(sadb_group* g);
// The chain uses of an SA that is going; the caller releases the halves outside the locks.
void take_chain_uses(viz_sa* sa, std::vector<sa_chain_use>& out);
void release_uses(std::vector<sa_chain_use>& uses);

// Posts an sa_app message to the daemon (and to a test observer when one is set).
void post_app(SadbState& ss, uint32_t method, const uint8_t* payload, size_t length);

// Which half of a selector set an endpoint move rewrites. The daemon writes both the chain's selectors and an
// inbound SA's the local side first (its SA add record and its bundle push), as the packet path reads them; the
// peer's addresses are in the second half.
constexpr bool kLocalHalf = true;
constexpr bool kPeerHalf = false;

// Endpoint moves of an outbound SA (index lock held exclusively): the single-address ranges of its chains'
// selectors holding `from` get `to` (network order) in the local half or the peer half, and the SA is re-keyed in
// its outbound index with the new peer.
void move_chain_selectors(viz_sa* sa, bool local_half, uint32_t from_net, uint32_t to_net);
void rekey_out(viz_sa* sa, uint32_t addr, uint16_t port);

// The encapsulation kind as the SA carries it now.
uint32_t encap_kind_of(const viz_sa* sa);

void expiry_reset(SadbState& ss);

}  // namespace sadb_detail
}  // namespace sievedrv_mod
