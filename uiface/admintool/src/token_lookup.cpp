#include "token_lookup.h"

#include <bridge/command_stream.h>
#include <dirmap/dirmap.h>
#include <textutil/console_text.h>
#include <tokenhub/wire.h>

#include <cstdio>

namespace admintool {

namespace {

// The token module's command that lists the tokens of all modules (or of the one named).
constexpr uint32_t kCmdEnumTokens = 1;
// A token's wire form with empty texts: the id, four string lengths and the flags.
constexpr uint64_t kMinTokenBytes = 8 + 4 * 4 + 4;

}  // namespace

bool fetchTokens(DaemonLink& daemon, std::vector<PKCS11::TokenInfo>& tokens, int& status) {
  std::string reply;
  uint32_t code = 0;
  if (!daemon.send(MODULE_TOKENS, kCmdEnumTokens, {}, reply, code)) {
    status = refused("listing the tokens", code);
    return false;
  }
  try {
    CommandStreamIn in(reply);
    in.readList(
        tokens, [](CommandStreamIn& s, PKCS11::TokenInfo& t) { PKCS11::ReadWire(s, t); }, kMinTokenBytes);
  } catch (const char*) {
    std::fprintf(stderr, "admintool: the daemon's token list is cut short\n");
    status = kFailed;
    return false;
  }
  return true;
}

bool findToken(DaemonLink& daemon, const std::string& label, PKCS11::TokenInfo& token, int& status) {
  std::vector<PKCS11::TokenInfo> tokens;
  if (!fetchTokens(daemon, tokens, status)) return false;
  std::vector<const PKCS11::TokenInfo*> found;
  for (const PKCS11::TokenInfo& t : tokens)
    if (t.label == label) found.push_back(&t);
  status = kFailed;
  if (found.empty()) {
    std::fprintf(stderr,
                 "admintool: the daemon sees no token labelled '%s' (admintool list token shows those it sees; the "
                 "daemon loads the modules %spkcs11_providers.cfg names when it starts)\n",
                 console_printable(label, false).c_str(), systemEtcDir());
    return false;
  }
  if (found.size() > 1) {
    std::fprintf(stderr, "admintool: %zu tokens are labelled '%s' (serial numbers", found.size(),
                 console_printable(label, false).c_str());
    for (const PKCS11::TokenInfo* t : found) std::fprintf(stderr, " %s", console_printable(t->serial, false).c_str());
    std::fprintf(stderr, "); give one of them another label\n");
    return false;
  }
  token = *found.front();
  status = kDone;
  return true;
}

}  // namespace admintool
