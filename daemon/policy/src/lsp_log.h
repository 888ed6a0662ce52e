#pragma once
// A log message of the policy activation: written like any other.
#include <logsink/message.h>

#include <cstdint>

using LspLogMessage = TLogMessage;

// The driver's current default policy mode; replaceable so that tests run without the packet engine.
