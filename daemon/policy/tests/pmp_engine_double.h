// The tests' IKE engine double for policy-server sessions: a session carries the client's configuration
// attributes to a Python policy server (pmp_server.py), one line per message, and its answers back.
#pragma once

#include <policy/pmp_client.h>

#include "test_util.h"

#include <query_stub.h>
#include <vt_test/python.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <wire/hex.h>

namespace pmp_test {

inline const std::string kScript = std::string(VT_SOURCE_DIR) + "/daemon/policy/tests/pmp_server.py";

// Local attribute codes and their wire types.
inline const std::map<uint16_t, uint16_t> kWire = {{1, 30000}, {2, 30001},  {3, 30002}, {4, 30003},
                                                   {5, 30004}, {6, 30005},  {7, 30006}, {8, 29998},
                                                   {9, 29999}, {10, 29997}, {11, 29996}};
inline uint16_t localCode(uint16_t wire) {
  for (auto& [code, type] : kWire)
    if (type == wire) return code;
  return 0;
}

struct Attr {
  uint16_t code;
  std::string bytes;
};

inline std::string hex(const std::string& bytes) { return wire::to_hex(bytes); }

// The query of one exchange: the received attributes, the request slot, and what the client put.
class SessionQuery : public ike_test::QueryStub {
public:
  SessionQuery() {
    handle = 0xABCD;
    purposeValue = 5;
    exchange = 5;
    method = 3;
    ref = {0x1122334455667788ull, 0, 3, 1, 0};
    ruleId = 7;
  }
  uint32_t receivedCount(uint32_t kind) const override {
    if (kind == 21) return configKind;
    if (kind == 22) return static_cast<uint32_t>(received.size());
    return 0;
  }
  bool receivedValue(uint32_t kind, uint32_t index, IkeQueryValue& value) const override {
    if (kind != 22 || index >= received.size()) return false;
    value.data = reinterpret_cast<const uint8_t*>(received[index].bytes.data());
    value.length = static_cast<uint16_t>(received[index].bytes.size());
    value.type = received[index].code;
    return true;
  }
  const void* storedValue(uint32_t kind) const override { return kind == 25 ? slot : nullptr; }
  bool offerValue(uint32_t kind, const void* value) override {
    if (kind == 21) send = value != nullptr && *static_cast<const uint8_t*>(value) == 1;
    if (kind == 25) slot = value;
    return true;
  }
  bool offerTyped(uint32_t kind, uint32_t type, const uint8_t* bytes, uint32_t length) override {
    if (kind != 22 || kWire.count(static_cast<uint16_t>(type)) == 0) return false;
    put.push_back({static_cast<uint16_t>(type), std::string(reinterpret_cast<const char*>(bytes), length)});
    return true;
  }

  uint32_t configKind = 0;
  std::vector<Attr> received;
  std::vector<Attr> put;
  bool send = false;
  const void* slot = nullptr;
};

// The policy server: a Python process answering one message per line.
class Server {
public:
  Server(const std::string& config, const std::string& logPath) {
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) return;
    // Everything the child needs is made before the fork: the process has other threads, and an allocation in the
    // child could wait for ever on a lock one of them held at the fork.
    const std::string py = vt_test::python();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(toChild[0], 0);
      ::dup2(fromChild[1], 1);
      ::execl(py.c_str(), py.c_str(), kScript.c_str(), config.c_str(), logPath.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    in_ = ::fdopen(fromChild[0], "r");
    out_ = toChild[1];
  }
  ~Server() {
    if (out_ >= 0) ::close(out_);
    if (in_ != nullptr) std::fclose(in_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  // Sends the client's attributes; the answer's attributes, or false with the error that ends the session.
  bool exchange(const std::vector<Attr>& attrs, std::vector<Attr>& answer, std::string& error) {
    std::lock_guard<std::mutex> g(lock_);
    std::string line = "[";
    for (size_t i = 0; i < attrs.size(); ++i)
      line += (i ? "," : "") + std::string("[") + std::to_string(kWire.at(attrs[i].code)) + ",\"" +
              hex(attrs[i].bytes) + "\"]";
    line += "]\n";
    if (::write(out_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      error = "server gone";
      return false;
    }
    std::string reply;
    int c;
    while (in_ != nullptr && (c = std::fgetc(in_)) != EOF && c != '\n') reply += static_cast<char>(c);
    answer.clear();
    if (reply.rfind("{\"end\"", 0) == 0) {
      error = "session ended: " + reply;
      return false;
    }
    // The answer is a list of [type, "hex"] pairs; read them without a JSON library.
    size_t p = 0;
    while ((p = reply.find('[', p + 1)) != std::string::npos) {
      const size_t comma = reply.find(',', p);
      const size_t q1 = reply.find('"', comma);
      const size_t q2 = reply.find('"', q1 + 1);
      if (comma == std::string::npos || q1 == std::string::npos || q2 == std::string::npos) break;
      answer.push_back({localCode(static_cast<uint16_t>(std::stoi(reply.substr(p + 1, comma - p - 1)))),
                        policy_test::unhex(reply.substr(q1 + 1, q2 - q1 - 1))});
      p = q2;
    }
    if (reply.empty()) {
      error = "server gone";
      return false;
    }
    return true;
  }

private:
  std::mutex lock_;
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  int out_ = -1;
};

// Runs one session of the client against the server (null: unreachable, the session ends with an error) whose
// address the exchanges report as the peer's; the client's first message goes to firstMessage when given.
inline void runSession(Server* server, uint64_t context, uint32_t peer, std::vector<Attr>* firstMessage = nullptr) {
  SessionQuery q;
  q.peer.address = peer;
  pmp_client_on_ike_attributes(q);
  if (firstMessage != nullptr) *firstMessage = q.put;
  for (int round = 0; q.send && round < 100000; ++round) {
    std::vector<Attr> answer;
    std::string error = "peer unreachable";
    if (server == nullptr || !server->exchange(q.put, answer, error)) {
      pmp_client_session_done(context, error.c_str());
      return;
    }
    q.received = std::move(answer);
    q.configKind = 2;
    q.put.clear();
    q.send = false;
    pmp_client_on_ike_attributes(q);
  }
  pmp_client_session_done(context, nullptr);
}

}  // namespace pmp_test
