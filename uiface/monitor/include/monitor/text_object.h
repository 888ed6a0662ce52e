// A lazy reader of the object texts the daemon answers with (the IPsec dispatcher statistics): members are a name,
// a colon and a value; a value is an object, a list, a quoted text or a bare word. Quotes around names, commas and
// the choice of single or double quotes are all optional. Nothing is copied: names and values are ranges of the
// reply, which must outlive every object and range taken from it.
#pragma once

#include <monitor/export.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

using MonTextRange = std::string_view;

// A malformed object text; what() is the reason ("expected ':'", "param name empty", ...).
class MonTextError : public std::runtime_error {
public:
  explicit MonTextError(const std::string& what) : std::runtime_error(what) {}
};

// Blanks (space, tab, CR, LF) removed at both ends.
MONITOR_API MonTextRange mon_text_trim(MonTextRange text);
// The text between a leading `opening` and a trailing `closing`; throws "expected {...}" (with the given brackets)
// when the text is shorter than two characters or not enclosed by them.
MONITOR_API MonTextRange mon_text_strip_braces(MonTextRange text, char opening, char closing);
// `text` starts with `opening`: the value up to its matching `closing`, both included, skipping quoted parts; none
// when the text ends first. Throws "expected closing quote X" for a quoted part without its end.
MONITOR_API std::optional<MonTextRange> mon_text_match_brackets(MonTextRange text, char opening, char closing);
// The position of the first `quote` at or after `from` that no backslash precedes; npos when there is none.
MONITOR_API size_t mon_text_find_quote(MonTextRange text, char quote, size_t from = 1);

class MonTextObject {
public:
  using Entries = std::map<MonTextRange, MonTextRange>;

  // The object of a whole reply: blanks and the outer braces removed. Throws MonTextError.
  MONITOR_API explicit MonTextObject(MonTextRange reply);
  // The object a member value holds (braces removed); an empty value gives an object without members. Throws.
  MONITOR_API static MonTextObject member(MonTextRange value);

  // The value stored under exactly this name as it stands in the text (quotes and braces kept), or an empty range.
  // The first lookup reads the members; a malformed text throws MonTextError then.
  MONITOR_API MonTextRange get(std::string_view name);

  // Reads every member of `text` into `entries` (a later equal name replaces the value). Throws MonTextError;
  // members read before the error stay stored.
  MONITOR_API static void parse(MonTextRange text, Entries& entries);

  MonTextRange text() const { return text_; }

private:
  MonTextObject() = default;

  MonTextRange text_;
  Entries entries_;
};
