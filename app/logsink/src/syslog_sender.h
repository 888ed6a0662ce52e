#pragma once
// The syslog sender: RFC 3164 lines composed on the service thread, sent by a thread of its own over UDP, TCP with
// a zero byte after each message, or TCP with octet counting. A slow or dead collector drops messages; it never
// blocks the service thread.
#include <netinet/in.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace elog {

enum syslog_mode_t : uint32_t {
  SYSLOG_UDP = 0,
  SYSLOG_TCP_NUL = 1,      // each message followed by a zero byte
  SYSLOG_TCP_COUNTED = 2,  // each message preceded by its decimal length and a space
};

// "<host>[:port]"; a ':' inside a bracketed address does not start the port; no port part gives "514".
// Returns 0, -1 when the host has 512 characters or more, -2 when the port has 64 or more.
int split_destination(const std::string& destination, std::string& host, std::string& port);

// FACILITY 1..7 -> local1..local7 (136 .. 184); anything else local0 (128).
uint32_t facility_code(uint32_t facility);

// The body "Source = TAG, Id = CONTEXT, message" of a catalogue text; CR and LF become spaces when single-line.
std::string syslog_body(const char* context, size_t context_length, const char* text, size_t length, bool single_line);

struct syslog_name_lookup_t;

class syslog_sender_t {
public:
  static constexpr size_t kMaxLine = 3122;
  static constexpr size_t kMaxWaiting = 64;

  syslog_sender_t() = default;
  ~syslog_sender_t() { stop(); }
  syslog_sender_t(const syslog_sender_t&) = delete;
  syslog_sender_t& operator=(const syslog_sender_t&) = delete;

  int set_destination(const std::string& destination, syslog_mode_t mode);
  // Stores the tag and facility and starts the sender thread when it is not running.
  void start(const std::string& tag, uint32_t facility_setting, uint32_t codepage_from, uint32_t codepage_to);
  // Ends the sender thread and discards what waits. A name lookup under way is not waited for: it ends on its own.
  void stop();
  void set_codepages(uint32_t from, uint32_t to);
  bool running() const { return running_; }
  bool connected();

  // Composes the line of one message and hands it to the sender thread (service thread only).
  void compose_and_send(uint32_t flags, const char* context, size_t context_length, const char* text, size_t length,
                        bool single_line);

  // The whole line as it would be queued (header and body, cut to kMaxLine), for tests.
  std::string build_line(uint32_t severity, const std::string& body);

private:
  void run();
  int open_socket();
  // The first IPv4 address of host and port; false when there is none or the sender stops meanwhile.
  bool resolve(const std::string& host, const std::string& port, int socktype, sockaddr_in& target);
  void close_socket(int& fd);
  bool send_all(int fd, const char* data, size_t n);

  std::mutex lock_;
  std::condition_variable wake_;
  std::thread thread_;
  bool running_ = false;
  bool connected_ = false;
  std::deque<std::string> waiting_;
  std::shared_ptr<syslog_name_lookup_t> lookup_;  // the lookup the sender thread waits for, if any

  std::string host_ = "127.0.0.1";
  std::string port_ = "514";
  syslog_mode_t mode_ = SYSLOG_UDP;
  std::string tag_ = "tunneld";
  uint32_t facility_ = 128;
  uint32_t codepage_from_ = 65001;
  uint32_t codepage_to_ = 65001;
  std::string hostname_;
  size_t max_datagram_ = 3123;
};

syslog_sender_t& syslog_sender();

}  // namespace elog
