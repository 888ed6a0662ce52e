#pragma once
// Helpers of the policy-language tests: messages built from the catalogue as the oracle of collector texts.
#include <lp_cfg/lp_cfg.h>
#include <lp_cfg/parse.h>

#include <logsink/message.h>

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

}  // namespace lpcfg_test
