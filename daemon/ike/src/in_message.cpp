#include <wire/bytes.h>
#include <ike/in_message.h>

#include <ike/cert_payloads.h>
#include <ike/exchange.h>
#include <ike/ike_engine.h>
#include <ike/ike_receive.h>
#include <ike/ike_sa.h>
#include <ike/notify_names.h>
#include <ike/neighbours.h>
#include <ike/payload_print.h>
#include <ike/payload_table.h>
#include <ike/vendor_ids.h>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Log levels: DETAILS and VERBOSE are 2 and above.
inline constexpr int32_t LEVEL_DETAILS = 2;

inline constexpr uint32_t MSG_RCVD = 40;
inline constexpr uint32_t MSG_RCVD_DUPLICATE = 44;
inline constexpr uint32_t MSG_RCVD_INVALID = 48;
inline constexpr uint32_t MSG_RCVD_INAPPROPRIATE = 49;
inline constexpr uint32_t MSG_RCVD_OUTSIDE_SA = 51;
inline constexpr uint32_t MSG_IGNORED_FLAWS = 60;

// saFlags bit 26: a reassembled message may end with a payload of length 0 that takes the rest.
inline constexpr uint32_t SA_ZERO_LENGTH_TAIL = 0x4000000;

IkeReceiveHooks g_hooks;
IkeMessageCodec g_codec;

void free_block(uint8_t* block) {
  if (block != nullptr) ike_neighbours().dataBlocks.EM_FreeData(block);
}

void write_log(IkeEngine& engine, uint32_t id, const std::string& text) {
  if (g_hooks.log != nullptr) {
    g_hooks.log(id, text);
    return;
  }
  if (engine.log) engine.log(id, text);
}

// The smallest length of each recognised IKEv2 payload (0: not recognised).
uint32_t minimum_length(uint32_t type) {
  switch (type) {
    case 33:  // SA: one proposal header at least
      return 12;
    case 34:  // KE: group and reserved
    case 35:  // IDi
    case 36:  // IDr
    case 39:  // AUTH
    case 41:  // N: protocol, SPI size, type
    case 42:  // D
    case 44:  // TSi
    case 45:  // TSr
    case 47:  // CP
    case 48:  // EAP: code, identifier, length
    case 53:  // EF: fragment number and total
      return 8;
    case 37:  // CERT: encoding
    case 38:  // CERTREQ: encoding
      return 5;
    case 40:  // NONCE: 8 to 256 data bytes
      return 12;
    case 43:  // V
    case 46:  // E
    case 54:  // PS
      return 4;
    default:
      return 0;
  }
}

std::string text_of(uint32_t code, uint32_t detail, uint32_t available, uint32_t declared, uint32_t major) {
  const std::string d = std::to_string(detail);
  switch (code) {
    case 120:
      return "Message length (" + std::to_string(available) + ") is insufficient to hold IKE Header";
    case 121:
      return "Message length, indicated in IKE Header (" + std::to_string(declared) +
             ") is insufficient to hold IKE Header";
    case 122:
      return "Message length (" + std::to_string(available) + ") is less than indicated in IKE Header (" +
             std::to_string(declared) + ")";
    case 123:
      return "Message length (" + std::to_string(available) + ") is insufficient to hold all Payloads";
    case 124:
      return "Length indicated in IKE Header (" + std::to_string(declared) +
             ") is greater, than sum of all Payloads length";
    case 126:
      return "Number of Payloads in Message exceeds allowed limit (256)";
    case 130:
      return "Invalid IKE Major Version (" + std::to_string(major) + ")";
    case 131:
      return "Use of IKE Version " + std::to_string(major) + " is disabled";
    case 143:
      return "Unknown critical Payload (" + d + ")";
    case 146:
      return "Invalid Next Payload field (" + std::to_string(detail & 0xFF) + ") in one of " +
             (detail < 256 ? "Proposals" : "Transforms");
    case 147:
      return "Invalid SPI Size (" + d + ")";
    case 149:
      if (detail < 256) return "Invalid Proposal Number (" + std::to_string(detail & 0xFF) + ") in the first Proposal";
      return "Invalid Proposal Number (" + std::to_string(detail & 0xFF) + " after " +
             std::to_string((detail >> 8) & 0xFF) + ") in one of Proposals";
    case 150:
      return "Invalid Number of Transforms (" + d + ") in one of Proposals";
    case 152:
      return "Length of one of Transforms (" + d + ") is insufficient to hold all Attributes";
    case 154:
      return "Invalid or inappropriate protocol (" + d + ")";
    case 162:
    case 163:
      return "Invalid ID type (" + d + ")";
    case 168:
      return "Invalid Traffic Selector Type (" + d + ")";
    case 169:
      return "Invalid Traffic Selector Protocol (" + d + ")";
    case 171: {
      const char* name = detail == 1     ? "icmp"
                         : detail == 6   ? "tcp"
                         : detail == 17  ? "udp"
                         : detail == 132 ? "sctp"
                                         : nullptr;
      return std::string("Invalid Protocol information for protocol ") + (name != nullptr ? name : d.c_str());
    }
    case 176:
      return "Invalid GW ID Type (" + d + ")";
    default:
      return ike_message_error_text(code);
  }
}

std::string flaw_line(uint32_t bit, const IkeInMessage& m) {
  switch (bit) {
    case 0x1:
      return "Invalid IKE minor version (" + std::to_string(m.header()[17] & 15) + ")";
    case 0x2: {
      const uint32_t available = m.length() - m.headerOffset();
      return "Message is " + std::to_string(available - wire::load_be32(m.header() + 24)) +
             " bytes longer than indicated in IKE Header";
    }
    case 0x4:
      return "Message contains extra bytes after last Payload";
    case 0x8:
      return "Some reserved fields are non-zero";
    case 0x10:
      return "Unknown Payload(s)";
    case 0x40:
      return "Non-standard Payloads order";
    case 0x80:
      return "Non-standard encryption padding";
    case 0x100:
      return "Unexpected Protocol in Notification (N) Payload(s) concerning IKE SA";
    case 0x200:
      return "Peer tried to reduce its window size";
    case 0x400:
      return "Both wildcard and specific Protocols in the ID Payloads";
    case 0x800:
      return "Encrypted Payload contains extra bytes after last inner Payload";
    case 0x1000:
      return "Proposal Number starts not from 1";
    default:
      return std::to_string(bit);
  }
}

}  // namespace

void ike_receive_set_hooks(const IkeReceiveHooks& hooks) { g_hooks = hooks; }
const IkeReceiveHooks& ike_receive_hooks() { return g_hooks; }
void ike_set_message_codec(const IkeMessageCodec& codec) { g_codec = codec; }

std::string ike_message_error_text(uint32_t code) {
  switch (code) {
    case 125:
      return "Multiple violations of Message structure after decryption";
    case 127:
      return "Non-ESP marker is not present";
    case 132:
      return "Zero Initiator IKE SPI";
    case 133:
      return "Zero Responder IKE SPI";
    case 134:
      return "Non-zero Responder IKE SPI";
    case 135:
      return "Peer changed its IKE SPI";
    case 136:
      return "Invalid Message ID";
    case 137:
    case 138:
      return "Invalid Exchange Type";
    case 142:
      return "Invalid R (Responce) Flag";
    case 144:
    case 145:
      return "Invalid payload length";
    case 153:
      return "Payload malformed";
    case 155:
      return "Multiple Proposals with the same Proposal Number";
    case 156:
      return "Responder's reply is ambitious";
    case 160:
      return "Payload is unexpected";
    case 161:
      return "ID unacceptable";
    case 165:
      return "Responder widened Traffic Selector";
    case 166:
      return "Returned Traffic Selector doesn't encompass initial packet Traffic Selector";
    case 167:
      return "IPv6 not supported";
    case 172:
      return "Traffic Selector Unacceptable";
    case 173:
      return "Single pair required";
    case 174:
      return "Invalid KE Method";
    case 175:
      return "Invalid AUTH Method";
    case 179:
      return "Returned Nonce doesn't match sent one";
    case 180:
      return "Old synchronization message (received \"Expected Send Message ID\" less or equal than seen from peer)";
    case 181:
      return "Invalid fragment number";
    case 182:
      return "Invalid total number of fragments";
    case 183:
      return "Unfragmented message unexpected after receiving fragmented one";
    case 184:
      return "Message would be too large after reassembling";
    case 185:
      return "Invalid COOKIE2";
    case 186:
      return "Missing COOKIE2";
    case 187:
      return "No mutually supported PRF found";
    case 188:
      return "No puzzle solution found";
    case 189:
      return "Invalid puzzle solution";
    case 193:
      return "KE methods repeated";
    case 194:
      return "Missing Next AKE indicator";
    default:
      if (code >= 120 && code <= 176) {
        switch (code) {
          case 120:
          case 121:
          case 122:
          case 123:
          case 124:
          case 126:
          case 130:
          case 131:
          case 143:
          case 146:
          case 147:
          case 149:
          case 150:
          case 152:
          case 154:
          case 162:
          case 163:
          case 168:
          case 169:
          case 171:
          case 176:
            return text_of(code, 0, 0, 0, 0);
          default:
            break;
        }
      }
      return "Error " + std::to_string(code);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Claims

IkePayloadClaims::IkePayloadClaims(const IkePayloadClaims& other) : count_(other.count_), capacity_(32) {
  if (other.count_ > 32) {
    heap_ = static_cast<uint8_t*>(std::malloc(other.count_));
    if (heap_ == nullptr) throw std::bad_alloc();
    capacity_ = other.count_;
  }
  std::memcpy(data(), other.data(), other.count_);
}

IkePayloadClaims::~IkePayloadClaims() { std::free(heap_); }

void IkePayloadClaims::grow(uint16_t n) {
  const uint32_t wanted = static_cast<uint32_t>(count_) + n;
  if (wanted > capacity_) {
    const uint32_t capacity = std::max<uint32_t>(wanted, capacity_ * 2u);
    auto* block = static_cast<uint8_t*>(std::malloc(capacity));
    if (block == nullptr) throw std::bad_alloc();
    std::memcpy(block, data(), count_);
    std::free(heap_);
    heap_ = block;
    capacity_ = static_cast<uint16_t>(std::min<uint32_t>(capacity, 0xFFFF));
  }
  std::memset(data() + count_, 0, n);
  count_ = static_cast<uint16_t>(wanted);
}

// ---------------------------------------------------------------------------------------------------------------
// The message

IkeInMessage::IkeInMessage(const IkeEndpointRecord& peer, const IkeEndpointRecord& local, uint8_t* datagram,
                           uint32_t length, IkeEngine* engine)
    : engine_(engine), local_(local), peer_(peer), receivedLength_(static_cast<uint16_t>(length)), datagram_(datagram) {
  text.verbosity = 3;
}

IkeInMessage::IkeInMessage(const IkeInMessage& other)
    : IkeEvent(other),
      conditionA(other.conditionA),
      conditionB(other.conditionB),
      features(other.features),
      peerVendorFlags(other.peerVendorFlags),
      claims(other.claims),
      text(other.text),
      taughtPeerSpi(other.taughtPeerSpi),
      skDecrypted(other.skDecrypted),
      holdSender(other.holdSender),
      engine_(other.engine_),
      local_(other.local_),
      peer_(other.peer_),
      receivedLength_(other.receivedLength_),
      reassembledLength_(other.reassembledLength_),
      datagram_(other.datagram_),
      reassembled_(other.reassembled_),
      flaws_(other.flaws_),
      status_(other.status_),
      detail_(other.detail_),
      headerOffset_(other.headerOffset_),
      digested_(other.digested_) {
  std::memcpy(conditions, other.conditions, sizeof(conditions));
  std::memcpy(summary, other.summary, sizeof(summary));
  std::memcpy(digest_, other.digest_, sizeof(digest_));
}

bool IkeInMessage::takeDigest() {
  if (digested_) return true;
  if (length() < headerOffset_) return false;
  unsigned int size = 0;
  digested_ = EVP_Digest(header(), length() - headerOffset_, digest_, &size, EVP_sha256(), nullptr) == 1 &&
              size == sizeof(digest_);
  return digested_;
}

IkeInMessage::~IkeInMessage() {
  // The reassembled block is always the message's own; only the datagram may belong to whoever handed it over.
  if ((conditionA & IKE_MSG_HANDED_OVER) == 0) free_block(datagram_);
  free_block(reassembled_);
}

IkeEvent* IkeInMessage::clone() {
  auto* copy = new (std::nothrow) IkeInMessage(*this);
  if (copy == nullptr) return nullptr;
  copy->heap_ = true;
  // Each message frees its own reassembled block: the copy gets one of its own.
  if (reassembled_ != nullptr) {
    copy->reassembled_ = static_cast<uint8_t*>(ike_neighbours().dataBlocks.EM_AllocateData(reassembledLength_));
    if (copy->reassembled_ == nullptr) {
      copy->reassembledLength_ = 0;
      copy->conditionA |= IKE_MSG_HANDED_OVER;
      delete copy;
      return nullptr;
    }
    std::memcpy(copy->reassembled_, reassembled_, reassembledLength_);
  }
  // Only the copy frees the datagram from now on.
  conditionA |= IKE_MSG_HANDED_OVER;
  return copy;
}

void IkeInMessage::setReassembled(uint8_t* bytes, uint32_t length) {
  free_block(reassembled_);
  reassembled_ = bytes;
  reassembledLength_ = bytes != nullptr ? length : 0;
  conditionA |= IKE_MSG_REASSEMBLED;
}

uint8_t* IkeInMessage::takeBytes(uint32_t& length) {
  if ((conditionA & IKE_MSG_HANDED_OVER) != 0) return nullptr;
  if (reassembled_ != nullptr) {
    uint8_t* bytes = reassembled_;
    length = reassembledLength_;
    reassembled_ = nullptr;
    reassembledLength_ = 0;
    return bytes;
  }
  if (datagram_ == nullptr) return nullptr;
  length = receivedLength_;
  conditionA |= IKE_MSG_HANDED_OVER;
  return datagram_;
}

uint64_t IkeInMessage::initiatorSpi() const { return wire::load_be64(header()); }
uint64_t IkeInMessage::responderSpi() const { return wire::load_be64(header() + 8); }
uint32_t IkeInMessage::messageId() const { return wire::load_be32(header() + 20); }

void IkeInMessage::setError(uint32_t code, uint32_t notification, uint32_t detail) {
  if (status_ >= 16) return;
  status_ = code << 20 | (notification & 0xFFFF) << 4 | (status_ & 0xF);
  detail_ = detail;
}

void IkeInMessage::setState(uint32_t state) { status_ = (status_ & ~0xFu) | (state & 0xF); }

void IkeInMessage::beginSummary() { ike_format_endpoints(summary, sizeof(summary), peer_, local_, 0); }

void IkeInMessage::appendHeaderToSummary() {
  char tag[100];
  ike_format_message_tag(header(), tag, sizeof(tag), false, 0, 0);
  const size_t used = std::strlen(summary);
  std::snprintf(summary + used, sizeof(summary) - used, "%s", tag);
}

bool IkeInMessage::checkHeader() {
  beginSummary();
  const uint8_t* m = bytes();
  const uint32_t n = length();
  if (m == nullptr || n < IKE_HEADER_LENGTH) {
    setError(IKE_MSG_SHORT_FOR_HEADER, 0);
    return false;
  }
  if (local_.port == ike_receive_natt_port() || local_.protocol == 6) {
    if (wire::load_be32(m) != 0) {
      setError(IKE_MSG_NO_NON_ESP_MARKER, 0);
      return false;
    }
    headerOffset_ = 4;
    if (n < IKE_HEADER_LENGTH + 4) {
      setError(IKE_MSG_SHORT_FOR_HEADER, 0);
      return false;
    }
  } else {
    headerOffset_ = 0;
  }
  appendHeaderToSummary();
  const uint8_t* h = header();
  const uint32_t available = n - headerOffset_;
  const uint32_t declared = wire::load_be32(h + 24);
  if (declared > available) {
    setError(IKE_MSG_SHORTER_THAN_DECLARED, 0);
    return false;
  }
  if (declared < IKE_HEADER_LENGTH) {
    setError(IKE_MSG_DECLARED_SHORT, 0);
    return false;
  }
  if (declared < available) flaws_ |= IKE_FLAW_LONGER_THAN_DECLARED;
  const uint32_t major = h[17] >> 4;
  if (major != 2) {
    if (major >= 3 && !isResponse() && g_hooks.answerMajorVersion != nullptr &&
        (g_hooks.ike2Enabled == nullptr || g_hooks.ike2Enabled()))
      g_hooks.answerMajorVersion(*this);
    setError(IKE_MSG_BAD_MAJOR_VERSION, IKE_NOTIFY_INVALID_MAJOR_VERSION, major);
    return false;
  }
  if ((h[19] & 0xC7) != 0) flaws_ |= IKE_FLAW_RESERVED_BITS;
  if (h[16] != 0) matchPayloadsOfType(43);
  return true;
}

void IkeInMessage::matchPayloadsOfType(uint32_t type) {
  if (length() < headerOffset_ + IKE_HEADER_LENGTH) return;
  const uint8_t* h = header();
  // The walk stays within the declared length when it is consistent, else within what arrived.
  uint32_t end = length() - headerOffset_;
  const uint32_t declared = wire::load_be32(h + 24);
  if (declared >= IKE_HEADER_LENGTH && declared < end) end = declared;
  uint32_t next = h[16], at = IKE_HEADER_LENGTH;
  IkeVendorMatch match;
  match.peerVendorFlags = peerVendorFlags;
  match.features = features;
  match.productVersion = &conditions[0];
  while (next != 0 && end - at >= 5) {
    const uint8_t* p = h + at;
    const uint32_t length = wire::load_be16(p + 2);
    if (length < 5 || length > end - at) break;
    if (next == type && type == 43) (void)ike_vid_match(match, p, length, 0);  // the record's handler fills match
    next = p[0];
    at += length;
  }
  peerVendorFlags = match.peerVendorFlags;
  features = match.features;
}

bool IkeInMessage::parsePayloadChain(uint32_t first_type, const uint8_t* first, uint32_t chain_length, uint32_t mode,
                                     IkeSa* sa) {
  const bool major2 = length() >= headerOffset_ + IKE_HEADER_LENGTH && majorVersion() == 2;
  const bool large = sa != nullptr && (sa->saFlags() & SA_ZERO_LENGTH_TAIL) != 0;
  const bool zero_tail = mode == IKE_CHAIN_REASSEMBLED && large;
  // A reassembled message beyond 65535 octets carries its Encrypted payload with length 0: every walk of the
  // outer chain that follows takes it as the rest of the message.
  const bool zero_sk = large && reassembled_ != nullptr && mode != IKE_CHAIN_DECRYPTED;
  uint32_t type = first_type, remaining = chain_length, counted = 0;
  const uint8_t* p = first;
  bool ok = true;
  auto fail = [&](uint32_t code, uint32_t notification, uint32_t detail) {
    setError(code, notification, detail);
    ike_log_append_text(text, "...");
    ok = false;
  };
  while (type != 0) {
    if (claims.size() + counted + 1 >= IKE_MAX_PAYLOADS) {
      fail(IKE_MSG_TOO_MANY_PAYLOADS, IKE_NOTIFY_MALFORMED, IKE_MAX_PAYLOADS);
      break;
    }
    if (remaining < 4) {
      fail(IKE_MSG_SHORT_FOR_PAYLOADS, IKE_NOTIFY_MALFORMED, 0);
      break;
    }
    uint32_t size = wire::load_be16(p + 2);
    if (size == 0 && (zero_tail || (zero_sk && type == 46))) size = remaining;
    if (size < 4) {
      fail(IKE_MSG_BAD_PAYLOAD_LENGTH, IKE_NOTIFY_MALFORMED, type);
      break;
    }
    if (size > remaining) {
      fail(IKE_MSG_SHORT_FOR_PAYLOADS, IKE_NOTIFY_MALFORMED, 0);
      break;
    }
    const uint32_t minimum = major2 ? minimum_length(type) : 0;
    bool ends_walk = false;
    if (minimum != 0) {
      if (size < minimum || (type == 40 && !ike_nonce_payload_length_ok(p, size)) ||
          (g_codec.checkPayloadBody != nullptr && !g_codec.checkPayloadBody(*this, type, p, size))) {
        fail(IKE_MSG_BAD_PAYLOAD_LENGTH, IKE_NOTIFY_MALFORMED, type);
        break;
      }
      if (type == 46) {
        if (mode == IKE_CHAIN_REASSEMBLED) {
          ike_log_append_text(text, "E");
        } else {
          ike_log_append_payload(p, size, type, text, 2, features, nullptr, true);
        }
        if (mode == IKE_CHAIN_REASSEMBLED || mode == IKE_CHAIN_DECRYPTED) {
          fail(IKE_MSG_PAYLOAD_MALFORMED, IKE_NOTIFY_MALFORMED, type);
          break;
        }
        ends_walk = true;
      } else if (type == 53) {
        ike_log_append_payload(p, size, type, text, 2, features, nullptr, true);
        if (mode != IKE_CHAIN_OUTER) {
          fail(IKE_MSG_PAYLOAD_MALFORMED, IKE_NOTIFY_MALFORMED, type);
          break;
        }
        ends_walk = true;
      } else {
        if (type == 54 && mode == IKE_CHAIN_DECRYPTED) {
          fail(IKE_MSG_PAYLOAD_MALFORMED, IKE_NOTIFY_MALFORMED, type);
          break;
        }
        ike_log_append_payload(p, size, type, text, 2, features, nullptr, true);
      }
      if ((p[1] & 0x7F) != 0) flaws_ |= IKE_FLAW_RESERVED_BITS;
    } else {
      ike_log_begin_item(text, false);
      ike_log_append_text(text, ("<" + std::to_string(type) + ">").c_str());
      ike_log_end_item(text);
      if (major2 && (p[1] & 0x80) != 0) {
        fail(IKE_MSG_UNKNOWN_CRITICAL, IKE_NOTIFY_UNSUPPORTED_CRITICAL_PAYLOAD, type);
        break;
      }
      flaws_ |= IKE_FLAW_UNKNOWN_PAYLOADS;
    }
    type = p[0];
    p += size;
    remaining -= size;
    ++counted;
    if (ends_walk) break;
  }
  if (ok && remaining != 0) flaws_ |= mode == IKE_CHAIN_DECRYPTED ? IKE_FLAW_INNER_EXTRA_BYTES : IKE_FLAW_EXTRA_BYTES;
  claims.grow(static_cast<uint16_t>(counted));
  if (state() == IKE_MSG_STATE_NEW) setState(IKE_MSG_STATE_PARSED);
  return ok;
}

std::string IkeInMessage::errorText(IkeLogText& record) const {
  const uint32_t code = errorCode();
  const uint32_t n = length();
  const uint32_t available = n >= headerOffset_ ? n - headerOffset_ : 0;
  const bool has_header = bytes() != nullptr && n >= headerOffset_ + IKE_HEADER_LENGTH;
  const uint32_t declared = has_header ? wire::load_be32(header() + 24) : 0;
  const uint32_t major = has_header ? header()[17] >> 4 : 0;
  std::string out = text_of(code, detail_, available, declared, major);
  if (record.verbosity != 0) record.text += out;
  return out;
}

bool IkeInMessage::flawsText(const IkeExchange* exchange) {
  text.text.clear();
  text.item_state = 0;
  uint32_t bits = flaws_;
  if (exchange != nullptr && exchange->stage() == 0)
    bits &= ~(IKE_FLAW_UNKNOWN_PAYLOADS | IKE_FLAW_UNEXPECTED_PAYLOADS);
  flaws_ = 0;
  if (bits == 0) return false;
  const uint32_t major = length() >= headerOffset_ + IKE_HEADER_LENGTH ? majorVersion() : 2;
  for (uint32_t bit = 1; bit != 0; bit <<= 1) {
    if ((bits & bit) == 0) continue;
    std::string line;
    if (bit == IKE_FLAW_UNEXPECTED_PAYLOADS) {
      line = "Unexpected Payload(s) (";
      bool first = true;
      // A Notify is told apart by its type, which only the payload itself carries.
      std::vector<const uint8_t*> payloads;
      ike_message_payloads(*this, payloads);
      const uint32_t names = exchange != nullptr ? exchange->enabledFeatures | exchange->announcedFeatures : 0;
      for (uint16_t i = 0; i < claims.size(); ++i) {
        if (claims[i] == 0) continue;
        if (!first) line += ", ";
        first = false;
        line += ike_payload_short_name(claims[i], major, "?");
        if (claims[i] != 41 || i >= payloads.size() || wire::load_be16(payloads[i] + 2) < 8) continue;
        const uint16_t type = wire::load_be16(payloads[i] + 6);
        const char* name = ike2_notify_name(type, names);
        line += ":" + (name != nullptr ? std::string(name) : std::to_string(type));
      }
      line += ")";
    } else {
      line = flaw_line(bit, *this);
    }
    text.text += " \\\n\t" + line;
  }
  return true;
}

void IkeInMessage::logInvalid(IkeEngine& engine, uint32_t id, int32_t level, const std::string& payload_text) {
  if (level < LEVEL_DETAILS) return;
  IkeLogText scratch;
  const std::string reason = errorText(scratch);
  const char* what = id == MSG_RCVD_INVALID ? "IKE\tRcvd invalid message: " : "IKE\tRcvd inappropriate message: ";
  write_log(engine, id, std::string(what) + summary + " " + payload_text + "\\\n\tReason: " + reason);
}

void IkeInMessage::logReceived(const IkeExchange* exchange) {
  if ((conditionA & (IKE_MSG_LOGGED | IKE_MSG_NO_FLAWS)) != 0) return;
  conditionA |= IKE_MSG_LOGGED;
  IkeEngine* engine = exchange != nullptr ? exchange->sa()->engine() : engine_;
  if (engine == nullptr) return;
  const int32_t level = exchange != nullptr ? static_cast<int32_t>(exchange->text.verbosity) : engine->logLevel.load();
  if (level < LEVEL_DETAILS) return;
  write_log(*engine, MSG_RCVD, std::string("IKE\tRcvd message: ") + summary + " " + text.text);
  if (hasError() && flawsText(exchange))
    write_log(*engine, MSG_IGNORED_FLAWS, "IKE\tIgnored message flaws: " + text.text);
}

void IkeInMessage::drop() {
  if (engine_ != nullptr && engine_->logLevel.load() >= LEVEL_DETAILS)
    write_log(*engine_, MSG_RCVD_OUTSIDE_SA, std::string("IKE\tRcvd message outside any existing IKE SA: ") + summary);
  dispose();
}

IkeSa* IkeInMessage::findTargetSa() {
  if (length() < headerOffset_ + IKE_HEADER_LENGTH || majorVersion() != 2 || g_hooks.findSa == nullptr) return nullptr;
  return g_hooks.findSa(*this);
}

bool IkeInMessage::isDuplicateOf(const IkeEvent* queued, IkeSa* sa) const {
  if (queued == nullptr || queued->isInMessage() != 1) return false;
  const auto* other = static_cast<const IkeInMessage*>(queued);
  if (other->receivedLength_ != receivedLength_ || other->datagram_ == nullptr || datagram_ == nullptr ||
      std::memcmp(other->datagram_, datagram_, receivedLength_) != 0)
    return false;
  if (sa != nullptr) {
    // The SA's queue is walked under its exclusive lock.
    if (sa->logLevelLocked() >= LEVEL_DETAILS)
      write_log(*sa->engine(), MSG_RCVD_DUPLICATE,
                std::string("IKE\tRcvd message, identical to one being processed: ") + summary);
    sa->addStaleMessage();
  }
  return true;
}

void IkeInMessage::execute(IkeSa* sa) {
  IkeEngine& engine = *sa->engine();
  sa->countReceived(receivedLength_);
  engine.stats.count(IkeStat::MessagesReceived);

  const bool created_here = (sa->flags() & IKE_SA_RESPONDER) == 0;
  if (created_here && sa->peerSpi() != 0 && responderSpi() == 0) {
    setError(IKE_MSG_ZERO_RESPONDER_SPI, IKE_NOTIFY_INVALID_IKE_SPI);
    logInvalid(engine, MSG_RCVD_INVALID, engine.logLevel.load(), "");
    sa->countInvalid();
    return;
  }
  IkeExchange* exchange = sa->messageInput(*this);
  if (exchange == nullptr) return;
  if (exchange->completed()) {
    sa->onHandlerDone(exchange);
    return;
  }
  const uint32_t stage_before = exchange->flags & IKE_XCHG_STAGE_MASK;
  const uint32_t position_before = exchange->tablePosition;
  bool failed = false;
  bool ended = false;  // step 14 without the next step

  if (!exchange->versionAcceptable(*this)) {
    logInvalid(engine, MSG_RCVD_INAPPROPRIATE, sa->logLevel(), "");
    failed = true;
  }
  if (!failed) {
    const uint64_t peer_spi = created_here ? responderSpi() : initiatorSpi();
    if (created_here && sa->peerSpi() == 0 && responderSpi() != 0 && exchangeType() == exchange->wireType()) {
      const uint8_t kind = exchange->kind();
      if (kind == 8 || kind == 6) {
        ike_engine_set_peer_spi(engine, sa, responderSpi());
        taughtPeerSpi = true;
      } else if (kind >= 9 && kind <= 13) {
        taughtPeerSpi = true;
      }
    } else if (peer_spi != sa->peerSpi()) {
      setError(IKE_MSG_PEER_SPI_CHANGED, IKE_NOTIFY_INVALID_IKE_SPI);
      logInvalid(engine, MSG_RCVD_INVALID, sa->logLevel(), "");
      failed = true;
    }
  }
  if (!failed) {
    features |= exchange->enabledFeatures;
    // The peer's version that its own-product Vendor ID just gave (header check) outlives the exchange's copy,
    // which knows only what earlier messages told.
    const uint8_t received_version = conditions[0];
    std::memcpy(conditions, exchange->conditions, sizeof(conditions));
    if ((peerVendorFlags & 1u << (IKE_VID_OWN_PRODUCT - 1)) != 0 && received_version != 0)
      conditions[0] = received_version;
    conditionA |= exchange->flags & 0xFFFF;
    conditionB |= exchange->flags2 & ~1u;
    text.verbosity = exchange->text.verbosity;
    if (!exchange->acceptMessage(*this)) {
      if (hasError()) {
        failed = true;
      } else if (!exchange->completed()) {
        exchange->markStarted();
        return;
      }
    }
  }
  // With the SA's keys: fragments are collected before the walk, and a message they complete is walked as
  // reassembled; an SK payload is opened after the walk.
  Ike2SkCipher* cipher =
      !failed && !exchange->completed() && g_hooks.skCipher != nullptr ? g_hooks.skCipher(*sa) : nullptr;
  bool fragment = false;
  if (cipher != nullptr && state() < IKE_MSG_STATE_PARSED) {
    const IkeFragmentStep step =
        g_codec.takeFragment != nullptr ? g_codec.takeFragment(*exchange, *this, *cipher) : IkeFragmentStep::WALK;
    fragment = step == IkeFragmentStep::HELD;
    failed = step == IkeFragmentStep::FAILED;
    if (!failed && exchange->completed()) fragment = true;
  }
  if (!failed && !fragment && !exchange->completed() && state() < IKE_MSG_STATE_PARSED) {
    const uint32_t n = length();
    const uint32_t declared = wire::load_be32(header() + 24);
    const uint32_t chain = std::min(n - headerOffset_, declared) - IKE_HEADER_LENGTH;
    if (!parsePayloadChain(header()[16], header() + IKE_HEADER_LENGTH, chain, IKE_CHAIN_EXECUTE, sa)) {
      const std::string printed = text.text;
      logInvalid(engine, MSG_RCVD_INVALID, sa->logLevel(), printed);
      failed = true;
    }
  }
  if (cipher != nullptr && !failed && !fragment && !exchange->completed() && state() != IKE_MSG_STATE_PROTECTED) {
    if (g_codec.openProtected != nullptr && !g_codec.openProtected(*exchange, *this, *cipher) && hasError())
      failed = true;
  }
  if (!failed && !fragment && !exchange->completed()) {
    // Every Vendor ID of the message is known now (the outer ones from the header check, the protected ones from
    // the opened SK payload): the exchange learns what the peer runs before its payloads are processed.
    exchange->takeFeatures(*this);
    exchange->processPayloads(*this);
    if (hasError()) failed = true;
  }
  if (failed) {
    sa->countInvalid();
    if (!exchange->invalidMessage(*this)) ended = true;
  }
  if (!ended) {
    switch (state()) {
      case IKE_MSG_STATE_RESTART:
        exchange->markStarted();
        exchange->restartTable();
        sa->onHandlerDone(exchange);
        return;
      case IKE_MSG_STATE_IGNORE:
        exchange->flags = (exchange->flags & ~IKE_XCHG_STAGE_MASK) | stage_before;
        if (taughtPeerSpi && (exchange->kind() == 8 || exchange->kind() == 6)) ike_engine_set_peer_spi(engine, sa, 0);
        sa->onHandlerDone(exchange);
        return;
      default:
        if (!exchange->completed()) {
          exchange->tablePosition = position_before;
          exchange->step(this, 0);
        }
        break;
    }
  }
  if (exchange->started() && !exchange->completed()) {
    exchange->messageProcessed(*this);
    if (!hasError()) exchange->keepMessage(*this);
  }
  sa->onHandlerDone(exchange);
}
