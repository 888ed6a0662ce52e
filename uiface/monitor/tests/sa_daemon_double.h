// A stand-in for the daemon's IKE module (2) and IPsec SA module (3) on a bridge server of the test's own: the list
// and details replies the test sets, refused, empty or cut replies on demand, and a log of every request as
// "module command payload-hex".
#pragma once

#include <bridge/command_stream.h>
#include <bridge/ids.h>
#include <ipclink/server.h>
#include <wire/hex.h>

#include <sys/socket.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace monitor_test {

// The requests of both modules in the order they came.
struct SaRequestLog {
  std::mutex lock;
  std::vector<std::string> lines;
  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> g(lock);
    return lines;
  }
};

class SaModuleDouble : public CommandListener {
public:
  // The IKE module when ike is set (8-byte ids, list 11, details 13), else the IPsec SA module (4-byte ids, 14, 16).
  SaModuleDouble(bool ike, SaRequestLog& log)
      : CommandListener(ike ? MODULE_IKE : MODULE_IPSEC_SA), ike_(ike), log_(log) {}

  bool handleCommand(BridgeSession* session, uint32_t command, const std::string& payload,
                     std::string& reply) override {
    {
      std::lock_guard<std::mutex> g(log_.lock);
      log_.lines.push_back(std::to_string(ike_ ? 2 : 3) + " " + std::to_string(command) + " " +
                           wire::to_hex(std::string_view(payload)));
    }
    std::lock_guard<std::mutex> g(lock);
    if (hangUp) {
      shutdown(session->GetSysHandle(), SHUT_RDWR);
      return false;
    }
    try {
      CommandStreamIn in(payload);
      CommandStreamOut out(reply);
      if (command == (ike_ ? 11u : 14u)) {
        if (refuseList) return false;
        out.writeU32(static_cast<uint32_t>(order.size()));
        for (const uint64_t id : order) writeKey(out, id);
        out.writeU32(0);
        return true;
      }
      const uint64_t id = ike_ ? in.readU64() : in.readU32();
      const auto it = details.find(id);
      if (command == (ike_ ? 13u : 16u)) {
        (void)in.readU32();  // the revision: every reply here is a full one
        if (it == details.end() || refuseDetails) return false;
        if (emptyDetails) return true;
        reply = cutDetails ? it->second.substr(0, it->second.size() / 2) : it->second;
        return true;
      }
      // Delete, rekey and the others ask the authoriser when guarded; then the IKE module refuses an SA it does not
      // know, the bundle commands never.
      if (guarded && !_BridgeServerSide_AuthSession(session, ike_ ? MODULE_IKE : MODULE_IPSEC_SA, command))
        return false;
      return !ike_ || it != details.end() || command == 10;
    } catch (const char*) {
      return false;
    }
  }

  void add(uint64_t id, std::string reply) {
    std::lock_guard<std::mutex> g(lock);
    order.push_back(id);
    details[id] = std::move(reply);
  }

  std::mutex lock;
  std::vector<uint64_t> order;
  std::map<uint64_t, std::string> details;
  bool refuseList = false, refuseDetails = false, emptyDetails = false, cutDetails = false;
  bool guarded = false;  // the changing commands need the administrator login
  bool hangUp = false;   // every request closes the session

private:
  void writeKey(CommandStreamOut& out, uint64_t id) const {
    if (ike_)
      out.writeU64(id);
    else
      out.writeU32(static_cast<uint32_t>(id));
  }
  const bool ike_;
  SaRequestLog& log_;
};

// The bytes of a hex fixture file (white space between the digits ignored).
inline std::string hex_fixture(const std::string& path) {
  std::ifstream file(path);
  std::string hex, line;
  while (std::getline(file, line))
    for (const char c : line)
      if (wire::hex_digit(c) >= 0) hex += c;
  std::vector<uint8_t> bytes;
  if (!wire::from_hex(hex, bytes)) return {};
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace monitor_test
