// Many holders of sessions while the token list and the pools change under them. Run it under ThreadSanitizer too:
// a tree configured with -fsanitize=thread in CMAKE_C_FLAGS, CMAKE_CXX_FLAGS and the three linker flag variables
// (and VT_SANITIZE off) builds the same program race-checked.
#include "events.h"
#include "th_test.h"

#include <vt_test/depth.h>

#include <atomic>
#include <random>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(TokenhubStress, SessionsWhileReloadsEventsAndClosesRun) {
  th_test::RecordingLogger log;
  th_test::Double d;
  th_test::Events events;
  d.set("slot_count", 4);
  d.Token(0, "zero", "Z0");
  d.Token(1, "one", "O1");
  d.Token(2, "two", "T2");
  d.setSlot(1, "max_sessions", 2);  // a token with little room makes holders wait for each other
  d.setSlot(0, "max_attempts", 9);
  d.setSlot(0, "attempts_left", 4);
  auto entry = th_test::Start(th_test::Info(d.Path()), true);
  ASSERT_TRUE(entry->HasWatcher());

  // 60 s at full depth.
  const auto duration = std::chrono::milliseconds(vt_test::cases(60000, 1000));
  const auto end = std::chrono::steady_clock::now() + duration;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> uses{0};
  std::atomic<uint64_t> misses{0};

  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&, w] {
      std::mt19937 rng(w);
      while (!stop) {
        CK_SLOT_ID slot = rng() % 3;
        PKCS11::TokenEntry* token = th_test::FindToken(entry.get(), slot);
        if (token == nullptr) {
          ++misses;
          std::this_thread::yield();
          continue;
        }
        CK_SESSION_HANDLE session = token->AcquireSession(nullptr);
        CK_RV rv = CKR_OK;
        if (session != 0) {
          CK_BYTE data[32];
          rv = entry->Functions()->C_GenerateRandom(session, data, sizeof data);
          ++uses;
        }
        token->ReleaseSessionHandle(session, rv, nullptr);
        if (rng() % 64 == 0) {
          PKCS11::TokenExtendedInfo info;
          token->GetExtendedInfo(info, PKCS11::TokenExtendedInfo::NumbersAndTexts);
        }
        PKCS11::ReleaseTokenRef(token);
      }
    });
  }
  // Reloads, slot events of the module and explicit closes, each on a thread of its own.
  std::thread reloader([&] {
    int n = 0;
    while (!stop) {
      if (++n % 2) {
        PKCS11::ReloadTokens(entry.get(), true, true, "stress");
      } else {
        entry->ReloadTokensContent(1, "stress");
      }
      std::this_thread::sleep_for(3ms);
    }
  });
  std::thread plugger([&] {
    bool in = true;
    while (!stop) {
      if (in) {
        d.remove(2);
      } else {
        d.insert(2);
      }
      in = !in;
      std::this_thread::sleep_for(7ms);
    }
    d.insert(2);
  });
  std::thread closer([&] {
    std::mt19937 rng(99);
    while (!stop) {
      PKCS11::TokenEntry* token = th_test::FindToken(entry.get(), rng() % 3);
      if (token != nullptr) {
        token->CloseAllSessions(nullptr, "stress");
        PKCS11::ReleaseTokenRef(token);
      }
      std::this_thread::sleep_for(5ms);
    }
  });

  while (std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
  stop = true;
  for (auto& t : workers) t.join();
  reloader.join();
  plugger.join();
  closer.join();

  EXPECT_GT(uses.load(), 100u);
  EXPECT_EQ(d.overlaps(), 0u);  // no handle was ever in two holders' hands
  // Every pool is whole again and every session the module counts is one the manager knows.
  {
    std::shared_lock<std::shared_mutex> list(entry->tokenListLock);
    for (PKCS11::TokenEntry* token : entry->tokens) {
      EXPECT_EQ(token->PooledSessionCount(), token->OpenSessionCount());
      EXPECT_EQ(d.openSessions(token->SlotId()), token->OpenSessionCount());
    }
  }
  EXPECT_FALSE(events.Seen().empty());
  auto start = std::chrono::steady_clock::now();
  entry.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
}

}  // namespace
