// The call tables through which every PKCS#11 call of the token manager goes. Token state, sessions and key
// operations call only these and never learn whether the module runs in this process or in a user's session.
#pragma once

#include <p11vendor/vendor.h>

namespace PKCS11 {

// Declares two abstract call tables, one for the standard PKCS#11 calls and one for vendor
// extensions, each with an implementation for a module loaded into this process. Code that holds a
// base reference makes the same calls whatever stands behind it and reads the outcome from the
// CK_RV. The local standard table is ready once built from a function list; the local vendor table
// starts empty and needs Bind. The two share no state, so a session opened through the first
// reaches the second only as a handle passed by the caller.
class ProviderFunctions {
public:
  virtual ~ProviderFunctions() = default;
  // Has to precede the calls that work with slots and sessions, and C_Finalize has to follow the
  // last of them; nothing in the interface enforces that order. The methods from here to
  // C_WaitForSlotEvent are pure virtual, so one added here must also be added to each concrete
  // table, or that table can no longer be created.
  virtual CK_RV C_Initialize(CK_VOID_PTR pInitArgs) = 0;
  virtual CK_RV C_Finalize(CK_VOID_PTR pReserved) = 0;
  virtual CK_RV C_GetInfo(CK_INFO_PTR pInfo) = 0;
  virtual CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) = 0;
  virtual CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) = 0;
  virtual CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) = 0;
  virtual CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount) = 0;
  virtual CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) = 0;
  // pPin is the security officer's PIN, not the user's. On a token that is already initialized the
  // call destroys the objects that can be destroyed, and it fails with CKR_SESSION_EXISTS while a
  // session is open on the token.
  virtual CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel) = 0;
  // Sets the normal user's PIN without asking for an old one, which is why the security officer
  // has to be logged in on hSession. C_SetPIN is the call for someone who knows the current PIN.
  virtual CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) = 0;
  virtual CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                         CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) = 0;
  // Notify and pApplication are addresses in the calling process, so an implementation that runs
  // the module elsewhere cannot simply hand them over. The handle written to phSession has meaning
  // only for the module that issued it.
  virtual CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                              CK_SESSION_HANDLE_PTR phSession) = 0;
  virtual CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) = 0;
  virtual CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) = 0;
  virtual CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) = 0;
  virtual CK_RV C_Logout(CK_SESSION_HANDLE hSession) = 0;
  virtual CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                               CK_OBJECT_HANDLE_PTR phObject) = 0;
  virtual CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) = 0;
  virtual CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                                    CK_ULONG ulCount) = 0;
  virtual CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) = 0;
  virtual CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                              CK_ULONG_PTR pulObjectCount) = 0;
  virtual CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) = 0;
  // An Init call and the call that does the work form a pair on one session, here and for decrypt,
  // digest, sign and verify. The key has to permit the operation, or the Init call already fails.
  virtual CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) = 0;
  virtual CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pEncryptedData,
                          CK_ULONG_PTR pulEncryptedDataLen) = 0;
  virtual CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) = 0;
  virtual CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
                          CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) = 0;
  virtual CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) = 0;
  virtual CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
                         CK_ULONG_PTR pulDigestLen) = 0;
  virtual CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) = 0;
  virtual CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                       CK_ULONG_PTR pulSignatureLen) = 0;
  virtual CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) = 0;
  virtual CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                         CK_ULONG ulSignatureLen) = 0;
  virtual CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate,
                              CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey) = 0;
  virtual CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                  CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                                  CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                                  CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey) = 0;
  virtual CK_RV C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey,
                          CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen) = 0;
  // The result is a new object with a handle of its own and attributes taken from pTemplate; the
  // handle that was once wrapped does not come back.
  virtual CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey,
                            CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                            CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) = 0;
  virtual CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) = 0;
  virtual CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen) = 0;
  virtual CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved) = 0;
  // Not a PKCS#11 call and without a CK_RV, so a false answer carries no reason. It is pure
  // virtual: each implementation has to decide for itself what being alive means.
  virtual bool IsAlive() = 0;
  // Null unless overridden, so a table that has no list in this process need not implement it.
  // Callers have to test the result before using it.
  virtual CK_FUNCTION_LIST* GetFunctionList() { return nullptr; }
};

// A module loaded into this process: each call goes to the entry point of the same name. An entry point the module
// left null answers CKR_FUNCTION_NOT_SUPPORTED.
class ProviderFunctionsLocal final : public ProviderFunctions {
public:
  // Only stores the pointer: no module call is made, and C_Initialize remains the caller's job. A
  // null list is accepted; each forwarded call then answers CKR_FUNCTION_NOT_SUPPORTED.
  explicit ProviderFunctionsLocal(CK_FUNCTION_LIST* list) : list_(list) {}

  // The override on these declarations ties each signature to the base: if one side changes alone,
  // the compiler reports it here.
  CK_RV C_Initialize(CK_VOID_PTR pInitArgs) override;
  CK_RV C_Finalize(CK_VOID_PTR pReserved) override;
  CK_RV C_GetInfo(CK_INFO_PTR pInfo) override;
  CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) override;
  CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) override;
  CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) override;
  CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount) override;
  CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) override;
  CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel) override;
  CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) override;
  CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin,
                 CK_ULONG ulNewLen) override;
  CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                      CK_SESSION_HANDLE_PTR phSession) override;
  CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) override;
  CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) override;
  CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) override;
  CK_RV C_Logout(CK_SESSION_HANDLE hSession) override;
  CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                       CK_OBJECT_HANDLE_PTR phObject) override;
  CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) override;
  CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                            CK_ULONG ulCount) override;
  CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) override;
  CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                      CK_ULONG_PTR pulObjectCount) override;
  CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) override;
  CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) override;
  CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pEncryptedData,
                  CK_ULONG_PTR pulEncryptedDataLen) override;
  CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) override;
  CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
                  CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) override;
  CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) override;
  CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
                 CK_ULONG_PTR pulDigestLen) override;
  CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) override;
  CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
               CK_ULONG_PTR pulSignatureLen) override;
  CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) override;
  CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                 CK_ULONG ulSignatureLen) override;
  CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate,
                      CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey) override;
  CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pPublicKeyTemplate,
                          CK_ULONG ulPublicKeyAttributeCount, CK_ATTRIBUTE_PTR pPrivateKeyTemplate,
                          CK_ULONG ulPrivateKeyAttributeCount, CK_OBJECT_HANDLE_PTR phPublicKey,
                          CK_OBJECT_HANDLE_PTR phPrivateKey) override;
  CK_RV C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey,
                  CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen) override;
  CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey,
                    CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                    CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) override;
  CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) override;
  CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen) override;
  CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved) override;
  // A module in this process has no separate peer that could go away, so the answer is fixed. It
  // does not tell whether list_ is null or whether C_Initialize has succeeded.
  bool IsAlive() override { return true; }
  // Hands out the constructor's pointer, null included. Calls made directly through it skip the
  // null tests of the wrappers, so both the list and the entry have to be tested first.
  CK_FUNCTION_LIST* GetFunctionList() override { return list_; }

private:
  // Not freed here, and dangling once the module is unloaded, so this object must not be used for
  // calls after that.
  CK_FUNCTION_LIST* list_;  // owned by the module
};

// The vendor extensions; a missing one answers CKR_FUNCTION_NOT_SUPPORTED.
class ProviderFunctionsExt {
public:
  virtual ~ProviderFunctionsExt() = default;
  // Vendor calls take the same session handles and slot numbers as the standard table, so the two
  // tables used together have to belong to the same module; another module's handle would mean
  // nothing to it.
  virtual CK_RV C_GetRandomSeed(CK_SESSION_HANDLE session, CK_BYTE_PTR seed, CK_ULONG_PTR seedLen) = 0;
  virtual CK_RV C_SetRandomSeed(CK_SESSION_HANDLE session, CK_BYTE_PTR seed, CK_ULONG seedLen) = 0;
  virtual CK_RV C_GetTokenExtFlags(CK_SLOT_ID slot, CK_ULONG_PTR flags) = 0;
  virtual CK_RV C_ReloadSlotsRequest(CK_ULONG flag) = 0;
  virtual CK_RV C_GetTokenParent(CK_SLOT_ID slot, CK_SLOT_ID_PTR parent) = 0;
  // Narrower than the module's own entry, which takes many more arguments: through this interface
  // a caller can ask only for maxAttempts.
  virtual CK_RV C_RIDO_GetProfile(CK_SLOT_ID slot, CK_BYTE_PTR maxAttempts) = 0;
  virtual CK_RV C_RIDO_GetPinCounter(CK_SESSION_HANDLE session, CK_ULONG which, CK_BYTE_PTR counter) = 0;
};

// Holds one pointer for each vendor function. An object that was never bound can still be called:
// its wrappers answer CKR_FUNCTION_NOT_SUPPORTED. It does not keep the library handle, so whoever
// opened the library has to keep it loaded while this object is in use.
class ProviderFunctionsExtLocal final : public ProviderFunctionsExt {
public:
  // Looks the nine vendor names up in a loaded library (dlopen handle).
  void Bind(void* library);

  CK_RV C_GetRandomSeed(CK_SESSION_HANDLE session, CK_BYTE_PTR seed, CK_ULONG_PTR seedLen) override;
  CK_RV C_SetRandomSeed(CK_SESSION_HANDLE session, CK_BYTE_PTR seed, CK_ULONG seedLen) override;
  CK_RV C_GetTokenExtFlags(CK_SLOT_ID slot, CK_ULONG_PTR flags) override;
  CK_RV C_ReloadSlotsRequest(CK_ULONG flag) override;
  CK_RV C_GetTokenParent(CK_SLOT_ID slot, CK_SLOT_ID_PTR parent) override;
  CK_RV C_RIDO_GetProfile(CK_SLOT_ID slot, CK_BYTE_PTR maxAttempts) override;
  CK_RV C_RIDO_GetPinCounter(CK_SESSION_HANDLE session, CK_ULONG which, CK_BYTE_PTR counter) override;

  // A null field means either that the module lacks the function or that Bind has not run; the two
  // cases look the same. As the fields are public, code can test one to learn whether an extension
  // exists without calling it.
  CK_C_GetRandomSeed getRandomSeed = nullptr;
  CK_C_SetRandomSeed setRandomSeed = nullptr;
  CK_C_RegisterLogCallback registerLogCallback = nullptr;
  CK_C_GetTokenExtFlags getTokenExtFlags = nullptr;
  CK_C_ReloadSlotsRequest reloadSlotsRequest = nullptr;
  CK_C_InitializeUser initializeUser = nullptr;
  CK_C_GetTokenParent getTokenParent = nullptr;
  // Has the module's full signature, unlike the C_RIDO_GetProfile method, so a direct call through
  // the field can pass pointers for the arguments that the method sets to null.
  CK_C_RIDO_GetProfile ridoGetProfile = nullptr;
  CK_C_RIDO_GetPinCounter ridoGetPinCounter = nullptr;
};

}  // namespace PKCS11
