// The neighbours the engine was given at start.
#include "ike/neighbours.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <mutex>

namespace {

std::mutex g_lock;
// Every bundle given stays, so that a reader of an earlier one never sees it freed.
std::list<IkeNeighbours>& given() {
  static std::list<IkeNeighbours> bundles;
  return bundles;
}
std::atomic<const IkeNeighbours*> g_current{nullptr};

}  // namespace

void ike_engine_init_neighbours(const IkeNeighbours& neighbours) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_current.store(&given().emplace_back(neighbours), std::memory_order_release);
}

const IkeNeighbours& ike_neighbours() {
  const IkeNeighbours* current = g_current.load(std::memory_order_acquire);
  if (current == nullptr) {
    std::fputs("IKE engine: used before its neighbours were given\n", stderr);
    std::abort();
  }
  return *current;
}
