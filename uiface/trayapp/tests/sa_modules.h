// Stand-ins for the daemon's IKE module (2) and IPsec SA module (3) on the scripted bridge server: the tests of the
// "SA list" page in the process and the tests of the program on a display share them.
#pragma once

#include "sa_reply_builders.h"

#include <bridge/command_stream.h>
#include <bridge/ids.h>
#include <ipclink/server.h>
#include <wire/hex.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace sa_list_test {

// An IKE SA between 10.0.0.1 and 10.0.0.2 whose remote identity is `peer`.
inline IkeReplyBuilder ikeReply(const char* peer) {
  IkeReplyBuilder b;
  b.info.mode = 7;  // an exchange the texts do not name
  b.info.peer_ip = 0x0A000002;
  b.info.peer_port = 500;
  b.info.local_ip = 0x0A000001;
  b.info.local_port = 500;
  b.info.local_auth = 2;
  b.info.peer_auth = 2;
  b.info.expire_bytes = 1048575;
  b.texts[3] = peer;
  b.texts[5] = "rule-a";
  return b;
}

// A bundle of the IKE SA `ike` made by the filter `filter`.
inline BundleReplyBuilder bundleReply(uint64_t ike, const char* filter) {
  BundleReplyBuilder b;
  b.ikeSaref = ike;
  b.filter = filter;
  b.endpoints.peer_ip = 0x0A000002;
  b.endpoints.local_ip = 0x0A000001;
  b.esp.saFlags = 3u << 28;  // both replay bits: shown as off
  return b;
}

// The requests of both modules as "module command payload-hex", in the order they came.
struct RequestLog {
  std::mutex lock;
  std::vector<std::string> lines;
};

// One of the two modules: list replies with the ids added and removed since the session's previous poll, details
// replies (a bundle's changing part once its revision is known, from a series of records when it has one), and
// delete and rekey, refused for an SA it does not know. While held, a details request waits (at most 10 s) before it
// is answered.
class SaModule : public CommandListener {
public:
  SaModule(bool ike, RequestLog& log) : CommandListener(ike ? MODULE_IKE : MODULE_IPSEC_SA), ike_(ike), log_(log) {}

  bool handleCommand(BridgeSession* session, uint32_t command, const std::string& payload,
                     std::string& reply) override {
    {
      std::lock_guard<std::mutex> g(log_.lock);
      log_.lines.push_back(std::to_string(ike_ ? 2 : 3) + " " + std::to_string(command) + " " +
                           wire::to_hex(std::string_view(payload)));
    }
    if (command == (ike_ ? 13u : 16u)) waitWhileHeld();
    std::lock_guard<std::mutex> g(lock);
    try {
      CommandStreamIn in(payload);
      CommandStreamOut out(reply);
      if (command == (ike_ ? 11u : 14u)) {
        std::set<uint64_t>& announced = announcedTo[session];
        std::vector<uint64_t> added, removed;
        for (const auto& [id, text] : ikeDetails) (void)text, added.push_back(id);
        for (const auto& [id, builder] : bundles) (void)builder, added.push_back(id);
        std::erase_if(added, [&](uint64_t id) { return announced.count(id) != 0; });
        for (const uint64_t id : announced)
          if (!ikeDetails.count(id) && !bundles.count(id)) removed.push_back(id);
        for (const uint64_t id : added) announced.insert(id);
        for (const uint64_t id : removed) announced.erase(id);
        for (const auto* list : {&added, &removed}) {
          out.writeU32(static_cast<uint32_t>(list->size()));
          for (const uint64_t id : *list) ike_ ? out.writeU64(id) : out.writeU32(static_cast<uint32_t>(id));
        }
        return true;
      }
      const uint64_t id = ike_ ? in.readU64() : in.readU32();
      if (const auto next = nextReplies.find(id);
          !ike_ && command == 16 && next != nextReplies.end() && !next->second.empty()) {
        bundles[id] = std::move(next->second.front());
        next->second.pop_front();
      }
      const bool known = ike_ ? ikeDetails.count(id) != 0 : bundles.count(id) != 0;
      if (command == (ike_ ? 13u : 16u)) {
        const uint32_t revision = in.readU32();
        if (!known) return false;
        reply = ike_ ? ikeDetails[id] : bundles[id].bytes(revision == 0);
        return true;
      }
      return known || command == 10;
    } catch (const char*) {
      return false;
    }
  }

  std::mutex lock;
  std::map<uint64_t, std::string> ikeDetails;
  std::map<uint64_t, BundleReplyBuilder> bundles;
  // Bundles' records for their next details requests, one per request; the last one given stays the record.
  std::map<uint64_t, std::deque<BundleReplyBuilder>> nextReplies;
  std::map<BridgeSession*, std::set<uint64_t>> announcedTo;  // the ids each session was told of

  void onSessionEnded(BridgeSession* session) override {
    std::lock_guard<std::mutex> g(lock);
    announcedTo.erase(session);
  }

  // From now on details requests wait; true once one waits within 20 s. `between` runs while none waits: the
  // caller's event loop, whose ticks ask for details, must not stand still meanwhile.
  bool holdDetails(const std::function<void()>& between = {}) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::unique_lock<std::mutex> g(gateLock_);
    held_ = true;
    while (waiting_ == 0) {
      if (std::chrono::steady_clock::now() > end) return false;
      gateMoved_.wait_for(g, std::chrono::milliseconds(20));
      if (waiting_ == 0 && between) {
        g.unlock();
        between();
        g.lock();
      }
    }
    return true;
  }
  // Lets the waiting requests through, even when the gate is held again before they wake.
  void releaseDetails() {
    std::lock_guard<std::mutex> g(gateLock_);
    held_ = false;
    ++round_;
    waiting_ = 0;
    gateMoved_.notify_all();
  }

private:
  void waitWhileHeld() {
    std::unique_lock<std::mutex> g(gateLock_);
    if (!held_) return;
    const uint64_t round = round_;
    ++waiting_;
    gateMoved_.notify_all();
    if (!gateMoved_.wait_for(g, std::chrono::seconds(10), [&] { return round_ != round; })) --waiting_;
  }

  std::mutex gateLock_;
  std::condition_variable gateMoved_;
  bool held_ = false;
  int waiting_ = 0;     // of this round
  uint64_t round_ = 0;  // releases so far
  const bool ike_;
  RequestLog& log_;
};

}  // namespace sa_list_test
