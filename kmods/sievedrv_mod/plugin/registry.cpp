// The tables of the loaded kernel plug-in modules: one list per process, shared by the packet driver and every
// plug-in module through this library.
#include <zpm/kplugin.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

std::mutex g_mu;
std::vector<const ZpmModuleTable*>& tables() {
  static std::vector<const ZpmModuleTable*> list;
  return list;
}

}  // namespace

extern "C" int zpm_register_module(const ZpmModuleTable* table) {
  if (!table || !table->Entries || table->Count == 0) return 0;
  std::lock_guard<std::mutex> lock(g_mu);
  auto& list = tables();
  if (std::find(list.begin(), list.end(), table) != list.end()) return 0;
  list.push_back(table);
  return 1;
}

extern "C" void zpm_unregister_module(const ZpmModuleTable* table) {
  std::lock_guard<std::mutex> lock(g_mu);
  auto& list = tables();
  list.erase(std::remove(list.begin(), list.end(), table), list.end());
}

extern "C" int zpm_entry_registered(uintptr_t value) {
  if (value == 0) return 0;
  std::lock_guard<std::mutex> lock(g_mu);
  for (const ZpmModuleTable* t : tables())
    for (size_t i = 0; i < t->Count; ++i)
      if (t->Entries[i] == value) return 1;
  return 0;
}
