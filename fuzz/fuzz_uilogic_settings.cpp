// The front ends' settings client: a daemon reply read into each settings group (the first byte picks the group)
// and written back, and the rest of the input as a typed-in processor list and QCD secret.
#include <uilogic/client_groups.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace {

std::unique_ptr<ZOZIDUV::Client::ParamGroup> makeGroup(uint8_t which) {
  using namespace ZOZIDUV::Client;
  switch (which % 12) {
    case 0:
      return std::make_unique<ADMIN>();
    case 1:
      return std::make_unique<CERTMON>();
    case 2:
      return std::make_unique<IKE>();
    case 3:
      return std::make_unique<LOG>();
    case 4:
      return std::make_unique<LOGON>();
    case 5:
      return std::make_unique<LSP_GATE>();
    case 6:
      return std::make_unique<PCAP>();
    case 7:
      return std::make_unique<POLICY>();
    case 8:
      return std::make_unique<PRIVKEY>();
    case 9:
      return std::make_unique<PROXY>();
    case 10:
      return std::make_unique<UPDATE>();
    default:
      return std::make_unique<USER>();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  auto group = makeGroup(data[0]);
  CommandStreamIn in(rest);
  try {
    group->load(in);
    std::string written;
    CommandStreamOut out(written);
    group->save(out);
    // What a group writes, read again, is written the same: an unedited group never differs from its load.
    auto again = makeGroup(data[0]);
    CommandStreamIn reread(written);
    again->load(reread);
    std::string rewritten;
    CommandStreamOut out2(rewritten);
    again->save(out2);
    if (rewritten != written || reread.remaining() != 0 || again->snapshot != group->snapshot) __builtin_trap();
  } catch (const char*) {
    // A reply too short for the group.
  }
  (void)ZOZIDUV::Client::CPUsParam::checkFormat(rest);
  (void)ZOZIDUV::Client::QcdSParam::checkFormat(rest);
  return 0;
}
