// Session resumption tickets (RFC 5723) as this client keeps them: the gateway's opaque ticket together with what
// rebuilds our side of the IKE SA, in an encrypted record of our own format, one file per SA kind and gateway,
// used once.
//
// Record: version 1, IKE version 2, expiry (4), provider algorithm (4), encryption, integrity and PRF ids (4 each),
// key id (8), IV, then encrypted: creation time, key-exchange method, seven additional methods, the two per-role
// words, the SA's absolute expiry, a reserved byte, four fields (local identity, peer identity, SK_d, the gateway's
// ticket), padding, and the ICV over everything. A field is length, type, data; length and type take one byte
// below 128 and two (top bit set) otherwise.
#pragma once

#include <ike/notify_names.h>
#include <ike/tickets.h>
#include <ikev2_mob/export.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

inline constexpr uint32_t IKE2_TICKET_HEADER = 30;
inline constexpr uint32_t IKE2_TICKET_FIXED_PLAIN = 49;
inline constexpr uint32_t IKE2_TICKET_FIELD_MAX = 0x7FFF;
inline constexpr uint32_t IKE2_TICKET_BAD_LENGTH = 0x900010;

// Load codes; 0 is success.
enum Ike2TicketLoad : uint32_t {
  IKE2_TICKET_OK = 0,
  IKE2_TICKET_EXPIRED = 1,
  IKE2_TICKET_INVALID_LENGTH = 2,
  IKE2_TICKET_INVALID_VERSION = 3,
  IKE2_TICKET_INVALID_IKE_VERSION = 4,
  IKE2_TICKET_MALFORMED = 5,
  IKE2_TICKET_ICV_FAILED = 6,
  IKE2_TICKET_NO_RESUMPTION_KEY = 7,
  IKE2_TICKET_NO_KEYS = 8,
  IKE2_TICKET_DECRYPT_ERROR = 9,
  IKE2_TICKET_PROVIDER_ERROR = 10,
  IKE2_TICKET_NOT_ACCEPTED = 11,
  IKE2_TICKET_OTHER_RULE = 12,
};
IKEV2_MOB_API const char* ike2_ticket_load_text(uint32_t code);

// Build failures.
enum class Ike2TicketBuild { Ok, NoSkd, NoKeys, NoResumptionKey, Internal };

struct Ike2TicketAlgs {
  uint32_t provider = 0;
  uint32_t encryption = 0;
  uint32_t integrity = 0;  // 0 for a combined-mode cipher
  uint32_t prf = 0;
};

struct Ike2TicketRecord {
  uint32_t expiry = 0;  // creation plus the gateway's lifetime, engine seconds
  Ike2TicketAlgs algs;
  std::array<uint8_t, 8> keyId{};  // the IKE SA's local SPI
  uint32_t created = 0;
  uint32_t keyExchange = 0;
  std::array<uint32_t, 7> additional{};
  std::array<uint32_t, 2> roleWords{};
  uint32_t saExpiry = 0;
  uint8_t reserved = 0;
  uint8_t localIdType = 0;
  std::vector<uint8_t> localId;
  uint8_t peerIdType = 0;
  std::vector<uint8_t> peerId;
  std::vector<uint8_t> skd;
  std::vector<uint8_t> ticket;  // the gateway's opaque ticket
};

// The protection of one record, with keys derived from the resumption key over the key id.
class Ike2TicketCipher {
public:
  virtual ~Ike2TicketCipher() = default;
  virtual uint32_t ivLength() const = 0;
  virtual uint32_t icvLength() const = 0;
  virtual uint32_t blockSize() const = 0;
  // 0, IKE2_TICKET_NO_RESUMPTION_KEY or IKE2_TICKET_NO_KEYS; building selects the outbound keys.
  virtual uint32_t deriveKeys(const std::array<uint8_t, 8>& key_id, bool building) = 0;
  // record[0, length + ICV) with the IV at iv_offset; the bytes before it are authenticated only. 0 on success;
  // unprotect answers -1 when the ICV does not match.
  virtual int32_t protect(uint8_t* record, uint32_t iv_offset, uint32_t length) = 0;
  virtual int32_t unprotect(uint8_t* record, uint32_t iv_offset, uint32_t length) = 0;
};
// Opens the cipher for a record's algorithms; null when the provider cannot be opened.
using Ike2TicketCipherFactory = std::function<std::unique_ptr<Ike2TicketCipher>(const Ike2TicketAlgs&)>;

// Field header: one byte per value below 128, else two bytes with the top bit set.
IKEV2_MOB_API bool ike2_ticket_put_field(std::vector<uint8_t>& out, uint32_t type, const uint8_t* data, size_t length);
// Reads a field at `pos` (advanced) inside [0, end); false when it does not fit.
IKEV2_MOB_API bool ike2_ticket_get_field(const uint8_t* data, size_t end, size_t& pos, uint32_t& type,
                                         const uint8_t*& field, size_t& length);
// The pad length p: block size minus (plaintext length modulo block size) minus 1; 0 for a block size of 1.
IKEV2_MOB_API uint32_t ike2_ticket_pad_length(size_t plaintext, uint32_t block_size);

// Builds the encrypted record; `reason` gets the failure text.
IKEV2_MOB_API Ike2TicketBuild ike2_ticket_build(const Ike2TicketRecord& record, Ike2TicketCipher& cipher,
                                                std::vector<uint8_t>& out, std::string* reason = nullptr);

// Checks, decrypts (in place) and parses a record: a load code.
IKEV2_MOB_API uint32_t ike2_ticket_parse(std::vector<uint8_t>& bytes, uint32_t now, const Ike2TicketCipherFactory& open,
                                         Ike2TicketRecord& out);

// The policy's verdict on a parsed record: 0, or 11 when no rule accepts it, 12 when the request's rule is not
// among those that do.
IKEV2_MOB_API uint32_t ike2_ticket_check_rules(const std::vector<uint32_t>& accepting, uint32_t rule);

// Files: saved through the IKE module's ticket helpers (state folder, 0600, crash-safe); reading deletes the file.
IKEV2_MOB_API bool ike2_ticket_store(const IkeTicketFolder& folder, uint32_t peer, uint8_t sa_kind,
                                     const std::vector<uint8_t>& record);
// Nothing happens (the file stays) unless RESUMPTION_ENABLED is on; then the file is read, deleted and parsed.
IKEV2_MOB_API uint32_t ike2_ticket_take(const IkeTicketFolder& folder, uint32_t peer, uint8_t sa_kind, uint32_t now,
                                        const Ike2TicketCipherFactory& open, Ike2TicketRecord& out,
                                        bool* found = nullptr);

// The ticket state of an exchange and the handling of a received ticket notification.
struct Ike2TicketExchangeState {
  bool asked = false;               // this exchange sent TICKET_REQUEST
  uint16_t state = 0;               // 0 or the last ticket notify type handled
  const uint8_t* ticket = nullptr;  // TICKET_LT_OPAQUE data: lifetime (4), then the ticket
  size_t ticketLength = 0;
};
// `handler` is the type the handler was registered for; `payload` is the whole Notify payload. Returns the
// handler's continue value; `error` gets 0x900010 for a malformed ticket notification (unless already set).
IKEV2_MOB_API bool ike2_take_ticket_notify(uint16_t handler, bool resumption_feature, const uint8_t* payload,
                                           size_t length, Ike2TicketExchangeState& state, uint32_t& error);
