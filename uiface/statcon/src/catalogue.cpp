// The module's texts in the order of its ".lng" files.
#include "catalogue.h"

namespace statcon {

namespace {

// Holds the module's English texts and describes them to the localization loader. localization()
// fills g_targets with the address of each slot of g_texts, then builds one description from the
// count, the encoding, the stamp and that array. CatalogueModule passes this description to its
// base class.
const char* g_texts[kCatalogueTexts] = {
    "Additional operation",
    "Admin login blocked",
    "Admin login failed",
    "Diagnostic:",
    "HA mode: %s\n",
    "IKE SA not found.\n",
    "IPsec SA not found.\n",
    "List of commands:",
    "Login expired",
    "Login failed: can't send command to tunneld",
    "No filters loaded\n",
    "Show ALG proxies info",
    "Show Cluster Nodes info",
    "Show Filters info",
    "Show IKE-CFG info",
    "Show IKE/IPsec States info",
    "Show Policy details",
    "Show Policy info",
    "Show Statistics",
    "Show proxies info",
    "Show routes info",
    "Switch Cluster Node to active mode",
    "Switch Cluster Node to passive mode",
    "Switch Cluster Node to single mode",
    "To see more usage add --help option after one of the command: ",
    "Usage:\n  ",
    "active",
    "clear statistics",
    " [command ...]",
    "login",
    "param",
    "passive",
    "password",
    "restore statistics",
    "single",
    "statistics type",
    "value",
    "tunneld command bridge read/write error\n",
    "tunneld command bridge read/write timeout\n",
    "tunneld started at: %s\n",
    "       worked: %s\n",
};

// Null entries until the first call of localization(), which fills them before the description
// that carries this array exists.
const char** g_targets[kCatalogueTexts] = {};

CCLocLoader::Localization& localization() {
  static CCLocLoader::Localization description = [] {
    // Takes the address of the slot, not the string in it, so a text can be exchanged by writing
    // another pointer through g_targets.
    for (int i = 0; i < kCatalogueTexts; ++i) g_targets[i] = &g_texts[i];
    constexpr int32_t kEncodingUtf8 = 8;
    return CCLocLoader::Localization{kCatalogueTexts, kEncodingUtf8, kCatalogueStamp, g_targets};
  }();
  return description;
}

}  // namespace

CatalogueModule::CatalogueModule() : CCModule("statcon", localization(), false) {}

}  // namespace statcon
