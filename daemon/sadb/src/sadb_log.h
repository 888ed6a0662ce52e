#pragma once
// The messages of the SA release and event handling: written as usual and shown to the test observer.
#include <logsink/message.h>

#include <cstddef>
#include <cstdint>
#include <string>

class LpsadbLogMessage : public TLogMessage {
public:
  using TLogMessage::TLogMessage;
  ~LpsadbLogMessage();
};

bool lpsadb_verbose();
// Upper-case hex of the bytes in memory order.
std::string lpsadb_hex(const void* data, size_t n);
