#pragma once
// Changes of the user at the console (from utmp), looked at every few seconds on the timed list, handed to the
// hooks that the policy activation installs.
#include <cstdint>

using ConsoleHook = void (*)(uint32_t sessionId);

// Installed by the owner of the console-session handling; null hooks (the default) only log in verbose mode.
void console_set_hooks(ConsoleHook connect, ConsoleHook disconnect);

void console_watch_start();
void console_watch_stop();
