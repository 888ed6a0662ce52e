#pragma once
// Changes of the user at the console (from utmp), looked at every few seconds on the timed list, handed to the
// hooks that the policy activation installs.
#include <sys/types.h>

#include <cstdint>

using ConsoleHook = void (*)(uint32_t sessionId);

// Installed by the owner of the console-session handling; null hooks (the default) only log in verbose mode.
void console_set_hooks(ConsoleHook connect, ConsoleHook disconnect);

// The number the watch reports for the console session (the login's process session) when the process runs inside
// it, itself or through an ancestor; 0 when it does not or nobody is at the console.
uint32_t console_session_of(pid_t pid);

void console_watch_start();
void console_watch_stop();
