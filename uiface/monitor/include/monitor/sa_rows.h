// The monitor's rows of the daemon's IKE SAs and IPsec SA bundles, decoded from the list and details replies of
// bridge modules 2 and 3, with every display text made in the monitor language of the moment of reading.
#pragma once

#include <bridge/command_stream.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

static_assert(std::endian::native == std::endian::little, "the SA records are kept as the daemon sends them");

// ---- IKE SA -----------------------------------------------------------------------------------------------------

// The information record of an IKE SA details reply, kept byte for byte (208 bytes, little-endian).
struct IkeSaInfoBlock {
  uint32_t role;  // 0 initiator, 1 responder
  uint32_t ike_version;
  uint32_t ike_minor_version;
  uint32_t sa_kind;  // 2 group key management, 3 synchronization, 5 policy-server session
  uint32_t state_code;
  uint32_t peer_vendor;
  uint32_t mode;  // exchange type
  uint32_t unused28;
  uint64_t created_time;
  uint64_t unused40;
  uint8_t spi_i[8];
  uint8_t spi_r[8];
  uint32_t local_ip;  // host order
  uint16_t local_port;
  uint8_t local_transport;  // 6 TCP, 17 UDP
  uint8_t unused71;
  uint32_t peer_ip;
  uint16_t peer_port;
  uint8_t peer_transport;
  uint8_t unused79;
  uint32_t local_sig_alg;
  uint32_t peer_sig_alg;
  uint32_t local_auth;
  uint32_t peer_auth;
  uint32_t local_auth_ext;  // EAP or password method; otherwise 1 = XAUTH
  uint32_t peer_auth_ext;
  uint32_t natt_kind;
  uint32_t redirect_ip;
  uint32_t unused112;
  uint32_t sa_flags;  // bit 0 synchronized, bit 1 resumed
  uint32_t feature_bits;
  uint8_t unused124[52];
  uint32_t log_level;
  uint32_t unused180;
  uint64_t expire_time;
  uint64_t expire_bytes;
  uint32_t expire_children;
  uint32_t unused204;
};
static_assert(sizeof(IkeSaInfoBlock) == 208);
static_assert(offsetof(IkeSaInfoBlock, spi_i) == 48 && offsetof(IkeSaInfoBlock, local_sig_alg) == 80);
static_assert(offsetof(IkeSaInfoBlock, log_level) == 176 && offsetof(IkeSaInfoBlock, expire_children) == 200);

// The counters of an IKE SA details reply (104 bytes), as the daemon writes its SA's statistics: the two words
// after the message counts are where fragments are counted (the daemon leaves them 0), the exchange counters
// follow them at once.
struct IkeSaCounterBlock {
  uint64_t bytes_sent;
  uint64_t bytes_received;
  uint64_t bytes_encrypted;
  uint64_t bytes_decrypted;
  uint32_t msgs_sent;
  uint32_t msgs_received;
  uint32_t frags_sent;
  uint32_t frags_received;
  uint32_t exchs_initiated;
  uint32_t exchs_responded;
  uint32_t exchs_initiated_failed;
  uint32_t exchs_responded_failed;
  uint32_t child_exchs_initiated;
  uint32_t child_exchs_responded;
  uint32_t msgs_retransmitted;
  uint32_t msgs_received_old;
  uint32_t msgs_received_invalid;
  uint32_t addr_updates;
  uint32_t local_addr_changes;    // not shown
  uint32_t exchanges;             // not shown
  uint32_t exchanges_running[2];  // not shown
};
static_assert(sizeof(IkeSaCounterBlock) == 104);
static_assert(offsetof(IkeSaCounterBlock, frags_sent) == 40 && offsetof(IkeSaCounterBlock, exchs_initiated) == 48 &&
              offsetof(IkeSaCounterBlock, addr_updates) == 84);

// One IKE SA of the daemon. Created by its table with the id; filled by read().
struct CmdLineIkeSaData {
  explicit CmdLineIkeSaData(uint64_t id);

  // Applies one details reply (module 2, command 13). Throws CommandStreamError when the reply is short: what
  // was read stays, texts not yet made keep their old values and revision is unchanged.
  void read(CommandStreamIn& in);

  uint8_t visible = 1;    // passes the table's filter rules
  uint8_t gone = 0;       // no current data
  uint32_t revision = 0;  // details replies applied; 0 = never filled
  uint64_t ike_sa_id;
  std::string ike_sa_id_str;
  IkeSaInfoBlock info{};
  IkeSaCounterBlock counters{};
  std::string type, mode_str, role_str, role_mode_str, state;
  std::string eapid_local, ikeid_local, eapid_remote, ikeid_remote, ppk_id, id_remote;
  std::string rule_name;
  std::string algcipher, alghash, dhgroup, algintegrity, algprf;
  std::string peer_type;
  std::string local_ip_str, local_port_str, local_ip_port;
  std::string peer_ip_str, peer_port_str, peer_ip_port;
  std::string redirect_ip_str;
  std::string peer_auth_method, auth_method, auth_summary;
  std::string spi, spi_i_str;
  std::string created, lifetime, exptraffic, expchildren;
  std::string nat_traversal, nat_detected;
  std::string log_level_str;
  std::string features;
  std::string bytesSentRecv, bytesEncrDecr, msgsSentRecv, msgfragsSentRecv, msgsRetrans, msgsRecvOld, msgsRecvInvalid,
      exchsInitResp, exchsInitRespFailed, ipsecsInitResp, addrUpdated;
  uint32_t text_colour = 0;  // 0x00BBGGRR
};

// Name tables of the IKE SA texts.
const char* sigAlgName(uint32_t code);
const char* eapMethodSuffix(uint32_t code);
const char* authMethodName(uint32_t code);
const char* authMethodShort(uint32_t code);
const char* nattVariantName(uint32_t code);
// "Disabled", "Events", "Details", "Debug", else "UNDEFINED".
const char* saLogLevelName(uint32_t level);

// ---- IPsec SA bundle --------------------------------------------------------------------------------------------

// Encapsulation and addresses of a bundle or of its ESP SA (20 bytes).
struct SaEndpoints {
  uint32_t encap_flags;  // bits 0-3 mode, 4-7 UDP/TCP encapsulation, bit 8 initiator, bit 10 peer moved
  uint32_t local_ip;
  uint16_t local_port;
  uint8_t local_transport;
  uint8_t unused11;
  uint32_t peer_ip;
  uint16_t peer_port;
  uint8_t peer_transport;
  uint8_t unused19;
};
static_assert(sizeof(SaEndpoints) == 20 && offsetof(SaEndpoints, peer_ip) == 12);

struct SaInStats {
  uint64_t pkts_decap;
  uint64_t bytes_decap;  // IPcomp: after decompression
  uint64_t pkts_decap_ce;
  uint64_t pkts_decap_ae;
  uint64_t pkts_decap_re;
  uint64_t pkts_decap_tl;
  uint64_t pkts_decap_oe;
  uint64_t bytes_before_decompression;  // IPcomp only
  uint64_t unused64;
  uint64_t unused72;
};
static_assert(sizeof(SaInStats) == 80);

struct SaOutStats {
  uint64_t pkts_encap;
  uint64_t bytes_encap;
  uint64_t pkts_encap_ce;
  uint64_t pkts_compressed;           // IPcomp only
  uint64_t bytes_before_compression;  // IPcomp only
  uint64_t bytes_after_compression;   // IPcomp only
  uint64_t unused48;
  uint32_t pmtu;
  uint32_t unused60;
};
static_assert(sizeof(SaOutStats) == 64);

// What the AH, ESP and IPcomp records of a bundle share.
struct CmdLineSaChildData {
  explicit CmdLineSaChildData(uint32_t childKey) : key(childKey) {}
  virtual ~CmdLineSaChildData() = default;
  // Reads one record of a details reply; `full` tells its form (the form of the bundle's request).
  virtual void read(CommandStreamIn& in, bool full) = 0;

  uint8_t visible = 1;
  uint8_t gone = 0;
  uint32_t revision = 0;  // this record's reads
  uint32_t key;
  uint32_t proto_id = 0;
  std::string proto;
  std::string spi_in, spi_out, rekey_spi;
  uint64_t created_time = 0;
  std::string created, lifetime, expire_traffic;
  uint32_t log_level = 0;
  std::string log_level_str;
  SaInStats in_stats{};
  SaOutStats out_stats{};
  uint32_t status_in = 0, status_out = 0;  // 0 active, 1 deleting, 2 deleted
  std::string status;
  uint32_t sa_flags = 0;
  std::string pkts_encap_decap;

protected:
  // Copied as the concrete record only, never through the base.
  CmdLineSaChildData(const CmdLineSaChildData&) = default;
  CmdLineSaChildData& operator=(const CmdLineSaChildData&) = default;

  // The shared part up to sa_flags; `spiProtocol` 2 shows the SPIs as compression parameter indexes.
  void readShared(CommandStreamIn& in, bool full, uint32_t spiProtocol);
  // The traffic text and the revision step that end every read.
  void finishRead();
  // " (Multicore)" when the SA runs on several cores.
  void appendMulticore(std::string& text, const char* russian) const;
};

struct CmdLineAhSaData : CmdLineSaChildData {
  using CmdLineSaChildData::CmdLineSaChildData;
  void read(CommandStreamIn& in, bool full) override;

  uint32_t replay_window = 0;
  std::string auth;
};

struct CmdLineEspSaData : CmdLineSaChildData {
  explicit CmdLineEspSaData(uint32_t childKey);
  void read(CommandStreamIn& in, bool full) override;

  uint32_t sa_flags2 = 0;
  uint32_t replay_window = 0;
  std::string transform, auth;
  SaEndpoints udp_encap{};
  std::string udp_enc;
};

struct CmdLineIPcompSaData : CmdLineSaChildData {
  using CmdLineSaChildData::CmdLineSaChildData;
  void read(CommandStreamIn& in, bool full) override;

  std::string compression;
  std::string bytes_pcp_decomp, packs_pcp_comp, bytes_pcp_comp, comp_ratio_in, comp_ratio_out;
};

// The bundle record's own fields, copied as a whole.
struct CmdLineIPsecSaFields {
  uint8_t visible = 1;
  uint8_t gone = 0;
  uint32_t revision = 0;
  uint32_t group_id = 0;
  std::string idstr;
  uint64_t ike_saref = 0;
  std::string ike_saref_str;
  std::string ike_id_remote;
  SaEndpoints endpoints{};
  std::string mode_str, role_str;
  std::string peer_id, local_id;
  std::string peer_ip_str, peer_port_str, local_ip_str, local_port_str;
  uint32_t ike_cfg_client = 0;
  std::string dhgroup, filter, rule;
  std::string df_bit, tos;
  std::string main_spi_str;
  uint32_t text_colour = 0;
};

// One IPsec SA bundle of the daemon with its AH, ESP and IPcomp records.
struct CmdLineIPsecSaData : CmdLineIPsecSaFields {
  explicit CmdLineIPsecSaData(uint32_t id);

  // Applies one details reply (module 3, command 16) in the form that matches revision (full when 0). Throws
  // CommandStreamError when the reply is short; revision is then unchanged.
  void read(CommandStreamIn& in);
  // Makes this record a copy of `from`, its AH, ESP and IPcomp records included.
  void copyFrom(const CmdLineIPsecSaData& from);

  std::unique_ptr<CmdLineAhSaData> ah;
  std::unique_ptr<CmdLineEspSaData> esp;
  std::unique_ptr<CmdLineIPcompSaData> ipcomp;
};

// "Active", "Deleting", "Deleted", else "???".
const char* statusText(uint32_t status);

// ---- List replies -----------------------------------------------------------------------------------------------

// A list reply: the ids added since the session's previous list request, then (when the reply goes on) the ids
// removed. Both vectors are replaced; throws CommandStreamError on a short reply.
void readIkeSaListReply(CommandStreamIn& in, std::vector<uint64_t>& added, std::vector<uint64_t>& removed);
void readIPsecSaListReply(CommandStreamIn& in, std::vector<uint32_t>& added, std::vector<uint32_t>& removed);
