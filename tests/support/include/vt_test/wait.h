#pragma once
// Waiting for something another thread or process does, with a limit on the whole wait.
#include <chrono>
#include <functional>

namespace vt_test {

using namespace std::chrono_literals;

// Asks `cond` every `step` until it holds or `limit` has passed in total; then asks once more, so a condition
// that became true at the last moment still counts.
bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5000ms,
               std::chrono::milliseconds step = 10ms);

}  // namespace vt_test
