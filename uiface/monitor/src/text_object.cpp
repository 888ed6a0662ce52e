// The object text reader of the dispatcher statistics.
#include <monitor/text_object.h>

namespace {

// Reads brace-delimited object text with name and value pairs, in a loose JSON-like form. Values
// are ranges of the original text, not copies, so that text must outlive the object and what it
// returns. The constructor only strips the outer braces; the pairs are split on the first get(),
// and a nested object is read by passing its value to member(). Malformed text is reported by
// throwing MonTextError.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool is_quote(char c) { return c == '"' || c == '\''; }

[[noreturn]] void fail_no_quote(char quote) { throw MonTextError(std::string("expected closing quote ") + quote); }

// The end of a bare word: a blank, a comma or a closing bracket.
size_t bare_word_length(MonTextRange text) {
  size_t n = 0;
  while (n < text.size() && !is_blank(text[n]) && text[n] != ',' && text[n] != '}' && text[n] != ']') ++n;
  return n;
}

// The value at the start of `text` (already trimmed).
MonTextRange read_value(MonTextRange text) {
  // A quoted or bracketed value needs at least two characters, so anything shorter is read as a
  // bare word.
  if (text.size() >= 2) {
    const char first = text[0];
    if (is_quote(first)) {
      const size_t end = mon_text_find_quote(text, first);
      if (end == MonTextRange::npos) fail_no_quote(first);
      // The quotes stay part of the value, so its size tells the parser how much text to skip.
      return text.substr(0, end + 1);
    }
    if (first == '{' || first == '[') {
      const char closing = first == '{' ? '}' : ']';
      const std::optional<MonTextRange> value = mon_text_match_brackets(text, first, closing);
      if (!value) throw MonTextError(std::string("expected closing ") + closing);
      return *value;
    }
  }
  return text.substr(0, bare_word_length(text));
}

}  // namespace

MonTextRange mon_text_trim(MonTextRange text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// The size test stops a single character from serving as both opening and closing.
MonTextRange mon_text_strip_braces(MonTextRange text, char opening, char closing) {
  if (text.size() < 2 || text.front() != opening || text.back() != closing)
    throw MonTextError(std::string("expected ") + opening + "..." + closing);
  return text.substr(1, text.size() - 2);
}

size_t mon_text_find_quote(MonTextRange text, char quote, size_t from) {
  for (size_t i = from; i < text.size(); ++i) {
    // A quote directly after a backslash does not end the string.
    if (text[i] == quote && (i == 0 || text[i - 1] != '\\')) return i;
  }
  return MonTextRange::npos;
}

// Takes text[0] to be the opening bracket and scans from 1. In "{a:{b:1}}" the inner brace raises
// depth to 1, the first closing one lowers it to 0, and the second ends the match. Only brackets
// of the requested kind are counted.
std::optional<MonTextRange> mon_text_match_brackets(MonTextRange text, char opening, char closing) {
  size_t depth = 0;
  for (size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == closing) {
      if (depth == 0) return text.substr(0, i + 1);
      --depth;
    } else if (c == opening) {
      ++depth;
    } else if (is_quote(c)) {
      const size_t end = mon_text_find_quote(text, c, i + 1);
      if (end == MonTextRange::npos) fail_no_quote(c);
      // Jumps to the closing quote, so brackets inside a quoted string do not affect the depth.
      i = end;
    }
  }
  return std::nullopt;
}

MonTextObject::MonTextObject(MonTextRange reply)
    : text_(mon_text_trim(mon_text_strip_braces(mon_text_trim(reply), '{', '}'))) {}

MonTextObject MonTextObject::member(MonTextRange value) {
  MonTextObject object;
  // An empty value, which get() returns for a missing name, yields an object without members
  // instead of an error.
  if (!value.empty()) object.text_ = mon_text_trim(mon_text_strip_braces(value, '{', '}'));
  return object;
}

MonTextRange MonTextObject::get(std::string_view name) {
  // Parsing waits until here, so errors inside the braces surface from the first lookup and not
  // from the constructor.
  if (entries_.empty()) parse(text_, entries_);
  const auto it = entries_.find(name);
  return it == entries_.end() ? MonTextRange() : it->second;
}

void MonTextObject::parse(MonTextRange text, Entries& entries) {
  while (!text.empty()) {
    const size_t colon = text.find(':');
    // A colon at the very start means there is no name before it.
    if (colon == MonTextRange::npos || colon == 0) throw MonTextError("expected ':'");
    MonTextRange name = mon_text_trim(text.substr(0, colon));
    if (name.size() >= 2 && is_quote(name.front())) {
      if (name.back() != name.front()) throw MonTextError("param name malformed");
      name = name.substr(1, name.size() - 2);
    }
    if (name.empty()) throw MonTextError("param name empty");

    text = mon_text_trim(text.substr(colon + 1));
    const MonTextRange value = read_value(text);
    // When a name is repeated, the last value replaces the earlier ones.
    entries[name] = value;

    // Continues after the value just read. For "a: 1, b: 2" the rest is ", b: 2", and dropping the
    // comma leaves "b: 2" for the next round.
    text = mon_text_trim(text.substr(value.size()));
    if (!text.empty() && text.front() == ',') text = mon_text_trim(text.substr(1));
  }
}
