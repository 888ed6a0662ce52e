/*
 * Decides what an IKEv2 informational exchange carries and what its contents lead to. For a
 * request of our own, ike2_info_setup turns the request kind into a setup; for a peer's message,
 * ike2_info_read_request walks the payloads and takeReceived copies the result into the same
 * setup, from which the purpose and the SPI lookup are worked out. Deletions run against an SA
 * database interface and pair our inbound SPIs with the peer's. Most functions work on plain
 * values; the few at the end take an IKE SA, look up its exchanges and apply the decision to it.
 */
#include <wire/bytes.h>
#include <ikev2/payloads/ike2_wire_types.h>
#include <ikev2/ike2_sa.h>
#include <ikev2/ike2_exchange_info_decisions.h>
#include <ikev2/ike2_mid_sync_sa.h>
#include <ikev2/ike2_mobike.h>
#include <ikev2/ike2_redirect.h>
#include <ikev2/ike2_work.h>
#include <ike/exchange.h>
#include <ike/ike_requests.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

// The order of the names matches the protocol index used by the SPI lists and the database calls:
// 0 is AH, 1 is ESP.
const char* protocol_name(uint32_t index) {
  static const char* const names[] = {"AH", "ESP", "IPcomp"};
  return index < std::size(names) ? names[index] : "?";
}

// Every index but 0 selects ESP, so callers must keep to 0 and 1 themselves, as the loops below
// and concernsSpi do.
std::vector<uint32_t>& list_of(Ike2DeleteLists& lists, uint32_t index) { return index == 0 ? lists.ah : lists.esp; }
const std::vector<uint32_t>& list_of(const Ike2DeleteLists& lists, uint32_t index) {
  return index == 0 ? lists.ah : lists.esp;
}

// A CP payload's type and attribute types; false when an attribute overruns the payload.
bool read_cp(const uint8_t* payload, uint32_t length, Ike2InfoReceived& out) {
  // The attributes start at byte 8, after the 4-byte generic header, the type byte and three more
  // bytes.
  if (length < 8) return false;
  out.cfgType = payload[4];
  for (uint32_t at = 8; at < length;) {
    if (length - at < 4) return false;
    // The top bit only marks the fixed format, so it is masked off before the type is stored.
    const uint16_t type = wire::load_be16(payload + at) & 0x7FFF;
    // A fixed-format attribute holds its value where the length would be.
    const uint16_t value_length = (payload[at] & 0x80) != 0 ? 0 : wire::load_be16(payload + at + 2);
    // The value is compared with what is left, so nothing wraps. With length 16 and an attribute
    // at 8 whose value takes 4 bytes, 16 - 8 - 4 leaves exactly 4 and the loop ends at 16.
    if (length - at - 4 < value_length) return false;
    out.cfgAttributes.push_back(type);
    at += 4u + value_length;
  }
  return true;
}

}  // namespace

const char* ike2_purpose_name(uint8_t purpose) { return ike_exchange_purpose_name(purpose); }

// SPIs are kept in network byte order; ntohl makes the text read as the bytes on the wire, so 12
// 34 56 78 prints as "12345678".
std::string ike2_info_spi_text(uint32_t spi) {
  char text[16];
  std::snprintf(text, sizeof(text), "%08x", ntohl(spi));
  return text;
}

// Keeps at most four different errors, newest last. With four stored, a new one drops the oldest
// and makes it four again; a repeated one keeps its old place.
void ike2_info_add_error(std::vector<uint16_t>& errors, uint16_t type) {
  if (std::find(errors.begin(), errors.end(), type) != errors.end()) return;
  if (errors.size() >= 4) errors.erase(errors.begin(), errors.begin() + static_cast<long>(errors.size() - 3));
  errors.push_back(type);
}

// Fills the setup for one request kind and returns false for a kind that no informational exchange
// serves. Cases that leave the mode alone rely on the default of a fresh Ike2InfoSetup and are
// told apart by flags2 or the override.
bool ike2_info_setup(uint32_t request_kind, uint32_t error_code, uint8_t cfg_type, bool sa_closing, bool nat_in_force,
                     bool tcp_switch_on, bool over_tcp, Ike2InfoSetup& out) {
  out = Ike2InfoSetup{};
  switch (request_kind) {
    case IKE_REQ_DELETE_IKE_SA:
      // These three errors turn the deletion into an error report, whose purpose then follows from
      // the mode. If the SA is already closing, the same error gives a plain delete.
      if ((error_code == 1 || error_code == 16 || error_code == 24) && !sa_closing) {
        out.mode = IKE2_INFO_ERROR;
        ike2_info_add_error(out.errors, static_cast<uint16_t>(error_code));
        out.flags |= IKE2_INFO_F_ERROR;
      } else {
        out.mode = IKE2_INFO_DELETE;
        // Delete mode alone maps to 13, the purpose for IPsec SAs, so deleting the IKE SA needs
        // the override.
        out.purposeOverride = 12;
        out.shortDeadline = true;
      }
      // Set on both branches: the IKE SA goes whether the peer is told of an error or just of the
      // deletion.
      out.deletesIkeSa = true;
      return true;
    case IKE_REQ_SEND_QCD_TOKEN:
      out.flags2 |= IKE2_INFO_F2_QCD;
      return true;
    case IKE_REQ_SET_WINDOW_SIZE:
      out.mode = IKE2_INFO_WINDOW;
      return true;
    case IKE_REQ_DELETE_IPSEC_SA:
      out.mode = IKE2_INFO_DELETE;
      out.purposeOverride = 13;
      return true;
    case IKE_REQ_INITIATE_PMP_SESSION:
      out.mode = IKE2_INFO_CONFIG;
      out.cfgType = 3;
      out.purposeOverride = 14;
      return true;
    case IKE_REQ_TRANSACTION:
      out.mode = IKE2_INFO_CONFIG;
      out.cfgType = cfg_type;
      // Only type 3 has a purpose of its own here; another type falls back to the 7 of the
      // configuration mode.
      if (cfg_type == 3) out.purposeOverride = 15;
      return true;
    case 0x8F:  // configuration request
      out.mode = IKE2_INFO_CONFIG;
      out.cfgType = 1;
      out.purposeOverride = 7;
      out.reportStart = "Network parameters: \\\n\t";
      return true;
    case IKE_REQ_CHECK_LIVENESS:
      return true;
    case IKE_REQ_NOTIFY_PEER:
      out.mode = IKE2_INFO_NOTIFY;
      return true;
    case IKE_REQ_REQUEST_TICKET:
      out.mode = IKE2_INFO_TICKET;
      return true;
    case IKE_REQ_UPDATE_SA_ADDRESSES:
      out.mode = IKE2_INFO_ADDRESS;
      out.purposeOverride = 21;
      if (nat_in_force) out.flags2 |= IKE2_INFO_F2_NATD;
      out.shortDeadline = !over_tcp && tcp_switch_on;
      return true;
    case IKE_REQ_ADDITIONAL_ADDRESSES:
      out.mode = IKE2_INFO_ADDRESS;
      out.purposeOverride = 22;
      out.flags |= IKE2_INFO_F_ANNOUNCE;
      return true;
    case IKE_REQ_CHECK_NAT:
      out.flags2 |= IKE2_INFO_F2_NATD;
      return true;
    case IKE_REQ_RR_CHECK:
      out.purposeOverride = 23;
      out.flags2 |= IKE2_INFO_F2_COOKIE2;
      return true;
    case IKE_REQ_SWITCH_IP:
      out.flags2 |= IKE2_INFO_F2_SWITCH;
      return true;
    case IKE2_REQ_MID_SYNC:
      out.mode = IKE2_INFO_SYNC;
      return true;
    default:
      return false;
  }
}

// An override other than 0 wins; otherwise the mode decides, and an unknown mode gives 0.
uint8_t ike2_info_purpose(uint8_t mode, uint8_t purpose_override, uint32_t flags, uint32_t flags2) {
  if (purpose_override != 0) return purpose_override;
  switch (mode) {
    case IKE2_INFO_LIVENESS:
      // The order ranks the flags when several are set: a message with both a switch notification
      // and a COOKIE2 counts as 24, not 23. With none of them it is a plain liveness check, 10.
      if (flags2 & IKE2_INFO_F2_SWITCH) return 24;
      if (flags2 & IKE2_INFO_F2_COOKIE2) return 23;
      if (flags2 & IKE2_INFO_F2_QCD) return 19;
      return 10;
    case IKE2_INFO_ERROR:
    case IKE2_INFO_NOTIFY:
      return 11;
    case IKE2_INFO_DELETE:
      return 13;
    case IKE2_INFO_CONFIG:
      return 7;
    case IKE2_INFO_WINDOW:
      return 16;
    case IKE2_INFO_ADDRESS:
      // Our own address requests set 21 or 22 as override in ike2_info_setup, so the 11 is for
      // address messages that come without an override or the announce flag.
      return (flags & IKE2_INFO_F_ANNOUNCE) ? 22 : 11;
    case IKE2_INFO_REDIRECT:
      return 18;
    case IKE2_INFO_TICKET:
      return 20;
    case IKE2_INFO_SYNC:
      return 17;
    default:
      return 0;
  }
}

// Walks the decrypted payload chain and returns 0 or an error code; after an error, out may be
// partly filled and must not be used. Each payload names the type of the next one. When several
// payloads set the mode, the last one wins, while lists such as the errors and the deleted SPIs
// add up.
uint32_t ike2_info_read_request(uint8_t first_payload, const uint8_t* inner, uint32_t length,
                                const Ike2InfoContext& context, Ike2InfoReceived& out) {
  out = Ike2InfoReceived{};
  uint8_t type = first_payload;
  uint32_t at = 0;
  bool cp_seen = false;
  bool redirect_bad = false;
  while (type != 0) {
    // at never passes length, because each payload is checked against the rest before the walk
    // moves on, so this subtraction cannot wrap.
    if (length - at < 4) return IKE2_INFO_BAD_PAYLOAD;
    const uint8_t* payload = inner + at;
    const uint16_t payload_length = wire::load_be16(payload + 2);
    // A length below 4 would not even cover the header, and a length of 0 would keep the walk on
    // the same payload for ever.
    if (payload_length < 4 || payload_length > length - at) return IKE2_INFO_BAD_PAYLOAD;
    const uint8_t next = payload[0];
    if (type == IKE2_PAYLOAD_DELETE) {
      // The check gets the length and the processing call does not, so the check has to come
      // first.
      if (ike2_check_delete_payload(payload, payload_length) != 0) return IKE2_INFO_BAD_PAYLOAD;
      uint32_t error = 0;
      ike2_process_delete_payload(payload, out.deletes, error);
      if (error != 0) return error;
      out.mode = IKE2_INFO_DELETE;
    } else if (type == IKE2_PAYLOAD_CP) {
      // read_cp appends to the attribute list, so a second CP payload would mix its attributes
      // with those of the first; it is refused instead.
      if (cp_seen || !read_cp(payload, payload_length, out)) return IKE2_INFO_BAD_PAYLOAD;
      cp_seen = true;
      out.mode = IKE2_INFO_CONFIG;
    } else if (type == IKE2_PAYLOAD_NOTIFY) {
      if (payload_length < 8 || ike2_check_notify_payload(payload, payload_length) != 0) return IKE2_INFO_BAD_PAYLOAD;
      const uint8_t spi_size = payload[5];
      const uint16_t notify = wire::load_be16(payload + 6);
      // The SPI size comes from the message. Without this check the data length below would wrap:
      // payload length 12 with SPI size 8 would give 12 - 8 - 8.
      if (8u + spi_size > payload_length) return IKE2_INFO_BAD_PAYLOAD;
      const uint8_t* data = payload + 8 + spi_size;
      const uint32_t data_length = payload_length - 8u - spi_size;
      // Types 1 to 16383 are errors, higher ones are status notifications.
      if (notify >= 1 && notify <= 16383) {
        // Error 7 is recorded as 16, so it counts as fatal at the end of this function, and a
        // message with both 7 and 16 yields one entry.
        ike2_info_add_error(out.errors, notify == 7 ? 16 : notify);
        out.mode = IKE2_INFO_ERROR;
        // The SPI is kept only if the notification has exactly the expected form, and at most 16
        // are kept. Otherwise the error itself still counts, without an SPI.
        if (notify == IKE2_N_INVALID_SPI && spi_size == 0 && data_length == 4 && out.invalidSpis.size() < 16) {
          uint32_t spi;
          std::memcpy(&spi, data, 4);  // as the ESP header carried it, which is how the tables hold it
          out.invalidSpis.push_back(spi);
        }
      } else if (notify == IKE2_N_SET_WINDOW_SIZE) {
        if (data_length != 4) return IKE2_INFO_BAD_PAYLOAD;
        out.windowSize = wire::load_be32(data);
        out.mode = IKE2_INFO_WINDOW;
      } else if (notify == IKE2_N_COOKIE2) {
        // COOKIE2 data must be 8 to 64 bytes long. It sets a flag and not the mode, so the mode
        // stays what the other payloads make it.
        if (data_length < 8 || data_length > 64) return IKE2_INFO_BAD_NOTIFY;
        out.cookie2.assign(data, data + data_length);
        out.flags2 |= IKE2_INFO_F2_COOKIE2;
      } else if (notify == IKE2_N_SWITCH_TO_IP_ADDRESS) {
        // Without an SPI, the lengths 12 and 14 leave 4 or 6 bytes of data, the two forms that
        // ike2_info_switch_received accepts.
        if (spi_size != 0 || (payload_length != 12 && payload_length != 14)) return IKE2_INFO_BAD_NOTIFY;
        out.switchNotify.assign(data, data + data_length);
        out.flags2 |= IKE2_INFO_F2_SWITCH;
      } else if (notify == IKE2_N_REDIRECT) {
        // A bad redirect does not end the walk: the rest of the chain is still checked, and a
        // malformed payload further on is reported in its place.
        if (!ike2_info_redirect_identity(context.redirectNegotiated, payload, payload_length, out.redirectKind,
                                         out.redirectIdentity))
          redirect_bad = true;
        out.mode = IKE2_INFO_REDIRECT;
      } else if (notify == IKE2_N_TICKET_REQUEST) {
        out.mode = IKE2_INFO_TICKET;
      } else if (notify == IKE2_N_IKEV2_MESSAGE_ID_SYNC || notify == IKE2_N_IPSEC_REPLAY_COUNTER_SYNC) {
        out.mode = IKE2_INFO_SYNC;
      } else if (notify == IKE2_N_UPDATE_SA_ADDRESSES ||
                 (notify >= IKE2_N_ADDITIONAL_IP4_ADDRESS && notify <= IKE2_N_NO_ADDITIONAL_ADDRESSES) ||
                 notify == IKE2_N_NO_NATS_ALLOWED) {
        if (notify == IKE2_N_UPDATE_SA_ADDRESSES || notify == IKE2_N_NO_ADDITIONAL_ADDRESSES) {
          if (data_length != 0) return IKE2_INFO_BAD_NOTIFY;
          if (notify == IKE2_N_UPDATE_SA_ADDRESSES) out.updateAddresses = true;
          if (notify == IKE2_N_NO_ADDITIONAL_ADDRESSES) out.noAdditionalAddresses = true;
        }
        // Only IPv4 addresses are collected, in host byte order; an IPv6 address is merely checked
        // for its length.
        if (notify == IKE2_N_ADDITIONAL_IP4_ADDRESS) {
          if (data_length != 4) return IKE2_INFO_BAD_NOTIFY;
          out.addressList.push_back(wire::load_be32(data));
        }
        if (notify == IKE2_N_ADDITIONAL_IP6_ADDRESS && data_length != 16) return IKE2_INFO_BAD_NOTIFY;
        if (notify == IKE2_N_NO_NATS_ALLOWED) {
          // The flag is separate from the data because the notification may come with none, which
          // an empty vector alone could not show.
          out.noNatsSeen = true;
          out.noNats.assign(data, data + data_length);
        }
        out.mode = IKE2_INFO_ADDRESS;
      } else if (notify > 16383 && out.otherNotifies.size() < IKE2_INFO_OTHER_NOTIFIES) {
        // Stored as an offset into inner, not as a pointer, so it has meaning only together with
        // that same buffer.
        out.otherNotifies.push_back(at);
      }
    }
    // Adds the length checked above. Once a payload names 0 as the next type the walk ends, and
    // bytes after it are not looked at.
    at += payload_length;
    type = next;
  }
  if (redirect_bad) return IKE2_INFO_BAD_NOTIFY;
  // Decided after the walk because Delete payloads add up: one that names the IKE SA among others
  // for IPsec SAs makes the whole message an IKE SA deletion, purpose 12.
  if (out.mode == IKE2_INFO_DELETE) out.purposeOverride = out.deletes.ikeSeen ? 12 : 13;
  if (out.mode == IKE2_INFO_DELETE && out.deletes.ikeSeen) out.deletesIkeSa = true;
  // A CFG_REQUEST with the private liveness attribute is a liveness check.
  if (out.mode == IKE2_INFO_CONFIG && out.cfgType == 1 &&
      std::find(out.cfgAttributes.begin(), out.cfgAttributes.end(), IKE2_CFG_ATTR_LIVENESS) != out.cfgAttributes.end())
    out.mode = IKE2_INFO_LIVENESS;
  // The same three codes are fatal in ike2_info_setup and ike2_info_peer_errors; a change to the
  // set has to be made in all three places.
  if (out.mode == IKE2_INFO_ERROR) {
    for (uint16_t error : out.errors)
      if (error == 1 || error == 16 || error == 24) out.deletesIkeSa = true;
  }
  return 0;
}

// Carries out the peer's request to delete IPsec SAs. The peer lists its inbound SPIs, which are
// our outbound ones; removing each gives our inbound partner, which goes into the response. The
// report shows "own/peer" for a pair, "-/peer" when there is no partner, and "(own)/peer" when our
// own running delete already covers the SA.
Ike2InfoDeleteOutcome ike2_info_respond_delete(const Ike2DeleteLists& peer, Ike2InfoSadb& sadb,
                                               const Ike2InfoOwnDeletes& own) {
  Ike2InfoDeleteOutcome out;
  out.report = "IPsec SA(s) deleted (request from peer):";
  const bool own_running = own.running();
  for (uint32_t index = 0; index < 2; ++index) {
    bool first = true;
    for (uint32_t peer_spi : list_of(peer, index)) {
      if (first) {
        out.report += " \\\n\t\t";
        out.report += protocol_name(index);
        out.report += " with SPI (in/out):\t";
        first = false;
      } else {
        out.report += ", ";
      }
      // While one of our own deletes runs, its response deletes the inbound partner.
      const uint32_t own_spi = sadb.deleteOutSa(index, peer_spi, own_running);
      uint32_t answer = own_spi;
      if (own_spi == 0) {
        out.report += "-";
      } else if (own_running && own.lists(index, own_spi)) {
        // Logged once for the whole message, however many SAs collide.
        if (out.logs.empty()) out.logs.push_back("IKE\tCollision detected: simultaneous IPsec SA(s) deleting");
        out.report += "(" + ike2_info_spi_text(own_spi) + ")";
        // Our own request already names this SPI, so the response leaves it out, and the inbound
        // SA is left for ike2_info_finish_delete.
        answer = 0;
      } else {
        out.report += ike2_info_spi_text(own_spi);
        sadb.deleteInSa(index, own_spi);
      }
      out.report += "/" + ike2_info_spi_text(peer_spi);
      if (answer != 0) list_of(out.response, index).push_back(answer);
    }
  }
  return out;
}

// Completes our own delete when the response is in. Each SPI we asked for is removed and its
// outbound partner is looked up in the response. If A was requested, its partner is B and the
// response lists B and C, the report reads "A/B, -/C", and both outbound SAs are deleted.
std::string ike2_info_finish_delete(const Ike2DeleteLists& request, const Ike2DeleteLists& response, uint32_t reason,
                                    Ike2InfoSadb& sadb) {
  std::string report = "IPsec SA(s) deleted (request from system):";
  for (uint32_t index = 0; index < 2; ++index) {
    // A copy, because each matched SPI is taken out; what remains are the SPIs that only the peer
    // named.
    std::vector<uint32_t> left = list_of(response, index);
    bool first = true;
    auto separate = [&] {
      if (first) {
        report += " \\\n\t\t";
        report += protocol_name(index);
        report += " with SPI (in/out):\t";
        first = false;
      } else {
        report += ", ";
      }
    };
    for (uint32_t own_spi : list_of(request, index)) {
      separate();
      const uint32_t peer_spi = sadb.deleteInSa(index, own_spi);
      report += ike2_info_spi_text(own_spi) + "/";
      // 0 means that no partner was found, so it must not be matched against a 0 in the peer's
      // list.
      auto found = peer_spi == 0 ? left.end() : std::find(left.begin(), left.end(), peer_spi);
      if (found != left.end()) {
        left.erase(found);
        report += ike2_info_spi_text(peer_spi);
        sadb.deleteOutSa(index, peer_spi, true);
      } else if (peer_spi != 0 && reason == 2) {
        report += ike2_info_spi_text(peer_spi) + " (forced)";
        // With reason 2 the outbound SA goes even though the peer did not confirm it. For another
        // reason an unconfirmed outbound SA stays and the report shows "-".
        sadb.deleteOutSa(index, peer_spi, true);
      } else {
        report += "-";
      }
    }
    for (uint32_t peer_spi : left) {
      separate();
      report += "-/" + ike2_info_spi_text(peer_spi);
      sadb.deleteOutSa(index, peer_spi, true);
    }
  }
  return report;
}

// Chooses what to do with our own exchange when the peer deletes the IKE SA. Both the phase and a
// running exchange of that kind are needed for a collision; otherwise the result is PLAIN and the
// log stays empty.
Ike2InfoIkeDelete ike2_info_peer_deletes_ike_sa(uint8_t sa_phase, bool own_delete_running, bool own_rekey_running,
                                                std::string& log) {
  log.clear();
  if (sa_phase == IKE2_PHASE_DELETING && own_delete_running) {
    log = "IKE\tCollision detected: simultaneous IKE SA deleting, let peer do it";
    return Ike2InfoIkeDelete::CANCEL_DELETE;
  }
  if (sa_phase == IKE2_PHASE_REKEYING && own_rekey_running) {
    log = "IKE\tCollision detected: peer tries to delete IKE SA that is being rekeyed, let peer do it";
    return Ike2InfoIkeDelete::CANCEL_REKEY;
  }
  return Ike2InfoIkeDelete::PLAIN;
}

// Writes address and port with the high byte first whatever the host's order: port 4500 ends the
// six bytes as 0x11 0x94.
std::vector<uint8_t> ike2_info_switch_data(const IkeEndpoint& local) {
  const uint32_t a = local.address;
  return {static_cast<uint8_t>(a >> 24),         static_cast<uint8_t>(a >> 16),
          static_cast<uint8_t>(a >> 8),          static_cast<uint8_t>(a),
          static_cast<uint8_t>(local.port >> 8), static_cast<uint8_t>(local.port & 0xFF)};
}

// Checks a switch notification and works out the new peer endpoint. The data is judged before the
// message ID, so an invalid notification does not move next_accepted.
Ike2InfoSwitch ike2_info_switch_received(const uint8_t* data, uint32_t length, uint32_t message_id,
                                         uint32_t& next_accepted, const IkeEndpoint& current_peer,
                                         IkeEndpoint& new_peer) {
  // 4 bytes (notification length 12) or 6 (14): the port of the longer form is not taken.
  if (data == nullptr || (length != 4 && length != 6)) return Ike2InfoSwitch::INVALID;
  const uint32_t address = wire::load_be32(data);
  // No peer is reached at a multicast, reserved or broadcast address.
  if (address == 0 || (address & 0xE0000000u) == 0xE0000000u) return Ike2InfoSwitch::INVALID;
  // Guards against old and repeated messages. With next_accepted at 5, ID 4 is stale; ID 5 is
  // taken and moves the limit to 6, so a repeat of 5 is stale too.
  if (message_id < next_accepted) return Ike2InfoSwitch::STALE;
  next_accepted = message_id + 1;
  // Only the address changes; the port and the other endpoint fields stay those of the current
  // peer.
  new_peer = current_peer;
  new_peer.address = address;
  return Ike2InfoSwitch::APPLY;
}

bool ike2_info_redirect_identity(bool negotiated, const uint8_t* payload, uint32_t length, uint8_t& kind,
                                 std::vector<uint8_t>& identity) {
  // Cleared first, so a refusal leaves no identity from an earlier call behind.
  kind = 0;
  identity.clear();
  if (!negotiated || payload == nullptr) return false;
  // A gateway-initiated redirect carries no nonce behind the identity.
  Ike2GwIdentity parsed;
  uint32_t detail = 0;
  bool ignored = false;
  if (ike2_parse_gw_identity(payload, length, 0, parsed, detail, ignored) != 0 || ignored) return false;
  // This transport reaches IPv4 gateways only: an IPv6 one cannot be followed.
  if (parsed.kind != IKE2_GW_IPV4 && parsed.kind != IKE2_GW_FQDN) return false;
  kind = parsed.kind;
  identity = std::move(parsed.bytes);
  return true;
}

// Turns a stored identity into an address in host byte order, with 0 for none. target receives the
// text for the report and stays empty on failure, which ike2_info_result_text takes as a redirect
// not followed.
uint32_t ike2_info_redirect_gateway(uint8_t kind, const std::vector<uint8_t>& identity, const Ike2InfoResolver& resolve,
                                    std::string& target) {
  target.clear();
  Ike2GwIdentity parsed;
  parsed.kind = kind;
  parsed.bytes = identity;
  uint32_t gateway = 0;
  if (!ike2_gw_identity_address(parsed, resolve, gateway) || gateway == 0) return 0;
  if (kind == IKE2_GW_IPV4) {
    // The longest dotted address has 15 characters, which with the closing zero fills the buffer
    // exactly.
    char text[16];
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u", gateway >> 24, gateway >> 16 & 0xFF, gateway >> 8 & 0xFF,
                  gateway & 0xFF);
    target = text;
    return gateway;
  }
  // The peer's name goes into the report: nothing in it may pass for more than one printable character.
  for (const uint8_t c : identity) target += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
  return gateway;
}

// If we sent no cookie there is nothing to compare and the answer counts as good. Otherwise the
// echo must be present and equal in length and content.
bool ike2_info_cookie2_echoed(const std::vector<uint8_t>& sent, bool received, const std::vector<uint8_t>& echoed) {
  if (sent.empty()) return true;
  if (!received || echoed.size() != sent.size()) return false;
  uint8_t diff = 0;
  // Collects the differences over the full length instead of stopping at the first; one differing
  // bit leaves diff nonzero.
  for (size_t k = 0; k < sent.size(); ++k) diff = static_cast<uint8_t>(diff | (sent[k] ^ echoed[k]));
  return diff == 0;
}

// The window is only ever announced larger: setting 8 with current 4 gives 8, while 4 or less
// gives 0, nothing to announce.
uint32_t ike2_info_window_to_announce(uint32_t setting, uint32_t current) { return setting > current ? setting : 0; }

uint32_t ike2_info_response_cfg_status(uint8_t cfg_type, uint32_t& detail) {
  detail = 0;
  if (cfg_type == 1 || cfg_type == 3) return 0;
  detail = cfg_type;
  return IKE2_INFO_STATUS_INTERNAL;
}

// Returns whether one of the peer's errors ends the IKE SA. The loop goes on after a fatal one, so
// error 24 is logged wherever it stands in the list.
bool ike2_info_peer_errors(const std::vector<uint16_t>& errors, std::vector<std::string>& logs) {
  bool fatal = false;
  for (uint16_t error : errors) {
    if (error == 24) {
      logs.push_back("IKE\tPeer reported authentication failed");
      fatal = true;
    } else if (error == 1 || error == 16) {
      fatal = true;
    }
  }
  return fatal;
}

// An empty result means there is nothing special to report. As responder the cause lies with the
// peer, otherwise with this system, and the wording follows that.
std::string ike2_info_result_text(uint8_t mode, bool deletes_ike_sa, bool responder, const std::string& redirect) {
  if (mode == IKE2_INFO_ERROR && deletes_ike_sa)
    return std::string(responder ? "Peer reported fatal error" : "Peer informed about fatal error") +
           ", IKE SA deleted";
  if (mode == IKE2_INFO_DELETE && deletes_ike_sa)
    return std::string("IKE SA deleted (request from ") + (responder ? "peer)" : "system)");
  // Only a redirect that led to an address was followed.
  if (mode == IKE2_INFO_REDIRECT && responder && !redirect.empty()) return "Redirected by peer to " + redirect;
  return {};
}

namespace {

// Request kinds count from 0x81, so 0x83 gives bit 2, value 4. The kind must lie between 0x81 and
// 0xA0, or the shift leaves the 32-bit word.
constexpr uint32_t kind_bit(uint32_t kind) { return 1u << (kind - 0x81); }

bool in_list(const std::vector<uint32_t>& list, uint32_t spi) {
  return std::find(list.begin(), list.end(), spi) != list.end();
}

}  // namespace

uint8_t Ike2ExchangeInfo::purpose() const {
  return ike2_info_purpose(setup_.mode, setup_.purposeOverride, setup_.flags, setup_.flags2);
}

// Tells whether this exchange is deleting the given SPI. A responder looks in the lists of its
// answer, an initiator in the SPIs of its request. The index limit also protects the array access
// at the end.
bool Ike2ExchangeInfo::concernsSpi(uint32_t protocol_index, uint32_t spi) {
  if (protocol_index > 1) return false;
  if (responder()) {
    return setup_.mode == IKE2_INFO_DELETE && !setup_.deletesIkeSa &&
           in_list(list_of(responseLists_, protocol_index), spi);
  }
  IkeRequest* r = request();
  // The cast below is valid only for this request kind, so the kind is checked first.
  if (r == nullptr || r->kind() != IKE_REQ_DELETE_IPSEC_SA) return false;
  return in_list(static_cast<IkeRequestDeleteIPsecSa*>(r)->spis().spis[protocol_index], spi);
}

// The PMP state is asked first, and the base class answers for the kinds it does not handle;
// storedValue and acceptValue follow the same pattern.
uint32_t Ike2ExchangeInfo::receivedCount(uint32_t kind) const {
  uint32_t count = 0;
  return ike2_info_pmp_count(pmp, kind, count) ? count : Ike2Exchange::receivedCount(kind);
}

bool Ike2ExchangeInfo::receivedValue(uint32_t kind, uint32_t index, IkeQueryValue& value) const {
  if (kind == IKE2_PMP_KIND_ATTRIBUTES && pmp.session) return ike2_info_pmp_value(pmp, kind, index, value);
  return Ike2Exchange::receivedValue(kind, index, value);
}

const void* Ike2ExchangeInfo::storedValue(uint32_t kind, uint32_t index) const {
  const void* value = nullptr;
  return ike2_info_pmp_stored(pmp, kind, value) ? value : Ike2Exchange::storedValue(kind, index);
}

bool Ike2ExchangeInfo::acceptValue(uint32_t kind, uint32_t index, const void* value) {
  return ike2_info_pmp_accept_value(pmp, kind, value) || Ike2Exchange::acceptValue(kind, index, value);
}

bool Ike2ExchangeInfo::acceptTyped(uint32_t kind, uint32_t marker, const uint8_t* bytes, uint32_t length) {
  if (kind != IKE2_PMP_KIND_ATTRIBUTES || !pmp.session) return Ike2Exchange::acceptTyped(kind, marker, bytes, length);
  // The policy-server feature counts when it is either enabled or announced on this exchange.
  const bool policy_server = ((enabledFeatures | announcedFeatures) & kIkePolicyServerFeature) != 0;
  return ike2_info_pmp_accept_attribute(*this, pmp, policy_server, marker, bytes, length);
}

// Copies only what purpose, concernsSpi and the later handling of the setup need; setup fields not
// named here, such as flags and shortDeadline, keep their values.
void Ike2ExchangeInfo::takeReceived(const Ike2InfoReceived& info) {
  setup_.mode = info.mode;
  setup_.purposeOverride = info.purposeOverride;
  setup_.deletesIkeSa = info.deletesIkeSa;
  setup_.flags2 = info.flags2;
  setup_.errors = info.errors;
  setup_.cfgType = info.cfgType;
}

Ike2Exchange* ike2_make_info_exchange(Ike2Sa& sa, IkeRequest* request) { return new Ike2ExchangeInfo(&sa, request); }

bool Ike2InfoSaOwnDeletes::running() const { return sa_.findExchange(kind_bit(IKE_REQ_DELETE_IPSEC_SA), 0, 0); }

bool Ike2InfoSaOwnDeletes::lists(uint32_t protocol_index, uint32_t own_spi) const {
  // An SPI of 0 is refused first: for AH the lookup would otherwise be the very call that
  // running() makes.
  return own_spi != 0 && sa_.findExchange(kind_bit(IKE_REQ_DELETE_IPSEC_SA), protocol_index, own_spi);
}

// Feeds the decision above with the SA's running exchanges, then marks the colliding exchange as
// cancelled so that the peer's deletion goes ahead.
Ike2InfoIkeDelete ike2_info_peer_deletes_ike_sa(Ike2Sa& sa, uint8_t sa_phase, std::string& log) {
  const uint32_t delete_bit = kind_bit(IKE_REQ_DELETE_IKE_SA);
  const uint32_t rekey_bit = kind_bit(IKE_REQ_REKEY_IKE_SA);
  const Ike2InfoIkeDelete what =
      ike2_info_peer_deletes_ike_sa(sa_phase, sa.findExchange(delete_bit, 0, 0), sa.findExchange(rekey_bit, 0, 0), log);
  if (what == Ike2InfoIkeDelete::PLAIN) return what;
  uint32_t index = 0;
  if (Ike2Exchange* own = sa.nextExchangeWith(what == Ike2InfoIkeDelete::CANCEL_DELETE ? delete_bit : rekey_bit, index))
    own->setStatus(ike_xchg_status(IKE2_INFO_STATUS_CANCELLED), 0);
  return what;
}

// Applies a switch notification to the SA. A valid one moves lastAddressUpdateId at once, even
// when the result is CHECK and the address has not changed yet.
Ike2InfoSwitch ike2_info_apply_switch(Ike2Sa& sa, const IkeEndpoint& local, const uint8_t* data, uint32_t length,
                                      uint32_t message_id) {
  IkeEndpoint next{};
  const Ike2InfoSwitch result =
      // The SA's own endpoint: the SA database's view of it (getPeerAddress) has no port without NAT.
      ike2_info_switch_received(data, length, message_id, sa.lastAddressUpdateId, sa.peerEndpoint(), next);
  if (result != Ike2InfoSwitch::APPLY) return result;
  // The address is only the peer's word: it may be a third party's, which the SA and all its ESP would then flood.
  // Unless peers move at once by the setting, it must answer a check of ours first, as an address update must.
  if (ike2_return_routability_setting() == 0 || next == sa.peerEndpoint()) {
    sa.updateRemoteAddress(next, true);
    return result;
  }
  Ike2RequestRrCheck check(local, next);
  // A clone is posted because check itself ends with this function.
  if (IkeEvent* copy = check.clone()) sa.postEvent(copy, 0);
  return Ike2InfoSwitch::CHECK;
}
