// Product identity texts and the product substitution.
#include <dirmap/dirmap.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

namespace {

// Constant-initialised, so they hold their load-time values before any other initialiser runs.
std::atomic<const char*> g_product{"VELTRAN Client"};
std::atomic<const char*> g_vendor{"ORMEK+"};

// Replaced names stay alive until unload: a caller may still hold an older pointer.
std::mutex g_renameLock;
std::deque<std::string> g_replacedNames;

const char* keep(const char* text) {
  g_replacedNames.emplace_back(text);
  return g_replacedNames.back().c_str();
}

}  // namespace

extern "C" {

const char* productName(void) { return g_product.load(std::memory_order_acquire); }
const char* vendorShortName(void) { return g_vendor.load(std::memory_order_acquire); }
const char* vendorName(void) { return "ORMEK+ Limited Liability Company"; }
const char* productVendor(void) { return "veltran"; }
const char* productVersion(void) { return "6.80"; }
const char* productBuild(void) { return "22757.23777"; }
const char* productBuildDate(void) { return "2023/12/04 15:13"; }
const char* productCpu(void) { return "amd64"; }
const char* productOs(void) { return "Linux"; }
const char* productTarget(void) { return "CLIENT"; }

void setProductAndVendorShortName(const char* product, const char* vendor, const void* marker) {
  if (marker == nullptr || product == nullptr || vendor == nullptr) return;
  if (std::memcmp(marker, DIRMAP_PRODUCT_MARKER, DIRMAP_PRODUCT_MARKER_SIZE) != 0) return;
  std::lock_guard<std::mutex> guard(g_renameLock);
  g_product.store(keep(product), std::memory_order_release);
  g_vendor.store(keep(vendor), std::memory_order_release);
}

}  // extern "C"
