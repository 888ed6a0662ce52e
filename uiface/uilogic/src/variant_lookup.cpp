// Lookups in the value tables by value and by display text in the current language.
#include <uilogic/variants.h>

namespace ZOZIDUV {

namespace {

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whatever the locale: translated texts are UTF-8, whose bytes above 127 are compared as they are.
bool equalIgnoringAsciiCase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (asciiLower(*a) != asciiLower(*b)) return false;
  return *a == *b;
}

}  // namespace

const char* Variant::getName(int wanted, const char* fallback) const {
  for (const Variant* row = this; row->text; ++row)
    if (row->value == wanted) return *row->text;
  return fallback;
}

int Variant::getValue(const char* shown, int fallback) const {
  if (!shown) return fallback;
  for (const Variant* row = this; row->text; ++row)
    if (*row->text && equalIgnoringAsciiCase(*row->text, shown)) return row->value;
  return fallback;
}

}  // namespace ZOZIDUV
