/*
 * Recognises peer software from IKE vendor ID payloads, turns the IDs into log text, and writes
 * the payloads to send. One constant table drives all of this: recognition searches a copy sorted
 * by first identifier byte, while sending finds the listed rows by flag. An incoming payload
 * passes a header check before the lookup, and the kind of the record found then decides how its
 * bytes are compared and printed. For sending, a bit mask of flags is put in order and written
 * out; the caller first asks for the total length, because the append call takes no buffer size.
 */
#include <wire/bytes.h>
#include <ike/vendor_ids.h>

#include <ike/log_text.h>
#include <ike/own_vendor_ids.h>
#include <ike/payload_print.h>

#include <dirmap/dirmap.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace {

// Selects how a record is compared, printed and written. Windows, CheckPoint and OpenSwan can set
// a peer flag, but has_writer refuses them, so they are never sent. RecognisedOnly rows have flag
// 0 and only provide a name.
enum class Kind : uint8_t { RecognisedOnly, Standard, Own, Windows, CheckPoint, Fragmentation, OpenSwan, Scrambled };

}  // namespace

// idLength counts the fixed bytes in id, dataLength the data expected on the wire; where
// dataLength is larger, the tail is not compared. A flag from 1 to 27 stands for mask bit flag -
// 1, and 0 means the row has no bit.
struct IkeVendorRecord {
  const char* name;
  uint16_t flag;
  Kind kind;
  const uint8_t* id;
  uint8_t idLength;
  uint8_t dataLength;
};

namespace {

constexpr uint8_t kXauth[] = {0x09, 0x00, 0x26, 0x89, 0xdf, 0xd6, 0xb7, 0x12};
constexpr uint8_t kUnity[] = {0x12, 0xf5, 0xf2, 0x8c, 0x45, 0x71, 0x68, 0xa9,
                              0x70, 0x2d, 0x9f, 0xe2, 0x74, 0xcc, 0x01, 0x00};
constexpr uint8_t kNatt01[] = {0x16, 0xf6, 0xca, 0x16, 0xe4, 0xa4, 0x06, 0x6d,
                               0x83, 0x82, 0x1a, 0x0f, 0x0a, 0xea, 0xa8, 0x62};
constexpr uint8_t kWindows[] = {0x1e, 0x2b, 0x51, 0x69, 0x05, 0x99, 0x1c, 0x7d,
                                0x7c, 0x96, 0xfc, 0xbf, 0xb5, 0x87, 0xe4, 0x61};
// Fourteen bytes against a data length of 16: the last two are ignored on receipt and sent as
// zeros.
constexpr uint8_t kConcentrator[] = {0x1f, 0x07, 0xf7, 0x0e, 0xaa, 0x65, 0x14,
                                     0xd3, 0xb0, 0xfa, 0x96, 0x54, 0x2a, 0x50};
constexpr uint8_t kHuttunen[] = {0x20, 0x31, 0x29, 0x10, 0xca, 0x98, 0xc3, 0xa5,
                                 0xbe, 0x7c, 0xef, 0x38, 0x9b, 0x7d, 0x85, 0x17};
constexpr uint8_t kIos[] = {0x20, 0xa8, 0x16, 0x0f, 0x7a, 0x3c, 0xc4, 0xb7,
                            0x0a, 0x02, 0x47, 0x84, 0x8c, 0x87, 0xf5, 0x20};
constexpr uint8_t kInitialContact[] = {0x26, 0x24, 0x4d, 0x38, 0xed, 0xdb, 0x61, 0xb3,
                                       0x17, 0x2a, 0x36, 0xe3, 0xd0, 0xcf, 0xb8, 0x19};
constexpr uint8_t kPix[] = {0x31, 0x60, 0x14, 0x98, 0x80, 0x92, 0xc9, 0xb4,
                            0xad, 0x78, 0xf2, 0x68, 0x74, 0x4b, 0x11, 0xb9};
constexpr uint8_t kFragmentation[] = {0x40, 0x48, 0xb7, 0xd5, 0x6e, 0xbc, 0xe8, 0x85,
                                      0x25, 0xe7, 0xde, 0x7f, 0x00, 0xd6, 0xc2, 0xd3};
constexpr uint8_t kContivity[] = {0x42, 0x4e, 0x45, 0x43, 0x00, 0x00, 0x00, 0x00};
// Four fixed bytes in eight bytes of data. The fourth, 0x53 against 0x43, tells this ID from
// kContivity.
constexpr uint8_t kNortelRouter[] = {0x42, 0x4e, 0x45, 0x53};
constexpr uint8_t kNatt09[] = {0x42, 0xea, 0x5b, 0x6f, 0x89, 0x8d, 0x97, 0x73,
                               0xa5, 0x75, 0xdf, 0x26, 0xe7, 0xdd, 0x19, 0xe1};
constexpr uint8_t kNatt07[] = {0x43, 0x9b, 0x59, 0xf8, 0xba, 0x67, 0x6c, 0x4c,
                               0x77, 0x37, 0xae, 0x22, 0xea, 0xb8, 0xf5, 0x82};
constexpr uint8_t kNatt00[] = {0x44, 0x85, 0x15, 0x2d, 0x18, 0xb6, 0xbb, 0xcd,
                               0x0b, 0xe8, 0xa8, 0x46, 0x95, 0x79, 0xdd, 0xcc};
constexpr uint8_t kNattRfc[] = {0x4a, 0x13, 0x1c, 0x81, 0x07, 0x03, 0x58, 0x45,
                                0x5c, 0x57, 0x28, 0xf2, 0x0e, 0x95, 0x45, 0x2f};
constexpr uint8_t kNatt06[] = {0x4d, 0x1e, 0x0e, 0x13, 0x6d, 0xea, 0xfa, 0x34,
                               0xc4, 0xf3, 0xea, 0x9f, 0x02, 0xec, 0x72, 0x85};
constexpr uint8_t kNattDraft[] = {0x4d, 0xf3, 0x79, 0x28, 0xe9, 0xfc, 0x4f, 0xd1,
                                  0xb3, 0x26, 0x21, 0x70, 0xd5, 0x15, 0xc6, 0x62};
// Just the two leading characters are fixed; matches checks the other ten bytes by range.
constexpr uint8_t kOpenSwan[] = {'O', 'E'};
constexpr uint8_t kSterra[] = {0x5c, 0x8f, 0x17, 0x43, 0xdc, 0xcc, 0x47, 0x4d,
                               0x73, 0xb4, 0x11, 0x06, 0x36, 0x77, 0x26, 0x55};
constexpr uint8_t kKame[] = {0x70, 0x03, 0xcb, 0xc1, 0x09, 0x7d, 0xbe, 0x9c,
                             0x26, 0x00, 0xba, 0x69, 0x83, 0xbc, 0x8b, 0x35};
constexpr uint8_t kNatt03[] = {0x7d, 0x94, 0x19, 0xa6, 0x53, 0x10, 0xca, 0x6f,
                               0x2c, 0x17, 0x9d, 0x92, 0x15, 0x52, 0x9d, 0x56};
constexpr uint8_t kNatt05[] = {0x80, 0xd0, 0xbb, 0x3d, 0xef, 0x54, 0x56, 0x5e,
                               0xe8, 0x46, 0x45, 0xd4, 0xc8, 0x5c, 0xe3, 0xee};
constexpr uint8_t kStrongSwan[] = {0x88, 0x2f, 0xe5, 0x6d, 0x6f, 0xd2, 0x0d, 0xbc,
                                   0x22, 0x51, 0x61, 0x3b, 0x2e, 0xbe, 0x5b, 0xeb};
constexpr uint8_t kNatt08[] = {0x8f, 0x8d, 0x83, 0x82, 0x6d, 0x24, 0x6b, 0x6f,
                               0xc7, 0xa8, 0xa6, 0xa4, 0x28, 0xc1, 0x1d, 0xe8};
constexpr uint8_t kNatt02n[] = {0x90, 0xcb, 0x80, 0x91, 0x3e, 0xbb, 0x69, 0x6e,
                                0x08, 0x63, 0x81, 0xb5, 0xec, 0x42, 0x7b, 0x1f};
constexpr uint8_t kNatt04[] = {0x99, 0x09, 0xb6, 0x4e, 0xed, 0x93, 0x7c, 0x65,
                               0x73, 0xde, 0x52, 0xac, 0xe9, 0x52, 0xfa, 0x6b};
constexpr uint8_t kDpd[] = {0xaf, 0xca, 0xd7, 0x13, 0x68, 0xa1, 0xf1, 0xc9,
                            0x6b, 0x86, 0x96, 0xfc, 0x77, 0x57, 0x01, 0x00};
constexpr uint8_t kNatt02[] = {0xcd, 0x60, 0x46, 0x43, 0x35, 0xdf, 0x21, 0xf8,
                               0x7c, 0xfd, 0xb2, 0xfc, 0x68, 0xb6, 0xa4, 0x48};
constexpr uint8_t kSterraRevised[] = {0xf3, 0xcd, 0x10, 0xff, 0xb2, 0xdb, 0x8d, 0x35,
                                      0x02, 0x01, 0xee, 0x01, 0x0c, 0x53, 0xa0, 0xd1};
constexpr uint8_t kCheckPoint[] = {0xf4, 0xed, 0x19, 0xe0, 0xc1, 0x14, 0xeb, 0x51, 0x6f, 0xaa,
                                   0xac, 0x0e, 0xe3, 0x7d, 0xaf, 0x28, 0x07, 0xb4, 0x38, 0x1f};

// Works with array names only, since sizeof on a pointer would give the wrong length.
#define ID(bytes) bytes, static_cast<uint8_t>(sizeof(bytes))

// In the order of the table; sorted by first identifier byte below, keeping this order among equal bytes.
constexpr IkeVendorRecord kListed[] = {
    {"Veltran", 1, Kind::Own, ID(ike_own_vid::kProduct), 22},
    {"XAUTH", 2, Kind::Standard, ID(kXauth), 8},
    {"Cisco Unity", 3, Kind::Standard, ID(kUnity), 16},
    {"", 25, Kind::Standard, ID(kUnity), 16},
    {"NAT-T draft-nat-t-ike-01", 0, Kind::RecognisedOnly, ID(kNatt01), 16},
    {"Microsoft Windows", 4, Kind::Windows, ID(kWindows), 20},
    {"Cisco VPN Concentrator", 5, Kind::Standard, ID(kConcentrator), 16},
    {"NAT-T draft-huttunen-esp-in-udp", 6, Kind::Standard, ID(kHuttunen), 16},
    {"Cisco IOS", 7, Kind::Standard, ID(kIos), 16},
    {"Microsoft Initial Contact", 0, Kind::RecognisedOnly, ID(kInitialContact), 16},
    {"Cisco PIX", 8, Kind::Standard, ID(kPix), 16},
    {"IKE Fragmentation", 9, Kind::Fragmentation, ID(kFragmentation), 20},
    {"Nortel Contivity", 10, Kind::Standard, ID(kContivity), 8},
    {"Nortel VPN Router", 11, Kind::Standard, ID(kNortelRouter), 8},
    {"NAT-T draft-nat-t-ike-09", 0, Kind::RecognisedOnly, ID(kNatt09), 16},
    {"Cisco AnyConnect", 26, Kind::Scrambled, ID(ike_own_vid::kRemoteAccessScrambled), 55},
    {"NAT-T draft-nat-t-ike-07", 0, Kind::RecognisedOnly, ID(kNatt07), 16},
    {"NAT-T draft-nat-t-ike-00", 0, Kind::RecognisedOnly, ID(kNatt00), 16},
    {"NAT-T RFC3947", 12, Kind::Standard, ID(kNattRfc), 16},
    {"NAT-T draft-nat-t-ike-06", 0, Kind::RecognisedOnly, ID(kNatt06), 16},
    {"NAT-T draft-nat-t-ike", 0, Kind::RecognisedOnly, ID(kNattDraft), 16},
    {"OpenSwan", 13, Kind::OpenSwan, ID(kOpenSwan), 12},
    {"S-Terra GOST R 3410-94/2001", 14, Kind::Standard, ID(kSterra), 16},
    {"VIZ", 15, Kind::Standard, ID(ike_own_vid::kViz), 16},
    {"Torvexa PMP", 0, Kind::RecognisedOnly, ID(ike_own_vid::kTorvexaPmp), 16},
    {"DIZo2", 16, Kind::Standard, ID(ike_own_vid::kDizo2), 16},
    {"Daro RE", 27, Kind::Standard, ID(ike_own_vid::kDaroRe), 16},
    {"KAME/racoon", 17, Kind::Standard, ID(kKame), 16},
    {"NAT-T draft-nat-t-ike-03", 18, Kind::Standard, ID(kNatt03), 16},
    {"NAT-T draft-nat-t-ike-05", 0, Kind::RecognisedOnly, ID(kNatt05), 16},
    {"StrongSwan 4.5.1", 19, Kind::Standard, ID(kStrongSwan), 16},
    {"NAT-T draft-nat-t-ike-08", 0, Kind::RecognisedOnly, ID(kNatt08), 16},
    {"NAT-T draft-nat-t-ike-02n", 20, Kind::Standard, ID(kNatt02n), 16},
    {"NAT-T draft-nat-t-ike-04", 0, Kind::RecognisedOnly, ID(kNatt04), 16},
    {"DPD", 21, Kind::Standard, ID(kDpd), 16},
    {"NAT-T draft-nat-t-ike-02", 22, Kind::Standard, ID(kNatt02), 16},
    {"S-Terra GOST R 3410-94/2001 Revised", 23, Kind::Standard, ID(kSterraRevised), 16},
    {"CheckPoint", 24, Kind::CheckPoint, ID(kCheckPoint), 40},
};
#undef ID
constexpr size_t kCount = sizeof(kListed) / sizeof(kListed[0]);
// A flag above 27 also needs higher limits in ike_vid_payload_length and ike_vid_send_order and a
// larger order array in ike_vid_append_payloads. The 32-bit masks set the ceiling at 32.
static_assert(kCount == 38);  // every row of the vendor table

// Returned by address, so ike_vid_text can test for it by pointer. Its id is null, so it must stay
// out of the table, where id[0] is read.
constexpr IkeVendorRecord kUnknown = {"Unknown", 0, Kind::RecognisedOnly, nullptr, 0, 0};

const std::array<IkeVendorRecord, kCount>& table() {
  // Built on the first call and kept for the rest of the program, so record pointers given to
  // callers stay valid.
  static const std::array<IkeVendorRecord, kCount> sorted = [] {
    std::array<IkeVendorRecord, kCount> t{};
    std::copy(std::begin(kListed), std::end(kListed), t.begin());
    // Stability matters for the two rows with the kUnity bytes: the named one with flag 3 stays
    // ahead of the nameless one with flag 25, so a lookup gives flag 3. Flag 25 is reached through
    // record_of_flag.
    std::stable_sort(t.begin(), t.end(),
                     [](const IkeVendorRecord& a, const IkeVendorRecord& b) { return a.id[0] < b.id[0]; });
    return t;
  }();
  return sorted;
}

// Needs at least one byte of data, which lookup_data ensures. Length is tested before any bytes
// are compared.
bool matches(const IkeVendorRecord& r, const uint8_t* data, size_t length) {
  switch (r.kind) {
    case Kind::RecognisedOnly:
    case Kind::Standard:
    case Kind::Windows:
    case Kind::CheckPoint:
      // The total length must be exact, but only the fixed part is compared. A Windows ID has 20
      // bytes, 16 of them compared, which leaves four for the version.
      return length == r.dataLength && std::memcmp(data, r.id, r.idLength) == 0;
    case Kind::Own:
      // Longer data is accepted, because version bytes may follow the product ID.
      return length >= r.idLength && std::memcmp(data, r.id, r.idLength) == 0;
    case Kind::Fragmentation:
      return (length == r.idLength || length == r.dataLength) && std::memcmp(data, r.id, r.idLength) == 0;
    case Kind::OpenSwan:
      if (length != 12 || data[0] != 'O' || data[1] != 'E') return false;
      for (size_t i = 2; i < 12; ++i)
        if (data[i] < 0x40 || data[i] > 0x7F) return false;
      return true;
    case Kind::Scrambled:
      // The first byte is stored as it appears on the wire, since the sorted search depends on it.
      // From index 1 on, the table holds bytes XORed with a repeating eight-byte mask, so index 9
      // uses mask byte 0 again.
      if (length != r.dataLength || data[0] != r.id[0]) return false;
      for (size_t i = 1; i < r.idLength; ++i)
        if (data[i] != (r.id[i] ^ ike_own_vid::kScrambleMask[(i - 1) % 8])) return false;
      return true;
  }
  return false;
}

// The payload's data within what is available and what its length says.
bool payload_data(const uint8_t* payload, size_t size, const uint8_t*& data, size_t& length) {
  // The payload header takes four bytes, with a big-endian length in the last two. On failure data
  // and length stay unset, so callers must not read them.
  if (payload == nullptr || size < 4) return false;
  const size_t declared = static_cast<size_t>(payload[2]) << 8 | payload[3];
  if (declared < 4) return false;
  data = payload + 4;
  // The declared length includes the header, and the smaller bound wins: 20 declared with 12
  // available gives 8 bytes of data.
  length = std::min(declared, size) - 4;
  return true;
}

// Gives the first matching row in table order among equal first bytes, and never null. Empty data
// is turned away before data[0] is read.
const IkeVendorRecord* lookup_data(const uint8_t* data, size_t length) {
  if (length == 0) return &kUnknown;
  const auto& t = table();
  // Bisection on the first byte, then back to the first record with that byte.
  size_t lo = 0, hi = kCount;
  // Rows before lo are below the wanted byte and rows from hi on are at or above it, so the loop
  // ends on the first candidate, or on kCount if there is none.
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (t[mid].id[0] < data[0])
      lo = mid + 1;
    else
      hi = mid;
  }
  for (size_t i = lo; i < kCount && t[i].id[0] == data[0]; ++i)
    if (matches(t[i], data, length)) return &t[i];
  return &kUnknown;
}

// Searches the unsorted list, so its pointers differ from those a lookup gives for the same row.
// Flag 0 would find the first row without a flag, so callers must exclude it.
const IkeVendorRecord* record_of_flag(uint32_t flag) {
  for (const auto& r : kListed)
    if (r.flag == flag) return &r;
  return nullptr;
}

bool has_writer(const IkeVendorRecord& r) {
  return r.kind == Kind::Standard || r.kind == Kind::Own || r.kind == Kind::Fragmentation || r.kind == Kind::Scrambled;
}

// Data length without the header. The size calculation and the writer both use it, which keeps
// them in agreement.
uint32_t data_length_written(const IkeVendorRecord& r) {
  switch (r.kind) {
    case Kind::Standard:
    case Kind::Scrambled:
      return r.dataLength;
    case Kind::Own:
      // The product ID is followed by a version byte and a second byte that is sent as zero.
      return r.idLength + 2u;
    case Kind::Fragmentation:
      // Sends the 16-byte form, although 20 bytes are also accepted on receipt.
      return r.idLength;
    default:
      return 0;
  }
}

// The own version byte from the product's version text: "6.80" gives 0x68.
uint8_t own_version_byte() {
  const char* v = productVersion();
  // v[1] is tested before v[2] is read, so a one-character text is not read past its terminator.
  // Text that does not fit gives 0, which ike_vid_text prints as no version.
  if (v == nullptr || v[0] < '0' || v[0] > '9' || v[1] == '\0' || v[2] < '0' || v[2] > '9') return 0;
  // '6' is 0x36 and shifts to 0x360; the cast drops the 3, leaving 0x60, and the 8 after the point
  // fills the low half.
  return static_cast<uint8_t>((static_cast<uint32_t>(v[0]) << 4) | static_cast<uint32_t>(v[2] - '0'));
}

void append_hex(std::string& out, const uint8_t* data, size_t length) {
  IkeLogText log;
  log.verbosity = 3;
  ike_log_append_hex(log, data, length, true);
  out += log.text;
}

bool vid_printer(const uint8_t* data, size_t length, IkeLogText& log) {
  ike_log_append_text(log, ike_vid_text(data, length).c_str());
  return true;
}

}  // namespace

// Takes the whole payload with its header, unlike ike_vid_text, which takes the data alone. A
// malformed payload gives the unknown record, not null.
const IkeVendorRecord* ike_vid_lookup(const uint8_t* payload, size_t size) {
  const uint8_t* data;
  size_t length;
  if (!payload_data(payload, size, data, length)) return &kUnknown;
  return lookup_data(data, length);
}

// Adds one payload to match, whose bits accumulate over calls, so it must hold valid values
// beforehand. With required_flag set, a payload from another vendor returns false and changes
// nothing; with 0, even unknown or malformed payloads return true.
bool ike_vid_match(IkeVendorMatch& match, const uint8_t* payload, size_t size, uint32_t required_flag) {
  const uint8_t* data;
  size_t length;
  if (!payload_data(payload, size, data, length)) return required_flag == 0;
  const IkeVendorRecord* r = lookup_data(data, length);
  if (required_flag != 0 && r->flag != required_flag) return false;
  if (r->flag != 0 && r->kind != Kind::RecognisedOnly) {
    // Flag 12 becomes bit 11, or 0x800. The next line merges all peer bits gathered so far into
    // features, not just the new one.
    match.peerVendorFlags |= 1u << (r->flag - 1);
    match.features |= match.peerVendorFlags;
    if (r->kind == Kind::Own && length > r->idLength && match.productVersion != nullptr)
      *match.productVersion = data[r->idLength];
  }
  return true;
}

const char* ike_vid_name(const IkeVendorRecord* record) { return record != nullptr ? record->name : ""; }
uint32_t ike_vid_flag(const IkeVendorRecord* record) { return record != nullptr ? record->flag : 0; }

// The Windows and CheckPoint branches read at fixed offsets without testing the length again,
// because matches has already required the exact size. Loosening that check would let them read
// past the data.
std::string ike_vid_text(const uint8_t* data, size_t length) {
  const IkeVendorRecord* r = lookup_data(data, length);
  std::string out;
  if (r == &kUnknown) {
    out = "Unknown: ";
    append_hex(out, data, length);
    // Starts false for empty data, so no empty quotes are added. A space also counts as
    // unprintable, as the range begins at 33.
    bool printable = length != 0;
    for (size_t i = 0; i < length; ++i)
      if (data[i] < 33 || data[i] > 126) printable = false;
    if (printable) out += " (\"" + std::string(reinterpret_cast<const char*>(data), length) + "\")";
    return out;
  }
  out = r->name;
  switch (r->kind) {
    case Kind::Own:
      // matches accepts the product ID alone, so the two trailing bytes need this test before they
      // are read.
      if (length >= r->dataLength) {
        const uint8_t version = data[r->idLength], extra = data[r->idLength + 1];
        // Each half of the byte is one version digit: 0x68 prints as 6.8.
        if (version != 0) out += " " + std::to_string(version >> 4) + "." + std::to_string(version & 15);
        if (extra != 0) out += " (" + std::to_string(extra) + ")";
      }
      break;
    case Kind::Windows:
      switch (wire::load_be32(data + r->idLength)) {
        case 2:
          out += " 2000";
          break;
        case 3:
          out += " XP/XPSP1";
          break;
        case 4:
          out += " XPSP2/Server2003";
          break;
        case 5:
          out += " Vista";
          break;
        case 6:
          out += " Server2008";
          break;
        case 7:
          out += " 7";
          break;
        default:
          out += " (Version: " + std::to_string(wire::load_be32(data + r->idLength)) + ")";
      }
      break;
    case Kind::CheckPoint: {
      // Three big-endian numbers follow the 20 compared bytes; the reads end at byte 32 of the 40
      // required.
      const uint32_t product = wire::load_be32(data + 20), version = wire::load_be32(data + 24),
                     next = wire::load_be32(data + 28);
      out += product == 1 ? " Firewall-1" : product == 2 ? " Client" : " Unknown Product";
      switch (version) {
        case 2:
          out += " v4.1";
          break;
        case 3:
          out += " v4.1 SP1";
          break;
        case 4002:
          out += " v4.1 SP2-SP6";
          break;
        case 5000:
          out += " NG";
          break;
        case 5001:
          out += " NG FP1";
          break;
        case 5002:
          out += " NG FP2";
          break;
        case 5003:
          out += " NG FP3";
          break;
        case 5004:
          out += " NG AI R54";
          break;
        case 5005:
          // Version 5005 covers two releases, told apart by the number after it.
          out += next == 0 ? " NG AI R55" : " NGX R60";
          break;
        case 5006:
          out += " NG AI R56";
          break;
        default:
          out += " Unknown Version";
      }
      break;
    }
    case Kind::Fragmentation:
      if (length == r->dataLength) out += " (Cisco)";
      break;
    case Kind::OpenSwan:
      out += " (" + std::string(reinterpret_cast<const char*>(data), length) + ")";
      break;
    default:
      break;
  }
  return out;
}

// Size of one payload with its header, or 0 for a flag that cannot be sent: flag 2 gives 8 + 4 =
// 12, flag 13 gives 0.
uint32_t ike_vid_payload_length(uint32_t flag) {
  if (flag == 0 || flag > 27) return 0;
  const IkeVendorRecord* r = record_of_flag(flag);
  if (r == nullptr || !has_writer(*r)) return 0;
  return data_length_written(*r) + 4;
}

// Gives the number of bytes ike_vid_append_payloads writes for the same mask. Bits 27 to 31 add
// nothing.
uint32_t ike_vid_payloads_length(uint32_t mask) {
  uint32_t total = 0;
  for (uint32_t flag = 1; flag <= 32; ++flag)
    if (mask & (1u << (flag - 1))) total += ike_vid_payload_length(flag);
  return total;
}

// Priority flags come first, then the rest in rising order: mask 0x200802, which holds flags 2, 12
// and 22, gives 12, 22, 2. An array of 27 entries is always large enough.
void ike_vid_send_order(uint32_t mask, uint32_t* flags, uint32_t& count) {
  static constexpr uint32_t kPriority[] = {1, 15, 16, 12, 18, 20, 22};
  uint32_t done = 0;
  count = 0;
  auto consider = [&](uint32_t flag) {
    if (flag == 0 || flag > 27) return;
    // The range test above keeps the shift valid, although the second loop runs on to 38.
    const uint32_t bit = 1u << (flag - 1);
    if ((mask & bit) == 0 || (done & bit) != 0) return;
    // Stops the second loop from repeating a priority flag.
    done |= bit;
    if (ike_vid_payload_length(flag) != 0) flags[count++] = flag;
  };
  for (uint32_t flag : kPriority) consider(flag);
  for (uint32_t flag = 1; flag <= 38; ++flag) consider(flag);
}

// The caller provides at least ike_vid_payloads_length(mask) bytes at position; the return value
// is that same sum.
uint32_t ike_vid_append_payloads(uint8_t* position, uint32_t mask) {
  uint32_t order[27];
  uint32_t count = 0;
  ike_vid_send_order(mask, order, count);
  uint32_t written = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // Not null, since ike_vid_send_order keeps only flags with a nonzero payload length, and those
    // have a record.
    const IkeVendorRecord& r = *record_of_flag(order[i]);
    const uint32_t data_length = data_length_written(r);
    uint8_t* p = position + written;
    p[0] = 0;
    p[1] = 0;
    p[2] = static_cast<uint8_t>((data_length + 4) >> 8);
    p[3] = static_cast<uint8_t>(data_length + 4);
    uint8_t* d = p + 4;
    // Zeroing first supplies what is not copied below: the tail of IDs shorter than their data,
    // and the second byte after the product ID.
    std::memset(d, 0, data_length);
    switch (r.kind) {
      case Kind::Scrambled:
        d[0] = r.id[0];
        // Applies the same XOR as matches, so the bytes written are those it expects on receipt.
        for (size_t j = 1; j < r.idLength; ++j) d[j] = r.id[j] ^ ike_own_vid::kScrambleMask[(j - 1) % 8];
        break;
      case Kind::Own:
        std::memcpy(d, r.id, r.idLength);
        d[r.idLength] = own_version_byte();
        break;
      default:
        std::memcpy(d, r.id, std::min<uint32_t>(r.idLength, data_length));
        break;
    }
    written += data_length + 4;
  }
  return written;
}

void ike_vid_install_printer() { ike_set_vid_printer(&vid_printer); }
