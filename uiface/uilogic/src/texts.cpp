// The module's variables and its description for the loader, in the order of the text list.
#include <uilogic/texts.h>

namespace uilogic {

namespace txt {
#define UI_TEXT(name, english) const char* name = english;
#include <uilogic/ui_texts.def>
#undef UI_TEXT
}  // namespace txt

namespace {

const char** textTargets[] = {
#define UI_TEXT(name, english) &txt::name,
#include <uilogic/ui_texts.def>
#undef UI_TEXT
};

constexpr int32_t kEncodingUtf8 = 8;

CCLocLoader::Localization textsLocalization = {static_cast<int32_t>(sizeof textTargets / sizeof textTargets[0]),
                                               kEncodingUtf8, kTextsStamp, textTargets};

}  // namespace

int textCount() { return textsLocalization.count; }

}  // namespace uilogic

Loc::UIModule::UIModule() : CCModule("uilogic", uilogic::textsLocalization, false) {}
