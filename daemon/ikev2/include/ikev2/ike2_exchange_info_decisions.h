// The decisions of the INFORMATIONAL exchange: what a request of the engine makes it do, what a received request
// asks for (by its inner payloads), the responder's handling of Delete payloads with the simultaneous-delete rules,
// the peer's delete of the IKE SA while an own delete or rekey runs, SWITCH_TO_IP_ADDRESS and REDIRECT validity.
// The SA database is reached through Ike2InfoSadb, so that the same code runs against the real tables and doubles.
#pragma once

#include <ikev2/payloads/ike2_notify.h>
#include <ike/notify_names.h>
#include <ike/ike_event.h>
#include <ikev2/ike2_collisions.h>
#include <ikev2/ike2_exchange.h>
#include <ikev2/ike2_info_pmp.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Modes of an INFORMATIONAL exchange.
inline constexpr uint8_t IKE2_INFO_LIVENESS = 0;
inline constexpr uint8_t IKE2_INFO_ERROR = 1;
inline constexpr uint8_t IKE2_INFO_NOTIFY = 2;
inline constexpr uint8_t IKE2_INFO_DELETE = 3;
inline constexpr uint8_t IKE2_INFO_CONFIG = 4;
inline constexpr uint8_t IKE2_INFO_WINDOW = 16;
inline constexpr uint8_t IKE2_INFO_ADDRESS = 110;
inline constexpr uint8_t IKE2_INFO_REDIRECT = 120;
inline constexpr uint8_t IKE2_INFO_TICKET = 130;
inline constexpr uint8_t IKE2_INFO_SYNC = 150;

// Second flag word of the exchange.
inline constexpr uint32_t IKE2_INFO_F2_NATD = 0x08;
inline constexpr uint32_t IKE2_INFO_F2_QCD = 0x10;
inline constexpr uint32_t IKE2_INFO_F2_COOKIE2 = 0x20;
inline constexpr uint32_t IKE2_INFO_F2_SWITCH = 0x40;
// First flag word: an error notification was sent or received; an address announcement rather than an update.
inline constexpr uint32_t IKE2_INFO_F_ERROR = 0x20000;
inline constexpr uint32_t IKE2_INFO_F_ANNOUNCE = 0x800000;

// Notification types of this exchange.
// The private configuration attribute that turns a CFG_REQUEST into a liveness check.
inline constexpr uint16_t IKE2_CFG_ATTR_LIVENESS = 0x0FFF;

// Statuses and reasons.
inline constexpr uint32_t IKE2_INFO_STATUS_TIMEOUT = 104;
inline constexpr uint32_t IKE2_INFO_STATUS_PEER_ERROR = 105;
inline constexpr uint32_t IKE2_INFO_STATUS_CANCELLED = 108;
inline constexpr uint32_t IKE2_INFO_STATUS_INTERNAL = 98;
inline constexpr uint32_t IKE2_INFO_DETAIL_CFG_TYPE = 801;
inline constexpr uint32_t IKE2_INFO_REASON_PEER_DELETE = 41;
inline constexpr uint32_t IKE2_INFO_REASON_PEER_FATAL = 86;
inline constexpr uint32_t IKE2_INFO_REASON_REDIRECT = 90;
// Log message numbers.
inline constexpr uint32_t IKE2_INFO_LOG_COLLISION = 72;
inline constexpr uint32_t IKE2_INFO_LOG_PEER_AUTH_FAILED = 108;
inline constexpr uint32_t IKE2_INFO_LOG_TCP_FALLBACK = 138;

// The exchange purposes, with the engine's display names ("Unknown" outside 1..24).
const char* ike2_purpose_name(uint8_t purpose);

// What a request of the engine makes the initiator do.
struct Ike2InfoSetup {
  uint8_t mode = IKE2_INFO_LIVENESS;
  uint8_t purposeOverride = 0;
  bool deletesIkeSa = false;
  bool shortDeadline = false;
  uint32_t flags = 0;
  uint32_t flags2 = 0;
  uint8_t cfgType = 0;
  std::vector<uint16_t> errors;  // at most 4, no duplicates, oldest shifted out
  std::string reportStart;
};
// request_kind: the engine's request kind; error_code: a delete-IKE-SA request's error (1, 16, 24 become an error
// notification); sa_closing: the IKE SA is at state 247 or beyond; nat_in_force: NAT traversal with a NAT found.
// False for a request kind this exchange does not serve.
bool ike2_info_setup(uint32_t request_kind, uint32_t error_code, uint8_t cfg_type, bool sa_closing, bool nat_in_force,
                     bool tcp_switch_on, bool over_tcp, Ike2InfoSetup& out);
// Adds an error type to the list: no duplicates, at most four (the oldest goes); 16 stands for INVALID_SYNTAX.
void ike2_info_add_error(std::vector<uint16_t>& errors, uint16_t type);
// The purpose: the override when set, else by mode (and the second flag word in mode 0).
uint8_t ike2_info_purpose(uint8_t mode, uint8_t purpose_override, uint32_t flags, uint32_t flags2);

// What the IKE SA tells the decoder of a received request.
struct Ike2InfoContext {
  bool redirectNegotiated = false;
  uint32_t messageId = 0;
};
// A received INFORMATIONAL request, by its inner (decrypted) payloads.
struct Ike2InfoReceived {
  uint8_t mode = IKE2_INFO_LIVENESS;
  uint8_t purposeOverride = 0;
  bool deletesIkeSa = false;
  uint32_t flags2 = 0;
  std::vector<uint16_t> errors;
  std::vector<uint32_t> invalidSpis;  // INVALID_SPI data: SPIs of ours as the SA tables hold them
  Ike2DeleteLists deletes;
  uint8_t cfgType = 0;
  std::vector<uint16_t> cfgAttributes;
  std::vector<uint8_t> cookie2;
  std::vector<uint8_t> switchNotify;  // the SWITCH_TO_IP_ADDRESS notification's data
  // REDIRECT: the gateway identity's kind (3 IPv4, 5 FQDN) and bytes.
  uint8_t redirectKind = 0;
  std::vector<uint8_t> redirectIdentity;
  uint32_t windowSize = 0;
  bool updateAddresses = false;  // UPDATE_SA_ADDRESSES
  // ADDITIONAL_IP4_ADDRESS values (host order) in message order, as the peer sent them, and NO_ADDITIONAL_ADDRESSES.
  std::vector<uint32_t> addressList;
  bool noAdditionalAddresses = false;
  bool noNatsSeen = false;  // NO_NATS_ALLOWED, with its data
  std::vector<uint8_t> noNats;
  // Status notifications none of the above takes: their offsets in the inner payloads, for the engine's dispatcher.
  std::vector<uint32_t> otherNotifies;
};
// At most this many of them are kept from one message: a peer cannot flood the log with one message.
inline constexpr size_t IKE2_INFO_OTHER_NOTIFIES = 16;
// An SPI as the tables hold it (network order), printed as on the wire: eight lower-case hex digits.
std::string ike2_info_spi_text(uint32_t spi);
// Message errors of the decoder (0: the request is well-formed).
inline constexpr uint32_t IKE2_INFO_BAD_PAYLOAD = 7;      // INVALID_SYNTAX: a payload overran or was malformed
inline constexpr uint32_t IKE2_INFO_BAD_NOTIFY = 0x6001;  // an invalid COOKIE2, SWITCH_TO_IP_ADDRESS or REDIRECT
// Reads the inner payload chain (first payload type, bytes) of a request into `out`. A CFG_REQUEST with attribute
// 0x0FFF comes out as a liveness check; a REDIRECT without negotiated REDIRECT_SUPPORTED makes the message invalid.
uint32_t ike2_info_read_request(uint8_t first_payload, const uint8_t* inner, uint32_t length,
                                const Ike2InfoContext& context, Ike2InfoReceived& out);

// The SA database as the Delete handling sees it (protocol index 0 AH, 1 ESP; SPIs in network order, as the
// Delete payloads and the SA tables hold them).
class Ike2InfoSadb {
public:
  virtual ~Ike2InfoSadb() = default;
  // Deletes the outbound SA with the peer's SPI (with its inbound partner unless single); the own inbound SPI of
  // the pair, or 0 when there is none.
  virtual uint32_t deleteOutSa(uint32_t protocol_index, uint32_t peer_spi, bool single) = 0;
  // Deletes the own inbound SA; the paired outbound SPI of the peer, or 0.
  virtual uint32_t deleteInSa(uint32_t protocol_index, uint32_t own_spi) = 0;
};
// The IKE SA's own running IPsec-delete exchanges as the responder sees them.
class Ike2InfoOwnDeletes {
public:
  virtual ~Ike2InfoOwnDeletes() = default;
  virtual bool running() const = 0;
  // Whether one of them lists that own inbound SPI.
  virtual bool lists(uint32_t protocol_index, uint32_t own_spi) const = 0;
};

struct Ike2InfoDeleteOutcome {
  std::string report;
  Ike2DeleteLists response;       // the own SPIs the response carries (zero ones left out when built)
  std::vector<std::string> logs;  // "IKE\tCollision detected: ..." at most once
};
// The responder's handling of the peer's IPsec SA deletes.
Ike2InfoDeleteOutcome ike2_info_respond_delete(const Ike2DeleteLists& peer, Ike2InfoSadb& sadb,
                                               const Ike2InfoOwnDeletes& own);
// The initiator's handling of the response to its own IPsec delete: `request` are the own inbound SPIs,
// `response` the peer's; reason 2 (TimeExpired) forces outbound SAs the peer did not list.
std::string ike2_info_finish_delete(const Ike2DeleteLists& request, const Ike2DeleteLists& response, uint32_t reason,
                                    Ike2InfoSadb& sadb);

// A peer's delete of the IKE SA: what happens to an own delete or rekey of it that is running.
enum class Ike2InfoIkeDelete : uint8_t {
  PLAIN,          // nothing of ours runs: the IKE SA goes after the response
  CANCEL_DELETE,  // our own delete ends with 108, the peer does it
  CANCEL_REKEY,   // our own rekey ends with 108, the peer does it
};
Ike2InfoIkeDelete ike2_info_peer_deletes_ike_sa(uint8_t sa_phase, bool own_delete_running, bool own_rekey_running,
                                                std::string& log);

// SWITCH_TO_IP_ADDRESS: sent as 14 bytes (IPv4 address and port, network order).
std::vector<uint8_t> ike2_info_switch_data(const IkeEndpoint& local);
enum class Ike2InfoSwitch : uint8_t { APPLY, CHECK, STALE, INVALID };  // CHECK: moved once the address answers
// Received: data of 12-byte (address) or 14-byte (address and port) notifications; either way the peer keeps its
// current port. Applied only when the message ID is not older than next_accepted, which then becomes ID + 1.
Ike2InfoSwitch ike2_info_switch_received(const uint8_t* data, uint32_t length, uint32_t message_id,
                                         uint32_t& next_accepted, const IkeEndpoint& current_peer,
                                         IkeEndpoint& new_peer);

// REDIRECT of a gateway-initiated redirect (the whole Notify payload; no nonce follows the identity): false when the
// message is invalid: REDIRECT_SUPPORTED not negotiated towards this side, malformed data, or an IPv6 gateway, which
// this IPv4 transport cannot reach. Else the identity's kind (3 IPv4, 5 FQDN) and bytes.
[[nodiscard]] bool ike2_info_redirect_identity(bool negotiated, const uint8_t* payload, uint32_t length, uint8_t& kind,
                                               std::vector<uint8_t>& identity);
// A host name to its first nonzero IPv4 address (host order), 0 when nothing resolves; null: the system's, with its
// time limit.
using Ike2InfoResolver = std::function<uint32_t(const std::string& name)>;
// The gateway (host order) that identity names, a name resolved, and its text for the report; 0 and no text when
// nothing resolves.
uint32_t ike2_info_redirect_gateway(uint8_t kind, const std::vector<uint8_t>& identity, const Ike2InfoResolver& resolve,
                                    std::string& target);

// COOKIE2 of a return-routability check: the response must echo the sent cookie, same length and bytes.
[[nodiscard]] bool ike2_info_cookie2_echoed(const std::vector<uint8_t>& sent, bool received,
                                            const std::vector<uint8_t>& echoed);
// SET_WINDOW_SIZE: the size to announce when the setting exceeds the current window, else 0 (nothing to grow).
uint32_t ike2_info_window_to_announce(uint32_t setting, uint32_t current);
// The configuration type of a response in the policy-server session: 0 for CFG_REQUEST/CFG_SET transactions,
// else status 98 (detail 801) with the type as its detail.
uint32_t ike2_info_response_cfg_status(uint8_t cfg_type, uint32_t& detail);
// Received error notifications (mode 1): whether the IKE SA goes, with log 108 for AUTHENTICATION_FAILED.
[[nodiscard]] bool ike2_info_peer_errors(const std::vector<uint16_t>& errors, std::vector<std::string>& logs);
// The result text of the exchange report ("" when the mode has none).
std::string ike2_info_result_text(uint8_t mode, bool deletes_ike_sa, bool responder, const std::string& redirect);

// The INFORMATIONAL exchange on an IKEv2 SA (type 37, class 11): its mode and purpose from the engine's request
// (initiator) or from the received payloads (responder), and the SPIs it deletes, which the SA consults to tell
// a simultaneous delete.
class Ike2ExchangeInfo final : public Ike2Exchange {
public:
  Ike2ExchangeInfo(Ike2Sa* sa, IkeRequest* request);
  // The completion: the report, and the end of the IKE SA that a Delete or a fatal error asked for.
  ~Ike2ExchangeInfo() override;
  uint8_t wireType() const override { return IKE2_TYPE_INFORMATIONAL; }
  uint8_t kind() const override { return IKE2_CLASS_INFO; }
  uint8_t purpose() const override;
  const IkePayloadEntry* initialTable() const override;
  // A responder starts inside the request's section, so that its message is read and then answered.
  void initFromRequest(Ike2Sa* sa, IkeRequest* request) override;
  // A response leaves only the final hook: nothing more is built.
  void step(IkeEvent* event, uint32_t resume) override;
  void beforeBuild() override;
  // A return-routability check (initiator) runs between the endpoints of its request.
  IkeEndpoint localEndpoint() const override;
  IkeEndpoint peerEndpoint() const override;
  // A return-routability check that got no answer at an address other than the SA's current peer address is sent
  // once more between the SA's current endpoints, with a new deadline, instead of failing. An address update over
  // UDP without answer tries once more over IKE over TCP when the switch allows it.
  void timeOut() override;
  // Initiator: the SPIs of its IPsec-delete request; responder: its own SPIs named in the response.
  bool concernsSpi(uint32_t protocol_index, uint32_t spi) override;
  // The policy-server client's view of a session's exchange (ike2_info_pmp.h), else the base's.
  uint32_t receivedCount(uint32_t kind) const override;
  bool receivedValue(uint32_t kind, uint32_t index, IkeQueryValue& value) const override;
  const void* storedValue(uint32_t kind, uint32_t index) const override;
  bool acceptValue(uint32_t kind, uint32_t index, const void* value) override;
  bool acceptTyped(uint32_t kind, uint32_t marker, const uint8_t* bytes, uint32_t length) override;
  // The responder's view once the request is read.
  void takeReceived(const Ike2InfoReceived& received);
  void setResponseLists(const Ike2DeleteLists& lists) { responseLists_ = lists; }

  const Ike2InfoSetup& setup() const { return setup_; }
  Ike2InfoSetup& setup() { return setup_; }
  const Ike2DeleteLists& responseLists() const { return responseLists_; }

  // What the peer's message carried: the request (responder) or the response (initiator).
  Ike2InfoReceived received;
  // The COOKIE2 sent (initiator) or received (responder).
  std::vector<uint8_t> cookie2;
  // Where the SK payload of the message being built starts.
  uint32_t skPosition = 0;
  // The SET_WINDOW_SIZE value this side announces.
  uint32_t windowSize = 0;
  // A gateway-initiated redirect: the new gateway (IPv4, host order) and its text.
  uint32_t redirectGateway = 0;
  std::string redirectTarget;
  // Message-ID synchronisation: the values sent (initiator) or to answer with (responder).
  uint32_t midSyncNonce = 0;
  uint32_t midSyncExpectedSend = 0;
  uint32_t midSyncExpectedRecv = 0;
  // The policy-server session's transaction this exchange carries or answers.
  Ike2InfoPmp pmp;
  // Set when the address update went on over IKE over TCP after no answer over UDP.
  uint16_t tcpFallback = 0;

private:
  bool retryAtCurrentAddress(Ike2Sa& sa);
  bool fallBackToTcp(Ike2Sa& sa);

  Ike2InfoSetup setup_;
  Ike2DeleteLists responseLists_;
  // The one retry a time-out may lead to has been made.
  bool retried_ = false;
};
// The maker the SA's exchange factory uses for class 11.
Ike2Exchange* ike2_make_info_exchange(Ike2Sa& sa, IkeRequest* request);

// The SA's own running IPsec-delete exchanges, through its window.
class Ike2InfoSaOwnDeletes final : public Ike2InfoOwnDeletes {
public:
  explicit Ike2InfoSaOwnDeletes(Ike2Sa& sa) : sa_(sa) {}
  bool running() const override;
  bool lists(uint32_t protocol_index, uint32_t own_spi) const override;

private:
  Ike2Sa& sa_;
};
// A peer's delete of the IKE SA while one of ours runs: ends our delete (or rekey) exchange with 108 and gives
// the collision log text; PLAIN when nothing of ours runs.
Ike2InfoIkeDelete ike2_info_peer_deletes_ike_sa(Ike2Sa& sa, uint8_t sa_phase, std::string& log);
// A received SWITCH_TO_IP_ADDRESS applied to the SA: the peer moves to the address, keeping its port, when the
// message ID is not older than the SA's last accepted address update (lastAddressUpdateId); at once when the
// return-routability setting is 0, else (CHECK) once the address answers a return-routability check from local.
Ike2InfoSwitch ike2_info_apply_switch(Ike2Sa& sa, const IkeEndpoint& local, const uint8_t* data, uint32_t length,
                                      uint32_t message_id);
