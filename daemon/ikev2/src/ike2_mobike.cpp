// MOBIKE notification data and decisions.
#include <wire/bytes.h>
#include <wire/hex.h>
#include <ikev2/ike2_mobike.h>

#include <optstore/groups.h>
#include <optstore/listener.h>

#include <arpa/inet.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>

// The result is the number of data bytes written; 0 leaves the notification data empty. Only an
// initiator with the option on sends the mark, and only a responder with the option on looks for
// it.
size_t ike2_mobike_supported_data(bool responder, bool responder_mobility, uint8_t out[1]) {
  if (responder || !responder_mobility) return 0;
  out[0] = IKE2_RESPONDER_MOBILITY_MARK;
  return 1;
}

bool ike2_mobike_take_supported(bool responder, bool responder_mobility, const uint8_t* data, size_t length) {
  return responder && responder_mobility && data != nullptr && length == 1 && data[0] == IKE2_RESPONDER_MOBILITY_MARK;
}

void ike2_no_nats_build(const Ike2Ipv4Endpoint& local, const Ike2Ipv4Endpoint& remote, uint8_t out[12]) {
  wire::store_be32(out, local.address);
  wire::store_be32(out + 4, remote.address);
  wire::store_be16(out + 8, local.port);
  wire::store_be16(out + 10, remote.port);
}

uint32_t ike2_no_nats_check(const uint8_t* data, size_t length, const Ike2Ipv4Endpoint& local,
                            const Ike2Ipv4Endpoint& remote) {
  // A wrong length is answered like a mismatch, since it cannot show that the endpoints arrived
  // unchanged.
  if (data == nullptr || length != 12) return IKE2_N_UNEXPECTED_NAT_DETECTED;
  // The sender wrote its own endpoint first: the peer's, as we see it.
  const bool same = wire::load_be32(data) == remote.address && wire::load_be32(data + 4) == local.address &&
                    wire::load_be16(data + 8) == remote.port && wire::load_be16(data + 10) == local.port;
  return same ? 0 : IKE2_N_UNEXPECTED_NAT_DETECTED;
}

std::string ike2_print_no_nats(const uint8_t* data, size_t length) {
  char text[128];
  if (data != nullptr && length == 12) {
    std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u->%u.%u.%u.%u:%u", data[0], data[1], data[2], data[3],
                  wire::load_be16(data + 8), data[4], data[5], data[6], data[7], wire::load_be16(data + 10));
    return text;
  }
  if (data != nullptr && length == 36) {
    char a[INET6_ADDRSTRLEN] = {}, b[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, data, a, sizeof a);
    inet_ntop(AF_INET6, data + 16, b, sizeof b);
    std::snprintf(text, sizeof text, "%s:%u->%s:%u", a, wire::load_be16(data + 32), b, wire::load_be16(data + 34));
    return text;
  }
  if (data == nullptr) return std::string();
  // Other lengths are shown in hex, cut to the first 64 bytes.
  return wire::to_hex(std::span<const uint8_t>(data, std::min<size_t>(length, 64)), wire::HexCase::Upper);
}

// lastListId is one past the newest message accepted. After message 5 it is 6: message 4 gives 5
// and is refused, while a further address from message 5 gives 6 and is added.
bool ike2_record_additional_address(Ike2AdditionalAddresses& list, uint32_t message_id, bool& touched,
                                    const uint32_t* address) {
  const uint64_t next = static_cast<uint64_t>(message_id) + 1;
  if (next < list.lastListId) return false;
  list.lastListId = static_cast<uint32_t>(next);
  // The first address of a message replaces the old list and later ones extend it; null empties
  // it. Addresses beyond the limit are dropped, still with a result of true.
  if (!touched || address == nullptr) list.addresses.clear();
  if (address != nullptr && list.addresses.size() < IKE2_MAX_ADDITIONAL_ADDRESSES) list.addresses.push_back(*address);
  touched = true;
  return true;
}

Ike2AddressUpdate ike2_update_sa_addresses(uint32_t& last_update_id, uint32_t message_id, const Ike2Endpoint& sa_remote,
                                           const Ike2Endpoint& message_remote, uint32_t return_routability) {
  // Unlike in the address list, a message ID counts once: after 7 the mark is 8, and a second 7 is
  // old.
  if (message_id < last_update_id) return Ike2AddressUpdate::Old;
  // Recorded even when the endpoint is unchanged, so that an older message arriving later cannot
  // move the SA back.
  last_update_id = message_id + 1;
  if (message_remote == sa_remote) return Ike2AddressUpdate::Unchanged;
  // Setting 0 moves without a check, 1 checks unless the transport is 6, and higher values check
  // every move.
  if (return_routability == 0 || (return_routability == 1 && message_remote.transport == 6))
    return Ike2AddressUpdate::MoveNow;
  return Ike2AddressUpdate::CheckFirst;
}

// False with setting 0, where out is untouched, or when the generator fails, where out is emptied
// so that no unfilled cookie is left.
bool ike2_cookie2_make(uint32_t return_routability, std::vector<uint8_t>& out) {
  if (return_routability == 0) return false;
  out.resize(32);
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    out.clear();
    return false;
  }
  return true;
}

bool ike2_responder_mobility_setting() { return ZOZIDUV::server.IKE.MOBIKE_RESPONDER_MOBILITY.get(); }
uint32_t ike2_return_routability_setting() { return ZOZIDUV::server.IKE.MOBIKE_RETURN_ROUTABILITY.get(); }
