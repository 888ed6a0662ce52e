/*
 * Writes, reads and checks IKEv2 traffic selector payloads, and checks the length of EAP payloads.
 * A selector payload has an 8-octet header with a count, followed by the selectors; IPv4 ones are
 * converted, while IPv6 ones are recognised and skipped. ike2_process_ts_payload gathers both
 * lists in exchange.received and must see TSi before TSr, because the TSr call draws the
 * conclusions from both: transport addresses and, for an initiator, whether the answer stays
 * within what was sent.
 */
#include <wire/bytes.h>
#include <ikev2/payloads/ike2_ts.h>

#include <cstring>

namespace {

// TCP, UDP and SCTP.
bool has_ports(uint8_t protocol) { return protocol == 6 || protocol == 17 || protocol == 132; }

// The four port octets as on the wire.
void port_octets(const IkeTrafficSelector& s, uint8_t out[4]) {
  // ICMP has no ports: the low and high bounds each carry a type octet and a code octet in their
  // place.
  if (s.protocol == 1) {
    out[0] = s.icmp.low_type;
    out[1] = s.icmp.low_code;
    out[2] = s.icmp.high_type;
    out[3] = s.icmp.high_code;
  } else {
    wire::store_be16(out, s.ports.low);
    wire::store_be16(out + 2, s.ports.high);
  }
}

// List 0 is local, any other remote. Kind 0 marks the first slot as empty; ike2_parse_ts gives
// kind 1 or 2, so a stored selector is not taken for an empty slot.
void append(IkeSelectorPair& pair, uint32_t list, const IkeTrafficSelector& selector) {
  IkeTrafficSelector& first = list == 0 ? pair.local : pair.remote;
  if (first.kind == 0) {
    first = selector;
  } else {
    (list == 0 ? pair.further_local : pair.further_remote).push_back(selector);
  }
}

// The selector names one packet: a protocol, one address, one port value (not zero for port protocols).
bool names_one_packet(const IkeTrafficSelector& s) {
  if (s.protocol == 0) return false;
  if (s.kind != 1 && !(s.kind == 2 && s.first == s.second)) return false;
  uint8_t p[4];
  port_octets(s, p);
  if (p[0] != p[2] || p[1] != p[3]) return false;
  // ICMP is left out of this test because type 0 with code 0 is a real message, the echo reply.
  if ((has_ports(s.protocol) || s.protocol == 135) && p[0] == 0 && p[1] == 0) return false;
  return true;
}

void replace_addresses(IkeSelectorPair& pair, uint32_t list, uint32_t address) {
  IkeTrafficSelector& first = list == 0 ? pair.local : pair.remote;
  IkeSelectorArray& further = list == 0 ? pair.further_local : pair.further_remote;
  // An empty first slot stays empty. Protocol and ports are kept throughout; only the addresses
  // change.
  if (first.kind != 0) {
    first.kind = 1;
    first.first = first.second = address;
  }
  for (IkeTrafficSelector& s : further) {
    s.kind = 1;
    s.first = s.second = address;
  }
}

}  // namespace

bool ike2_build_ts(const IkeTrafficSelector& selector, uint32_t list, std::vector<uint8_t>& out, Ike2TsResult& status) {
  uint32_t start, end;
  switch (selector.kind) {
    case 1:
      start = end = selector.first;
      break;
    case 2:
      start = selector.first;
      end = selector.second;
      break;
    case 3:
      start = selector.first;
      // Kind 3 is an address with a mask. The inverted mask fills the host bits: 0xFFFFFF00 sets
      // the low eight, so a network base gives a range of 256 addresses.
      end = selector.first | ~selector.second;
      break;
    default:
      status = Ike2TsResult{list == 0 ? IKE2_TS_BAD_KIND_LOCAL : IKE2_TS_BAD_KIND_REMOTE, selector.kind};
      return false;
  }
  uint8_t ts[16] = {7, selector.protocol, 0, 16};
  if (selector.protocol == 1 || has_ports(selector.protocol)) {
    port_octets(selector, ts + 4);
  } else {
    uint8_t p[4];
    port_octets(selector, p);
    // A protocol without ports cannot express a port limit, so a nonzero value is an error. On the
    // wire it becomes 0 to 65535, meaning any.
    if (p[0] != 0 || p[1] != 0 || p[2] != 0 || p[3] != 0) {
      status = Ike2TsResult{IKE2_TS_PORTS_WITHOUT_PORTS, selector.protocol};
      return false;
    }
    wire::store_be16(ts + 4, 0);
    wire::store_be16(ts + 6, 65535);
  }
  wire::store_be32(ts + 8, start);
  wire::store_be32(ts + 12, end);
  out.insert(out.end(), ts, ts + 16);
  return true;
}

bool ike2_build_ts_payload(const IkeSelectorPair& selectors, uint32_t list, std::vector<uint8_t>& payload,
                           Ike2TsResult& status) {
  const IkeTrafficSelector& first = list == 0 ? selectors.local : selectors.remote;
  const IkeSelectorArray& further = list == 0 ? selectors.further_local : selectors.further_remote;
  const size_t count = 1 + further.size();
  // The count travels in a single octet, so 255 selectors are the most a payload can announce.
  if (count >= 256) {
    status = Ike2TsResult{IKE2_TS_TOO_MANY, static_cast<uint32_t>(count)};
    return false;
  }
  payload.assign(8, 0);
  payload[4] = static_cast<uint8_t>(count);
  // Each call appends 16 octets behind the header, and the length field is filled in once the
  // total is known. Two selectors give 8 + 32 = 40.
  if (!ike2_build_ts(first, list, payload, status)) return false;
  for (const IkeTrafficSelector& s : further) {
    if (!ike2_build_ts(s, list, payload, status)) return false;
  }
  if (payload.size() >= 65536) {
    status = Ike2TsResult{IKE2_TS_TOO_LONG, 0};
    return false;
  }
  wire::store_be16(&payload[2], static_cast<uint32_t>(payload.size()));
  return true;
}

bool ike2_parse_ts(const uint8_t* ts, uint32_t available, IkeTrafficSelector& out, Ike2TsResult& error) {
  error = Ike2TsResult{};
  if (available < 4) {
    error = Ike2TsResult{144, 0};
    return false;
  }
  const uint8_t type = ts[0];
  const uint32_t length = wire::load_be16(ts + 2);
  if (type != 7 && type != 8) {
    error = Ike2TsResult{IKE2_ERR_TS_TYPE, type};
    return false;
  }
  // The two types have fixed sizes: 16 octets with IPv4 addresses, 40 with IPv6.
  if (length != (type == 7 ? 16u : 40u) || length > available) {
    error = Ike2TsResult{144, length};
    return false;
  }
  // False with error.code still 0 tells the caller to skip this selector, not to fail.
  if (type == 8) return false;
  std::memset(&out, 0, sizeof(out));
  out.protocol = ts[1];
  out.first = wire::load_be32(ts + 8);
  out.second = wire::load_be32(ts + 12);
  out.kind = out.first == out.second ? 1 : 2;
  if (out.protocol == 1) {
    out.icmp.low_type = ts[4];
    out.icmp.low_code = ts[5];
    out.icmp.high_type = ts[6];
    out.icmp.high_code = ts[7];
  } else if (has_ports(out.protocol)) {
    out.ports.low = static_cast<uint16_t>(wire::load_be16(ts + 4));
    // Other protocols must cover the full port range, the same form that ike2_build_ts writes.
    out.ports.high = static_cast<uint16_t>(wire::load_be16(ts + 6));
  } else if (wire::load_be16(ts + 4) != 0 || wire::load_be16(ts + 6) != 65535) {
    error = Ike2TsResult{IKE2_ERR_TS_PROTOCOL, out.protocol};
    return false;
  }
  return true;
}

uint32_t ike2_check_ts_payload(const uint8_t* payload, uint32_t length, uint32_t& flaws) {
  if (length < 9) return 144;
  // Nonzero reserved octets are recorded in flaws but do not fail the payload.
  if (payload[5] != 0 || payload[6] != 0 || payload[7] != 0) flaws |= 0x8;
  // Exactly the announced number of TSs fill the payload: none announced, one missing or octets left all fail.
  const uint32_t count = payload[4];
  if (count == 0) return 144;
  uint32_t at = 8;
  for (uint32_t n = 0; n < count; ++n) {
    // at starts at 8 with length at least 9 and grows by no more than what is left, so the
    // subtraction cannot wrap.
    if (length - at < 4) return 144;
    const uint32_t ts_length = wire::load_be16(payload + at + 2);
    if (ts_length < 4 || ts_length > length - at) return 144;
    at += ts_length;
  }
  return at == length ? 0 : 144;
}

uint32_t ike2_check_eap_payload(const uint8_t* payload, uint32_t length) {
  if (length < 8) return 144;
  // The EAP packet starts after the 4-octet payload header and has its own length at octets 2 and
  // 3. A payload of 20 octets must therefore say 16.
  if (wire::load_be16(payload + 6) != length - 4) return 144;
  return 0;
}

Ike2TsResult ike2_process_ts_payload(Ike2TsExchange& exchange, const uint8_t* payload, uint32_t length, bool tsr) {
  const uint32_t list = ike2_ts_list_index(exchange.responder, tsr);
  uint32_t flaws = 0;
  if (ike2_check_ts_payload(payload, length, flaws) != 0)
    return Ike2TsResult{144, tsr ? IKE2_PAYLOAD_TSR : IKE2_PAYLOAD_TSI};
  bool any = false;
  uint32_t at = 8;
  while (length > at && length - at >= 4) {
    const uint8_t* ts = payload + at;
    const uint32_t ts_length = wire::load_be16(ts + 2);
    IkeTrafficSelector selector;
    Ike2TsResult error;
    if (ike2_parse_ts(ts, length - at, selector, error)) {
      append(exchange.received, list, selector);
      any = true;
    } else if (error.code != 0) {
      return error;
    }
    if (ts_length < 4) break;
    at += ts_length;
  }
  // The payload was well formed but held nothing except IPv6 selectors.
  if (!any) return Ike2TsResult{IKE2_ERR_TS_IPV6, 0};
  if (!tsr) return {};
  if (exchange.transportMode) {
    for (uint32_t side = 0; side < 2; ++side) {
      // Recorded before replace_addresses overwrites what the peer sent.
      exchange.transportAddress[side] = ike_selector_get_single_addr(exchange.received, side);
    }
  }
  if (exchange.responder) return {};
  if (exchange.transportMode) {
    // In transport mode the peer's view of the addresses can differ, for instance behind a NAT.
    // Putting in the addresses known here lets the comparison below turn on protocol and ports.
    replace_addresses(exchange.received, 0, exchange.localAddress);
    replace_addresses(exchange.received, 1, exchange.remoteAddress);
  }
  if (!ike_ts_list_covered(exchange.sent, exchange.received)) return Ike2TsResult{IKE2_ERR_TS_WIDENED, 0};
  // When the first selectors sent name a single packet, a narrowed answer must still cover it, or
  // the new SA could not carry that packet. The check is left out when the exchange carries CP.
  if (!exchange.carriesCp && names_one_packet(exchange.sent.local) && names_one_packet(exchange.sent.remote)) {
    const IkePacketSelectors packet{exchange.sent.local, exchange.sent.remote};
    if (!ike_ts_pair_covered(exchange.received, packet)) return Ike2TsResult{IKE2_ERR_TS_INITIAL_PACKET, 0};
  }
  return {};
}
