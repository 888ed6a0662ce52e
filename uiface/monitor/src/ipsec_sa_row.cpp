// An IPsec SA bundle row and its AH, ESP and IPcomp records from the IPsec module's details reply.
#include "monitor/format_buffer.h"
#include "monitor/mon_lang.h"
#include "monitor/sa_rows.h"
#include "monitor/selector_texts.h"
#include "sa_stream.h"

#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr uint8_t kTransportUdp = 17;
constexpr uint32_t kSpiOfCompression = 2;  // shows an SPI as a 16-bit compression parameter index
// A bit of sa_flags, tested by appendMulticore.
constexpr uint32_t kMulticore = 0x8000;
// The type of service is a single byte, so 0xFF00 lies outside its 0 to 255 and cannot be mistaken
// for a real value.
constexpr uint16_t kTosNotSet = 0xFF00;

// Wraps from 0xFFFFFFFF to 1, not to 0: the bundle's read takes revision 0 as the sign of a full
// reply.
uint32_t nextRevision(uint32_t revision) { return revision + 1 == 0 ? 1 : revision + 1; }

// Copies the value's bytes out in memory order, which is how formatIPsecSpi takes them. A protocol
// of 0 shows four bytes, kSpiOfCompression two.
std::string spiText(MonFormatBuffer& fmt, uint32_t spi, uint32_t protocol) {
  uint8_t bytes[4];
  std::memcpy(bytes, &spi, sizeof bytes);
  return fmt.formatIPsecSpi(bytes, protocol);
}

// A selector list (u32 count, 16-byte selectors) as its text.
std::string readSelectorList(CommandStreamIn& in) {
  const uint32_t count = readSaCount(in, sizeof(MonTrafficSelector));
  std::vector<MonTrafficSelector> selectors(count);
  for (MonTrafficSelector& s : selectors) readSaBlock(in, s.bytes, sizeof s.bytes);
  std::string text;
  mon_format_selectors(selectors.data(), selectors.size(), text);
  return text;
}

// Only the low four bits hold the mode. The same word carries the encapsulation in bits 4 to 7 and
// the role in 0x100, so the mask must stay.
const char* encapModeName(uint32_t flags) {
  switch (flags & 0xF) {
    case 0:
      return "None";
    case 1:
      return mon_lang_str("Tunnel", "Туннельный");
    case 2:
      return mon_lang_str("Transport", "Транспортный");
    default:
      return "UNDEFINED";
  }
}

const char* dfBitName(uint32_t code) {
  switch (code) {
    case 0:
      return mon_lang_str("COPY", "Копировать");
    case 1:
      return mon_lang_str("CLEAR", "Сбросить");
    case 2:
      return mon_lang_str("SET", "Установить");
    default:
      return "UNDEFINED";
  }
}

// Reads a child record when its presence byte is 1, creating the child first.
template <class Child>
bool readChild(CommandStreamIn& in, std::unique_ptr<Child>& child, bool full) {
  // Any value other than 1 means that no record follows. Nothing more is read then and an existing
  // child stays as it is; the caller decides whether to drop it.
  if (in.readU8() != 1) return false;
  // An existing child is reused, so the fields a short reply leaves out keep their earlier values.
  if (!child) child = std::make_unique<Child>(0);
  child->read(in, full);
  return true;
}

}  // namespace

// ---- records of the bundle's SAs -----------------------------------------------------------------------------

void CmdLineSaChildData::readShared(CommandStreamIn& in, bool full, uint32_t spiProtocol) {
  MonFormatBuffer fmt;
  // A full reply carries the identity, creation time, limits and flags. A short one has just the
  // lifetime, counters and states, and the other fields stay as the last full reply set them.
  if (full) {
    proto_id = in.readU32();
    in.readString(proto);
    spi_in = spiText(fmt, in.readU32(), spiProtocol);
    spi_out = spiText(fmt, in.readU32(), spiProtocol);
    const uint32_t rekeySpi = in.readU32();
    if (rekeySpi != 0) rekey_spi = spiText(fmt, rekeySpi, spiProtocol);
    created_time = in.readU64();
    created = saTimeText(fmt, created_time);
  }
  // The seconds are in the upper 32 bits: 0x00000E1000000000 gives 3600. The lower half is not
  // used here.
  const uint64_t lifetimeWord = in.readU64();
  const uint64_t seconds = lifetimeWord >> 32;
  // Caps the creation time before the lifetime is added, so the sum starts from a bounded number.
  // In a short reply the creation time is the one kept from the full reply.
  const uint64_t bounded = created_time < kSaLatestTime ? created_time : kSaLatestTime;
  // A lifetime of 0 passes an expiry of 0, not the creation time, which would look like a record
  // that has already expired.
  saLifetimeText(bounded, seconds ? bounded + seconds : 0, lifetime);
  if (full) {
    // The limits arrive in the opposite order to the one shown. With 1048576 read first and
    // 2097152 second, the text is "2 048 (1 024)". The second alone decides whether there is a
    // limit. The text is put together in steps because both numbers are formatted in the same
    // storage.
    const uint64_t shownLimit = in.readU64();
    const uint64_t mainLimit = in.readU64();
    if (mainLimit != 0) {
      expire_traffic = fmt.formatGrouped(mainLimit / 1024);
      expire_traffic += " (";
      expire_traffic += fmt.formatGrouped(shownLimit / 1024);
      expire_traffic += ")";
    } else {
      expire_traffic = mon_lang_str("No limits", "Нет");
    }
    log_level = in.readU32();
    log_level_str = saLogLevelName(log_level);
  }
  // Each direction's counters have their own presence byte; when it is not 1, the previous
  // counters remain.
  if (in.readU8() == 1) readSaBlock(in, &in_stats, sizeof in_stats);
  if (in.readU8() == 1) readSaBlock(in, &out_stats, sizeof out_stats);
  status_in = in.readU32();
  status_out = in.readU32();
  status = statusText(status_in);
  // Equal states show once; the outgoing one is added only when it differs.
  if (status_in != status_out) {
    status += " / ";
    status += statusText(status_out);
  }
  // The flags come last in the shared part, so appendMulticore may be called only after
  // readShared.
  if (full) sa_flags = in.readU32();
}

// Runs at the end of each child's read, once the counters are in. 1500 packets with 900000 bytes
// out and 12 with 800 in give "1 500 (900 000) / 12 (800)". Each number is copied into the string
// before the next is formatted in the same storage.
void CmdLineSaChildData::finishRead() {
  MonFormatBuffer fmt;
  pkts_encap_decap = fmt.formatGrouped(out_stats.pkts_encap);
  pkts_encap_decap += " (";
  pkts_encap_decap += fmt.formatGrouped(out_stats.bytes_encap);
  pkts_encap_decap += ") / ";
  pkts_encap_decap += fmt.formatGrouped(in_stats.pkts_decap);
  pkts_encap_decap += " (";
  pkts_encap_decap += fmt.formatGrouped(in_stats.bytes_decap);
  pkts_encap_decap += ")";
  revision = nextRevision(revision);
}

// The caller supplies the Russian word because its ending has to agree with the noun it describes.
void CmdLineSaChildData::appendMulticore(std::string& text, const char* russian) const {
  if (sa_flags & kMulticore) text += mon_lang_str(" (Multicore)", russian);
}

void CmdLineAhSaData::read(CommandStreamIn& in, bool full) {
  readShared(in, full, 0);
  // The suffix is added only right after the name was read anew. On a short reply the name still
  // carries it and would get it a second time.
  if (full) {
    replay_window = in.readU32();
    in.readString(auth);
    appendMulticore(auth, " (Многопоточная)");
  }
  finishRead();
}

CmdLineEspSaData::CmdLineEspSaData(uint32_t childKey) : CmdLineSaChildData(childKey) {
  udp_encap.local_transport = kTransportUdp;
  udp_encap.peer_transport = kTransportUdp;
}

void CmdLineEspSaData::read(CommandStreamIn& in, bool full) {
  readShared(in, full, 0);
  if (full) {
    sa_flags2 = in.readU32();
    replay_window = in.readU32();
    in.readString(transform);
    appendMulticore(transform, " (Многопоточное)");
    in.readString(auth);
    readSaBlock(in, &udp_encap, sizeof udp_encap);
  }
  // Rebuilt on every read, from the flags the last full reply left. Bits 4 to 7 choose the kind
  // and 0x400 adds the note, so 0x410 gives "UDP (NAT-T) (peer update)".
  udp_enc.clear();
  switch ((udp_encap.encap_flags >> 4) & 0xF) {
    case 1:
      udp_enc = "UDP (NAT-T)";
      break;
    case 2:
      udp_enc = "UDP (Huttunen)";
      break;
    case 3:
      udp_enc = "TCP";
      break;
    default:
      break;
  }
  if (udp_encap.encap_flags & 0x400) udp_enc += " (peer update)";
  finishRead();
}

void CmdLineIPcompSaData::read(CommandStreamIn& in, bool full) {
  readShared(in, full, kSpiOfCompression);
  if (full) {
    in.readString(compression);
    appendMulticore(compression, " (Мнгопоточное)");
  }
  MonFormatBuffer fmt;
  // These depend on the counters alone, so they are renewed on short replies too.
  bytes_pcp_decomp = fmt.formatPair(in_stats.bytes_before_decompression, in_stats.bytes_decap);
  packs_pcp_comp = fmt.formatGrouped(out_stats.pkts_compressed);
  bytes_pcp_comp = fmt.formatPair(out_stats.bytes_before_compression, out_stats.bytes_after_compression);
  // Both ratios divide the uncompressed size by the compressed one, so the operands swap roles
  // between the directions: 3000 bytes from 2000 gives "1.50" either way. A zero count leaves the
  // text empty.
  comp_ratio_in = fmt.formatRatio(in_stats.bytes_decap, in_stats.bytes_before_decompression);
  comp_ratio_out = fmt.formatRatio(out_stats.bytes_before_compression, out_stats.bytes_after_compression);
  finishRead();
}

// ---- the bundle --------------------------------------------------------------------------------------------------

CmdLineIPsecSaData::CmdLineIPsecSaData(uint32_t id) {
  group_id = id;
  endpoints.local_transport = kTransportUdp;
  endpoints.peer_transport = kTransportUdp;
}

namespace {

// Makes a deep copy, so two rows never share a child. An existing target is assigned in place and
// keeps its address; it is destroyed only when the source has none.
template <class Child>
void copyChild(std::unique_ptr<Child>& to, const std::unique_ptr<Child>& from) {
  if (!from) {
    to.reset();
  } else if (to) {
    *to = *from;
  } else {
    to = std::make_unique<Child>(*from);
  }
}

}  // namespace

void CmdLineIPsecSaData::copyFrom(const CmdLineIPsecSaData& from) {
  if (this == &from) return;
  // Assigns just the plain fields of the base. The children are held by unique_ptr, which cannot
  // be copied, and follow one by one.
  static_cast<CmdLineIPsecSaFields&>(*this) = from;
  copyChild(ah, from.ah);
  copyChild(esp, from.esp);
  copyChild(ipcomp, from.ipcomp);
}

// Revision 0 selects the full form, and any other value the short one, for the bundle and its
// children alike. The revision is stepped at the very end, after all decisions that depend on it.
void CmdLineIPsecSaData::read(CommandStreamIn& in) {
  MonFormatBuffer fmt;
  // The daemon answers in the form of the request, which carried this revision.
  const bool full = revision == 0;
  if (full) idstr = fmt.formatUInt(group_id);

  ike_saref = in.readU64();
  ike_saref_str = fmt.formatIkeSpi(ike_saref);
  if (full) in.readString(ike_id_remote);

  readSaBlock(in, &endpoints, sizeof endpoints);
  if (full) {
    mode_str = encapModeName(endpoints.encap_flags);
    role_str = (endpoints.encap_flags & 0x100) ? mon_lang_str("Initiator", "Инициатор")
                                               : mon_lang_str("Responder", "Ответчик");
    // The peer's selectors come before the local ones in the reply.
    peer_id = readSelectorList(in);
    local_id = readSelectorList(in);
  }

  peer_ip_str = fmt.formatIPv4(endpoints.peer_ip);
  // Port 0 is left out here, as formatPort would turn it into the word for any port.
  if (endpoints.peer_port != 0) peer_port_str = fmt.formatPort(endpoints.peer_port, nullptr);
  local_ip_str = fmt.formatIPv4(endpoints.local_ip);
  if (endpoints.local_port != 0) local_port_str = fmt.formatPort(endpoints.local_port, nullptr);

  if (full) {
    ike_cfg_client = in.readU32();
    in.readString(dhgroup);
    in.readString(filter);
    in.readString(rule);
    df_bit = dfBitName(in.readU32());
    const uint16_t typeOfService = in.readU16();
    tos = typeOfService == kTosNotSet ? "" : fmt.formatUInt(typeOfService);
  }

  // The records follow in this fixed order. A missing AH or ESP record leaves the child from an
  // earlier reply in place, while a missing IPcomp record removes it.
  readChild(in, ah, full);
  readChild(in, esp, full);
  if (!readChild(in, ipcomp, full)) ipcomp.reset();

  if (full) {
    // Needs the children read above. ESP goes before AH and AH before IPcomp when the bundle has
    // several.
    if (esp)
      main_spi_str = esp->spi_in;
    else if (ah)
      main_spi_str = ah->spi_in;
    else if (ipcomp)
      main_spi_str = ipcomp->spi_in;
    else
      main_spi_str.clear();
  }

  bool someActive = false;
  bool someInactive = false;
  for (const CmdLineSaChildData* child :
       {static_cast<const CmdLineSaChildData*>(ah.get()), static_cast<const CmdLineSaChildData*>(esp.get()),
        static_cast<const CmdLineSaChildData*>(ipcomp.get())}) {
    if (child == nullptr) continue;
    (child->status_in == 0 ? someActive : someInactive) = true;
  }
  // An incoming state of 0 counts as active. A bundle with no inactive child, or with no child at
  // all, gets 0; one with only inactive children 0xFF. ESP in state 0 beside IPcomp in state 3 is
  // a mixture and gets 0x808080.
  text_colour = !someInactive ? 0 : !someActive ? 0xFF : 0x808080;

  revision = nextRevision(revision);
}

// Replaces both lists. Ids take 4 bytes here, and the removed list is read only if data is left
// after the added one.
void readIPsecSaListReply(CommandStreamIn& in, std::vector<uint32_t>& added, std::vector<uint32_t>& removed) {
  added.clear();
  removed.clear();
  const auto readIds = [&in](std::vector<uint32_t>& ids) {
    const uint32_t count = readSaCount(in, 4);
    ids.reserve(count);
    for (uint32_t i = 0; i < count; ++i) ids.push_back(in.readU32());
  };
  readIds(added);
  if (in.position() < in.size()) readIds(removed);
}
