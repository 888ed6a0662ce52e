// Waits and limits of the bridge that a test or a special deployment may change before sessions are opened.
#pragma once

#include <ipclink/export.h>
#include <cstdint>

namespace bridge::tuning {

// A wait of a mode-1 session when the caller gives no time-out (60000 ms).
void setTimedModeWaitMs(uint32_t ms);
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

// The largest payload a frame may announce; a larger one ends the session that sent it.
inline constexpr uint32_t kMaxFramePayload = 64u << 20;
// Live command sessions of the server, and how far the count must fall before accepting resumes.
inline constexpr uint32_t kMaxLiveSessions = 64;
inline constexpr uint32_t kResumeMargin = 5;

}  // namespace bridge::tuning
