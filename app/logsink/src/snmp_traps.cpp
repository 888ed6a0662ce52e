// The trap session of the policy's SNMP manager and the trap of one message.
#include "snmp_traps.h"

#include "log_settings.h"
#include "snmp_ber.h"
#include "text_helpers.h"

#include <logsink/catalogue.h>
#include <logsink/elog.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>

namespace elog {

namespace {

struct trap_state_t {
  std::mutex lock;
  int socket = -1;  // the session: a UDP socket bound to the local address
  sockaddr_in manager{};
  bool all_messages = false;
  std::set<uint16_t> ids;
  std::string text;  // reused between traps
};

trap_state_t& traps() {
  static trap_state_t s;
  return s;
}

void close_session_locked(trap_state_t& s) {
  if (s.socket >= 0) {
    ::close(s.socket);
    s.socket = -1;
  }
}

bool open_session_locked(trap_state_t& s, uint32_t local, uint32_t manager, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl(local);  // any port: the policy's local port is never used
  bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0;
  if (!bound && errno == EADDRNOTAVAIL) {
    // The local address is the trap's preferred source only: when the host does not hold it (yet), the traps
    // still go to the manager from the address the route picks, rather than being switched off unnoticed.
    source.sin_addr.s_addr = htonl(INADDR_ANY);
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0;
  }
  if (!bound) {
    ::close(fd);
    return false;
  }
  s.manager = {};
  s.manager.sin_family = AF_INET;
  s.manager.sin_addr.s_addr = htonl(manager);
  s.manager.sin_port = htons(port ? port : 162);
  s.socket = fd;
  return true;
}

}  // namespace

bool SetSnmpParams(const LPCFG::netpeer_t& local, const std::vector<LPCFG::netpeer_t>& managers,
                   const std::vector<log_msg_id>& ids) {
  if (local.port != 0) TLogMessage(23).u32(local.port);
  trap_state_t& s = traps();
  std::lock_guard<std::mutex> g(s.lock);
  s.all_messages = false;
  s.ids.clear();
  close_session_locked(s);
  if (managers.empty() || ids.empty()) return true;
  if (!open_session_locked(s, local.ip, managers.front().ip, managers.front().port)) return false;
  for (log_msg_id id : ids) {
    if (id == 65535) continue;
    if (id == 0) {
      s.all_messages = true;
      s.ids.clear();
      break;
    }
    s.ids.insert(id);
  }
  return true;
}

void ClearSnmpParams() {
  trap_state_t& s = traps();
  std::lock_guard<std::mutex> g(s.lock);
  s.all_messages = false;
  s.ids.clear();
  close_session_locked(s);
}

namespace snmp {

uint32_t trap_code(uint32_t id) {
  switch (id) {
    case 89:
      return 123;
    case 92:
      return 666;
    case 200:
    case 202:
      return 465;
    case 201:
    case 203:
      return 466;
    case 421:
      return 56;
    case 425:
      return 57;
    default:
      return 73;
  }
}

void send_for_message(uint32_t flags, int64_t seconds, const char* context, const char* text, size_t length) {
  if (!settings::snmp_on()) return;
  // The community is a setting; without one no trap goes out. It is read before the trap lock so that the check and
  // the send run under one hold of it: a policy reload cannot send a message the old id list allowed to its manager.
  const std::string community = settings::snmp_community();
  if (community.empty()) return;
  trap_state_t& s = traps();
  std::lock_guard<std::mutex> g(s.lock);
  if (s.socket < 0) return;
  if (s.all_messages) {
    if (flags_class(flags) == CLASS_VERBOSE) {
      const bool allowed =
          category_is_kernel(flags_category(flags)) ? settings::snmp_verbose_kernel() : settings::snmp_verbose();
      if (!allowed) return;
    }
  } else if (!s.ids.count(static_cast<uint16_t>(flags_id(flags)))) {
    return;
  }
  time_text_t when;
  s.text.assign(time_format_local(seconds, when));
  s.text += '\t';
  s.text += context;
  s.text += "\t\t";
  s.text += severity_name(flags);
  s.text += '\t';
  s.text.append(text, length);
  const std::string message = snmp::encode_trap(community, trap_code(flags_id(flags)), s.text);
  ::sendto(s.socket, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&s.manager),
           sizeof s.manager);  // send errors are ignored
}

}  // namespace snmp
}  // namespace elog
