// The token manager's text files: any bytes split into lines, then read as a provider list and as saved-PIN values.
// Every module read names a path and a name, and saving the list and reading it back gives the same modules.
#include "cfg_file.h"
#include "saved_pins.h"

#include <cstdlib>
#include <string>
#include <string_view>

namespace {

class QuietLogger : public PKCS11::Logger {
public:
  void LogCallError(Level_t, const char*, unsigned long, const char*) override {}
  void LogCallFailure(const char*, unsigned long) override {}
  void LogMessage(Level_t, const char*) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  QuietLogger log;
  PKCS11::CfgReader reader = PKCS11::CfgReader::FromText(text);
  std::vector<PKCS11::ProviderInfo> list;
  PKCS11::ParseProvidersInfoCfg(reader, "fuzz", list, &log);
  for (const PKCS11::ProviderInfo& info : list) {
    if (info.name.empty() || info.path.empty()) std::abort();
  }
  PKCS11::CfgReader again = PKCS11::CfgReader::FromText(PKCS11::ProvidersInfoCfgText(list));
  std::vector<PKCS11::ProviderInfo> back;
  PKCS11::ParseProvidersInfoCfg(again, "fuzz", back, &log);
  // Values holding a line break cannot come from a reader, so the round trip holds.
  if (back.size() != list.size()) std::abort();
  for (size_t i = 0; i < list.size(); ++i) {
    if (back[i].name != list[i].name || back[i].path != list[i].path || back[i].user != list[i].user ||
        back[i].pollInterval != list[i].pollInterval || back[i].userModule != list[i].userModule) {
      std::abort();
    }
  }
  // The PIN forms that need no key.
  std::string pin;
  const std::string value(text);
  if (value.compare(0, 4, "AG1:") != 0) {
    PKCS11::PinForm form = PKCS11::DecodePin(PKCS11::TokenInfo{}, value, pin);
    if (form == PKCS11::PinForm::Scrambled && PKCS11::ScramblePin(pin) != value) std::abort();
  }
  return 0;
}
