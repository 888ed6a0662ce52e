// Forwarding of the call tables to a module's entry points.
#include "functions.h"

#include <dlfcn.h>

namespace PKCS11 {

// Carries PKCS#11 calls to a module loaded into this process, by two routes. Standard calls go
// through the CK_FUNCTION_LIST held in list_; vendor calls go through separate pointers that Bind
// fills by looking up exported names. Bind therefore has to run before the first vendor call, or
// that call finds a null pointer and answers CKR_FUNCTION_NOT_SUPPORTED. Sessions, searches and
// logins live in the module and nothing here records them. Arguments and result codes pass through
// as they are, except that C_RIDO_GetProfile fills in most of its arguments itself.
CK_RV ProviderFunctionsLocal::C_Initialize(CK_VOID_PTR pInitArgs) {
  // The list is tested before the entry because || stops at the first true operand; in the other
  // order a null list would be dereferenced. The later methods of this class repeat the guard,
  // each with its own entry.
  if (list_ == nullptr || list_->C_Initialize == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  return list_->C_Initialize(pInitArgs);
}

// list_ stays set after a finalize, so later calls still reach the module, and it is the module
// that refuses them with CKR_CRYPTOKI_NOT_INITIALIZED.
CK_RV ProviderFunctionsLocal::C_Finalize(CK_VOID_PTR pReserved) {
  if (list_ == nullptr || list_->C_Finalize == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  return list_->C_Finalize(pReserved);
}

CK_RV ProviderFunctionsLocal::C_GetInfo(CK_INFO_PTR pInfo) {
  if (list_ == nullptr || list_->C_GetInfo == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  return list_->C_GetInfo(pInfo);
}

// pulCount is both input and output: with a null pSlotList the module writes the number of slots,
// otherwise it reads the capacity first. With room for 4 slots and 6 present the answer is
// CKR_BUFFER_TOO_SMALL. The number can change between the two calls, so a caller has to be ready
// to repeat them.
CK_RV ProviderFunctionsLocal::C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
  if (list_ == nullptr || list_->C_GetSlotList == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  return list_->C_GetSlotList(tokenPresent, pSlotList, pulCount);
}

CK_RV ProviderFunctionsLocal::C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
  if (list_ == nullptr || list_->C_GetSlotInfo == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  return list_->C_GetSlotInfo(slotID, pInfo);
}

CK_RV ProviderFunctionsLocal::C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
  if (list_ == nullptr || list_->C_GetTokenInfo == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  return list_->C_GetTokenInfo(slotID, pInfo);
}

CK_RV ProviderFunctionsLocal::C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                                                 CK_ULONG_PTR pulCount) {
  if (list_ == nullptr || list_->C_GetMechanismList == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  return list_->C_GetMechanismList(slotID, pMechanismList, pulCount);
}

CK_RV ProviderFunctionsLocal::C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type,
                                                 CK_MECHANISM_INFO_PTR pInfo) {
  if (list_ == nullptr || list_->C_GetMechanismInfo == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  return list_->C_GetMechanismInfo(slotID, type, pInfo);
}

// pLabel comes without a length: PKCS#11 fixes it at 32 bytes, padded with blanks and not
// null-terminated, so the caller has to pad a shorter label before the call.
CK_RV ProviderFunctionsLocal::C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                                          CK_UTF8CHAR_PTR pLabel) {
  if (list_ == nullptr || list_->C_InitToken == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  return list_->C_InitToken(slotID, pPin, ulPinLen, pLabel);
}

// The PIN goes on with the length it came with. The kMaxPinSize bound is not applied here, so it
// has to be checked before this call, as for C_InitToken, C_SetPIN and C_Login.
CK_RV ProviderFunctionsLocal::C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  if (list_ == nullptr || list_->C_InitPIN == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  return list_->C_InitPIN(hSession, pPin, ulPinLen);
}

CK_RV ProviderFunctionsLocal::C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                                       CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
  if (list_ == nullptr || list_->C_SetPIN == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  return list_->C_SetPIN(hSession, pOldPin, ulOldLen, pNewPin, ulNewLen);
}

// Notify and pApplication go straight to the module, which may call back with them while the
// session is open, so whatever pApplication points to has to live that long. CKF_SERIAL_SESSION is
// not added to flags here; the caller must set it.
CK_RV ProviderFunctionsLocal::C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication,
                                            CK_NOTIFY Notify, CK_SESSION_HANDLE_PTR phSession) {
  if (list_ == nullptr || list_->C_OpenSession == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  return list_->C_OpenSession(slotID, flags, pApplication, Notify, phSession);
}

CK_RV ProviderFunctionsLocal::C_CloseSession(CK_SESSION_HANDLE hSession) {
  if (list_ == nullptr || list_->C_CloseSession == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  return list_->C_CloseSession(hSession);
}

// Also closes sessions that other code in this process opened on the slot through the same module;
// their handles become invalid without any notice from here.
CK_RV ProviderFunctionsLocal::C_CloseAllSessions(CK_SLOT_ID slotID) {
  if (list_ == nullptr || list_->C_CloseAllSessions == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  return list_->C_CloseAllSessions(slotID);
}

// A login covers all sessions the application has open on the token, not hSession alone, so a
// second one yields CKR_USER_ALREADY_LOGGED_IN. C_Logout ends it for all of them in the same way.
CK_RV ProviderFunctionsLocal::C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                                      CK_ULONG ulPinLen) {
  if (list_ == nullptr || list_->C_Login == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  return list_->C_Login(hSession, userType, pPin, ulPinLen);
}

CK_RV ProviderFunctionsLocal::C_Logout(CK_SESSION_HANDLE hSession) {
  if (list_ == nullptr || list_->C_Logout == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  return list_->C_Logout(hSession);
}

CK_RV ProviderFunctionsLocal::C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                                             CK_OBJECT_HANDLE_PTR phObject) {
  if (list_ == nullptr || list_->C_CreateObject == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  return list_->C_CreateObject(hSession, pTemplate, ulCount, phObject);
}

CK_RV ProviderFunctionsLocal::C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  if (list_ == nullptr || list_->C_DestroyObject == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  return list_->C_DestroyObject(hSession, hObject);
}

// pTemplate is written to as well as read: a null pValue asks for the length, a non-null one for
// the data. CKR_ATTRIBUTE_SENSITIVE or CKR_ATTRIBUTE_TYPE_INVALID can come with other entries
// properly filled, so the caller needs the exact code.
CK_RV ProviderFunctionsLocal::C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                                  CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  if (list_ == nullptr || list_->C_GetAttributeValue == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  return list_->C_GetAttributeValue(hSession, hObject, pTemplate, ulCount);
}

// Starts a search that the module keeps per session. Until C_FindObjectsFinal ends it, another
// start on the same session gives CKR_OPERATION_ACTIVE, so the final call is needed after a failed
// fetch too. With ulCount 0 the search matches every object the session can see.
CK_RV ProviderFunctionsLocal::C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                                                CK_ULONG ulCount) {
  if (list_ == nullptr || list_->C_FindObjectsInit == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  return list_->C_FindObjectsInit(hSession, pTemplate, ulCount);
}

// Returns at most ulMaxObjectCount handles and moves the search on. With 25 matches and a limit of
// 10, successive calls can give 10, 10, 5 and then 0; the zero count, with CKR_OK, marks the end.
CK_RV ProviderFunctionsLocal::C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                                            CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount) {
  if (list_ == nullptr || list_->C_FindObjects == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  return list_->C_FindObjects(hSession, phObject, ulMaxObjectCount, pulObjectCount);
}

CK_RV ProviderFunctionsLocal::C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
  if (list_ == nullptr || list_->C_FindObjectsFinal == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  return list_->C_FindObjectsFinal(hSession);
}

// Only sets up the operation in the module; C_Encrypt on the same session finishes it. The table
// has no multi-part update calls, so the data has to be passed in one piece.
CK_RV ProviderFunctionsLocal::C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                            CK_OBJECT_HANDLE hKey) {
  if (list_ == nullptr || list_->C_EncryptInit == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  return list_->C_EncryptInit(hSession, pMechanism, hKey);
}

// A null pEncryptedData asks for the needed length and, like CKR_BUFFER_TOO_SMALL, leaves the
// operation active for a second try. Other results end it, and C_EncryptInit is needed again.
// C_Decrypt, C_Digest and C_Sign follow the same pattern.
CK_RV ProviderFunctionsLocal::C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                                        CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen) {
  if (list_ == nullptr || list_->C_Encrypt == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  return list_->C_Encrypt(hSession, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen);
}

CK_RV ProviderFunctionsLocal::C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                            CK_OBJECT_HANDLE hKey) {
  if (list_ == nullptr || list_->C_DecryptInit == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  return list_->C_DecryptInit(hSession, pMechanism, hKey);
}

CK_RV ProviderFunctionsLocal::C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData,
                                        CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
  if (list_ == nullptr || list_->C_Decrypt == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  return list_->C_Decrypt(hSession, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen);
}

CK_RV ProviderFunctionsLocal::C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
  if (list_ == nullptr || list_->C_DigestInit == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  return list_->C_DigestInit(hSession, pMechanism);
}

CK_RV ProviderFunctionsLocal::C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                                       CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
  if (list_ == nullptr || list_->C_Digest == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  return list_->C_Digest(hSession, pData, ulDataLen, pDigest, pulDigestLen);
}

CK_RV ProviderFunctionsLocal::C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                         CK_OBJECT_HANDLE hKey) {
  if (list_ == nullptr || list_->C_SignInit == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  return list_->C_SignInit(hSession, pMechanism, hKey);
}

CK_RV ProviderFunctionsLocal::C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                                     CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  if (list_ == nullptr || list_->C_Sign == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  return list_->C_Sign(hSession, pData, ulDataLen, pSignature, pulSignatureLen);
}

CK_RV ProviderFunctionsLocal::C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                           CK_OBJECT_HANDLE hKey) {
  if (list_ == nullptr || list_->C_VerifyInit == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  return list_->C_VerifyInit(hSession, pMechanism, hKey);
}

// The signature is input, so its length goes by value and there is no length query: one call ends
// the operation. CKR_SIGNATURE_INVALID and CKR_SIGNATURE_LEN_RANGE report a signature that does
// not match, not a broken call.
CK_RV ProviderFunctionsLocal::C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                                       CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
  if (list_ == nullptr || list_->C_Verify == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  return list_->C_Verify(hSession, pData, ulDataLen, pSignature, ulSignatureLen);
}

CK_RV ProviderFunctionsLocal::C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                            CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey) {
  if (list_ == nullptr || list_->C_GenerateKey == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  return list_->C_GenerateKey(hSession, pMechanism, pTemplate, ulCount, phKey);
}

// Public comes before private both in the templates and in the returned handles. The types are the
// same on both sides, so a mixed-up order would still compile.
CK_RV ProviderFunctionsLocal::C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                                CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                                                CK_ATTRIBUTE_PTR pPrivateKeyTemplate,
                                                CK_ULONG ulPrivateKeyAttributeCount, CK_OBJECT_HANDLE_PTR phPublicKey,
                                                CK_OBJECT_HANDLE_PTR phPrivateKey) {
  if (list_ == nullptr || list_->C_GenerateKeyPair == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  return list_->C_GenerateKeyPair(hSession, pMechanism, pPublicKeyTemplate, ulPublicKeyAttributeCount,
                                  pPrivateKeyTemplate, ulPrivateKeyAttributeCount, phPublicKey, phPrivateKey);
}

// The wrapping key comes first and the key to be wrapped second; both are plain object handles, so
// the compiler cannot catch a swap.
CK_RV ProviderFunctionsLocal::C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                        CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey,
                                        CK_ULONG_PTR pulWrappedKeyLen) {
  if (list_ == nullptr || list_->C_WrapKey == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  return list_->C_WrapKey(hSession, pMechanism, hWrappingKey, hKey, pWrappedKey, pulWrappedKeyLen);
}

CK_RV ProviderFunctionsLocal::C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                          CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey,
                                          CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                                          CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
  if (list_ == nullptr || list_->C_UnwrapKey == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  return list_->C_UnwrapKey(hSession, pMechanism, hUnwrappingKey, pWrappedKey, ulWrappedKeyLen, pTemplate,
                            ulAttributeCount, phKey);
}

CK_RV ProviderFunctionsLocal::C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) {
  if (list_ == nullptr || list_->C_SeedRandom == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  return list_->C_SeedRandom(hSession, pSeed, ulSeedLen);
}

CK_RV ProviderFunctionsLocal::C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData,
                                               CK_ULONG ulRandomLen) {
  if (list_ == nullptr || list_->C_GenerateRandom == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  return list_->C_GenerateRandom(hSession, pRandomData, ulRandomLen);
}

// Without CKF_DONT_BLOCK the calling thread stays inside the module until a slot event occurs or
// the library is finalized; with it, no event gives CKR_NO_EVENT. A module without the entry
// returns at once, so a waiting loop must stop on CKR_FUNCTION_NOT_SUPPORTED or it would spin.
CK_RV ProviderFunctionsLocal::C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved) {
  if (list_ == nullptr || list_->C_WaitForSlotEvent == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  return list_->C_WaitForSlotEvent(flags, pSlot, pReserved);
}
namespace {

// F has to be the function pointer type that belongs to name: the cast is unchecked, and a wrong
// pairing would show only when the pointer is called. A name that is not found gives a null
// pointer, which the wrappers test.
template <typename F>
F Lookup(void* library, const char* name) {
  // dlsym hands back an object pointer; the module's symbol is a function of the declared type.
  return reinterpret_cast<F>(dlsym(library, name));
}

}  // namespace

// Each name is looked up on its own, so a module may export some and lack others, and a failed
// lookup is not reported. A second call overwrites all nine pointers, clearing those the new
// library lacks.
void ProviderFunctionsExtLocal::Bind(void* library) {
  getRandomSeed = Lookup<CK_C_GetRandomSeed>(library, "C_GetRandomSeed");
  setRandomSeed = Lookup<CK_C_SetRandomSeed>(library, "C_SetRandomSeed");
  // This entry and initializeUser have no wrapper in the class: code that needs them uses the
  // public field and has to test it for null itself.
  registerLogCallback = Lookup<CK_C_RegisterLogCallback>(library, "C_RegisterLogCallback");
  getTokenExtFlags = Lookup<CK_C_GetTokenExtFlags>(library, "C_GetTokenExtFlags");
  reloadSlotsRequest = Lookup<CK_C_ReloadSlotsRequest>(library, "C_ReloadSlotsRequest");
  initializeUser = Lookup<CK_C_InitializeUser>(library, "C_InitializeUser");
  getTokenParent = Lookup<CK_C_GetTokenParent>(library, "C_GetTokenParent");
  ridoGetProfile = Lookup<CK_C_RIDO_GetProfile>(library, "C_RIDO_GetProfile");
  ridoGetPinCounter = Lookup<CK_C_RIDO_GetPinCounter>(library, "C_RIDO_GetPinCounter");
}

CK_RV ProviderFunctionsExtLocal::C_GetRandomSeed(CK_SESSION_HANDLE session, CK_BYTE_PTR seed, CK_ULONG_PTR seedLen) {
  if (getRandomSeed == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  return getRandomSeed(session, seed, seedLen);
}

CK_RV ProviderFunctionsExtLocal::C_SetRandomSeed(CK_SESSION_HANDLE session, CK_BYTE_PTR seed, CK_ULONG seedLen) {
  if (setRandomSeed == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  return setRandomSeed(session, seed, seedLen);
}

CK_RV ProviderFunctionsExtLocal::C_GetTokenExtFlags(CK_SLOT_ID slot, CK_ULONG_PTR flags) {
  if (getTokenExtFlags == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  return getTokenExtFlags(slot, flags);
}

CK_RV ProviderFunctionsExtLocal::C_ReloadSlotsRequest(CK_ULONG flag) {
  if (reloadSlotsRequest == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  return reloadSlotsRequest(flag);
}

CK_RV ProviderFunctionsExtLocal::C_GetTokenParent(CK_SLOT_ID slot, CK_SLOT_ID_PTR parent) {
  if (getTokenParent == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  return getTokenParent(slot, parent);
}

// Asks the module for one value out of a long list. maxAttempts goes in as the sixth of 18
// arguments, after slot and four nulls, and the other twelve are null too. Position alone tells
// the module what is wanted, so the nulls must be recounted whenever this call is edited.
CK_RV ProviderFunctionsExtLocal::C_RIDO_GetProfile(CK_SLOT_ID slot, CK_BYTE_PTR maxAttempts) {
  if (ridoGetProfile == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  return ridoGetProfile(slot, nullptr, nullptr, nullptr, nullptr, maxAttempts, nullptr, nullptr, nullptr, nullptr,
                        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// which selects the counter and is passed on without a range check, so a value the module does not
// know is for the module to refuse.
CK_RV ProviderFunctionsExtLocal::C_RIDO_GetPinCounter(CK_SESSION_HANDLE session, CK_ULONG which, CK_BYTE_PTR counter) {
  if (ridoGetPinCounter == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  return ridoGetPinCounter(session, which, counter);
}

}  // namespace PKCS11
