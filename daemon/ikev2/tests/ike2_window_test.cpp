#include "ike2_test_support.h"

#include <vt_test/depth.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

using namespace ike2_test;

namespace {

class Ike2WindowTest : public ::testing::Test {
protected:
  void SetUp() override {
    quiet_engine(engine);
    sa = std::make_unique<Ike2Sa>(initiator_setup(), &engine);
  }
  // A window of the width whose lowest and next IDs are as given; the listed slots carry their IDs.
  Ike2MessageWindow& shaped(Ike2MessageWindow& window, uint32_t width, uint32_t lowest, uint32_t next,
                            std::vector<uint32_t> carried = {}) {
    window.resizeWindow(width, false);
    window.lowest = lowest;
    window.next = next;
    for (uint32_t id : carried) window.slotOf(id).messageId = id;
    return window;
  }
  TestExchange* exchange(IkeRequest* request = nullptr) {
    return new TestExchange(sa.get(), request, IKE2_TYPE_INFORMATIONAL, IKE2_CLASS_INFO, &endings);
  }

  IkeEngine engine;
  Endings endings;
  std::unique_ptr<Ike2Sa> sa;
};

TEST_F(Ike2WindowTest, AcceptRequestIdTable) {
  struct Case {
    uint32_t width, lowest, next;
    std::vector<uint32_t> carried;
    bool bindSlotOf10;
    uint32_t id;
    uint32_t expected;
  };
  const Case cases[] = {
      // Width 4, lowest 10, next 12.
      {4, 10, 12, {11}, false, 9, Ike2MessageWindow::OLD},
      {4, 10, 12, {11}, false, 15, Ike2MessageWindow::REFUSED},
      {4, 10, 12, {11}, false, 13, Ike2MessageWindow::ACCEPTED},
      {4, 10, 12, {11}, false, 11, Ike2MessageWindow::OLD},
      {4, 10, 12, {}, false, 11, Ike2MessageWindow::ACCEPTED},
      {4, 10, 12, {}, false, 14, Ike2MessageWindow::ACCEPTED},
      // The slot of 10 is busy with an exchange: 10 and 14 share it.
      {4, 10, 12, {}, true, 14, Ike2MessageWindow::REFUSED},
      // Width 0 and next 5.
      {0, 0, 5, {}, false, 5, Ike2MessageWindow::ACCEPTED},
      {0, 0, 5, {}, false, 4, Ike2MessageWindow::OLD},
      {0, 0, 5, {}, false, 6, Ike2MessageWindow::REFUSED},
      {0, 0, 5, {}, false, 0, Ike2MessageWindow::OLD},
      {0, 0, 5, {}, false, 0xFFFFFFFF, Ike2MessageWindow::REFUSED},
      // At the top of the range: the "none" marker is no ID, whatever the window's next ID.
      {0, 0, 0xFFFFFFFF, {}, false, 0xFFFFFFFF, Ike2MessageWindow::REFUSED},
      {4, 0xFFFFFFFC, 0xFFFFFFFD, {}, false, 0xFFFFFFFF, Ike2MessageWindow::REFUSED},
      {4, 0xFFFFFFFC, 0xFFFFFFFD, {}, false, 0xFFFFFFFE, Ike2MessageWindow::ACCEPTED},
  };
  for (const Case& c : cases) {
    Ike2Sa fresh(initiator_setup(), &engine);
    Ike2MessageWindow& window = shaped(fresh.peerWindow, c.width, c.lowest, c.next, c.carried);
    if (c.bindSlotOf10) {
      auto* busy = new TestExchange(&fresh, nullptr);
      ASSERT_EQ(window.acceptRequestId(busy, 10), Ike2MessageWindow::ACCEPTED);
    }
    EXPECT_EQ(window.acceptRequestId(nullptr, c.id), c.expected)
        << "width " << c.width << " lowest " << c.lowest << " next " << c.next << " id " << c.id;
  }
}

TEST_F(Ike2WindowTest, AcceptBindsTheExchangeWithItsId) {
  Ike2MessageWindow& window = shaped(sa->peerWindow, 4, 10, 12);
  TestExchange* first = exchange();
  ASSERT_EQ(window.acceptRequestId(first, 13), Ike2MessageWindow::ACCEPTED);
  EXPECT_EQ(first->messageId(), 13u);
  EXPECT_EQ(window.count, 1u);
  EXPECT_EQ(window.slotOf(13).exchange(), first);
  EXPECT_EQ(first->slot(), &window.slotOf(13));
  // A second request for the same slot waits.
  TestExchange* second = exchange();
  EXPECT_EQ(window.acceptRequestId(second, 13), Ike2MessageWindow::REFUSED);
  delete second;
  // Width 0: the base slot takes one request.
  Ike2Sa other(initiator_setup(), &engine);
  other.peerWindow.next = 5;
  auto* base = new TestExchange(&other, nullptr);
  EXPECT_EQ(other.peerWindow.acceptRequestId(base, 5), Ike2MessageWindow::ACCEPTED);
  EXPECT_EQ(other.peerWindow.acceptRequestId(nullptr, 5), Ike2MessageWindow::REFUSED);
}

TEST_F(Ike2WindowTest, ResizeOnlyGrowsUpTo256) {
  Ike2MessageWindow& window = sa->ownWindow;
  EXPECT_EQ(window.size(), 1u);
  for (uint32_t width : {0u, 1u}) {
    window.resizeWindow(width, true);
    EXPECT_EQ(window.width(), 0u) << width;
  }
  window.resizeWindow(4, true);
  EXPECT_EQ(window.width(), 4u);
  window.resizeWindow(4, true);
  window.resizeWindow(3, true);
  EXPECT_EQ(window.width(), 4u);
  window.resizeWindow(300, true);
  EXPECT_EQ(window.width(), 256u);
  EXPECT_EQ(window.size(), 256u);
}

TEST_F(Ike2WindowTest, ResizeMovesSlotsToTheirNewPlaces) {
  Ike2MessageWindow& window = sa->ownWindow;
  // The first vector: ID 0 not done yet, so slot 0 does not count as carrying it.
  window.resizeWindow(2, true);
  EXPECT_EQ(window.slotOf(0).messageId, IKE2_NO_MESSAGE_ID);
  TestExchange* a = exchange();
  TestExchange* b = exchange();
  ASSERT_TRUE(window.allocateRequestId(a));
  ASSERT_TRUE(window.allocateRequestId(b));
  EXPECT_FALSE(window.allocateRequestId(nullptr));
  window.resizeWindow(8, true);
  // ID 1 moved to slot 1 of 8; ID 0 (not moved: only nonzero IDs move) was ended.
  EXPECT_EQ(window.slotOf(1).exchange(), b);
  ASSERT_EQ(endings.list.size(), 1u);
  EXPECT_EQ(endings.list[0].first, 0u);
  EXPECT_EQ(window.count, 1u);
  // The base slot's exchange moves into the new vector.
  Ike2Sa other(initiator_setup(), &engine);
  auto* c = new TestExchange(&other, nullptr);
  ASSERT_TRUE(other.ownWindow.allocateRequestId(c));
  other.ownWindow.resizeWindow(4, true);
  EXPECT_EQ(other.ownWindow.slotOf(0).exchange(), c);
  EXPECT_EQ(other.ownWindow.baseSlot().exchange(), nullptr);
}

TEST_F(Ike2WindowTest, AllocateTakesTheNextIdAndSlidesTheBound) {
  Ike2MessageWindow& window = sa->ownWindow;
  window.resizeWindow(2, false);
  TestExchange* a = exchange();
  TestExchange* b = exchange();
  ASSERT_TRUE(window.allocateRequestId(a));
  ASSERT_TRUE(window.allocateRequestId(b));
  EXPECT_EQ(a->messageId(), 0u);
  EXPECT_EQ(b->messageId(), 1u);
  EXPECT_EQ(window.next, 2u);
  EXPECT_EQ(window.lowest, 0u);
  // Both slots are busy.
  EXPECT_FALSE(window.allocateRequestId(nullptr));
  // An allocated slot carries its ID already, so the bound slides over ID 1 too.
  window.completeRequestId(a);
  EXPECT_EQ(window.lowest, 2u);
  IkeExchange::destroy(a);
  EXPECT_EQ(window.count, 1u);
  TestExchange* c = exchange();
  ASSERT_TRUE(window.allocateRequestId(c));
  EXPECT_EQ(c->messageId(), 2u);
  EXPECT_EQ(window.lowest, 2u);
  // Below the lowest ID nothing is allocated.
  window.next = 0;
  EXPECT_FALSE(window.allocateRequestId(nullptr));
}

TEST_F(Ike2WindowTest, OwnIdsEndAtTheTopInsteadOfWrapping) {
  Ike2MessageWindow& window = shaped(sa->ownWindow, 4, 0xFFFFFFFD, 0xFFFFFFFD);
  TestExchange* a = exchange();
  TestExchange* b = exchange();
  ASSERT_TRUE(window.allocateRequestId(a));
  EXPECT_EQ(sa->deleteReason(), 0u);
  ASSERT_TRUE(window.allocateRequestId(b));
  EXPECT_EQ(b->messageId(), 0xFFFFFFFEu);
  EXPECT_EQ(window.slotForId(0xFFFFFFFE)->exchange(), b);
  // The last ID went out: nothing more can, so the SA is to end.
  EXPECT_EQ(window.next, IKE2_NO_MESSAGE_ID);
  EXPECT_EQ(sa->deleteReason() >> 16, IKE2_REASON_VOLUME);
  EXPECT_FALSE(window.allocateRequestId(nullptr));
  // A window restarted at the top: width 0 and 4 alike.
  for (uint32_t width : {0u, 4u}) {
    Ike2Sa fresh(initiator_setup(), &engine);
    fresh.ownWindow.resizeWindow(width, false);
    fresh.ownWindow.restartAt(IKE2_NO_MESSAGE_ID);
    auto* e = new TestExchange(&fresh, nullptr);
    EXPECT_FALSE(fresh.ownWindow.allocateRequestId(e)) << width;
    EXPECT_EQ(e->slot(), nullptr) << width;
    EXPECT_EQ(fresh.ownWindow.next, IKE2_NO_MESSAGE_ID) << width;
    EXPECT_EQ(fresh.deleteReason() >> 16, IKE2_REASON_VOLUME) << width;
    delete e;
  }
}

TEST_F(Ike2WindowTest, CompleteSlidesOverCompletedIds) {
  // Lowest 10, slots of 11 and 12 already completed: completing 10 moves lowest to 13.
  Ike2MessageWindow& window = shaped(sa->peerWindow, 4, 10, 13, {11, 12});
  TestExchange* ten = exchange();
  ASSERT_EQ(window.acceptRequestId(ten, 10), Ike2MessageWindow::ACCEPTED);
  window.completeRequestId(ten);
  EXPECT_EQ(window.lowest, 13u);
  EXPECT_EQ(window.next, 13u);
  EXPECT_EQ(window.slotOf(10).messageId, 10u);
  // Completing an ID above lowest leaves lowest and raises next.
  TestExchange* fifteen = exchange();
  window.lowest = 13;
  ASSERT_EQ(window.acceptRequestId(fifteen, 15), Ike2MessageWindow::ACCEPTED);
  window.completeRequestId(fifteen);
  EXPECT_EQ(window.lowest, 13u);
  EXPECT_EQ(window.next, 16u);
  // Width 0: lowest follows the ID.
  Ike2Sa other(initiator_setup(), &engine);
  other.peerWindow.next = 7;
  auto* seven = new TestExchange(&other, nullptr);
  ASSERT_EQ(other.peerWindow.acceptRequestId(seven, 7), Ike2MessageWindow::ACCEPTED);
  other.peerWindow.completeRequestId(seven);
  EXPECT_EQ(other.peerWindow.next, 8u);
  EXPECT_EQ(other.peerWindow.lowest, 8u);
}

TEST_F(Ike2WindowTest, CompleteKeepsTheInitMessagesForTheFirstAuth) {
  Ike2MessageWindow& window = sa->ownWindow;
  window.resizeWindow(4, false);
  window.slotOf(1).messageId = 0;
  // Slot 1 carried ID 0 with a stored message: an IKE_AUTH exchange keeps it, any other drops it.
  for (uint8_t cls : {IKE2_CLASS_AUTH, IKE2_CLASS_INFO}) {
    window.slotOf(1).messageId = 0;
    auto* e = new TestExchange(sa.get(), nullptr, IKE2_TYPE_AUTH, cls);
    ASSERT_TRUE(window.slotOf(1).out.reset(*e, e->cursor));
    ASSERT_NE(window.slotOf(1).out.length(), 0u);
    e->setMessageId(5);
    window.completeRequestId(e);
    EXPECT_EQ(window.slotOf(1).messageId, 5u);
    EXPECT_EQ(window.slotOf(1).out.length() != 0, cls == IKE2_CLASS_AUTH) << int(cls);
    window.slotOf(1).out.clear();
    delete e;
  }
}

TEST_F(Ike2WindowTest, RestartAtEndsPendingExchangesWith107) {
  Ike2MessageWindow& window = sa->ownWindow;
  window.resizeWindow(4, false);
  std::atomic<int> completions{0};
  CountRequest request(IKE_REQ_CREATE_IPSEC_SA, &completions);
  IkeRequest* parked = request.cloneParked();
  std::vector<TestExchange*> running = {exchange(parked), exchange(), exchange()};
  for (TestExchange* e : running) ASSERT_TRUE(window.allocateRequestId(e));
  ASSERT_EQ(window.count, 3u);
  const size_t parked_before = sa->parkedRequests();
  window.restartAt(40);
  ASSERT_EQ(endings.list.size(), 3u);
  for (auto& [id, status] : endings.list) EXPECT_EQ(status, 0x6B0000u) << id;
  EXPECT_EQ(window.count, 0u);
  EXPECT_EQ(window.next, 40u);
  EXPECT_EQ(window.lowest, 40u);
  EXPECT_EQ(window.slotAt(0), nullptr);
  // The request goes back to the SA to run again instead of completing.
  EXPECT_EQ(sa->parkedRequests(), parked_before + 1);
  EXPECT_EQ(completions.load(), 0);
  // Width 0: the base slot.
  Endings others;
  Ike2Sa other(initiator_setup(), &engine);
  auto* only = new TestExchange(&other, nullptr, IKE2_TYPE_INFORMATIONAL, IKE2_CLASS_INFO, &others);
  ASSERT_TRUE(other.ownWindow.allocateRequestId(only));
  other.ownWindow.restartAt(9);
  ASSERT_EQ(others.list.size(), 1u);
  EXPECT_EQ(others.list[0].second, 0x6B0000u);
  EXPECT_EQ(other.ownWindow.count, 0u);
  EXPECT_EQ(other.ownWindow.next, 9u);
}

TEST_F(Ike2WindowTest, GiveBackOnlyTheNewestId) {
  struct Case {
    uint32_t width, lowest, next, id;
    bool given;
    uint32_t nextAfter, lowestAfter;
  };
  const Case cases[] = {
      {4, 10, 12, 11, true, 11, 0}, {4, 10, 12, 10, false, 12, 10}, {4, 2, 20, 19, true, 19, 15},
      {0, 6, 7, 6, true, 6, 0},     {0, 3, 7, 6, true, 6, 6},       {4, 0, 0, 0xFFFFFFFF, true, 0xFFFFFFFF, 0xFFFFFFFB},
  };
  for (const Case& c : cases) {
    Ike2Sa fresh(initiator_setup(), &engine);
    Ike2MessageWindow& window = shaped(fresh.ownWindow, c.width, c.lowest, c.next);
    EXPECT_EQ(window.giveBackId(c.id), c.given) << c.id;
    EXPECT_EQ(window.next, c.nextAfter) << c.id;
    EXPECT_EQ(window.lowest, c.lowestAfter) << c.id;
  }
}

TEST_F(Ike2WindowTest, SlotLookups) {
  Ike2MessageWindow& window = sa->peerWindow;
  window.resizeWindow(4, false);
  window.lowest = 3;
  window.next = 3;
  TestExchange* three = exchange();
  TestExchange* five = exchange();
  ASSERT_EQ(window.acceptRequestId(three, 3), Ike2MessageWindow::ACCEPTED);
  window.completeRequestId(three);
  ASSERT_EQ(window.acceptRequestId(five, 5), Ike2MessageWindow::ACCEPTED);
  window.completeRequestId(five);
  TestExchange* sync = exchange();
  window.bindSyncSlot(sync);
  EXPECT_EQ(sync->messageId(), 0u);
  EXPECT_EQ(window.count, 3u);
  // Vector order (slot 1 holds 5, slot 3 holds 3), then the last-reply slot.
  EXPECT_EQ(window.slotAt(0)->exchange(), five);
  EXPECT_EQ(window.slotAt(1)->exchange(), three);
  EXPECT_EQ(window.slotAt(2)->exchange(), sync);
  EXPECT_EQ(window.slotAt(3), nullptr);
  EXPECT_EQ(window.slotForId(3)->exchange(), three);
  EXPECT_EQ(window.slotForId(5)->exchange(), five);
  EXPECT_EQ(window.slotForId(7), nullptr);  // slot 3, but it carries 3
  EXPECT_EQ(window.slotForId(9), nullptr);  // beyond next
  // Completing the sync exchange leaves the window alone.
  window.completeRequestId(sync);
  EXPECT_EQ(window.next, 6u);
  // A second sync exchange replaces the first.
  window.bindSyncSlot(exchange());
  EXPECT_EQ(window.count, 3u);
  window.resetWindow();
  EXPECT_EQ(window.count, 0u);
  EXPECT_EQ(window.width(), 0u);
  EXPECT_EQ(endings.list.size(), 4u);
}

// Random operations on both windows keep the count equal to the exchanges bound and never let a slot hold two.
TEST_F(Ike2WindowTest, RandomOperationsKeepTheBookkeeping) {
  std::mt19937 rng(46);
  const uint32_t rounds = vt_test::cases(2000);
  for (uint32_t round = 0; round < rounds; ++round) {
    Endings ends;  // outlives the SA, whose end destroys the exchanges left
    Ike2Sa fresh(initiator_setup(), &engine);
    std::vector<TestExchange*> live;
    auto make = [&] {
      auto* e = new TestExchange(&fresh, nullptr, IKE2_TYPE_INFORMATIONAL, IKE2_CLASS_INFO, &ends);
      ends.gone.erase(e);  // an address freed earlier in the round
      return e;
    };
    for (int step = 0; step < 40; ++step) {
      Ike2MessageWindow& window = rng() % 2 ? fresh.ownWindow : fresh.peerWindow;
      switch (rng() % 7) {
        case 0:
          window.resizeWindow(rng() % 10, rng() % 2 != 0);
          break;
        case 1: {
          auto* e = make();
          if (window.allocateRequestId(e))
            live.push_back(e);
          else
            delete e;
          break;
        }
        case 2: {
          auto* e = make();
          const uint32_t id = window.next + (rng() % 9) - 4;
          if (window.acceptRequestId(e, id) == Ike2MessageWindow::ACCEPTED)
            live.push_back(e);
          else
            delete e;
          break;
        }
        case 3:
        case 4:
          if (!live.empty()) {
            const size_t at = rng() % live.size();
            TestExchange* e = live[at];
            auto* slot = static_cast<Ike2WindowSlot*>(e->slot());
            if (slot != nullptr) (slot->tag ? fresh.peerWindow : fresh.ownWindow).completeRequestId(e);
            if (rng() % 2) {
              IkeExchange::destroy(e);
            }
          }
          break;
        case 5:
          if (rng() % 4 == 0) window.restartAt(static_cast<uint32_t>(rng() % 100));
          break;
        default:
          window.giveBackId(window.next - 1);
          break;
      }
      // Resizing and restarts end exchanges.
      live.erase(std::remove_if(live.begin(), live.end(), [&](TestExchange* e) { return ends.gone.count(e) != 0; }),
                 live.end());
      for (Ike2MessageWindow* w : {&fresh.ownWindow, &fresh.peerWindow}) {
        uint32_t bound = 0;
        for (uint32_t i = 0; Ike2WindowSlot* slot = w->slotAt(i); ++i) bound += slot->exchange() != nullptr;
        ASSERT_EQ(w->count, bound) << "round " << round << " step " << step;
      }
    }
  }
}

}  // namespace
