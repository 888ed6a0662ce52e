#pragma once
// The messages of the SA release and event handling.
#include <logsink/message.h>

#include <cstddef>
#include <cstdint>
#include <string>

using LpsadbLogMessage = TLogMessage;

bool lpsadb_verbose();
// Upper-case hex of the bytes in memory order.
std::string lpsadb_hex(const void* data, size_t n);
