// The tokens the daemon sees, as its token module lists them, and one of them found by its label.
#pragma once

#include "daemon_link.h"

#include <tokenhub/types.h>

#include <string>
#include <vector>

namespace admintool {

// Every token of every loaded module. False with the reason on stderr and the exit status in `status`.
bool fetchTokens(DaemonLink& daemon, std::vector<PKCS11::TokenInfo>& tokens, int& status);

// The one token labelled `label` exactly. None, or more than one, is an error with the reason on stderr.
bool findToken(DaemonLink& daemon, const std::string& label, PKCS11::TokenInfo& token, int& status);

}  // namespace admintool
