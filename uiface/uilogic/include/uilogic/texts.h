// The library's localization module "uilogic": one variable per English text of its controllers and settings
// groups. Each holds its English text until a language file is loaded into the module.
#pragma once

#include <uilogic/export.h>

#include <basecore/lng.h>

#include <cstdint>

namespace uilogic {

namespace txt {
#define UI_TEXT(name, english) extern UILOGIC_API const char* name;
#include <uilogic/ui_texts.def>
#undef UI_TEXT
}  // namespace txt

// Slots of the module and the stamp its ".lng" files carry.
inline constexpr uint32_t kTextsStamp = 0x6628D157u;
UILOGIC_API int textCount();

}  // namespace uilogic

namespace Loc {

// "uilogic", not required: without a file the English texts stay.
class UILOGIC_API UIModule : public CCModule {
public:
  UIModule();
};

}  // namespace Loc
