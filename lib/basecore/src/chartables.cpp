// Process-wide character tables and shared constants.
#include <basecore/chartables.h>

#include <cctype>
#include <clocale>
#include <cstring>
#include <cwctype>
#include <locale.h>
#include <mutex>

unsigned char chr_lower_table_ascii[256];
unsigned char chr_upper_table_ascii[256];
unsigned char chr_types_table_ascii[256];
char16_t chr_lower_table_utf16[65536];
char16_t chr_upper_table_utf16[65536];
bool chr_tables_prepare_done = false;

const char empty_string[1] = {0};
const char16_t empty_string16[1] = {0};
// Constant-initialised with GCC; clang 14 cannot evaluate libstdc++'s string constructor at compile time.
#if !defined(__clang__)
constinit
#endif
    const std::string std_null_string;

namespace {

struct RbTreeNilNode {
  void* left;
  void* right;
  void* parent;
  unsigned char color;
  unsigned char is_nil;
};
RbTreeNilNode rb_tree_nil_node = {nullptr, nullptr, nullptr, 0, 1};

// The wide tables come from a UTF-8 locale object rather than the process locale, so Cyrillic and
// other non-ASCII folding works even in a daemon started with LANG=C.
locale_t open_utf8_locale() {
  for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8", "en_US.utf8"}) {
    if (locale_t loc = newlocale(LC_CTYPE_MASK, name, nullptr)) return loc;
  }
  return nullptr;
}

void fill_tables() {
  const char* ctype = setlocale(LC_CTYPE, nullptr);
  if (ctype && std::strcmp(ctype, "C") == 0) setlocale(LC_CTYPE, "");
  setlocale(LC_NUMERIC, "C");

  for (int c = 0; c < 256; ++c) {
    chr_lower_table_ascii[c] = static_cast<unsigned char>(tolower(c));
    chr_upper_table_ascii[c] = static_cast<unsigned char>(toupper(c));
    chr_types_table_ascii[c] = islower(c) ? 'L' : isupper(c) ? 'U' : isdigit(c) ? 'D' : '.';
  }
  for (int c : {' ', '\t', '\n', '\r'}) chr_types_table_ascii[c] = 'W';

  locale_t utf8 = open_utf8_locale();
  for (unsigned u = 0; u < 65536; ++u) {
    wint_t lw = utf8 ? towlower_l(u, utf8) : towlower(u);
    wint_t up = utf8 ? towupper_l(u, utf8) : towupper(u);
    // A mapping that leaves the 16-bit range cannot be held by the table: keep the unit.
    chr_lower_table_utf16[u] = static_cast<char16_t>(lw <= 0xFFFF ? lw : u);
    chr_upper_table_utf16[u] = static_cast<char16_t>(up <= 0xFFFF ? up : u);
  }
  if (utf8) freelocale(utf8);
  chr_tables_prepare_done = true;
}

std::once_flag tables_once;

// Runs before the ordinary static constructors of the library, which may already use the tables.
__attribute__((constructor(101))) void chr_tables_at_load() { chr_tables_prepare(); }

}  // namespace

void* const RB_TREE_NIL_VOID = &rb_tree_nil_node;

void chr_tables_prepare() {
  if (chr_tables_prepare_done) return;
  std::call_once(tables_once, fill_tables);
}
