#include <vt_test/wait.h>

#include <thread>

namespace vt_test {

bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit, std::chrono::milliseconds step) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(step);
  }
  return cond();
}

}  // namespace vt_test
