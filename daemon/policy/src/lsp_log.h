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
