#pragma once
// Helpers of the policy-server tests: the suites file in the private root's configuration folder (checked with
// xmllint as it is written), the messages the suites and rules log, and short texts of proposals.
#include <lp_cfg/pmp.h>

#include "lp_cfg_pmp_internal.h"

#include <dirmap/dirmap.h>
#include <vt_test/private_root.h>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace pmp_test {

struct Message {
  uint16_t id;
  std::string text;
  bool hasContext;
  bool operator==(const Message&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Message& m) {
  return os << m.id << " \"" << m.text << "\"" << (m.hasContext ? " (context)" : "");
}

// Every message logged while it lives.
class LogRecorder {
public:
  LogRecorder() {
    std::lock_guard guard(mutex());
    messages().clear();
    previous_ = lpcfg_pmp::logSink;
    lpcfg_pmp::logSink = record;
  }
  ~LogRecorder() { lpcfg_pmp::logSink = previous_; }
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  std::vector<Message> take() {
    std::lock_guard guard(mutex());
    std::vector<Message> out;
    out.swap(messages());
    return out;
  }

private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<Message>& messages() {
    static std::vector<Message> v;
    return v;
  }
  static void record(uint16_t id, const std::string& text, const idref* context) {
    std::lock_guard guard(mutex());
    messages().push_back({id, text, context != nullptr});
  }
  lpcfg_pmp::log_sink_t previous_;
};

inline std::vector<Message> only(const Message& m) { return {m}; }

inline Message error616(const std::string& text) { return {616, text, false}; }
inline Message warning617(const std::string& text) { return {617, text, false}; }

inline int shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool xmllintAccepts(const std::string& path) {
  return shell("xmllint --noout '" + path + "' >/dev/null 2>&1") == 0;
}

// Writes the suites file; xmllint must agree that it is well-formed (or, for a broken one, that it is not).
inline void writeAlgs(const std::string& text, bool wellFormed = true) {
  std::filesystem::create_directories(systemEtcDir());
  const std::string path = pmpalgs_path();
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  EXPECT_EQ(xmllintAccepts(path), wellFormed) << text;
}

inline void removeAlgs() { std::filesystem::remove(pmpalgs_path()); }

inline std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(LPCFG_PMP_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string names(const LPCFG::alg_list_t& list) {
  std::string out;
  for (size_t i = 0; i < list.algs.size(); ++i) out += (i ? "|" : "") + list.algs[i]->name;
  return out;
}

// "cipher=A|B prf=P integrity=I group=G" and the ake lists, time and traffic; empty lists are left out.
inline std::string describe(const LPCFG::params_ike_t& p) {
  std::string out = "cipher=" + names(p.cipher);
  const std::pair<const char*, const LPCFG::alg_list_t*> lists[] = {
      {"hash", &p.hash}, {"prf", &p.prf}, {"integrity", &p.integrity}, {"group", &p.group}};
  for (const auto& [label, list] : lists)
    if (!list->algs.empty()) out += std::string(" ") + label + "=" + names(*list);
  for (int n = 0; n < 7; ++n)
    if (!p.ake[n].algs.empty()) out += " ake" + std::to_string(n + 1) + "=" + names(p.ake[n]);
  out += " time=" + std::to_string(p.expiry_time) + " traffic=" + std::to_string(p.expiry_traffic);
  return out;
}

inline std::vector<std::string> describe(const std::vector<LPCFG::params_ike_t*>& proposals) {
  std::vector<std::string> out;
  for (const LPCFG::params_ike_t* p : proposals) out.push_back(describe(*p));
  return out;
}

inline void freeProposals(std::vector<LPCFG::params_ike_t*>& proposals) {
  for (LPCFG::params_ike_t* p : proposals) delete p;
  proposals.clear();
}

inline LPCFG::auth_ike_t keyEntry() {
  LPCFG::auth_ike_t e;
  e.name = "written_key_entry";
  e.secret = "psk_name";
  return e;
}

inline LPCFG::auth_ike_t signEntry(uint32_t alg) {
  LPCFG::auth_ike_t e;
  e.name = "written_sign_entry";
  e.method = alg;
  return e;
}

}  // namespace pmp_test
