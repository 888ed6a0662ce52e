#pragma once
// intlcrypt_mod: the international algorithms IKE negotiates, as a kernel crypto plug-in over OpenSSL's libcrypto.
// Its algorithms follow the call forms of <zpm/kplugin.h>: ESP ciphers and combined modes take a span descriptor
// and the ESP control word, integrity algorithms the AH form.
#include <zp/zp_record.h>
#include <zpm/kplugin.h>

#include <cstddef>
#include <cstdint>

namespace intlcrypt {

struct AlgEntry {
  ZPAlgRecord record;
  ZPKernelAlgOps ops;
};

// The algorithms as GETPLUGINCONF reports them (records and the six values).
size_t alg_count();
const AlgEntry& alg_at(size_t i);
// The module table every value above is listed in.
const ZpmModuleTable& module_table();
// Instances open now (REMOVE answers it: the module may go only at 0).
uint32_t open_instances();
// OpenSSL contexts the instances hold now: each processor slot makes its own on its first use in a direction.
uint32_t open_contexts();

}  // namespace intlcrypt
