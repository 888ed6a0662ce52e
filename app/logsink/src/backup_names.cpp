// Backup names of the log file and the choice of the next backup number.
#include "backup_names.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <limits>

namespace elog {

bool parse_backup_name(const std::string& name, const std::string& stem, uint32_t& number) {
  static const std::string kSuffix = ".bak";
  if (name.size() <= stem.size() + 5 || name.compare(0, stem.size(), stem) != 0 || name[stem.size()] != '_')
    return false;
  if (name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) return false;
  const size_t first = stem.size() + 1;
  const size_t last = name.size() - kSuffix.size();
  if (first >= last) return false;
  uint64_t value = 0;
  for (size_t i = first; i < last; ++i) {
    const char c = name[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > std::numeric_limits<uint32_t>::max()) return false;
  }
  number = static_cast<uint32_t>(value);
  return true;
}

backup_plan_t plan_backups(std::vector<backup_file_t> found, uint32_t depth) {
  backup_plan_t plan;
  if (found.empty()) return plan;
  if (depth == 0) {
    for (auto& b : found) plan.remove.push_back(b.name);
    return plan;
  }
  // Ordered by number; of two names with the same number the one listed last counts.
  std::stable_sort(found.begin(), found.end(),
                   [](const backup_file_t& a, const backup_file_t& b) { return a.number < b.number; });
  std::vector<backup_file_t> backups;
  for (auto& b : found) {
    if (!backups.empty() && backups.back().number == b.number)
      backups.back() = b;
    else
      backups.push_back(b);
  }
  const size_t keep = depth - 1;  // with the new one, `depth` remain
  if (backups.back().number == std::numeric_limits<uint32_t>::max()) {
    // Wrap-around. Numbers grow by one per backup, so on the circle of numbers the widest step between neighbours
    // leads from the newest to the oldest. After a wrap that is the step above the numbers from 0 upward, however
    // many of them there are (a depth lowered since leaves more than the new depth), so the next number never takes
    // the place of the newest backup. Without a wrap it is the step from 4294967295 round to the lowest number.
    size_t newest = backups.size() - 1;
    uint64_t widest = uint64_t{backups.front().number} + 1;  // from 4294967295 round to the lowest
    for (size_t i = 0; i + 1 < backups.size(); ++i) {
      const uint64_t step = uint64_t{backups[i + 1].number} - backups[i].number;
      if (step > widest) {
        widest = step;
        newest = i;
      }
    }
    plan.next = backups[newest].number + 1;  // 0 after 4294967295
    // Oldest first, as the deletions below take them.
    std::rotate(backups.begin(), backups.begin() + static_cast<std::ptrdiff_t>(newest + 1), backups.end());
  } else {
    plan.next = backups.back().number + 1;
  }
  if (backups.size() > keep)
    for (size_t i = 0; i < backups.size() - keep; ++i) plan.remove.push_back(backups[i].name);
  return plan;
}

std::vector<backup_file_t> list_backups(const std::string& folder, const std::string& stem) {
  std::vector<backup_file_t> found;
  DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return found;
  while (dirent* e = readdir(dir)) {
    uint32_t number;
    if (parse_backup_name(e->d_name, stem, number)) found.push_back({number, e->d_name});
  }
  closedir(dir);
  return found;
}

std::string backup_path(const std::string& stem_path, uint32_t number) {
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, "_%010u.bak", number);
  return stem_path + suffix;
}

}  // namespace elog
