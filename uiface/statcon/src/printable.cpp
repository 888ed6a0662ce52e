// Daemon text made safe for the terminal.
#include "statcon.h"

#include <textutil/console_text.h>

std::string statcon_printable(const std::string& text, bool terminal) {
  return terminal ? console_printable(text, true) : text;
}
