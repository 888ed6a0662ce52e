// Starting an update installer that the daemon hands to the user's session.
#pragma once

#include <string>

namespace trayapp {

// Splits off the first word of a command line: a word that starts with a double quote runs to the next one (both
// dropped); an opening quote without its closing one makes the word run to the first blank, quote included;
// otherwise the word runs to the first blank. `rest` starts at the first character after the word that is not a
// blank (space or TAB).
void splitFirstWord(const std::string& line, std::string& word, std::string& rest);

// Runs a command line without a shell: the first word as above is the program, the rest is split into arguments by
// the session library's rules. A first word "runas" starts the rest through pkexec, "open" through xdg-open. The
// program runs in a session of its own, with its standard streams on /dev/null when `hidden`. When `wait`, the
// exit code is appended to `result` as "[0x%x]" (the wait ends after an hour at most). On failure `result` gets
// "[0x%x] " and the system's text of the error, and the answer is false.
bool runUpdateCommand(const std::string& commandLine, bool wait, bool hidden, std::string& result);

}  // namespace trayapp
