// libFuzzer target: the policy syntax check on arbitrary bytes (policy texts come from outside).
#include <lp_cfg/lp_cfg.h>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string collector;
  lpcfg_check_text(reinterpret_cast<const char*>(data), size, &collector, nullptr, nullptr);
  LPCFG::lsp_t* model = lpcfg_load_lsp(reinterpret_cast<const char*>(data), size, nullptr, &collector);
  if (model) model->release();
  return 0;
}
