#pragma once
// Module 11: the update state as the front ends' update icon asks for it. Read-only and open to every local user
// (within the per-user budget the bridge server charges).
#include <ipclink/server.h>

#include <cstdint>
#include <string>

class UpdateStatusListener : public CommandListener {
public:
  UpdateStatusListener();
  ~UpdateStatusListener() override;
  UpdateStatusListener(const UpdateStatusListener&) = delete;
  UpdateStatusListener& operator=(const UpdateStatusListener&) = delete;
  // Command 6, payload u64 stamp of the client: an empty reply while nothing changed since that stamp; otherwise
  // u64 new stamp, u32 status 4 (failed) and the texts of the failure (u32 count, strings). The update service
  // refuses every command, so failure is the only state it reaches. Any other command, or a short payload, false.
  bool handleCommand(BridgeSession* session, uint32_t command, const std::string& payload, std::string& reply) override;

  // The reply for a client stamp, as the handler builds it.
  static void statusReply(uint64_t clientStamp, std::string& reply);

private:
  bool registered_ = false;
};

// Started and stopped with the module table's "update service" row.
void update_status_listener_init();
void update_status_listener_fini();
