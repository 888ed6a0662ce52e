// The IKE_SA_INIT exchange of a new IKE SA in both roles: its message layout, the COOKIE, PUZZLE and
// INVALID_KE_PAYLOAD retries, NAT detection with the move to the NAT-T port, the IKE-over-TCP decision, the keys of
// the IKE SA and the hand-over to IKE_AUTH (class 9) or IKE_INTERMEDIATE (class 12).
#pragma once

#include <ikev2/payloads/ike2_ke_payload.h>
#include <ikev2/payloads/ike2_proposals.h>
#include <ikev2/ike2_exchange.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class IkeNonceStore;
class IkeOutMessage;
class IkeQuery;

// Exchange flag bits: first word.
inline constexpr uint32_t IKE2_INIT_OVER_TCP = 0x4000;
inline constexpr uint32_t IKE2_INIT_REDIRECT = 0x1000;
inline constexpr uint32_t IKE2_INIT_FRAGMENTATION = 0x200;
inline constexpr uint32_t IKE2_INIT_INTERMEDIATE = 0x80;
// Second word.
inline constexpr uint32_t IKE2_INIT2_NAT_DETECTION = 8;
inline constexpr uint32_t IKE2_INIT2_CHILDLESS = 16;
inline constexpr uint32_t IKE2_INIT2_PPK = 32;

// Internal error details of the exchange.
inline constexpr uint32_t IKE2_INIT_NO_RULE = 311;           // with code 98
inline constexpr uint32_t IKE2_INIT_NO_PROVIDERS = 200;      // with code 102
inline constexpr uint32_t IKE2_INIT_NO_SHARED_SECRET = 207;  // with code 102
inline constexpr uint32_t IKE2_INIT_NO_KEYS = 208;           // with code 102
inline constexpr uint32_t IKE2_INIT_PUZZLE_CRYPTO = 270;     // with code 102: the provider's code as detail

// Log messages of the initiator's puzzle search.
inline constexpr uint32_t IKE2_LOG_PUZZLE_SOLVED = 75;
inline constexpr uint32_t IKE2_LOG_PUZZLE_UNSOLVED = 76;

// What the exchange reads of an IKE rule.
struct Ike2InitRuleFacts {
  int32_t logLevel = -1;  // negative: keep the SA's
  uint32_t ppkCount = 0;
  bool ppkMandatory = false;
  bool hasPpk = false;
  bool hasAuthEntry = false;
};

// What the exchange asks of the policy and the token manager. Unset members fall back to the policy bindings
// (proposals, rule facts), to no TCP port, and to no digest mechanisms.
struct Ike2InitPolicy {
  std::function<Ike2InitRuleFacts(uint32_t rule)> ruleFacts;
  // The IKE proposals of the rule; false when it has none.
  std::function<bool(Ike2Sa& sa, uint32_t rule, IkeSaProposal& out)> proposals;
  // The tokens' digest mechanisms (IKE2_DIGEST_*), in the token manager's order.
  std::function<std::vector<uint32_t>()> digests;
  // Whether the transport offers a TCP port from the SA's local endpoint towards its peer.
  std::function<bool(const IkeEndpoint& local)> tcpPortOffered;
  // The policy layer's CERTREQ list query of the responder; null: the policy binding.
  void (*certRequests)(IkeQuery& query) = nullptr;
};
void ike2_init_set_policy(IkeEngine& engine, const Ike2InitPolicy& policy);
// REDIRECTs the engine's initiators accepted in IKE_SA_INIT and IKE_SESSION_RESUME responses.
uint64_t ike2_init_redirects(IkeEngine& engine);

// What IKE_AUTH or IKE_INTERMEDIATE takes over from IKE_SA_INIT. The SA's Ike2Vuzaro holds SK_d, SK_a and SK_e;
// SK_pi and SK_pr are handed on here.
struct Ike2InitHandOver {
  Ike2InitHandOver() = default;
  Ike2InitHandOver(const Ike2InitHandOver&) = delete;
  Ike2InitHandOver& operator=(const Ike2InitHandOver&) = delete;
  // Closes SK_pi and SK_pr unless the taker zeroed them.
  ~Ike2InitHandOver();

  // The finished exchange: its flag words, condition bytes, enabled and announced features and log level.
  const Ike2ExchangeCreateIkeSa* init = nullptr;
  bool responder = false;
  // Ni then Nr, and the length of Ni.
  std::vector<uint8_t> nonces;
  uint32_t initiatorNonceLength = 0;
  // The IKE_SA_INIT request and response from their IKE headers on (the AUTH payloads sign them).
  std::vector<uint8_t> request;
  std::vector<uint8_t> response;
  // Key contexts of SK_pi and SK_pr; owned by the record until taken.
  uint64_t skp[2] = {};
  // The negotiated proposal (block 0: IKE).
  IkeSaChoice proposal;
  // The peer's features from its Vendor IDs (bit 0: our own make) and its SIGNATURE_HASH_ALGORITHMS data.
  uint32_t peerFeatures = 0;
  std::vector<uint8_t> peerSignatureHashes;
  // The responder's CERTREQ payloads without their generic headers (encoding byte, then the authority hashes).
  std::vector<std::vector<uint8_t>> peerCertRequests;
  // RFC 8784: the rule makes a PPK mandatory; both sides announced USE_PPK.
  bool ppkMandatory = false;
  bool ppkAgreed = false;
  // The responder's PUZZLE for IKE_AUTH (RFC 8019 7.2): PRF transform id (0: none) and difficulty. It travels
  // through every IKE_INTERMEDIATE to IKE_AUTH, whose request carries the solution (Nr is in `nonces`).
  uint16_t puzzlePrf = 0;
  uint8_t puzzleDifficulty = 0;
  // The transport record the next exchange answers from (responder; unset over TCP).
  bool hasAddresses = false;
  IkeEndpoint local;
  IkeEndpoint remote;
  // Set by IKE_INTERMEDIATE: the running IntAuth values of both directions, the transform type (6..12) of the last
  // additional key exchange done, and IntAuth for IKE_AUTH (both values and IKE_AUTH's message ID).
  std::vector<uint8_t> intAuthInitiator;
  std::vector<uint8_t> intAuthResponder;
  uint8_t lastAddKe = 0;
  std::vector<uint8_t> intAuth;
};

// During the call of the class 9 or 12 maker that IKE_SA_INIT makes for the SA: its record, to be taken over
// (moved from). Null otherwise. The maker only constructs; IKE_SA_INIT then puts the new exchange into its slot and
// calls its initFromRequest. Initiator: the maker gets the creating request, the exchange takes message ID 1 of
// the own window and is started by the SA's start-next-exchange event. Responder: the maker gets no request, the
// exchange answers from the record's addresses and is handed the received request (message ID 1) at once.
Ike2InitHandOver* ike2_init_hand_over(const Ike2Sa& sa);
// Calls the maker with the record set on the SA for the call (the same hand-over from IKE_INTERMEDIATE).
Ike2Exchange* ike2_init_make_next(Ike2Sa& sa, Ike2Exchange* (*maker)(Ike2Sa&, IkeRequest*), IkeRequest* request,
                                  Ike2InitHandOver& record);

class Ike2ExchangeINIT final : public Ike2ExchangeCreateIkeSa {
public:
  // request null: the responder for a received IKE_SA_INIT.
  Ike2ExchangeINIT(Ike2Sa* sa, IkeRequest* request);
  // Initiator: derives the keys and starts IKE_AUTH or IKE_INTERMEDIATE, also when the exchange was abandoned
  // after its response came; when the SA goes on over TCP it opens the connection instead, and the next exchange
  // waits for it.
  ~Ike2ExchangeINIT() override;

  uint8_t wireType() const override { return IKE2_TYPE_SA_INIT; }
  uint8_t kind() const override { return IKE2_CLASS_INIT; }
  uint8_t purpose() const override { return redirected_ ? 2 : 1; }
  const IkePayloadEntry* initialTable() const override;
  bool isSetupStep() const override { return true; }
  void initFromRequest(Ike2Sa* sa, IkeRequest* request) override;
  // 2 for a byte-identical repetition of the stored request.
  uint32_t compareWithRequest(IkeInMessage& message) override;
  // Initiator: refuses a full response that names no responder SPI.
  bool acceptMessage(IkeInMessage& message) override;
  bool invalidMessage(IkeInMessage& message) override;
  void processPayloads(IkeInMessage& message) override;
  // The responder's finished exchange stays until the next request comes.
  bool hasWork() const override;
  // Responder: the first request of the next exchange.
  bool handOver(IkeInMessage& message) override;

  // --- state the layout's builders and handlers share ---
  Ike2KeState& keState() { return *ke_; }
  IkeNonceStore& nonceStore() { return *nonceStore_; }
  IkeSaSingleProposal& offer() { return *offer_; }
  IkeSaChoice& choice() { return choice_; }
  bool inProcessing() const { return inProcessing_; }
  // The KE methods of the first proposal (initiator: offered; responder: received).
  std::vector<uint32_t> firstProposalKes;
  // KE methods the responder was offered in any proposal.
  std::vector<uint32_t> keOffered;
  // Initiator: the SA payload of the last request (generic header first), which the reply must answer from.
  std::vector<uint8_t> sentSa;
  std::vector<uint8_t> cookie;
  uint16_t puzzlePrf = 0;
  uint8_t puzzleDifficulty = 0;
  std::vector<uint8_t> peerSignatureHashes;
  std::vector<std::vector<uint8_t>> peerCertRequests;
  uint32_t natPolicy = 0;
  bool ppkMandatory = false;
  bool peerUsePpk = false;
  uint32_t peerFeatures = 0;
  // Responder: the KE method it asks for with INVALID_KE_PAYLOAD; initiator: the one the responder asked for.
  IkeAlgId wantedKe = 0;
  // Whether the response start ran for the current request.
  bool responseStarted = false;
  // Responder: it answered INVALID_KE_PAYLOAD once (its half-open wait is the short one).
  bool retried = false;
  bool ruleChosen = false;
  // The keys of the IKE SA exist (derived once).
  bool keysDerived = false;
  uint64_t skp[2] = {};

  // Derives SKEYSEED and the SK_* keys into the SA's Ike2Vuzaro; false after setting the status.
  [[nodiscard]] bool deriveKeys();
  // Switches to the normal (1) or retry (2) step.
  void setStep(uint32_t step) { flags = (flags & ~IKE_XCHG_STAGE_MASK) | step << IKE_XCHG_STAGE_SHIFT; }
  // Moves the table cursor to the control entry of the response (the section after the request).
  void toResponseSection();
  // Moves the table cursor to the last control entry of the exchange.
  void toEndSection();
  void resetNonces();
  void logEvent(int32_t level, uint32_t id, const std::string& text);

private:
  void handOverAsInitiator();
  // IKE over TCP: the SA keeps its current address pair as the one TCP continues from.
  void keepTcpPair();
  void fillHandOver(Ike2InitHandOver& record);

  std::unique_ptr<Ike2KeState> ke_;
  std::unique_ptr<IkeNonceStore> nonceStore_;
  std::unique_ptr<IkeSaSingleProposal> offer_;
  IkeSaChoice choice_;
  bool inProcessing_ = false;
  bool redirected_ = false;
};

// Responder: whether the IKE_AUTH request that follows IKE_SA_INIT, directly or after IKE_INTERMEDIATE, answers
// the puzzle the IKE_SA_INIT response gave for it (prf 0: none). The PS payload in front of SK must solve it over
// Nr | SPIi | SPIr (RFC 8019 7.2); otherwise the message error is 188 (no PS payload) or 189 (a wrong solution)
// and the caller refuses the request before it derives or decrypts anything.
[[nodiscard]] bool ike2_init_auth_puzzle_solved(const Ike2Sa& sa, IkeInMessage& message, uint16_t prf,
                                                uint8_t difficulty, const uint8_t* nr, uint32_t nr_length,
                                                bool own_product);

// Initiator of IKE_SA_INIT or IKE_SESSION_RESUME: whether a response is refused for carrying the responder's Nonce
// payload under responder SPI 0 (only the answers without the responder's state may name none). A refused one gets
// message error 133 with INVALID_IKE_SPI, and message 48 is logged when the SA's level is DETAILS.
[[nodiscard]] bool ike2_init_refuses_reply_without_spi(IkeExchange& exchange, IkeInMessage& message);

// The initiator's search for the four keys of a puzzle (RFC 8019) over `data`, on the SA's event thread: ended
// after 30 seconds or when the SA is no longer active. Logs message 75 with the seconds and the zero bits reached,
// or 76 when no solution was found. The PS payload (generic header first), or empty; a provider failure sets the
// exchange's status to code 102 sub-code IKE2_INIT_PUZZLE_CRYPTO, the provider's code as detail.
std::vector<uint8_t> ike2_init_solve_puzzle(IkeExchange& exchange, uint16_t prf, uint8_t difficulty,
                                            const uint8_t* data, uint32_t length, bool own_product);

// Registers the exchange under class 8.
void ike2_register_init_exchange();
