// The monitor's language: every text the monitor shows is an English and Russian pair, picked by one
// process-wide setting (English until a language is chosen).
#pragma once

#include <cstdint>

inline constexpr uint32_t kMonLangEnglish = 1;
inline constexpr uint32_t kMonLangRussian = 2;

// The Russian text when the language is Russian, else the English one.
const char* mon_lang_str(const char* english, const char* russian);
void mon_set_lang(uint32_t language);
uint32_t mon_get_lang();
// "eng", "en", "-eng", "-en" choose English; "rus", "ru", "-rus", "-ru" Russian (any case). Another name changes
// nothing and gives false.
bool mon_select_lang(const char* name);
