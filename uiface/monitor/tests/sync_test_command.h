// A monitor request for the runner's tests: module 77 of the scripted bridge server echoes its payload back.
#pragma once

#include <monitor/sync_queue.h>

#include <bridge/command_stream.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace monitor_test {

class EchoCommand : public MON::AsyncCommand_t {
public:
  explicit EchoCommand(std::atomic<int>* destroyed = nullptr) : destroyed_(destroyed) {}
  ~EchoCommand() override {
    if (destroyed_) ++*destroyed_;
  }

  void getRequest(uint32_t& module, uint32_t& command, std::string& out) override {
    module = 77;
    command = 1;
    out = payload;
  }
  bool onReply(bool sent, const std::string& reply) override {
    ++sends;
    if (sent) ++answered;
    lastSent = sent;
    // A reply read as a u32 that the echo of a shorter payload cannot hold.
    if (readNumber && sent) number = CommandStreamIn(reply).readU32();
    return sent && doneOnReply;
  }
  bool commit(uint64_t& budget) override {
    if (refuse) return false;
    if (needsBudget) {
      if (budget == 0) return false;
      --budget;
    }
    ++commits;
    return true;
  }
  bool finalize() override { return keep; }

  std::string payload = "ping";
  bool doneOnReply = true;
  bool needsBudget = false;
  bool refuse = false;
  bool keep = true;
  bool readNumber = false;
  std::atomic<int> sends{0};
  std::atomic<int> answered{0};
  std::atomic<bool> lastSent{false};
  std::atomic<int> commits{0};
  uint32_t number = 0;

private:
  std::atomic<int>* destroyed_;
};

}  // namespace monitor_test
