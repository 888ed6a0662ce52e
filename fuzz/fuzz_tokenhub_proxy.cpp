// Replies of a user's front end to the token manager's module-6 proxy: the first byte picks the call, the rest is
// the reply. Whatever arrives, the proxy writes only inside the caller's buffers (ASan watches) and answers a code.
#include "user_functions.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace {

class ReplayBridge : public PKCS11::UserProviderBridge {
public:
  bool SendCommand(const PKCS11::ProviderInfo&, uint32_t, const std::string&, std::string& r) override {
    r = reply;
    return true;
  }
  std::string reply;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto owned = std::make_unique<ReplayBridge>();
  ReplayBridge* bridge = owned.get();
  bridge->reply.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  PKCS11::ProviderInfo info;
  PKCS11::ProviderFunctionsUser proxy(std::move(owned), &info);
  (void)bridge;

  unsigned char buf[16];
  CK_ULONG len = sizeof buf;
  CK_ULONG list[4];
  CK_ULONG count = 4;
  unsigned char a1[8], a2[3];
  CK_ATTRIBUTE attrs[3] = {{CKA_ID, nullptr, 0}, {CKA_VALUE, a1, sizeof a1}, {CKA_LABEL, a2, sizeof a2}};
  CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
  CK_OBJECT_HANDLE h1 = 0, h2 = 0;
  switch (data[0] % 22) {
    case 0: {
      CK_INFO i;
      proxy.C_GetInfo(&i);
      break;
    }
    case 1: {
      CK_TOKEN_INFO t;
      proxy.C_GetTokenInfo(1, &t);
      break;
    }
    case 2: {
      CK_SLOT_INFO s;
      proxy.C_GetSlotInfo(1, &s);
      break;
    }
    case 3:
      proxy.C_GetSlotList(CK_TRUE, list, &count);
      break;
    case 4:
      proxy.C_GetMechanismList(1, list, &count);
      break;
    case 5:
      proxy.C_GetAttributeValue(1, 2, attrs, 3);
      break;
    case 6:
      proxy.C_FindObjects(1, list, 4, &count);
      break;
    case 7:
      proxy.C_Sign(1, buf, 4, buf, &len);
      break;
    case 8:
      proxy.C_Digest(1, buf, 4, nullptr, &len);
      break;
    case 9:
      proxy.C_WrapKey(1, &mech, 2, 3, buf, &len);
      break;
    case 10:
      proxy.C_GenerateRandom(1, buf, sizeof buf);
      break;
    case 11:
      proxy.C_GenerateKeyPair(1, &mech, attrs, 1, attrs, 1, &h1, &h2);
      break;
    case 12: {
      CK_MECHANISM_INFO m;
      proxy.C_GetMechanismInfo(1, 2, &m);
      break;
    }
    case 13:
      proxy.C_GetRandomSeed(1, buf, &len);
      break;
    case 14: {
      CK_BYTE b;
      proxy.C_RIDO_GetProfile(1, &b);
      break;
    }
    case 15:
      proxy.C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h1);
      break;
    case 16:
      proxy.C_CreateObject(1, attrs, 3, &h1);
      break;
    case 17:
      proxy.C_GenerateKey(1, &mech, attrs, 2, &h1);
      break;
    case 18:
      proxy.C_UnwrapKey(1, &mech, 2, buf, sizeof buf, attrs, 3, &h1);
      break;
    case 19:
      proxy.C_GetTokenExtFlags(1, &count);
      break;
    case 20:
      proxy.C_GetTokenParent(1, &h2);
      break;
    default: {
      CK_BYTE b;
      proxy.C_RIDO_GetPinCounter(1, 2, &b);
      break;
    }
  }
  return 0;
}
