// The stand-in of CM::GetPresharedKeyByName: the preshared keys of a process-wide table that the tests fill.
#include "ike/cm_services.h"

#include <map>
#include <mutex>

#include "cm_services_table.h"

namespace {

std::mutex& table_lock() {
  static std::mutex lock;
  return lock;
}

std::map<std::string, std::string>& table() {
  static std::map<std::string, std::string> keys;
  return keys;
}

}  // namespace

namespace CM {

bool GetPresharedKeyByName(const char* name, std::string& key) {
  if (name == nullptr) return false;
  std::lock_guard<std::mutex> lock(table_lock());
  auto it = table().find(name);
  if (it == table().end()) return false;
  key = it->second;
  return true;
}

void SetPresharedKey(const std::string& name, const std::string& key) {
  std::lock_guard<std::mutex> lock(table_lock());
  table()[name] = key;
}

void ClearPresharedKeys() {
  std::lock_guard<std::mutex> lock(table_lock());
  table().clear();
}

}  // namespace CM
