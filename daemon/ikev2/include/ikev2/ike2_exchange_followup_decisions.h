// The bookkeeping of IKE_FOLLOWUP_KE (RFC 9370): which additional key exchange runs next, the link data of
// ADDITIONAL_KEY_EXCHANGE, and the responder's waiting CREATE_CHILD_SA exchanges in the IKE SA's akeSlots map.
#pragma once

#include <ike/notify_names.h>
#include <ikev2/ike2_window.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>

// Transform types of the key exchanges: KE (4) and ADDKE1..ADDKE7 (6..12); 13 stands for "none left".
inline constexpr uint8_t IKE2_KE_INDEX_KE = 4;
inline constexpr uint8_t IKE2_KE_INDEX_FIRST_ADD = 6;
inline constexpr uint8_t IKE2_KE_INDEX_DONE = 13;

// The chosen method of each transform type (0: none), indexed by transform type.
using Ike2KeMethods = std::array<uint16_t, IKE2_KE_INDEX_DONE + 1>;

struct Ike2NextKe {
  uint8_t index = IKE2_KE_INDEX_DONE;
  uint16_t method = 0;
};

// The additional key exchange after the one at `current`: the next ADDKE type with a method, or index 13 with
// method 0 when none is left. Type 5 (ESN) is no key exchange and is never taken.
Ike2NextKe ike2_next_ke(const Ike2KeMethods& methods, uint8_t current);

// Whether another additional key exchange follows the one at `current`.
[[nodiscard]] inline bool ike2_ke_pending(const Ike2KeMethods& methods, uint8_t current) {
  return ike2_next_ke(methods, current).index != IKE2_KE_INDEX_DONE;
}

// ADDITIONAL_KEY_EXCHANGE link data: the message ID of the exchange that carried it, big-endian.
std::array<uint8_t, 4> ike2_link_data(uint32_t message_id);

// A received link data: 0 with the key set, or message error 144 when it is not 4 bytes.
uint32_t ike2_read_link_data(std::span<const uint8_t> data, uint32_t& key);

// The responder's waiting CREATE_CHILD_SA exchanges by link data; each slot holds its exchange (which keeps its
// purpose) and that exchange's timer.
using Ike2AkeMap = std::map<uint32_t, std::unique_ptr<Ike2WindowSlot>>;

// Takes the entry a follow-up's link data names out of the map (null: no such state, STATE_NOT_FOUND). The entry
// found is the one removed: the next one, if any, is entered under the follow-up's own message ID, so nothing stale
// keeps counting against the limit of sequences in progress.
std::unique_ptr<Ike2WindowSlot> ike2_ake_take(Ike2AkeMap& slots, uint32_t link_key);

// Enters a waiting exchange's entry under a message ID, ending any entry that had it.
void ike2_ake_enter(Ike2AkeMap& slots, uint32_t message_id, std::unique_ptr<Ike2WindowSlot> entry);

// The responder's wait for the next follow-up, in seconds: the exchange timeout when the IKE SA's feature flag
// 0x4000000 is set, else the short one.
inline constexpr uint32_t IKE2_FEATURE_LONG_AKE_WAIT = 0x4000000;
uint32_t ike2_ake_wait(uint32_t feature_flags, uint32_t exchange_timeout, uint32_t short_timeout);

// The report of a responder whose initiator stopped sending follow-ups.
std::string ike2_ake_abandoned_report(uint8_t purpose, uint32_t initial_message_id);
