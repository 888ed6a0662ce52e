#pragma once
// A syslog collector for the tests: syslog_collector.py on a port of loopback.
#include "test_support.h"

#include <unistd.h>

#include <string>
#include <vector>

namespace logsink_test {

inline std::string unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// A Python collector on a free port; what it received, datagram by datagram or as one TCP stream.
class Collector {
public:
  Collector(const char* kind, uint16_t port) : kind_(kind), port_(port) {
    char tmpl[] = "/tmp/logsink_collector_XXXXXX";
    close(mkstemp(tmpl));
    out_ = tmpl;
    pid_ = spawn({python(), testFile("syslog_collector.py"), kind, std::to_string(port), out_});
    ready_ = waitFor([&] { return readFile(out_).find("ready") != std::string::npos; });
  }
  ~Collector() {
    stop(pid_);
    unlink(out_.c_str());
  }
  bool ready() const { return ready_; }
  std::vector<std::string> datagrams() {
    std::vector<std::string> d;
    for (auto& l : splitLines(readFile(out_)))
      if (l.rfind("D ", 0) == 0) d.push_back(unhex(l.substr(2)));
    return d;
  }
  std::string stream() {
    std::string s;
    for (auto& l : splitLines(readFile(out_)))
      if (l.rfind("T ", 0) == 0) s += unhex(l.substr(l.find(' ', 2) + 1));
    return s;
  }

private:
  std::string kind_;
  uint16_t port_;
  std::string out_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace logsink_test
