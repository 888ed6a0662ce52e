#pragma once
// A log message of the policy activation: written like any other, and shown to the observer when one is set.
#include <logsink/message.h>

#include <cstdint>

class LspLogMessage : public TLogMessage {
public:
  using TLogMessage::TLogMessage;
  ~LspLogMessage();
};

// The driver's current default policy mode; replaceable so that tests run without the packet engine.
using lsp_ddp_mode_reader_t = bool (*)(uint32_t* mode);
bool lsp_read_ddp_mode(uint32_t* mode);
