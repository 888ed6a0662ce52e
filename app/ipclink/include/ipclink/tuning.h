// Waits and limits of the bridge that a test or a special deployment may change before sessions are opened.
#pragma once

#include <bridge/tuning.h>
#include <ipclink/export.h>

#include <cstdint>

namespace bridge::tuning {

// A wait of a mode-1 session when the caller gives no time-out (60000 ms).
IPCLINK_API void setTimedModeWaitMs(uint32_t ms);
uint32_t timedModeWaitMs();
// How long a client retries to reach the daemon's socket (10000 ms).
IPCLINK_API void setConnectWaitMs(uint32_t ms);
uint32_t connectWaitMs();
// How long the server waits for the first request of a new connection (10000 ms).
void setHelloDeadlineMs(uint32_t ms);
uint32_t helloDeadlineMs();
// Live command sessions one user other than root may hold (32 of the 64).
void setSessionsPerUser(uint32_t n);
uint32_t sessionsPerUser();

// How long a whole request (from its first byte) or a whole answer may take on a server session (30000 ms).
void setRequestDeadlineMs(uint32_t ms);
uint32_t requestDeadlineMs();
// Total limit of a request to a client's receiver, of a question to clients, or of each client's exchange in a
// notification to all, when the caller gives none (60000 ms). A receiver that does not answer within the limit is
// dropped from the pool.
void setReceiverWaitMs(uint32_t ms);
uint32_t receiverWaitMs();
// Bytes of incoming requests and answers that the sessions of one user other than root may hold buffered at once
// (128 MiB); a session whose next bytes would pass it is ended.
void setUserBufferBudget(uint64_t bytes);
uint64_t userBufferBudget();

// The largest reply payload a frame may announce; a larger one ends the session that sent it.
inline constexpr uint32_t kMaxFramePayload = 64u << 20;
// Live command sessions of the server, and how far the count must fall before accepting resumes.
inline constexpr uint32_t kMaxLiveSessions = 64;
inline constexpr uint32_t kResumeMargin = 5;
// Session slots only root may take, so that no set of other users can lock root out.
inline constexpr uint32_t kRootReservedSessions = 4;
// Pooled receivers of one user other than root, and of all such users together.
inline constexpr uint32_t kMaxReceiversPerUser = 16;
inline constexpr uint32_t kMaxReceiversOfUsers = 64;

}  // namespace bridge::tuning
