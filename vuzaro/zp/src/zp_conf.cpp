// The daemon's algorithm query: the plug-in configuration first, then, at user level, this core's own algorithms.
#include <zp/zp_conf.h>

#include <provset/provset.h>
#include <zp/alg_vocabulary.h>

#include <cstring>

namespace {

constexpr uint32_t kUsagePrf = 5;

// The vocabulary family a usage class asks for (PRF keys come as MAC requests).
bool family_fits(const IkeAlgRow& row, uint32_t usage) {
  switch (usage) {
    case ZP_TYPE_CIPHER:
      return row.family == IKE_FAMILY_CIPHER && row.output == 0;
    case ZP_TYPE_AEAD:
      return row.family == IKE_FAMILY_CIPHER && row.output != 0;
    case ZP_TYPE_HASH:
      return row.family == IKE_FAMILY_HASH;
    case ZP_TYPE_MAC:
    case kUsagePrf:
      return row.family == IKE_FAMILY_PRF || row.family == IKE_FAMILY_INTEGRITY;
    case ZP_TYPE_KEYGEN:
      return row.family == IKE_FAMILY_KE;
    // The core compresses nothing: IPcomp algorithms come from kernel plug-ins only.
    default:
      return false;
  }
}

bool key_length_fits(const IkeAlgRow& row, uint32_t key_length) {
  if (row.family != IKE_FAMILY_CIPHER || key_length == 0) return true;
  for (uint8_t valid : row.key_lengths)
    if (valid != 0 && valid == key_length) return true;
  return false;
}

// The core's own algorithms: what its vocabulary names for the usage class, key length and output length asked.
int32_t core_offers(ZPAlgRecord& record) {
  for (const IkeAlgRow& row : kIkeAlgTable) {
    if (row.id == 1) continue;  // NONE
    if (ike_alg_type(row.id) != record.Id || ike_alg_mode(row.id) != record.Mode) continue;
    if (!family_fits(row, record.Type) || !key_length_fits(row, record.KeyLength)) continue;
    // The output length tells the truncations of one MAC or combined mode apart.
    if (record.OutputLength != 0 && row.family != IKE_FAMILY_HASH && row.output != record.OutputLength) continue;
    record.PluginParam = row.id;
    record.UseLimit = 0;
    std::memset(record.Name, 0, sizeof record.Name);
    std::strncpy(record.Name, row.name, sizeof record.Name - 1);
    record.Flags = ZP_ALG_USER | ZP_ALG_ENABLED;
    return ZP_OK;
  }
  return ZP_ERR_NOT_FOUND;
}

}  // namespace

int32_t ZP_Conf_GetAlg(uint32_t, ZPAlgRecord& record, uint32_t, uint32_t location) {
  if (record.Id == 0 || record.Type == 0) return ZP_ERR_BAD_PARAMETERS;
  const bool kernel = (location & kZpConfKernel) != 0;
  ZPAlgRecord request = record;
  request.Flags = (request.Flags & ~uint32_t{ZP_ALG_KERNEL | ZP_ALG_USER}) | (kernel ? ZP_ALG_KERNEL : ZP_ALG_USER);
  // No selector and no instance: the first match in the database answers with its record, nothing is opened.
  const int32_t status = ::ZP_Conf_GetAlg(nullptr, &request, nullptr);
  if (status == ZP_OK) {
    record = request;
    return ZP_OK;
  }
  // This core is the user-level provider behind every user plug-in.
  if (kernel || status != ZP_ERR_NOT_FOUND) return status;
  return core_offers(record);
}
