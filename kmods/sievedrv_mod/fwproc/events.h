#pragma once
// The dispatcher's log events that the firewall procedures send, in the packet's direction.
#include <cstdint>

#include "fwproc/procedure.h"
#include "pcap/wire.h"

namespace sievedrv_mod {

// Indexes in kDispInLog and kDispOutLog.
struct FwEvent {
  uint32_t in;
  uint32_t out;
};
inline constexpr FwEvent kFwEvErrMsg = {35, 26};
inline constexpr FwEvent kFwEvWarnMsg = {36, 27};
inline constexpr FwEvent kFwEvInfoMsg = {37, 28};
inline constexpr FwEvent kFwEvNewSymm = {38, 29};
inline constexpr FwEvent kFwEvNewAsymm = {39, 30};
inline constexpr FwEvent kFwEvCreateFail = {40, 31};
inline constexpr FwEvent kFwEvDeadParent = {42, 38};
inline constexpr FwEvent kFwEvDuplicated = {43, 39};

// Sends the event for the context's packet (and shows it to the database's tap).
void fwproc_event(fwproc_ctx* ctx, FwEvent ev, const LogArgs& args);
// The matched filter's number, flags and name as the events carry them.
LogArgs fwproc_filter_args(const fwproc_ctx* ctx);

}  // namespace sievedrv_mod
