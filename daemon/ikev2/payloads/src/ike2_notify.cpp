#include <wire/bytes.h>
#include <ikev2/payloads/ike2_notify.h>
#include <logsink/network_limit.h>

#include <ike/bindings.h>
#include <ike/crypto_adapter.h>
#include <ike/ike_engine.h>
#include <ike/in_message.h>
#include <ike/log_text.h>
#include <ike/notify_names.h>
#include <ike/out_message.h>

#include <cstring>
#include <string>

namespace {

// Appends one Delete payload; false when memory ran out.
bool append_delete(IkeOutMessage& message, uint8_t protocol, uint8_t spi_size, const std::vector<uint32_t>& spis,
                   bool skip_zero, uint32_t& previous) {
  uint32_t count = 0;
  for (uint32_t spi : spis) count += (spi != 0 || !skip_zero) ? 1 : 0;
  if (spi_size != 0 && count == 0) return true;
  if (count > (0xFFFF - 8) / 4) count = (0xFFFF - 8) / 4;
  const uint32_t length = 8 + count * spi_size;
  const uint32_t at = message.reserve(length);
  if (at == UINT32_MAX) return false;
  uint8_t* p = message.data() + at;
  std::memset(p, 0, length);
  wire::store_be16(p + 2, length);
  p[4] = protocol;
  p[5] = spi_size;
  wire::store_be16(p + 6, count);
  uint32_t written = 0;
  for (uint32_t spi : spis) {
    if (written == count) break;
    if (spi == 0 && skip_zero) continue;
    // The SPIs go out as stored: they are kept in network order.
    std::memcpy(p + 8 + 4 * written, &spi, 4);
    ++written;
  }
  if (previous != UINT32_MAX) message.data()[previous] = IKE2_PAYLOAD_DELETE;
  previous = at;
  return true;
}

bool send_datagram(Ike2DatagramSender sender, const IkeEndpointRecord& remote, const IkeEndpointRecord& local,
                   const std::vector<uint8_t>& bytes) {
  if (bytes.empty() || bytes.size() > 0xFFFF) return false;
  const uint16_t length = static_cast<uint16_t>(bytes.size());
  return sender != nullptr ? sender(remote, local, bytes.data(), length)
                           : ike_transport_send(remote, local, bytes.data(), length);
}

// The head of a sent message's record, as the engine describes the messages of its SAs: the endpoints, then the
// header's tag.
std::string sent_summary(const IkeEndpointRecord& remote, const IkeEndpointRecord& local, const uint8_t* header) {
  char endpoints[96];
  ike_format_endpoints(endpoints, sizeof(endpoints), remote, local, 1);
  char tag[100];
  ike_format_message_tag(header, tag, sizeof(tag), false, 1, 0);
  return std::string(endpoints) + tag;
}

}  // namespace

uint32_t ike2_protocol_kind(uint8_t protocol, uint8_t spi_size, uint32_t& error, uint32_t& detail) {
  error = detail = 0;
  switch (protocol) {
    case 0:
    case 1:
      if (spi_size == 0) return IKE2_KIND_IKE;
      break;
    case 2:
    case 3:
      if (spi_size == 4) return protocol == 2 ? IKE2_KIND_AH : IKE2_KIND_ESP;
      break;
    default:
      error = IKE2_ERR_PROTOCOL;
      detail = protocol;
      return IKE2_KIND_REFUSED;
  }
  error = IKE2_ERR_SPI_SIZE;
  detail = spi_size;
  return IKE2_KIND_REFUSED;
}

uint32_t ike2_protocol_kind(IkeInMessage& message, uint8_t protocol, uint8_t spi_size) {
  uint32_t error = 0, detail = 0;
  const uint32_t kind = ike2_protocol_kind(protocol, spi_size, error, detail);
  if (error != 0) message.setError(error, IKE_NOTIFY_MALFORMED, detail);
  return kind;
}

uint32_t ike2_check_notify_value(uint8_t protocol, uint8_t spi_size, uint32_t& detail) {
  uint32_t error = 0;
  if (ike2_protocol_kind(protocol, spi_size, error, detail) == IKE2_KIND_REFUSED) return error;
  // AH and ESP pass the protocol check with their SPI, but no value follows one.
  detail = spi_size;
  return spi_size == 0 ? 0 : IKE2_ERR_SPI_SIZE;
}

bool ike2_check_notify_value(IkeInMessage& message, const uint8_t* payload) {
  uint32_t detail = 0;
  const uint32_t error = ike2_check_notify_value(payload[4], payload[5], detail);
  if (error != 0) message.setError(error, IKE_NOTIFY_MALFORMED, detail);
  return error == 0;
}

uint32_t ike2_check_notify_payload(const uint8_t* payload, uint32_t length) {
  if (length < 8 || payload[5] > 4 || length < 8u + payload[5]) return IKE_MSG_BAD_PAYLOAD_LENGTH;
  return 0;
}

uint32_t ike2_check_delete_payload(const uint8_t* payload, uint32_t length) {
  if (length < 8 || payload[5] > 4) return IKE_MSG_BAD_PAYLOAD_LENGTH;
  if (length != 8 + wire::load_be16(payload + 6) * static_cast<uint32_t>(payload[5])) return IKE_MSG_BAD_PAYLOAD_LENGTH;
  return 0;
}

uint8_t* ike2_build_notify(IkeOutMessage& message, uint16_t type, uint32_t data_length) {
  if (data_length > 0xFFFF - 8) return nullptr;
  const uint32_t at = message.reserve(8 + data_length);
  if (at == UINT32_MAX) return nullptr;
  uint8_t* p = message.data() + at;
  std::memset(p, 0, 8 + data_length);
  wire::store_be16(p + 2, 8 + data_length);
  wire::store_be16(p + 6, type);
  return p + 8;
}

bool ike2_natd_hash(const uint8_t spis[16], uint32_t ipv4, uint16_t port, uint8_t out[20]) {
  uint8_t input[22];
  std::memcpy(input, spis, 16);
  wire::store_be32(input + 16, ipv4);
  wire::store_be16(input + 20, port);
  return ike_sha1_digest(input, sizeof(input), out) == 0;
}

bool ike2_build_delete_payloads(IkeOutMessage& message, bool responder, const Ike2DeleteLists* lists) {
  uint32_t previous = UINT32_MAX;
  if (lists == nullptr) return responder || append_delete(message, 1, 0, {}, false, previous);
  return append_delete(message, 2, 4, lists->ah, responder, previous) &&
         append_delete(message, 3, 4, lists->esp, responder, previous);
}

void ike2_process_delete_payload(const uint8_t* payload, Ike2DeleteLists& lists, uint32_t& error) {
  uint32_t detail = 0;
  const uint32_t kind = ike2_protocol_kind(payload[4], payload[5], error, detail);
  if (kind == IKE2_KIND_REFUSED) return;
  if (kind == IKE2_KIND_IKE) {
    lists.ikeSeen = true;
    return;
  }
  if (lists.ikeSeen) return;
  std::vector<uint32_t>& list = kind == IKE2_KIND_AH ? lists.ah : lists.esp;
  const uint32_t count = wire::load_be16(payload + 6);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t spi;
    std::memcpy(&spi, payload + 8 + 4 * i, 4);
    if (spi != 0) list.push_back(spi);
  }
}

void ike2_process_delete_payload(IkeInMessage& message, const uint8_t* payload, Ike2DeleteLists& lists) {
  uint32_t error = 0;
  ike2_process_delete_payload(payload, lists, error);
  if (error != 0) {
    uint32_t detail = 0;
    (void)ike2_protocol_kind(payload[4], payload[5], error, detail);
    message.setError(error, IKE_NOTIFY_MALFORMED, detail);
  }
}

std::vector<uint8_t> ike2_unprotected_error_datagram(const uint8_t* received, uint32_t received_length,
                                                     uint32_t header_offset, uint32_t type, uint8_t payload_type,
                                                     const std::vector<uint8_t>& trailing) {
  if (type != 1 && type != 4 && type != 5) return {};
  if (header_offset > 4 || received_length < header_offset + 28) return {};
  const uint32_t own = type == 1 ? 37 : 36;
  if (trailing.size() > 0xFFFF - own) return {};
  const uint32_t length = own + static_cast<uint32_t>(trailing.size());
  std::vector<uint8_t> out(received, received + header_offset + 28);
  out.resize(header_offset + own, 0);
  out.insert(out.end(), trailing.begin(), trailing.end());
  uint8_t* h = out.data() + header_offset;
  h[16] = IKE2_PAYLOAD_NOTIFY;
  h[19] = static_cast<uint8_t>((h[19] ^ 0x08) | 0x20);
  wire::store_be32(h + 24, length);
  uint8_t* n = h + 28;
  if (!trailing.empty()) n[0] = IKE2_PAYLOAD_NOTIFY;
  wire::store_be16(n + 2, own - 28);
  wire::store_be16(n + 6, type);
  if (type == 1) n[8] = payload_type;
  return out;
}

std::vector<uint8_t> ike2_invalid_spi_datagram(uint32_t spi, bool marker) {
  const uint32_t offset = marker ? 4 : 0;
  std::vector<uint8_t> out(offset + 40, 0);
  uint8_t* h = out.data() + offset;
  std::memset(h, 0xFF, 16);
  h[16] = IKE2_PAYLOAD_NOTIFY;
  h[17] = 0x20;
  h[18] = 37;
  h[19] = 0x08;
  wire::store_be32(h + 24, 40);
  uint8_t* n = h + 28;
  wire::store_be16(n + 2, 12);
  wire::store_be16(n + 6, 11);
  // The tables hold an SPI as the ESP header carries it: its bytes go out as they are.
  std::memcpy(n + 8, &spi, 4);
  return out;
}

bool ike2_send_unprotected_error(IkeEngine& engine, const IkeInMessage& message, uint32_t type, uint8_t payload_type,
                                 uint32_t limit, Ike2DatagramSender sender, const std::vector<uint8_t>& trailing) {
  uint32_t rate_class;
  switch (type) {
    case 1:
      rate_class = IKE2_RATE_UNSUPPORTED_CRITICAL;
      break;
    case 4:
      rate_class = IKE2_RATE_INVALID_IKE_SPI;
      break;
    case 5:
      rate_class = IKE2_RATE_MAJOR_VERSION;
      break;
    default:
      return false;
  }
  const std::vector<uint8_t> answer = ike2_unprotected_error_datagram(
      message.bytes(), message.length(), message.headerOffset(), type, payload_type, trailing);
  if (answer.empty()) return false;
  if (!ike_engine_rate_allow(engine, rate_class, limit)) return false;
  if (!send_datagram(sender, message.peerEndpoint(), message.localEndpoint(), answer)) return false;
  // Anyone can draw these answers: their records are limited like those of the messages that caused them.
  if (engine.logLevel >= 2 && engine.log && elog::network::admit(elog::network::record_kind_t::malformed_ike)) {
    const char* name = ike2_notify_name(type, 0);
    std::string text =
        "IKE\tSent message: " +
        sent_summary(message.peerEndpoint(), message.localEndpoint(), answer.data() + message.headerOffset()) + " N(" +
        (name != nullptr ? name : "?") + ")";
    // The notifications behind it, by the type in each one's header (their lengths were checked by the builder).
    for (size_t at = 0; at + 8 <= trailing.size();) {
      const uint16_t length = static_cast<uint16_t>(trailing[at + 2] << 8 | trailing[at + 3]);
      const char* more = ike2_notify_name(static_cast<uint16_t>(trailing[at + 6] << 8 | trailing[at + 7]), 0);
      text += std::string(" N(") + (more != nullptr ? more : "?") + ")";
      if (length < 8) break;
      at += length;
    }
    engine.log(61, text);
  }
  return true;
}

bool ike2_send_invalid_spi_outside_sa(IkeEngine& engine, IkeEndpointRecord local, IkeEndpointRecord remote,
                                      uint32_t kind, uint32_t spi, uint32_t limit, uint16_t ike_port,
                                      Ike2DatagramSender sender) {
  if (kind != IKE2_KIND_AH && kind != IKE2_KIND_ESP) return false;
  if (!ike_engine_rate_allow(engine, IKE2_RATE_INVALID_SPI, limit)) return false;
  const bool portless = local.port == 0 && remote.port == 0;
  if (portless) local.port = remote.port = ike_port;
  const std::vector<uint8_t> datagram = ike2_invalid_spi_datagram(spi, !portless);
  const bool sent = send_datagram(sender, remote, local, datagram);
  if (sent && engine.logLevel >= 2 && engine.log && elog::network::admit(elog::network::record_kind_t::unknown_spi)) {
    engine.log(61, "IKE\tSent message: " + sent_summary(remote, local, datagram.data() + (portless ? 0 : 4)) +
                       " N(INVALID_SPI)");
  }
  if (sender == nullptr) ike_transport_tcp_close_if_unused(local, remote);
  return sent;
}
