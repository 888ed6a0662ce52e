// The parameters' wire forms, the QCD secret's list and the checks the front ends run on typed-in values.
#include <uilogic/client_params.h>

#include <secret/secret_string.h>

#include <openssl/rand.h>
#include <sys/random.h>

#include <bitset>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

namespace ZOZIDUV::Client {

namespace {

// The daemon's stand-in for a secret: it holds NUL bytes, which no stored text can hold.
const std::string_view kHiddenSecret{"\0*hidden*\0", 10};

// The QCD secret list keeps the current secret and three older ones.
constexpr size_t kMaxQcdSecrets = 4;

// The newest secret of a list: the text before the first ":", unless the list starts with one.
std::string_view newestSecret(std::string_view history) {
  const size_t colon = history.find(':');
  return colon != std::string_view::npos && colon > 0 ? history.substr(0, colon) : history;
}

// Processor numbers go up to 2047.
constexpr unsigned long kMaxProcessor = 2047;
using ProcessorSet = std::bitset<kMaxProcessor + 1>;

// The piece read whole by strtoul after blanks and tabs; false when it is empty, blank or has anything after the
// number.
bool parseWhole(std::string_view piece, int base, unsigned long max, unsigned long& value) {
  size_t start = 0;
  while (start < piece.size() && (piece[start] == ' ' || piece[start] == '\t')) ++start;
  if (start == piece.size()) return false;
  const std::string text(piece.substr(start));
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(text.c_str(), &end, base);
  // The whole piece, a NUL inside it included.
  if (end == text.c_str() || end != text.c_str() + text.size() || errno == ERANGE || v > max) return false;
  value = v;
  return true;
}

// "x"/"0x" and hexadecimal words joined by "," or "."; the first word is the most significant.
bool parseHexMask(std::string_view words, ProcessorSet& set) {
  std::vector<unsigned long> parsed;
  size_t start = 0;
  for (;;) {
    const size_t stop = words.find_first_of(",.", start);
    unsigned long word = 0;
    // A word is 32 bits: a longer one would silently lose processors.
    if (!parseWhole(words.substr(start, stop == std::string_view::npos ? stop : stop - start), 16, 0xFFFFFFFFul, word))
      return false;
    parsed.push_back(word);
    if (stop == std::string_view::npos) break;
    start = stop + 1;
  }
  for (size_t k = 0; k < parsed.size(); ++k) {
    const unsigned long word = parsed[parsed.size() - 1 - k];
    for (size_t bit = 0; bit < 32; ++bit) {
      if (!(word & (1ul << bit))) continue;
      // As with numbers, no processor above 2047.
      if (32 * k + bit >= set.size()) return false;
      set.set(32 * k + bit);
    }
  }
  return true;
}

// Numbers and ranges joined by ",".
bool parseList(std::string_view list, ProcessorSet& set) {
  size_t start = 0;
  for (;;) {
    const size_t stop = list.find(',', start);
    const std::string_view item = list.substr(start, stop == std::string_view::npos ? stop : stop - start);
    const size_t dash = item.find('-');
    unsigned long lo = 0, hi = 0;
    if (!parseWhole(item.substr(0, dash), 10, kMaxProcessor, lo)) return false;
    hi = lo;
    if (dash != std::string_view::npos) {
      const std::string_view upper = item.substr(dash + 1);
      if (upper.empty())
        hi = kMaxProcessor;
      else if (!parseWhole(upper, 10, kMaxProcessor, hi))
        return false;
    }
    if (lo > hi) std::swap(lo, hi);
    for (unsigned long cpu = lo; cpu <= hi; ++cpu) set.set(cpu);
    if (stop == std::string_view::npos) break;
    start = stop + 1;
  }
  return true;
}

bool fillRandom(unsigned char* bytes, size_t count) {
  size_t got = 0;
  while (got < count) {
    const ssize_t n = getrandom(bytes + got, count - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got == count || RAND_bytes(bytes, static_cast<int>(count)) == 1;
}

}  // namespace

bool isHiddenSecret(const std::string& value) { return value == kHiddenSecret; }

Param::~Param() = default;
Constraint::~Constraint() = default;

// ---- numbers and flags ----

bool BoolParam::writeValue(CommandStreamOut& out) {
  out.writeBool(value);
  return true;
}

bool BoolParam::readValue(CommandStreamIn& in) {
  value = in.readBool();
  return true;
}

bool PortParam::writeValue(CommandStreamOut& out) {
  out.writeU16(value);
  return true;
}

bool PortParam::readValue(CommandStreamIn& in) {
  value = in.readU16();
  return true;
}

bool UIntParam::writeValue(CommandStreamOut& out) {
  out.writeU32(value);
  return true;
}

bool UIntParam::readValue(CommandStreamIn& in) {
  value = in.readU32();
  return true;
}

bool EnumParam::writeValue(CommandStreamOut& out) {
  out.writeI32(value);
  return true;
}

bool EnumParam::readValue(CommandStreamIn& in) {
  value = in.readI32();
  return true;
}

bool TimeParam::writeValue(CommandStreamOut& out) {
  out.writeU64(value);
  return true;
}

bool TimeParam::readValue(CommandStreamIn& in) {
  value = in.readU64();
  return true;
}

// ---- texts ----

StStParam::~StStParam() {
  secret::wipe(value);
  secret::wipe(defaultValue);
}

bool StStParam::writeValue(CommandStreamOut& out) {
  out.writeString(value);
  return true;
}

bool StStParam::readValue(CommandStreamIn& in) {
  secret::SecretString read;
  in.readString(read.str());
  secret::wipe(value);
  value = read.str();
  return true;
}

std::unique_ptr<StStParam> StStParam::fromParam(ParamGroup* group, const Param& model) {
  auto made = std::make_unique<StStParam>(model.label, model.help, model.name);
  if (group) group->params.push_back(made.get());
  return made;
}

bool CPUsParam::checkFormat(const std::string& text) {
  if (text.empty()) return false;
  ProcessorSet set;
  const std::string_view t(text);
  if (t.starts_with("0x")) return parseHexMask(t.substr(2), set);
  if (t.starts_with("x")) return parseHexMask(t.substr(1), set);
  // All processors: the empty set.
  if (t == "*" || t == "-" || t == "ALL") return true;
  return parseList(t, set);
}

// ---- QCD secret ----

QcdSParam::~QcdSParam() {
  secret::wipe(value);
  secret::wipe(defaultValue);
  secret::wipe(history);
}

bool QcdSParam::readValue(CommandStreamIn& in) {
  secret::SecretString read;
  in.readString(read.str());
  secret::wipe(history);
  history = read.str();
  secret::wipe(value);
  value = newestSecret(history);
  return true;
}

bool QcdSParam::writeValue(CommandStreamOut& out) {
  if (value == "no" || history == "no") {
    secret::wipe(history);
    history = value;
  } else if (isHiddenSecret(history)) {
    // The daemon did not show this session its list: a new secret starts a list of its own, since the
    // placeholder cannot be stored as an older secret.
    if (!isHiddenSecret(value)) {
      secret::wipe(history);
      history = value;
    }
  } else if (value != newestSecret(history)) {
    secret::SecretString pushed;
    secret::appendWiped(pushed.str(), value);
    secret::appendWiped(pushed.str(), ":");
    secret::appendWiped(pushed.str(), history);
    // Cut before the fourth ":" counted from the second character: at most four secrets.
    size_t colon = 0, found = 0;
    while (found < kMaxQcdSecrets && (colon = pushed.str().find(':', colon + 1)) != std::string::npos) ++found;
    if (found == kMaxQcdSecrets) {
      secret::wipe(pushed.str().data() + colon, pushed.size() - colon);
      pushed.str().resize(colon);
    }
    secret::wipe(history);
    history = pushed.str();
  }
  out.writeString(history);
  return true;
}

bool QcdSParam::checkFormat(const std::string& text) {
  if (text.size() % 2 != 0 || text.size() < 16 || text.size() > 40) return false;
  for (const char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

void QcdSParam::genAuto(std::string& text) {
  constexpr size_t kBytes = 20;
  unsigned char bytes[kBytes];
  secret::wipe(text);
  if (fillRandom(bytes, kBytes)) {
    char digits[3];
    for (const unsigned char b : bytes) {
      std::snprintf(digits, sizeof digits, "%02X", b);
      secret::appendWiped(text, digits);
    }
    secret::wipe(digits, sizeof digits);
  }
  secret::wipe(bytes, sizeof bytes);
}

}  // namespace ZOZIDUV::Client
