// Keeping the token list true: reloads, single-slot changes, the slot-event and poll threads.
#include "events.h"
#include "th_test.h"

#include <vt_test/wait.h>

#include <thread>

namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Drives the token list of a PKCS#11 provider through a test double whose slots and return codes
// change between calls, then checks the log lines and events that result. Tests start an entry,
// alter the double and trigger an update: a full ReloadTokens, a TokenInsert or TokenRemove for
// one slot, or a background thread when Start gets true as its second argument. Results come from
// the recording logger, the event recorder and the double's cumulative call counters; work done by
// a thread is awaited first. The entry is a local of the test body, so it is gone before the
// fixture's logger, double and event recorder are destroyed.
class SlotWatchTest : public ::testing::Test {
protected:
  void SetUp() override {
    d.set("slot_count", 4);
    d.Token(0, "alpha", "A0");
    d.Token(1, "beta", "B1");
  }
  std::string Provider() const { return std::string("double (") + d.Path() + ")"; }

  th_test::RecordingLogger log;
  th_test::Double d;
  th_test::Events events;
};

TEST_F(SlotWatchTest, FirstScanIsSilentAndAnUnchangedReloadLogsNothing) {
  auto entry = th_test::Start(th_test::Info(d.Path()));
  ASSERT_EQ(th_test::TokenCount(entry.get()), 2u);
  EXPECT_TRUE(events.Seen().empty());  // the first scan does not notify
  EXPECT_EQ(log.Starting("L1 TokenInsert: ").size(), 2u);
  log.Clear();
  // Notify is on here, so an empty event list means that no change was found, not that reporting
  // was off.
  PKCS11::ReloadTokens(entry.get(), true, true, "test");
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_TRUE(events.Seen().empty());
}

TEST_F(SlotWatchTest, ReloadReportsRemovalsBeforeInsertions) {
  auto entry = th_test::Start(th_test::Info(d.Path()));
  log.Clear();
  // The slot and the label stay the same and only the serial differs, yet this counts as one
  // removal and one insertion. With the two changes below the summary becomes new 2 (A9, G2), del
  // 2 (A0, B1), exist 0.
  d.setSlotText(0, "serial", "A9");  // the token in slot 0 was exchanged
  d.setSlot(1, "present", 0);        // slot 1 was emptied
  d.Token(2, "gamma", "G2");         // slot 2 got a token
  PKCS11::ReloadTokens(entry.get(), true, false, "test");
  const std::string p = ", provider: " + Provider() + ", called from: test";
  // The whole log is compared, so the order is fixed too: the summary, the removals by slot, then
  // the insertions by slot. A listener thus hears that A0 has left slot 0 before A9 appears in it.
  EXPECT_EQ(log.Lines(),
            (Strings{"L2 ReloadTokens: slots list changed, count: 2, new: 2, del: 2, exist: 0" + p,
                     "L1 TokenRemove: alpha / A0, slot id: 0" + p, "L1 TokenRemove: beta / B1, slot id: 1" + p,
                     "L1 TokenInsert: alpha / A9, slot id: 0" + p, "L1 TokenInsert: gamma / G2, slot id: 2" + p}));
  EXPECT_EQ(events.Seen(), (Strings{"-alpha", "-beta", "+alpha", "+gamma"}));
  // Only the exchange: new 1, del 1, and the unchanged token counts as existing.
  log.Clear();
  // A new label with the old serial G2 is an exchange as well: gamma goes, delta comes, and alpha
  // / A9 is the one that exists.
  d.setSlotText(2, "label", "delta");
  PKCS11::ReloadTokens(entry.get(), false, false, "again");
  EXPECT_EQ(log.Starting("L2 ReloadTokens: ").at(0),
            "L2 ReloadTokens: slots list changed, count: 2, new: 1, del: 1, exist: 1, provider: " + Provider() +
                ", called from: again");
  EXPECT_EQ(events.Seen().size(), 4u);  // notify off
}

TEST_F(SlotWatchTest, FailingSlotListDropsEveryToken) {
  auto entry = th_test::Start(th_test::Info(d.Path()));
  log.Clear();
  // A failed listing is handled like an empty one: the old tokens are not kept until the module
  // recovers, but removed with their events.
  d.set("slotlist_rv", CKR_DEVICE_ERROR);
  PKCS11::ReloadTokens(entry.get(), true, false, "test");
  EXPECT_EQ(log.Lines().at(0), "E0 C_GetSlotList CKR_DEVICE_ERROR provider: " + Provider() + ", called from: test");
  EXPECT_EQ(th_test::TokenCount(entry.get()), 0u);
  EXPECT_EQ(events.Seen(), (Strings{"-alpha", "-beta"}));
}

TEST_F(SlotWatchTest, ReadSlotListGivesUpAfterThreeCalls) {
  auto entry = th_test::Start(th_test::Info(d.Path()));
  std::vector<CK_SLOT_ID> slots;
  // The scan in Start has already raised this counter, so the checks use the difference.
  unsigned long calls = d.calls("C_GetSlotList");
  EXPECT_EQ(entry->ReadSlotList(slots, &log, "test"), CKR_OK);
  EXPECT_EQ(slots, (std::vector<CK_SLOT_ID>{0, 1}));
  EXPECT_EQ(d.calls("C_GetSlotList") - calls, 2u);  // the count, then the list
  // The double now answers the list call as if the buffer were too small, however often it is
  // asked. The limit of three calls is what ends the retries.
  d.set("slotlist_always_small", 1);
  log.Clear();
  calls = d.calls("C_GetSlotList");
  EXPECT_EQ(entry->ReadSlotList(slots, &log, "test"), CKR_BUFFER_TOO_SMALL);
  // The first read left 0 and 1 in this vector, so a failed read must clear the caller's old
  // result.
  EXPECT_TRUE(slots.empty());
  EXPECT_EQ(d.calls("C_GetSlotList") - calls, 3u);
  EXPECT_EQ(log.Lines(),
            (Strings{"E0 C_GetSlotList CKR_BUFFER_TOO_SMALL provider: " + Provider() + ", called from: test"}));
}

TEST_F(SlotWatchTest, EventOfAnUnreadableSlotIsDropped) {
  auto entry = th_test::Start(th_test::Info(d.Path()), true);
  ASSERT_TRUE(entry->HasWatcher());
  d.setSlot(2, "slotinfo_rv", CKR_DEVICE_ERROR);
  d.insert(2);
  // A dropped event notifies nobody, so the error line is the only sign that the watcher has dealt
  // with it. Without this wait slotinfo_rv could be back to CKR_OK before the slot was read, and
  // the first event would succeed.
  ASSERT_TRUE(vt_test::waitUntil(
      [&] { return !log.Starting("E0 C_GetSlotInfo CKR_DEVICE_ERROR slot id: 2, provider: ").empty(); }, 2000ms));
  d.setSlot(2, "slotinfo_rv", CKR_OK);
  d.setSlotText(2, "label", "late");
  d.insert(2);
  ASSERT_TRUE(vt_test::waitUntil([&] { return !events.Seen().empty(); }, 2000ms));
  // A single entry shows both halves: the unreadable insertion sent nothing, and the watcher went
  // on to handle the next one.
  EXPECT_EQ(events.Seen(), (Strings{"+late"}));
}

TEST_F(SlotWatchTest, InsertTwiceGivesInsertThenExist) {
  auto entry = th_test::Start(th_test::Info(d.Path()));
  d.Token(2, "gamma", "G2");
  log.Clear();
  // The result tells whether a token was added: true here, false below when the same token is
  // found again in its slot.
  EXPECT_TRUE(PKCS11::TokenInsert(entry.get(), 2, nullptr, true, "OnSlotEvent"));
  {
    // Opens one session and hands it back with CKR_OK, which keeps it open in the pool. The
    // repeated event below then has something to close.
    th_test::TokenRef token(th_test::FindToken(entry.get(), 2));
    CK_SESSION_HANDLE session = token->AcquireSession(nullptr);
    token->ReleaseSessionHandle(session, CKR_OK, nullptr);
    EXPECT_EQ(token->OpenSessionCount(), 1u);
  }
  EXPECT_FALSE(PKCS11::TokenInsert(entry.get(), 2, nullptr, true, "OnSlotEvent"));
  const std::string p = ", provider: " + Provider() + ", called from: OnSlotEvent";
  EXPECT_EQ(log.Starting("L1 "),
            (Strings{"L1 TokenInsert: gamma / G2, slot id: 2" + p, "L1 TokenExist: gamma / G2, slot id: 2" + p}));
  // The second event closed the token's pooled sessions.
  EXPECT_EQ(log.Containing("Close all sessions: 1, token: gamma / G2, called from: OnSlotEvent").size(), 1u);
  // Asks the double rather than the token, so the session must really have been closed in the
  // module and not just forgotten by the pool.
  EXPECT_EQ(d.openSessions(2), 0u);
  // The repeated event still notifies, although TokenInsert returned false and the token was
  // already listed.
  EXPECT_EQ(events.Seen(), (Strings{"+gamma", "+gamma"}));
  // An exchanged token is removed first.
  log.Clear();
  d.setSlotText(2, "serial", "G3");
  // Label and slot match the listed token, but G3 is not G2, so the call counts as an insertion
  // and returns true.
  EXPECT_TRUE(PKCS11::TokenInsert(entry.get(), 2, nullptr, false, "test"));
  EXPECT_EQ(log.Starting("L1 ").at(0),
            "L1 TokenRemove: gamma / G2, slot id: 2, provider: " + Provider() + ", called from: test");
  EXPECT_EQ(log.Starting("L1 ").at(1),
            "L1 TokenInsert: gamma / G3, slot id: 2, provider: " + Provider() + ", called from: test");
}

TEST_F(SlotWatchTest, InsertionNamesTheParentToken) {
  auto entry = th_test::Start(th_test::Info(d.Path()));
  d.Token(3, "child", "C3");
  d.setSlot(3, "parent", 1);
  log.Clear();
  EXPECT_TRUE(PKCS11::TokenInsert(entry.get(), 3, nullptr, true, "OnSlotEvent"));
  // The parent is printed as label / serial and, in brackets, its slot: slot 3 names slot 1 as
  // parent, which gives beta / B1 (1).
  EXPECT_EQ(log.Starting("L1 ").at(0), "L1 TokenInsert: child / C3, slot id: 3, provider: " + Provider() +
                                           ", parent: beta / B1 (1), called from: OnSlotEvent");
  // Without notify the parent is not asked.
  unsigned long asked = d.calls("C_GetTokenParent");
  // The new serial makes the next call a real insertion. With C3 unchanged it would find an
  // existing token, and the unchanged counter would say nothing about notify.
  d.setSlotText(3, "serial", "C4");
  PKCS11::TokenInsert(entry.get(), 3, nullptr, false, "quiet");
  EXPECT_EQ(d.calls("C_GetTokenParent"), asked);
}

TEST_F(SlotWatchTest, RemoveOfAnEmptySlotIsQuiet) {
  auto entry = th_test::Start(th_test::Info(d.Path()));
  log.Clear();
  // With nothing listed for slot 3 the call returns false and writes no line; the event check
  // further down shows that it sent no event either.
  EXPECT_FALSE(PKCS11::TokenRemove(entry.get(), 3, true, "OnSlotEvent"));
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_TRUE(PKCS11::TokenRemove(entry.get(), 1, true, "OnSlotEvent"));
  EXPECT_EQ(log.Lines(),
            (Strings{"L1 TokenRemove: beta / B1, slot id: 1, provider: " + Provider() + ", called from: OnSlotEvent"}));
  EXPECT_EQ(events.Seen(), (Strings{"-beta"}));
  // TokenRemove changed only the manager's list. The double still holds beta in slot 1, so an
  // event for that slot reads it and adds it back.
  PKCS11::OnSlotEvent(entry.get(), 1, true, nullptr);
  EXPECT_EQ(events.Seen(), (Strings{"-beta", "+beta"}));
}

TEST_F(SlotWatchTest, ReloadTokensContentLetsTheModuleReload) {
  auto entry = th_test::Start(th_test::Info(d.Path()));
  unsigned long lists = d.calls("C_GetSlotList");
  // When the module reports success for its own reload, the manager does not list the slots at
  // all.
  d.set("reload_rv", CKR_OK);
  entry->ReloadTokensContent(1, "test");
  EXPECT_EQ(d.calls("C_GetSlotList"), lists);
  d.set("reload_rv", CKR_FUNCTION_FAILED);
  // The failed module reload falls back to a slot scan. Emptying slot 1 gives that scan a change
  // to find, so the test sees its effect and not only the extra calls.
  d.setSlot(1, "present", 0);
  entry->ReloadTokensContent(0, "test");
  EXPECT_GT(d.calls("C_GetSlotList"), lists);
  EXPECT_EQ(events.Seen(), (Strings{"-beta"}));
}

TEST_F(SlotWatchTest, BlockingEventsArriveAtOnceAndFinalizeEndsTheWait) {
  auto entry = th_test::Start(th_test::Info(d.Path()), true);
  ASSERT_TRUE(entry->HasWatcher());
  d.Token(2, "hot", "H2");
  // Token() fills the slot at once, so the token is taken out again and insert() can bring it in
  // together with an event.
  d.setSlot(2, "present", 0);
  d.insert(2);
  // The insertion must be seen before the removal is made. Otherwise the slot could be empty by
  // the time the watcher reads it, and +hot would not be sent.
  ASSERT_TRUE(vt_test::waitUntil([&] { return events.Seen().size() == 1; }, 2000ms));
  d.remove(2);
  ASSERT_TRUE(vt_test::waitUntil([&] { return events.Seen().size() == 2; }, 2000ms));
  EXPECT_EQ(events.Seen(), (Strings{"+hot", "-hot"}));
  EXPECT_EQ(log.Containing("TokenInsert: hot / H2, slot id: 2, provider: " + Provider() + ", called from: OnSlotEvent")
                .size(),
            1u);
  // No non-blocking call was logged, so both events came through the blocking wait.
  EXPECT_TRUE(log.Containing("CKF_DONT_BLOCK").empty());
  auto start = std::chrono::steady_clock::now();
  // The watcher is waiting inside the module at this point with no event due, so the entry can
  // only go quickly if shutting down ends that wait.
  entry.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
  // Closing the entry reports the tokens still listed as removed. The hot token had already left
  // and is not reported twice.
  EXPECT_EQ(events.Seen(), (Strings{"+hot", "-hot", "-alpha", "-beta"}));
}

TEST_F(SlotWatchTest, NonBlockingWatcherAsksEveryThreeSeconds) {
  // In this mode the double refuses the blocking call but accepts the non-blocking one.
  d.set("wait_mode", 1);
  auto entry = th_test::Start(th_test::Info(d.Path()), true);
  ASSERT_TRUE(entry->HasWatcher());
  const std::string p = ", provider: " + Provider();
  ASSERT_TRUE(vt_test::waitUntil([&] { return d.calls("C_WaitForSlotEvent") >= 2; }, 1000ms));
  EXPECT_EQ(log.Starting("L2 C_WaitForSlotEvent").at(0), "L2 C_WaitForSlotEvent(block)" + p);
  EXPECT_EQ(log.Starting("L2 C_WaitForSlotEvent").at(1),
            "L2 C_WaitForSlotEvent(block) -> rv: CKR_FUNCTION_NOT_SUPPORTED, slot: 0" + p);
  // Far shorter than the three-second pause, so a third call by now would mean that the watcher
  // polls without resting.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(d.calls("C_WaitForSlotEvent"), 2u);  // one blocking try, one poll, then a pause
  EXPECT_EQ(log.Containing("C_WaitForSlotEvent(CKF_DONT_BLOCK) -> rv: CKR_NO_EVENT").size(), 1u);
  d.Token(2, "hot", "H2");
  d.setSlot(2, "present", 0);
  d.insert(2);
  // Picked up at the next poll, about three seconds after the first.
  ASSERT_TRUE(vt_test::waitUntil([&] { return events.Seen().size() == 1; }, 3500ms));
  // The event, then the drain that found none, then a pause.
  ASSERT_TRUE(vt_test::waitUntil([&] { return d.calls("C_WaitForSlotEvent") >= 4; }, 1000ms));
  std::this_thread::sleep_for(100ms);
  // Two calls from the start, one that returned the event and one that found the queue empty make
  // four. A fifth would mean that the pause after draining was left out.
  EXPECT_EQ(d.calls("C_WaitForSlotEvent"), 4u);
  auto start = std::chrono::steady_clock::now();
  // The watcher is in its three-second pause here; the limit of one second shows that the pause is
  // cut short and not slept out.
  entry.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
}

TEST_F(SlotWatchTest, ModuleThatCannotWaitRunsWithoutWatcher) {
  // Here both the blocking and the non-blocking call are refused. Start must have tried both
  // before it returns, because HasWatcher is read straight after it.
  d.set("wait_mode", 2);
  auto start = std::chrono::steady_clock::now();
  auto entry = th_test::Start(th_test::Info(d.Path()), true);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
  EXPECT_FALSE(entry->HasWatcher());
  EXPECT_EQ(log.Containing("C_WaitForSlotEvent(CKF_DONT_BLOCK) -> rv: CKR_FUNCTION_NOT_SUPPORTED").size(), 1u);
}

TEST_F(SlotWatchTest, PollingFindsChangesWithinTwoSeconds) {
  // The last argument of Info selects the polling thread, which runs ReloadTokens at an interval
  // instead of waiting for slot events.
  auto entry = th_test::Start(th_test::Info(d.Path(), "double", 1), true);
  ASSERT_TRUE(entry->HasWatcher());
  // Taken after the scan in Start, so that only calls made by the polling thread raise the count
  // above it.
  unsigned long lists = d.calls("C_GetSlotList");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(d.calls("C_GetSlotList"), lists);  // the first reload comes one interval after the start
  d.Token(2, "polled", "P2");
  // Waiting for this event before emptying slot 0 puts the two changes into separate reloads,
  // which is why two summaries are expected below.
  ASSERT_TRUE(vt_test::waitUntil([&] { return events.Seen().size() == 1; }, 2000ms));
  d.setSlot(0, "present", 0);
  ASSERT_TRUE(vt_test::waitUntil([&] { return events.Seen().size() == 2; }, 2000ms));
  EXPECT_EQ(events.Seen(), (Strings{"+polled", "-alpha"}));
  EXPECT_EQ(log.Containing("called from: PollSlotsThreadProc").size(), 4u);  // two summaries, two changes
  // An unchanged module: more polls, nothing logged.
  log.Clear();
  ASSERT_TRUE(vt_test::waitUntil([&] { return d.calls("C_GetSlotList") >= lists + 3; }, 3000ms));
  EXPECT_TRUE(log.Lines().empty());
  auto start = std::chrono::steady_clock::now();
  entry.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
}

}  // namespace
