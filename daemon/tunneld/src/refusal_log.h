#pragma once
// Requests the daemon refused (no administrator rights, a user's budget spent, a lookup past its time): each is
// counted for the caller's uid and logged with it, a few records a minute per user at most; what is left out is
// summed up in one record per user and minute, so that a refusing loop cannot flood the log and still leaves a trace.
#include <ipclink/server.h>

#include <sys/types.h>

#include <cstdint>

// Counts and, within the user's share, logs one refused request of the session.
void refusal_note(BridgeSession* session, int32_t module, uint32_t command, const char* reason);

// Refused requests since the start, of one user and of all.
uint64_t refusal_count(uid_t uid);
uint64_t refusal_total();

// The authoriser's end: the summaries still due are written and their timer removed.
void refusal_log_stop();
