// The entry points this token never carries out: each is refused with a log line, whatever the module's state.
#include <p11vendor/vendor.h>
#include <softtoken/log_writer.h>

#include "holders.h"

#define EMUTOKEN1_EXPORT extern "C" __attribute__((visibility("default")))

#define EMUTOKEN1_UNSUPPORTED(name, text, ...)                                                                    \
  EMUTOKEN1_EXPORT CK_RV name(__VA_ARGS__) {                                                                      \
    emutoken1::log().write(softtoken::kLogWarning, softtoken::kSeverityInfo, "%s: function not supported", text); \
    return CKR_FUNCTION_NOT_SUPPORTED;                                                                            \
  }

EMUTOKEN1_UNSUPPORTED(C_EncryptInit, "C_EncryptInit", CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
EMUTOKEN1_UNSUPPORTED(C_Encrypt, "C_Encrypt()", CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
EMUTOKEN1_UNSUPPORTED(C_EncryptUpdate, "C_EncryptUpdate()", CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                      CK_ULONG_PTR)
EMUTOKEN1_UNSUPPORTED(C_EncryptFinal, "C_EncryptFinal()", CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR)
EMUTOKEN1_UNSUPPORTED(C_DecryptInit, "C_DecryptInit()", CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
EMUTOKEN1_UNSUPPORTED(C_Decrypt, "C_Decrypt()", CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
EMUTOKEN1_UNSUPPORTED(C_DecryptUpdate, "C_DecryptUpdate()", CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                      CK_ULONG_PTR)
EMUTOKEN1_UNSUPPORTED(C_DecryptFinal, "C_DecryptFinal()", CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR)
// Digests and signatures are one-shot only.
EMUTOKEN1_UNSUPPORTED(C_SignUpdate, "C_SignUpdate()", CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG)
EMUTOKEN1_UNSUPPORTED(C_SignFinal, "C_SignFinal()", CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR)
EMUTOKEN1_UNSUPPORTED(C_SignRecoverInit, "C_SignRecoverInit()", CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
EMUTOKEN1_UNSUPPORTED(C_SignRecover, "C_SignRecover()", CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                      CK_ULONG_PTR)
EMUTOKEN1_UNSUPPORTED(C_VerifyUpdate, "C_VerifyUpdate()", CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG)
EMUTOKEN1_UNSUPPORTED(C_VerifyFinal, "C_VerifyFinal()", CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG)
EMUTOKEN1_UNSUPPORTED(C_VerifyRecoverInit, "C_VerifyRecoverInit()", CK_SESSION_HANDLE, CK_MECHANISM_PTR,
                      CK_OBJECT_HANDLE)
EMUTOKEN1_UNSUPPORTED(C_VerifyRecover, "C_VerifyRecover()", CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                      CK_ULONG_PTR)
EMUTOKEN1_UNSUPPORTED(C_DigestUpdate, "C_DigestUpdate()", CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG)
EMUTOKEN1_UNSUPPORTED(C_DigestKey, "C_DigestKey()", CK_SESSION_HANDLE, CK_OBJECT_HANDLE)
EMUTOKEN1_UNSUPPORTED(C_DigestFinal, "C_DigestFinal()", CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR)
EMUTOKEN1_UNSUPPORTED(C_DigestEncryptUpdate, "C_DigestEncryptUpdate()", CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG,
                      CK_BYTE_PTR, CK_ULONG_PTR)
EMUTOKEN1_UNSUPPORTED(C_DecryptDigestUpdate, "C_DecryptDigestUpdate()", CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG,
                      CK_BYTE_PTR, CK_ULONG_PTR)
EMUTOKEN1_UNSUPPORTED(C_SignEncryptUpdate, "C_SignEncryptUpdate()", CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG,
                      CK_BYTE_PTR, CK_ULONG_PTR)
EMUTOKEN1_UNSUPPORTED(C_DecryptVerifyUpdate, "C_DecryptVerifyUpdate()", CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG,
                      CK_BYTE_PTR, CK_ULONG_PTR)
EMUTOKEN1_UNSUPPORTED(C_GenerateKey, "C_GenerateKey()", CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG,
                      CK_OBJECT_HANDLE_PTR)
EMUTOKEN1_UNSUPPORTED(C_DeriveKey, "C_DeriveKey()", CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE,
                      CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR)
EMUTOKEN1_UNSUPPORTED(C_GetOperationState, "C_GetOperationState()", CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR)
EMUTOKEN1_UNSUPPORTED(C_SetOperationState, "C_SetOperationState()", CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG,
                      CK_OBJECT_HANDLE, CK_OBJECT_HANDLE)
EMUTOKEN1_UNSUPPORTED(C_CopyObject, "C_CopyObject()", CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                      CK_OBJECT_HANDLE_PTR)
EMUTOKEN1_UNSUPPORTED(C_SetAttributeValue, "C_SetAttributeValue()", CK_SESSION_HANDLE, CK_OBJECT_HANDLE,
                      CK_ATTRIBUTE_PTR, CK_ULONG)
EMUTOKEN1_UNSUPPORTED(C_GetObjectSize, "C_GetObjectSize()", CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ULONG_PTR)
EMUTOKEN1_UNSUPPORTED(C_InitToken, "C_InitToken", CK_SLOT_ID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR)
EMUTOKEN1_UNSUPPORTED(C_InitPIN, "C_InitPIN()", CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG)
EMUTOKEN1_UNSUPPORTED(C_WrapKey, "C_WrapKey()", CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE,
                      CK_BYTE_PTR, CK_ULONG_PTR)
