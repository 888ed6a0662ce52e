#pragma once
// Helpers of the policy-language tests: messages built from the catalogue as the oracle of collector texts.
#include <lp_cfg/lp_cfg.h>
#include <lp_cfg/parse.h>

#include <logsink/message.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>

namespace lpcfg_test {

// The catalogue text of the message with text attributes, as the collector receives it.
inline std::string messageText(uint16_t id, std::initializer_list<std::string_view> attrs) {
  TLogMessage m(id, TLogMessage::kNeverWrite);
  for (std::string_view a : attrs) m.text(a);
  std::string out;
  m.getText(out);
  return out;
}

inline std::string warnText(uint16_t id, std::initializer_list<std::string_view> attrs) {
  return "#warn: " + messageText(id, attrs);
}

struct CheckResult {
  bool ok;
  std::string collector;
};

inline CheckResult check(std::string_view text) {
  CheckResult r;
  r.ok = lpcfg_check_text(text.data(), text.size(), &r.collector, nullptr, nullptr);
  return r;
}

// Opens a reader on the text in check mode (nothing is written to the log).
inline void openReader(cfg::reader_t& r, std::string_view text, std::string* collector, LPCFG::lsp_t* model) {
  static constexpr idref kCheck{0, 0, 65534, 0, 0};
  lpcfg_open_reader(r, text.data(), text.size(), &kCheck, collector);
  r.model = model;
}

// The output of a shell command.
inline std::string commandOutput(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// One DER element at p: its tag, and the offsets of its content and of what follows it.
inline bool derElement(const std::string& d, size_t p, uint8_t& tag, size_t& content, size_t& next) {
  if (p + 2 > d.size()) return false;
  tag = static_cast<uint8_t>(d[p]);
  size_t len = static_cast<uint8_t>(d[p + 1]);
  content = p + 2;
  if (len & 0x80) {
    const size_t n = len & 0x7F;
    if (n == 0 || n > 4 || content + n > d.size()) return false;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = len << 8 | static_cast<uint8_t>(d[content + i]);
    content += n;
  }
  next = content + len;
  return next <= d.size();
}

// The subject Name of a DER certificate: the sixth element of the signed part (after an explicit version).
inline bool certificateSubject(const std::string& der, std::string& subject) {
  uint8_t tag;
  size_t content, next;
  if (!derElement(der, 0, tag, content, next) || !derElement(der, content, tag, content, next)) return false;
  size_t p = content;
  for (int i = 0; i < 6; ++i) {
    if (!derElement(der, p, tag, content, next)) return false;
    if (i == 0 && tag != 0xA0) ++i;  // no version: the serial number comes first
    if (i == 5) {
      subject = der.substr(p, next - p);
      return tag == 0x30;
    }
    p = next;
  }
  return false;
}

}  // namespace lpcfg_test
