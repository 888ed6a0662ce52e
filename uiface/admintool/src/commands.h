// admintool's commands; each returns the tool's exit status.
#pragma once

#include <string>

namespace admintool {

// Puts the machine's policy in force as the daemon's settings name it.
int activateSystem();

// The tokens the daemon sees.
int listTokens();
// Logs the daemon in to the token labelled `label` with a PIN read from the terminal or stdin, and has it saved.
int loginToken(const std::string& label);

// The preshared keys on the daemon's tokens.
int listPresharedKeys();
// Writes the key `name` to the token labelled `label`, its value read from the terminal or stdin.
int addPresharedKey(const std::string& name, const std::string& label);
// Deletes the key `name` from the token labelled `label`.
int deletePresharedKey(const std::string& name, const std::string& label);

}  // namespace admintool
