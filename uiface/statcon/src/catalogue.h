// The program's localization module "statcon": its translatable texts, loaded from the ".lng" files beside the
// front-end logic library's.
#pragma once

#include <basecore/lng.h>

#include <cstdint>

namespace statcon {

inline constexpr uint32_t kCatalogueStamp = 0x57A7C041u;
inline constexpr int kCatalogueTexts = 41;

// "statcon", not required: without a file the English texts stay.
class CatalogueModule final : public Loc::CCModule {
public:
  CatalogueModule();
};

}  // namespace statcon
