// lng_source <output.txt>
//
// Writes the English dictionary source of the library's localization module from its text list, so the list and
// the ".lng" file built from it never drift apart: the stamp, then one "name = text" line per text in list order,
// with line feeds, TABs and backslashes written as \n, \t and \\. A text lngwrite could not carry fails the build.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef UILOGIC_TEXTS_STAMP
#error "UILOGIC_TEXTS_STAMP must give the module's stamp"
#endif

namespace {

struct Entry {
  const char* name;
  const char* english;
};

const Entry kEntries[] = {
#define UI_TEXT(name, english) {#name, english},
#include <uilogic/ui_texts.def>
#undef UI_TEXT
};

bool escape(const char* text, std::string& out) {
  out.clear();
  for (const char* p = text; *p; ++p) {
    switch (*p) {
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\r':
        return false;
      default:
        out += *p;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: lng_source <output.txt>\n");
    return 2;
  }
  std::string source = "# The library's texts, English: written at build time from its text list.\n";
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "stamp = 0x%08X\n", static_cast<unsigned>(UILOGIC_TEXTS_STAMP));
  source += stamp;
  std::string text;
  for (const Entry& e : kEntries) {
    if (!escape(e.english, text)) {
      std::fprintf(stderr, "lng_source: %s: a carriage return cannot be written\n", e.name);
      return 1;
    }
    source.append(e.name).append(" = ").append(text).append("\n");
  }
  const std::string output = argv[1], temp = output + ".tmp";
  FILE* f = std::fopen(temp.c_str(), "wb");
  if (!f) {
    std::fprintf(stderr, "lng_source: %s: %s\n", temp.c_str(), std::strerror(errno));
    return 1;
  }
  const bool written = std::fwrite(source.data(), 1, source.size(), f) == source.size();
  if (std::fclose(f) != 0 || !written || std::rename(temp.c_str(), output.c_str()) != 0) {
    std::remove(temp.c_str());
    std::fprintf(stderr, "lng_source: %s: write failed\n", output.c_str());
    return 1;
  }
  return 0;
}
