// Admission of IKEv2 messages that no known IKE SA takes: a retransmission for an SA being set up, the
// unprotected INVALID_SPI hint, the checks of a request for a new responder SA, the stateless COOKIE and puzzle
// (RFC 8019) replies under the half-open limit, and the new SA itself. Nothing is kept for a request answered with
// a COOKIE or a puzzle.
#pragma once

#include <ikev2_admission/export.h>

#include <ikev2/ike2_cookie.h>
#include <ikev2/ike2_engine_slots.h>

#include <ike/ike_engine.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class IkeInMessage;
class IkeSa;

// Catalogue messages written here.
enum Ike2AdmissionLog : uint32_t {
  IKE2_LOG_RCVD_INVALID = 48,
  IKE2_LOG_RCVD_INVALID_NEW_SA = 50,
  IKE2_LOG_RCVD_OUTSIDE_SA = 51,
  IKE2_LOG_IGNORED_NEW_SA = 53,
  IKE2_LOG_TOO_MANY_HALF_OPEN = 55,
  IKE2_LOG_COOKIE_DEMANDED = 56,
  IKE2_LOG_UNPROTECTED_INFORMATIONAL = 58,
  IKE2_LOG_SENT = 61,
};

// Creating classes of a new responder SA.
inline constexpr uint32_t IKE2_CLASS_SA_INIT = 8;
inline constexpr uint32_t IKE2_CLASS_ERROR_ONLY = 0;

// Message processing states set on an admitted IKE_SA_INIT.
inline constexpr uint32_t IKE2_MSG_PUZZLE_SOLVED = 7;
inline constexpr uint32_t IKE2_MSG_COOKIE_VERIFIED = 8;

// What admission reads and asks of the engine, the settings and the transports.
class IKEV2_ADMISSION_API Ike2AdmissionHost {
public:
  virtual ~Ike2AdmissionHost();

  struct Settings {
    bool ike2Enabled = true;     // IKE2_STATUS not 0
    bool client = false;         // IKE_CLIENT
    uint32_t maxHalfOpen = 64;   // MAX_HALFOPEN
    uint32_t puzzlesPolicy = 0;  // PUZZLES_POLICY
    uint32_t puzzlesDifficulty = 16;
  };
  virtual Settings settings() = 0;

  // An SA being created with these SPIs (engine lookup for IKE_SA_INIT).
  enum class Pending {
    None,      // no such SA
    Consumed,  // the message was queued on it (or dropped there); nothing more to do
    Outside,   // it cannot take the message yet: log and drop
    Found,     // `sa` (referenced) goes on with the message
  };
  virtual Pending findBeingCreated(IkeInMessage& message, uint64_t local_spi, uint64_t peer_spi, IkeSa*& sa) = 0;
  // A liveness check of the IKE SA that owns an AH or ESP SPI of ours negotiated with the message's peer (`spi` as
  // the SA tables hold it: the notification's bytes in memory order).
  virtual void checkLivenessOfSpi(IkeInMessage& message, uint32_t spi) = 0;
  // Whether the engine takes new SAs (logs its own reason).
  [[nodiscard]] virtual bool accepting(IkeInMessage& message) = 0;
  // Responder SAs whose first answer is not acknowledged yet.
  virtual uint32_t halfOpenCount() = 0;
  // The walk of the unprotected payload chain; false leaves the error in the message status.
  [[nodiscard]] virtual bool checkPayloadChain(IkeInMessage& message) = 0;
  // An unprotected error notification under the engine's rate limit (payload type for type 1).
  [[nodiscard]] virtual bool sendUnprotectedError(IkeInMessage& message, uint32_t type, uint8_t payload_type) = 0;
  // A stateless reply (the IKE message without a marker) back from the message's local endpoint.
  [[nodiscard]] virtual bool send(IkeInMessage& message, const uint8_t* bytes, uint32_t length) = 0;
  // The new responder SA added to the engine, referenced; null when refused. `puzzle` is the state word of a solved
  // puzzle (0 for none).
  virtual IkeSa* createResponderSa(IkeInMessage& message, uint32_t creating_class, uint32_t puzzle) = 0;
  // Whether catalogue messages are written at all (the texts are not built otherwise), and one of them.
  [[nodiscard]] virtual bool logEnabled();
  virtual void log(uint32_t id, const std::string& text) = 0;
  virtual void countIgnored() = 0;
  virtual void countCookieReply() = 0;
  // The peer runs this system: private puzzle PRFs count.
  [[nodiscard]] virtual bool ownProduct(IkeInMessage& message);
};

class IKEV2_ADMISSION_API Ike2Admission {
public:
  Ike2Admission(Ike2AdmissionHost& host, Ike2CookieSecrets& secrets) : host_(host), secrets_(secrets) {}

  // The IKE SA that goes on with the message (referenced for the caller), or null when it was consumed here.
  IkeSa* accept(IkeInMessage& message);

private:
  // Writes the message built by `text` when logging is on.
  template <typename Text>
  void note(uint32_t id, Text text);
  // Message 50 with the reason; drop() also counts an ignored new-SA request.
  IkeSa* refuse(IkeInMessage& message, const std::string& reason);
  IkeSa* drop(IkeInMessage& message, const std::string& reason);
  IkeSa* demand(IkeInMessage& message, uint32_t puzzle_state, bool had_cookie);
  void unprotectedInformational(IkeInMessage& message);
  std::string describe(IkeInMessage& message) const;

  Ike2AdmissionHost& host_;
  Ike2CookieSecrets& secrets_;
};

// The stateless reply demanding a COOKIE, and a PUZZLE with a nonzero state: the request's header (SPIs and message
// ID kept) as a response, N(COOKIE) and N(PUZZLE). Empty when the cookie could not be made.
IKEV2_ADMISSION_API std::vector<uint8_t> ike2_cookie_reply(Ike2CookieSecrets& secrets, IkeInMessage& message,
                                                           uint32_t puzzle_state);

// The new responder SA for an admitted message (the version's SA class, not yet added to the engine): the message's
// header, its endpoints, the creating class and the state word of a solved puzzle. Null when out of memory.
using Ike2ResponderSaFactory = IkeSa* (*)(IkeEngine& engine, IkeInMessage& message, uint32_t creating_class,
                                          uint32_t puzzle);

// The host on the engine: its SA table and half-open count, the settings store, the transports, the SA database's
// owner of an ESP or AH SPI, the engine's log and rate limits. Without a factory no responder SA is made.
class IKEV2_ADMISSION_API Ike2EngineAdmissionHost : public Ike2AdmissionHost {
public:
  explicit Ike2EngineAdmissionHost(IkeEngine& engine, Ike2ResponderSaFactory factory = nullptr)
      : engine_(engine), factory_(factory) {}

  void setFactory(Ike2ResponderSaFactory factory) { factory_ = factory; }
  // The QCD tokens an INVALID_IKE_SPI answer carries (whole Notify payloads for the message's SPI pair, 0 bytes
  // when QCD is off); without it the answer carries none, nor does an answer to a message one of whose SPIs is an
  // SA's of this engine.
  using QcdTokens = uint32_t (*)(const uint8_t spi_i[8], const uint8_t spi_r[8], uint8_t* out, size_t capacity);
  void setQcdTokens(QcdTokens tokens) { qcdTokens_ = tokens; }

  Settings settings() override;
  Pending findBeingCreated(IkeInMessage& message, uint64_t local_spi, uint64_t peer_spi, IkeSa*& sa) override;
  void checkLivenessOfSpi(IkeInMessage& message, uint32_t spi) override;
  bool accepting(IkeInMessage& message) override;
  uint32_t halfOpenCount() override;
  bool checkPayloadChain(IkeInMessage& message) override;
  bool sendUnprotectedError(IkeInMessage& message, uint32_t type, uint8_t payload_type) override;
  bool send(IkeInMessage& message, const uint8_t* bytes, uint32_t length) override;
  IkeSa* createResponderSa(IkeInMessage& message, uint32_t creating_class, uint32_t puzzle) override;
  bool logEnabled() override;
  void log(uint32_t id, const std::string& text) override;
  void countIgnored() override;
  void countCookieReply() override;
  bool ownProduct(IkeInMessage& message) override;

  // New-SA requests ignored and COOKIE replies sent, as the engine's statistics record counts them.
  uint32_t ignoredRequests() const;
  uint32_t cookieReplies() const;

private:
  IkeEngine& engine_;
  Ike2ResponderSaFactory factory_;
  std::atomic<QcdTokens> qcdTokens_{nullptr};
};

// The engine's admission: its host and the secrets its COOKIEs are made and checked with.
struct IKEV2_ADMISSION_API Ike2EngineAdmission final : IkeEnginePart {
  static constexpr size_t kEngineSlot = IKE2_ENGINE_SLOT_ADMISSION;
  explicit Ike2EngineAdmission(IkeEngine& engine) : host(engine) {}
  Ike2EngineAdmissionHost host;
  Ike2CookieSecrets secrets;
};

// The engine's host; ike2_admission_use_ike2_sa gives it the Ike2Sa factory.
IKEV2_ADMISSION_API Ike2EngineAdmissionHost& ike2_engine_admission_host(IkeEngine& engine);

// The IKEv2 SA of a received message for the engine's receive path (IkeReceiveHooks::findSa): the live SA of its
// local SPI (the responder SPI of a request, the initiator SPI of a response), else what admission makes of it.
// Referenced, or null when the message was consumed.
IKEV2_ADMISSION_API IkeSa* ike2_find_sa_for_message(IkeEngine& engine, Ike2Admission& admission, IkeInMessage& message);
// The same on the engine that received the message and its admission (null for a message of no engine).
IKEV2_ADMISSION_API IkeSa* ike2_find_sa_for_message(IkeInMessage& message);
