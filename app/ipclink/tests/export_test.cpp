// The server's entry points as a program linked to the shared library reaches them: the other test programs link
// the objects directly and would not see an entry point the library keeps hidden.
#include <gtest/gtest.h>

#include <string>

#include "ipclink/server_pool.h"

namespace {

TEST(IpclinkExports, ServerNotificationsReachableThroughTheSharedLibrary) {
  // No server runs here: each call finds no client and says so.
  std::string text = "question";
  EXPECT_FALSE(bridge::server::NotifyClientAndWaitResponse(NOTIFY_TOKEN_PASSWORD, text, 1));
  EXPECT_FALSE(bridge::server::NotifyUserClientAndWaitResponse(NOTIFY_TOKEN_PASSWORD, text, 1, 0));
  EXPECT_EQ(text, "question");
  bridge::server::NotifyClients(NOTIFY_TOKEN_PASSWORD, "", 1);
  bridge::server::NotifyClientsWhere(NOTIFY_TOKEN_PASSWORD, "", 1, [](const auto&) { return true; });
  bridge::server::SendCommandToAllClients(MODULE_NOTIFICATIONS, 1, "", 1);
}

}  // namespace
