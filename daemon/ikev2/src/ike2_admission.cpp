// Admission of messages for unknown IKE SAs.
#include <wire/bytes.h>
#include <ikev2/payloads/ike2_wire_types.h>
#include <ikev2/ike2_admission.h>

#include <ikev2/payloads/ike2_notify.h>
#include <ikev2/payloads/ike2_puzzle.h>
#include <ike/in_message.h>
#include <ike/notify_names.h>
#include <logsink/network_limit.h>

#include <atomic>
#include <cstring>

namespace {

constexpr uint8_t kFlagInitiator = 0x08;
constexpr uint8_t kFlagResponse = 0x20;

// Message errors of this admission (with the notification they ask for).
constexpr uint32_t kErrIke2Off = 131;
constexpr uint32_t kErrZeroInitiatorSpi = 132;
constexpr uint32_t kErrMessageId = 136;
constexpr uint32_t kErrExchangeType = 138;
constexpr uint32_t kErrResponseFlag = 142;
constexpr uint32_t kNotifyInvalidMessageId = 9;

// The first Notify payload of a type in the unprotected chain (a broken chain ends the search).
const uint8_t* find_notify(const IkeInMessage& message, uint32_t type, uint32_t& length) {
  const uint32_t offset = message.headerOffset();
  if (message.length() < offset + IKE_HEADER_LENGTH) return nullptr;
  const uint8_t* header = message.bytes() + offset;
  uint32_t declared = wire::load_be32(header + 24);
  if (declared > message.length() - offset) declared = message.length() - offset;
  uint8_t next = header[16];
  uint32_t at = IKE_HEADER_LENGTH;
  for (uint32_t count = 0; next != 0 && count < IKE_MAX_PAYLOADS; ++count) {
    if (declared < at + 4) return nullptr;
    const uint32_t size = wire::load_be16(header + at + 2);
    if (size < 4 || size > declared - at) return nullptr;
    if (next == IKE2_PAYLOAD_NOTIFY && size >= 8 && wire::load_be16(header + at + 6) == type) {
      length = size;
      return header + at;
    }
    next = header[at];
    at += size;
  }
  return nullptr;
}

}  // namespace

Ike2AdmissionHost::~Ike2AdmissionHost() = default;

bool Ike2AdmissionHost::ownProduct(IkeInMessage&) { return false; }

bool Ike2AdmissionHost::logEnabled() { return true; }

template <typename Text>
// Everything admission logs comes from messages nobody has authenticated yet: their records are limited.
void Ike2Admission::note(uint32_t id, Text text) {
  if (!host_.logEnabled()) return;
  using elog::network::record_kind_t;
  const record_kind_t kind =
      id == IKE2_LOG_UNPROTECTED_INFORMATIONAL ? record_kind_t::invalid_spi_notify : record_kind_t::malformed_ike;
  if (elog::network::admit(kind)) host_.log(id, text());
}

std::string Ike2Admission::describe(IkeInMessage& message) const {
  return std::string(message.summary) + " " + message.text.text;
}

IkeSa* Ike2Admission::refuse(IkeInMessage& message, const std::string& reason) {
  note(IKE2_LOG_RCVD_INVALID_NEW_SA, [&] {
    return "IKE\tRcvd invalid message requesting new IKE SA: " + describe(message) + "\\\n\tReason: " + reason;
  });
  return nullptr;
}

IkeSa* Ike2Admission::drop(IkeInMessage& message, const std::string& reason) {
  refuse(message, reason);
  host_.countIgnored();
  return nullptr;
}

std::vector<uint8_t> ike2_cookie_reply(Ike2CookieSecrets& secrets, IkeInMessage& message, uint32_t puzzle_state) {
  constexpr uint32_t kNotifyLength = 8 + IKE2_COOKIE_LENGTH;
  std::vector<uint8_t> reply(IKE_HEADER_LENGTH + kNotifyLength, 0);
  if (message.length() < message.headerOffset() + IKE_HEADER_LENGTH) return {};
  std::copy(message.header(), message.header() + IKE_HEADER_LENGTH, reply.begin());
  reply[16] = IKE2_PAYLOAD_NOTIFY;
  reply[19] = kFlagResponse;
  uint8_t* notify = reply.data() + IKE_HEADER_LENGTH;
  notify[3] = kNotifyLength;
  notify[6] = static_cast<uint8_t>(IKE2_N_COOKIE >> 8);
  notify[7] = static_cast<uint8_t>(IKE2_N_COOKIE & 0xFF);
  if (!ike2_make_cookie(secrets, message, notify + 8, puzzle_state)) return {};
  if (puzzle_state != 0) {
    const std::vector<uint8_t> data = ike2_puzzle_notify_data(puzzle_state);
    notify[0] = IKE2_PAYLOAD_NOTIFY;
    const size_t length = 8 + data.size();
    // Appended rather than written after a resize, which g++ -O3 takes for an overflow.
    const uint8_t head[8] = {0,
                             0,
                             0,
                             static_cast<uint8_t>(length),
                             0,
                             0,
                             static_cast<uint8_t>(IKE2_N_PUZZLE >> 8),
                             static_cast<uint8_t>(IKE2_N_PUZZLE & 0xFF)};
    reply.insert(reply.end(), head, head + 8);
    reply.insert(reply.end(), data.begin(), data.end());
  }
  const uint32_t total = static_cast<uint32_t>(reply.size());
  reply[24] = static_cast<uint8_t>(total >> 24);
  reply[25] = static_cast<uint8_t>(total >> 16);
  reply[26] = static_cast<uint8_t>(total >> 8);
  reply[27] = static_cast<uint8_t>(total);
  return reply;
}

IkeSa* Ike2Admission::demand(IkeInMessage& message, uint32_t puzzle_state, bool had_cookie) {
  const Ike2AdmissionHost::Settings settings = host_.settings();
  if (puzzle_state == 0) {
    const uint8_t* sa_payload = nullptr;
    uint32_t sa_length = 0;
    if (!ike2_outer_payload(message, 33, sa_payload, sa_length)) sa_payload = nullptr;
    bool private_prf = false;
    const uint8_t difficulty =
        static_cast<uint8_t>(settings.puzzlesDifficulty > 255 ? 255 : settings.puzzlesDifficulty);
    if (ike2_puzzle_choose(settings.puzzlesPolicy, difficulty, sa_payload, sa_length, host_.ownProduct(message),
                           puzzle_state, private_prf) != 0) {
      return drop(message, "Failed to give PUZZLE, no suitable PRF found");
    }
  }
  const std::vector<uint8_t> reply = ike2_cookie_reply(secrets_, message, puzzle_state);
  if (reply.empty()) return drop(message, "Failed to request COOKIE (internal error)");
  const char* reason = puzzle_state != 0 ? (had_cookie ? "message contains invalid or stale COOKIE, give new PUZZLE"
                                                       : "message contains no COOKIE, give PUZZLE")
                                         : (had_cookie ? "message contains invalid or stale COOKIE, request new COOKIE"
                                                       : "message contains no COOKIE, request COOKIE");
  note(IKE2_LOG_COOKIE_DEMANDED, [&] {
    return "IKE\tIgnored message requesting new IKE SA: " + describe(message) +
           "\\\n\tReason: too many unacknowledged IKE SA requests (" + std::to_string(host_.halfOpenCount()) +
           "): " + reason;
  });
  if (host_.send(message, reply.data(), static_cast<uint32_t>(reply.size()))) {
    note(IKE2_LOG_SENT, [&] {
      return "IKE\tSent message: " + std::string(message.summary) + " N(COOKIE)" +
             (puzzle_state != 0 ? " N(PUZZLE)" : "");
    });
  }
  host_.countCookieReply();
  return nullptr;
}

void Ike2Admission::unprotectedInformational(IkeInMessage& message) {
  uint32_t length = 0;
  const uint8_t* notify = find_notify(message, IKE2_N_INVALID_SPI, length);
  if (notify == nullptr) return;
  if (!host_.checkPayloadChain(message) || ike2_check_notify_payload(notify, length) != 0) {
    refuse(message, message.hasError() ? ike_message_error_text(message.errorCode()) : "Message malformed");
    return;
  }
  if (length != 12) {
    message.setError(IKE_MSG_BAD_PAYLOAD_LENGTH, IKE_NOTIFY_MALFORMED);
    refuse(message, "Message malformed");
    return;
  }
  note(IKE2_LOG_UNPROTECTED_INFORMATIONAL,
       [&] { return "IKE\tReceived unprotected Informaional Message: " + describe(message); });
  // The data is the SPI as the ESP header carried it, which is how the SA tables hold it.
  uint32_t spi;
  std::memcpy(&spi, notify + 8, 4);
  host_.checkLivenessOfSpi(message, spi);
}

IkeSa* Ike2Admission::accept(IkeInMessage& message) {
  if (message.length() < message.headerOffset() + IKE_HEADER_LENGTH) return nullptr;
  const bool initiator = (message.headerFlags() & kFlagInitiator) != 0;
  const uint64_t local_spi = initiator ? message.responderSpi() : message.initiatorSpi();
  const uint64_t peer_spi = initiator ? message.initiatorSpi() : message.responderSpi();
  IkeSa* found = nullptr;
  switch (host_.findBeingCreated(message, local_spi, peer_spi, found)) {
    case Ike2AdmissionHost::Pending::Found:
      return found;
    case Ike2AdmissionHost::Pending::Consumed:
      return nullptr;
    case Ike2AdmissionHost::Pending::Outside:
      note(IKE2_LOG_RCVD_OUTSIDE_SA,
           [&] { return "IKE\tRcvd message outside any existing IKE SA: " + describe(message); });
      return nullptr;
    case Ike2AdmissionHost::Pending::None:
      break;
  }

  const Ike2AdmissionHost::Settings settings = host_.settings();
  IkeLogText scratch;
  auto log_invalid = [&]() {
    note(IKE2_LOG_RCVD_INVALID, [&] {
      return "IKE\tRcvd invalid message: " + describe(message) + "\\\n\tReason: " + message.errorText(scratch);
    });
  };
  if (!settings.ike2Enabled) {
    message.setError(kErrIke2Off, IKE_NOTIFY_INVALID_MAJOR_VERSION);
    log_invalid();
    return nullptr;
  }
  if (message.exchangeType() == IKE2_TYPE_INFORMATIONAL && message.headerFlags() == kFlagInitiator) {
    uint32_t length = 0;
    if (find_notify(message, IKE2_N_INVALID_SPI, length) != nullptr) {
      unprotectedInformational(message);
      return nullptr;
    }
  }
  if (settings.client) {
    note(IKE2_LOG_IGNORED_NEW_SA, [&] {
      return "IKE\tIgnored message requesting new IKE SA: " + describe(message) + "\\\n\tReason: Client mode is on";
    });
    return nullptr;
  }
  if (!host_.accepting(message)) return nullptr;
  if (message.initiatorSpi() == 0) {
    message.setError(kErrZeroInitiatorSpi, IKE_NOTIFY_INVALID_IKE_SPI);
    log_invalid();
    return nullptr;
  }
  if (message.responderSpi() != 0) {
    note(IKE2_LOG_RCVD_OUTSIDE_SA,
         [&] { return "IKE\tRcvd message outside any existing IKE SA: " + describe(message); });
    if (!message.isResponse()) host_.sendUnprotectedError(message, IKE_NOTIFY_INVALID_IKE_SPI, 0);
    return nullptr;
  }
  if (message.messageId() != 0) {
    message.setError(kErrMessageId, kNotifyInvalidMessageId);
    return refuse(message, message.errorText(scratch));
  }

  const bool sa_init = message.exchangeType() == IKE2_TYPE_SA_INIT;
  if (!sa_init) {
    message.setError(kErrExchangeType, 0);
    const uint32_t half_open = host_.halfOpenCount();
    if (half_open >= settings.maxHalfOpen) {
      note(IKE2_LOG_TOO_MANY_HALF_OPEN, [&] {
        return "IKE\tIgnored message requesting new IKE SA: " + describe(message) +
               "\\\n\tReason: too many unacknowledged IKE SA requests (" + std::to_string(half_open) + ")";
      });
      host_.countIgnored();
      return nullptr;
    }
    return host_.createResponderSa(message, IKE2_CLASS_ERROR_ONLY, 0);
  }

  if (!message.hasError()) {
    if (!host_.checkPayloadChain(message)) {
      log_invalid();
      if (message.errorCode() == IKE_MSG_UNKNOWN_CRITICAL && message.notification() == 1) {
        host_.sendUnprotectedError(message, IKE_NOTIFY_UNSUPPORTED_CRITICAL_PAYLOAD,
                                   static_cast<uint8_t>(message.detail()));
      }
      return nullptr;
    }
    if ((message.headerFlags() & 0x28) != kFlagInitiator) {
      message.setError(kErrResponseFlag, 0);
      return refuse(message, message.errorText(scratch));
    }
  }

  Ike2CookieInfo info;
  const uint32_t check = ike2_check_cookie(secrets_, message, info);
  switch (check) {
    case IKE2_COOKIE_VALID:
      message.setState(IKE2_MSG_COOKIE_VERIFIED);
      return host_.createResponderSa(message, IKE2_CLASS_SA_INIT, 0);
    case IKE2_COOKIE_ABSENT: {
      const uint8_t* nonce = nullptr;
      uint32_t nonce_length = 0;
      if (!ike2_outer_payload(message, IKE2_PAYLOAD_NONCE, nonce, nonce_length)) {
        message.setError(IKE_MSG_MISSING_PAYLOAD, IKE_NOTIFY_MALFORMED);
        return drop(message, "Message malformed");
      }
      if (host_.halfOpenCount() < settings.maxHalfOpen) {
        return host_.createResponderSa(message, IKE2_CLASS_SA_INIT, 0);
      }
      return demand(message, 0, false);
    }
    case IKE2_COOKIE_STALE:
      return demand(message, 0, true);
    case IKE2_COOKIE_BAD_LENGTH:
      return drop(message, "Message contains malformed COOKIE");
    case IKE2_COOKIE_MALFORMED:
      return drop(message, "Message malformed");
    case IKE2_COOKIE_INTERNAL:
      return drop(message, "Cannot verify returned COOKIE (internal error)");
    default:
      break;
  }

  uint32_t word = check;
  const uint8_t* ps = nullptr;
  uint32_t ps_length = 0;
  if (!ike2_outer_payload(message, IKE2_PAYLOAD_PS, ps, ps_length)) ps = nullptr;
  std::string reason;
  switch (ike2_puzzle_verify_init(word, ps, ps_length, info.data, info.length, host_.ownProduct(message), reason)) {
    case IKE2_PUZZLE_SOLVED:
      message.setState(IKE2_MSG_PUZZLE_SOLVED);
      return host_.createResponderSa(message, IKE2_CLASS_SA_INIT, word);
    case IKE2_PUZZLE_AGAIN:
      return demand(message, word, true);
    case IKE2_PUZZLE_FAILED:
      note(IKE2_LOG_COOKIE_DEMANDED, [&] {
        return "IKE\tIgnored message requesting new IKE SA: " + describe(message) +
               "\\\n\tReason: too many unacknowledged IKE SA requests (" + std::to_string(host_.halfOpenCount()) +
               "): " + reason;
      });
      host_.countIgnored();
      return nullptr;
    case IKE2_PUZZLE_MALFORMED:
    default:
      return drop(message, reason);
  }
}
