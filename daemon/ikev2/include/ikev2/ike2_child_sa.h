// The Child SAs of an exchange that creates them: the responder's choice of traffic selectors, the lifetimes, the
// KEYMAT and the installation into the SA database. The exchange fills the records below and reads back the
// status and its flags.
#pragma once

#include <array>

#include <ikev2/ike2_vuzaro.h>
#include <ikev2_keys/export.h>
#include <wire/ikev2.h>

#include <cstdint>
#include <functional>

#include <ike/helpers.h>
#include <lpcfg/idref.h>
#include <sadb/sadb_bundle_create.h>

class IkeEngine;
#include <sadb/sadb_tables.h>

struct Ike2KeState;

// Exchange statuses of this share.
inline constexpr uint32_t IKE2_STATUS_TS_UNACCEPTABLE = 0xAC0026;
inline constexpr uint32_t IKE2_STATUS_SINGLE_PAIR_REQUIRED = 0xAD0022;
inline constexpr uint32_t IKE2_STATUS_TS_NARROW_FAILED = 0x620139;
inline constexpr uint32_t IKE2_STATUS_TS_OPTIMISE_FAILED = 0x62025D;
inline constexpr uint32_t IKE2_STATUS_CHILD_DH = 0x6600CF;
inline constexpr uint32_t IKE2_STATUS_CHILD_KEYS = 0x6600D1;
inline constexpr uint32_t IKE2_STATUS_CHILD_ADD = 0x610384;

// Exchange flags that these operations set.
inline constexpr uint32_t IKE2_XF_CHILD_INSTALLED = 0x100000;
inline constexpr uint32_t IKE2_XF_ADDITIONAL_TS = 0x200000;
// The status notification of a responder that narrowed the peer's selectors: other selectors may be asked for in
// further Child SAs.
inline constexpr uint16_t IKE2_N_ADDITIONAL_TS_POSSIBLE = wire::num(wire::ikev2::NotifyType::ADDITIONAL_TS_POSSIBLE);

// Flags of the exchange and its IKE SA that installChildSas reads.
inline constexpr uint32_t IKE2_FEATURE_MOBIKE = 0x2000;
// We announced ESP_TFC_PADDING_NOT_SUPPORTED (IPSEC_TFC_PADDING off).
inline constexpr uint32_t IKE2_XF2_NO_TFC = 0x80;
// IPSEC_TFC_PADDING's value for no padding.
inline constexpr uint32_t IKE2_TFC_PADDING_OFF = 0;
inline constexpr uint32_t IKE2_SAF_ALTERNATE_PAIR = 0x4000;
inline constexpr uint8_t IKE2_NAT_LOCAL = 0x80, IKE2_NAT_REMOTE = 0x40;
// Request kind of a Child SA asked for by a packet.
inline constexpr uint32_t IKE2_REQUEST_PACKET = 0x8A;

// SA flags and modes handed to the SA database (ALWAYS: dead-peer detection; TFC: outbound ESP padded).
inline constexpr uint32_t IKE2_CHILD_SAF_ALWAYS = 0x200, IKE2_CHILD_SAF_TFC = 0x2000, IKE2_CHILD_SAF_MOBIKE = 0x800,
                          IKE2_CHILD_SAF_INITIATOR = 0x100, IKE2_CHILD_SAF_RESPONDER = 0x1000,
                          IKE2_CHILD_SAF_NAT_REMOTE_ONLY = 0x400;
inline constexpr uint32_t IKE2_MODE_TUNNEL = 1, IKE2_MODE_TRANSPORT = 2, IKE2_MODE_UDP = 0x10, IKE2_MODE_TCP = 0x30;

// The policy decisions that selectChildTs runs; the default ones are the installed policy's.
struct Ike2TsPolicy {
  std::function<uint32_t(uint32_t ikeRule, const IkeIdentity& peer, uint32_t local, uint32_t remote,
                         IkeSelectorPair& proposal, bool& transport, uint32_t cfgAddress, lpsadb_filter_ref& filter,
                         uint32_t& ipsecRule, const idref& ref)>
      narrow;
  std::function<uint32_t(const lpsadb_filter_ref& filter, uint32_t ipsecRule, const IkeIdentity& peer,
                         const IkeSelectorPair& proposal, bool transport, uint32_t cfgAddress, IkeSelectorPair& out,
                         const idref& ref)>
      optimise;
};
IKEV2_KEYS_API Ike2TsPolicy ike2_policy_ts_decisions();

// selectChildTs's view of the exchange.
struct Ike2ChildTs {
  uint32_t ikeRule = 0;
  const IkeIdentity* peer = nullptr;
  uint32_t localAddress = 0, remoteAddress = 0;  // the IKE SA's, host order
  uint32_t cfgAddress = 0;
  IkeSelectorPair proposal{};  // the peer's, narrowed in place
  bool transport = false;      // in: transport mode asked for; out: the mode chosen
  idref logRef{};
  // Out: the chosen filter and IPsec rule, the answer's selectors, the exchange flags set.
  lpsadb_filter_ref filter;
  uint32_t ipsecRule = 0;
  IkeSelectorPair answer{};
  uint32_t exchangeFlags = 0;
};

// installChildSas's view of the exchange and its IKE SA.
struct Ike2ChildInstall {
  bool responder = false;         // a responder exchange (flag 0x10000)
  uint32_t exchangeFlags2 = 0;    // the exchange's second flag word
  bool peerNoTfc = false;         // the peer sent ESP_TFC_PADDING_NOT_SUPPORTED: nothing padded toward it
  uint32_t features = 0;          // the exchange's feature flags
  uint8_t nat = 0;                // the NAT byte that NAT detection fills
  bool transport = false;         // transport mode negotiated
  bool tcp = false;               // the IKE SA runs over TCP
  uint32_t ikeSaFlags = 0;        // the IKE SA's flags (0x4000: use the alternate pair)
  lpsadb_endpoint local, remote;  // the IKE SA's endpoints
  lpsadb_endpoint alternateLocal, alternateRemote;
  bool newKeyExchange = false;  // the exchange carries a new key exchange (PFS)
  // With PFS, the agreed key exchange and additional key exchanges 1 to 7 (ids, 0 none); without, all 0: the
  // SA database then records that the keys came from the IKE SA, and a rekey asks the rule for its PFS.
  std::array<IkeAlgId, 8> keMethods{};
  Ike2Nonces nonces;
  // The bundle: filter, IPsec rule, the IKE SA as the database records it, the peer, the selectors.
  lpsadb_filter_ref filter;
  uint32_t ipsecRule = 0;
  const void* ikeSa = nullptr;
  // The IKE SA's engine, which counts the Child SAs installed (unset: not counted).
  IkeEngine* engine = nullptr;
  lpsadb_peer_identity peer;
  uint64_t saref = 0;
  IkeSelectorPair selectors{};
  uint32_t cfgAddress = 0;
  idref logRef{};
  // The request that started the exchange and its packet's selectors.
  uint32_t requestKind = 0;
  bool hasPacket = false;
  IkePacketSelectors packet{};
  // The records (AH, ESP, IPcomp) with SPIs, algorithms and the policy's hard lifetimes, and the key flags.
  Ike2ChildSaRecords records;
  // A rekey: the inbound SPIs (AH, ESP, IPcomp) of the SAs it replaces, which the SA database marks rekeyed.
  uint32_t rekeyOf[3] = {};
  Ike2ChildKeyFlags keyFlags{0x80000000u, 0x80000000u, 0x80000000u};
  // Out: the status, the exchange flags set and the mode word handed to the SA database.
  uint32_t status = 0;
  uint32_t exchangeFlags = 0;
  uint32_t modeFlags = 0;
};

// The responder's choice of Child SA selectors: 0 or an exchange status.
IKEV2_KEYS_API uint32_t ike2_select_child_ts(Ike2ChildTs& ts, const Ike2TsPolicy& policy);
inline uint32_t ike2_select_child_ts(Ike2ChildTs& ts) { return ike2_select_child_ts(ts, ike2_policy_ts_decisions()); }

// Installs the Child SAs: 0 or an exchange status (also in install.status). A reservation nothing was agreed for
// gives back its inbound SPI and is skipped; an agreed AH or ESP without both SPIs, or a bundle without AH or ESP,
// fails the install; a failed add gives back every reserved inbound SPI.
IKEV2_KEYS_API uint32_t ike2_install_child_sas(const Ike2Vuzaro& keys, Ike2ChildInstall& install, Ike2KeState* ke,
                                               const Ike2AdditionalSecrets* additional);
