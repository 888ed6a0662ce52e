// Parameters: their file texts, their bridge encodings and what they report.
#include <optstore/params.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <istream>
#include <ostream>
#include <string>

namespace ZOZIDUV::Server {

namespace {

LoadLog g_silentSink;
std::atomic<LoadLog*> g_sink{&g_silentSink};
thread_local bool t_hideSecrets = false;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; }

// A decimal number at the start of `line` (blanks before it skipped, as stream extraction does). On success
// `rest` is the text after its digits. Signs are refused: an unsigned value has none.
bool parseUnsigned(const std::string& line, uint64_t max, uint64_t& value, std::string& rest) {
  size_t i = 0;
  while (i < line.size() && isBlank(line[i])) ++i;
  if (i < line.size() && line[i] == '+') ++i;
  const size_t first = i;
  uint64_t v = 0;
  bool overflow = false;
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
    const unsigned digit = static_cast<unsigned>(line[i] - '0');
    if (v > (max - digit) / 10)
      overflow = true;
    else
      v = v * 10 + digit;
  }
  if (i == first || overflow) return false;
  value = v;
  rest = line.substr(i);
  return true;
}

// An integer 0 or 1 at the start of `line`, as "extract an int" reads it (a sign is allowed).
bool parseFlag(const std::string& line, bool& value, std::string& rest) {
  size_t i = 0;
  while (i < line.size() && isBlank(line[i])) ++i;
  bool negative = false;
  if (i < line.size() && (line[i] == '+' || line[i] == '-')) negative = line[i++] == '-';
  if (i >= line.size() || line[i] < '0' || line[i] > '9') return false;
  uint64_t v = 0;
  std::string tail;
  if (!parseUnsigned(line.substr(i), 0xFFFFFFFFull, v, tail) || v > 1 || (negative && v != 0)) return false;
  value = v == 1;
  rest = tail;
  return true;
}

std::string trimmedStart(const std::string& line) {
  size_t i = 0;
  while (i < line.size() && isBlank(line[i])) ++i;
  return line.substr(i);
}

// Reads a number value from the rest of the line and reports what it could not use. True when a number was read.
bool readNumberLine(std::istream& in, const std::string& key, uint64_t max, uint64_t& value) {
  std::string line;
  std::getline(in, line);
  std::string rest;
  if (!parseUnsigned(line, max, value, rest)) {
    reportSink()->valueRejected(key.c_str(), trimmedStart(line).c_str());
    return false;
  }
  if (!rest.empty()) reportSink()->restOfLineIgnored(key.c_str(), rest.c_str());
  return true;
}

bool equalNoCase(std::string_view a, const char* b) {
  size_t i = 0;
  for (; i < a.size(); ++i) {
    if (b[i] == '\0' ||
        std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return b[i] == '\0';
}

template <class T>
void reportChange(const Param& p, T oldValue, T newValue) {
  reportSink()->valueChanged(p.name.c_str(), std::to_string(oldValue).c_str(), std::to_string(newValue).c_str());
}

// A number the bridge sent for a parameter with a range: refused outside it, as the settings file's reader would
// have to correct it.
template <class P, class T>
bool checkRange(const P& p, T v, ValueRefusal& refused) {
  if (v >= p.minValue && v <= p.maxValue) return true;
  refused = {p.name, std::to_string(v)};
  return false;
}

// Unknown nested blocks inside unknown blocks are read recursively; a file cannot nest them without end.
constexpr int kMaxBlockDepth = 64;
thread_local int t_blockDepth = 0;

struct DepthScope {
  DepthScope() { ++t_blockDepth; }
  ~DepthScope() { --t_blockDepth; }
};

}  // namespace

// ---- Report sink ----

LoadLog::~LoadLog() = default;
void LoadLog::unknownParameter(const char*, const char*) {}
void LoadLog::badParameterSyntax(const char*, const char*) {}
void LoadLog::parametersMissing(uint32_t, uint32_t, const char*) {}
void LoadLog::unknownSection(const char*, const char*) {}
void LoadLog::fileLoadFailed(const char*) {}
void LoadLog::valueRejected(const char*, const char*) {}
void LoadLog::restOfLineIgnored(const char*, const char*) {}
void LoadLog::valueChanged(const char*, const char*, const char*) {}

LoadLog* reportSink() { return g_sink.load(); }
void setReportSink(LoadLog* sink) { g_sink.store(sink ? sink : &g_silentSink); }

HideSecretsScope::HideSecretsScope(bool hide) : previous_(t_hideSecrets) { t_hideSecrets = hide; }
HideSecretsScope::~HideSecretsScope() { t_hideSecrets = previous_; }

bool isStorableText(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) == text.npos; }

// ---- Param ----

Param::~Param() = default;

void Param::writeIndent(std::ostream& out, unsigned level) {
  for (unsigned i = 0; i < level; ++i) out << "    ";
}

std::string Param::restOfLine(std::istream& in) {
  std::string line;
  std::getline(in, line);
  return line;
}

bool Param::writeIni(std::ostream& out, unsigned level) {
  writeIndent(out, level);
  out << name << '=';
  return true;
}

bool Param::readIni(std::istream& in) {
  restOfLine(in);
  return true;
}

// ---- bool ----

bool BoolParam::writeIni(std::ostream& out, unsigned level) {
  Guard g(lock());
  Param::writeIni(out, level);
  out << (value ? '1' : '0') << '\n';
  return true;
}

bool BoolParam::readIni(std::istream& in) {
  Guard g(lock());
  const std::string line = restOfLine(in);
  bool v = false;
  std::string rest;
  if (!parseFlag(line, v, rest)) {
    reportSink()->valueRejected(name.c_str(), trimmedStart(line).c_str());
    return true;
  }
  value = v;
  if (!rest.empty()) reportSink()->restOfLineIgnored(name.c_str(), rest.c_str());
  return true;
}

bool BoolParam::writeValue(CommandStreamOut& out) {
  Guard g(lock());
  out.writeBool(value);
  return true;
}

bool BoolParam::readValue(CommandStreamIn& in) {
  const bool v = in.readBool();
  Guard g(lock());
  if (v == value) return true;
  reportSink()->valueChanged(name.c_str(), value ? "1" : "0", v ? "1" : "0");
  value = v;
  return true;
}

bool BoolParam::checkValue(CommandStreamIn& in, ValueRefusal&) const {
  in.readBool();
  return true;
}

// ---- port ----

bool PortParam::writeIni(std::ostream& out, unsigned level) {
  Guard g(lock());
  Param::writeIni(out, level);
  out << value << '\n';
  return true;
}

bool PortParam::readIni(std::istream& in) {
  Guard g(lock());
  uint64_t v = 0;
  if (readNumberLine(in, name, 0xFFFF, v)) value = static_cast<uint16_t>(v);
  if (value < minValue) value = minValue;
  if (value > maxValue) value = maxValue;
  return true;
}

bool PortParam::writeValue(CommandStreamOut& out) {
  Guard g(lock());
  out.writeU16(value);
  return true;
}

bool PortParam::readValue(CommandStreamIn& in) {
  const uint16_t v = in.readU16();
  Guard g(lock());
  if (v == value) return true;
  reportChange(*this, value, v);
  value = v;
  return true;
}

bool PortParam::checkValue(CommandStreamIn& in, ValueRefusal& refused) const {
  return checkRange(*this, in.readU16(), refused);
}

// ---- u32 ----

bool UIntParam::writeIni(std::ostream& out, unsigned level) {
  Guard g(lock());
  Param::writeIni(out, level);
  out << value << '\n';
  return true;
}

bool UIntParam::readIni(std::istream& in) {
  Guard g(lock());
  uint64_t v = 0;
  if (readNumberLine(in, name, 0xFFFFFFFFull, v)) value = static_cast<uint32_t>(v);
  if (value < minValue) value = minValue;
  if (value > maxValue) value = maxValue;
  return true;
}

bool UIntParam::writeValue(CommandStreamOut& out) {
  Guard g(lock());
  out.writeU32(value);
  return true;
}

bool UIntParam::readValue(CommandStreamIn& in) {
  const uint32_t v = in.readU32();
  Guard g(lock());
  if (v == value) return true;
  reportChange(*this, value, v);
  value = v;
  return true;
}

bool UIntParam::checkValue(CommandStreamIn& in, ValueRefusal& refused) const {
  return checkRange(*this, in.readU32(), refused);
}

// ---- time of day ----

bool TimeParam::writeIni(std::ostream& out, unsigned level) {
  Guard g(lock());
  Param::writeIni(out, level);
  out << value << '\n';
  return true;
}

bool TimeParam::readIni(std::istream& in) {
  Guard g(lock());
  uint64_t v = 0;
  if (readNumberLine(in, name, ~0ull, v)) value = v;
  return true;
}

bool TimeParam::writeValue(CommandStreamOut& out) {
  Guard g(lock());
  out.writeU64(value);
  return true;
}

bool TimeParam::readValue(CommandStreamIn& in) {
  const uint64_t v = in.readU64();
  Guard g(lock());
  if (v == value) return true;
  reportChange(*this, value, v);
  value = v;
  return true;
}

bool TimeParam::checkValue(CommandStreamIn& in, ValueRefusal&) const {
  in.readU64();
  return true;
}

// ---- enumeration ----

const char* EnumParam::variantName(int32_t v) const {
  for (const Variant* row = variants; row && row->name; ++row)
    if (row->value == v) return row->name;
  return nullptr;
}

bool EnumParam::writeIni(std::ostream& out, unsigned level) {
  Guard g(lock());
  const char* text = variantName(value);
  if (!text) {
    // A value the front end sent without a variant: the file gets, and the store takes, the default.
    value = defaultValue;
    text = variantName(value);
  }
  Param::writeIni(out, level);
  out << (text ? text : "") << '\n';
  return true;
}

bool EnumParam::readIni(std::istream& in) {
  Guard g(lock());
  const std::string line = restOfLine(in);
  value = defaultValue;
  size_t start = 0;
  for (;;) {
    const size_t bar = line.find('|', start);
    const std::string_view alternative =
        std::string_view(line).substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    for (const Variant* row = variants; row && row->name; ++row) {
      if (equalNoCase(alternative, row->name)) {
        value = row->value;
        return true;
      }
    }
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  reportSink()->valueRejected(name.c_str(), line.c_str());
  return true;
}

bool EnumParam::writeValue(CommandStreamOut& out) {
  Guard g(lock());
  out.writeI32(value);
  return true;
}

bool EnumParam::readValue(CommandStreamIn& in) {
  const int32_t v = in.readI32();
  Guard g(lock());
  if (v == value) return true;
  reportChange(*this, value, v);
  value = v;
  return true;
}

bool EnumParam::checkValue(CommandStreamIn& in, ValueRefusal& refused) const {
  const int32_t v = in.readI32();
  if (variantName(v)) return true;
  refused = {name, std::to_string(v)};
  return false;
}

// ---- texts ----

StStParam::StStParam(std::string key, std::string initial)
    : TextParam(key, std::move(initial), 6, key.find("PASSWORD") != std::string::npos) {}

bool TextParam::set(std::string_view v) {
  if (!isStorableText(v)) return false;
  Guard g(lock());
  value.assign(v);
  return true;
}

bool TextParam::writeIni(std::ostream& out, unsigned level) {
  Guard g(lock());
  Param::writeIni(out, level);
  out << value << '\n';
  return true;
}

bool TextParam::readIni(std::istream& in) {
  Guard g(lock());
  std::string line = restOfLine(in);
  // A lone CR or a NUL could not be written back: the saved file would read as another value.
  if (!isStorableText(line)) {
    // The report reaches the event log: a secret's bytes never do.
    reportSink()->valueRejected(name.c_str(), secret ? kMaskedValue : line.c_str());
    return true;
  }
  value = std::move(line);
  return true;
}

bool TextParam::writeValue(CommandStreamOut& out) {
  Guard g(lock());
  if (secret && t_hideSecrets)
    out.writeString(kSecretPlaceholder);
  else
    out.writeString(value);
  return true;
}

bool TextParam::readValue(CommandStreamIn& in) {
  const std::string v = in.readString();
  if (secret && v == kSecretPlaceholder) return true;
  // A line break would end the value in the file and start a key of the sender's choosing.
  if (!isStorableText(v)) return false;
  Guard g(lock());
  if (v == value) return true;
  if (secret)
    reportSink()->valueChanged(name.c_str(), kMaskedValue, kMaskedValue);
  else
    reportSink()->valueChanged(name.c_str(), value.c_str(), v.c_str());
  value = v;
  return true;
}

bool TextParam::checkValue(CommandStreamIn& in, ValueRefusal& refused) const {
  const std::string v = in.readString();
  if ((secret && v == kSecretPlaceholder) || isStorableText(v)) return true;
  refused = {name, secret ? kMaskedValue : v};
  return false;
}

// ---- groups ----

bool ParamGroup::writeIni(std::ostream& out, unsigned level) {
  Guard g(lock());
  writeIndent(out, level);
  out << '/' << name << "=\n";
  for (Param* p : iniParams)
    if (!p->writeIni(out, level + 1)) return false;
  writeIndent(out, level);
  out << "end=\n";
  return true;
}

bool ParamGroup::readIni(std::istream& in) {
  Guard g(lock());
  if (t_blockDepth >= kMaxBlockDepth) return false;
  DepthScope depth;
  beforeRead();
  int64_t remaining = static_cast<int64_t>(iniParams.size());
  std::vector<bool> read(iniParams.size());
  for (;;) {
    std::string token;
    std::getline(in, token, '=');
    if (token.empty()) {
      if (in.eof() || in.fail()) return false;
      continue;
    }
    size_t skip = 0;
    while (skip < token.size() && static_cast<unsigned char>(token[skip]) < 0x21) ++skip;
    token.erase(0, skip);
    bool header = false;
    if (!token.empty() && token[0] == '/') {
      token.erase(0, 1);
      header = true;
    }
    if (token == "end") {
      in.get();
      if (in.eof()) in.clear(std::ios::eofbit);
      if (remaining > 0)
        reportSink()->parametersMissing(static_cast<uint32_t>(remaining), static_cast<uint32_t>(iniParams.size()),
                                        name.c_str());
      return true;
    }
    Param* p = findParam(token);
    if (!p) {
      reportSink()->unknownParameter(token.c_str(), name.c_str());
      if (!header) {
        restOfLine(in);
      } else {
        // Its contents are reported against its own key and dropped with it.
        ParamGroup unknown(token);
        unknown.readIni(in);
      }
      continue;
    }
    if (p->readIni(in)) {
      // A key written twice counts once: the report must still name the members the block lacks. (A list's
      // records are new members each time and are not among them.)
      const size_t index = static_cast<size_t>(std::find(iniParams.begin(), iniParams.end(), p) - iniParams.begin());
      if (index == read.size()) {
        --remaining;
      } else if (!read[index]) {
        read[index] = true;
        --remaining;
      }
    } else
      reportSink()->badParameterSyntax(token.c_str(), name.c_str());
  }
}

bool ParamGroup::writeValue(CommandStreamOut& out) {
  Guard g(lock());
  for (Param* p : bridgeParams)
    if (!p->writeValue(out)) return false;
  return true;
}

bool ParamGroup::readValue(CommandStreamIn& in) {
  Guard g(lock());
  for (Param* p : bridgeParams)
    if (!p->readValue(in)) return false;
  return true;
}

bool ParamGroup::checkValue(CommandStreamIn& in, ValueRefusal& refused) const {
  for (const Param* p : bridgeParams)
    if (!p->checkValue(in, refused)) return false;
  return true;
}

Param* ParamGroup::findParam(std::string_view key) {
  for (Param* p : iniParams)
    if (p->name == key) return p;
  return nullptr;
}

void ParamGroup::notifyChange(bool before) {
  for (auto& callback : changeCallbacks) callback(before);
}

}  // namespace ZOZIDUV::Server
