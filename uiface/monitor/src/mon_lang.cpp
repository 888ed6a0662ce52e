// The process-wide language of the monitor's texts.
#include <monitor/mon_lang.h>

#include <strings.h>

#include <atomic>

namespace {

// Process-wide by design: the console program sets it once at start, the monitor window when the user switches
// language, and every printer on any thread reads it.
std::atomic<uint32_t> g_language{0};

}  // namespace

const char* mon_lang_str(const char* english, const char* russian) {
  return g_language.load(std::memory_order_relaxed) == kMonLangRussian ? russian : english;
}

void mon_set_lang(uint32_t language) { g_language.store(language, std::memory_order_relaxed); }

uint32_t mon_get_lang() { return g_language.load(std::memory_order_relaxed); }

bool mon_select_lang(const char* name) {
  if (name == nullptr) return false;
  static constexpr const char* kEnglish[] = {"eng", "en", "-eng", "-en"};
  static constexpr const char* kRussian[] = {"rus", "ru", "-rus", "-ru"};
  for (const char* word : kEnglish)
    if (strcasecmp(name, word) == 0) {
      mon_set_lang(kMonLangEnglish);
      return true;
    }
  for (const char* word : kRussian)
    if (strcasecmp(name, word) == 0) {
      mon_set_lang(kMonLangRussian);
      return true;
    }
  return false;
}
