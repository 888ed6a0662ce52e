// The policy listener's replies as the front ends read them: the policy state (the requested policy, then the active
// one) and the policy-source settings. A reply either reads or is refused with CommandStreamError; what reads writes
// out and reads back the same, and the state texts build from it.
#include "bounds.h"

#include "lsp_texts.h"

#include <uilogic/lsp_records.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    CommandStreamIn in(data, size);
    LSPcmd::LSPrequest_t request;
    LSPcmd::LSPinfo_t info;
    try {
      request.read(in);
      info.read(in);
    } catch (const char*) {
      goto settings;
    }
    std::string again;
    CommandStreamOut out(again);
    request.write(out);
    info.write(out);
    FUZZ_REQUIRE(again.size() == in.position());
    CommandStreamIn back(again);
    LSPcmd::LSPrequest_t request2;
    LSPcmd::LSPinfo_t info2;
    request2.read(back);
    info2.read(back);
    FUZZ_REQUIRE(request2 == request && info2 == info);
    std::string shortText, detailed, diagnosis;
    const uint32_t shortType = uilogic::lsp_text::appendShort(info, request, shortText);
    const uint32_t detailedType = uilogic::lsp_text::appendDetailed(info, request, detailed, diagnosis);
    FUZZ_REQUIRE(shortType >= 1 && shortType <= 3 && detailedType >= 1 && detailedType <= 3);
    FUZZ_REQUIRE(!shortText.empty() && !detailed.empty());
  }
settings:
  CommandStreamIn in(data, size);
  LSPcmd::LSPsettings_t settings;
  try {
    settings.read(in);
  } catch (const char*) {
    return 0;
  }
  std::string again;
  CommandStreamOut out(again);
  settings.write(out);
  FUZZ_REQUIRE(again.size() == in.position());
  FUZZ_REQUIRE(again.compare(0, again.size(), reinterpret_cast<const char*>(data), again.size()) == 0);
  return 0;
}
