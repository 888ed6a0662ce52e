/*
 * Small helpers for the follow-up key exchanges that keep no state of their own: they pick the
 * next method, turn a message ID into link bytes and back, and move waiting entries into and out
 * of the caller's map.
 */
#include <ikev2/ike2_exchange_followup_decisions.h>

#include <ikev2/ike2_collisions.h>

#include <cstdio>

Ike2NextKe ike2_next_ke(const Ike2KeMethods& methods, uint8_t current) {
  Ike2NextKe next;
  // The sum is done in 32 bits, so a current of 255 gives 256 and does not wrap to 0. Empty
  // methods are skipped; if none is left, next keeps its defaults.
  for (uint32_t i = std::max<uint32_t>(current + 1u, IKE2_KE_INDEX_FIRST_ADD); i < IKE2_KE_INDEX_DONE; ++i) {
    if (methods[i] != 0) {
      next.index = static_cast<uint8_t>(i);
      next.method = methods[i];
      break;
    }
  }
  return next;
}

std::array<uint8_t, 4> ike2_link_data(uint32_t message_id) {
  // Most significant byte first: 0x01020304 becomes 01 02 03 04, which ike2_read_link_data()
  // reverses.
  return {static_cast<uint8_t>(message_id >> 24), static_cast<uint8_t>(message_id >> 16),
          static_cast<uint8_t>(message_id >> 8), static_cast<uint8_t>(message_id)};
}

uint32_t ike2_read_link_data(std::span<const uint8_t> data, uint32_t& key) {
  // On a wrong size key is left untouched.
  if (data.size() != 4) return 144;
  key = static_cast<uint32_t>(data[0]) << 24 | static_cast<uint32_t>(data[1]) << 16 |
        static_cast<uint32_t>(data[2]) << 8 | data[3];
  return 0;
}

std::unique_ptr<Ike2WindowSlot> ike2_ake_take(Ike2AkeMap& slots, uint32_t link_key) {
  auto it = slots.find(link_key);
  if (it == slots.end()) return nullptr;
  std::unique_ptr<Ike2WindowSlot> entry = std::move(it->second);
  slots.erase(it);
  return entry;
}

void ike2_ake_enter(Ike2AkeMap& slots, uint32_t message_id, std::unique_ptr<Ike2WindowSlot> entry) {
  // An entry already filed under this ID is destroyed by the assignment.
  slots[message_id] = std::move(entry);
}

uint32_t ike2_ake_wait(uint32_t feature_flags, uint32_t exchange_timeout, uint32_t short_timeout) {
  return (feature_flags & IKE2_FEATURE_LONG_AKE_WAIT) != 0 ? exchange_timeout : short_timeout;
}

std::string ike2_ake_abandoned_report(uint8_t purpose, uint32_t initial_message_id) {
  char text[160];
  std::snprintf(text, sizeof text,
                "Failed to complete additional exchanges (purpose - %s, initial MID - %08X): no expected activity "
                "from Initiator",
                ike2_purpose_text(purpose), initial_message_id);
  return text;
}
