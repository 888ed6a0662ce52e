// A PIN or a key typed by the administrator: asked on the terminal without echo, or one line of standard input when
// that is not a terminal (a pipe, a file).
#pragma once

#include <secret/secret_string.h>

#include <string>

namespace admintool {

// Reads the secret (`what` names it in errors: "PIN") into `value`. On a terminal `prompt` is shown, and with
// `confirm` the secret is asked a second time and both must match. False with the reason on stderr (nothing given,
// too long, no match, no input within the time limit).
bool readSecret(const std::string& prompt, const char* what, bool confirm, secret::SecretString& value);

}  // namespace admintool
