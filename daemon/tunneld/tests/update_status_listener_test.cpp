// Module 11's status answer for the update icon: nothing while nothing changed, then the refusal of the last update
// command with a new stamp.
#include "update_status_listener.h"

#include <bridge/command_stream.h>
#include <notifyhub/notifyhub.h>
#include <update/update.h>
#include <vt_test/wait.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(UpdateStatusListener, AnswersByStamp) {
  InitNotifyhub();
  update::init();
  std::string reply;
  // No update command has come: every client with the start stamp hears nothing.
  UpdateStatusListener::statusReply(0, reply);
  EXPECT_TRUE(reply.empty());

  update::process_async(2, {"http://a/"}, "install-1", 4, "agent", "", nullptr);
  ASSERT_TRUE(vt_test::waitUntil([&] {
    reply.clear();
    UpdateStatusListener::statusReply(0, reply);
    return !reply.empty();
  }));
  CommandStreamIn in(reply);
  const uint64_t stamp = in.readU64();
  EXPECT_GT(stamp, 0u);
  EXPECT_EQ(in.readU32(), 4u);
  std::vector<std::string> texts;
  in.readList(texts);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "refused: no verifiable update format");
  EXPECT_EQ(in.remaining(), 0u);

  const struct {
    uint64_t clientStamp;
    bool answered;
  } cases[] = {{stamp, false}, {0, true}, {stamp + 5, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clientStamp);
    reply.clear();
    UpdateStatusListener::statusReply(c.clientStamp, reply);
    EXPECT_EQ(!reply.empty(), c.answered);
  }
  update::fini();
  FreeNotifyhub();
}

TEST(UpdateStatusListener, RefusesOtherCommandsAndShortPayloads) {
  UpdateStatusListener listener;
  std::string reply, stamp;
  CommandStreamOut(stamp).writeU64(0);
  EXPECT_FALSE(listener.handleCommand(nullptr, 5, stamp, reply));
  EXPECT_FALSE(listener.handleCommand(nullptr, 6, stamp.substr(0, 7), reply));
  EXPECT_TRUE(listener.handleCommand(nullptr, 6, stamp, reply));
}

}  // namespace
