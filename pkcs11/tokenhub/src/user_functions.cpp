// The user-session proxy: each PKCS#11 call of a module in a user's session as one module-6 request.
#include "user_functions.h"

#include <tokenhub/user_wire.h>

#include <secret/secret_string.h>

#include <cstring>

namespace PKCS11 {

namespace {

using namespace UserWire;

// The bytes of a field that must have arrived whole; advances past them.
const uint8_t* Take(CommandStreamIn& in, uint64_t n) {
  if (n > in.remaining()) throw CommandStreamError;
  const uint8_t* p = in.data() + in.position();
  for (uint64_t i = 0; i < n; ++i) in.readU8();
  return p;
}

uint32_t Capacity(const void* buffer, const CK_ULONG* length) {
  return buffer != nullptr && length != nullptr ? ToWire(*length) : 0;
}

void WriteBytes(CommandStreamOut& out, const void* data, CK_ULONG length) {
  out.writeBytes(data, data != nullptr ? length : 0);
}

void WriteTemplate(CommandStreamOut& out, const CK_ATTRIBUTE* attrs, CK_ULONG count) {
  out.writeU32(ToWire(count));
  for (CK_ULONG i = 0; i < count; ++i) {
    out.writeU32(ToWire(attrs[i].type));
    out.writeU32(ToWire(attrs[i].ulValueLen));
    const bool value = attrs[i].pValue != nullptr && attrs[i].ulValueLen != CK_UNAVAILABLE_INFORMATION;
    out.writeBytes(attrs[i].pValue, value ? attrs[i].ulValueLen : 0);
  }
}

// The parameter travels raw; the password of the PKCS#8 key-wrap parameter follows it as a field of its own.
void WriteMechanism(CommandStreamOut& out, const CK_MECHANISM* m) {
  out.writeU32(ToWire(m->mechanism));
  out.writeU32(ToWire(m->ulParameterLen));
  WriteBytes(out, m->pParameter, m->ulParameterLen);
  if (m->mechanism == CKM_GOST_CIPHER_PKCS8_KEY_WRAP) {
    const void* password = nullptr;
    uint32_t length = 0;
    if (m->pParameter != nullptr && m->ulParameterLen >= sizeof(void*) + sizeof(uint32_t)) {
      std::memcpy(&password, m->pParameter, sizeof password);
      std::memcpy(&length, static_cast<const char*>(m->pParameter) + sizeof(void*), sizeof length);
    }
    out.writeBytes(password, password != nullptr ? length : 0);
  }
}

// An output byte string into a caller's buffer of *length bytes (capacity 0: the length only).
CK_RV ReadOutput(CommandStreamIn& in, CK_RV rv, uint32_t capacity, CK_BYTE_PTR buffer, CK_ULONG_PTR length) {
  const uint32_t n = in.readU32();
  if (length == nullptr) return rv;
  if (capacity == 0) {
    *length = n;
    return rv;
  }
  if (n > capacity) {
    *length = n;
    return CKR_BUFFER_TOO_SMALL;
  }
  const uint8_t* p = Take(in, n);
  if (buffer != nullptr && rv == CKR_OK) std::memcpy(buffer, p, n);
  *length = n;
  return rv;
}

// A counted list of u32 values into a caller's array of capacity elements.
template <class T>
CK_RV ReadList(CommandStreamIn& in, CK_RV rv, uint32_t capacity, T* array, CK_ULONG_PTR count) {
  const uint32_t n = in.readU32();
  if (count == nullptr) return rv;
  if (capacity == 0 || array == nullptr) {
    *count = n;
    return rv;
  }
  if (n > capacity) {
    *count = n;
    return CKR_BUFFER_TOO_SMALL;
  }
  for (uint32_t i = 0; i < n; ++i) array[i] = in.readU32();
  *count = n;
  return rv;
}

bool BadTemplate(const CK_ATTRIBUTE* attrs, CK_ULONG count) { return attrs == nullptr && count != 0; }

}  // namespace

ProviderFunctionsUser::ProviderFunctionsUser(std::unique_ptr<UserProviderBridge> bridge, const ProviderInfo* info)
    : bridge_(std::move(bridge)), info_(info) {}

ProviderFunctionsUser::~ProviderFunctionsUser() = default;

CK_RV ProviderFunctionsUser::Call(uint32_t command, const Writer& write, const Reader& read) {
  // Requests carry PINs and data to encrypt, answers carry key values and plaintext: both buffers are overwritten
  // when the call ends, and growing leaves no copy behind.
  secret::SecretString request, reply;
  CommandStreamOut out(request.str(), CommandStreamOut::WipeOnGrowth{});
  out.writeU64(bridge_->moduleHandle);
  if (write) write(out);
  if (!bridge_->SendCommand(*info_, command, request, reply.str())) return CKR_USER_PROVIDER_CONNECTION_LOST;
  // The front end runs with a user's rights: a reply it got wrong is a device error of that module, nothing more.
  try {
    CommandStreamIn in(reply.str());
    const CK_RV rv = in.readU32();
    if (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL) return rv;
    return read ? read(in, rv) : rv;
  } catch (const char*) {
    return CKR_DEVICE_ERROR;
  }
}

CK_RV ProviderFunctionsUser::C_Initialize(CK_VOID_PTR) { return Call(Initialize, nullptr); }

CK_RV ProviderFunctionsUser::C_Finalize(CK_VOID_PTR) { return Call(Finalize, nullptr); }

CK_RV ProviderFunctionsUser::C_GetInfo(CK_INFO_PTR pInfo) {
  if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
  return Call(GetInfo, nullptr, [&](CommandStreamIn& in, CK_RV rv) {
    CK_INFO info{};
    Read(in, info);
    *pInfo = info;
    return rv;
  });
}

CK_RV ProviderFunctionsUser::C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
  if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
  const uint32_t capacity = Capacity(pSlotList, pulCount);
  return Call(
      GetSlotList,
      [&](CommandStreamOut& out) {
        out.writeU8(tokenPresent);
        out.writeU32(capacity);
      },
      [&](CommandStreamIn& in, CK_RV rv) { return ReadList(in, rv, capacity, pSlotList, pulCount); });
}

CK_RV ProviderFunctionsUser::C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
  if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
  return Call(
      GetSlotInfo, [&](CommandStreamOut& out) { out.writeU32(ToWire(slotID)); },
      [&](CommandStreamIn& in, CK_RV rv) {
        CK_SLOT_INFO info{};
        Read(in, info);
        *pInfo = info;
        return rv;
      });
}

CK_RV ProviderFunctionsUser::C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
  if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
  return Call(
      GetTokenInfo, [&](CommandStreamOut& out) { out.writeU32(ToWire(slotID)); },
      [&](CommandStreamIn& in, CK_RV rv) {
        CK_TOKEN_INFO info{};
        Read(in, info);
        *pInfo = info;
        return rv;
      });
}

CK_RV ProviderFunctionsUser::C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                                                CK_ULONG_PTR pulCount) {
  if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
  const uint32_t capacity = Capacity(pMechanismList, pulCount);
  return Call(
      GetMechanismList,
      [&](CommandStreamOut& out) {
        out.writeU32(ToWire(slotID));
        out.writeU32(capacity);
      },
      [&](CommandStreamIn& in, CK_RV rv) { return ReadList(in, rv, capacity, pMechanismList, pulCount); });
}

CK_RV ProviderFunctionsUser::C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type,
                                                CK_MECHANISM_INFO_PTR pInfo) {
  if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
  return Call(
      GetMechanismInfo,
      [&](CommandStreamOut& out) {
        out.writeU32(ToWire(slotID));
        out.writeU32(ToWire(type));
      },
      [&](CommandStreamIn& in, CK_RV rv) {
        CK_MECHANISM_INFO info{};
        Read(in, info);
        *pInfo = info;
        return rv;
      });
}

CK_RV ProviderFunctionsUser::C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                                         CK_UTF8CHAR_PTR pLabel) {
  return Call(InitToken, [&](CommandStreamOut& out) {
    out.writeU32(ToWire(slotID));
    WriteBytes(out, pPin, ulPinLen);
    out.writeCString(reinterpret_cast<const char*>(pLabel));
  });
}

CK_RV ProviderFunctionsUser::C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  return Call(InitPIN, [&](CommandStreamOut& out) {
    out.writeU32(ToWire(hSession));
    WriteBytes(out, pPin, ulPinLen);
  });
}

CK_RV ProviderFunctionsUser::C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                                      CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
  return Call(SetPIN, [&](CommandStreamOut& out) {
    out.writeU32(ToWire(hSession));
    WriteBytes(out, pOldPin, ulOldLen);
    WriteBytes(out, pNewPin, ulNewLen);
  });
}

CK_RV ProviderFunctionsUser::C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY,
                                           CK_SESSION_HANDLE_PTR phSession) {
  if (phSession == nullptr) return CKR_ARGUMENTS_BAD;
  return Call(
      OpenSession,
      [&](CommandStreamOut& out) {
        out.writeU32(ToWire(slotID));
        out.writeU32(ToWire(flags));
      },
      [&](CommandStreamIn& in, CK_RV rv) {
        *phSession = in.readU32();
        return rv;
      });
}

CK_RV ProviderFunctionsUser::C_CloseSession(CK_SESSION_HANDLE hSession) {
  return Call(CloseSession, [&](CommandStreamOut& out) { out.writeU32(ToWire(hSession)); });
}

CK_RV ProviderFunctionsUser::C_CloseAllSessions(CK_SLOT_ID slotID) {
  return Call(CloseAllSessions, [&](CommandStreamOut& out) { out.writeU32(ToWire(slotID)); });
}

CK_RV ProviderFunctionsUser::C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                                     CK_ULONG ulPinLen) {
  return Call(Login, [&](CommandStreamOut& out) {
    out.writeU32(ToWire(hSession));
    out.writeU32(ToWire(userType));
    WriteBytes(out, pPin, ulPinLen);
  });
}

CK_RV ProviderFunctionsUser::C_Logout(CK_SESSION_HANDLE hSession) {
  return Call(Logout, [&](CommandStreamOut& out) { out.writeU32(ToWire(hSession)); });
}

CK_RV ProviderFunctionsUser::C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                                            CK_OBJECT_HANDLE_PTR phObject) {
  if (BadTemplate(pTemplate, ulCount) || phObject == nullptr) return CKR_ARGUMENTS_BAD;
  return Call(
      CreateObject,
      [&](CommandStreamOut& out) {
        out.writeU32(ToWire(hSession));
        WriteTemplate(out, pTemplate, ulCount);
      },
      [&](CommandStreamIn& in, CK_RV rv) {
        *phObject = in.readU32();
        return rv;
      });
}

CK_RV ProviderFunctionsUser::C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  return Call(DestroyObject, [&](CommandStreamOut& out) {
    out.writeU32(ToWire(hSession));
    out.writeU32(ToWire(hObject));
  });
}

CK_RV ProviderFunctionsUser::C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                                 CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  if (BadTemplate(pTemplate, ulCount)) return CKR_ARGUMENTS_BAD;
  return Call(
      GetAttributeValue,
      [&](CommandStreamOut& out) {
        out.writeU32(ToWire(hSession));
        out.writeU32(ToWire(hObject));
        WriteTemplate(out, pTemplate, ulCount);
      },
      [&](CommandStreamIn& in, CK_RV rv) {
        for (CK_ULONG i = 0; i < ulCount; ++i) {
          CK_ATTRIBUTE& a = pTemplate[i];
          in.readU32();  // the type, as the module gives it back
          const CK_ULONG length = FromWire(in.readU32());
          const uint32_t arrived = in.readU32();
          const uint8_t* value = Take(in, arrived);
          if (a.pValue == nullptr) {
            // The caller sizes a buffer by this length and sends it in its next request: a length past what the
            // executor carries is refused here, before anyone allocates it.
            if (length != CK_UNAVAILABLE_INFORMATION && length > kMaxValueBytes) {
              return static_cast<CK_RV>(CKR_DEVICE_ERROR);
            }
            a.ulValueLen = length;
          } else if (length == CK_UNAVAILABLE_INFORMATION) {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
          } else if (length > a.ulValueLen) {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            if (rv == CKR_OK) rv = CKR_BUFFER_TOO_SMALL;
          } else if (arrived < length) {
            throw CommandStreamError;
          } else {
            std::memcpy(a.pValue, value, length);
            a.ulValueLen = length;
          }
        }
        return rv;
      });
}

CK_RV ProviderFunctionsUser::C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                                               CK_ULONG ulCount) {
  if (BadTemplate(pTemplate, ulCount)) return CKR_ARGUMENTS_BAD;
  return Call(FindObjectsInit, [&](CommandStreamOut& out) {
    out.writeU32(ToWire(hSession));
    WriteTemplate(out, pTemplate, ulCount);
  });
}

CK_RV ProviderFunctionsUser::C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                                           CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount) {
  if (pulObjectCount == nullptr) return CKR_ARGUMENTS_BAD;
  *pulObjectCount = 0;
  const uint32_t capacity = phObject != nullptr ? ToWire(ulMaxObjectCount) : 0;
  return Call(
      FindObjects,
      [&](CommandStreamOut& out) {
        out.writeU32(ToWire(hSession));
        out.writeU32(capacity);
      },
      [&](CommandStreamIn& in, CK_RV rv) {
        CK_ULONG count = 0;
        rv = ReadList(in, rv, capacity, phObject, &count);
        // More handles than asked for is no answer to this call.
        if (rv == CKR_BUFFER_TOO_SMALL || count > capacity) return static_cast<CK_RV>(CKR_DEVICE_ERROR);
        *pulObjectCount = count;
        return rv;
      });
}

CK_RV ProviderFunctionsUser::C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
  return Call(FindObjectsFinal, [&](CommandStreamOut& out) { out.writeU32(ToWire(hSession)); });
}

namespace {

// The request of the *Init calls: session, mechanism, key.
std::function<void(CommandStreamOut&)> InitRequest(CK_SESSION_HANDLE session, const CK_MECHANISM* mechanism,
                                                   CK_OBJECT_HANDLE key) {
  return [=](CommandStreamOut& out) {
    out.writeU32(ToWire(session));
    WriteMechanism(out, mechanism);
    out.writeU32(ToWire(key));
  };
}

}  // namespace

CK_RV ProviderFunctionsUser::C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                           CK_OBJECT_HANDLE hKey) {
  if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
  return Call(EncryptInit, InitRequest(hSession, pMechanism, hKey));
}

CK_RV ProviderFunctionsUser::C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                           CK_OBJECT_HANDLE hKey) {
  if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
  return Call(DecryptInit, InitRequest(hSession, pMechanism, hKey));
}

CK_RV ProviderFunctionsUser::C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                        CK_OBJECT_HANDLE hKey) {
  if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
  return Call(SignInit, InitRequest(hSession, pMechanism, hKey));
}

CK_RV ProviderFunctionsUser::C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                          CK_OBJECT_HANDLE hKey) {
  if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
  return Call(VerifyInit, InitRequest(hSession, pMechanism, hKey));
}

CK_RV ProviderFunctionsUser::C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
  if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
  return Call(DigestInit, [&](CommandStreamOut& out) {
    out.writeU32(ToWire(hSession));
    WriteMechanism(out, pMechanism);
  });
}

CK_RV ProviderFunctionsUser::C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                                       CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen) {
  return OnePartCall(Encrypt, hSession, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen);
}

CK_RV ProviderFunctionsUser::C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData,
                                       CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
  return OnePartCall(Decrypt, hSession, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen);
}

CK_RV ProviderFunctionsUser::C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                                      CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
  return OnePartCall(Digest, hSession, pData, ulDataLen, pDigest, pulDigestLen);
}

CK_RV ProviderFunctionsUser::C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                                    CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  return OnePartCall(Sign, hSession, pData, ulDataLen, pSignature, pulSignatureLen);
}

CK_RV ProviderFunctionsUser::OnePartCall(uint32_t command, CK_SESSION_HANDLE session, CK_BYTE_PTR data,
                                         CK_ULONG dataLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  if (outLen == nullptr || (data == nullptr && dataLen != 0)) return CKR_ARGUMENTS_BAD;
  const uint32_t capacity = Capacity(out, outLen);
  return Call(
      command,
      [&](CommandStreamOut& o) {
        o.writeU32(ToWire(session));
        WriteBytes(o, data, dataLen);
        o.writeU32(capacity);
      },
      [&](CommandStreamIn& in, CK_RV rv) { return ReadOutput(in, rv, capacity, out, outLen); });
}

CK_RV ProviderFunctionsUser::C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                                      CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
  return Call(Verify, [&](CommandStreamOut& out) {
    out.writeU32(ToWire(hSession));
    WriteBytes(out, pData, ulDataLen);
    WriteBytes(out, pSignature, ulSignatureLen);
  });
}

CK_RV ProviderFunctionsUser::C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                           CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey) {
  if (pMechanism == nullptr || BadTemplate(pTemplate, ulCount) || phKey == nullptr) return CKR_ARGUMENTS_BAD;
  return Call(
      GenerateKey,
      [&](CommandStreamOut& out) {
        out.writeU32(ToWire(hSession));
        WriteMechanism(out, pMechanism);
        WriteTemplate(out, pTemplate, ulCount);
      },
      [&](CommandStreamIn& in, CK_RV rv) {
        *phKey = in.readU32();
        return rv;
      });
}

CK_RV ProviderFunctionsUser::C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                               CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                                               CK_ATTRIBUTE_PTR pPrivateKeyTemplate,
                                               CK_ULONG ulPrivateKeyAttributeCount, CK_OBJECT_HANDLE_PTR phPublicKey,
                                               CK_OBJECT_HANDLE_PTR phPrivateKey) {
  if (pMechanism == nullptr || BadTemplate(pPublicKeyTemplate, ulPublicKeyAttributeCount) ||
      BadTemplate(pPrivateKeyTemplate, ulPrivateKeyAttributeCount) || phPublicKey == nullptr ||
      phPrivateKey == nullptr) {
    return CKR_ARGUMENTS_BAD;
  }
  return Call(
      GenerateKeyPair,
      [&](CommandStreamOut& out) {
        out.writeU32(ToWire(hSession));
        WriteMechanism(out, pMechanism);
        WriteTemplate(out, pPublicKeyTemplate, ulPublicKeyAttributeCount);
        WriteTemplate(out, pPrivateKeyTemplate, ulPrivateKeyAttributeCount);
      },
      [&](CommandStreamIn& in, CK_RV rv) {
        const uint32_t pub = in.readU32();
        const uint32_t priv = in.readU32();
        *phPublicKey = pub;
        *phPrivateKey = priv;
        return rv;
      });
}

CK_RV ProviderFunctionsUser::C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                       CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey,
                                       CK_ULONG_PTR pulWrappedKeyLen) {
  if (pMechanism == nullptr || pulWrappedKeyLen == nullptr) return CKR_ARGUMENTS_BAD;
  const uint32_t capacity = Capacity(pWrappedKey, pulWrappedKeyLen);
  return Call(
      WrapKey,
      [&](CommandStreamOut& out) {
        out.writeU32(ToWire(hSession));
        WriteMechanism(out, pMechanism);
        out.writeU32(ToWire(hWrappingKey));
        out.writeU32(ToWire(hKey));
        out.writeU32(capacity);
      },
      [&](CommandStreamIn& in, CK_RV rv) { return ReadOutput(in, rv, capacity, pWrappedKey, pulWrappedKeyLen); });
}

CK_RV ProviderFunctionsUser::C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                         CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey,
                                         CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                                         CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
  if (pMechanism == nullptr || BadTemplate(pTemplate, ulAttributeCount) || phKey == nullptr) return CKR_ARGUMENTS_BAD;
  return Call(
      UnwrapKey,
      [&](CommandStreamOut& out) {
        out.writeU32(ToWire(hSession));
        WriteMechanism(out, pMechanism);
        out.writeU32(ToWire(hUnwrappingKey));
        WriteBytes(out, pWrappedKey, ulWrappedKeyLen);
        WriteTemplate(out, pTemplate, ulAttributeCount);
      },
      [&](CommandStreamIn& in, CK_RV rv) {
        *phKey = in.readU32();
        return rv;
      });
}

CK_RV ProviderFunctionsUser::C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) {
  return Call(SeedRandom, [&](CommandStreamOut& out) {
    out.writeU32(ToWire(hSession));
    WriteBytes(out, pSeed, ulSeedLen);
  });
}

CK_RV ProviderFunctionsUser::C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData,
                                              CK_ULONG ulRandomLen) {
  if (pRandomData == nullptr && ulRandomLen != 0) return CKR_ARGUMENTS_BAD;
  return Call(
      GenerateRandom,
      [&](CommandStreamOut& out) {
        out.writeU32(ToWire(hSession));
        WriteBytes(out, pRandomData, ulRandomLen);
      },
      [&](CommandStreamIn& in, CK_RV rv) {
        const uint32_t n = in.readU32();
        const uint8_t* p = Take(in, n);
        if (n != ulRandomLen) return static_cast<CK_RV>(CKR_DATA_LEN_RANGE);
        if (n != 0) std::memcpy(pRandomData, p, n);
        return rv;
      });
}

CK_RV ProviderFunctionsUser::C_WaitForSlotEvent(CK_FLAGS, CK_SLOT_ID_PTR, CK_VOID_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

bool ProviderFunctionsUser::IsAlive() {
  std::string request;
  CommandStreamOut(request).writeU64(bridge_->moduleHandle);
  std::string reply;
  return bridge_->SendCommand(*info_, UserWire::IsAlive, request, reply);
}

CK_RV ProviderFunctionsUser::C_GetRandomSeed(CK_SESSION_HANDLE session, CK_BYTE_PTR seed, CK_ULONG_PTR seedLen) {
  if (seedLen == nullptr) return CKR_ARGUMENTS_BAD;
  const uint32_t capacity = Capacity(seed, seedLen);
  return Call(
      GetRandomSeed,
      [&](CommandStreamOut& out) {
        out.writeU32(ToWire(session));
        out.writeU32(capacity);
      },
      [&](CommandStreamIn& in, CK_RV rv) { return ReadOutput(in, rv, capacity, seed, seedLen); });
}

CK_RV ProviderFunctionsUser::C_SetRandomSeed(CK_SESSION_HANDLE session, CK_BYTE_PTR seed, CK_ULONG seedLen) {
  return Call(SetRandomSeed, [&](CommandStreamOut& out) {
    out.writeU32(ToWire(session));
    WriteBytes(out, seed, seedLen);
  });
}

CK_RV ProviderFunctionsUser::C_GetTokenExtFlags(CK_SLOT_ID slot, CK_ULONG_PTR flags) {
  if (flags == nullptr) return CKR_ARGUMENTS_BAD;
  return Call(
      GetTokenExtFlags, [&](CommandStreamOut& out) { out.writeU32(ToWire(slot)); },
      [&](CommandStreamIn& in, CK_RV rv) {
        *flags = in.readU32();
        return rv;
      });
}

CK_RV ProviderFunctionsUser::C_ReloadSlotsRequest(CK_ULONG flag) {
  return Call(ReloadSlotsRequest, [&](CommandStreamOut& out) { out.writeU32(ToWire(flag)); });
}

CK_RV ProviderFunctionsUser::C_GetTokenParent(CK_SLOT_ID slot, CK_SLOT_ID_PTR parent) {
  if (parent == nullptr) return CKR_ARGUMENTS_BAD;
  return Call(
      GetTokenParent, [&](CommandStreamOut& out) { out.writeU32(ToWire(slot)); },
      [&](CommandStreamIn& in, CK_RV rv) {
        *parent = in.readU32();
        return rv;
      });
}

CK_RV ProviderFunctionsUser::C_RIDO_GetProfile(CK_SLOT_ID slot, CK_BYTE_PTR maxAttempts) {
  if (maxAttempts == nullptr) return CKR_ARGUMENTS_BAD;
  return Call(
      RidoGetProfile, [&](CommandStreamOut& out) { out.writeU32(ToWire(slot)); },
      [&](CommandStreamIn& in, CK_RV rv) {
        *maxAttempts = in.readU8();
        return rv;
      });
}

CK_RV ProviderFunctionsUser::C_RIDO_GetPinCounter(CK_SESSION_HANDLE session, CK_ULONG which, CK_BYTE_PTR counter) {
  if (counter == nullptr) return CKR_ARGUMENTS_BAD;
  return Call(
      RidoGetPinCounter,
      [&](CommandStreamOut& out) {
        out.writeU32(ToWire(session));
        out.writeU32(ToWire(which));
      },
      [&](CommandStreamIn& in, CK_RV rv) {
        *counter = in.readU8();
        return rv;
      });
}

}  // namespace PKCS11
