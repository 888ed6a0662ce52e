// The monitor's value texts.
#include <monitor/format_buffer.h>
#include <monitor/mon_lang.h>

#include <arpa/inet.h>
#include <netdb.h>

#include <wire/bytes.h>
#include <wire/hex.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <utility>

namespace {

// Room kept behind the write position for the printf-based formatters, so that a position near the end of the
// storage still gives whole short texts.
constexpr uint64_t kMinPrintRoom = 64;
// A rate text longer than this is not read.
constexpr size_t kMaxRateText = 64;
// Upper bound on the blanks mon_group_digits inserts in one call. Grouping runs from the right
// end, so once the 32 are spent the digits further left stay unseparated.
constexpr size_t kMaxGroupBlanks = 32;

// Compares with the ASCII range directly: bytes of UTF-8 text, which may be negative as char,
// simply count as non-digits, where std::isdigit would need a cast first.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Gives 0 to 15, or -1 for any other character. The terminating NUL also gives -1, which is what
// stops mon_parse_hex64 at the end of a short text.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text may hold at most kMaxRateText characters; formatRateSum ensures that before calling.
// The copy is needed because strtod wants a terminator and a string_view need not have one.
// Parsing stops at the first character that does not fit a number, so a unit behind the value is
// ignored and a text without a leading number counts as 0.
float readRate(std::string_view text) {
  char copy[kMaxRateText + 1];
  if (!text.empty()) std::memcpy(copy, text.data(), text.size());  // a missing text has no storage at all
  copy[text.size()] = '\0';
  return static_cast<float>(std::strtod(copy, nullptr));
}

}  // namespace

// Makes room without changing the reported text length: the length is saved and put back around
// the resize. Callers form their pointers into buf_.data only after this call, because growing may
// move the storage.
void MonFormatBuffer::reserveBehindPosition(uint64_t room) {
  if (buf_.capacity > pos_ + room) return;
  const uint64_t used = buf_.length;
  buf_.resize(pos_ + room);
  buf_.length = used;
}

// Writes at the position but does not advance it, so the next print overwrites this text. The
// returned pointer leads into buf_ and must be used or copied before the next call on this object.
// The append functions are the ones that move the position.
const char* MonFormatBuffer::print(const char* format, ...) {
  reserveBehindPosition(kMinPrintRoom);
  char* out = reinterpret_cast<char*>(buf_.data) + pos_;
  const uint64_t room = buf_.capacity - pos_;
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(out, room, format, args);
  va_end(args);
  // A formatting error leaves an empty, terminated text, so callers can use the returned pointer
  // without a check.
  if (n < 0) {
    out[0] = '\0';
    buf_.length = pos_;
    return out;
  }
  // vsnprintf returns the length the whole text would need, not what it stored. With a room of 64
  // and a needed length of 100, 63 characters were written, so the length becomes pos_ + 63.
  buf_.length = pos_ + std::min<uint64_t>(static_cast<uint64_t>(n), room - 1);
  return out;
}

// Expects the text that print has just written at the position, since that is what stays in place
// when nothing is grouped. The copy is required: source and destination are the same storage, and
// mon_group_digits reads the one while writing the other.
const char* MonFormatBuffer::grouped(const char* text) {
  const std::string copy(text);
  char* out = reinterpret_cast<char*>(buf_.data) + pos_;
  const std::string_view result = mon_group_digits(copy, out, buf_.capacity - pos_);
  // When there is nothing to group or too little room, the result refers to the copy and the
  // destination is untouched. Print's text and length then still hold, and returning out is right
  // in both cases.
  if (result.data() == out) buf_.length = pos_ + result.size();
  return out;
}

// appendHex moves the position behind the digits, so it is put back to 0 for the next formatter.
// The length keeps counting the hex text.
const char* MonFormatBuffer::hexText(const void* bytes, size_t count) {
  pos_ = 0;
  buf_.length = 0;
  appendHex(bytes, count);
  pos_ = 0;
  return reinterpret_cast<const char*>(buf_.data);
}

// The daemon keeps an IKE SPI as the big-endian number of the header's 8 bytes and sends that number little-endian:
// printed most significant digit first, it gives the bytes in wire order, as the daemon's event log names them.
const char* MonFormatBuffer::formatIkeSpi(uint64_t spi) {
  // The position goes back to 0 first, so this replaces whatever was appended before instead of
  // continuing it.
  pos_ = 0;
  return print("%016" PRIX64, spi);
}

// The text always has 33 characters: 16 digits, a dot, 16 digits. CmdLineIkeSaData::read relies on
// this when it cuts out the first SPI as the first half, 33 / 2 = 16 characters.
const char* MonFormatBuffer::formatSpiPair(uint64_t first, uint64_t second) {
  pos_ = 0;
  return print("%016" PRIX64 ".%016" PRIX64, first, second);
}

// Takes the bytes in memory order. For protocol 2 just the first two are shown, so 12 34 00 00
// gives 1234; any other protocol shows all four as 8 digits.
const char* MonFormatBuffer::formatIPsecSpi(const uint8_t spi[4], uint32_t protocol) {
  constexpr uint32_t kIpcomp = 2;
  return hexText(spi, protocol == kIpcomp ? 2 : 4);
}

const char* MonFormatBuffer::formatFloat(float value) { return print("%.2f", static_cast<double>(value)); }

// 1234567 becomes "1 234 567". The largest value has 20 digits and takes 6 blanks, 26 characters
// in all, which fits the room print reserves.
const char* MonFormatBuffer::formatGrouped(uint64_t value) {
  if (value == 0) return print("0");
  return grouped(print("%" PRIu64, value));
}

const char* MonFormatBuffer::formatUInt(uint32_t value) {
  reserveBehindPosition(12);
  return print("%u", value);
}

// Zero shows as "?" and not as 0.0.0.0. The local 16 bytes hold the longest dotted text, 15
// characters, and its terminator.
const char* MonFormatBuffer::formatIPv4(uint32_t address) {
  if (address == 0) return print("?");
  char text[16];
  return print("%s", ip4_to_str(address, text));
}

namespace {

// The service name of a port ("" when the services database has none). Each lookup reads the whole database file,
// so every answer is kept for the life of the process: a table of many SAs names the same few ports.
std::string serviceName(uint16_t port, const char* protocol) {
  // One cache serves all threads and buffers. The lock covers the search and the insertion but not
  // the database read between them, so a slow lookup does not hold up threads asking for known
  // ports.
  static std::mutex lock;
  static std::map<std::pair<uint16_t, std::string>, std::string> known;
  // A null protocol, which lets the lookup match any protocol, is cached under the empty string
  // apart from the named ones.
  std::pair<uint16_t, std::string> key{port, protocol ? protocol : ""};
  {
    std::lock_guard guard(lock);
    if (auto it = known.find(key); it != known.end()) return it->second;
  }
  servent entry{};
  servent* found = nullptr;
  char scratch[1024];
  std::string name;
  // The database wants the port in network byte order. A port without an entry can also return 0
  // with found left null, so both are tested; an empty name is cached too and spares the next
  // lookup.
  if (getservbyport_r(htons(port), protocol, &entry, scratch, sizeof scratch, &found) == 0 && found != nullptr &&
      found->s_name != nullptr)
    name = found->s_name;
  std::lock_guard guard(lock);
  // Two threads may have looked up the same port at once. emplace keeps the entry that came first,
  // and both return that one, copied while the lock is still held.
  return known.emplace(std::move(key), std::move(name)).first->second;
}

}  // namespace

// Expects the port in host byte order. Port 500 shows as "500(isakmp)" where the services database
// has that name and as "500" where it has none; 0 shows as the word for any port.
const char* MonFormatBuffer::formatPort(uint16_t port, const char* protocol) {
  if (port == 0) return print("%s", mon_lang_str("Any", "Любой"));
  const std::string name = serviceName(port, protocol);
  if (!name.empty()) return print("%u(%s)", port, name.c_str());
  return print("%u", port);
}

const char* MonFormatBuffer::formatCountPair(uint64_t a, uint64_t b) {
  return print("%" PRIu64 " (%" PRIu64 ")", a, b);
}

// The parenthesis ends a run of digits, so each number is grouped on its own: 1234567 and 8901
// give "1 234 567 (8 901)".
const char* MonFormatBuffer::formatCountPairGrouped(uint64_t a, uint64_t b) { return grouped(formatCountPair(a, b)); }

const char* MonFormatBuffer::formatPair(uint64_t a, uint64_t b) {
  return grouped(print("%" PRIu64 " / %" PRIu64, a, b));
}

// 1500 and 500 give "2 000 (1 500 / 500)". The sum is unsigned and wraps around beyond 64 bits.
const char* MonFormatBuffer::formatSumPair(uint64_t a, uint64_t b) {
  return grouped(print("%" PRIu64 " (%" PRIu64 " / %" PRIu64 ")", a + b, a, b));
}

const char* MonFormatBuffer::formatDoublePair(uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
  return print("%" PRIu64 " (%" PRIu64 ") / %" PRIu64 " (%" PRIu64 ")", a, b, c, d);
}

const char* MonFormatBuffer::formatPair32(uint32_t a, uint32_t b) { return print("%u / %u", a, b); }

const char* MonFormatBuffer::formatDoublePair32(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return print("%u (%u) / %u (%u)", a, b, c, d);
}

const char* MonFormatBuffer::formatTriple32(uint32_t a, uint32_t b, uint32_t c) {
  return print("%u / %u / %u", a, b, c);
}

const char* MonFormatBuffer::formatSaCounts(uint32_t esp, uint32_t ah, uint32_t ipcomp) {
  return print("ESP %u    AH %u    IPCOMP %u", esp, ah, ipcomp);
}

const char* MonFormatBuffer::formatIkev1Counts(uint32_t initiated, uint32_t responded, uint32_t halfOpen) {
  return print("IKEv1:  init: %u, resp: %u, halfopen: %u", initiated, responded, halfOpen);
}

const char* MonFormatBuffer::formatIkev2Counts(uint32_t initiated, uint32_t responded, uint32_t halfOpen) {
  return print("IKEv2:  init: %u, resp: %u, halfopen: %u", initiated, responded, halfOpen);
}

// A zero on either side gives an empty text, which also keeps the division from a zero divisor.
// 3000 and 2000 give "1.50". The empty text goes through print as well, so terminator and length
// are set.
const char* MonFormatBuffer::formatRatio(uint64_t a, uint64_t b) {
  if (a == 0 || b == 0) return print("%s", "");
  const float ratio = static_cast<float>(a) / static_cast<float>(b);
  return print("%.2f", static_cast<double>(ratio));
}

// The precision arguments bound the reads, as the views need not be terminated. Digits inside the
// texts are grouped too: "1234" and "5678" give "1 234 (5 678)".
const char* MonFormatBuffer::formatTextPair(std::string_view first, std::string_view second) {
  return grouped(print("%.*s (%.*s)", static_cast<int>(first.size()), first.data(), static_cast<int>(second.size()),
                       second.data()));
}

const char* MonFormatBuffer::formatGroupedText(std::string_view text) {
  return grouped(print("%.*s", static_cast<int>(text.size()), text.data()));
}

// "1.50" and "2.25" give "3.75 (1.50 / 2.25)": the sum is computed, the parts are repeated as they
// came in.
const char* MonFormatBuffer::formatRateSum(std::string_view first, std::string_view second) {
  static constexpr std::string_view kUnreadable = "internal error";
  // A longer text would not fit readRate's local copy. Its replacement has no leading number, so
  // that side adds 0 to the sum.
  if (first.size() > kMaxRateText) first = kUnreadable;
  if (second.size() > kMaxRateText) second = kUnreadable;
  const float sum = readRate(first) + readRate(second);
  return grouped(print("%.2f (%.*s / %.*s)", static_cast<double>(sum), static_cast<int>(first.size()), first.data(),
                       static_cast<int>(second.size()), second.data()));
}

// Shows local time. Zero gives an empty text, which formatTimePair uses to recognise a missing
// second time.
const char* MonFormatBuffer::formatTime(time_t time) {
  if (time == 0) return print("%s", "");
  tm local{};
  if (localtime_r(&time, &local) == nullptr) return print("%s", "Bad time");
  char text[64];
  if (std::strftime(text, sizeof text, "%Y.%m.%d %H:%M:%S", &local) == 0) return print("%s", "Bad time");
  return print("%s", text);
}

// Both formatTime calls write at the same position, so the first result must be copied before the
// second call overwrites it.
const char* MonFormatBuffer::formatTimePair(time_t first, time_t second) {
  const std::string firstText = formatTime(first);
  const std::string secondText = formatTime(second);
  if (secondText.empty()) return print("%s", firstText.c_str());
  return print("%s / %s", firstText.c_str(), secondText.c_str());
}

// The totals are taken first, then the larger units are subtracted. 90061 seconds are 1501
// minutes, 25 hours and 1 day, which leaves 1 hour, 1 minute and 1 second. Leading zero units are
// dropped, inner ones stay: 3600 gives "1 hours 0 minutes 0 seconds".
const char* MonFormatBuffer::formatDuration(uint64_t seconds) {
  const uint64_t minutes = seconds / 60;
  const uint64_t hours = minutes / 60;
  const uint64_t days = hours / 24;
  if (days > 0)
    return print("%" PRIu64 " days %" PRIu64 " hours %" PRIu64 " minutes %" PRIu64 " seconds", days, hours - 24 * days,
                 minutes - 60 * hours, seconds - 60 * minutes);
  if (hours > 0)
    return print("%" PRIu64 " hours %" PRIu64 " minutes %" PRIu64 " seconds", hours, minutes - 60 * hours,
                 seconds - 60 * minutes);
  if (minutes == 0) return print("%" PRIu64 " seconds", seconds);
  return print("%" PRIu64 " minutes %" PRIu64 " seconds", minutes, seconds - 60 * minutes);
}

void MonFormatBuffer::appendHex(const void* bytes, size_t count) {
  if (count == 0) return;
  // Two digits for each byte and one more for the terminator, which is written but not counted, so
  // the next append starts on top of it.
  reserveBehindPosition(2 * count + 1);
  hex_write_upper(bytes, count, reinterpret_cast<char*>(buf_.data) + pos_, 0);
  pos_ += 2 * count;
  buf_.length = pos_;
  buf_.data[pos_] = 0;
}

// The text must not lie in this buffer's own storage: making room may move it, and memcpy does not
// allow overlap.
void MonFormatBuffer::append(std::string_view text) {
  reserveBehindPosition(text.size() + 1);
  if (!text.empty()) std::memcpy(buf_.data + pos_, text.data(), text.size());
  pos_ += text.size();
  buf_.length = pos_;
  buf_.data[pos_] = 0;
}

// print would leave the position where it is, so the digits are made in a local array and go
// through append.
void MonFormatBuffer::appendUInt(uint32_t value) {
  char text[12];
  append(mon_format_uint(value, text));
}

// 20 digits, 6 blanks and the terminator need 27 bytes, so the 48 suffice for every value. Below
// four digits the returned view refers to the digits array, which is still alive here.
void MonFormatBuffer::appendGrouped(uint64_t value) {
  char digits[24];
  std::snprintf(digits, sizeof digits, "%" PRIu64, value);
  char spaced[48];
  append(mon_group_digits(digits, spaced, sizeof spaced));
}

void MonFormatBuffer::appendULL(uint64_t value) {
  char digits[24];
  std::snprintf(digits, sizeof digits, "%" PRIu64, value);
  append(digits);
}

// Ends the text at the position, not at the recorded length. This suits the append functions;
// after a formatter that leaves the position alone, the call would cut off what it just wrote.
const char* MonFormatBuffer::text() {
  reserveBehindPosition(1);
  buf_.data[pos_] = 0;
  return reinterpret_cast<const char*>(buf_.data);
}

// Moves just the write position and makes room for a terminator. The recorded length stays as it
// is until the next write.
void MonFormatBuffer::setPosition(uint64_t pos) {
  pos_ = pos;
  reserveBehindPosition(1);
}

// Overwrites in place and grows the string only as needed: with "abcdef", position 2 and "XY" the
// result is "abXYef" and the position 4. The resize comes first because replace demands a start
// inside the string; a gap before the position is filled with NUL characters.
StringSink& StringSink::append(std::string_view text) {
  if (out_->size() < pos_ + text.size()) out_->resize(pos_ + text.size());
  out_->replace(pos_, text.size(), text);
  pos_ += text.size();
  return *this;
}

StringSink& StringSink::appendFloat(float value) {
  char text[64];
  const int n = std::snprintf(text, sizeof text, "%.2f", static_cast<double>(value));
  // A float too large for the buffer is still printed whole.
  if (n >= static_cast<int>(sizeof text)) {
    // The extra character takes the terminator snprintf writes and is dropped again before
    // appending.
    std::string large(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(large.data(), large.size(), "%.2f", static_cast<double>(value));
    large.resize(static_cast<size_t>(n));
    return append(large);
  }
  return append(std::string_view(text, n > 0 ? static_cast<size_t>(n) : 0));
}

StringSink& StringSink::appendULL(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%" PRIu64, value);
  return append(text);
}

// Returns the caller's buffer, so the text lives as long as that does. Ten digits and the
// terminator fit the 12 bytes.
const char* mon_format_uint(uint32_t value, char buffer[12]) {
  std::snprintf(buffer, 12, "%u", value);
  return buffer;
}

// Writes the seconds left and, in parentheses, the whole lifetime. Created at 1000 and expiring at
// 4600, a record seen at 2000 shows "2600 (3600)", and at 5000 "0 (3600)". An expiry of 0 means no
// limit.
void mon_format_lifetime(time_t creation, time_t expiry, std::string& out) {
  if (expiry == 0) {
    out = mon_lang_str("Unlimited", "Неограниченно");
    return;
  }
  const int64_t total = static_cast<int64_t>(expiry) - static_cast<int64_t>(creation);
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  int64_t left = 0;
  // A creation time that is not yet past on this machine's clock counts as the full lifetime left,
  // so the first number never exceeds the second.
  if (total <= 0 || now <= creation)
    left = total;
  else if (total > now - creation)
    left = expiry - now;
  // A record whose expiry comes before its creation shows 0, not a wrapped-around count.
  const auto shown = [](int64_t v) { return static_cast<unsigned long long>(v < 0 ? 0 : v); };
  char text[48];
  std::snprintf(text, sizeof text, "%llu (%llu)", shown(left), shown(total));
  out = text;
}

// Returns a view of destination, terminated, or the given text itself when nothing was done, so
// callers must use the result and not assume destination was filled. The two must not overlap.
// "12345" is read from the end as 5, 4, 3, blank, 2, 1 and turned around to "12 345".
std::string_view mon_group_digits(std::string_view text, char* destination, size_t room) {
  const size_t length = text.size();
  // Tested before the first write, so a refusal leaves destination as it was, which
  // MonFormatBuffer::grouped depends on. A third of the length covers the most blanks that can
  // arise.
  if (length < 4 || room < length + length / 3 + 1) return text;
  // Built back to front, then turned around.
  size_t n = 0;
  size_t run = 0;
  size_t blanks = 0;
  for (size_t i = length; i-- > 0;) {
    const char c = text[i];
    if (isDigit(c)) {
      // The blank is placed only when a fourth, seventh or later digit really follows, so a run of
      // exactly three or six digits gets none in front.
      if (run > 0 && run % 3 == 0 && blanks < kMaxGroupBlanks) {
        destination[n++] = ' ';
        ++blanks;
      }
      ++run;
    } else {
      run = 0;
    }
    destination[n++] = c;
  }
  std::reverse(destination, destination + n);
  destination[n] = '\0';
  return std::string_view(destination, n);
}

// The top byte comes first: 0xC0A80001 appends 192.168.0.1. Unlike formatIPv4, zero is spelled out
// as 0.0.0.0.
void mon_append_ipv4(uint32_t address, std::string& out) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                address & 0xFF);
  out += text;
}

// Needs 16 hex digits of either case and ignores what follows them, so it can read the first half
// of formatSpiPair's text. A shorter text or a wrong character gives 0, the same as 16 zeros.
uint64_t mon_parse_hex64(const char* text) {
  if (text == nullptr) return 0;
  // The digits as formatIkeSpi prints them, the SPI's wire order: the first digit is the most significant.
  uint64_t value = 0;
  for (size_t i = 0; i < 16; ++i) {
    const int v = hexValue(text[i]);
    if (v < 0) return 0;
    value = value << 4 | static_cast<uint64_t>(v);
  }
  return value;
}

// Spells the bytes as they lie in memory. On a little-endian machine 0x0102030405060708 gives
// "0807060504030201", the reverse of formatIkeSpi's digit order.
std::string mon_ike_log_id(uint64_t id) {
  std::string out;
  wire::append_hex(out, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&id), sizeof id),
                   wire::HexCase::Upper);
  return out;
}

// Undoes mon_ike_log_id once its text has been read as a number with the first digit highest.
// Storing that number big-endian restores the written byte order, and copying the bytes back gives
// the id: on a little-endian machine 0x0807060504030201 becomes 0x0102030405060708.
uint64_t mon_ike_id_of_log_text(uint64_t spelled) {
  uint8_t bytes[8];
  wire::store_be64(bytes, spelled);  // the text's bytes in the order written
  uint64_t id = 0;
  std::memcpy(&id, bytes, sizeof id);
  return id;
}
