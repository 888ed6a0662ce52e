// The parameters' wire forms, the QCD secret's list and the checks the front ends run on typed-in values.
#include <uilogic/client_params.h>

#include <secret/secret_string.h>
#include <textutil/cpu_list.h>

#include <openssl/rand.h>
#include <sys/random.h>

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
  CpuSet set;
  return cpu_list_parse(text, set);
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
