// The process's one settings store, served to the front ends over the command bridge as module 13.
#pragma once

#include <optstore/export.h>
#include <ipclink/server.h>
#include <optstore/groups.h>

#include <functional>
#include <mutex>

namespace ZOZIDUV {
namespace Server {

// Module 13: 0 writes a group (authorised), 1 reads a group, 2 writes the settings file (authorised).
class Factory : public CommandListener {
public:
  Factory();
  ~Factory() override;

  bool handleCommand(BridgeSession* session, uint32_t command, const std::string& payload, std::string& reply) override;

  Server_t store;
};

// Held by load, save and the reads and writes of groups, so that none of them interleave. Taken before the lock of
// any group, list or parameter: whoever holds one of those never waits for this one.
OPTSTORE_API std::recursive_mutex& settingsLock();

// Decides whether a session may receive secret values in the groups it reads. The daemon installs its
// administrator check; without one only root peers (which can read the settings file anyway) are entitled.
using SecretReadCheck = std::function<bool(BridgeSession*)>;
OPTSTORE_API void setSecretReadCheck(SecretReadCheck check);

}  // namespace Server

// The store, for every component of the process.
extern OPTSTORE_API Server::Server_t& server;

}  // namespace ZOZIDUV
