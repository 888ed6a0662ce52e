// Modules 2 and 16 over the real command bridge: they answer while their listeners are registered, and once the
// module has deleted them (its stop) both ids answer 1, as a module nobody serves.
#include "test_sa.h"

#include <ike/engine_service.h>
#include <ike/listeners.h>

#include <bridge/command_stream.h>
#include <ipclink/client.h>
#include <ipclink/server.h>
#include <ipclink/tuning.h>
#include <vt_test/private_root.h>
#include <vt_test/test_authoriser.h>
#include <vt_test/wait.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>

using namespace ike_test;

namespace {

// Runs server and client in one process: the bridge server comes up with an authoriser registered,
// the two listeners are created, and a session sends them commands through the server's socket.
// The same session stays open while the listeners are destroyed, so the changed answers come from
// their absence and not from a lost connection.
TEST(ListenersBridge, BothIdsAnswerOneOnceTheListenersAreGone) {
  IkeEngine engine;
  IkeEngineService service{engine};
  engine.state = IKE_ENGINE_ENABLED;
  use_empty_sadb(engine);
  vt_test::TestAuthoriser authoriser;
  AddCommandListener(&authoriser);
  bridge::tuning::setConnectWaitMs(3000);
  BridgeServerSide_init();
  const std::string socket = vt_test::privateRoot() + "/run/veltran/pipe/tunneld_bridge_pipe0";
  // The session below connects through this socket, so the test waits until the server has created
  // its path.
  ASSERT_TRUE(vt_test::waitUntil([&] { return access(socket.c_str(), F_OK) == 0; }));

  auto command = std::make_unique<IkeCommandListener>(engine, service);
  auto snmp = std::make_unique<IkeSnmpListener>(engine);
  BridgeSession* session = CommandSender::Instance().OpenNewSession("Common", kReadWriteModeTimed);
  ASSERT_NE(session, nullptr);
  std::string reply;
  EXPECT_TRUE(session->__SendCommand(MODULE_IKE, 5, nullptr, 0, &reply));
  EXPECT_EQ(reply.size(), 660u);
  std::string first_row;
  // The row walk takes exactly four bytes, and 0xFFFFFFFF asks for the first row.
  CommandStreamOut(first_row).writeU32(0xFFFFFFFF);
  reply.clear();
  EXPECT_TRUE(session->__SendCommand(MODULE_SNMP_IKE, 113, first_row.data(), 4, &reply));
  // The explicit length 5 keeps the embedded zero bytes: a zero status word, then the end mark 1.
  EXPECT_EQ(reply, std::string("\0\0\0\0\1", 5)) << "an empty table ends at once";

  // The module's stop deletes both listeners.
  snmp.reset();
  command.reset();
  for (const ModuleIdType module : {MODULE_IKE, MODULE_SNMP_IKE}) {
    EXPECT_FALSE(session->__SendCommand(module, 5, nullptr, 0, &reply)) << module;
    EXPECT_EQ(session->lastResponseCode(), 1u) << module;
  }
  CommandSender::CloseSession(session);
  BridgeServerSide_finit();
  DelCommandListener(&authoriser);
}

}  // namespace
