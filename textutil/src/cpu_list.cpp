// The processor-list text of THREADS_MASK.
#include <textutil/cpu_list.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

// The piece read whole by strtoul after blanks and tabs; false when it is empty, blank or has anything after the
// number.
bool parseWhole(std::string_view piece, int base, unsigned long max, unsigned long& value) {
  size_t start = 0;
  while (start < piece.size() && (piece[start] == ' ' || piece[start] == '\t')) ++start;
  if (start == piece.size()) return false;
  const std::string text(piece.substr(start));
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(text.c_str(), &end, base);
  // The whole piece, a NUL inside it included.
  if (end == text.c_str() || end != text.c_str() + text.size() || errno == ERANGE || v > max) return false;
  value = v;
  return true;
}

// Hexadecimal words joined by "," or "."; the first word is the most significant.
bool parseHexMask(std::string_view words, CpuSet& set) {
  std::vector<unsigned long> parsed;
  size_t start = 0;
  for (;;) {
    const size_t stop = words.find_first_of(",.", start);
    unsigned long word = 0;
    // A word is 32 bits: a longer one would silently lose processors.
    if (!parseWhole(words.substr(start, stop == std::string_view::npos ? stop : stop - start), 16, 0xFFFFFFFFul, word))
      return false;
    parsed.push_back(word);
    if (stop == std::string_view::npos) break;
    start = stop + 1;
  }
  for (size_t k = 0; k < parsed.size(); ++k) {
    const unsigned long word = parsed[parsed.size() - 1 - k];
    for (size_t bit = 0; bit < 32; ++bit) {
      if (!(word & (1ul << bit))) continue;
      // As with numbers, no processor above 2047.
      if (32 * k + bit >= set.size()) return false;
      set.set(32 * k + bit);
    }
  }
  return true;
}

// Numbers and ranges joined by ",".
bool parseList(std::string_view list, CpuSet& set) {
  size_t start = 0;
  for (;;) {
    const size_t stop = list.find(',', start);
    const std::string_view item = list.substr(start, stop == std::string_view::npos ? stop : stop - start);
    const size_t dash = item.find('-');
    unsigned long lo = 0, hi = 0;
    if (!parseWhole(item.substr(0, dash), 10, kCpuListMaxProcessor, lo)) return false;
    hi = lo;
    if (dash != std::string_view::npos) {
      const std::string_view upper = item.substr(dash + 1);
      if (upper.empty())
        hi = kCpuListMaxProcessor;
      else if (!parseWhole(upper, 10, kCpuListMaxProcessor, hi))
        return false;
    }
    if (lo > hi) std::swap(lo, hi);
    for (unsigned long cpu = lo; cpu <= hi; ++cpu) set.set(cpu);
    if (stop == std::string_view::npos) break;
    start = stop + 1;
  }
  return true;
}

}  // namespace

bool cpu_list_parse(std::string_view text, CpuSet& set) {
  set.reset();
  if (text.empty()) return false;
  if (text.starts_with("0x")) return parseHexMask(text.substr(2), set);
  if (text.starts_with("x")) return parseHexMask(text.substr(1), set);
  if (text == "*" || text == "-" || text == "ALL") return true;
  return parseList(text, set);
}
