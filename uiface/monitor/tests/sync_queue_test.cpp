// Passes, drains and re-arming of a command queue on the console's path: a bridge session of the test's own to a
// scripted server.
#include "scripted_server.h"
#include "sync_test_command.h"

#include <monitor/sync_queue.h>

#include <bridge/command_stream.h>
#include <ipclink/client.h>

#include <gtest/gtest.h>

#include <memory>

using monitor_test::EchoCommand;

namespace {

class SyncQueue : public ::testing::Test {
protected:
  void SetUp() override {
    server_.start();
    session_ = CommandSender::Instance().OpenNewSession("Monitor", kReadWriteModeTimed);
    ASSERT_NE(session_, nullptr);
  }
  void TearDown() override {
    if (session_) CommandSender::CloseSession(session_);
  }

  EchoCommand* add(MON::synchronizable_t& queue, std::atomic<int>* destroyed = nullptr) {
    auto command = std::make_unique<EchoCommand>(destroyed);
    EchoCommand* raw = command.get();
    queue.adopt(std::move(command));
    return raw;
  }

  uilogic_test::ScriptedServer server_;
  BridgeSession* session_ = nullptr;
};

TEST_F(SyncQueue, CommandsMoveThroughTheirLists) {
  MON::synchronizable_t queue;
  EchoCommand* a = add(queue);
  EchoCommand* b = add(queue);
  EchoCommand* c = add(queue);
  b->doneOnReply = false;
  a->needsBudget = true;

  EXPECT_EQ(queue.run(session_), 1u);
  EXPECT_EQ(queue.completedCount(), 2u);
  EXPECT_EQ(queue.pendingCount(), 1u);
  EXPECT_TRUE(a->lastSent);
  // The one not done is sent again in every pass.
  EXPECT_EQ(queue.run(session_), 1u);
  EXPECT_EQ(b->sends, 2);
  EXPECT_EQ(a->sends, 1);

  // Budget 0: only the command that needs none is committed; parked, then armed again at once.
  EXPECT_EQ(queue.drain(0, false), 1u);
  EXPECT_EQ(a->commits, 0);
  EXPECT_EQ(c->commits, 1);
  EXPECT_EQ(queue.completedCount(), 1u);
  EXPECT_EQ(queue.parkedCount(), 0u);
  EXPECT_EQ(queue.pendingCount(), 2u);

  // Drain all gives every completed command a unit of budget.
  EXPECT_EQ(queue.drain(0, true), 1u);  // nothing completed left: the pending count of the last pass
  EXPECT_EQ(a->commits, 1);
  EXPECT_EQ(queue.completedCount(), 0u);

  queue.rearm();
  EXPECT_EQ(queue.pendingCount(), 3u);
  EXPECT_EQ(queue.parkedCount() + queue.completedCount(), 0u);
}

TEST_F(SyncQueue, DrainAllKeepsParkedWhileCommandsAreLeft) {
  MON::synchronizable_t queue;
  EchoCommand* a = add(queue);
  EchoCommand* b = add(queue);
  a->needsBudget = true;
  b->refuse = true;
  EXPECT_EQ(queue.run(session_), 0u);
  EXPECT_EQ(queue.drain(0, true), 1u);
  EXPECT_EQ(a->commits, 1);
  EXPECT_EQ(queue.parkedCount(), 1u);
  EXPECT_EQ(queue.completedCount(), 1u);
  EXPECT_EQ(queue.pendingCount(), 0u);
  // Once nothing is left the cycle is armed again.
  b->refuse = false;
  EXPECT_EQ(queue.drain(0, true), 0u);
  EXPECT_EQ(queue.pendingCount(), 2u);
  EXPECT_EQ(queue.parkedCount(), 0u);
}

TEST_F(SyncQueue, FinalizeRefusalDropsTheCommand) {
  std::atomic<int> destroyed{0};
  EchoCommand outside(&destroyed);
  outside.keep = false;
  {
    MON::synchronizable_t queue;
    EchoCommand* owned = add(queue, &destroyed);
    owned->keep = false;
    queue.track(outside);
    EXPECT_EQ(queue.run(session_), 0u);
    EXPECT_EQ(queue.drain(5, false), 0u);
    EXPECT_EQ(destroyed, 1);  // the owned one; the other belongs to the test
    EXPECT_EQ(queue.pendingCount() + queue.completedCount() + queue.parkedCount(), 0u);
  }
  EXPECT_EQ(destroyed, 1);
}

TEST_F(SyncQueue, OwnedCommandsDieWithTheQueue) {
  std::atomic<int> destroyed{0};
  {
    MON::synchronizable_t queue;
    add(queue, &destroyed);
    add(queue, &destroyed);
    EXPECT_EQ(queue.run(session_), 0u);
    add(queue, &destroyed);
  }
  EXPECT_EQ(destroyed, 3);
}

TEST_F(SyncQueue, CommitOne) {
  MON::synchronizable_t queue;
  EchoCommand* a = add(queue);
  EchoCommand* b = add(queue);
  b->doneOnReply = false;
  EXPECT_EQ(queue.run(session_), 1u);

  // Not completed: nothing changes.
  queue.commitOne(b);
  EXPECT_EQ(b->commits, 0);
  EXPECT_EQ(queue.pendingCount(), 1u);
  EXPECT_EQ(queue.completedCount(), 1u);

  a->needsBudget = true;
  queue.commitOne(a);
  EXPECT_EQ(a->commits, 1);
  EXPECT_EQ(queue.parkedCount(), 1u);
  EXPECT_EQ(queue.completedCount(), 0u);

  // A refusal puts it back among the completed.
  EchoCommand refusing;
  refusing.refuse = true;
  queue.track(refusing);
  EXPECT_EQ(queue.run(session_), 1u);
  queue.commitOne(&refusing);
  EXPECT_EQ(queue.completedCount(), 1u);
  EXPECT_EQ(queue.parkedCount(), 1u);
  EXPECT_EQ(refusing.commits, 0);
}

TEST_F(SyncQueue, WithoutASessionEveryRequestFails) {
  MON::synchronizable_t queue;
  EchoCommand* a = add(queue);
  EXPECT_EQ(queue.run(nullptr), 1u);
  EXPECT_EQ(a->sends, 1);
  EXPECT_FALSE(a->lastSent);
  EXPECT_EQ(queue.pendingCount(), 1u);
}

TEST_F(SyncQueue, ShortReplyReachesTheConsoleCommandAndLosesNothing) {
  MON::synchronizable_t queue;
  EchoCommand* first = add(queue);
  EchoCommand* shortReply = add(queue);
  EchoCommand* last = add(queue);
  shortReply->readNumber = true;
  shortReply->payload = "ab";
  bool thrown = false;
  try {
    queue.run(session_);
  } catch (const char* error) {
    thrown = error && std::string(error) == CommandStreamError;
  }
  EXPECT_TRUE(thrown);
  EXPECT_EQ(queue.completedCount(), 1u);
  EXPECT_EQ(queue.pendingCount(), 2u);
  EXPECT_EQ(last->sends, 0);
  // Once the reply is long enough the same queue goes on.
  shortReply->payload = std::string("\x05\x00\x00\x00", 4);
  EXPECT_EQ(queue.run(session_), 0u);
  EXPECT_EQ(shortReply->number, 5u);
  EXPECT_EQ(first->sends, 1);
  EXPECT_EQ(last->sends, 1);
}

}  // namespace
