// The IKE SA's three log messages: start of creation (88), creation report (89) and removal (90 to 92).
#include <ike/alg_vocab.h>
#include <ike/ike_engine.h>
#include <ike/ike_sa.h>
#include <ike/log_text.h>
#include <ike/neighbours.h>
#include <ike/sa_info_access.h>

#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

namespace {

inline constexpr uint32_t MSG_START_CREATING = 88;
inline constexpr uint32_t MSG_SA_CREATED = 89;
inline constexpr uint32_t MSG_UNUSED_PPKS = 129;
inline constexpr uint32_t MSG_CREATION_FAILED = 90;
inline constexpr uint32_t MSG_CREATION_FAILED_WARNING = 91;
inline constexpr uint32_t MSG_SA_DELETED = 92;

// These codes occupy the upper 16 bits of the SA's delete reason; the lower 16 hold an attempt
// count. They are a separate number space from the message numbers above, so reason 90
// (redirected) and message 90 (creation failed) have nothing to do with each other.
inline constexpr uint32_t REASON_ERRONEOUS_SA = 38;
inline constexpr uint32_t REASON_INITIAL_CONTACT = 66;
inline constexpr uint32_t REASON_NO_EXPECTED_ACTIVITY = 74;
inline constexpr uint32_t REASON_REDIRECTED = 90;

const char* kind_name(uint8_t kind) {
  switch (kind) {
    case IKE_SA_KIND_GENERIC:
      return "Generic";
    case IKE_SA_KIND_IPSEC:
      return "IPsec";
    case IKE_SA_KIND_PMP:
      return "PMP";
    case IKE_SA_KIND_DIZO2:
      return "DIZo2";
    default:
      return "Unknown";
  }
}

// The cluster flag is tested first, so an SA that carries both flags is reported as cluster
// synchronization and not as a peer's request.
const char* cause_name(uint16_t flags) {
  if ((flags & IKE_SA_CLUSTER_SYNC) != 0) return "Cluster synchronization";
  return (flags & IKE_SA_RESPONDER) != 0 ? "Request from peer" : "Request from system";
}

// An SPI's 8 bytes in wire order: the SA keeps its SPIs as the header's big-endian numbers, so the number printed
// most significant digit first is the wire order on any host, and the same text the exchange records give.
std::string spi_text(uint64_t spi) {
  // Sixteen hex digits plus the terminating null. The zero padding keeps the width fixed, so an
  // SPI of 1 prints as 0000000000000001.
  char text[17];
  std::snprintf(text, sizeof text, "%016" PRIX64, spi);
  return text;
}

std::string endpoint_text(const IkeEndpoint& endpoint) {
  IkeLogText log;
  log.verbosity = 1;
  ike_log_append_endpoint(log, IkeEndpointRecord{endpoint.address, endpoint.port, endpoint.protocol, 0});
  return log.text;
}

std::string identity_text(const IkeIdentity& id, uint32_t form) {
  IkeLogText log;
  log.verbosity = 1;
  ike_print_id(id, log, form);
  return log.text;
}

// More than one bit can be set in the flags, and the first match in this order decides the name,
// so moving a test changes what such a peer is called. Only bit 0 adds a version, packed as major
// and minor nibbles: 0x52 gives " 5.2", and 0 leaves the version out.
std::string product_text(uint32_t flags, uint8_t peer_version) {
  if ((flags & 1u) != 0) {
    std::string text = "Veltran";
    if (peer_version != 0) text += " " + std::to_string(peer_version >> 4) + "." + std::to_string(peer_version & 0x0F);
    return text;
  }
  if ((flags & (1u << 14)) != 0) return "VIZ";
  if ((flags & (1u << 24)) != 0) return "Cisco Systems VPN Client 6.* iPhone OS";
  if ((flags & (1u << 2)) != 0) return "Cisco";
  if ((flags & (1u << 3)) != 0) return "Microsoft";
  if ((flags & (1u << 23)) != 0) return "CheckPoint";
  if ((flags & (1u << 9)) != 0) return "Nortel";
  if ((flags & (1u << 12)) != 0) return "Openswan";
  return "Unknown";
}

// Takes the class that natClass works out in logReport. Values without a case, such as 0 and 3,
// read "Not supported", while 2, 7, 8 and 9 are known values that read "Unknown".
const char* nat_text(uint32_t nat_class) {
  switch (nat_class) {
    case 1:
      return "Supported, no NAT detected";
    case 4:
      return "Supported, NAT detected";
    case 5:
      return "Supported, NAT detected (host is behind NAT)";
    case 6:
      return "Supported, forced";
    case 2:
    case 7:
    case 8:
    case 9:
      return "Unknown";
    default:
      return "Not supported";
  }
}

// The numbers are the registered EAP method types. A type without a case gives plain "EAP", and
// its number does not reach the log.
const char* eap_name(uint32_t type) {
  switch (type) {
    case 4:
      return "EAP (MD5-Challenge)";
    case 5:
      return "EAP (One-Time Password)";
    case 6:
      return "EAP (Generic Token Card)";
    case 13:
      return "EAP (EAP-TLS)";
    case 15:
      return "EAP (RSA Security SecurID)";
    case 18:
      return "EAP (EAP-SIM)";
    case 21:
      return "EAP (EAP-TTLS)";
    case 23:
      return "EAP (EAP-AKA)";
    case 25:
      return "EAP (PEAP)";
    case 26:
      return "EAP (MS-EAP)";
    case 29:
      return "EAP (EAP-MSCHAP-V2)";
    case 47:
      return "EAP (EAP-PSK)";
    case 48:
      return "EAP (EAP-SAKE)";
    case 49:
      return "EAP (EAP-IKEv2)";
    case 50:
      return "EAP (EAP-AKA')";
    case 51:
      return "EAP (EAP-GPSK)";
    case 52:
      return "EAP (EAP-PWD)";
    case 53:
      return "EAP (EAP-EKEv1)";
    default:
      return "EAP";
  }
}

std::string signature_name(uint32_t algorithm) {
  static const char* const names[] = {"RSA",
                                      "DSA",
                                      "ECDSA",
                                      "Ed25519",
                                      "Ed448",
                                      "GOST3410.94",
                                      "GOST3410.2001",
                                      "GOST3410.2012 (256)",
                                      "GOST3410.2012 (512)"};
  // The range check and the table must grow together: 128 to 136 map to indexes 0 to 8, so 130
  // gives index 2, "ECDSA". A value outside the range is printed as a number.
  if (algorithm >= 128 && algorithm <= 136) return names[algorithm - 128];
  return std::to_string(algorithm);
}

// The method text after "Method=".
std::string auth_text(uint32_t descriptor, const IkeIdentity& ike_id, const IkeIdentity& eap_id) {
  // The top byte picks the method, and the rest is read according to it. For signatures, bits 16
  // to 23 hold the algorithm: 0x03820000 is method 3 with 0x82 = 130, "ECDSA". For EAP the low 16
  // bits hold the type: 0x0100001D is type 29, "EAP (EAP-MSCHAP-V2)".
  switch (descriptor >> 24) {
    case 1:
      return std::string(eap_name(descriptor & 0xFFFF)) + ", ID=" + identity_text(eap_id, 0) +
             ", (IKE ID=" + identity_text(ike_id, 0) + ")";
    case 2:
      return "Preshared Key, ID=" + identity_text(ike_id, 0);
    case 3:
      return "Signature, Algorithm=" + signature_name((descriptor >> 16) & 0xFF) + ", ID=" + identity_text(ike_id, 0);
    default:
      return "Unknown, ID=" + identity_text(ike_id, 0);
  }
}

// Fallback for a transform the name tables do not know: it prints bits 8 to 23 of the packed id,
// so 0x00001400 gives "20".
std::string transform_number(uint32_t id) { return std::to_string((id >> 8) & 0xFFFF); }

std::string suite_text(const IkeSa::Negotiated& n, uint8_t major_version) {
  std::string text = "KE=";
  const char* ke = ike_ke_name(n.key_exchange[0], nullptr);
  // Slot 0 is the main key exchange and is printed even when it is zero. Slots 1 to 7 are
  // additional exchanges, where zero means unused and is skipped, so gaps between used slots do no
  // harm.
  text += ke != nullptr ? ke : transform_number(n.key_exchange[0]);
  for (size_t i = 1; i < 8; ++i) {
    if (n.key_exchange[i] == 0) continue;
    const char* name = ike_ke_name(n.key_exchange[i], nullptr);
    text += name != nullptr ? "+" + std::string(name) : " + " + transform_number(n.key_exchange[i]);
  }
  text += ike_cipher_is_aead(n.cipher) ? ", Authenticated Encryption=" : ", Encryption=";
  const char* cipher = ike_cipher_name(n.cipher, nullptr);
  // An unnamed cipher is written as its transform number, a dash and the five-bit value from bits
  // 24 to 28.
  text += cipher != nullptr ? std::string(cipher)
                            : transform_number(n.cipher) + "-" + std::to_string((n.cipher >> 24) & 0x1F);
  if (!ike_cipher_has_fixed_keylen(n.cipher)) {
    // The low seven bits are a count and bit 7 selects its unit, 256 bits or 8 bits. So 0x10 gives
    // 16 * 8 = 128, and 0x81 gives 1 * 256 = 256. Ciphers with a fixed key length skip this, as
    // their name already settles it.
    uint32_t bits = (n.cipher & 0x80) != 0 ? (n.cipher & 0x7F) * 256 : (n.cipher & 0x7F) * 8;
    text += "(Keylen=" + std::to_string(bits) + ")";
  }
  // Zero means the suite has no separate integrity transform, so no entry is printed for it.
  if (major_version == 2 && n.integrity != 0) {
    const char* name = ike_integrity_name(n.integrity, nullptr);
    text += ", Integrity=" + (name != nullptr ? std::string(name) : transform_number(n.integrity));
  }
  const char* prf = ike_prf_name(n.prf, nullptr);
  text += ", PRF=" + (prf != nullptr ? std::string(prf) : transform_number(n.prf));
  return text;
}

std::string lifetime_text(const IkeSa::Negotiated& n) {
  // A zero limit means that limit is not set. "Unlimited" therefore needs all four to be zero;
  // otherwise the ones that are set are listed.
  if (n.lifetime_seconds == 0 && n.lifetime_bytes == 0 && n.message_limit == 0 && n.child_sa_limit == 0)
    return "Unlimited";
  std::string text;
  // Puts the separator before every part but the first, so any subset of the limits joins without
  // a stray comma.
  auto add = [&](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
  if (n.lifetime_seconds != 0) add(std::to_string(n.lifetime_seconds) + " sec.");
  // Integer division rounds down, so 1536 bytes are shown as "1 Kb.".
  if (n.lifetime_bytes != 0) add(std::to_string(n.lifetime_bytes / 1024) + " Kb.");
  if (n.message_limit != 0) add(std::to_string(n.message_limit) + " encrypted messages");
  if (n.child_sa_limit != 0) add(std::to_string(n.child_sa_limit) + " Child SAs");
  return text;
}

std::string pair_text(uint64_t a, uint64_t b) { return std::to_string(a) + "/" + std::to_string(b); }

}  // namespace

// Expects the bare code, that is, the delete reason already shifted right by 16. Only code 66 uses
// successor_spi and only code 90 uses redirect_address; for other codes their values do not
// matter. A code without a case becomes "Exchange error".
std::string IkeSa::reasonText(uint32_t code, uint64_t successor_spi, uint32_t redirect_address) {
  switch (code) {
    case 4:
      return "Internal error: no active exchanges";
    case 8:
      return "Internal error: cannot instantiate exchange type";
    case 12:
      return "Internal error: cannot create exchange";
    case 16:
      return "Internal error: cannot add exchange to SA";
    case 20:
      return "Request from system";
    case 26:
      return "Clearing all IKE states";
    case 30:
      return "IKE configuration is changed";
    case 34:
      return "IP addresses changed";
    case 38:
      return "Erroneous SA";
    case 41:
      return "DELETE Payload from peer";
    case 45:
      return "Lifetime expired";
    case 49:
      return "Traffic limit exceeded";
    case 53:
      return "Child SAs limit exceeded";
    case 58:
      return "Auth errors limit exceeded";
    case 62:
      return "Dead peer";
    case REASON_INITIAL_CONTACT: {
      char spi[17];
      // Printing the upper half and then the lower half, eight digits each, gives the same text as
      // spi_text.
      std::snprintf(spi, sizeof spi, "%08X%08X", static_cast<uint32_t>(successor_spi >> 32),
                    static_cast<uint32_t>(successor_spi));
      return std::string("INITIAL-CONTACT Notification from peer (") + spi + ")";
    }
    case 70:
      return "Peer's credential is revoked";
    case 74:
      return "No expected activity from initiator";
    case 78:
      return "IKE state got too meshed";
    case 82:
      return "Peer reported no IKE SA found presenting valid QCD token (peer either was restarted or unilaterally "
             "deleted IKE SA).";
    case 86:
      return "Peer reported fatal error";
    case REASON_REDIRECTED:
      return "Redirected to " + ike_ipv4_text(redirect_address);
    case 104:
      return "Exchange timeout";
    case 105:
      return "Peer reported error";
    case 114:
      return "No proposal chosen";
    case 115:
    case 116:
      return "Authentication failed";
    case 117:
      return "Peer presented unusable ticket";
    default:
      return "Exchange error";
  }
}

const IkeIdentity& IkeSa::ppkId() const {
  // Built once on the first call, which C++ makes thread-safe, and shared by all SAs, so the
  // returned reference does not depend on the lifetime of any one SA.
  static const IkeIdentity empty = [] {
    IkeIdentity id;
    ike_id_init(id);
    return id;
  }();
  return empty;
}

bool IkeSa::setIdentity(IdentitySlot slot, uint16_t kind, const uint8_t* data, uint16_t length) {
  // The SA itself serves as the mutex: unique_lock takes it exclusively for writers, and
  // shared_lock in the readers below takes it shared.
  std::unique_lock<IkeSa> guard(*this);
  return ike_id_assign(identities_[slot], kind, data, length);
}

// Gives the caller its own copy, which stays usable after the lock is released. Callers in this
// file initialise out first and free it afterwards. If the assignment fails, out is initialised
// again, so the caller still ends up with an identity it can print and free.
void IkeSa::copyIdentity(IdentitySlot slot, IkeIdentity& out) {
  std::shared_lock<IkeSa> guard(*this);
  const IkeIdentity& own = identities_[slot];
  if (!ike_id_assign(out, own.kind, own.data, own.length)) ike_id_init(out);
}

void IkeSa::recordAttempts(uint16_t count) {
  std::unique_lock<IkeSa> guard(*this);
  // Replaces only the lower half and keeps the reason code in the upper half: 0x00690000 with a
  // count of 3 becomes 0x00690003. logRemoved reads both halves.
  deleteReason_ = (deleteReason_ & 0xFFFF0000u) | count;
}

// Takes the shared lock itself, so the log methods call it before they open a locked block of
// their own.
int32_t IkeSa::logLevel() {
  std::shared_lock<IkeSa> guard(*this);
  return negotiated_.log_level;
}

void IkeSa::setTraffic(const Statistics& values) {
  std::unique_lock<IkeSa> guard(*this);
  traffic_ = values;
}

IkeSa::Statistics IkeSa::statistics() {
  Statistics values;
  {
    std::shared_lock<IkeSa> guard(*this);
    values = traffic_;
  }
  // These three counters live outside traffic_ and are loaded after the lock is released. They
  // overwrite whatever setTraffic stored in the same fields, and they may be slightly newer than
  // the rest of the snapshot.
  values.old_messages = oldMessages_.load();
  values.peer_address_updates = peerAddressUpdates_.load();
  values.local_address_changes = localAddressChanges_.load();
  return values;
}

// The title the start and creation messages share.
static std::string format_title(IkeSa* sa, IkeEndpoint original_peer, uint64_t twin_spi, uint32_t attempt,
                                bool start_message) {
  std::string text;
  uint32_t redirect = sa->redirectAddress();
  // A predecessor SPI decides the wording first: such an SA is a resumption or a rekey even if it
  // also has a redirect address. Without one, "Redirected SA" needs both an address and a non-zero
  // attempt number.
  if (sa->predecessorSpi() != 0) {
    text = std::string((sa->flags() & IKE_SA_RESUMED) != 0 ? "Resumption of " : "Rekey of ") +
           spi_text(sa->predecessorSpi());
  } else {
    text = redirect != 0 && attempt != 0 ? "Redirected SA" : "New SA";
  }
  // A twin SPI equal to the SA's own local SPI is not a twin, so it is left out, as is zero.
  if (twin_spi != 0 && twin_spi != sa->localSpi()) text += " (erroneous twin of " + spi_text(twin_spi) + ")";
  bool responder = (sa->flags() & IKE_SA_RESPONDER) != 0;
  text += std::string(" \\\n\tRole:\t") + (responder ? "Responder" : "Initiator");
  text += " \\\n\tLocal Address:\t" + endpoint_text(sa->localEndpoint());
  text += " \\\n\tPeer Address:\t" + endpoint_text(sa->peerEndpoint());
  // The original address is added only when the current one differs from it, so a peer that has
  // not moved gets a single address.
  if (!(original_peer == sa->peerEndpoint())) text += " (originally " + endpoint_text(original_peer) + ")";
  if (redirect != 0) {
    uint8_t state = sa->state();
    // Clears the low nibble, which holds the progress that logRemoved reads, so 0x53 compares as
    // 0x50. States above 0xF0 are kept whole, because there the low nibble is part of the state.
    uint8_t normalized = state > 0xF0 ? state : static_cast<uint8_t>(state & 0xF0);
    // The same address is read in two directions. In the creation report of an SA that ends
    // through a redirect, or is in state 0x50, it is the target; in other cases, and in every
    // start message, it is where the SA was redirected from.
    if (!start_message && ((sa->deleteReason() >> 16) == REASON_REDIRECTED || normalized == 0x50)) {
      text += " \\\n\tRedirected to:\t" + ike_ipv4_text(redirect);
      if (attempt != 0) text += " (#" + std::to_string(attempt) + ")";
    } else {
      text += " \\\n\tRedirected from:\t" + ike_ipv4_text(redirect);
    }
  }
  // The initiator's SPI comes first whichever side this host is on, so the logs of both peers show
  // the same pair. A responder therefore prints its own SPI second.
  uint64_t initiator = responder ? sa->peerSpi() : sa->localSpi();
  uint64_t responder_spi = responder ? sa->localSpi() : sa->peerSpi();
  text += " \\\n\tIKE SPIs:\t" + spi_text(initiator) + ":" + spi_text(responder_spi);
  return text;
}

void IkeSa::logKindAndOrigin(uint64_t predecessor_spi, uint32_t attempt) {
  // Stored before the logging checks, so the link to the predecessor is kept even when nothing is
  // logged, and before format_title, which reads it. Zero leaves an earlier value in place.
  if (predecessor_spi != 0) predecessorSpi_ = predecessor_spi;
  if (logLevel() <= 0 || !engine_->log) return;
  std::string title = format_title(this, engine_->originalPeer(this), 0, attempt, true);
  engine_->log(MSG_START_CREATING, std::string("IKE\tStart creating new IKEv2 SA: \\\n\tCause:\t") +
                                       cause_name(flags_) + " \\\n\tPurpose:\t" + kind_name(kind_) +
                                       " \\\n\tOrigin:\t" + title);
}

void IkeSa::logReport(uint64_t twin_spi, uint32_t attempt) {
  if (logLevel() <= 0 || !engine_->log) return;
  std::string text = format_title(this, engine_->originalPeer(this), twin_spi, attempt, false);
  Negotiated n;
  uint8_t nat_state;
  bool forced;
  uint32_t sa_flags;
  {
    // Copies what the report needs in one locked step, so these values belong together. The block
    // must end before the loop below, because copyIdentity takes the same lock itself.
    std::shared_lock<IkeSa> guard(*this);
    n = negotiated_;
    nat_state = natState_;
    sa_flags = saFlags_;
    forced = (saFlags_ & 0x800000) != 0;
  }
  if ((sa_flags & 0x100000) != 0) text += " (Initial contact)";
  text += " \\\n\tPeer Type:\t" + product_text(n.peer_product_flags, n.peer_version);
  // Indexed by IdentitySlot, so the loop fills all four slots by number. The identities are freed
  // only after both auth lines have turned them into text.
  IkeIdentity ids[4];
  for (size_t i = 0; i < 4; ++i) {
    ike_id_init(ids[i]);
    copyIdentity(static_cast<IdentitySlot>(i), ids[i]);
  }
  text += " \\\n\tPeer Auth:\tMethod=" + auth_text(n.peer_auth, ids[PEER_ID], ids[PEER_EAP_ID]);
  text += " \\\n\tMy Auth:\tMethod=" + auth_text(n.my_auth, ids[MY_ID], ids[MY_EAP_ID]);
  for (IkeIdentity& id : ids) ike_id_free(id);
  // Without a ruleText callback the rule appears as its plain number.
  std::string rule = engine_->ruleText ? engine_->ruleText(ikeRule_) : std::to_string(ikeRule_);
  const IkeIdentity& ppk = ppkId();
  if (ppk.kind != 0) {
    text += " \\\n\tPPK ID:\t" + identity_text(ppk, 1);
  } else if (majorVersion() >= 2) {
    // The peer went without the rule's optional PPKs: the SA has no post-quantum protection the rule offered.
    const uint32_t rule_id = ikeRule_;
    const uint32_t unused = ike_neighbours().ppks.lp_ike_rule_ppk_count(&rule_id);
    // This goes out at once as a message of its own, so it appears in the log before the creation
    // report that is still being put together.
    if (unused != 0)
      engine_->log(MSG_UNUSED_PPKS,
                   "IKE\tRule " + rule + " has " + std::to_string(unused) + " optional PPK(s) not used in IKE SA");
  }
  text += " \\\n\tVuzaro params:\t" + suite_text(n, majorVersion());
  text += std::string(" \\\n\tNAT Traversal:\t") + nat_text(natClass(nat_state, forced));
  if (n.internal_address != 0) text += " \\\n\tInternal IP received:\t" + ike_ipv4_text(n.internal_address);
  uint64_t took = engine_->now() - createdAt_;
  // The time is in whole seconds, so an SA created within the same second shows "< 1 sec." and not
  // 0.
  text += " \\\n\tCreated in:\t" + (took == 0 ? std::string("< 1") : std::to_string(took)) + " sec.";
  text += " \\\n\tLifetime:\t" + lifetime_text(n);
  appendReport(text);
  engine_->log(MSG_SA_CREATED, std::string("IKE\tIKEv2 SA created: \\\n\tCause:\t") + cause_name(flags_) +
                                   " \\\n\tPurpose:\t" + kind_name(kind_) + " \\\n\tOrigin:\t" + text +
                                   " \\\n\tRule:\t" + rule);
}

// Chooses between two outcomes: an SA that was never completed is reported as a failed creation
// (90 or 91), a completed one as deleted (92) with its statistics. A reason of zero means no
// removal was recorded, and nothing is logged.
void IkeSa::logRemoved() {
  uint32_t reason = deleteReason();
  if (reason == 0 || logLevel() <= 0 || !engine_->log) return;
  uint32_t code = reason >> 16;
  std::string reason_text = reasonText(code, successorSpi_, redirectAddress());
  // For this reason the field held the SPI that the reason text has just printed. It is cleared
  // after that call and before the details are built, so the same SPI is not listed again as a
  // successor and the line reads "None".
  if (code == REASON_INITIAL_CONTACT) successorSpi_ = 0;
  bool responder = (flags_ & IKE_SA_RESPONDER) != 0;
  std::string details = std::string(" \\\n\tRole:\t") + (responder ? "Responder" : "Initiator");
  details += " \\\n\tLocal Address:\t" + endpoint_text(localEndpoint_);
  details += " \\\n\tPeer Address:\t" + endpoint_text(peerEndpoint_);
  details += " \\\n\tIKE SPIs:\t" + spi_text(responder ? peerSpi_ : localSpi_) + ":" +
             spi_text(responder ? localSpi_ : peerSpi_);
  uint32_t message;
  // The low nibble of the state tells how far the SA got; from 6 on it counts as established.
  uint8_t progress = state() & 0x0F;
  if (progress < 6) {
    // A successor SA at progress 4 is the exception below 6: it is reported as deleted, without
    // the identity, lifetime and statistics lines.
    if ((flags_ & IKE_SA_SUCCESSOR) != 0 && progress == 4) {
      details += " \\\n\tSuccessor:\t" + (successorSpi_ != 0 ? spi_text(successorSpi_) : std::string("None"));
      message = MSG_SA_DELETED;
    } else if (code == REASON_ERRONEOUS_SA) {
      message = MSG_CREATION_FAILED_WARNING;
    } else {
      // Silence from the initiator is only a warning; other reasons start as a failure, which the
      // attempt count below can still turn into a warning.
      message = code == REASON_NO_EXPECTED_ACTIVITY ? MSG_CREATION_FAILED_WARNING : MSG_CREATION_FAILED;
      uint32_t attempts = reason & 0xFFFF;
      if (!responder) {
        // The count includes this attempt, so 3 prints "2" and lowers the message to a warning,
        // since other attempts are still running. With 0 or 1 the line says "None" and the message
        // chosen above stands. A responder gets no such line.
        if (attempts > 1) {
          details += " \\\n\tAttempts in progress:\t" + std::to_string(attempts - 1);
          message = MSG_CREATION_FAILED_WARNING;
        } else {
          details += " \\\n\tAttempts in progress:\tNone";
        }
      }
    }
  } else {
    IkeIdentity peer;
    ike_id_init(peer);
    copyIdentity(PEER_ID, peer);
    details += " \\\n\tPeer ID:\t" + identity_text(peer, 0);
    ike_id_free(peer);
    details += " \\\n\tLived:\t" + std::to_string(engine_->now() - createdAt_) + " sec.";
    details += " \\\n\tSuccessor:\t" + (successorSpi_ != 0 ? spi_text(successorSpi_) : std::string("None"));
    // One snapshot feeds all the lines below, so the pairs are not read at different moments. In
    // the exchange arrays, index 0 counts initiated exchanges and index 1 those responded to.
    Statistics s = statistics();
    const std::string line = " \\\n\t\t";
    details += " \\\n\tStatistics:";
    details += line + "Total bytes sent/received:\t" + pair_text(s.bytes_sent, s.bytes_received);
    details += line + "Encrypted bytes sent/received:\t" + pair_text(s.encrypted_sent, s.encrypted_received);
    details += line + "Total messages sent/received:\t" + pair_text(s.messages_sent, s.messages_received);
    details += line + "Messages retransmitted/Old messages received:\t" + pair_text(s.retransmitted, s.old_messages);
    details += line + "Invalid messages received:\t" + std::to_string(s.invalid_messages);
    details += line + "Number of times peer address updated:\t" + std::to_string(s.peer_address_updates);
    details += line + "Number of times local address changed:\t" + std::to_string(s.local_address_changes);
    details += line + "Total exchanges initiated/responded to:\t" + pair_text(s.exchanges[0], s.exchanges[1]);
    details += line + "Unsuccessful exchanges initiated/responded to:\t" +
               pair_text(s.failed_exchanges[0], s.failed_exchanges[1]);
    details +=
        line + "IPsec exchanges initiated/responded to:\t" + pair_text(s.ipsec_exchanges[0], s.ipsec_exchanges[1]);
    message = MSG_SA_DELETED;
  }
  // Both 90 and 91 use the failure heading; only 92 says the SA was deleted.
  const char* head = message == MSG_SA_DELETED ? "IKE\tIKEv2 SA deleted: \\\n\tReason:\t"
                                               : "IKE\tFailed to create IKEv2 SA: \\\n\tReason:\t";
  engine_->log(message, std::string(head) + reason_text + " \\\n\tPurpose:\t" + kind_name(kind_) + details);
}

void IkeSa::writeSaDetails(IkeSaInfoAccess& access) {
  // The callback is optional; when it is not set, no details are written.
  if (engine_->notices.writeSaDetails) engine_->notices.writeSaDetails(access);
}

void IkeSa::setIkeRule(uint32_t rule) {
  std::unique_lock<IkeSa> guard(*this);
  ikeRule_ = rule;
}

// Returns a reference, where copyIdentity would give the caller a copy of its own.
const IkeIdentity& IkeSaInfoAccessor::ikeIdentity(bool peer) {
  return sa_->identityInPlace(peer ? IkeSa::PEER_ID : IkeSa::MY_ID);
}

const IkeIdentity& IkeSaInfoAccessor::eapIdentity(bool peer) {
  return sa_->identityInPlace(peer ? IkeSa::PEER_EAP_ID : IkeSa::MY_EAP_ID);
}

// The result points into the accessor's own window_ array, so the next successful call overwrites
// it and it must not outlive the accessor. Null means there is no entry at this index.
const uint32_t* IkeSaInfoAccessor::windowEntry(uint32_t index) {
  IkeSa::WindowEntry entry;
  if (!sa_->windowEntry(index, entry)) return nullptr;
  window_[0] = entry.words[0];
  window_[1] = entry.words[1];
  window_[2] = entry.flags & 1u;
  // Bit 0 of the flags goes into its own word and the remaining bits are shifted down: flags of 5
  // give 1 here and 2 in the next word.
  window_[3] = entry.flags >> 1;
  window_[4] = entry.next;
  window_[5] = !entry.has_exchange ? 3 : entry.pending_item ? 2 : 1;
  // The entry's status: 3 without an exchange, 2 with an exchange and a pending item, 1 with an
  // exchange alone. A missing exchange is tested first, so pending_item does not matter then.
  return window_;
}

// The rule must not be null. The value written is returned as it was passed in, not read back from
// the SA.
uint32_t IkeSaInfoAccessor::setIkeRule(const uint32_t* rule) {
  sa_->setIkeRule(*rule);
  return *rule;
}

// Initialises the identities up front, so the destructor can free them even if fill was never
// called.
IkeSaFullInfo::IkeSaFullInfo() {
  for (IkeIdentity& id : identities) ike_id_init(id);
}

IkeSaFullInfo::~IkeSaFullInfo() {
  for (IkeIdentity& id : identities) ike_id_free(id);
}

// Each part is fetched by its own call, and copyIdentity and statistics lock separately, so the
// result is not one atomic snapshot: the SA can change between two steps.
void IkeSaFullInfo::fill(IkeSa* sa) {
  sa->getInfo(record);
  for (size_t i = 0; i < 4; ++i) sa->copyIdentity(static_cast<IkeSa::IdentitySlot>(i), identities[i]);
  statistics = sa->statistics();
  exchange_count = sa->exchangeCount();
  exchanges_in_progress[0] = sa->exchangesInProgress(0);
  exchanges_in_progress[1] = sa->exchangesInProgress(1);
}
