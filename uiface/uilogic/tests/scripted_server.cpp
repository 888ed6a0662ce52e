/*
 * Runs a bridge server inside the test process, under a temporary directory that VELTRAN_ROOT
 * points at. The constructor registers the listeners, start() brings the server up and waits for
 * its pipe, and stop() may be followed by another start(). Server callbacks fill the recorder's
 * lists under its mutex, and tests read copies. Requests to the front end borrow a send session
 * and return it after the call.
 */
#include "scripted_server.h"

#include <bridge/command_stream.h>
#include <ipclink/server_pool.h>
#include <vt_test/wait.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace uilogic_test {

TempRoot::TempRoot() {
  char pattern[] = "/tmp/uilogic_test_XXXXXX";
  // mkdtemp writes the final name into the array itself, so the pattern has to be a writable
  // buffer.
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
  path_ = pattern;
  setenv("VELTRAN_ROOT", path_.c_str(), 1);
}

TempRoot::~TempRoot() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

bool SessionRecorder::handleCommand(BridgeSession*, uint32_t command, const std::string& payload, std::string& reply) {
  if (command == 1) {
    reply = payload;
    return true;
  }
  if (command == 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(CommandStreamIn(payload).readU32()));
    return true;
  }
  return false;
}

void SessionRecorder::onSessionOpened(BridgeSession* session) {
  std::lock_guard<std::mutex> g(lock_);
  opened_.push_back(session->sessionName());
}

void SessionRecorder::onSessionEnded(BridgeSession* session) {
  // Other kinds of session are left out, because the pool tests compare this list name by name.
  if (session->sessionKind() != bridge::SessionKindCommand) return;
  std::lock_guard<std::mutex> g(lock_);
  ended_.push_back(session->sessionName());
}

std::vector<std::string> SessionRecorder::opened() {
  std::lock_guard<std::mutex> g(lock_);
  return opened_;
}

std::vector<std::string> SessionRecorder::ended() {
  std::lock_guard<std::mutex> g(lock_);
  return ended_;
}

ScriptedServer::ScriptedServer() {
  AddCommandListener(&auth_);
  AddCommandListener(&recorder);
}

ScriptedServer::~ScriptedServer() {
  // The server goes down before its listeners are removed; after an explicit stop() this call does
  // nothing.
  stop();
  DelCommandListener(&recorder);
  DelCommandListener(&auth_);
}

void ScriptedServer::start() {
  if (started_) return;
  BridgeServerSide_init();
  started_ = true;
  const std::string socket = root_.path() + "/run/veltran/pipe/tunneld_bridge_pipe0";
  EXPECT_TRUE(waitFor([&] { return access(socket.c_str(), F_OK) == 0; }));
}

void ScriptedServer::stop() {
  if (!started_) return;
  BridgeServerSide_finit();
  started_ = false;
}

int ScriptedServer::notify(NotificationIdType id, const std::string& payload, std::string* reply, int timeoutSeconds) {
  bridge::server::SendSession* receiver = nullptr;
  if (!waitFor([&] { return (receiver = bridge::server::SendSession::Begin()) != nullptr; })) return -1;
  const int code = receiver->SendServerCommand(MODULE_NOTIFICATIONS, id, payload, reply, timeoutSeconds);
  bridge::server::SendSession::End(receiver);
  return code;
}

bool ScriptedServer::waitFreeReceivers(size_t n) {
  return waitFor([n] {
    // The sessions are held together until the count is known, since one given back at once could
    // be borrowed again and counted twice.
    std::vector<bridge::server::SendSession*> taken;
    while (taken.size() < n) {
      bridge::server::SendSession* r = bridge::server::SendSession::Begin();
      if (!r) break;
      taken.push_back(r);
    }
    const bool enough = taken.size() >= n;
    for (bridge::server::SendSession* r : taken) bridge::server::SendSession::End(r);
    return enough;
  });
}

bool waitFor(const std::function<bool()>& cond, int ms) {
  return vt_test::waitUntil(cond, std::chrono::milliseconds(ms));
}

}  // namespace uilogic_test
