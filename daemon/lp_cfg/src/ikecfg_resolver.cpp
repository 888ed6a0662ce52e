// The resolver file's text: reading its server and search values, and putting new ones in place.
#include "ikecfg_resolver.h"

#include <algorithm>
#include <sstream>

namespace ikecfg {

namespace {

bool contains(const std::vector<std::string>& items, const std::string& item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

std::string keyword_of(const std::string& line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  size_t j = i;
  while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
  return line.substr(i, j - i);
}

std::string value_of(const std::string& line) {
  const std::string k = keyword_of(line);
  const size_t at = line.find(k) + k.size();
  std::string rest = line.substr(at);
  const size_t hash = rest.find_first_of("#;");
  if (hash != std::string::npos) rest.resize(hash);
  return rest;
}

// Replaces the lines of one keyword by the new ones, at the place of the first old one (or at the front or end).
void replace_lines(std::vector<std::string>& lines, const std::vector<std::string>& keywords,
                   const std::vector<std::string>& fresh, bool at_front) {
  std::vector<std::string> out;
  bool placed = false;
  for (const auto& l : lines) {
    if (contains(keywords, keyword_of(l))) {
      if (!placed) out.insert(out.end(), fresh.begin(), fresh.end());
      placed = true;
      continue;
    }
    out.push_back(l);
  }
  if (!placed) out.insert(at_front ? out.begin() : out.end(), fresh.begin(), fresh.end());
  lines = std::move(out);
}

}  // namespace

ResolverText resolver_parse(const std::string& text) {
  ResolverText out;
  out.final_newline = text.empty() || text.back() == '\n';
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) out.lines.push_back(line);
  return out;
}

std::string resolver_render(const ResolverText& r) {
  std::string text;
  for (size_t i = 0; i < r.lines.size(); ++i) {
    text += r.lines[i];
    if (i + 1 < r.lines.size() || r.final_newline) text += '\n';
  }
  return text;
}

std::vector<std::string> split_items(const std::string& text) {
  std::vector<std::string> items;
  std::string item;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == ',') {
      if (!item.empty()) items.push_back(item);
      item.clear();
    } else {
      item += c;
    }
  }
  if (!item.empty()) items.push_back(item);
  return items;
}

std::string join_items(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ",") + i;
  return out;
}

std::string resolver_name_servers(const ResolverText& r) {
  std::vector<std::string> items;
  for (const auto& l : r.lines)
    if (keyword_of(l) == "nameserver")
      for (const auto& i : split_items(value_of(l))) items.push_back(i);
  return join_items(items);
}

std::string resolver_search_list(const ResolverText& r) {
  std::string value;
  for (const auto& l : r.lines)
    if (keyword_of(l) == "search" || keyword_of(l) == "domain") value = join_items(split_items(value_of(l)));
  return value;
}

bool resolver_merge(ResolverText& r, const std::optional<std::string>& servers,
                    const std::optional<std::string>& search) {
  bool changed = false;
  if (servers && *servers != resolver_name_servers(r)) {
    std::vector<std::string> fresh;
    for (const auto& i : split_items(*servers)) fresh.push_back("nameserver " + i);
    replace_lines(r.lines, {"nameserver"}, fresh, false);
    changed = true;
  }
  if (search && *search != resolver_search_list(r)) {
    const auto items = split_items(*search);
    std::vector<std::string> fresh;
    if (!items.empty()) {
      std::string line = "search";
      for (const auto& i : items) line += " " + i;
      fresh.push_back(line);
    }
    replace_lines(r.lines, {"search", "domain"}, fresh, true);
    changed = true;
  }
  return changed;
}

}  // namespace ikecfg
