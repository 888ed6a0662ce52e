// The preshared keys on the daemon's tokens: the policy's key entries name them; the value never leaves the token.
#include "commands.h"
#include "daemon_link.h"
#include "secret_input.h"
#include "token_lookup.h"

#include <bridge/command_stream.h>
#include <secret/secret_string.h>
#include <textutil/console_text.h>
#include <tokenhub/wire.h>

#include <algorithm>
#include <array>
#include <cstdio>

namespace admintool {

namespace {

// The certificate module's preshared-key commands.
constexpr uint32_t kCmdEnumKeys = 10;
constexpr uint32_t kCmdCreateKey = 11;
constexpr uint32_t kCmdDeleteKey = 12;

struct Key {
  PKCS11::TokenInfo token;
  std::string name;
};

bool fetchKeys(DaemonLink& daemon, std::vector<Key>& keys, int& status) {
  std::string reply;
  uint32_t code = 0;
  if (!daemon.send(MODULE_CERTIFICATES, kCmdEnumKeys, {}, reply, code)) {
    status = refused("listing the preshared keys", code);
    return false;
  }
  try {
    CommandStreamIn in(reply);
    in.readList(keys, [](CommandStreamIn& s, Key& k) {
      PKCS11::ReadWire(s, k.token);
      s.readString(k.name);
    });
  } catch (const char*) {
    std::fprintf(stderr, "admintool: the daemon's key list is cut short\n");
    status = kFailed;
    return false;
  }
  return true;
}

const Key* keyNamed(const std::vector<Key>& keys, const std::string& name, const PKCS11::TokenInfo* token) {
  for (const Key& k : keys)
    if (k.name == name && (token == nullptr || k.token.id == token->id)) return &k;
  return nullptr;
}

// What a refused change of the token's objects most likely lacks.
std::string loginHint(const PKCS11::TokenInfo& token) {
  if (token.flags & (PKCS11::TOKEN_LOGGED_IN | PKCS11::TOKEN_PIN_SAVED)) return "";
  return " (the daemon is not logged in to it: admintool login token " + console_printable(token.label, false) + ")";
}

}  // namespace

int listPresharedKeys() {
  DaemonLink daemon;
  if (!daemon.open()) return kUnreachable;
  std::vector<Key> keys;
  int status = kDone;
  if (!fetchKeys(daemon, keys, status)) return status;
  if (keys.empty()) {
    std::printf("the daemon's tokens hold no preshared key\n");
    return kDone;
  }
  using Row = std::array<std::string, 3>;
  std::vector<Row> rows = {{"NAME", "TOKEN", "SERIAL"}};
  // The names, labels and serial numbers are the tokens' texts: their controls show as escapes, so that they cannot
  // steer the terminal, and the columns are measured on what is printed.
  for (const Key& k : keys)
    rows.push_back({console_printable(k.name, false), console_printable(k.token.label, false),
                    console_printable(k.token.serial, false)});
  std::array<size_t, 3> width{};
  for (const Row& row : rows)
    for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  for (const Row& row : rows)
    std::printf("%-*s  %-*s  %s\n", int(width[0]), row[0].c_str(), int(width[1]), row[1].c_str(), row[2].c_str());
  return kDone;
}

int addPresharedKey(const std::string& name, const std::string& label) {
  DaemonLink daemon;
  if (!daemon.open()) return kUnreachable;
  PKCS11::TokenInfo token;
  int status = kDone;
  if (!findToken(daemon, label, token, status)) return status;
  // The daemon refuses a second key of the same name on any token: said before the value is asked for.
  std::vector<Key> keys;
  if (!fetchKeys(daemon, keys, status)) return status;
  if (const Key* old = keyNamed(keys, name, nullptr)) {
    std::fprintf(stderr, "admintool: token '%s' already holds a preshared key '%s' (admintool del psk removes it)\n",
                 console_printable(old->token.label, false).c_str(), console_printable(name, false).c_str());
    return kFailed;
  }
  secret::SecretString value;
  if (!readSecret("preshared key '" + name + "'", "preshared key", true, value)) return kFailed;
  secret::SecretString payload;
  {
    CommandStreamOut out(payload.str(), CommandStreamOut::WipeOnGrowth{});
    PKCS11::WriteWire(out, token);
    out.writeString(name);
    out.writeString(value.str());
  }
  value.clear();
  std::string reply;
  uint32_t code = 0;
  if (!daemon.send(MODULE_CERTIFICATES, kCmdCreateKey, payload.str(), reply, code))
    return refused("writing the preshared key", code);
  payload.clear();
  bool ok = false;
  try {
    CommandStreamIn in(reply);
    ok = in.readBool();
  } catch (const char*) {
    std::fprintf(stderr, "admintool: the daemon's answer is cut short\n");
    return kFailed;
  }
  if (!ok) {
    std::fprintf(stderr, "admintool: the daemon could not write the preshared key '%s' to token '%s'%s\n",
                 console_printable(name, false).c_str(), console_printable(label, false).c_str(),
                 loginHint(token).c_str());
    return kFailed;
  }
  std::printf("preshared key '%s' written to token '%s'\n", console_printable(name, false).c_str(),
              console_printable(label, false).c_str());
  return kDone;
}

int deletePresharedKey(const std::string& name, const std::string& label) {
  DaemonLink daemon;
  if (!daemon.open()) return kUnreachable;
  PKCS11::TokenInfo token;
  int status = kDone;
  if (!findToken(daemon, label, token, status)) return status;
  std::vector<Key> keys;
  if (!fetchKeys(daemon, keys, status)) return status;
  if (!keyNamed(keys, name, &token)) {
    std::fprintf(stderr, "admintool: token '%s' holds no preshared key '%s'\n", console_printable(label, false).c_str(),
                 console_printable(name, false).c_str());
    return kFailed;
  }
  std::string payload;
  {
    CommandStreamOut out(payload);
    PKCS11::WriteWire(out, token);
    out.writeString(name);
  }
  std::string reply;
  uint32_t code = 0;
  if (!daemon.send(MODULE_CERTIFICATES, kCmdDeleteKey, payload, reply, code))
    return refused("deleting the preshared key", code);
  // The deletion answers nothing: the key list tells whether it went.
  if (!fetchKeys(daemon, keys, status)) return status;
  if (keyNamed(keys, name, &token)) {
    std::fprintf(stderr, "admintool: the daemon could not delete the preshared key '%s' from token '%s'%s\n",
                 console_printable(name, false).c_str(), console_printable(label, false).c_str(),
                 loginHint(token).c_str());
    return kFailed;
  }
  std::printf("preshared key '%s' deleted from token '%s'\n", console_printable(name, false).c_str(),
              console_printable(label, false).c_str());
  return kDone;
}

}  // namespace admintool
