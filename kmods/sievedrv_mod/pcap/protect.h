#pragma once
// What the packet port must keep from passing without the engine: the ranges of the active static filters that
// protect or drop, handed to the port whenever that set changes. The set handed last is also kept in a record
// under the runtime folder, which a clean stop removes: a host that finds it at start knows that the host before
// it died with those ranges queued, and holds them (kept from passing, by the port's rules and by the driver)
// until the daemon's policy is in force again. Without that, a restarted host would follow its default policy
// and, with "pass all", let them out in clear until the daemon is back.
#include <kernel/packet_port.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/drv.h"
#include "core/selector.h"

namespace sievedrv_mod {

// More ranges than this from the filters stand for everything (the port caps its rules far below anyway).
inline constexpr size_t kMaxProtectedRanges = 4096;

// An engine's protection: the set it handed its packet port last, and the ranges a dead host left, held until the
// daemon's policy is in force. Its filter database publishes through it; its capture callback asks it.
struct ProtectState {
  DrvLog* log = nullptr;  // the engine's, for what goes wrong with the record
  // The engine's packet port, which keeps the ranges while the engine is gone: set by start-up before the first
  // publish (capture may start later).
  kapi::PacketPort* port = nullptr;
  std::mutex publish_mu;
  std::vector<kapi::KProtectedRange> published;
  std::shared_mutex held_mu;
  std::vector<kapi::KProtectedRange> held;
  // Spares captured packets the lock while nothing is held.
  std::atomic<bool> holding{false};
  std::atomic<uint32_t> activations{0};
};

// The ranges of one filter's selector: each local record with each remote one; pairs no packet can match go.
void protect_ranges_add(const RangeSelector& sel, std::vector<kapi::KProtectedRange>& out);
// Collects the set, adds the held ranges, and hands it to the packet port (and to the record) when it differs from
// the last one handed. Calls are serialised from collection to hand-over, so the port never ends up with an older
// set than the filters.
void protect_publish(ProtectState& ps, const std::function<void(std::vector<kapi::KProtectedRange>&)>& collect);
// Driver start: forgets the last set handed (the next publish reaches the port whatever it holds), the held ranges
// and the daemon's activations.
void protect_reset(ProtectState& ps);

// The record: <run>/sievedrv.protected, one range a line ("LOCAL REMOTE PROTOCOL LOCAL_PORTS REMOTE_PORTS",
// addresses and ports as first-last).
std::string protect_record_path();
std::string protect_record_text(const std::vector<kapi::KProtectedRange>& ranges);
// False when a line is not a range.
bool protect_record_parse(const std::string& text, std::vector<kapi::KProtectedRange>* out);
// Driver start, with a packet port: the ranges of the record a dead host left are held. A record that cannot be
// read holds everything. Returns how many ranges are held.
size_t protect_hold_recorded(ProtectState& ps);
// Clean stop: the record goes, and the next host holds nothing.
void protect_record_remove(DrvLog& log);

// Whether a captured IPv4 packet falls in a held range (coming in, the remote side is its source). A packet whose
// ports cannot be read (a later fragment) matches on addresses and protocol.
bool protect_holds(ProtectState& ps, const uint8_t* ip, uint32_t length, bool inbound);
std::vector<kapi::KProtectedRange> protect_held(ProtectState& ps);

// The daemon is lost (its channel closed without its policy taken out): the set handed last is held as a dead
// host's record would be, until a daemon's policy is in force again.
void protect_hold_published(ProtectState& ps);
// The daemon attached; its activations are counted from here.
void protect_daemon_attached(ProtectState& ps);
// An activation of the staged filters (`with_filters`: some were staged). The daemon's first one without filters puts
// in force the default filters it pushes at its start, before its stored policy loads; every other one is its policy
// (the policy's filters, or the default policy activated as such) and releases the held ranges. The caller publishes
// the set afterwards.
void protect_activated(ProtectState& ps, bool with_filters);

}  // namespace sievedrv_mod
