// The resolver file's text: reading its server and search values, putting new ones in place and the original lines
// back.
#include "ikecfg_resolver.h"

#include <algorithm>
#include <sstream>

namespace ikecfg {

namespace {

bool contains(const std::vector<std::string>& items, const std::string& item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

// The resolver takes a keyword only at the start of its line: an indented line is no setting.
std::string keyword_of(const std::string& line) { return line.substr(0, line.find_first_of(" \t")); }

std::string value_of(const std::string& line) {
  std::string rest = line.substr(keyword_of(line).size());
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

ResolverPart part_of(const std::string& line) {
  const std::string k = keyword_of(line);
  if (k == "nameserver") return ResolverPart::servers;
  if (k == "search" || k == "domain") return ResolverPart::search;
  return ResolverPart::other;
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

bool resolver_restore(ResolverText& r, ResolverPart part, const std::vector<std::string>& original) {
  if (part == ResolverPart::other) return false;
  // The other lines are the ones no merge moves: each original line of the part goes back after as many of them
  // as it had before it, and after as many of the other part's lines as it had between the last of those and it.
  // The other part may be merged now and have more or fewer lines there: a line that had all of them before it
  // still has, and one that had none still has none.
  auto gaps = [part](const std::vector<std::string>& lines) {
    std::vector<size_t> counts(1, 0);  // the other part's lines after each other line
    for (const auto& l : lines) {
      const ResolverPart p = part_of(l);
      if (p == ResolverPart::other)
        counts.push_back(0);
      else if (p != part)
        ++counts.back();
    }
    return counts;
  };
  const std::vector<size_t> had = gaps(original), has = gaps(r.lines);
  struct Place {
    size_t others, since;
    const std::string* text;
  };
  std::vector<Place> places;
  size_t others = 0, since = 0;
  for (const auto& l : original) {
    const ResolverPart p = part_of(l);
    if (p == part) {
      const size_t now = others < has.size() ? has[others] : 0;
      places.push_back({others, since == 0 ? 0 : since == had[others] ? now : std::min(since, now), &l});
    } else if (p == ResolverPart::other) {
      ++others;
      since = 0;
    } else {
      ++since;
    }
  }
  std::vector<std::string> out;
  size_t next = 0;
  others = since = 0;
  for (const auto& l : r.lines) {
    const ResolverPart p = part_of(l);
    if (p == part) continue;
    // Before an other line go all the lines of its gap; before a line of the other part those that preceded it.
    while (next < places.size() &&
           (places[next].others < others ||
            (places[next].others == others && (p == ResolverPart::other || places[next].since <= since))))
      out.push_back(*places[next++].text);
    out.push_back(l);
    if (p == ResolverPart::other) {
      ++others;
      since = 0;
    } else {
      ++since;
    }
  }
  for (; next < places.size(); ++next) out.push_back(*places[next].text);
  const bool changed = out != r.lines;
  r.lines = std::move(out);
  return changed;
}

bool resolver_remove(ResolverText& r, ResolverPart part, const std::vector<std::string>& items) {
  if (part == ResolverPart::other || items.empty()) return false;
  bool changed = false;
  std::vector<std::string> out;
  for (const auto& l : r.lines) {
    const auto values = part_of(l) == part ? split_items(value_of(l)) : std::vector<std::string>{};
    std::vector<std::string> kept;
    for (const auto& v : values)
      if (!contains(items, v)) kept.push_back(v);
    if (kept.size() == values.size()) {
      out.push_back(l);
      continue;
    }
    changed = true;
    if (kept.empty()) continue;
    const std::string keyword = keyword_of(l);
    std::string line = keyword;
    for (const auto& v : kept) line += " " + v;
    const size_t comment = l.find_first_of("#;", keyword.size());
    if (comment != std::string::npos) line += " " + l.substr(comment);
    out.push_back(line);
  }
  r.lines = std::move(out);
  return changed;
}

}  // namespace ikecfg
