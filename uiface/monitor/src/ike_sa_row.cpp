// An IKE SA row from the IKE module's details reply.
#include "monitor/format_buffer.h"
#include "monitor/mon_lang.h"
#include "monitor/sa_rows.h"
#include "sa_stream.h"

#include <wire/bytes.h>

#include <cinttypes>
#include <cstdio>

namespace {

// Protocol numbers as in the IP header: 6 for TCP, 17 for UDP.
constexpr uint8_t kTransportTcp = 6;
constexpr uint8_t kTransportUdp = 17;
constexpr uint32_t kAuthEap = 1;
constexpr uint32_t kAuthPsk = 2;
constexpr uint32_t kAuthPake = 6;
constexpr uint32_t kExtXauth = 1;
constexpr uint32_t kStateActive = 8;
constexpr uint32_t kStateDeleting = 10;

// An algorithm entry's name and its detail in parentheses; `bits` (when not 0) directly after the name.
std::string algorithmText(const std::string& name, const std::string& detail, uint64_t bits) {
  std::string text = name;
  // The name AES with 256 bits and the detail CBC gives "AES(256 bit) (CBC)". With 0 bits and no
  // detail the name stands alone, and if that is empty too, so is the result.
  if (bits != 0) {
    char number[24];
    std::snprintf(number, sizeof number, "(%" PRIu64, bits);
    text += number;
    text += mon_lang_str(" bit)", " бит)");
  }
  if (!detail.empty()) text += " (" + detail + ")";
  return text;
}

std::string readAlgorithm(CommandStreamIn& in, uint64_t bits = 0) {
  // The two reads are separate statements because their order matters: as arguments of one call
  // they could be evaluated in either order, swapping name and detail.
  const std::string name = in.readString();
  const std::string detail = in.readString();
  return algorithmText(name, detail, bits);
}

// A code outside the list gives "Unknown" and never a null pointer, so the result can go straight
// into role_mode_str.
const char* exchangeTypeName(uint32_t mode) {
  switch (mode) {
    case 6:
      return "IKE SA Resume";
    case 8:
      return "IKE SA Init";
    case 9:
      return "IKE SA Auth";
    case 10:
      return "Create Child SA";
    case 11:
      return "Informational";
    case 12:
      return "Intermediate";
    case 13:
      return "Followup KE";
    default:
      return "Unknown";
  }
}

// Codes 8 and 10 are also tested as kStateActive and kStateDeleting when the row's colour is
// chosen, so the three places must change together.
const char* stateName(uint32_t code) {
  switch (code) {
    case 1:
      return mon_lang_str("Unusable", "Нерабочее");
    case 2:
      return mon_lang_str("New", "Начальное");
    case 3:
      return mon_lang_str("Acked", "Подтвержденное");
    case 4:
      return mon_lang_str("Keyed", "Согласован общий ключ");
    case 5:
      return mon_lang_str("Authenticated", "Аутентифицированное");
    case 6:
      return mon_lang_str("User Authentication", "Аутентификация пользователя");
    case 7:
      return mon_lang_str("Configuring", "Конфигурирование");
    case 8:
      return mon_lang_str("Active", "Активное");
    case 9:
      return mon_lang_str("Rekeying", "Смена ключа");
    case 10:
      return mon_lang_str("Deleting", "Удаление");
    default:
      return "Unknown";
  }
}

const char* peerVendorName(uint32_t code) {
  switch (code) {
    case 1:
      return "VIZ";
    case 2:
      return "Cisco";
    case 3:
      return "Microsoft";
    case 4:
      return "CheckPoint";
    case 5:
      return "Nortel";
    case 6:
      return "Openswan";
    case 7:
      return "strongSwan";
    case 80:
      return "Veltran";
    case 84:
      return "Veltran 5.4";
    case 96:
      return "Veltran 6.0";
    case 97:
      return "Veltran 6.1";
    default:
      return "Unknown";
  }
}

// The kind carries two facts: read takes the traversal variant from it, this function the
// detection result. Kinds 1, 4, 5 and 6 share one variant there, but here they show No, Yes, Yes
// (behind NAT) and Forced.
const char* natDetectedText(uint32_t kind) {
  switch (kind) {
    case 0:
      return "";
    case 1:
    case 2:
    case 3:
      return mon_lang_str("No", "Нет");
    case 4:
    case 7:
    case 10:
      return mon_lang_str("Yes", "Да");
    case 5:
    case 8:
      return mon_lang_str("Yes (behind NAT)", "Да (за NAT)");
    case 6:
    case 9:
    case 11:
      return mon_lang_str("Forced", "Принудительный");
    default:
      return "Unknown";
  }
}

// A method's full text: its name, then the EAP or password method, or the signature and XAUTH.
std::string authMethodText(uint32_t method, uint32_t extension, uint32_t signature, bool passwordIsEap) {
  std::string text = authMethodName(method);
  // For these methods the extension is the number of an EAP method. Returning here keeps an
  // extension of 1 from being read as XAUTH further down.
  if (method == kAuthEap || (passwordIsEap && method == kAuthPake)) {
    text += eapMethodSuffix(extension);
    return text;
  }
  // A pre-shared key involves no signature, so only the other methods get an algorithm name.
  if (method != kAuthPsk) {
    text += ' ';
    text += sigAlgName(signature);
  }
  if (extension == kExtXauth) text += " + XAUTH";
  return text;
}

// One side of the authentication summary ("EAP-MD5", "PSK + XAUTH", "RSA-Sig", ...).
std::string authSummaryPart(uint32_t method, uint32_t extension, uint32_t signature, bool ownSide) {
  if (method == kAuthEap) return std::string("EAP") + eapMethodSuffix(extension);
  // Password authentication shows its own form for the local side only; for the peer it falls
  // through to the general form below.
  if (ownSide && method == kAuthPake) return std::string("PAKE ") + eapMethodSuffix(extension);
  // Other methods join the signature name and the short method name, as in "RSA-Sig"; a pre-shared
  // key stands alone.
  std::string text = method == kAuthPsk ? "PSK" : std::string(sigAlgName(signature)) + "-" + authMethodShort(method);
  if (extension == kExtXauth) text += " + XAUTH";
  return text;
}

// Takes the bit's index, not its mask. Bits without a name give null, and read leaves those out of
// the list.
const char* featureName(unsigned bit) {
  switch (bit) {
    case 0:
      return "DPD";
    case 1:
      return "IKE Fragmentation";
    case 8:
      return "MOBIKE";
    case 9:
      return "Redirect";
    case 10:
      return "MID Sync";
    case 11:
      return "SN Sync";
    case 12:
      return "QCD";
    case 13:
      return "Resumption";
    default:
      return nullptr;
  }
}

}  // namespace

// UDP stands as the transport of both ends until the first read replaces the whole info block.
CmdLineIkeSaData::CmdLineIkeSaData(uint64_t id) : ike_sa_id(id) {
  info.local_transport = kTransportUdp;
  info.peer_transport = kTransportUdp;
}

// Reads the details in the fixed order of the reply and builds the texts along the way. Each
// stream read must stay in its place even if its value ends up unused, or everything behind it
// shifts. The single formatter reuses its storage, so each result is stored before the next call.
void CmdLineIkeSaData::read(CommandStreamIn& in) {
  MonFormatBuffer fmt;
  ike_sa_id_str = fmt.formatIkeSpi(ike_sa_id);

  // Both blocks come ahead of the strings, and nearly all texts below derive from them, starting
  // with the version that decides many of the wordings.
  readSaBlock(in, &info, sizeof info);
  readSaBlock(in, &counters, sizeof counters);
  const bool ikev1 = info.ike_version == 1;

  type = ikev1 ? "IKEv1" : "IKEv2";
  if (info.sa_kind == 5 || info.sa_kind == 4)  // the daemon's two kinds of policy-server session
    type += "(PMP)";
  else if (info.sa_kind == 3)
    type += "(Sync)";
  else if (info.sa_kind == 2)
    type += "(GKM)";
  // The two flags are independent, so both notes can appear, with Resumed first.
  if (info.sa_flags & 0x2) type += mon_lang_str(", Resumed", ", Восстановлена");
  if (info.sa_flags & 0x1) type += mon_lang_str(", Synchronized", ", Синхронизирована");

  mode_str = exchangeTypeName(info.mode);
  role_str = info.role == 0   ? mon_lang_str("Initiator", "Инициатор")
             : info.role == 1 ? mon_lang_str("Responder", "Ответчик")
                              : "Unknown";
  role_mode_str = role_str + " (" + mode_str + ")";
  state = stateName(info.state_code);

  in.readString(eapid_local);
  in.readString(ikeid_local);
  in.readString(eapid_remote);
  in.readString(ikeid_remote);
  in.readString(ppk_id);
  // An EAP identity takes precedence over the IKE one as the name shown for the peer.
  id_remote = eapid_remote.empty() ? ikeid_remote : eapid_remote;
  in.readString(rule_name);

  // The length comes in bytes and is shown in bits: 32 gives 256. It is widened before the
  // multiplication so that a large value cannot wrap in 32 bits. Only the cipher gets a size.
  const uint32_t keyLength = in.readU32();
  algcipher = readAlgorithm(in, static_cast<uint64_t>(keyLength) * 8);
  alghash = readAlgorithm(in);
  std::string keyExchange = readAlgorithm(in);
  // The reply has eight key exchange slots, the first already read. The other seven are read even
  // when empty, since stopping early would take the integrity algorithm from the wrong place.
  // Filled slots are joined with a plus sign and a line break.
  for (int i = 1; i < 8; ++i) {
    const std::string further = readAlgorithm(in);
    if (!further.empty()) keyExchange += " +\n" + further;
  }
  dhgroup = std::move(keyExchange);
  algintegrity = readAlgorithm(in);
  algprf = readAlgorithm(in);

  peer_type = peerVendorName(info.peer_vendor);

  // One suffix, taken from the local end, is put behind both addresses.
  const char* tcp = info.local_transport == kTransportTcp ? " (TCP)" : "";
  local_ip_str = fmt.formatIPv4(info.local_ip);
  local_port_str = fmt.formatPort(info.local_port, nullptr);
  // Without a local address the port says nothing, so a bare "?" is shown.
  local_ip_port = info.local_ip == 0 ? "?" : local_ip_str + " : " + local_port_str + tcp;
  peer_ip_str = fmt.formatIPv4(info.peer_ip);
  peer_port_str = fmt.formatPort(info.peer_port, nullptr);
  peer_ip_port = peer_ip_str + " : " + peer_port_str + tcp;
  if (info.redirect_ip != 0) redirect_ip_str = fmt.formatIPv4(info.redirect_ip);

  // IKEv1 negotiates one method for both sides, so the peer's line is needed only when the
  // extensions differ, as with XAUTH on one side. In IKEv2 each side authenticates in its own way:
  // a local pre-shared key against a peer's EAP is shown separately, while EAP on both sides or a
  // local password method needs one line.
  const bool showPeerAuth = ikev1 ? info.local_auth_ext != info.peer_auth_ext
                                  : info.local_auth != 0 && info.local_auth != kAuthPake &&
                                        !(info.local_auth == kAuthEap && info.peer_auth == kAuthEap);
  if (showPeerAuth) peer_auth_method = authMethodText(info.peer_auth, info.peer_auth_ext, info.peer_sig_alg, false);
  auth_method = authMethodText(info.local_auth, info.local_auth_ext, info.local_sig_alg, true);

  auth_summary = authSummaryPart(info.local_auth, info.local_auth_ext, info.local_sig_alg, true);
  // Nearly the same condition as above, but an IKEv2 local method of 0 does not hold back the
  // peer's part of the summary.
  const bool peerSummary =
      ikev1 ? info.local_auth_ext != info.peer_auth_ext
            : info.local_auth != kAuthPake && !(info.local_auth == kAuthEap && info.peer_auth == kAuthEap);
  if (peerSummary)
    auth_summary += " / " + authSummaryPart(info.peer_auth, info.peer_auth_ext, info.peer_sig_alg, false);

  // The daemon's information record holds each SPI as a little-endian number, like the SA id.
  spi = fmt.formatSpiPair(wire::load_le64(info.spi_i), wire::load_le64(info.spi_r));
  // The pair has 33 characters, so half of it is 16: exactly the first SPI, without the dot.
  spi_i_str = spi.substr(0, spi.size() / 2);

  created = saTimeText(fmt, info.created_time);
  saLifetimeText(info.created_time, info.expire_time, lifetime);
  // The shift turns bytes into units of 1024: 1048576 shows as "1 024". A limit of 0 leaves the
  // text untouched.
  if (info.expire_bytes != 0) exptraffic = fmt.formatGrouped(info.expire_bytes >> 10);
  if (info.expire_children != 0) expchildren = fmt.formatUInt(info.expire_children);

  // Four kinds mean the same variant and differ only in what was detected. IKEv1 names the
  // standard; in IKEv2 NAT traversal is part of the protocol itself, so it is just reported as
  // supported.
  switch (info.natt_kind) {
    case 1:
    case 4:
    case 5:
    case 6:
      nat_traversal = ikev1 ? mon_lang_str("Standard (RFC3947)", "Стандартный (RFC3947)")
                            : mon_lang_str("Supported", "Поддерживается");
      break;
    default:
      nat_traversal = nattVariantName(info.natt_kind);
  }
  nat_detected = natDetectedText(info.natt_kind);
  log_level_str = saLogLevelName(info.log_level);

  // The list is built by appending, so a repeated read of the same row would double it without
  // this.
  features.clear();
  // Goes from the lowest bit up, which fixes the order of the lines: 0x101 gives DPD, then MOBIKE.
  // The mask is unsigned so that shifting to bit 31 is well defined.
  for (unsigned bit = 0; bit < 32; ++bit) {
    const char* name = featureName(bit);
    if (name == nullptr || !(info.feature_bits & (1u << bit))) continue;
    if (!features.empty()) features += '\n';
    features += name;
  }

  const IkeSaCounterBlock& c = counters;
  // The byte totals are 64 bits wide and get their digits grouped, as in "5 000 / 1 200"; the
  // 32-bit pairs below are printed without blanks.
  bytesSentRecv = fmt.formatPair(c.bytes_sent, c.bytes_received);
  bytesEncrDecr = fmt.formatPair(c.bytes_encrypted, c.bytes_decrypted);
  msgsSentRecv = fmt.formatPair32(c.msgs_sent, c.msgs_received);
  msgfragsSentRecv = fmt.formatPair32(c.frags_sent, c.frags_received);
  exchsInitResp = fmt.formatPair32(c.exchs_initiated, c.exchs_responded);
  exchsInitRespFailed = fmt.formatPair32(c.exchs_initiated_failed, c.exchs_responded_failed);
  ipsecsInitResp = fmt.formatPair32(c.child_exchs_initiated, c.child_exchs_responded);
  msgsRetrans = fmt.formatUInt(c.msgs_retransmitted);
  msgsRecvOld = fmt.formatUInt(c.msgs_received_old);
  msgsRecvInvalid = fmt.formatUInt(c.msgs_received_invalid);
  addrUpdated = fmt.formatUInt(c.addr_updates);

  // Flag 0x1, which also adds the Synchronized note to the type, changes the colour of an active
  // SA only.
  if (info.state_code == kStateActive)
    text_colour = (info.sa_flags & 0x1) ? 0x4000 : 0;
  else if (info.state_code == kStateDeleting)
    text_colour = 0xFF;
  else
    text_colour = 0x808080;

  // Steps over 0 when the counter wraps, so a row that has been read never has revision 0.
  revision = revision + 1 == 0 ? 1 : revision + 1;
}

// Replaces both lists. The added ids come first, and the removed list may be absent: if the stream
// is used up after the first one, removed stays empty.
void readIkeSaListReply(CommandStreamIn& in, std::vector<uint64_t>& added, std::vector<uint64_t>& removed) {
  added.clear();
  removed.clear();
  const auto readIds = [&in](std::vector<uint64_t>& ids) {
    // The 8 is the size in bytes of one id and must match the readU64 below.
    const uint32_t count = readSaCount(in, 8);
    ids.reserve(count);
    for (uint32_t i = 0; i < count; ++i) ids.push_back(in.readU64());
  };
  readIds(added);
  if (in.position() < in.size()) readIds(removed);
}
