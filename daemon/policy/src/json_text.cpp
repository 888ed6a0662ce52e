// The JSON appender.
#include <policy/json_text.h>

#include <cstdio>

JsonText& JsonText::key(std::initializer_list<const char*> parts) {
  // The text already written decides the separator: the last character that is not white space is
  // looked up, and a comma goes in unless it opens an object or array. After `{` the key follows
  // directly; after `"a": 1` it follows `,\n`; an empty text gets no comma.
  for (size_t i = text_.size(); i > 0; --i) {
    const char c = text_[i - 1];
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ') continue;
    if (c != '{' && c != '[') text_ += ",\n";
    break;
  }
  text_ += '"';
  for (const char* part : parts)
    if (part) text_ += part;
  text_ += "\": ";
  return *this;
}

JsonText& JsonText::putU64(uint64_t value) {
  char buffer[32];
  const int n = std::snprintf(buffer, sizeof buffer, "%llu", static_cast<unsigned long long>(value));
  if (n > 0) text_.append(buffer, static_cast<size_t>(n));
  return *this;
}

JsonText& JsonText::putFloat2(float value) {
  char buffer[64];
  const int n = std::snprintf(buffer, sizeof buffer, "%.2f", static_cast<double>(value));
  // snprintf returns the length the full text would have had, so the count is capped at the 63
  // characters the buffer can hold.
  if (n > 0) text_.append(buffer, static_cast<size_t>(n) < sizeof buffer ? static_cast<size_t>(n) : sizeof buffer - 1);
  return *this;
}
