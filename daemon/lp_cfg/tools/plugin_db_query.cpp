// The installed plug-in database as the answer to the algorithm query of a check run.
#include "plugin_db_query.h"

#include <dirmap/dirmap.h>
#include <provset/provset.h>
#include <zp/zp_conf.h>

#include <cstring>

namespace {

std::string* g_lastError = nullptr;

// Keeps the first error of the configuration library for the reason of a failed open.
void sink(const char*, int32_t, int32_t level, const char* text) {
  if (level == 0 && g_lastError != nullptr && g_lastError->empty() && text != nullptr) *g_lastError = text;
}

// An enabled algorithm of an enabled plug-in at the level asked.
bool db_offers(ZPAlgRecord& record, uint32_t level) {
  ZPPluginRecord plugin;
  for (uint32_t p = 0; ZP_Conf_GetPluginInfo(p, &plugin) == ZP_OK; ++p) {
    if (!(plugin.Header.Flags & ZP_PLG_ENABLE)) continue;
    ZPAlgEntry entry;
    for (uint32_t a = 0; ZP_Conf_GetAlgInfo(p, a, &entry) == ZP_OK; ++a) {
      const ZPAlgRecord& e = entry.Alg;
      if (!(e.Flags & ZP_ALG_ENABLED) || !(e.Flags & level)) continue;
      if (e.Id != record.Id || e.Type != record.Type || e.Mode != record.Mode) continue;
      record = e;
      return true;
    }
  }
  return false;
}

}  // namespace

bool plugin_db_open(std::string& reason) {
  std::string error;
  g_lastError = &error;
  ZP_Conf_InitLog(sink);
  // Load mode 0: the database is read, no plug-in is loaded.
  const int32_t status = ZP_Conf_Init(0, 0, nullptr, 0);
  g_lastError = nullptr;
  if (status == ZP_OK) return true;
  char text[64];
  reason = ZP_Conf_StatusToStr(status, text, sizeof text);
  if (!error.empty()) reason += ": " + error;
  return false;
}

void plugin_db_close() { ZP_Conf_Finit(); }

std::string plugin_db_path() { return std::string(systemEtcDir()) + "zpm.cfg"; }

int32_t plugin_db_get_alg(uint32_t, ZPAlgRecord& record, uint32_t, uint32_t location) {
  if (record.Id == 0 || record.Type == 0) return ZP_ERR_BAD_PARAMETERS;
  const bool kernel = (location & kZpConfKernel) != 0;
  // Kernel level: the built-ins first; user level: the plug-ins before the core.
  if (kernel) {
    ZPAlgRecord builtin = record;
    if (ZP_Conf_GetAlg(0, builtin, 0, location) == ZP_OK) {
      record = builtin;
      return ZP_OK;
    }
  }
  if (db_offers(record, kernel ? ZP_ALG_KERNEL : ZP_ALG_USER)) return ZP_OK;
  return kernel ? ZP_ERR_NOT_FOUND : ZP_Conf_GetAlg(0, record, 0, location);
}
