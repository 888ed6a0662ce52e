#pragma once
// Helpers of the IKE decision tests: installing a policy text, finding its rules and algorithm entries, and a
// proposal builder that records every call.
#include <ike/sa_proposal.h>
#include <lp_cfg/installed.h>
#include <lp_cfg/lp_cfg.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ike_policy_test {

// Parses and installs the text (prefixed with its encoding line); false when it does not parse.
inline bool install(const std::string& body) {
  const std::string text = "# encoding: UTF-8\nheader h ( title = \"t\" )\n" + body;
  std::string collector;
  LPCFG::lsp_t* lsp = lpcfg_load_lsp(text.data(), text.size(), nullptr, &collector);
  EXPECT_NE(lsp, nullptr) << collector;
  if (lsp == nullptr) return false;
  LPCFG::lsp_install(lsp, nullptr);
  return true;
}

inline uint32_t ikeRule(const std::string& name) {
  auto g = LPCFG::lsp_lock_shared();
  for (const LPCFG::rule_isakmp_t* r : LPCFG::lsp_isakmp_rules())
    if (r->name == name) return r->id;
  ADD_FAILURE() << "no IKE rule " << name;
  return 0;
}

inline uint32_t ipsecRule(const std::string& name) {
  auto g = LPCFG::lsp_lock_shared();
  for (const LPCFG::rule_ipsec_t* r : LPCFG::lsp_ipsec_rules())
    if (r->name == name) return r->id;
  ADD_FAILURE() << "no IPsec rule " << name;
  return 0;
}

// Changes the installed table's entries of that name and kind (0 cipher, 2 PRF, 3 integrity, 4 KE, 5 compression)
// under the exclusive lock: their active flag and their plug-in values (traffic limit, exchange limit). IKE entries
// are user-level, IPsec entries kernel-level; both are changed.
inline void setAlg(const std::string& name, uint32_t kind, bool available, uint64_t traffic = 0,
                   uint32_t exchanges = 0) {
  auto g = LPCFG::lsp_lock_exclusive();
  bool found = false;
  for (LPCFG::alg_t* a : LPCFG::lsp_installed().algs.byName) {
    if (a->name == name && a->kind == kind) {
      a->available = available ? 1 : 0;
      a->pluginValue = traffic;
      a->pluginFlags = exchanges;
      found = true;
    }
  }
  if (!found) ADD_FAILURE() << "no algorithm " << name << " of kind " << kind;
}

// Makes every resolved kernel-level entry active, as a kernel crypto plug-in offering them would.
inline void enableKernelAlgs() {
  auto g = LPCFG::lsp_lock_exclusive();
  for (LPCFG::alg_t* a : LPCFG::lsp_installed().algs.byName) {
    if (a->location == 1 && a->algId != 0) {
      a->available = 1;
      a->pluginValue = 0;
      a->pluginFlags = 0;
    }
  }
}

// The id the installed table resolved for the name.
inline uint32_t algId(const std::string& name, uint32_t kind) {
  auto g = LPCFG::lsp_lock_shared();
  for (const LPCFG::alg_t* a : LPCFG::lsp_algorithms().byName)
    if (a->name == name && a->kind == kind && a->algId != 0) return a->algId;
  ADD_FAILURE() << "no algorithm " << name << " of kind " << kind;
  return 0;
}

inline std::string hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%08X", v);
  return b;
}

// Records "<protocol>:<field>=<value hex>[/1]" per transform and "end <protocol>" per closed protocol.
class RecordingProposal : public IkeSaProposal {
public:
  bool addTransform(uint32_t protocol, uint32_t field, uint32_t value, uint8_t flag) override {
    calls.push_back(std::to_string(protocol) + ":" + std::to_string(field) + "=" + hex(value) + (flag ? "/1" : ""));
    return acceptTraffic || field != IKE_FIELD_LIFE_TRAFFIC_LOW;
  }
  void endProtocol(uint32_t protocol) override { calls.push_back("end " + std::to_string(protocol)); }
  bool pfsNotApplicable() const override { return noPfs; }
  uint32_t saKe() const override { return ke; }
  uint32_t saAke(uint32_t number) const override { return number >= 1 && number <= 7 ? ake[number - 1] : 0; }

  // The calls joined by " ".
  std::string text() const {
    std::string s;
    for (const std::string& c : calls) s += (s.empty() ? "" : " ") + c;
    return s;
  }
  // The values of one field, in order.
  std::vector<uint32_t> values(uint32_t protocol, uint32_t field) const {
    std::vector<uint32_t> out;
    const std::string prefix = std::to_string(protocol) + ":" + std::to_string(field) + "=";
    for (const std::string& c : calls)
      if (c.compare(0, prefix.size(), prefix) == 0) out.push_back(std::stoul(c.substr(prefix.size(), 8), nullptr, 16));
    return out;
  }
  size_t ends() const {
    size_t n = 0;
    for (const std::string& c : calls) n += c.compare(0, 4, "end ") == 0;
    return n;
  }

  std::vector<std::string> calls;
  bool noPfs = false;
  bool acceptTraffic = true;
  uint32_t ke = 0;
  uint32_t ake[7] = {};
};

}  // namespace ike_policy_test
