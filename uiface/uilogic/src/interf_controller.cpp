#include <uilogic/interf_controller.h>

#include "interf_table.h"

#include <uilogic/sessions_pool.h>

#include <bridge/command_stream.h>
#include <textutil/textutil.h>

namespace {

constexpr uint32_t kInterfaceTable = 1;
// Three texts, two counts and the MTU.
constexpr uint64_t kMinInterfaceInfo = 3 * 4 + 2 * 4 + 4;

}  // namespace

void uilogic::readInterfaceTable(CommandStreamIn& in, std::vector<NetInterfaceInfo>& interfaces) {
  in.readList(
      interfaces,
      [](CommandStreamIn& s, NetInterfaceInfo& info) {
        s.readString(info.name);
        s.readString(info.hwAddress);
        s.readString(info.description);
        s.readList(info.address);
        s.readList(info.broadcast);
        info.mtu = s.readU32();
      },
      kMinInterfaceInfo);
}

bool InterfController::getInterfaces(std::vector<NetInterfaceInfo>& interfaces) {
  BridgeSession* session = SessionsPool::GetSession(SessionNetInterfaces);
  std::string reply;
  if (!session || !session->__SendCommand(MODULE_NET_INTERFACES, kInterfaceTable, "", 0, &reply)) return false;
  CommandStreamIn in(reply);
  uilogic::readInterfaceTable(in, interfaces);
  return true;
}

void InterfController::getLocalAddresses(const NetInterfaceInfo& info, std::string& text) {
  char buffer[16];
  for (size_t i = 0; i < info.address.size(); ++i) {
    if (i > 0) text += ", ";
    text += ip4_to_str(info.address[i], buffer);
  }
}
