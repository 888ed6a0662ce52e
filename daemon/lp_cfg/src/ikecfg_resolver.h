#pragma once
// The resolver file's text as the IKE configuration client reads and rewrites it: its `nameserver` lines hold
// the servers, its last `search` (or `domain`) line the domain list, each keyword at the start of its line. Pure
// text work, no file access.
#include <optional>
#include <string>
#include <vector>

namespace ikecfg {

struct ResolverText {
  std::vector<std::string> lines;  // without their line ends
  bool final_newline = true;
};

ResolverText resolver_parse(const std::string& text);
std::string resolver_render(const ResolverText& r);

// Items of a list separated by spaces, tabs or commas; and the comma-joined form.
std::vector<std::string> split_items(const std::string& text);
std::string join_items(const std::vector<std::string>& items);

// "NameServer": the addresses of the nameserver lines; "SearchList": the domains of the last search line.
std::string resolver_name_servers(const ResolverText& r);
std::string resolver_search_list(const ResolverText& r);

// Puts new server and search values into the lines (nullopt: that part stays), each at the place of the first
// old line of its kind; true when the text changed.
bool resolver_merge(ResolverText& r, const std::optional<std::string>& servers,
                    const std::optional<std::string>& search);

// The lines a merge rewrites: `nameserver` lines, and `search` or `domain` lines; every other line stays.
enum class ResolverPart { servers, search, other };

// Puts the part's lines of the original text back as they were, in place of the part's lines now, each where it
// stood among the other lines; true when the text changed.
bool resolver_restore(ResolverText& r, ResolverPart part, const std::vector<std::string>& original);

// Takes the items out of the part's lines, dropping a line left with none; every other line stays as it is. True
// when the text changed.
bool resolver_remove(ResolverText& r, ResolverPart part, const std::vector<std::string>& items);

}  // namespace ikecfg
