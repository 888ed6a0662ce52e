// The engine's counters of exchanges, messages and what its SAs negotiated, kept in the engine they count.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

// The exchanges of one engine.
struct IkeExchangeCounters {
  std::atomic<uint32_t> live[32]{};
  std::atomic<uint32_t> started[32]{};
  std::atomic<uint32_t> failed[32]{};
  // Endings by status code 94..119 (index code - 94): the record's exchange errors are read from them.
  std::atomic<uint32_t> byStatus[26]{};
  // Exchanges that timed out (their status 104 is not counted by code).
  std::atomic<uint32_t> timeouts{0};
  // Live exchanges of the engine; waiters are woken when it reaches 0.
  std::mutex liveLock;
  std::condition_variable liveZero;
  uint32_t liveTotal = 0;
};

// What the statistics record counts beside the SAs and the exchanges: its words 129 to 154, one counter each at
// (word - 129). The monitors read them at these places, so an event counts in exactly one of them.
enum class IkeStat : uint8_t {
  RequestsDenied = 2,       // new IKE SA requests the responder dropped
  BundlesCreated = 5,       // Child SA bundles added to the SA database
  CookiesSent = 6,          // COOKIE notifications this host returned to a responder
  CookiesRequested = 7,     // COOKIE (or puzzle) replies this host made a peer answer
  ResumedInitiated = 8,     // IKE SAs created by session resumption, as initiator
  ResumedResponded = 9,     // and as responder
  RedirectsReceived = 10,   // REDIRECTs this host followed
  RedirectsSent = 11,       // REDIRECTs this host sent
  IkeRekeysInitiated = 12,  // IKE SA rekeys by role
  IkeRekeysResponded = 13,
  ChildRekeysInitiated = 14,  // Child SA rekeys by role
  ChildRekeysResponded = 15,
  IkeRekeyCollisions = 16,
  ChildRekeyCollisions = 17,
  MissingChildOwn = 18,        // CHILD_SA_NOT_FOUND from the peer: this host rekeyed an SA the peer does not have
  MissingChildPeer = 19,       // CHILD_SA_NOT_FOUND sent: the peer rekeyed an SA this host does not have
  TemporaryFailuresOwn = 20,   // TEMPORARY_FAILURE sent
  TemporaryFailuresPeer = 21,  // TEMPORARY_FAILURE from the peer
  MessagesReceived = 22,       // IKE messages that ran on an SA
  MessagesSent = 23,           // datagrams sent (each fragment, each resend)
  OldMessagesReceived = 24,    // retransmitted requests and duplicate fragments from the peer
  MessagesResent = 25,         // retransmissions of own messages
};
inline constexpr size_t IKE_STAT_WORDS = 26;

struct IkeStatCounters {
  std::atomic<uint32_t> words[IKE_STAT_WORDS]{};
  void count(IkeStat stat, uint32_t n = 1) { words[static_cast<size_t>(stat)].fetch_add(n, std::memory_order_relaxed); }
  uint32_t read(IkeStat stat) const { return words[static_cast<size_t>(stat)].load(std::memory_order_relaxed); }
};
