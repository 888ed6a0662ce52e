#pragma once
// SA expiry, dead-peer detection and endpoint tracking: what the packet path and the daemon's calls drive on the
// SA database beyond adding and removing SAs. Time is the driver's seconds clock (uptime_seconds).
#include <cstddef>
#include <cstdint>

#include "sadb/sadb.h"

namespace sievedrv_mod {

// sa_app methods posted here.
inline constexpr uint32_t kAppStartDpd = 0;
inline constexpr uint32_t kAppPeerChanged = 2;
inline constexpr uint32_t kAppSoftTraffic = 4;
inline constexpr uint32_t kAppSoftSeq = 5;
inline constexpr uint32_t kAppHardExpired = 7;
inline constexpr uint32_t kAppInvalidSpi = 9;

// Hard reasons: receive side, outbound traffic, outbound sequence numbers.
inline constexpr uint32_t kHardIn = 1;
inline constexpr uint32_t kHardOutTraffic = 2;
inline constexpr uint32_t kHardOutSeq = 8;

// Flag 0x2000 also marks the SA whose traffic feeds dead-peer detection.
inline constexpr uint32_t kSaDpdWatched = 0x2000;

// Sees every sa_app message the database posts, whether or not a daemon is attached (tests).
void sadb_set_post_observer(SadbState& ss, SadbPostObserver observer, void* arg);

// Installs the chain operations over this database (the filter database's bundles then take SAs).
void sadb_install_chain_ops(SadbState& ss);

// The one-second retry thread of hard reports that could not be built.
bool sadb_expiry_start(SadbState& ss);
void sadb_expiry_stop(SadbState& ss);
void sadb_retry_tick(SadbState& ss);
size_t sadb_retry_count(SadbState& ss);

// A packet on the SA: DPD-watched SAs note the time; inbound re-arms DPD, outbound may start it.
void sadb_traffic_in(viz_sa* sa);
void sadb_traffic_out(viz_sa* sa);
// The packet path reached a soft limit (traffic true: bytes; false: sequence numbers) or a hard limit.
void sadb_soft_limit(viz_sa* sa, bool traffic);
void sadb_hard_limit(viz_sa* sa, uint32_t reason);
// A transform result of the SA (ipsec/xform.h) as the packet path passes it on: a soft limit is reported only
// while the SA's expiry mark is clear, a hard limit with the reason of its direction. On receive the traffic limit
// and an algorithm instance past its limit (kXfStatus8) are hard, after the soft report unless one was made.
void sadb_transform_result(viz_sa* sa, int result);

// viz_sa method 14: 1 when this call grants a rekey, 0 when not, -1 when no SA has the id.
int sadb_check_may_rekey(SadbState& ss, uint32_t sa_id);
// viz_sa method 8 (`req`: u32 local address, u32 peer address, u16 local port, u16 peer port, u8 kind); false
// when the reference is unknown.
bool sadb_update_encap(SadbState& ss, uint64_t saref, const uint8_t* req);
// viz_sa method 9: seconds since the newest traffic on the ESP-in-UDP SAs between the endpoints.
uint32_t sadb_esp_udp_traffic_age(SadbState& ss, uint32_t local_addr, uint16_t local_port, uint32_t peer_addr,
                                  uint16_t peer_port);
// An inbound UDP-encapsulated packet on `sa` came from (addr, port) (network order).
void sadb_peer_seen(viz_sa* sa, uint32_t addr, uint16_t port);

// Inbound lookup by protocol index and SPI for a received packet; an unknown SPI is reported, about a thousand
// a second at most. `ip` is the outer IPv4 header (20 bytes at least).
viz_sa* sadb_lookup_in(SadbState& ss, uint32_t proto, uint32_t spi_wire, const uint8_t* ip, uint16_t port1,
                       uint16_t port2);

// An ICMP fragmentation-needed message whose checksum was verified: the quoted IPv4 header and what follows of
// it (`length` bytes), and the next-hop MTU.
void sadb_icmp_frag_needed(SadbState& ss, const uint8_t* quoted, size_t length, uint32_t mtu);

// A decapsulated packet's selector (host order; protocol << 24 | port) against the inbound SA's selector set, whose
// local half (matched against the destination) comes first.
// For a non-first fragment pass *fragment true: it stays true when only the ports could decide.
struct sa_sel_key {
  uint32_t src, src_pp, dst, dst_pp;
};
bool sadb_selector_check(const viz_sa* sa, const sa_sel_key& key, bool* fragment);

}  // namespace sievedrv_mod
