// The CREATE_CHILD_SA exchange (type 36, class 10) on an established IKE SA, in both roles: a new Child SA, the
// rekey of a Child SA (REKEY_SA) and the rekey of the IKE SA itself (a successor Ike2Sa). It glues the rules of
// ike2_collisions.h onto the exchange objects of one IKE SA: the responder's refusals, the detection of a
// simultaneous rekey, its resolution by the lowest nonce once both exchanges finished, the initiator's reaction to
// the peer's error notifications, and the finishing work when the exchange goes (old SAs handed over or deleted,
// refused requests retried, the IKE SA ended when nothing else helps).
#pragma once

#include <ikev2/payloads/ike2_wire_types.h>
#include <ike/helpers.h>
#include <ikev2/payloads/ike2_cp.h>
#include <ikev2/payloads/ike2_ke_payload.h>
#include <ikev2/payloads/ike2_notify.h>
#include <ikev2/payloads/ike2_proposals.h>
#include <ikev2/payloads/ike2_ts.h>
#include <ike/ike_event.h>
#include <ike/ike_sa_requests.h>
#include <ike/notify_names.h>
#include <ikev2/ike2_collisions.h>
#include <ikev2/ike2_exchange.h>
#include <ikev2/ike2_vuzaro.h>
#include <ikev2/ike2_exchange_followup_decisions.h>

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

class Ike2Sa;

// Payload types and notifications this exchange writes and reads.

// Steps of the exchange (top four bits of the flags word).
inline constexpr uint32_t IKE2_CHILD_STEP_DONE = 0;
inline constexpr uint32_t IKE2_CHILD_STEP_NORMAL = 1;
inline constexpr uint32_t IKE2_CHILD_STEP_RETRY = 2;
inline constexpr uint32_t IKE2_CHILD_STEP_ERROR = 8;

// Proposal kinds of the negotiation.
inline constexpr uint8_t IKE2_PROPOSALS_IPSEC = 3;
inline constexpr uint8_t IKE2_PROPOSALS_IKE = 8;

// Statuses of this exchange (high half) and the IKE SA states it writes.
inline constexpr uint32_t IKE2_STATUS_CANNOT_CREATE_IKE_SA = 95;
inline constexpr uint32_t IKE2_STATUS_INTERNAL_VUZARO = 102;
inline constexpr uint32_t IKE2_DETAIL_PROVIDERS = 200;
inline constexpr uint32_t IKE2_DETAIL_SECRET = 207;
inline constexpr uint32_t IKE2_DETAIL_KEYS = 208;
inline constexpr uint8_t IKE2_STATE_REKEY_RETRY = 224;
inline constexpr uint8_t IKE2_STATE_OLD_SA = 96;
inline constexpr uint8_t IKE2_STATE_OTHER_NEW_SA = 247;
// The normal phase an IKE SA goes back to, its progress kept, when a rekey of it failed and nothing replaces it.
inline constexpr uint8_t IKE2_PHASE_NORMAL = 0xF0;
// The reason the SA database gets when a CHILD_SA_NOT_FOUND deletes a pair.
inline constexpr uint8_t IKE2_CHILD_NOT_FOUND_REASON = 10;
// The reason of a Child SA the initiator refused after the peer installed it: that of a failed exchange's own.
inline constexpr uint32_t IKE2_CHILD_REFUSED_REASON = 6;
// Seconds the replaced (or erroneous) IKE SA lives on.
inline constexpr uint32_t IKE2_OLD_SA_GRACE = 5;

// The SA database as this exchange sees it: protocol index 0 AH, 1 ESP; SPIs as the tables hold them.
class Ike2ChildSadb {
public:
  virtual ~Ike2ChildSadb() = default;
  // The status of an own outbound SA towards the IKE SA's peer.
  virtual Ike2OutSaStatus outSaStatus(Ike2Sa& sa, uint32_t protocol_index, uint32_t out_spi) = 0;
  // The own inbound SPI paired with an outbound one (0: none).
  virtual uint32_t inOfOut(Ike2Sa& sa, uint32_t protocol_index, uint32_t out_spi) = 0;
  // The outbound SPI paired with an own inbound one (0: none).
  virtual uint32_t outOfIn(Ike2Sa& sa, uint32_t protocol_index, uint32_t in_spi) = 0;
  // Deletes an outbound SA (reason 0), alone.
  virtual void deleteOutSa(Ike2Sa& sa, uint32_t protocol_index, uint32_t out_spi) = 0;
  // Deletes an inbound SA with its outbound partner; the partner's SPI, 0 when there was none.
  virtual uint32_t deleteInPair(Ike2Sa& sa, uint32_t protocol_index, uint32_t in_spi, uint8_t reason) = 0;
};
// The tables the exchanges of the engine's SAs use, handed over with the engine's services (null: taken away
// again). Reaching them before the hand-over aborts with a message.
Ike2ChildSadb& ike2_child_sadb(IkeEngine& engine);
void ike2_child_set_sadb(IkeEngine& engine, Ike2ChildSadb* sadb);
// The tables as the engine's SA database neighbour (ike_neighbours().sadb) holds them.
Ike2ChildSadb& ike2_child_sadb_of_neighbours();

// An inner payload chain of a CREATE_CHILD_SA or IKE_FOLLOWUP_KE message: the first payload's type and the
// payloads, each with its generic header (the Next Payload bytes link them).
struct Ike2ChildMessage {
  uint8_t first = 0;
  std::vector<uint8_t> bytes;

  // Appends a payload with that body.
  void append(uint8_t type, std::span<const uint8_t> body);
  // Appends a Notify (protocol id, SPI and data).
  void appendNotify(uint16_t type, uint8_t protocol, std::span<const uint8_t> spi, std::span<const uint8_t> data);
  struct Payload {
    uint8_t type;
    std::span<const uint8_t> whole;  // with the generic header
  };
  // The payloads in order; false when the chain is malformed (a length below 4 or past the end).
  bool payloads(std::vector<Payload>& out) const;
};

// What the message layouts of CREATE_CHILD_SA and IKE_FOLLOWUP_KE keep between their rows and control entries:
// the message this side sends (built before the rows write it), the inner payloads of the one received, where the
// SK payload being built starts, and whether the received message's payloads are being walked.
struct Ike2ChildWire {
  Ike2ChildMessage outgoing;
  Ike2ChildMessage incoming;
  uint32_t skPosition = UINT32_MAX;
  bool inProcessing = false;
};

// A Notify payload's parts (after its structural check).
struct Ike2NotifyView {
  uint16_t type = 0;
  uint8_t protocol = 0;
  uint8_t spiSize = 0;
  std::span<const uint8_t> spi;
  std::span<const uint8_t> data;
};
// False when the payload is no well-formed Notify.
[[nodiscard]] bool ike2_read_notify(std::span<const uint8_t> whole, Ike2NotifyView& out);

// A received KE payload (with its generic header) into the state: the responder takes the method it names, the
// initiator only its own method; one value in one payload. The message error (0: taken); `taken` says whether the
// value was kept (an initiator that sent no KE payload ignores one).
uint32_t ike2_take_ke_value(Ike2KeState& state, std::span<const uint8_t> whole, bool responder, bool& taken);
// Appends the KE payload of the state (the responder derives the secret as it builds it); 0 or the failing step.
Ike2KeBuildResult ike2_append_ke(Ike2KeState& state, bool responder, Ike2ChildMessage& message);

class Ike2ExchangeCHILD;

// What a CREATE_CHILD_SA responder asks of the policy for the Child SA that a request (a new one or a rekey)
// names. Unset proposals: the exchange carries nonces and key exchanges only.
struct Ike2ChildSaPolicy {
  // The ESP proposals of the SA's rule; false when it has none.
  std::function<bool(Ike2Sa& sa, IkeSaSingleProposal& out)> proposals;
  // Initiator of a Child SA rekey: the proposal of the bundle being rekeyed, found by its inbound SPIs {AH, ESP,
  // IPcomp}, so that a rule changed since keeps the bundle's transforms; false when the bundle is gone. Unset: the
  // rule's proposals as for a new Child SA.
  std::function<bool(Ike2Sa& sa, const uint32_t (&in_spis)[3], IkeSaSingleProposal& out)> rekeyProposals;
  // Responder: the ESP proposals of the one rule the request comes under (that of the rekeyed bundle, found by its
  // inbound SPIs as stored, else the narrowing's for the request's selectors, ours local), so that the choice holds
  // that rule's PFS. False when no rule takes the request. Unset or false: `proposals`.
  std::function<bool(Ike2Sa& sa, const uint32_t (&in_spis)[3], const IkeSelectorPair& selectors,
                     IkeSaSingleProposal& out)>
      requestProposals;
  // Once the Child SA was agreed: the bundle (filter, rule, peer, endpoints, hard lifetimes) goes into the
  // exchange's install context and the SAs are installed (Ike2ExchangeCHILD::installChild); false when that failed.
  std::function<bool(Ike2ExchangeCHILD& x)> install;
  // Responder of a new Child SA: the request's selectors (ours local) narrowed to what the policy takes, as IKE_AUTH
  // narrows them (a per-connection filter takes the packet's pair of the request's lists), and the mode (in:
  // transport asked for; out: transport chosen); 0, IKE2_N_ADDITIONAL_TS_POSSIBLE when it took them narrowed (the
  // response says so), or an error notification (TS_UNACCEPTABLE) when it takes none. Unset: the request's
  // selectors and mode as they are.
  std::function<uint16_t(Ike2Sa& sa, const IkeSelectorPair& offered, bool& transport, IkeSelectorPair& answer)> narrow;
  // Initiator of a new Child SA for a packet's request: the packet's selectors first, then its filter's (TSi
  // local, TSr remote), and whether its rule asks for transport mode; false when none could be built. Unset: the
  // request's selectors as they are, in tunnel mode.
  std::function<bool(Ike2Sa& sa, const IkeChildTrigger& trigger, uint32_t message_id, IkeSelectorPair& out,
                     bool& transport)>
      selectors;
  // A Child SA rekey, both roles: whether the bundle of those inbound SPIs {AH, ESP, IPcomp} runs in transport mode
  // (the initiator asks for it again, the responder grants it only then). Unset: tunnel mode.
  std::function<bool(Ike2Sa& sa, const uint32_t (&in_spis)[3])> rekeyTransport;
  // Both roles, once proposal and selectors are agreed (the install context's selectors, ours local, and mode):
  // whether the rule the Child SA comes under, as `install` chooses it, has a bundle of exactly these protocols (AH
  // 1, ESP 2, IPcomp 4). Unset: any set goes.
  std::function<bool(Ike2ExchangeCHILD& x, uint32_t protocols)> protocols;
};
void ike2_child_set_sa_policy(IkeEngine& engine, const Ike2ChildSaPolicy& policy);

class Ike2ExchangeCHILD : public Ike2ExchangeCreateSa {
public:
  // request null: the responder for a received request.
  Ike2ExchangeCHILD(Ike2Sa* sa, IkeRequest* request);
  ~Ike2ExchangeCHILD() override;

  uint8_t wireType() const override { return IKE2_TYPE_CREATE_CHILD_SA; }
  uint8_t kind() const override { return IKE2_CLASS_CHILD; }
  // The stored purpose, else the window slot's.
  uint8_t purpose() const override;
  // The message layout: the payloads go inside SK; the rows hand them to and from the messages below.
  const IkePayloadEntry* initialTable() const override;
  void initFromRequest(Ike2Sa* sa, IkeRequest* request) override;
  void processPayloads(IkeInMessage& message) override;
  // While the follow-ups run, the exchange lives on outside the window (the akeSlots entry or the follow-up's
  // request holds it).
  bool hasWork() const override { return waitingFollowUps_ || Ike2ExchangeCreateSa::hasWork(); }
  // Whether the exchange deletes that SA when it is done: the SA being rekeyed (old), or the new one.
  bool isDeletingSpi(uint32_t protocol_index, uint32_t spi, bool old) const;
  bool concernsSpi(uint32_t protocol_index, uint32_t spi) override { return isDeletingSpi(protocol_index, spi, true); }
  // An IKE SA rekey sizes the new SA's windows, not the old one's.
  void applyWindowSizes() override;

  // --- the messages ---
  // Initiator: an IKE SA rekey makes the successor SA first; false (status 95, nothing sent) when it cannot.
  [[nodiscard]] bool prepare();
  Ike2ChildMessage buildRequest();
  // Responder: the request's payloads; the message error (0: taken).
  uint32_t takeRequest(const Ike2ChildMessage& request);
  // Responder: negotiation, refusals, collision detection, completion; the response to send.
  Ike2ChildMessage buildResponse();
  // Initiator: the response's payloads, then the completion; the message error (0: taken).
  uint32_t takeResponse(const Ike2ChildMessage& response);

  // Responder: installs the agreed Child SA with the keys of this exchange (its nonces, its key exchanges); false
  // with the status set.
  [[nodiscard]] bool installChild();

  // What the proposal choice gave: the methods of the key exchanges (transform types 4 and 6..12).
  void setKeMethods(const Ike2KeMethods& methods) { keMethods_ = methods; }
  // The KE method (transform id) this side wants (0: no KE payload; an IKE SA rekey takes the IKE SA's own) and
  // the one the peer's KE payload carries.
  uint16_t pfsMethod = 0;
  uint16_t receivedKeMethod = 0;
  // The key exchange of the KE payloads: local key pair, the peer's value and the shared secret.
  const Ike2KeState& keState() const { return ke_; }

  // --- state the layout's rows share ---
  Ike2ChildWire wire;
  // Resumption tickets in an IKE SA rekey (RFC 5723 4.3), for the successor: whether this message may carry our
  // TICKET_REQUEST (resumption on; a responder only in an answer that agrees), which asks only for an SA that asks
  // its gateway for tickets.
  [[nodiscard]] bool mayAskForTicket() const;
  // The gateway's TICKET_LT_OPAQUE taken from the response, copied out of the message: the successor keeps it as
  // the exchange ends, once its keys exist.
  void holdTicket();
  // A responder on the wire leaves its window slot for the follow-ups only after its response went out.
  bool deferFollowUps = false;
  void startFollowUps();
  // Moves the table cursor to the response's control entry, or to the last one.
  void toResponseSection();
  void toEndSection();

  // --- state the tests and the follow-ups read ---
  Ike2Sa* newIkeSa() const { return newSa_; }
  uint64_t newIkeSpi() const { return newSpi_; }
  uint64_t peerNewSpi = 0;  // the peer's SPI of the new IKE SA (from the SA payload)
  uint8_t proposalKind() const { return proposalKind_; }
  Ike2ExchangeCHILD* linked() const { return link_; }
  bool onHold() const { return hold_; }
  bool akePending() const { return ike2_ke_pending(keMethods_, keIndex_); }
  uint8_t keIndex() const { return keIndex_; }
  void advanceKe();
  // The method (transform id) of a key exchange type.
  uint16_t keMethod(uint8_t index) const { return index < keMethods_.size() ? keMethods_[index] : 0; }
  // A follow-up's shared secret (ownership moves here) for the key exchange done last; when it was the last one,
  // the new SAs are keyed. False with the status set.
  [[nodiscard]] bool takeAdditionalSecret(uint64_t& secret);
  // A follow-up failed: this exchange takes its status and the error notification it received or sent.
  void followUpFailed(uint32_t status, uint32_t detail, uint16_t notify);
  bool waitingFollowUps() const { return waitingFollowUps_; }
  // The responder waits that long for the next follow-up.
  void waitFor(uint32_t seconds);
  const uint32_t (&rekeyedIn() const)[3] { return rekeyIn_; }
  const uint32_t (&rekeyOut() const)[3] { return rekeyOut_; }
  uint16_t retryCount() const { return retries_; }
  void setRetryCount(uint16_t count) { retries_ = count; }
  // The error notifications received or sent, first one first.
  bool received(uint16_t notify) const;
  const std::vector<uint8_t>& lastLinkData() const { return linkData_; }
  // The traffic selectors a Child SA request names (TSi, TSr).
  IkeSelectorPair selectors{};
  // A new Child SA for a packet's request: the request (`hasTrigger`), whose selectors the policy builds.
  bool hasTrigger = false;
  IkeChildTrigger trigger{};
  // The policy's selectors for the trigger into `selectors`; false with the status set.
  [[nodiscard]] bool fetchTriggerSelectors();
  // A new Child SA on an IKE SA that IKE configuration gave no internal address yet carries our CFG_REQUEST, and
  // the gateway's CFG_REPLY is taken as IKE_AUTH takes it.
  bool asksForConfig() const { return asksForConfig_; }
  Ike2CfgState cfg;
  // The rekey request's deletion of SAs that lost a collision: the SPIs it will delete, and its reason.
  uint32_t collisionDeleteReason() const { return collisionDeleteReason_; }
  const uint32_t (&collisionDeleteSpis() const)[2] { return collisionDeleteSpis_; }

private:
  void setStep(uint32_t step);
  void addError(uint16_t notify);
  void refuse(const Ike2Refusal& refusal, Ike2ChildMessage& response);
  // The initiator's intake of a refusal.
  void refused(uint16_t notify, const std::string& report);
  void detectCollision();
  void link(Ike2ExchangeCHILD& other, const char* text);
  void unlink(bool count);
  void handOverToLinked();
  void resolveCollision();
  // The other exchange of a decided collision waits for its follow-ups in akeSlots: it lost and is cancelled, or it
  // won and goes on while this one ends.
  void settleOtherFollowUps(bool other_won);
  void finishExchange();
  void finish();
  // The KE payload of this side (the responder derives the secret as it builds it); false with the status set.
  [[nodiscard]] bool writeKe(Ike2ChildMessage& message);
  // The peer's KE payload; the message error (0: taken).
  uint32_t takeKe(std::span<const uint8_t> whole);
  // The peer's CP payload (generic header first) into `cfg`; the message error (0: taken).
  uint32_t takeCfg(std::span<const uint8_t> whole);
  // initFromRequest of a new Child SA: whether it carries our CFG_REQUEST.
  [[nodiscard]] bool wantsConfig(Ike2Sa& sa) const;
  // IKE SA rekey: the SA payload with the new SA's SPI (initiator: the offer, responder: the choice); false with
  // the status set.
  [[nodiscard]] bool writeSa(Ike2ChildMessage& message);
  // IKE SA rekey: the peer's SA payload (responder: the choice, initiator: the check), its new SPI kept; the
  // message error (0: taken).
  uint32_t takeSa(std::span<const uint8_t> whole);
  // The successor's keys from the old SA's SK_d, the new shared secret and the nonces; false with the status set.
  [[nodiscard]] bool keyNewIkeSa();
  void dropNewSa(bool dying);
  void retryRequest(uint8_t ike_state);
  // Another exchange of this side rekeys the IKE SA.
  [[nodiscard]] bool otherIkeSaRekeyRuns();
  Ike2RefusalInput refusalInput();
  void logText(uint32_t id, const std::string& text) const;
  // The same for a text that carries its own "IKE\t" prefix (those of the SA payload's processing).
  void logEvent(uint32_t id, const std::string& text) const;
  // Whether the rule the Child SA comes under has a bundle of the agreed protocols (the install context's records,
  // selectors and mode); true without the policy's answer.
  [[nodiscard]] bool protocolsFit(const Ike2ChildSaPolicy& policy);
  // A received IPCOMP_SUPPORTED of the Child SA; the message error (0: read, taken or ignored).
  [[nodiscard]] uint32_t takeIpcomp(const Ike2NotifyView& notify);
  // Responder of a Child SA request, under a policy: the ESP proposal chosen and written with our inbound SPI;
  // false when none fits (the SPI given back), with wantedKe_ set when one fits with another group than the KE
  // payload's.
  [[nodiscard]] bool answerChildSa(Ike2ChildMessage& message);
  // Initiator: the KE method (IANA id) a peer's INVALID_KE_PAYLOAD asks for is one our policy takes (an IKE SA
  // rekey: the IKE SA's or its IKE rule's groups; a Child SA: a group of our proposals).
  [[nodiscard]] bool keAcceptable(uint16_t method);
  // A Child SA's proposals (ownProposals) list that KE method; true without a policy.
  [[nodiscard]] bool policyListsKe(IkeAlgId method);
  // Responder: reads the request's TSi (tsr false) or TSr into ts, our side local.
  Ike2TsResult readRequestTs(Ike2TsExchange& ts, bool tsr);
  // Responder: the request's selectors, ours local (narrowed once narrowRequestTs took them); false when they cannot
  // be read.
  [[nodiscard]] bool requestSelectors(IkeSelectorPair& out);
  // Responder of a new Child SA: the request's selectors narrowed by the policy before anything is answered; false
  // when the policy takes none of them (TS_UNACCEPTABLE). The mode asked for is decided with them.
  [[nodiscard]] bool narrowRequestTs();
  // A Child SA rekey: the rekeyed bundle runs in transport mode, as the policy says.
  [[nodiscard]] bool rekeyedTransport();
  // Responder: the selectors answered (narrowed, else the request's written back) and the agreed Child SA installed;
  // false when that failed.
  [[nodiscard]] bool answerChildTs(Ike2ChildMessage& message);
  // The peer's SA payload checked and chosen from (responder) or checked against our offer (initiator); the ESP
  // record takes the choice and the peer's SPI. False when nothing fits.
  [[nodiscard]] bool chooseChildSa(const IkeSaSingleProposal& own);
  // Initiator of a Child SA request, under a policy: the key exchanges (IANA ids) of the rule's PFS, the KE replaced
  // by `asked` when the peer asked for another; all 0 for none.
  Ike2KeMethods policyKePlan(uint16_t asked);
  // What this side offers or takes: the rekeyed bundle's proposal for our Child SA rekey, else the rule's.
  [[nodiscard]] bool ownProposals(const Ike2ChildSaPolicy& policy, IkeSaSingleProposal& own);
  // The agreed Child SA installed now, or after the last additional key exchange (installDue_) when one is pending.
  [[nodiscard]] bool installWhenKeyed();
  // The agreed Child SA installed; false with the status set.
  [[nodiscard]] bool installAgreed();
  // Initiator: the SA payload offering the policy's proposals with our new inbound SPI; false with the status set.
  [[nodiscard]] bool offerChildSa(Ike2ChildMessage& message);
  // Initiator: the answer's proposal and selectors checked and the new Child SA installed; false with the status
  // set.
  [[nodiscard]] bool acceptChildSa();

  uint8_t purpose_ = 0;
  uint8_t proposalKind_ = 0;
  bool asksForConfig_ = false;
  bool childMessage_ = false;
  Ike2KeMethods keMethods_{};
  // The agreed Child SA waits for the additional key exchanges' secrets.
  bool installDue_ = false;
  uint8_t keIndex_ = IKE2_KE_INDEX_KE;
  Ike2KeState ke_;
  IkeSaChoice choice_;
  Ike2AdditionalSecrets addSecrets_{};
  // Rekey of Child SAs: the request's inbound SPIs (AH, ESP, IPcomp); the REKEY_SA SPIs (our outbound).
  uint32_t rekeyIn_[3] = {};
  uint32_t rekeyOut_[3] = {};
  // IKE SA rekey: the successor and its own SPI.
  Ike2Sa* newSa_ = nullptr;
  uint64_t newSpi_ = 0;
  // Collision.
  Ike2ExchangeCHILD* link_ = nullptr;
  std::vector<uint8_t> otherNonces_;
  size_t otherNiLength_ = 0;
  bool haveOtherNonces_ = false;
  Ike2Sa* otherNewSa_ = nullptr;
  uint32_t otherNewSpis_[2] = {};
  bool otherAkePending_ = false;
  // The message ID of the other exchange, under which a responder waits for its follow-ups in akeSlots.
  uint32_t otherMessageId_ = 0;
  bool hold_ = false;
  // A collision decided that this exchange runs no follow-ups of its own.
  bool stopFollowUps_ = false;
  size_t niLength_ = 0;
  uint32_t collisionDeleteReason_ = 0;
  uint32_t collisionDeleteSpis_[2] = {};
  // Initiator bookkeeping.
  uint16_t retries_ = 0;
  std::vector<uint16_t> errors_;
  std::vector<uint8_t> linkData_;
  bool waitingFollowUps_ = false;
  // A Child SA request's SA, TSi and TSr payloads (with their generic headers), and the choice made from them.
  std::vector<uint8_t> peerSa_;
  std::vector<uint8_t> peerTs_[2];
  IkeSaChoice childChoice_{};
  bool childAgreed_ = false;
  // Responder of a new Child SA: the request's selectors as the policy narrowed them (ours local).
  bool tsNarrowed_ = false;
  IkeSelectorPair narrowedTs_{};
  // Responder: the group (IANA id) our policy takes instead of the KE payload's, for INVALID_KE_PAYLOAD; 0 for none.
  uint16_t wantedKe_ = 0;
  // Initiator: the request offered the policy's proposals.
  bool childOffered_ = false;
  // Initiator: the SA payload of the request (generic header first), which the answer must come from.
  std::vector<uint8_t> sentSa_;
  // USE_TRANSPORT_MODE: asked for (initiator) or received and granted (responder); the peer sent it.
  bool transport_ = false;
  bool peerTransport_ = false;
  // The gateway's TICKET_LT_OPAQUE data (lifetime, then its ticket), which ticketData points at once held.
  std::vector<uint8_t> ticket_;
};

// The factory's maker for class 10, and the registration of classes 10 and 13.
Ike2Exchange* ike2_make_child_exchange(Ike2Sa& sa, IkeRequest* request);
void ike2_register_child_exchanges();
