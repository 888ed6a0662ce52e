// The resolver file's text as the IKE configuration client merges it: any file text and any server and search
// values. The text survives a parse and render unchanged; a merge keeps every other line in its order, values
// without comment or line-end characters read back as they were put in, restoring both parts gives the text, and
// taking the values out leaves none of them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "ikecfg_resolver.h"

namespace {

// As the resolver reads them: the keyword at the very start of its line (an indented one is another line).
bool is_merged_keyword(const std::string& line) {
  size_t j = 0;
  while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
  const std::string k = line.substr(0, j);
  return k == "nameserver" || k == "search" || k == "domain";
}

bool clean(const std::string& value) { return value.find_first_of("#;\n") == std::string::npos; }

std::vector<std::string> other_lines(const ikecfg::ResolverText& r) {
  std::vector<std::string> out;
  for (const auto& l : r.lines)
    if (!is_merged_keyword(l)) out.push_back(l);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The file text, then after a 0 byte the servers, after another the search value; a missing part stays.
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t first = input.find('\0');
  const std::string text = input.substr(0, first);
  std::optional<std::string> servers, search;
  if (first != std::string::npos) {
    const size_t second = input.find('\0', first + 1);
    servers = input.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    if (second != std::string::npos) search = input.substr(second + 1);
  }

  ikecfg::ResolverText r = ikecfg::resolver_parse(text);
  if (ikecfg::resolver_render(r) != text) std::abort();
  const std::vector<std::string> before = other_lines(r);
  const std::string old_servers = ikecfg::resolver_name_servers(r);
  const std::string old_search = ikecfg::resolver_search_list(r);
  const std::vector<std::string> original = r.lines;
  const bool changed = ikecfg::resolver_merge(r, servers, search);
  // Both parts put back give the original text to the byte.
  ikecfg::ResolverText back = r;
  ikecfg::resolver_restore(back, ikecfg::ResolverPart::servers, original);
  ikecfg::resolver_restore(back, ikecfg::ResolverPart::search, original);
  if (ikecfg::resolver_render(back) != text) std::abort();
  if (other_lines(r) != before) std::abort();
  if (!changed && (ikecfg::resolver_name_servers(r) != old_servers || ikecfg::resolver_search_list(r) != old_search))
    std::abort();
  // With clean values the written text reads back with the values put in (a line end in either value would
  // start a line of its own).
  const bool all_clean = (!servers || clean(*servers)) && (!search || clean(*search));
  const ikecfg::ResolverText again = ikecfg::resolver_parse(ikecfg::resolver_render(r));
  if (all_clean && (ikecfg::resolver_name_servers(again) != ikecfg::resolver_name_servers(r) ||
                    ikecfg::resolver_search_list(again) != ikecfg::resolver_search_list(r)))
    std::abort();
  if (servers && clean(*servers) &&
      ikecfg::resolver_name_servers(r) != ikecfg::join_items(ikecfg::split_items(*servers)))
    std::abort();
  if (search && clean(*search) && ikecfg::resolver_search_list(r) != ikecfg::join_items(ikecfg::split_items(*search)))
    std::abort();
  if (!servers && ikecfg::resolver_name_servers(r) != old_servers) std::abort();
  if (!search && ikecfg::resolver_search_list(r) != old_search) std::abort();
  // Taking the values out again leaves none of them in their part and every other line as it was.
  ikecfg::ResolverText out = r;
  const auto server_items = ikecfg::split_items(ikecfg::resolver_name_servers(r));
  const auto search_items = ikecfg::split_items(ikecfg::resolver_search_list(r));
  ikecfg::resolver_remove(out, ikecfg::ResolverPart::servers, server_items);
  ikecfg::resolver_remove(out, ikecfg::ResolverPart::search, search_items);
  if (!ikecfg::resolver_name_servers(out).empty() || other_lines(out) != other_lines(r)) std::abort();
  for (const auto& i : ikecfg::split_items(ikecfg::resolver_search_list(out)))
    for (const auto& gone : search_items)
      if (i == gone) std::abort();
  return 0;
}
