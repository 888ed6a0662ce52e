// CREATE_CHILD_SA rules that need no exchange object: the nonce order that resolves simultaneous rekeys
// (RFC 7296 section 2.8.1), the responder's refusals while another operation runs, the checks of received
// CHILD_SA_NOT_FOUND, INVALID_KE_PAYLOAD and STATE_NOT_FOUND answers, and the counters the exchanges raise.
#pragma once

#include <ike/ike_engine.h>
#include <ike/notify_names.h>
#include <ikev2/ike2_engine_slots.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// Purposes of a CREATE_CHILD_SA exchange.
inline constexpr uint8_t IKE2_PURPOSE_REKEY_IKE_SA = 4;
inline constexpr uint8_t IKE2_PURPOSE_CREATE_CHILD_SA = 5;
inline constexpr uint8_t IKE2_PURPOSE_REKEY_CHILD_SA = 6;

// IKE SA phases the refusals look at.
inline constexpr uint8_t IKE2_PHASE_DELETING = 0x20;
inline constexpr uint8_t IKE2_PHASE_REKEYING = 192;

// Protocol ids of RFC 7296.
inline constexpr uint8_t IKE2_PROTO_IKE = 1;
inline constexpr uint8_t IKE2_PROTO_AH = 2;
inline constexpr uint8_t IKE2_PROTO_ESP = 3;

// The phase of an IKE SA state: the high nibble, except for the states from 0xF1 on, which stand for themselves.
uint8_t ike2_state_phase(uint8_t state);

// Orders two nonces: byte by byte over the shorter length, and on an equal prefix the shorter one first.
// Negative, 0 or positive.
int ike2_nonce_compare(std::span<const uint8_t> a, std::span<const uint8_t> b);

struct Ike2NoncePair {
  std::span<const uint8_t> ni;
  std::span<const uint8_t> nr;
};

// The lower nonce of a pair; at equal order Nr.
std::span<const uint8_t> ike2_lowest_nonce(const Ike2NoncePair& pair);

// True when this exchange holds the lowest of the four nonces, so that its SAs are the redundant ones (the peer
// won). The other exchange (the one that finished first and handed its nonces over) wins a tie.
[[nodiscard]] bool ike2_own_nonce_lowest(const Ike2NoncePair& own, const Ike2NoncePair& other);

// The text of a resolved collision, logged after "Previously detected collision resolved: ".
const char* ike2_collision_text(uint8_t purpose, bool own_lowest, bool own_ake_pending, bool other_ake_pending);

// Counts one resolved or abandoned collision of the purpose on the engine.
void ike2_count_collision(IkeEngine& engine, uint8_t purpose);

// Status of an outbound SA in the SA database, as the refusals read it.
enum class Ike2OutSaStatus : uint8_t { None, Active, Rekeyed };

// One protocol's REKEY_SA of a request, with what this side knows of the SA it names.
struct Ike2RekeyTarget {
  bool present = false;  // the request names an SA of this protocol
  uint32_t outSpi = 0;   // the REKEY_SA SPI: our outbound SPI
  Ike2OutSaStatus status = Ike2OutSaStatus::None;
  bool erroneous = false;     // its Child SA record lost a collision
  bool beingDeleted = false;  // one of our delete exchanges is removing it
};

struct Ike2RefusalInput {
  uint8_t purpose = 0;
  Ike2RekeyTarget ah;
  Ike2RekeyTarget esp;
  uint8_t ikePhase = 0;
  bool concernsChild = false;
  bool childExchangeRunning = false;  // an own exchange creating, rekeying or deleting IPsec SAs
  bool newIkeSaMade = true;           // purpose 4: the successor IKE SA exists
  bool akePending = false;            // the chosen proposal has an additional key exchange to run
  size_t akeInProgress = 0;           // sequences in the IKE SA's additional-key-exchange map
  uint32_t responderWindowSlots = 1;
};

struct Ike2Refusal {
  int rule = 0;         // 1..9, 0: no refusal
  uint16_t notify = 0;  // CHILD_SA_NOT_FOUND or TEMPORARY_FAILURE
  std::string report;
  // CHILD_SA_NOT_FOUND: one notification per named SA; those of rules 2 and 3 are deleted (outbound, reason 0).
  struct Spi {
    uint8_t protocol;
    uint32_t spi;
    bool deleteOutbound;
  };
  std::vector<Spi> spis;
};

// The responder's refusal of a CREATE_CHILD_SA request, checked in rule order.
Ike2Refusal ike2_child_refusal(const Ike2RefusalInput& in);

// A received CHILD_SA_NOT_FOUND: message error (154 unknown protocol, 144 SPI size unlike the data, 148 SPI 0),
// ignored (IKE), or the protocol and SPI it names.
struct Ike2NotFound {
  uint32_t error = 0;
  bool ignore = false;
  uint8_t protocol = 0;
  uint32_t spi = 0;
};
Ike2NotFound ike2_read_child_sa_not_found(uint8_t protocol, uint8_t spi_size, std::span<const uint8_t> spi);

// Whether a received CHILD_SA_NOT_FOUND may delete the SA pair it names: only the pair this exchange asked to rekey
// (its inbound SPI of that protocol). Inbound SPIs are not scoped by peer, so any other name is only logged.
[[nodiscard]] bool ike2_not_found_is_ours(const Ike2NotFound& n, uint32_t requested_ah_in, uint32_t requested_esp_in);

// A request met INVALID_KE_PAYLOAD or STATE_NOT_FOUND: true (count raised) while it may run again, at most three
// times in any mix; false once the count is at 3.
[[nodiscard]] bool ike2_take_rerun(uint16_t& retry_count);
inline constexpr uint32_t IKE2_STATUS_KE_GUESS_FAILED = 112;
inline constexpr uint32_t IKE2_STATUS_MESHED = 78;
inline constexpr uint32_t IKE2_STATUS_PEER_FATAL = 86;

// Whether another sequence of additional key exchanges may start beside those in progress.
[[nodiscard]] bool ike2_ake_slot_free(size_t in_progress, uint32_t responder_window_slots);

// The purpose text of the follow-up failure report.
const char* ike2_purpose_text(uint8_t purpose);

// The decision of the exchange that finishes second of two linked ones, holding the other's nonces.
struct Ike2CollisionInput {
  uint8_t purpose = 0;
  bool responder = false;  // this exchange answers the peer's request
  Ike2NoncePair own;
  Ike2NoncePair other;
  bool ownAkePending = false;
  bool otherAkePending = false;
};

struct Ike2CollisionPlan {
  bool ownLowest = false;  // this exchange created the redundant SA(s): the peer won
  const char* text = "";   // after "Previously detected collision resolved: "
  // Purpose 6, no follow-ups: the new pair of the exchange with the lowest nonce is deleted (reason 12) by the side
  // that started it. An initiator deletes its own new inbound SPIs when it holds that nonce; a responder deletes
  // those handed over by this side's own rekey when the other exchange holds it.
  bool deleteNewChildSas = false;
  bool deleteHandedOverSpis = false;
  // Purpose 4: this exchange's new IKE SA goes (dying when follow-ups were pending, else state 244), and with
  // no follow-ups the request ends "Erroneous SA" (38) and the exchange takes the other's new IKE SA.
  bool dropOwnNewIkeSa = false;
  bool ownNewIkeSaErroneous = false;
  bool takeOtherNewIkeSa = false;
  // Purpose 4, peer lost, no follow-ups: the other exchange's new IKE SA goes to state 244 after 5 seconds.
  bool otherNewIkeSaErroneous = false;
  // This exchange waits no longer: it takes no further part (collision hold).
  bool hold = false;
  // The other exchange's follow-ups: cancelled (106, entry removed) when it lost; when it won, this exchange's
  // request completes without result, the other loses its hold mark, and this exchange ends here.
  bool cancelOther = false;
  bool yieldToOther = false;
};
inline constexpr uint32_t IKE2_STATUS_ERRONEOUS_SA = 38;
inline constexpr uint32_t IKE2_DELETE_REASON_COLLISION = 12;
inline constexpr uint32_t IKE2_COLLISION_LOSER_STATE = 244;

Ike2CollisionPlan ike2_plan_collision(const Ike2CollisionInput& in);

// The initiator's intake of the CHILD_SA_NOT_FOUND notifications of a rekey response. Each one that names the
// request's own inbound SPI of its protocol has its SA pair deleted through `delete_pair` (inbound SPI; the
// outbound SPI of the pair, 0 when there was none) and goes into the report; any other is only logged.
struct Ike2NotFoundIntake {
  std::string report;
  std::vector<std::string> ignored;  // log lines of notifications naming other SAs
  size_t deleted = 0;
};
template <typename DeletePair>
Ike2NotFoundIntake ike2_not_found_intake(std::span<const Ike2NotFound> received, uint32_t requested_ah_in,
                                         uint32_t requested_esp_in, DeletePair&& delete_pair);

// The report line of one deleted pair, and the log line of an ignored notification.
std::string ike2_not_found_line(uint8_t protocol, uint32_t in_spi, uint32_t out_spi);
std::string ike2_not_found_ignored(uint8_t protocol, uint32_t spi);

template <typename DeletePair>
Ike2NotFoundIntake ike2_not_found_intake(std::span<const Ike2NotFound> received, uint32_t requested_ah_in,
                                         uint32_t requested_esp_in, DeletePair&& delete_pair) {
  Ike2NotFoundIntake intake;
  intake.report = "Peer reported IPsec SA(s) to be rekeyed no longer exist(s), SA(s) deleted:";
  for (const Ike2NotFound& n : received) {
    if (n.error != 0 || n.ignore) continue;
    if (!ike2_not_found_is_ours(n, requested_ah_in, requested_esp_in)) {
      intake.ignored.push_back(ike2_not_found_ignored(n.protocol, n.spi));
      continue;
    }
    const uint32_t out = delete_pair(n.protocol, n.spi);
    intake.report += ike2_not_found_line(n.protocol, n.spi, out);
    ++intake.deleted;
  }
  return intake;
}

// One of this side's running initiator exchanges, as the responder's collision detection sees it.
struct Ike2OwnExchange {
  uint32_t kindBits = 0;  // request kind bit: 128 IKE SA rekey, 1024 IPsec SA rekey
  uint32_t ahIn = 0;      // the inbound SPIs its rekey request names
  uint32_t espIn = 0;
  bool linked = false;
};
inline constexpr uint32_t IKE2_KIND_BIT_REKEY_IKE = 128;
inline constexpr uint32_t IKE2_KIND_BIT_REKEY_IPSEC = 1024;

// The responder's detection of a simultaneous rekey after its response is built: the index of the own exchange to
// link with, or -1. Purpose 4 needs the IKE SA in phase 192 (its own rekey running); purpose 6 links the first own
// IPsec SA rekey whose inbound SPI pairs (`out_of`: the SA database's outbound SPI of an inbound one, 0 when none)
// with the peer's REKEY_SA SPI of the same protocol. The text goes after "Collision detected: ".
template <typename OutOf>
int ike2_detect_collision(uint8_t purpose, uint8_t ike_phase, std::span<const Ike2OwnExchange> own, uint32_t rekey_ah,
                          uint32_t rekey_esp, OutOf&& out_of, const char** text) {
  if (purpose == IKE2_PURPOSE_REKEY_IKE_SA) {
    if (ike_phase != IKE2_PHASE_REKEYING) return -1;
    for (size_t i = 0; i < own.size(); ++i) {
      if ((own[i].kindBits & IKE2_KIND_BIT_REKEY_IKE) == 0) continue;
      *text = "simultaneous IKE SA rekeying";
      return static_cast<int>(i);
    }
    return -1;
  }
  if (purpose != IKE2_PURPOSE_REKEY_CHILD_SA) return -1;
  for (size_t i = 0; i < own.size(); ++i) {
    const Ike2OwnExchange& e = own[i];
    if ((e.kindBits & IKE2_KIND_BIT_REKEY_IPSEC) == 0 || e.linked) continue;
    const bool ah = rekey_ah != 0 && e.ahIn != 0 && out_of(IKE2_PROTO_AH, e.ahIn) == rekey_ah;
    const bool esp = rekey_esp != 0 && e.espIn != 0 && out_of(IKE2_PROTO_ESP, e.espIn) == rekey_esp;
    if (!ah && !esp) continue;
    *text = "simultaneous IPsec SA(s) rekeying";
    return static_cast<int>(i);
  }
  return -1;
}

// What an unsuccessful CREATE_CHILD_SA initiator does with its request when it goes.
enum class Ike2FailAction : uint8_t {
  NONE,        // the request ends with the exchange's status
  RETRY,       // handed back to the IKE SA (state 224 for an IKE SA rekey), to run again
  DIE_MESHED,  // IKE SA dying, reason 78 "IKE state got too meshed"
  DIE_FATAL,   // IKE SA dying, reason 86 "Peer reported fatal error"
};
struct Ike2FailInput {
  uint8_t purpose = 0;
  bool midSync = false;           // status 107 (message-ID synchronisation), purpose 4
  bool temporaryFailure = false;  // TEMPORARY_FAILURE received
  bool retryAllowed = false;      // the IKE SA's start-retry scheduler armed a retry
  bool waitingFollowUps = false;
  bool stateNotFound = false;  // STATE_NOT_FOUND received while waiting for follow-ups
};
// Decides, raising the request's retry count when a STATE_NOT_FOUND rerun is taken.
Ike2FailAction ike2_failed_initiator(const Ike2FailInput& in, uint16_t& retry_count);
