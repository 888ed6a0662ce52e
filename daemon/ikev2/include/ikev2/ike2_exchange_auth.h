// The IKE_AUTH exchange (type 35, class 9) in both roles: the identities, the AUTH values of both directions (with
// the post-quantum preshared key of RFC 8784 mixed in when one is used), the error notifications of a response and
// the hand-over from the exchange that set the IKE SA's keys up. The policy decisions (PPK choice, error effects)
// come from ike2_exchange_auth_decisions.h; the key work from the SA's Ike2Vuzaro.
#pragma once

#include <ike/helpers.h>
#include <ikev2/payloads/ike2_cp.h>
#include <ikev2/payloads/ike2_sk.h>
#include <ike/notify_names.h>
#include <ike/payload_table.h>
#include <ikev2/ike2_auth_child.h>
#include <ikev2/ike2_exchange.h>
#include <ikev2/ike2_sa.h>
#include <ikev2/ike2_sig_auth.h>
#include <ikev2/ike2_vuzaro.h>
#include <ikev2/ike2_exchange_auth_decisions.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Statuses of this exchange beyond those of ike2_exchange_auth_decisions.h (high half) and their detail.
inline constexpr uint32_t IKE2_AUTH_STATUS_INTERNAL = 97;
inline constexpr uint32_t IKE2_AUTH_DETAIL_PPK_MISSING = 1100;
inline constexpr uint32_t IKE2_AUTH_STATUS_RULE = 98;
inline constexpr uint32_t IKE2_AUTH_DETAIL_RULE = 310;
inline constexpr uint32_t IKE2_AUTH_STATUS_CREDENTIAL = 100;
inline constexpr uint32_t IKE2_AUTH_DETAIL_NO_CREDENTIAL = 501;
inline constexpr uint32_t IKE2_AUTH_STATUS_CRYPTO = 102;
inline constexpr uint32_t IKE2_AUTH_DETAIL_CHECK = 213;
inline constexpr uint32_t IKE2_AUTH_DETAIL_HASH = 280;
// A resumed SA's SK_pi and SK_pr could not be derived from the resumption SKEYSEED.
inline constexpr uint32_t IKE2_AUTH_DETAIL_RESUMED_KEYS = 208;

// Configuration modes: 3 until the request is built, 4 with a CFG_REQUEST, 0 when no configuration is served,
// 120 after a redirect.
inline constexpr uint8_t IKE2_AUTH_CFG_INITIAL = 3;
inline constexpr uint8_t IKE2_AUTH_CFG_REQUEST = 4;
inline constexpr uint8_t IKE2_AUTH_CFG_REDIRECTED = 120;
// Exchange condition byte 5: a Child SA is requested.
inline constexpr uint32_t IKE2_AUTH_CHILD_BYTE = 5;
// Exchange flags of this exchange.
inline constexpr uint32_t IKE2_AUTH_XF_FRAGMENTATION = 0x200;
inline constexpr uint32_t IKE2_AUTH_XF_TICKET = 0x100;
inline constexpr uint32_t IKE2_AUTH_XF_ALWAYS = 0x400;
inline constexpr uint32_t IKE2_AUTH_XF_CHILD = 0x1000000;
// Second flags word.
inline constexpr uint32_t IKE2_AUTH_XF2_NAT = 0x08;
inline constexpr uint32_t IKE2_AUTH_XF2_USE_PPK = 0x20;
inline constexpr uint32_t IKE2_AUTH_XF2_PPK_SENT = 0x40;
inline constexpr uint32_t IKE2_AUTH_XF2_NO_TFC = 0x80;
// The IKE SA's flag that lets the IKE_AUTH messages be fragmented.
inline constexpr uint32_t IKE2_AUTH_SAF_FRAGMENTS = IKE2_SA_FRAGMENTING;

// What the exchange before IKE_AUTH hands on: the two first messages as they went over the wire, Ni | Nr, the
// keys of the AUTH prf, and IntAuth when IKE_INTERMEDIATE ran. The keys go to the IKE_AUTH exchange, which closes
// them. A resumed SA (RFC 5723) hands on its SKEYSEED instead of SK_pi and SK_pr: IKE_AUTH derives the SA's keys
// from it (status 102 detail 208 when that fails) and authenticates with prf(SK_px, octets), without credentials
// or certificates.
struct Ike2AuthHandOver {
  std::vector<uint8_t> request;
  std::vector<uint8_t> response;
  std::vector<uint8_t> nonces;
  uint32_t initiatorNonceLength = 0;
  uint64_t skPi = 0;
  uint64_t skPr = 0;
  std::vector<uint8_t> intAuth;
  bool resumed = false;
  uint64_t skeyseed = 0;
};

// What one AUTH value covers (RFC 7296 2.15): the sender's first message, the other side's nonce, the prf of the
// sender's ID payload body under SK_px, and IntAuth; and the key the prf runs under.
struct Ike2AuthOctets {
  uint64_t key = 0;  // SK_pi or SK_pr, owned by the exchange
  std::vector<uint8_t> message;
  std::vector<uint8_t> nonce;
  std::vector<uint8_t> macedId;
  std::vector<uint8_t> intAuth;
  // The identity's four header bytes and its bytes, from which macedId is computed again after a PPK is mixed in.
  std::vector<uint8_t> idBody;
  Ike2AuthInput input(bool resumed, uint32_t log_level) const;
};

// The ID payload body (type, three reserved bytes, identity) of an identity; empty for a kind without an ID type or
// an address of the wrong length.
std::vector<uint8_t> ike2_auth_id_body(const IkeIdentity& identity);

// Signs the own AUTH octets with the credential's private key (the policy's signing of the token's key): the
// signature as RFC 7427 carries it; false when signing failed.
using Ike2AuthSigner = std::function<bool(const std::vector<uint8_t>& octets, std::vector<uint8_t>& signature)>;
// Checks a peer's signature over its AUTH octets with the key of its certificate under the AlgorithmIdentifier. A
// classic method's signature comes in the RFC 7427 form with the AlgorithmIdentifier its method fixes.
using Ike2AuthVerifier = std::function<bool(const std::vector<uint8_t>& octets, const uint8_t* alg_id,
                                            size_t alg_id_length, const uint8_t* signature, size_t signature_length)>;

struct Ike2InitHandOver;
class Ike2Sa;
class IkeQuery;

// Credential kinds from this one on are certificates whose key signs the AUTH value (RFC 7427, method 14).
inline constexpr uint32_t IKE2_CRED_CERTIFICATE = 128;

// What the policy gives for an own certificate credential: the DER certificates to send as CERT payloads (X.509
// signature, own certificate first; none when nothing is to be sent), the AlgorithmIdentifier of the signature and
// the signer of the key on its token. The AUTH method is 14 (RFC 7427) when the algorithm was chosen from the peer's
// SIGNATURE_HASH_ALGORITHMS, else the classic method that fixes that algorithm (ike2_sig_auth.h); the exchange puts
// the signer's signature into that method's form.
struct Ike2OwnCertificate {
  std::vector<std::vector<uint8_t>> certificates;
  std::vector<uint8_t> algId;
  Ike2AuthSigner sign;
  uint8_t method = IKE2_AUTH_METHOD_DIGITAL_SIGNATURE;
};

// The rule's post-quantum preshared keys (RFC 8784): each PPK identity (kind IKE2_PPK_ID_OPAQUE_KIND or
// IKE2_PPK_ID_FIXED_KIND) with the certificate manager's name of its key (empty when the policy gives it none); an
// initiator offers the first that has a key.
struct Ike2AuthPpkEntry {
  uint16_t kind = 0;
  std::vector<uint8_t> id;
  std::string keyName;
};
struct Ike2AuthPpks {
  std::vector<Ike2AuthPpkEntry> entries;
  bool mandatory = false;
};

// What the exchange on the wire asks of the policy: the own identity and credential of the SA's rule, and the
// credential that the peer's identity authenticates with. Unset: no identity (status 100 detail 501) and no
// authorised peer (status 116). An initiator's own-credential answer also gives the responder identity its rule
// names, in the SA's requestedResponder (IDr of the request; left empty when the rule names none); a responder's
// peer answers choose the rule with the IDr it received there.
struct Ike2AuthPolicy {
  std::function<bool(Ike2Sa& sa, IkeIdentity& own, Ike2AuthCredential& credential)> ownCredential;
  std::function<bool(Ike2Sa& sa, const IkeIdentity& peer, Ike2AuthCredential& credential)> peerCredential;
  // Initiator: the configuration the gateway's CFG_REPLY gave, once the gateway is authenticated.
  std::function<void(Ike2Sa& sa, const IkeCfgReceived& reply)> configReceived;
  // Own certificate credential (kind 128 and up): the certificates, AlgorithmIdentifier and signer. The peer's
  // SIGNATURE_HASH_ALGORITHMS data (two-byte ids) and its CERTREQ bodies (encoding byte, then 20-byte authority
  // hashes) say what it accepts. False: no usable certificate (status 100 detail 501).
  std::function<bool(Ike2Sa& sa, const Ike2AuthCredential& credential, const std::vector<uint8_t>& peer_hashes,
                     const std::vector<std::vector<uint8_t>>& peer_requests, Ike2OwnCertificate& out)>
      ownCertificate;
  // The peer's signature AUTH: its certificate accepted among the received DER certificates (CERT payloads with
  // X.509 signatures, in order) and the stores, for its identity; `verify` then checks with that certificate's key.
  // False: no certificate accepted (status 116, log 110).
  std::function<bool(Ike2Sa& sa, const IkeIdentity& peer, const std::vector<std::vector<uint8_t>>& certificates,
                     Ike2AuthVerifier& verify)>
      peerCertificate;
  // The initiator's CERTREQ list query (sent with an own certificate credential); null: the policy binding.
  void (*certRequests)(IkeQuery& query) = nullptr;
  // The digests (IKE2_DIGEST_*) a peer's signature may use; empty: SHA2-256, SHA2-384 and SHA2-512.
  std::vector<uint32_t> acceptedDigests;
  // The rule's PPKs; unset or false: the rule has none.
  std::function<bool(Ike2Sa& sa, Ike2AuthPpks& out)> ppks;
};
void ike2_auth_set_policy(IkeEngine& engine, const Ike2AuthPolicy& policy);
// A copy of the policy in force.
Ike2AuthPolicy ike2_auth_policy(IkeEngine& engine);

// What a successful initiator exchange that asked the gateway for a resumption ticket (IKE_AUTH, the ticket
// INFORMATIONAL, an IKE SA rekey) does with the answer: the session resumption's ticket keeping, installed on the
// engine at its start. Unset: the answer is not kept.
using Ike2TicketKeeper = std::function<void(Ike2Exchange& exchange, Ike2Sa& sa)>;
void ike2_auth_set_ticket_keeper(IkeEngine& engine, Ike2TicketKeeper keeper);
// Runs the keeper installed on the SA's engine, if any.
void ike2_keep_ticket(Ike2Exchange& exchange, Ike2Sa& sa);
// The layouts' rows of the ticket notifications (RFC 5723 section 4.3). `sa` is the SA the ticket is for: the
// exchange's own, or the successor of an IKE SA rekey. TICKET_REQUEST goes out for an exchange with the resumption
// feature (its own flag or that SA's) while the resumption key exists; the exchange is then marked as asking.
// Always true; a notify that does not fit sets the exchange's status.
bool ike2_write_ticket_request(Ike2Exchange& exchange, Ike2Sa& sa, IkeOutMessage& message);
// TICKET_LT_OPAQUE, TICKET_ACK or TICKET_NACK (the row's `type`) in the response to a request that asked: the
// exchange's ticket state takes it, and a received ticket marks that SA. A malformed one gives the message error
// 0x900010. False for another type or an answer nobody asked for.
bool ike2_take_ticket_answer(Ike2Exchange& exchange, Ike2Sa& sa, IkeInMessage& message, const uint8_t* payload,
                             uint16_t type);

class Ike2ExchangeAUTH : public Ike2ExchangeCreateSa {
public:
  // The engine's maker form: a responder exchange (request null) or an initiator one before its hand-over.
  Ike2ExchangeAUTH(Ike2Sa* sa, IkeRequest* request);
  // The follow-up of the exchange that set the keys up: takes its request, flags and features over.
  Ike2ExchangeAUTH(Ike2ExchangeCreateIkeSa& previous, Ike2AuthHandOver handOver);
  ~Ike2ExchangeAUTH() override;

  uint8_t wireType() const override { return IKE2_TYPE_AUTH; }
  uint8_t kind() const override { return IKE2_CLASS_AUTH; }
  // The message layout of the request and the response (ike2_exchange_auth_layout.cpp).
  const IkePayloadEntry* initialTable() const override;
  void initFromRequest(Ike2Sa* sa, IkeRequest* request) override;
  void processPayloads(IkeInMessage& message) override;
  // A received message starts the exchange, so that it stays while the message's fragments are collected.
  bool acceptMessage(IkeInMessage& message) override;
  // Reads the keys and messages of the hand-over into the two AUTH contexts; false without keys.
  bool takeHandOver(Ike2AuthHandOver& handOver);
  // The same from IKE_SA_INIT's record (taken over: its SK_pi and SK_pr are zeroed), with the flags, conditions
  // and features that IKE_SA_INIT negotiated, the PPK agreement and the peer's signature hash algorithms.
  void takeInitHandOver(Ike2InitHandOver& record);
  // The peer's SIGNATURE_HASH_ALGORITHMS data from IKE_SA_INIT.
  std::vector<uint8_t> peerSignatureHashes;
  // The peer's CERTREQ bodies (encoding byte, then the authority hashes): from IKE_SA_INIT's response for an
  // initiator, from the IKE_AUTH request for a responder.
  std::vector<std::vector<uint8_t>> peerCertRequests;
  // The DER certificates of the peer's CERT payloads (X.509 signature), in order.
  std::vector<std::vector<uint8_t>> peerCertificates;
  bool hasKeys() const { return own_.key != 0 && peer_.key != 0; }
  // The IKE SA was set up by IKE_SESSION_RESUME.
  bool resumed() const { return resumed_; }

  // --- identities ---
  // The own identity (IDi of an initiator, IDr of a responder): its ID payload (generic header, next payload 0) goes
  // to `payload`. No identity: status 100 detail 501.
  [[nodiscard]] bool setOwnIdentity(const IkeIdentity& identity, std::vector<uint8_t>& payload);
  // A received ID payload (generic header first) of the peer: its body goes into the peer's AUTH context and the
  // identity into the IKE SA (indexed by the engine under its hash). An ID type without an identity kind (163) or
  // an address of the wrong length (144) is the message's error. A resumed SA whose peer presents another identity
  // than it had is refused: status 116 with AUTHENTICATION_FAILED and log 110.
  [[nodiscard]] bool takePeerIdentity(IkeInMessage& message, const uint8_t* payload, uint32_t length);
  // Responder: the IDr of the request (generic header first), the identity the initiator asks us to be, goes to
  // the IKE SA's requestedResponder for the rule choice. A malformed one is the message's error, as for IDi.
  [[nodiscard]] bool takeRequestedIdentity(IkeInMessage& message, const uint8_t* payload, uint32_t length);
  const std::vector<uint8_t>& ownIdBody() const { return own_.idBody; }
  const std::vector<uint8_t>& peerIdBody() const { return peer_.idBody; }
  // The peer's identity as the log writes it.
  std::string peerIdText() const;

  // --- AUTH ---
  // A received AUTH payload (generic header first) kept in peerAuth; false with the message's error for a method
  // this side does not take (175) or a shared-key value of another length than the prf's (144).
  [[nodiscard]] bool takePeerAuth(IkeInMessage& message, const uint8_t* payload, uint32_t length);
  // The own AUTH payload (generic header first) with the shared-key prf under the credential.
  [[nodiscard]] bool buildAuth(const Ike2AuthCredential& credential, std::vector<uint8_t>& payload);
  // The data of a received shared-key AUTH payload checked: true when it matches; otherwise status 115 (log 106),
  // or 102 detail 213 when the check itself failed.
  [[nodiscard]] bool verifyPeerAuth(const Ike2AuthCredential& credential, const uint8_t* data, uint32_t length);
  bool peerVerified() const { return peerVerified_; }

  // --- RFC 7427 signatures ---
  // The octets one side's AUTH covers, in one buffer.
  std::vector<uint8_t> ownSignedOctets() const;
  std::vector<uint8_t> peerSignedOctets() const;
  // The own AUTH payload of method 14 (generic header first) with the AlgorithmIdentifier and the signer's
  // signature. An AlgorithmIdentifier over 255 bytes or a signer that fails sets the exchange status.
  [[nodiscard]] bool buildSignatureAuth(const std::vector<uint8_t>& alg_id, const Ike2AuthSigner& sign,
                                        std::vector<uint8_t>& payload);
  // The own AUTH payload of a classic signature method (generic header first) with the signer's signature in that
  // method's form. A method the peer cannot take or a signer that fails sets the exchange status.
  [[nodiscard]] bool buildClassicSignatureAuth(uint8_t method, const Ike2AuthSigner& sign,
                                               std::vector<uint8_t>& payload);
  // A received AUTH payload of a classic signature method checked with the algorithm the method fixes: status 121
  // with message error 175 for a method the peer may not use, 115 (log 106) for a signature that does not verify.
  [[nodiscard]] bool verifyPeerClassicSignature(const Ike2AuthVerifier& verify);
  // A received method-14 AUTH payload (generic header first) taken apart and its signature checked. A malformed
  // one fails the exchange with status 121 and the message error (175 method, 153 malformed); a signature that
  // does not verify with status 115 (log 106).
  [[nodiscard]] bool verifyPeerSignature(const uint8_t* payload, uint32_t length,
                                         const std::vector<uint32_t>& acceptable_hashes, const Ike2AlgIdParser& parser,
                                         const Ike2AuthVerifier& verify);
  // The authentication kind of the peer's AUTH (3: signature with a certificate, 0 before one was taken) and the
  // algorithm code the parser gave.
  uint8_t peerAuthKind() const { return static_cast<uint8_t>(peerKindWord_ >> 24); }
  uint32_t peerKindWord() const { return peerKindWord_; }

  // --- certificates (ike2_exchange_auth_cert.cpp) ---
  // With an own certificate credential: the CERT payloads the policy gives, once per exchange, into the slot's
  // message. Status 100 detail 501 when the policy has no certificate.
  void writeCertificates();
  // The own certificate, its signature algorithm and signer from the policy, asked once per exchange; false with
  // status 100 detail 501 when the policy has none.
  [[nodiscard]] bool prepareOwnCertificate();
  // Initiator with an own certificate credential: the CERTREQ payloads of the policy's list query.
  void writeCertRequests(uint32_t resume);
  // A received CERT (request false) or CERTREQ payload (generic header first) kept for the policy.
  [[nodiscard]] bool takeCertPayload(const uint8_t* payload, bool request);
  // The own AUTH payload with the certificate's algorithm and signer: method 14, or the classic method the policy
  // chose for a peer without our hashes.
  [[nodiscard]] bool buildCertificateAuth(std::vector<uint8_t>& payload);
  // The peer's certificate as the policy accepts it for the peer's identity, asked once per exchange: a responder's
  // policy chooses the rule by that identity first, and that rule's PPKs apply. False with status 116 and log 110
  // when none is accepted.
  [[nodiscard]] bool takePeerCertificate();
  // The peer's signature AUTH checked with the accepted certificate's verifier (status 116 with log 110 when none).
  [[nodiscard]] bool verifyPeerCertificateAuth();
  // A value the peer's AUTH payload stands for (its own data, or NO_PPK_AUTH's) checked under the payload's
  // method: a signature with the accepted certificate, else the shared-key prf under the credential.
  [[nodiscard]] bool verifyPeerAuthValue(const Ike2AuthCredential& credential, const uint8_t* data, uint32_t length);
  bool ownCertificateReady() const { return ownCertificateReady_; }
  // The peer announced this system's vendor ID: the private methods and ids count.
  bool peerRunsThisSystem() const;
  // A received AUTH method that carries a signature made with a certificate's key.
  bool isSignatureMethod(uint8_t method) const;
  // Once both sides are authenticated: the methods and the suite into the IKE SA's negotiated values (its report
  // and information record read them).
  void recordNegotiated();

  // --- PPK (RFC 8784) ---
  // Initiator: uses the PPK of that name. With an optional PPK the AUTH without it (NO_PPK_AUTH) is computed first
  // under the credential (signed with the own certificate for a certificate credential); then SK_pi, SK_pr and SK_d are
  // mixed with the PPK (status 97 detail 1100 when the PPK is missing) and log 128 is written.
  [[nodiscard]] bool useOwnPpk(const IkeIdentity& ppk_id, const char* ppk_name, bool mandatory,
                               const Ike2AuthCredential& credential);
  const std::vector<uint8_t>& noPpkAuth() const { return noPpkAuth_; }
  // Initiator, after the response: mix the peer's key and SK_d too (REDERIVE) or go on without the PPK (DROP):
  // with an optional PPK the SA keeps its old keys and the NO_PPK_AUTH value counts as the own AUTH.
  [[nodiscard]] bool ppkAfterResponse(bool confirmed);
  // Responder: the PPK step for the request as ike2_responder_ppk_choice decides it, with `ppk_name` the PPK of
  // the peer's identity when it is the rule's. Checks the received AUTH (or NO_PPK_AUTH) under the credential;
  // false after status 115 (logs 124, 127, 106) or 97.
  [[nodiscard]] bool responderPpk(const Ike2PpkRequest& request, const Ike2PpkRule& rule, const char* ppk_name,
                                  const Ike2AuthCredential& credential, const std::vector<uint8_t>& auth,
                                  const std::vector<uint8_t>& no_ppk_auth);
  bool ppkUsed() const { return ppkUsed_; }
  // On the wire: the peer's PPK_IDENTITY and NO_PPK_AUTH of a request, the responder's PPK_IDENTITY of a response.
  Ike2PpkRequest ppkRequest;
  std::vector<uint8_t> receivedNoPpkAuth;
  bool ppkConfirmed = false;

  // --- error notifications of a response ---
  // Applies one error notification's effect; false when the exchange failed (status 105, log 108 first for
  // AUTHENTICATION_FAILED).
  [[nodiscard]] bool takeErrorNotify(uint16_t type);
  bool childDropped() const { return childDropped_; }
  uint8_t configMode() const { return configMode_; }

  // --- REDIRECT of a response (RFC 5685 section 6) ---
  // A REDIRECT notification (generic header first) in the response: a malformed one sets the message's error; a
  // well-formed one is held until the gateway is authenticated. False when the payload is no REDIRECT.
  [[nodiscard]] bool takeRedirect(IkeInMessage& message, const uint8_t* payload);
  // Once the gateway's AUTH verified: a held REDIRECT that names a usable gateway becomes the IKE SA's redirect
  // address, the SA goes to the redirected phase with reason 90, the redirect is counted, and this exchange's Child
  // SA and configuration are dropped (mode 120). False when there is none to follow.
  bool followRedirect();

  // --- INITIAL_CONTACT ---
  void takeInitialContact() { initialContact_ = true; }
  bool initialContact() const { return initialContact_; }
  // Once the peer is authenticated: with INITIAL_CONTACT received, the other IKE SAs of the peer's identity go
  // (reason 66). The number retired.
  uint32_t afterAuthentication();

  // --- the first Child SA ---
  // Once the exchange agreed on it (the `install` context filled): KEYMAT = prf+(SK_d, Ni | Nr) without a new key
  // exchange, installed through ike2_install_child_sas. False with the installation's status set.
  [[nodiscard]] bool installChild();
  // Its payloads' state (ike2_exchange_auth_child_wire.cpp).
  Ike2AuthChild child;

  // The exchange's log lines go here (number, text); tests and the engine's log.
  void log(uint32_t id, const std::string& text);

  // --- state of the layout's writers, readers and steps ---
  bool inProcessing() const { return inProcessing_; }
  // The SK payload's offset in the message being built.
  uint32_t skPosition = 0;
  // The puzzle of IKE_SA_INIT's response (RFC 8019 7.2): its PRF transform id (0: none), the difficulty and Nr;
  // the initiator's request carries a solution over Nr | SPIi | SPIr outside the SK payload.
  uint16_t puzzlePrf = 0;
  uint8_t puzzleDifficulty = 0;
  std::vector<uint8_t> puzzleNonce;
  bool puzzleOwnProduct = false;  // the peer runs this system: private puzzle PRFs count
  // The own credential once the policy gave it; the received AUTH payload (generic header first).
  Ike2AuthCredential ownCredential;
  bool haveOwnCredential = false;
  // The own ID payload (IDi or IDr, generic header first) that goes with the credential.
  std::vector<uint8_t> ownIdPayload;
  std::vector<uint8_t> peerAuth;
  bool peerIdentityTaken = false;
  // The peer announced MOBIKE_SUPPORTED.
  bool peerMobike = false;
  // The peer's additional addresses and NO_ADDITIONAL_ADDRESSES, kept once it is authenticated.
  std::vector<uint32_t> peerAddressList;
  bool peerNoAddresses = false;
  // The configuration payloads of this exchange.
  Ike2CfgState cfg;
  void setConfigMode(uint8_t mode) { configMode_ = mode; }
  // Moves the table cursor to a control entry of the layout.
  void toSection(uint32_t position);
  // Responder: the refused peer is told with AUTHENTICATION_FAILED; the failure is held until that response is
  // sent, then ends the exchange.
  void holdRefusal();
  bool refused() const { return refusal_ != 0; }
  void endRefused();

private:
  // The flags that follow from the preceding exchange and the settings (fragmentation, MOBIKE, tickets, the
  // Child SA request of an initiator).
  void settle(bool after_setup_step);
  // A resumed SA's keys from the hand-over's SKEYSEED into the hand-over's SK_pi and SK_pr; the status on failure.
  void deriveResumedKeys(Ike2AuthHandOver& handOver);
  Ike2Vuzaro& keys();
  // Own AUTH value under the context into out (the prf's output length).
  [[nodiscard]] bool computeOwnAuth(const Ike2AuthCredential& credential, std::vector<uint8_t>& out);
  [[nodiscard]] bool checkPeerAuth(const Ike2AuthCredential& credential, const uint8_t* data, uint32_t length,
                                   bool& matches);
  [[nodiscard]] bool refreshMacedId(Ike2AuthOctets& octets);
  // Mixes the PPK into the key of a context (and recomputes its MACed ID); SK_d when `skd` is set.
  [[nodiscard]] bool mixPpk(Ike2AuthOctets& octets, const char* ppk_name);
  [[nodiscard]] bool mixPpkIntoSkd(const char* ppk_name);
  void fail(uint32_t status, uint32_t detail);

  uint32_t initiatorNonceLength_ = 0;
  Ike2AuthOctets own_;
  Ike2AuthOctets peer_;
  uint16_t peerIdKind_ = 0;
  bool resumed_ = false;
  bool peerVerified_ = false;
  bool ppkUsed_ = false;
  bool ppkMandatory_ = false;
  std::string ppkName_;
  std::vector<uint8_t> noPpkAuth_;
  bool childDropped_ = false;
  bool initialContact_ = false;
  uint32_t peerKindWord_ = 0;
  uint8_t configMode_ = IKE2_AUTH_CFG_INITIAL;
  bool inProcessing_ = false;
  uint32_t refusal_ = 0;
  uint32_t refusalDetail_ = 0;
  Ike2OwnCertificate ownCertificate_;
  bool ownCertificateReady_ = false;
  // The REDIRECT notification as received, and the report text once it was followed.
  std::vector<uint8_t> redirectPayload_;
  std::string redirectReport_;
  Ike2AuthVerifier peerVerifier_;
  bool peerCertificateTaken_ = false;
};

// The engine's maker for class 9, and its registration with the IKEv2 SA's exchange factory.
Ike2Exchange* ike2_make_auth_exchange(Ike2Sa& sa, IkeRequest* request);
void ike2_register_auth_exchange();
