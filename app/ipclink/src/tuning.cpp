#include <ipclink/tuning.h>

#include <atomic>

namespace bridge::tuning {

namespace {
std::atomic<uint32_t> g_timedModeWaitMs{60000};
std::atomic<uint32_t> g_connectWaitMs{10000};
std::atomic<uint32_t> g_helloDeadlineMs{10000};
std::atomic<uint32_t> g_sessionsPerUser{32};
std::atomic<uint32_t> g_requestDeadlineMs{30000};
std::atomic<uint32_t> g_receiverWaitMs{60000};
std::atomic<uint64_t> g_userBufferBudget{128u << 20};
}  // namespace

void setTimedModeWaitMs(uint32_t ms) { g_timedModeWaitMs = ms; }
uint32_t timedModeWaitMs() { return g_timedModeWaitMs; }
void setConnectWaitMs(uint32_t ms) { g_connectWaitMs = ms; }
uint32_t connectWaitMs() { return g_connectWaitMs; }
void setHelloDeadlineMs(uint32_t ms) { g_helloDeadlineMs = ms; }
uint32_t helloDeadlineMs() { return g_helloDeadlineMs; }
void setSessionsPerUser(uint32_t n) { g_sessionsPerUser = n; }
uint32_t sessionsPerUser() { return g_sessionsPerUser; }
void setRequestDeadlineMs(uint32_t ms) { g_requestDeadlineMs = ms; }
uint32_t requestDeadlineMs() { return g_requestDeadlineMs; }
void setReceiverWaitMs(uint32_t ms) { g_receiverWaitMs = ms; }
uint32_t receiverWaitMs() { return g_receiverWaitMs; }
void setUserBufferBudget(uint64_t bytes) { g_userBufferBudget = bytes; }
uint64_t userBufferBudget() { return g_userBufferBudget; }

}  // namespace bridge::tuning
