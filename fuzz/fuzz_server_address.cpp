// libFuzzer target: server address lists (typed by administrators and users) in peer and HTTP mode. Names resolve
// only when they are dotted addresses, so that no input reaches the network.
#include <policy/server_address.h>
#include <textutil/textutil.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

class LiteralOnly final : public LspHostResolver {
public:
  bool resolve_ipv4(const std::string& host, std::vector<uint32_t>& out) override {
    const uint32_t a = ip4_from_str(host.c_str());
    if (!a) return false;
    out.push_back(a);
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LiteralOnly resolver;
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (bool http : {false, true}) {
    std::vector<LPCFG::ikepeer_t> endpoints;
    std::string error;
    if (!server_address_list_parse(endpoints, text, resolver, nullptr, &error, http) && error.empty()) __builtin_trap();
  }
  return 0;
}
