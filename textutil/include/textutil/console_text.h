#pragma once
// Outside text (the daemon's, a token's, a peer's) as a console program prints it.
#include <string>

// Every control character, DEL, every C1 control and every byte that starts no well-formed UTF-8 sequence shown as
// a visible escape ("\x1B", "\u009B"), so that the text cannot steer the terminal; printable text, UTF-8 included,
// stays as it is, so a script still matches a plain text. With keepLines, tab and line feed stay as they are (a
// text of several lines); without, a single field cannot start a line of the output or shift its columns.
std::string console_printable(const std::string& text, bool keepLines);
