// The daemon's tokens: what it sees, and its login to one of them with the PIN saved for its next starts.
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

// The token module's login: the token, the PIN and whether the daemon saves it.
constexpr uint32_t kCmdLogin = 2;

}  // namespace

int listTokens() {
  DaemonLink daemon;
  if (!daemon.open()) return kUnreachable;
  std::vector<PKCS11::TokenInfo> tokens;
  int status = kDone;
  if (!fetchTokens(daemon, tokens, status)) return status;
  if (tokens.empty()) {
    std::printf("the daemon sees no token\n");
    return kDone;
  }
  using Row = std::array<std::string, 5>;
  std::vector<Row> rows = {{"LABEL", "MANUFACTURER", "MODEL", "SERIAL", "PIN"}};
  // An empty field (a free slot's token has no label) shows as "-", so that the columns still read. A token
  // reports its own label, maker, model and serial number: their controls show as escapes, so that they cannot
  // steer the terminal, and the columns are measured on what is printed.
  const auto shown = [](const std::string& text) {
    return text.empty() ? std::string("-") : console_printable(text, false);
  };
  for (const PKCS11::TokenInfo& t : tokens)
    rows.push_back({shown(t.label), shown(t.manufacturer), shown(t.model), shown(t.serial),
                    t.flags & PKCS11::TOKEN_PIN_SAVED ? "saved" : "-"});
  std::array<size_t, 5> width{};
  for (const Row& row : rows)
    for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  for (const Row& row : rows) {
    for (size_t i = 0; i + 1 < row.size(); ++i) std::printf("%-*s  ", int(width[i]), row[i].c_str());
    std::printf("%s\n", row.back().c_str());
  }
  return kDone;
}

int loginToken(const std::string& label) {
  DaemonLink daemon;
  if (!daemon.open()) return kUnreachable;
  PKCS11::TokenInfo token;
  int status = kDone;
  if (!findToken(daemon, label, token, status)) return status;
  secret::SecretString pin;
  if (!readSecret("PIN of token '" + label + "'", "PIN", false, pin)) return kFailed;
  secret::SecretString payload;
  {
    CommandStreamOut out(payload.str(), CommandStreamOut::WipeOnGrowth{});
    PKCS11::WriteWire(out, token);
    out.writeString(pin.str());
    out.writeBool(true);  // saved, so the daemon logs in again at its next starts
  }
  pin.clear();
  std::string reply;
  uint32_t code = 0;
  if (!daemon.send(MODULE_TOKENS, kCmdLogin, payload.str(), reply, code)) return refused("the token login", code);
  payload.clear();
  bool ok = false;
  std::string state;
  try {
    CommandStreamIn in(reply);
    ok = in.readBool();
    if (!ok) {
      in.readString();  // the same text in Russian
      state = in.readString();
    }
  } catch (const char*) {
    std::fprintf(stderr, "admintool: the daemon's answer is cut short\n");
    return kFailed;
  }
  if (!ok) {
    std::fprintf(stderr, "admintool: the daemon could not log in to token '%s' (a wrong PIN?)%s%s\n",
                 console_printable(label, false).c_str(), state.empty() ? "" : ": ",
                 console_printable(state, false).c_str());
    return kFailed;
  }
  std::printf("the daemon is logged in to token '%s' and logs in with the saved PIN at its next starts\n",
              console_printable(label, false).c_str());
  return kDone;
}

}  // namespace admintool
