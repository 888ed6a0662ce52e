#pragma once
// Module 7: the crypto plug-ins as the front ends and the plug-in tool manage them through the daemon: enabling and
// disabling plug-ins and algorithms, installing and removing plug-ins, their descriptions. A successful change
// re-resolves the installed policy's algorithms two seconds later (one refresh for a burst of changes).
#include <ipclink/server.h>

#include <cstdint>
#include <string>

class ZPListener : public CommandListener {
public:
  ZPListener();
  ~ZPListener() override;
  ZPListener(const ZPListener&) = delete;
  ZPListener& operator=(const ZPListener&) = delete;
  bool handleCommand(BridgeSession* session, uint32_t command, const std::string& payload, std::string& reply) override;

private:
  bool registered_ = false;
};

// The "vuzaro plugins" row makes it after the crypto core started and deletes it before the core stops.
void zp_listener_create();
void zp_listener_destroy();

// The text module 7 command 8 answers.
inline constexpr const char* kZpNoTestSupport = "Agent was builded without test support";
