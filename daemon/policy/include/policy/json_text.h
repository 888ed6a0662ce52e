#pragma once
// A small JSON appender over a caller's text: keys with their separators and numeric values. The caller writes
// the braces ("{\n" and "}\n"); the separator logic looks only at the text written so far.
#include <policy/export.h>

#include <cstdint>
#include <initializer_list>
#include <string>

class POLICY_API JsonText {
public:
  explicit JsonText(std::string& target) : text_(target) {}

  // Appends ",\n" unless the text ends (blanks aside) in '{' or '[' or holds only blanks, then the quoted key
  // made of the parts in order and "\": ". The parts are written as given: keys are the writer's own names.
  JsonText& key(std::initializer_list<const char*> parts);
  JsonText& putU64(uint64_t value);
  JsonText& putFloat2(float value);

private:
  std::string& text_;
};
