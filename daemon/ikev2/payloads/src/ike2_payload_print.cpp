// Body printers of the IKEv2 payloads for the message log, given to the engine's dispatcher.
#include "ikev2/payloads/ike2_payload_print.h"

#include <wire/bytes.h>
#include <atomic>
#include <string>

#include "ike/alg_vocab.h"
#include "ike/cfg_attrs.h"
#include "ike/notify_names.h"

namespace {

// Turns the body of an IKEv2 payload into readable text appended to an IkeLogText.
// ike2_payload_printer maps a payload type number to its printer. The payload printers share one
// opening: ike_payload_print_length gives the length they may use, and they return without output
// when verbosity is zero or the fixed header does not fit. They then walk the bytes, and a number
// without a name is usually logged in decimal through name_or_num. The only shared state is a pair
// of atomic hooks, which can take over notify data and signature algorithms, with hex as the
// fallback.
bool on(const IkeLogText& log) { return log.verbosity != 0; }
void text(IkeLogText& log, const char* t) { ike_log_append_text(log, t); }
void num(IkeLogText& log, uint32_t value) { ike_log_append_uint(log, value); }
void name_or_num(IkeLogText& log, const char* name, uint32_t value) {
  if (name != nullptr) {
    text(log, name);
  } else {
    num(log, value);
  }
}

// Gates names for private-use numbers. Such a number has an agreed meaning only between peers of
// the same product, so without the flag it is logged as a plain number or as hex.
bool own_product(uint32_t flags) { return (flags & kIkeOwnProductFeature) != 0; }

// The hooks are atomic because a setter may run while another thread is printing. Readers load the
// pointer once into a local and then test and call that copy, so a change in between cannot turn a
// tested pointer into null.
std::atomic<IkeNotifyDataPrinter> g_notify_printer{nullptr};
std::atomic<IkeBytesPrinter> g_signature_alg_printer{nullptr};

struct Named {
  uint32_t value;
  const char* name;
};

// The first matching row wins, and a miss gives null, which name_or_num turns into the decimal
// number. The array size is deduced, so rows can be added without touching a count.
template <size_t N>
const char* find(const Named (&table)[N], uint32_t value) {
  for (const Named& row : table) {
    if (row.value == value) return row.name;
  }
  return nullptr;
}

const char* protocol_name(uint32_t protocol) {
  switch (protocol) {
    case 1:
      return "IKE";
    case 2:
      return "AH";
    case 3:
      return "ESP";
    default:
      return nullptr;
  }
}

// Indexed directly by transform type, so slot 0 is only a filler and the order must not change. An
// index has to be within 1 to 12, which ike2_print_transform checks before it reads the table.
const char* const kTransformKinds[] = {nullptr, "Encryption", "PRF",  "Integrity", "KE",   "ESN", "AKE1",
                                       "AKE2",  "AKE3",       "AKE4", "AKE5",      "AKE6", "AKE7"};

constexpr Named kIdTypes[] = {{1, "IP4"}, {2, "FQDN"}, {3, "E-Mail"}, {5, "IP6"}, {9, "DN"}, {10, "GN"}, {11, "KeyID"}};

constexpr Named kAuthMethods[] = {{1, "RSA-Sig"},
                                  {2, "Preshared-Key"},
                                  {3, "DSS-Sig"},
                                  {9, "<ECDSA/SHA2(256)-P256-Sig>"},
                                  {10, "<ECDSA/SHA2(384)-P384-Sig>"},
                                  {11, "<ECDSA/SHA2(512)-P521-Sig>"},
                                  {12, "<Secure-Pwd>"},
                                  {13, "<NULL>"},
                                  {14, "Sig"}};
// Kept apart from kAuthMethods because these values lie in the private-use range. They are
// searched only when the public table has no match and the own-product flag is set.
constexpr Named kPrivateAuthMethods[] = {{201, "GOST3410.94-Sig"},
                                         {202, "GOST3410.2001-Sig"},
                                         {232, "GOST3410.2012(256)-Sig"},
                                         {235, "GOST3410.2012(512)-Sig"}};

constexpr Named kIpcompTransforms[] = {{1, "<OUI>"}, {2, "DEFLATE"}, {3, "LZS"}, {4, "<LZJH>"}};

constexpr Named kPuzzlePrfs[] = {{1, "MD5-HMAC"},      {2, "SHA1-HMAC"},     {3, "<Tiger-HMAC>"},
                                 {4, "<AES128-XCBC>"}, {5, "SHA2.256-HMAC"}, {6, "SHA2.384-HMAC"},
                                 {7, "SHA2.512-HMAC"}, {8, "<AES128-CMAC>"}, {9, "STREEBOG512-HMAC"}};
// Consulted after kPuzzlePrfs, and only with the own-product flag. Without it, 65342 is logged as
// a number.
constexpr Named kPrivatePuzzlePrfs[] = {
    {65535, "GOST3411.94-HMAC"}, {65342, "STREEBOG256-HMAC"}, {65345, "STREEBOG512-HMAC"}};

constexpr Named kCfgTypes[] = {{1, "REQUEST"}, {2, "REPLY"}, {3, "SET"}, {4, "ACK"}};

constexpr Named kEapCodes[] = {{1, "Request"}, {2, "Response"}, {3, "Success"},
                               {4, "Failure"}, {5, "Initiate"}, {6, "Finish"}};

constexpr Named kEapTypes[] = {{1, "Identity"},
                               {2, "Notification"},
                               {3, "Nak"},
                               {4, "MD5-Challenge"},
                               {5, "One-Time Password"},
                               {6, "Generic Token Card"},
                               {13, "TLS"},
                               {15, "RSA SecurID"},
                               {18, "SIM"},
                               {21, "TTLS"},
                               {23, "AKA"},
                               {25, "PEAP"},
                               {26, "MS-EAP"},
                               {29, "MSCHAPv2"},
                               {47, "PSK"},
                               {48, "SAKE"},
                               {49, "IKEv2"},
                               {50, "AKA'"},
                               {51, "GPSK"},
                               {52, "PWD"},
                               {53, "EKEv1"}};

constexpr Named kMsEapOpcodes[] = {{1, "=Challenge"}, {2, "=Response"}, {3, "=Success"}, {4, "=Failure"}};

// The range 33 to 126 leaves out the space, so text with a space counts as not printable here.
// Zero bytes count as printable.
bool all_printable(const uint8_t* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (bytes[i] < 33 || bytes[i] > 126) return false;
  }
  return true;
}

// A key-exchange method number as INVALID_KE_PAYLOAD shows it: no names for unsupported numbers.
const char* ke_method_name(uint32_t number, uint32_t flags) {
  const IkeAlgId id = ike_iana_to_alg(IKE_TRANSFORM_KE, number, own_product(flags));
  return id != 0 ? ike_ke_name(id, nullptr) : nullptr;
}

// Values that mean nothing to a reader are shortened to dots unless verbosity is above 2.
void opaque(IkeLogText& log, const uint8_t* data, size_t length) {
  if (log.verbosity > 2) {
    ike_log_append_hex(log, data, length, true);
  } else {
    text(log, "...");
  }
}

// The IV at the start and the ICV at the end of encrypted data, when they fit.
void iv_icv(IkeLogText& log, const uint8_t* data, size_t length, const IkePayloadContext& context, const char* prefix) {
  const size_t iv = context.iv_length, icv = context.icv_length;
  // The first test must come before the subtraction, because length - iv would wrap for a short
  // buffer. With length 40, IV 16 and ICV 16, 24 bytes remain and both fit. With length 10 the
  // function stops at the first test and writes nothing, not even the prefix.
  if (iv > length || icv > length - iv) return;
  text(log, prefix);
  text(log, "IV[");
  num(log, static_cast<uint32_t>(iv));
  text(log, "]=");
  ike_log_append_hex(log, data, iv, true);
  text(log, ", ICV[");
  num(log, static_cast<uint32_t>(icv));
  text(log, "]=");
  ike_log_append_hex(log, data + length - icv, icv, true);
}

// Reads the first 8 bytes of a selector. The caller guarantees them by coming here only for
// selectors of exactly 16 or 40 bytes.
void selector_protocol(IkeLogText& log, const uint8_t* s) {
  const uint32_t protocol = s[1];
  switch (protocol) {
    case 1:
      text(log, "icmp");
      break;
    case 6:
      text(log, "tcp");
      break;
    case 17:
      text(log, "udp");
      break;
    case 132:
      text(log, "sctp");
      break;
    default:
      num(log, protocol);
      text(log, ":");
      ike_log_append_hex(log, s + 4, 4, true);
      // For other protocols the meaning of the port fields is not known here, so the four bytes
      // are logged raw and the range logic below is skipped.
      return;
  }
  const uint32_t start = wire::load_be16(s + 4), end = wire::load_be16(s + 6);
  // A start of 65535 with an end of 0 is the IKEv2 form for opaque ports. It has to be caught
  // before the general case, which would log it as a backward range.
  if (start == 65535 && end == 0) {
    text(log, ":-");
  } else if (start == 0 && end == 65535) {
    // The full range 0 to 65535 means no port restriction, so the protocol name stands alone.
    return;
  } else if (protocol == 1) {
    // For ICMP the port fields carry the message type in the high byte and the code in the low
    // byte. A start of 0x0800 is logged as 8.0.
    text(log, ":");
    num(log, s[4]);
    text(log, ".");
    num(log, s[5]);
    if (end != start) {
      text(log, "-");
      num(log, s[6]);
      text(log, ".");
      num(log, s[7]);
    }
  } else {
    text(log, ":");
    num(log, start);
    if (end != start) {
      text(log, "-");
      num(log, end);
    }
  }
}

void cp_attr(IkeLogText& log, const uint8_t* attribute, void* context) {
  // The context must point at a live uint32_t holding the flags. ike2_print_cp_payload passes the
  // address of its own local.
  ike_log_append_cfg_attr(attribute, log, *static_cast<const uint32_t*>(context), false, nullptr);
}

}  // namespace

void ike_set_notify_data_printer(IkeNotifyDataPrinter printer) { g_notify_printer.store(printer); }
void ike_set_signature_alg_printer(IkeBytesPrinter printer) { g_signature_alg_printer.store(printer); }

// Returns null when there is no name to show, and callers then log the number. The result may
// point into scratch, so the caller must keep that string alive and unchanged while it uses the
// name.
const char* ike2_transform_id_name(uint32_t type, uint32_t id, uint32_t features, std::string& scratch) {
  // The additional key exchange types 6 to 12 take their numbers from the same registry as type 4,
  // so they share its lookup.
  const uint32_t family = type >= 6 && type <= 12 ? IKE_TRANSFORM_KE : type;
  if (family < IKE_TRANSFORM_ENCR || family > IKE_TRANSFORM_KE) return nullptr;
  const bool allow = own_product(features);
  // A private number from a foreign peer must not get one of our names, so it ends here before
  // either lookup.
  if (id >= kIkePrivateTransformBase && !allow) return nullptr;
  const IkeAlgId alg = ike_iana_to_alg(family, id, allow);
  if (alg != 0) {
    switch (family) {
      case IKE_TRANSFORM_ENCR:
        return ike_cipher_name(alg, nullptr);
      case IKE_TRANSFORM_PRF:
        return ike_prf_name(alg, nullptr);
      case IKE_TRANSFORM_INTEG:
        return ike_integrity_name(alg, nullptr);
      default:
        return ike_ke_name(alg, nullptr);
    }
  }
  const char* unsupported = ike_iana_unsupported_name(family, id);
  if (unsupported == nullptr) return nullptr;
  // Angle brackets mark a method that has a registered name but no algorithm id here. The text is
  // built in scratch because it has no static storage.
  scratch = std::string("<") + unsupported + ">";
  return scratch.c_str();
}

void ike2_print_transform_attr(IkeLogText& log, const uint8_t* a, void*) {
  if (a == nullptr) return;
  // The top bit of the first byte tells the attribute's format and is not part of its type, so it
  // is masked off. Bytes 80 0E therefore give type 14, the key length.
  if (((a[0] & 0x7F) << 8 | a[1]) == 14) {
    ike_log_append_attr_value(log, "Key.Len", a);
  } else {
    ike_log_append_attr(log, a);
  }
}

void ike2_print_transform(const uint8_t* t, size_t size, IkeLogText& log, uint32_t features, bool with_kind_name) {
  if (!on(log) || t == nullptr || size < 8) return;
  // The declared length is capped by the bytes given. A transform that claims 20 bytes in a
  // 12-byte buffer is read as 12, which leaves 4 bytes for attributes.
  const size_t length = wire::load_be16(t + 2) < size ? wire::load_be16(t + 2) : size;
  const uint32_t type = t[4], id = wire::load_be16(t + 6);
  if (type >= 1 && type <= 12) {
    if (with_kind_name) {
      text(log, kTransformKinds[type]);
      text(log, "=");
    }
    std::string scratch;
    name_or_num(log, ike2_transform_id_name(type, id, features, scratch), id);
  } else {
    num(log, type);
    text(log, ":");
    num(log, id);
  }
  // Attributes start after the 8-byte header. The test also keeps the subtraction from wrapping
  // when the declared length is below 8.
  if (length > 8)
    ike_log_append_attr_list(t + 8, length - 8, log, nullptr, ike2_print_transform_attr, " {", "}", false);
}

void ike2_print_sa_payload(const uint8_t* p, size_t size, IkeLogText& log, uint32_t flags, const IkePayloadContext*) {
  const size_t n = ike_payload_print_length(p, size);
  if (!on(log) || n < 4) return;
  text(log, "{");
  size_t at = 4;
  // The position never passes n: it starts at 4, which n has been checked to reach, and grows only
  // by lengths that fit the rest. That keeps this unsigned subtraction from wrapping.
  while (n - at >= 8) {
    const uint8_t* q = p + at;
    const size_t length = wire::load_be16(q + 2), spi_size = q[6];
    // The lower bound keeps the header and SPI inside the proposal and makes every round move
    // forward, so a zero length cannot loop endlessly.
    if (length < 8 + spi_size || length > n - at) break;  // a proposal past the payload ends the walk
    ike_log_begin_item(log, true);
    text(log, "P[");
    num(log, static_cast<uint32_t>(length));
    text(log, "](#");
    num(log, q[4]);
    text(log, ":");
    name_or_num(log, q[5] == 1 ? "IKE" : q[5] == 2 ? "AH" : q[5] == 3 ? "ESP" : nullptr, q[5]);
    text(log, ":");
    ike_log_append_spi_bytes(log, q + 8, spi_size);
    text(log, ":");
    // The transform count is logged as received. The walk below goes by lengths alone, so the
    // count may differ from the number of transforms listed.
    num(log, q[7]);
    text(log, "#){");
    size_t t = 8 + spi_size;
    while (length - t >= 8) {
      const size_t t_length = wire::load_be16(q + t + 2);
      // Same rule as for proposals: at least a full header, at most what is left of the proposal.
      // A bad transform ends only this inner list, and the outer walk goes on at the next
      // proposal.
      if (t_length < 8 || t_length > length - t) break;
      ike_log_begin_item(log, true);
      ike2_print_transform(q + t, t_length, log, flags, true);
      ike_log_end_item(log);
      t += t_length;
    }
    text(log, "}");
    ike_log_end_item(log);
    at += length;
  }
  text(log, "}");
}

void ike2_print_ke_payload(const uint8_t* p, size_t size, IkeLogText& log, uint32_t flags, const IkePayloadContext*) {
  const size_t n = ike_payload_print_length(p, size);
  if (!on(log) || n < 8) return;
  const uint32_t method = wire::load_be16(p + 4);
  std::string scratch;
  text(log, "(");
  name_or_num(log, ike2_transform_id_name(IKE_TRANSFORM_KE, method, flags, scratch), method);
  text(log, ")");
  ike_log_append_hex_braced(log, p + 8, n - 8, 2);
}

void ike2_print_id_payload(const uint8_t* p, size_t size, IkeLogText& log, uint32_t, const IkePayloadContext*) {
  const size_t n = ike_payload_print_length(p, size);
  if (!on(log) || n < 8) return;
  const uint32_t type = p[4];
  const uint8_t* data = p + 8;
  const size_t length = n - 8;
  const char* name = find(kIdTypes, type);
  text(log, "(");
  name_or_num(log, name, type);
  text(log, ")");
  // Without a known type the format of the data is unknown, so only the number is logged.
  if (name == nullptr) return;
  text(log, "{");
  switch (type) {
    case 1:
    case 5:
      ike_log_append_ip_value(log, data, length);
      break;
    case 2:
    case 3:
      ike_log_append_quoted(log, data, length);
      break;
    case 9:
    case 10:
      ike_log_append_dn(log, data, length);
      break;
    // Only type 11 gets here, since the other types in kIdTypes have their own cases and unknown
    // ones have already returned.
    default:
      ike_log_append_hex_text(log, data, length);
      break;
  }
  text(log, "}");
}

void ike2_print_auth_payload(const uint8_t* p, size_t size, IkeLogText& log, uint32_t flags, const IkePayloadContext*) {
  const size_t n = ike_payload_print_length(p, size);
  if (!on(log) || n < 8) return;
  const uint32_t method = p[4];
  const uint8_t* data = p + 8;
  const size_t length = n - 8;
  const char* name = find(kAuthMethods, method);
  if (name == nullptr && own_product(flags)) name = find(kPrivateAuthMethods, method);
  text(log, "(");
  name_or_num(log, name, method);
  text(log, ")");
  // Method 14 puts a length byte and an algorithm identifier before the signature. The strict
  // comparison guarantees 1 + data[0] <= length, so the remainder cannot wrap. With 80 bytes and
  // data[0] of 15, the identifier takes 15 and the signature 64. If the test fails, all the data
  // goes out as plain hex below.
  if (method == 14 && length > 0 && data[0] < length) {
    const size_t id_length = data[0];
    text(log, "{");
    const IkeBytesPrinter printer = g_signature_alg_printer.load();
    // A hook that returns false hands the bytes back for hex, so it should do so before appending
    // anything, or both forms appear in the log.
    if (printer == nullptr || !printer(data + 1, id_length, log)) ike_log_append_hex(log, data + 1, id_length, true);
    text(log, "[");
    num(log, static_cast<uint32_t>(id_length));
    text(log, "]:");
    ike_log_append_hex_short(log, data + 1 + id_length, length - 1 - id_length);
    text(log, "}");
    return;
  }
  ike_log_append_hex_braced(log, data, length, 2);
}

void ike2_print_notify_data(uint32_t type, const uint8_t* d, size_t length, IkeLogText& log, uint32_t flags) {
  // A null pointer is accepted only together with a zero length.
  if (!on(log) || (d == nullptr && length != 0)) return;
  switch (type) {
    case IKE2_N_NO_NATS_ALLOWED:
    case IKE2_N_REDIRECT:
    case IKE2_N_REDIRECTED_FROM:
    case IKE2_N_TICKET_LT_OPAQUE:
    case IKE2_N_IKEV2_MESSAGE_ID_SYNC:
    case IKE2_N_IPSEC_REPLAY_COUNTER_SYNC:
    case IKE2_N_SIGNATURE_HASH_ALGORITHMS: {
      // The layout of these types is left to the installed hook. With no hook, or when it returns
      // false, the data is logged as short hex.
      const IkeNotifyDataPrinter printer = g_notify_printer.load();
      if (printer == nullptr || !printer(type, d, length, log, flags)) ike_log_append_hex_short(log, d, length);
      return;
    }
    case IKE2_N_SET_WINDOW_SIZE:
      ike_log_append_uint_be(log, d, length);
      return;
    case IKE2_N_IPCOMP_SUPPORTED:
      // The data is a 2-byte CPI followed by a 1-byte transform number. For bytes 12 34 02 the
      // text ends in Compression=DEFLATE, and bytes after the third are added as hex.
      if (length < 3) {
        ike_log_append_hex(log, d, length, true);
        return;
      }
      ike_log_append_hex(log, d, 2, true);
      text(log, ":Compression=");
      name_or_num(log, find(kIpcompTransforms, d[2]), d[2]);
      if (length > 3) {
        text(log, ":");
        ike_log_append_hex(log, d + 3, length - 3, true);
      }
      return;
    case IKE2_N_NAT_DETECTION_SOURCE_IP:
    case IKE2_N_NAT_DETECTION_DESTINATION_IP:
    case IKE2_N_COOKIE:
    case IKE2_N_COOKIE2:
    case IKE2_N_TICKET_OPAQUE:
    case IKE2_N_QCD_TOKEN:
      opaque(log, d, length);
      return;
    case IKE2_N_ADDITIONAL_IP4_ADDRESS:
    case IKE2_N_ADDITIONAL_IP6_ADDRESS:
    case IKE2_N_NO_ADDITIONAL_ADDRESSES:
      ike_log_append_ip_value(log, d, length);
      return;
    case IKE2_N_SWITCH_TO_IP_ADDRESS:
      // A private type: its form only for a peer running this system.
      if (own_product(flags)) {
        ike_log_append_ip_value(log, d, length);
      } else {
        ike_log_append_hex_short(log, d, length);
      }
      return;
    case IKE2_N_UNSUPPORTED_CRITICAL_PAYLOAD:
      if (length == 1) {
        name_or_num(log, ike_payload_short_name(d[0], 2, nullptr), d[0]);
      } else {
        ike_log_append_hex_short(log, d, length);
      }
      return;
    case IKE2_N_INVALID_KE_PAYLOAD:
      // The data is the one method number the peer wants instead, so any size but 2 is logged as
      // hex.
      if (length == 2) {
        name_or_num(log, ke_method_name(wire::load_be16(d), flags), wire::load_be16(d));
      } else {
        ike_log_append_hex(log, d, length, true);
      }
      return;
    case IKE2_N_PUZZLE:
      if (length < 3) {
        ike_log_append_hex_short(log, d, length);
        return;
      } else {
        // Two bytes of PRF number come before one byte of difficulty, so 00 02 10 is logged as
        // SHA1-HMAC:16.
        const uint32_t prf = wire::load_be16(d);
        const char* name = find(kPuzzlePrfs, prf);
        if (name == nullptr && own_product(flags)) name = find(kPrivatePuzzlePrfs, prf);
        name_or_num(log, name, prf);
        text(log, ":");
        num(log, d[2]);
      }
      return;
    case IKE2_N_PPK_IDENTITY:
      if (length == 0) return;
      name_or_num(log, d[0] == 1 ? "OPAQUE" : d[0] == 2 ? "FIXED" : nullptr, d[0]);
      text(log, "=");
      // The first byte is the identity type and the rest is the identity. For a type other than 1
      // or 2, the number and the equals sign are all that is logged.
      if (d[0] == 1 || d[0] == 2) ike_log_append_hex_text(log, d + 1, length - 1);
      return;
    default:
      ike_log_append_hex_short(log, d, length);
      return;
  }
}

void ike2_print_notify_payload(const uint8_t* p, size_t size, IkeLogText& log, uint32_t flags,
                               const IkePayloadContext*) {
  const size_t n = ike_payload_print_length(p, size);
  if (!on(log) || n < 8) return;
  const uint32_t protocol = p[4], spi_size = p[5], type = wire::load_be16(p + 6);
  // The SPI size is capped by the bytes after the header, so the data length computed further down
  // cannot wrap. With n of 12 and a claimed size of 16, the SPI gets 4 bytes and no data remains.
  const size_t spi = spi_size < n - 8 ? spi_size : n - 8;
  text(log, "(");
  // A notify that concerns no particular SA has both fields zero, and then only its name stands
  // between the parentheses.
  if (protocol != 0 || spi_size != 0) {
    name_or_num(log, protocol_name(protocol), protocol);
    text(log, ":");
    ike_log_append_spi_bytes(log, p + 8, spi);
    text(log, ":");
  }
  name_or_num(log, ike2_notify_name(type, flags), type);
  text(log, ")");
  const size_t length = n - 8 - spi;
  if (length == 0) return;
  text(log, "{");
  ike2_print_notify_data(type, p + 8 + spi, length, log, flags);
  text(log, "}");
}

void ike2_print_delete_payload(const uint8_t* p, size_t size, IkeLogText& log, uint32_t, const IkePayloadContext*) {
  const size_t n = ike_payload_print_length(p, size);
  if (!on(log) || n < 8) return;
  const uint32_t protocol = p[4], spi_size = p[5], count = wire::load_be16(p + 6);
  text(log, "(");
  name_or_num(log, protocol_name(protocol), protocol);
  if (count != 0) {
    text(log, ":");
    num(log, count);
    text(log, "#");
  }
  text(log, ")");
  // Deleting an IKE SA carries no SPIs. Leaving here also keeps a zero step out of the loop, which
  // would otherwise repeat as often as the count says.
  if (spi_size == 0) return;
  text(log, "{");
  size_t at = 8;
  // The loop stops at the claimed count or at the end of the payload, whichever comes first. With
  // n of 20, SPIs of 4 bytes and a count of 5, three are logged.
  for (uint32_t i = 0; i < count && n - at >= spi_size; ++i, at += spi_size) {
    if (i != 0) text(log, ", ");
    ike_log_append_spi_bytes(log, p + at, spi_size);
  }
  text(log, "}");
}

void ike2_print_ts_payload(const uint8_t* p, size_t size, IkeLogText& log, uint32_t, const IkePayloadContext*) {
  const size_t n = ike_payload_print_length(p, size);
  if (!on(log) || n < 8) return;
  text(log, "(");
  num(log, p[4]);
  text(log, "#){");
  size_t at = 8;
  while (n - at >= 4) {
    const uint8_t* s = p + at;
    const uint32_t type = s[0], protocol = s[1];
    const size_t length = wire::load_be16(s + 2);
    // A selector shorter than its own 4-byte header, or longer than the rest, ends the walk. This
    // also keeps length - 4 below from wrapping.
    if (length < 4 || length > n - at) break;
    if (at != 8) text(log, ", ");
    // The address layout is trusted to the type only when the exact size agrees: 16 bytes for two
    // IPv4 addresses, 40 for two IPv6 ones. A mismatch is logged raw instead.
    if (type == 7 && length == 16) {
      // The casts come before the shifts because a byte promotes to signed int, and a first octet
      // of 128 or more would not fit there after a shift by 24.
      const uint32_t first = static_cast<uint32_t>(s[8]) << 24 | static_cast<uint32_t>(s[9]) << 16 |
                             static_cast<uint32_t>(s[10]) << 8 | s[11];
      const uint32_t second = static_cast<uint32_t>(s[12]) << 24 | static_cast<uint32_t>(s[13]) << 16 |
                              static_cast<uint32_t>(s[14]) << 8 | s[15];
      ike_log_append_v4_range(log, first, second, "-", true);
    } else if (type == 8 && length == 40) {
      ike_log_append_v6_range(log, s + 8, s + 24, "-", true);
    } else {
      text(log, "(");
      num(log, type);
      text(log, ":");
      num(log, protocol);
      text(log, ")[");
      num(log, static_cast<uint32_t>(length));
      text(log, "]");
      ike_log_append_hex_braced(log, s + 4, length - 4, 1);
      at += length;
      // Skips the protocol part, since bytes 4 to 7 need not be ports in a selector of another
      // form.
      continue;
    }
    // Protocol 0 means any protocol, so the address range is left without a suffix.
    if (protocol != 0) {
      text(log, ":");
      selector_protocol(log, s);
    }
    at += length;
  }
  text(log, "}");
}

void ike2_print_sk_payload(const uint8_t* p, size_t size, IkeLogText& log, uint32_t, const IkePayloadContext* context) {
  const size_t n = ike_payload_print_length(p, size);
  if (!on(log) || n < 4) return;
  // The IV and ICV sizes depend on the negotiated transforms, so without them the encrypted data
  // cannot be split.
  if (context == nullptr || !context->has_transforms) {
    text(log, "{...}");
    return;
  }
  if (log.verbosity <= 2) return;
  const size_t before = log.text.size();
  iv_icv(log, p + 4, n - 4, *context, "(");
  // iv_icv writes nothing when the sizes do not fit. Comparing the text size shows whether it
  // opened the parenthesis that has to be closed here.
  if (log.text.size() != before) text(log, ")");
}

void ike2_print_cp_payload(const uint8_t* p, size_t size, IkeLogText& log, uint32_t flags, const IkePayloadContext*) {
  const size_t n = ike_payload_print_length(p, size);
  if (!on(log) || n < 8) return;
  text(log, "(");
  name_or_num(log, find(kCfgTypes, p[4]), p[4]);
  text(log, ")");
  uint32_t attr_flags = flags;
  ike_log_append_attr_list(p + 8, n - 8, log, &attr_flags, cp_attr, "{", "}", false);
}

void ike2_print_eap_payload(const uint8_t* p, size_t size, IkeLogText& log, uint32_t, const IkePayloadContext*) {
  const size_t n = ike_payload_print_length(p, size);
  if (!on(log) || n < 8) return;
  const uint32_t code = p[4], identifier = p[5], length = wire::load_be16(p + 6);
  text(log, "{");
  name_or_num(log, find(kEapCodes, code), code);
  text(log, ":");
  num(log, identifier);
  text(log, "[");
  num(log, length);
  text(log, "]");
  // Only requests and responses have a type byte after the 4-byte EAP header, and n of 9 is the
  // least that contains it.
  if ((code == 1 || code == 2) && n >= 9) {
    const uint32_t type = p[8];
    name_or_num(log, find(kEapTypes, type), type);
    // The type data ends with the EAP message or with the payload, whichever comes first.
    const size_t end = 4 + static_cast<size_t>(length) < n ? 4 + static_cast<size_t>(length) : n;
    const uint8_t* data = p + 9;
    const size_t data_length = end > 9 ? end - 9 : 0;
    if (type == 1 && code == 2) {
      text(log, "=");
      // Plain text is quoted at once, and only other bytes are tried as a distinguished name. If
      // that fails they are quoted too.
      if (all_printable(data, data_length) || !ike_log_try_append_dn(log, data, data_length)) {
        ike_log_append_quoted(log, data, data_length);
      }
    } else if (type == 3 && data_length > 0) {
      text(log, "=");
      // A Nak lists the methods the peer would accept, one byte each, so 13 and 25 are logged as
      // =TLS,PEAP.
      for (size_t i = 0; i < data_length; ++i) {
        if (i != 0) text(log, ",");
        name_or_num(log, find(kEapTypes, data[i]), data[i]);
      }
    } else if (type == 26 && data_length > 0) {
      text(log, find(kMsEapOpcodes, data[0]));
    }
  }
  text(log, "}");
}

void ike2_print_skf_payload(const uint8_t* p, size_t size, IkeLogText& log, uint32_t,
                            const IkePayloadContext* context) {
  const size_t n = ike_payload_print_length(p, size);
  if (!on(log) || n < 8) return;
  text(log, "(#");
  num(log, wire::load_be16(p + 4));
  text(log, ":");
  num(log, wire::load_be16(p + 6));
  text(log, "#");
  // Encrypted data starts at 8, after the fragment number and total. The parenthesis is already
  // open and gets closed in any case, so the size check of ike2_print_sk_payload is not needed.
  if (context != nullptr && context->has_transforms && log.verbosity > 2) iv_icv(log, p + 8, n - 8, *context, ", ");
  text(log, "){...}");
}

void ike2_print_ps_payload(const uint8_t* p, size_t size, IkeLogText& log, uint32_t, const IkePayloadContext*) {
  const size_t n = ike_payload_print_length(p, size);
  if (!on(log) || n < 4) return;
  ike_log_append_hex_braced(log, p + 4, n - 4, 2);
}

// Null means there is no body printer for the type, as for nonces (40), so the caller must test
// the result before calling it. The initiator and responder forms of identities and of traffic
// selectors share a printer because their layouts are the same.
IkePayloadPrinter ike2_payload_printer(uint32_t type) {
  switch (type) {
    case 33:
      return ike2_print_sa_payload;
    case 34:
      return ike2_print_ke_payload;
    case 35:
    case 36:
      return ike2_print_id_payload;
    case 39:
      return ike2_print_auth_payload;
    case 41:
      return ike2_print_notify_payload;
    case 42:
      return ike2_print_delete_payload;
    case 44:
    case 45:
      return ike2_print_ts_payload;
    case 46:
      return ike2_print_sk_payload;
    case 47:
      return ike2_print_cp_payload;
    case 48:
      return ike2_print_eap_payload;
    case 53:
      return ike2_print_skf_payload;
    case 54:
      return ike2_print_ps_payload;
    default:
      return nullptr;
  }
}
