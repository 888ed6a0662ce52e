// The soft token over the CSP layer fed templates, mechanisms and wrapped keys from arbitrary bytes: searches,
// attribute reads into buffers of any length, object creation, unwrapping, digests and signatures run without
// reading past a buffer or crashing, on a token with a real container and a cipher key.
#include <p11vendor/vendor.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <dirmap/dirmap.h>
#include <extcsp/extcsp.h>
#include <registry/registry.h>

#include "private_root.h"
#include "template_driver.h"

namespace {

CK_FUNCTION_LIST_PTR f = nullptr;
CK_SESSION_HANDLE session = 0;
CK_OBJECT_HANDLE cipher = 0;

bool prepare() {
  const std::string folder = std::string(systemVarDir()) + "fuzz-registry";
  std::filesystem::create_directories(folder);
  std::filesystem::create_directories(systemEtcDir());
  const std::string key = std::string(regKeyAgentParams()) + "\\ExtCsp\\Readers";
  std::string error;
  registry::Store::update(
      registry::defaultPath(),
      [&](registry::Store& s) {
        s.setValue(key, registry::Value{"REGISTRY", registry::REG_SZ, folder});
        return true;
      },
      &error);
  const std::string pin = "fuzz-pin";
  HCRYPTPROV p = 0;
  if (!CryptAcquireContextA(&p, "\\\\.\\REGISTRY\\fuzz", nullptr, PROV_GOST_2012_256, CRYPT_NEWKEYSET)) {
    std::fprintf(stderr, "container: 0x%x\n", GetLastError());
    return false;
  }
  const PIN_RECORD record{0, pin.c_str()};
  HCRYPTKEY k = 0;
  const bool made =
      CryptSetProvParam(p, PP_PIN, reinterpret_cast<const BYTE*>(&record), 0) && CryptGenKey(p, AT_KEYEXCHANGE, 0, &k);
  if (k) CryptDestroyKey(k);
  CryptReleaseContext(p, 0);
  if (!made || C_GetFunctionList(&f) != CKR_OK || f->C_Initialize(nullptr) != CKR_OK) {
    std::fprintf(stderr, "module: 0x%x\n", GetLastError());
    return false;
  }
  CK_SLOT_ID slots[8];
  CK_ULONG n = 8;
  if (f->C_GetSlotList(CK_TRUE, slots, &n) != CKR_OK) return false;
  for (CK_ULONG i = 0; i < n && session == 0; ++i) {
    CK_TOKEN_INFO info;
    if (f->C_GetTokenInfo(slots[i], &info) != CKR_OK ||
        std::string(reinterpret_cast<char*>(info.label), 13) != "REGISTRY\\fuzz")
      continue;
    f->C_OpenSession(slots[i], CKF_SERIAL_SESSION, nullptr, nullptr, &session);
  }
  if (session == 0) std::fprintf(stderr, "no session over %lu slots\n", n);
  if (session == 0 || f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.c_str())),
                                 pin.size()) != CKR_OK)
    return false;
  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  CK_KEY_TYPE type = CKK_GOST28147;
  CK_BYTE value[32] = {1, 2, 3, 4, 5, 6, 7, 8};
  CK_ATTRIBUTE t[] = {
      {CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type}, {CKA_VALUE, value, sizeof value}};
  const CK_RV rv = f->C_CreateObject(session, t, 3, &cipher);
  if (rv != CKR_OK) std::fprintf(stderr, "cipher key: 0x%lx\n", rv);
  return rv == CKR_OK;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
  fuzz_root::enter(*argv);
  if (!prepare()) {
    std::fprintf(stderr, "fuzz_emutoken1_templates: the token could not be prepared\n");
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  emutoken1_drive::drive(f, session, cipher, data, size);
  return 0;
}
