// Session resumption outside the IKE SA: the resumption key (the certificate manager's preshared key of a
// reserved name) and the tickets peers gave us, one file per SA kind and peer address in the daemon's state
// folder, consumed when read.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

inline constexpr const char* IKE_RESUMPTION_KEY_NAME = "__APGIWH__";
// A ticket's length travels in 16 bits.
inline constexpr size_t IKE_TICKET_MAX = 65535;

// True when the certificate manager holds the resumption key.
[[nodiscard]] bool ike_resumption_key_present();
// Opens the resumption key as a PRF key object of the algorithm; false without the key or when the provider fails.
[[nodiscard]] bool ike_open_resumption_key(uint64_t provider, uint32_t algorithm, uint64_t* slot);

// The folder of an engine's ticket files (with a trailing slash), as the protocol layer's start set it; empty: no
// ticket is kept.
class IkeTicketFolder {
public:
  std::string get() const;
  void set(const std::string& folder);

private:
  mutable std::mutex lock_;
  std::string folder_;
};

// "ticket_%02x%08x": the SA kind and the peer's address (host order).
std::string ike_ticket_file_name(uint32_t peer, uint8_t sa_kind);
// Replaces the ticket file as a whole (a crash leaves the old or the new one); false when it could not be written.
// The lifetime is not kept: the peer refuses an expired ticket.
[[nodiscard]] bool ike_ticket_save(const IkeTicketFolder& folder, uint32_t peer, uint8_t sa_kind, uint32_t lifetime,
                                   const std::vector<uint8_t>& ticket);
// Reads the ticket and deletes its file; false when there is none, it is not a plain file or it is too long.
[[nodiscard]] bool ike_ticket_load(const IkeTicketFolder& folder, uint32_t peer, uint8_t sa_kind,
                                   std::vector<uint8_t>& ticket);
