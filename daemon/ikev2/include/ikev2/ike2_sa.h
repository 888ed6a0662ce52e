// The IKEv2 form of the engine's IKE SA: its two message-ID windows, the extension state, five timers of its
// own, the lifetime and volume rules that start a rekey, and the exchange factory. Everything runs on the SA's
// event thread unless it says otherwise.
#pragma once

#include <ike/ike_event.h>
#include <ike/ike_sa.h>
#include <ikev2/ike2_vuzaro.h>
#include <ikev2/ike2_window.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class Ike2Exchange;
struct Ike2InitHandOver;
class IkeInMessage;

// Timer queues of the IKEv2 SA's own timers.
inline constexpr uint16_t IKE2_TIMER_NAT = 1;
inline constexpr uint16_t IKE2_TIMER_START = 4;
inline constexpr uint16_t IKE2_TIMER_HEALTH = 5;
inline constexpr uint16_t IKE2_TIMER_TCP_RETRY = 6;
inline constexpr uint16_t IKE2_TIMER_SYNC = 7;

// Failure reason codes (high half of the delete reason).
inline constexpr uint32_t IKE2_REASON_NO_EXCHANGE = 8;
inline constexpr uint32_t IKE2_REASON_BAD_CLASS = 12;
inline constexpr uint32_t IKE2_REASON_LIFETIME = 45;
inline constexpr uint32_t IKE2_REASON_VOLUME = 49;

// SA feature word bits.
inline constexpr uint32_t IKE2_SA_RESUMPTION = 0x100;
inline constexpr uint32_t IKE2_SA_FRAGMENTATION = 0x200;
inline constexpr uint32_t IKE2_SA_MID_SYNC = 0x400;
inline constexpr uint32_t IKE2_SA_SN_SYNC = 0x800;
inline constexpr uint32_t IKE2_SA_REDIRECT = 0x1000;
inline constexpr uint32_t IKE2_SA_MOBIKE = 0x2000;
// Fragmentation in use: messages above the limit go out in fragments.
inline constexpr uint32_t IKE2_SA_FRAGMENTING = 0x200000;

// Rekey of an IKE SA, posted by the SA itself when its lifetime or volume runs low.
class Ike2RequestRekeyIkeSa final : public IkeRequest {
public:
  Ike2RequestRekeyIkeSa(uint32_t reason, uint32_t flag) : reason_(reason), flag_(flag) {}
  IkeEvent* clone() override;
  uint32_t kind() const override { return IKE_REQ_REKEY_IKE_SA; }
  uint32_t kindBit() const override { return 1u << (IKE_REQ_REKEY_IKE_SA - 0x81); }
  uint32_t defaultExchangeClass(IkeSa*) const override { return IKE_EXCHANGE_CLASS_CREATE; }
  // An established SA, or one that its own lifetime or volume check marked for the rekey (0xE0, authenticated).
  bool isReadyFor(IkeSa* sa) const override;
  uint32_t reason() const { return reason_; }
  uint32_t flag() const { return flag_; }

private:
  uint32_t reason_;
  uint32_t flag_;
};

// What the SA's own timers run, supplied by the exchanges' owners (unset: nothing runs).
struct Ike2SaHooks {
  // Kind 1: the NAT keep-alive check of a MOBIKE initiator behind a NAT (a static request, posted).
  IkeEvent* checkNat = nullptr;
  // Kind 5: the address check, run at once on the SA while its phase is 0x10; the SA's engine's timestamp it
  // compares.
  IkeEvent* updateAddresses = nullptr;
  uint64_t (*addressTimestamp)(IkeEngine& engine) = nullptr;
  // Kind 6: connect the IKE-over-TCP transport again to the remote endpoint.
  void (*tcpReconnect)(class Ike2Sa& sa) = nullptr;
};

// The endpoints a message-ID synchronisation message came from, held until its request was accepted.
struct Ike2HeldSender {
  bool pending = false;
  IkeEndpoint local;
  IkeEndpoint remote;
};
void ike2_sa_set_hooks(const Ike2SaHooks& hooks);
// Timer kind 6 in the daemon: asks the transport for a new connection to the SA's peer from its local address.
void ike2_tcp_reconnect(class Ike2Sa& sa);
const Ike2SaHooks& ike2_sa_hooks();

class Ike2Sa : public IkeSa {
public:
  // Makes the exchange of a class for the request (null request: the responder form); null when the class has no
  // exchange. Each concrete exchange registers its class here.
  using ExchangeMaker = Ike2Exchange* (*)(Ike2Sa& sa, IkeRequest* request);
  static void registerExchange(uint32_t exchange_class, ExchangeMaker maker);
  static ExchangeMaker exchangeMaker(uint32_t exchange_class);

  // An initiator SA for a rule: role 0x16 (0x416 when it resumes a session, class 6).
  Ike2Sa(const IkeSaSetup& setup, IkeEngine* engine);
  // The successor of an IKE SA rekey: takes over the hard expiry, the redirect address, the NAT hash, the
  // peer's extra addresses, the PPK identity and the 64-bit word.
  Ike2Sa(const Ike2Sa& old, uint64_t peer_spi, uint16_t role_bits);
  ~Ike2Sa() override;

  // Ends every exchange and timer; the engine runs it before it lets go of the SA.
  void shutdown();

  // --- the engine's operations ---
  uint32_t lifetimeSeconds() const override;
  void onLifetime(bool ipsec_sas_exist) override { checkLifetime(ipsec_sas_exist); }
  void armLifetimeTimer() override;
  bool canStart(IkeRequest* request, bool paused) override;
  IkeExchange* createExchange(IkeRequest* request, uint32_t exchange_class) override;
  uint32_t exchangeCount() override { return ownWindow.count + peerWindow.count; }
  bool hasInitiatedExchange() override { return exchangesRunning(0) != 0; }
  void startExchange(IkeExchange* exchange, IkeEvent* event) override;
  bool settleExchange(IkeExchange* exchange) override;
  bool exchangeReadyToStart(IkeExchange*) override { return true; }
  bool shortenTimeouts(uint32_t seconds) override;
  // The IKE-over-TCP connection is gone: a MOBIKE initiator whose local address still reaches the peer over UDP
  // moves to UDP (NAT-T port), one whose address does not stays as it is; every other SA clears its local port so
  // that the next send connects again. An initiator resends its pending requests (or checks liveness) at once.
  void onNoTcpConnection() override;
  // A failed reconnect of an established initiator is retried after 1, 2 and 3 seconds (timer kind 6); after a
  // reconnect an initiator whose peer can resynchronise message IDs does so.
  void onTcpConnected(const IkeEndpoint& local, const IkeEndpoint& remote) override;
  void onTimer(uint16_t queue) override;
  void exchangeFinished(IkeExchangeSlot* slot) override { releaseSlot(slot); }
  uint32_t redirectAddress() const override { return redirectAddress_; }
  const IkeIdentity& ppkId() const override { return ppkIdentity_; }
  // The exchange that processes a received message (found in a window or made for a new request), or null when
  // the message is answered from a stored reply, late, invalid or ignored.
  IkeExchange* messageInput(IkeInMessage& message) override;
  // The IKEv2 features in the information record, and the window sizes and features in the report text.
  void getInfo(IkeSaInfoRecord& record) override;
  void appendReport(std::string& text) override { describe(text); }
  // A responder moves to another local address only when the initiator said it may (MOBIKE_SUPPORTED).
  bool canSwitchAddress() const override { return (responderMobility & 1) != 0; }
  // No local address reaches the peer: the address check runs again in a second.
  void retryAddressLater() override { scheduleHealthCheck(); }
  void describe(std::string& text);

  // --- IKEv2 operations ---
  void setRedirectAddress(uint32_t address) { redirectAddress_ = address; }
  IkeIdentity& ppkIdentity() { return ppkIdentity_; }
  // IKE_AUTH's requested responder identity (IDr of the request): the one the initiator's rule names, which the
  // policy's own-credential answer gives, or the one a responder received, which its rule choice takes. Kind 0:
  // none. The SA holds it because the policy's answers see the SA, not the exchange.
  IkeIdentity& requestedResponder() { return requestedResponder_; }
  const IkeIdentity& requestedResponder() const { return requestedResponder_; }
  // Lifetime timer handler: rekey of policy-server SAs (or any, forced), deletion at the deadline.
  void checkLifetime(bool force);
  // The window slot went back: true while exchanges are still outstanding.
  bool releaseSlot(IkeExchangeSlot* slot);
  // The i-th exchange slot in use, own window first.
  IkeExchangeSlot* exchangeAt(uint32_t index);
  // Whether an exchange of the own window serves a request whose kind bit is in the mask (with an SPI given,
  // only IPsec SA requests whose exchange concerns that SPI).
  [[nodiscard]] bool findExchange(uint32_t kind_mask, uint32_t protocol, uint32_t spi);
  // This side's exchanges as findExchange, the peer's as findPeerExchange.
  bool hasExchangeFor(uint32_t side, uint32_t kind_mask, uint32_t protocol, uint32_t spi) override;
  // Whether a peer's exchange that rekeys (mask bit 0x400) or deletes (0x800) IPsec SAs concerns our SPI.
  [[nodiscard]] bool findPeerExchange(uint32_t kind_mask, uint32_t protocol, uint32_t spi);
  // Volume rules: soft limit starts a rekey, hard limit ends the SA.
  void checkVolume();
  // The negotiated values the SA reports take the suite its crypto object runs (cipher, integrity, PRF, key
  // exchanges).
  void recordAlgorithms();
  // The SA's keys and ciphers.
  Ike2Vuzaro& vuzaro() { return vuzaro_; }
  // Protects an outgoing message, resp. checks and decrypts a received one, with the SA's keys (message[0,
  // length) with the IV at iv_offset, length including the ICV); on success the message is counted. The
  // crypto result, 0 on success.
  int32_t countSent(uint8_t* message, uint32_t iv_offset, uint32_t length);
  int32_t countReceived(uint8_t* message, uint32_t iv_offset, uint32_t length);
  // The SK protection of the SA's messages through countSent and countReceived; null until the keys exist.
  Ike2SkCipher* skCipher();
  // A protected message went out or came in: counts it (less the ICV) and checks the volume.
  void countProtected(bool sent, uint32_t length, uint32_t offset, uint32_t icv_length);
  // Gives the exchange the own window's next ID and moves the window's lower bound to the new next ID.
  void nextMessageId(Ike2Exchange& exchange);
  // From index on (advancing it), the next own-window exchange whose request kind bit is in the mask.
  Ike2Exchange* nextExchangeWith(uint32_t kind_bits, uint32_t& index);
  bool stateIsStep0() const;
  bool stateAtLeastPhase(uint8_t phase, uint8_t step) const;
  // Keeps the lowest failure code as the delete reason (low half cleared).
  void noteFailure(uint32_t code);
  void restartStartTimer();
  // Arms the retry of a request that could not start; false once the retries ran out of time.
  [[nodiscard]] bool scheduleStartRetry(bool immediate);
  void scheduleNatCheck();
  void scheduleHealthCheck();
  // The keep-alive of an IKE SA over TCP that this side initiated with a peer that can resynchronise: a liveness
  // check once the interval has passed since the reference time (0: the last traffic), else the kind-7 timer for
  // the rest. With rearm an armed timer starts over.
  void armTcpLivenessTimer(uint64_t reference, bool rearm = false);
  // An exchange proved the peer alive: the liveness checks count from now.
  void noteActivity(uint64_t now);
  // Applies the held sender of an accepted synchronisation message: a UDP sender moves the remote endpoint; over
  // TCP, on an SA the peer initiated, both endpoints move and the encapsulation follows.
  void takeHeldSender();
  // Starts a rekey of this IKE SA when it is established and not already being rekeyed.
  void startRekey(uint32_t reason, uint32_t flag);

  // Limits and counters of the volume rules (0: no limit).
  void setVolumeLimits(uint64_t bytes, uint32_t messages) {
    byteLimit = bytes;
    messageLimit = messages;
  }
  void setHardExpiry(uint32_t seconds) { hardExpiry = seconds; }
  uint32_t timerIdOf(uint16_t queue) const;
  uint8_t startRetries() const { return startRetries_; }
  // Rekey age of a lifetime L with exchange timeout T and a 16-bit random value r (0 without jitter).
  static uint32_t rekeyAge(uint32_t lifetime, uint32_t timeout, uint16_t r);
  uint64_t startDeadline() const { return startDeadline_; }

  Ike2MessageWindow ownWindow;
  Ike2MessageWindow peerWindow;
  // Jitter of the volume limits, 8192..16383.
  uint32_t volumeMargin = 8192;
  uint32_t hardExpiry = 0;
  std::vector<uint8_t> peerQcdToken;
  std::vector<uint8_t> lastNatHash;
  std::vector<uint8_t> peerExtraAddresses;
  // Our ticket record for the gateway, taken by an attempt that resumes a session (class 6).
  std::vector<uint8_t> resumptionTicket;
  uint8_t responderMobility = 0;
  uint32_t lastAddressUpdateId = 0;
  uint32_t lastAddressListId = 0;
  uint8_t tcpRetries = 0;
  uint32_t lastSyncId = 0;
  // The nonce of the last accepted synchronisation request: only its repetition is answered from the stored reply.
  uint32_t lastSyncNonce = 0;
  Ike2HeldSender heldSender;
  uint64_t handedOnWord = 0;
  // IKE over TCP: the address pair the SA continued from when IKE_SA_INIT chose TCP (written under the SA's
  // exclusive lock).
  IkeEndpoint tcpLocal{};
  IkeEndpoint tcpRemote{};
  // A resumption ticket was received.
  bool ticketReceived = false;
  // CREATE_CHILD_SA exchanges whose additional key exchanges are still to run, by message ID.
  std::map<uint32_t, std::unique_ptr<Ike2WindowSlot>> akeSlots;
  // Child SAs (protocol index, inbound SPI) that lost a collision and that this side deletes: the peer may not
  // rekey them.
  std::set<std::pair<uint32_t, uint32_t>> erroneousChildSas;

  uint64_t byteLimit = 0;
  uint32_t messageLimit = 0;
  uint64_t bytesSent = 0;
  uint64_t bytesReceived = 0;
  uint32_t messagesSent = 0;
  uint32_t messagesReceived = 0;

  // The record IKE_SA_INIT (or IKE_INTERMEDIATE) hands to the exchange it makes next: set only while that
  // exchange's maker runs on the SA's thread (ike2_init_make_next), null otherwise.
  Ike2InitHandOver* initHandOver() const { return initHandOver_; }
  void setInitHandOver(Ike2InitHandOver* record) { initHandOver_ = record; }

private:
  void post(IkeRequest& request);
  uint32_t& timerSlot(uint16_t queue);
  void armTimer(uint16_t queue, uint32_t seconds);
  void cancelTimer(uint16_t queue);
  void cancelOwnTimers();
  [[nodiscard]] bool natCheckApplies();
  uint16_t random16();

  uint32_t healthTimer_ = 0;
  uint32_t startTimer_ = 0;
  uint32_t natTimer_ = 0;
  uint32_t tcpRetryTimer_ = 0;
  uint32_t syncTimer_ = 0;
  uint8_t startRetries_ = 0;
  uint64_t startDeadline_ = 0;
  uint32_t redirectAddress_ = 0;
  IkeIdentity ppkIdentity_;
  IkeIdentity requestedResponder_;
  Ike2Vuzaro vuzaro_;
  std::unique_ptr<Ike2SkCipher> skCipher_;
  bool shutDown_ = false;
  Ike2InitHandOver* initHandOver_ = nullptr;
};

// Keeps the NAT_DETECTION_DESTINATION_IP hash the SA received (at most 20 octets); true only when a previous hash
// was kept and differs: the NAT mapped this host anew.
bool ike2_remember_natd_hash(Ike2Sa& sa, const uint8_t* hash, uint32_t length);

// The engine's creation attempts: a new initiator SA of the rule and kind, added to the engine. It resumes the
// session (class 6) when we hold a ticket for the gateway, the resumption key exists and the resumption exchange
// is registered; otherwise, and always for the fallback, it starts with IKE_SA_INIT.
std::function<IkeSa*(const IkeEndpoint& local, const IkeEndpoint& remote)> ike2_attempt_maker(IkeEngine& engine,
                                                                                              uint32_t ike_rule,
                                                                                              uint8_t kind);
std::function<IkeSa*(const IkeEndpoint& local, const IkeEndpoint& remote)> ike2_fallback_attempt_maker(
    IkeEngine& engine, uint32_t ike_rule, uint8_t kind);

// The engine's IKEv2 SA constructors: a new initiator SA (class 8 IKE_SA_INIT, 6 session resumption), and the
// responder SA of a received IKE_SA_INIT (class 8, or 0 for a request of another type).
Ike2Sa* ike2_new_initiator_sa(IkeEngine* engine, uint8_t kind, uint8_t creating_class, const IkeEndpoint& local,
                              const IkeEndpoint& remote, uint32_t ike_rule = 0);
Ike2Sa* ike2_new_responder_sa(IkeEngine* engine, uint8_t version, uint8_t creating_class, uint64_t initiator_spi,
                              const IkeEndpoint& local, const IkeEndpoint& remote, uint32_t header_offset);
