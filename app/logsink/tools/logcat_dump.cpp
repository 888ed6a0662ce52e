// logcat-dump: prints a built catalogue table as tab-separated rows (id, tag, category, severity, class, text after
// the tag's TAB with \\ \t \n \r escapes), after a header line: the form of catalogue/messages.*.tsv, so the build can
// be compared with its data by anyone.
#include <logsink/catalogue.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string escape(const char* text) {
  std::string out;
  for (const char* p = text; *p; ++p) {
    switch (*p) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += *p;
    }
  }
  return out;
}

int usage() {
  std::fputs("usage: logcat-dump [--language N]   (N = 1 Russian, any other value English; default 0)\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t language = elog::LANGUAGE_ENGLISH;
  if (argc == 3 && std::strcmp(argv[1], "--language") == 0) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(argv[2], &end, 10);
    if (end == argv[2] || *end != '\0') return usage();
    language = static_cast<uint32_t>(value);
  } else if (argc != 1) {
    return usage();
  }

  // Through the catalogue's own lookups, so the dump shows what the event log formats with.
  elog::catalogue_select_language(language);
  std::string out = "id\ttag\tcategory\tseverity\tclass\ttext\n";
  int status = 0;
  elog::catalogue_reader reader;
  for (uint32_t id = 0; id < elog::kCatalogueSize; ++id) {
    const elog::catalogue_entry_t* entry = reader.find(id);
    const char* tab = std::strchr(entry->text, '\t');
    if (tab == nullptr) {
      std::fprintf(stderr, "logcat-dump: message %u has no tag\n", id);
      status = 1;
      tab = entry->text - 1;  // print the whole text, with an empty tag
    }
    const uint32_t flags = entry->flags;
    if (elog::flags_id(flags) != id || (flags >> 24) != 0) {
      std::fprintf(stderr, "logcat-dump: message %u has the flags word 0x%08X\n", id, flags);
      status = 1;
    }
    out += std::to_string(id) + '\t' + std::string(entry->text, tab < entry->text ? 0 : tab - entry->text) + '\t' +
           std::to_string(elog::flags_category(flags)) + '\t' + elog::severity_name(flags) + '\t' +
           std::to_string(elog::flags_class(flags)) + '\t' + escape(tab + 1) + '\n';
  }
  if (reader.find(elog::kCatalogueSize) != nullptr) status = 1;
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? status : 1;
}
