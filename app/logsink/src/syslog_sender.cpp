// The syslog sender: composing on the service thread, sending on a thread of its own.
#include "syslog_sender.h"

#include <logsink/catalogue.h>
#include <textconv/textconv.h>
#include <textutil/textutil.h>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>

namespace elog {

namespace {
constexpr size_t kMaxText = 8191;
constexpr size_t kMaxHost = 511;
constexpr size_t kMaxPort = 63;
constexpr uint32_t kUtf8 = 65001;

// The first IPv4 address of host and port; the resolver's code (0 when found).
int first_ipv4(const std::string& host, const std::string& port, int socktype, int flags, sockaddr_in& out) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = socktype;
  hints.ai_flags = flags;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) return rc;
  int result = EAI_NONAME;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family != AF_INET || a->ai_addrlen < sizeof out) continue;
    std::memcpy(&out, a->ai_addr, sizeof out);
    result = 0;
    break;
  }
  freeaddrinfo(found);
  return result;
}

// The longest the sender thread waits for one name lookup; the resolver's own timeouts end it well before.
constexpr auto kLookupLimit = std::chrono::seconds(30);
}  // namespace

// One name lookup, shared by the sender thread and the helper thread that runs it. The helper keeps its share to
// the end, so a sender that gives up waiting (stop) leaves it to finish on its own.
struct syslog_name_lookup_t {
  std::mutex lock;
  std::condition_variable changed;
  bool done = false;       // the helper has finished
  bool found = false;      // ... with an address
  bool abandoned = false;  // the sender stops and waits no more
  sockaddr_in address{};
};

syslog_sender_t& syslog_sender() {
  static syslog_sender_t sender;
  return sender;
}

int split_destination(const std::string& destination, std::string& host, std::string& port) {
  size_t colon = destination.rfind(':');
  if (colon != std::string::npos && destination.find(']', colon) != std::string::npos)
    colon = std::string::npos;  // the ':' is inside a bracketed address
  std::string h = destination.substr(0, colon);
  std::string p = colon == std::string::npos ? "514" : destination.substr(colon + 1);
  if (h.size() > kMaxHost) return -1;
  if (p.size() > kMaxPort) return -2;
  host = std::move(h);
  port = std::move(p);
  return 0;
}

uint32_t facility_code(uint32_t facility) { return facility >= 1 && facility <= 7 ? 128 + facility * 8 : 128; }

std::string syslog_body(const char* context, size_t context_length, const char* text, size_t length, bool single_line) {
  const char* tab = static_cast<const char*>(std::memchr(text, '\t', length));
  std::string body;
  body.reserve(length + context_length + 32);
  const char* message = text;
  size_t message_length = length;
  if (tab) {
    body += "Source = ";
    body.append(text, static_cast<size_t>(tab - text));
    body += ", ";
    message = tab + 1;
    message_length = length - static_cast<size_t>(message - text);
  }
  if (context_length) {
    body += "Id = ";
    body.append(context, context_length);
    body += ", ";
  }
  const size_t start = body.size();
  body.append(message, message_length);
  if (single_line)
    for (size_t i = start; i < body.size(); ++i)
      if (body[i] == '\r' || body[i] == '\n') body[i] = ' ';
  return body;
}

int syslog_sender_t::set_destination(const std::string& destination, syslog_mode_t mode) {
  std::string host, port;
  const int rc = split_destination(destination, host, port);
  if (rc != 0) return rc;
  std::lock_guard<std::mutex> g(lock_);
  host_ = std::move(host);
  port_ = std::move(port);
  mode_ = mode;
  return 0;
}

void syslog_sender_t::start(const std::string& tag, uint32_t facility_setting, uint32_t from, uint32_t to) {
  std::lock_guard<std::mutex> g(lock_);
  tag_ = tag.substr(0, 511);
  facility_ = facility_code(facility_setting);
  codepage_from_ = from;
  codepage_to_ = to;
  if (running_) return;
  running_ = true;
  thread_ = std::thread([this] { run(); });
}

void syslog_sender_t::stop() {
  std::thread thread;
  std::shared_ptr<syslog_name_lookup_t> lookup;
  {
    std::lock_guard<std::mutex> g(lock_);
    running_ = false;
    thread = std::move(thread_);
    lookup = lookup_;
  }
  wake_.notify_all();
  if (lookup) {
    std::lock_guard<std::mutex> g(lookup->lock);
    lookup->abandoned = true;
    lookup->changed.notify_all();
  }
  if (thread.joinable()) thread.join();
  std::lock_guard<std::mutex> g(lock_);
  connected_ = false;
  waiting_.clear();
}

void syslog_sender_t::set_codepages(uint32_t from, uint32_t to) {
  std::lock_guard<std::mutex> g(lock_);
  codepage_from_ = from;
  codepage_to_ = to;
}

bool syslog_sender_t::connected() {
  std::lock_guard<std::mutex> g(lock_);
  return connected_;
}

std::string syslog_sender_t::build_line(uint32_t severity, const std::string& body) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  uint32_t facility;
  std::string tag, hostname;
  bool utf8;
  {
    std::lock_guard<std::mutex> g(lock_);
    facility = facility_;
    tag = tag_;
    hostname = hostname_;
    utf8 = codepage_to_ == kUtf8;
  }
  if (hostname.empty()) {
    char name[kMaxHost + 1] = {};
    if (gethostname(name, kMaxHost) == 0) hostname = name;
  }
  const time_t now = ::time(nullptr);
  struct tm t {};
  localtime_r(&now, &t);
  char header[1200];
  const int n = std::snprintf(
      header, sizeof header, "<%u>%s %2d %02d:%02d:%02d %s %s%s: ", (facility + severity) & 0x3FF,
      kMonths[t.tm_mon % 12], t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, hostname.c_str(), tag.c_str(), "");
  std::string line(header, n > 0 ? std::min(static_cast<size_t>(n), sizeof header - 1) : 0);
  line += body;
  // A UTF-8 line is cut between characters: a split one reaches the collector as a stray byte.
  if (line.size() > kMaxLine) line.resize(utf8 ? utf8_cut(line.data(), kMaxLine) : kMaxLine);
  return line;
}

void syslog_sender_t::compose_and_send(uint32_t flags, const char* context, size_t context_length, const char* text,
                                       size_t length, bool single_line) {
  uint32_t from, to;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!running_ || !connected_ || waiting_.size() >= kMaxWaiting)
      return;  // dropped: the collector is not reachable or too slow
    from = codepage_from_;
    to = codepage_to_;
  }
  if (length > kMaxText) length = from == kUtf8 ? utf8_cut(text, kMaxText) : kMaxText;
  std::string body;
  if (from != to) {
    char converted[kMaxText + 1];
    const textconv conv(from, to);
    // Texts carry outside bytes (peer IDs, session and certificate names) that need not be valid in the source page:
    // they become "?" rather than costing the whole message.
    size_t n = conv.convert_replacing(text, length, converted, sizeof converted);
    if (n > kMaxText) n = kMaxText;
    if (n == 0 && length != 0)  // a page the converter does not know: the text as it is beats an empty line
      body = syslog_body(context, context_length, text, length, single_line);
    else
      body = syslog_body(context, context_length, converted, n, single_line);
  } else {
    body = syslog_body(context, context_length, text, length, single_line);
  }
  std::string line = build_line(3 + flags_severity(flags), body);
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!running_ || !connected_ || waiting_.size() >= kMaxWaiting) return;
    waiting_.push_back(std::move(line));
  }
  wake_.notify_one();
}

void syslog_sender_t::close_socket(int& fd) {
  if (fd < 0) return;
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
  fd = -1;
}

bool syslog_sender_t::resolve(const std::string& host, const std::string& port, int socktype, sockaddr_in& target) {
  // An address in digits needs no name server.
  const int rc = first_ipv4(host, port, socktype, AI_NUMERICHOST, target);
  if (rc != EAI_NONAME) return rc == 0;
  // A name: the lookup runs on a helper thread, so that stop() never waits for a name server that does not answer.
  auto lookup = std::make_shared<syslog_name_lookup_t>();
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!running_) return false;
    lookup_ = lookup;
  }
  bool started = true;
  try {
    std::thread([lookup, host, port, socktype] {
      sockaddr_in address{};
      const bool found = first_ipv4(host, port, socktype, 0, address) == 0;
      std::lock_guard<std::mutex> g(lookup->lock);
      lookup->done = true;
      lookup->found = found;
      lookup->address = address;
      lookup->changed.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    started = false;  // no thread to spare: counts as a failed lookup, retried in a second
  }
  bool found = false;
  if (started) {
    std::unique_lock<std::mutex> g(lookup->lock);
    lookup->changed.wait_for(g, kLookupLimit, [&] { return lookup->done || lookup->abandoned; });
    found = lookup->done && lookup->found;
    if (found) target = lookup->address;
  }
  std::lock_guard<std::mutex> g(lock_);
  lookup_.reset();
  return found;
}

int syslog_sender_t::open_socket() {
  std::string host, port;
  syslog_mode_t mode;
  size_t tag_length;
  {
    std::lock_guard<std::mutex> g(lock_);
    host = host_;
    port = port_;
    mode = mode_;
    tag_length = tag_.size();
  }
  char name[kMaxHost + 1] = {};
  if (gethostname(name, kMaxHost) != 0) name[0] = 0;
  {
    std::lock_guard<std::mutex> g(lock_);
    hostname_ = name;
  }
  const int socktype = mode == SYSLOG_UDP ? SOCK_DGRAM : SOCK_STREAM;
  sockaddr_in target{};
  if (!resolve(host, port, socktype, target)) return -1;

  const int fd = ::socket(AF_INET, socktype | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (mode == SYSLOG_UDP) {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
      ::close(fd);
      return -1;
    }
    // Linux has no per-socket datagram limit to ask for; the line limit is the cap.
    max_datagram_ = 3123;
    if (max_datagram_ < tag_length + std::strlen(name) + 51) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  // TCP: a connect that cannot finish within a second counts as a failure, so stop stays prompt.
  const int fl = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    rc = ::poll(&p, 1, 1000) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0 ? 0 : -1;
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, fl);
  timeval timeout{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  return fd;
}

bool syslog_sender_t::send_all(int fd, const char* data, size_t n) {
  while (n) {
    const ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    n -= static_cast<size_t>(sent);
  }
  return true;
}

void syslog_sender_t::run() {
  int fd = -1;
  std::unique_lock<std::mutex> g(lock_);
  while (running_) {
    if (fd < 0) {
      connected_ = false;
      g.unlock();
      fd = open_socket();
      g.lock();
      if (fd < 0) {
        wake_.wait_for(g, std::chrono::milliseconds(1000), [this] { return !running_; });
        continue;
      }
    }
    connected_ = true;
    wake_.wait(g, [this] { return !running_ || !waiting_.empty(); });
    if (!running_) break;
    std::string line = std::move(waiting_.front());
    waiting_.pop_front();
    const syslog_mode_t mode = mode_;
    const size_t max_datagram = max_datagram_;
    g.unlock();
    for (int i = 0; i < 2 && !line.empty() && line.back() == '\n'; ++i) line.pop_back();
    if (mode == SYSLOG_UDP) {
      ::send(fd, line.data(), std::min(line.size(), max_datagram), MSG_NOSIGNAL);  // errors are ignored
    } else {
      bool ok;
      // A NUL ends a record for many collectors, whatever the framing: none goes inside one (a code page such as
      // UTF-16 puts them into the text).
      line.erase(std::remove(line.begin(), line.end(), '\0'), line.end());
      if (mode == SYSLOG_TCP_NUL) {
        line.push_back('\0');
        ok = send_all(fd, line.data(), line.size());
      } else {
        char prefix[32];
        const int n = std::snprintf(prefix, sizeof prefix, "%zu ", line.size());
        ok = send_all(fd, prefix, static_cast<size_t>(n)) && send_all(fd, line.data(), line.size());
      }
      if (!ok) close_socket(fd);  // the message is lost; the next one reconnects
    }
    g.lock();
  }
  connected_ = false;
  g.unlock();
  close_socket(fd);
}

}  // namespace elog
