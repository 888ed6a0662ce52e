#pragma once
// The policy module's neighbours as the tests give them: each member answers through the test's function, and one
// left empty finds nothing, says "not valid" or reports failure.
#include <policy/lp_services.h>
#include <policy/pmp_client.h>

#include <atomic>
#include <functional>

namespace policy_test {

class CredentialsDouble final : public LspCredentials {
public:
  std::function<bool(LPCFG::ipsecid_t&, const LPCFG::auth_ike_t&, const char*, uint64_t&, LspCertRecord&, uint32_t&,
                     std::string&)>
      selectCert;
  std::function<bool(uint64_t)> certValid;
  std::function<void(uint64_t)> certClose;
  std::function<bool(const std::string&)> pskValid;
  std::function<bool(const LPCFG::ipsecid_t&, const LPCFG::auth_ike_t&, uint32_t, const idref*, uint32_t*)> gateCert;

  bool select_cert(LPCFG::ipsecid_t& identity, const LPCFG::auth_ike_t& auth, const char* excludeSubject,
                   uint64_t& handle, LspCertRecord& cert, uint32_t& status, std::string& detail) override {
    return selectCert && selectCert(identity, auth, excludeSubject, handle, cert, status, detail);
  }
  bool cert_valid(uint64_t handle) override { return certValid && certValid(handle); }
  void cert_close(uint64_t handle) override {
    if (certClose) certClose(handle);
  }
  bool psk_valid(const std::string& name) override { return pskValid && pskValid(name); }
  bool select_gate_cert(const LPCFG::ipsecid_t& requested, const LPCFG::auth_ike_t& auth, uint32_t mode,
                        const idref* context, uint32_t* keyAlg) override {
    return gateCert && gateCert(requested, auth, mode, context, keyAlg);
  }
};

// The driver's default-policy mode while `answers` is set; no answer otherwise.
class DriverDouble final : public LspDriverPolicy {
public:
  std::atomic<bool> answers{false};
  std::atomic<uint32_t> mode{0};
  bool kcall_ldef_get(uint32_t* out) override {
    if (!answers) return false;
    *out = mode;
    return true;
  }
};

// Answers through the test's function.
class ResolverDouble final : public LspHostResolver {
public:
  explicit ResolverDouble(bool (*resolve)(const std::string&, std::vector<uint32_t>&)) : resolve_(resolve) {}
  bool resolve_ipv4(const std::string& host, std::vector<uint32_t>& addresses) override {
    return resolve_(host, addresses);
  }

private:
  bool (*resolve_)(const std::string&, std::vector<uint32_t>&);
};

// Runs the test's function, or the real client when none is given.
class ExecutorDouble final : public PmpExecutor {
public:
  std::function<uint32_t(PMP::Request_t&, uint32_t)> execute;
  uint32_t client_execute(PMP::Request_t& request, uint32_t rule) override {
    return execute ? execute(request, rule) : PMP::client_execute(request, rule);
  }
};

}  // namespace policy_test
