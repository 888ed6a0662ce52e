#pragma once
// Diagnostics record for start-up failures: components append a text with its source location and the call
// stack at that point; the module runner takes the whole record when a start fails and shows it.
#include <diagnose/export.h>
#include <string>

// Appends "<location>:<line>: <text>" and the caller's call stack to the process-wide record.
// Null texts count as empty. The record keeps the most recent entries only, so it cannot grow without bound.
DIAGNOSE_API void AppendCallstackInfo(const char* text, const char* location, int line);

// Takes the record: returns every entry appended since the last call (empty when there is none) and empties it.
DIAGNOSE_API std::string GetCallstackInfo();
