// Module 11: the update state for the front ends' update icon.
#include "update_status_listener.h"

#include <bridge/command_stream.h>
#include <update/update.h>

#include <atomic>
#include <new>

namespace {

constexpr uint32_t kCmdStatus = 6;
constexpr uint32_t kStatusFailed = 4;

// Guards against a second instance: init constructs one only while this is null, and fini empties
// it.
std::atomic<UpdateStatusListener*> g_listener{nullptr};

}  // namespace

UpdateStatusListener::UpdateStatusListener() : CommandListener(MODULE_UPDATE) {
  try {
    AddCommandListener(this);
    registered_ = true;
  } catch (const char*) {}
}

UpdateStatusListener::~UpdateStatusListener() {
  // After a failed registration there is nothing to remove.
  if (registered_) DelCommandListener(this);
}

void UpdateStatusListener::statusReply(uint64_t clientStamp, std::string& reply) {
  std::string refusal;
  const uint64_t stamp = update::get_client_status(clientStamp, refusal);
  // Equal stamps mean the client is up to date, and the reply stays empty.
  if (stamp == clientStamp) return;
  CommandStreamOut out(reply);
  out.writeU64(stamp);
  out.writeU32(kStatusFailed);
  // This number tells the client whether a text follows. For client stamp 5 and current stamp 7
  // the reply is 7, 4, 0, or 7, 4, 1 and the refusal.
  out.writeU32(refusal.empty() ? 0 : 1);
  if (!refusal.empty()) out.writeString(refusal);
}

bool UpdateStatusListener::handleCommand(BridgeSession*, uint32_t command, const std::string& payload,
                                         std::string& reply) {
  if (command != kCmdStatus) return false;
  try {
    CommandStreamIn in(payload);
    const uint64_t clientStamp = in.readU64();
    statusReply(clientStamp, reply);
  } catch (const char*) {
    // A text thrown while reading or answering becomes a command that was not served.
    return false;
  }
  return true;
}

void update_status_listener_init() {
  if (!g_listener.load()) g_listener = new (std::nothrow) UpdateStatusListener;
}

void update_status_listener_fini() { delete g_listener.exchange(nullptr); }
