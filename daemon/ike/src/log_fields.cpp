/*
 * Recovers the values in a finished log text by matching it against the printf-like format it came
 * from. split cuts the format into literal and conversion pieces, and match lays them over the
 * text recursively, adding a field for each guess and taking it back when the rest does not fit.
 * ike_log_fields succeeds only if the whole text is used up, and otherwise leaves the output
 * empty.
 */
#include <ike/log_fields.h>

#include <cctype>

namespace {

struct Piece {
  char conversion;  // 0: literal text
  std::string literal;
};

bool split(std::string_view format, std::vector<Piece>& pieces) {
  std::string literal;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      literal += format[i];
      continue;
    }
    if (i + 1 >= format.size()) return false;
    const char c = format[++i];
    if (c == '%') {
      literal += '%';
      continue;
    }
    if (c != 's' && c != 'u' && c != 'd') return false;
    if (!literal.empty()) pieces.push_back({0, std::move(literal)});
    literal.clear();
    pieces.push_back({c, {}});
  }
  if (!literal.empty()) pieces.push_back({0, std::move(literal)});
  return true;
}

bool number_ok(char conversion, std::string_view v) {
  if (conversion == 'd' && !v.empty() && v[0] == '-') v.remove_prefix(1);
  // Ten digits are enough for 4294967295; the value itself is not checked against 32 bits.
  if (v.empty() || v.size() > 10) return false;
  for (char c : v)
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) return false;
  return true;
}

// A bound on the tries: a text that does not follow its format must not cost much.
constexpr uint32_t MAX_STEPS = 20000;

bool match(const std::vector<Piece>& pieces, size_t k, std::string_view text, size_t at, std::vector<IkeLogField>& out,
           uint32_t& steps) {
  if (++steps > MAX_STEPS) return false;
  if (k == pieces.size()) return at == text.size();
  const Piece& p = pieces[k];
  if (p.conversion == 0) {
    if (text.substr(at, p.literal.size()) != p.literal) return false;
    return match(pieces, k + 1, text, at + p.literal.size(), out, steps);
  }
  const auto try_end = [&](size_t end) {
    const std::string_view value = text.substr(at, end - at);
    if (p.conversion != 's' && !number_ok(p.conversion, value)) return false;
    out.push_back({p.conversion, std::string(value)});
    if (match(pieces, k + 1, text, end, out, steps)) return true;
    out.pop_back();
    return false;
  };
  if (k + 1 == pieces.size()) return try_end(text.size());
  const Piece& next = pieces[k + 1];
  // Nothing marks the border between two adjacent strings, so the first is taken as empty.
  if (p.conversion == 's' && next.conversion == 's') return try_end(at);
  if (next.conversion == 0) {
    // Each place where the next literal occurs is a possible end, the earliest first. With "%s:
    // %u" and "a: b: 7", the end after "a" fails because "b: 7" is no number, and the next try
    // gives "a: b" and 7.
    for (size_t end = text.find(next.literal, at); end != std::string_view::npos;
         end = text.find(next.literal, end + 1))
      if (try_end(end)) return true;
    return false;
  }
  for (size_t end = at; end <= text.size(); ++end)
    if (try_end(end)) return true;
  return false;
}

}  // namespace

bool ike_log_fields(std::string_view format, std::string_view text, std::vector<IkeLogField>& out) {
  out.clear();
  std::vector<Piece> pieces;
  if (!split(format, pieces)) return false;
  uint32_t steps = 0;
  if (match(pieces, 0, text, 0, out, steps)) return true;
  out.clear();
  return false;
}
