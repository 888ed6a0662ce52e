// The call tables of a module that runs in a user's session: every call is one module-6 request to the user's
// front end over the bridge. Nothing the front end sends is trusted: copies stop at the caller's capacities and at
// the bytes that arrived, and a short or malformed reply, or an attribute length above UserWire::kMaxValueBytes,
// answers CKR_DEVICE_ERROR.
#pragma once

#include "functions.h"

#include <tokenhub/types.h>

#include <bridge/command_stream.h>

#include <functional>
#include <memory>
#include <string>

namespace PKCS11 {

// Serves two call tables from one object: the PKCS #11 calls and the extension calls both work
// through the single bridge held in bridge_. A call passes a Writer that puts its arguments on the
// stream and, when it expects fields back, a Reader that takes them off; the private Call helpers
// join the two around the request. The one-part crypto calls share OnePartCall because their
// argument lists have the same shape. The object owns the bridge but only borrows info, so the
// provider entry has to stay in place until this object is gone.
class ProviderFunctionsUser final : public ProviderFunctions, public ProviderFunctionsExt {
public:
  // info is the provider entry's description, which outlives this object.
  ProviderFunctionsUser(std::unique_ptr<UserProviderBridge> bridge, const ProviderInfo* info);
  // Has no body here, so the deletion of the bridge by bridge_ is compiled where the destructor is
  // defined; that place needs the full type of UserProviderBridge.
  ~ProviderFunctionsUser() override;

  // In PKCS #11 pInitArgs may point to a structure of mutex callbacks; such function addresses
  // mean something only inside the calling process.
  CK_RV C_Initialize(CK_VOID_PTR pInitArgs) override;
  CK_RV C_Finalize(CK_VOID_PTR pReserved) override;
  CK_RV C_GetInfo(CK_INFO_PTR pInfo) override;
  // By the standard pulCount is both input and output: the capacity of pSlotList on entry, the
  // number of slots on return. A null pSlotList asks for the count alone, and the incoming value
  // then says nothing about room.
  CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) override;
  CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) override;
  CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) override;
  CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount) override;
  CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) override;
  // pLabel comes without a length because PKCS #11 fixes it at 32 blank-padded bytes with no
  // terminator, so it must not be measured as a C string.
  CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel) override;
  CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) override;
  CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin,
                 CK_ULONG ulNewLen) override;
  // pApplication and Notify are addresses in the caller's process and can't be used as pointers at
  // the other end of the bridge.
  CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                      CK_SESSION_HANDLE_PTR phSession) override;
  CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) override;
  CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) override;
  // A null pPin is legal in PKCS #11 for a token with a protected authentication path, so null
  // alone is not a bad argument.
  CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) override;
  CK_RV C_Logout(CK_SESSION_HANDLE hSession) override;
  CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                       CK_OBJECT_HANDLE_PTR phObject) override;
  CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) override;
  // Each template entry has its own buffer and its own ulValueLen, so capacity is a matter of the
  // single entry, not of the template as a whole.
  CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                            CK_ULONG ulCount) override;
  CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) override;
  // Belongs between C_FindObjectsInit and C_FindObjectsFinal on the same session. ulMaxObjectCount
  // is the room in phObject; by the standard a returned count of 0 means that the search is
  // exhausted.
  CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                      CK_ULONG_PTR pulObjectCount) override;
  CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) override;
  // The mechanism and key are given only here; C_Encrypt takes neither, so it depends on an
  // earlier init on the same session handle.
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
  // Doesn't fit OnePartCall: the signature is a second input with its length passed by value, and
  // the answer is the CK_RV alone.
  CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                 CK_ULONG ulSignatureLen) override;
  CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate,
                      CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey) override;
  CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pPublicKeyTemplate,
                          CK_ULONG ulPublicKeyAttributeCount, CK_ATTRIBUTE_PTR pPrivateKeyTemplate,
                          CK_ULONG ulPrivateKeyAttributeCount, CK_OBJECT_HANDLE_PTR phPublicKey,
                          CK_OBJECT_HANDLE_PTR phPrivateKey) override;
  // Returns bytes through an in/out length as C_Encrypt does, but its inputs are two key handles
  // and a mechanism, which OnePartCall has no parameters for.
  CK_RV C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey,
                  CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen) override;
  CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey,
                    CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                    CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) override;
  CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) override;
  // The length is passed by value, so there is no way to tell the caller that fewer bytes than
  // ulRandomLen were filled.
  CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen) override;
  CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved) override;
  bool IsAlive() override;

  CK_RV C_GetRandomSeed(CK_SESSION_HANDLE session, CK_BYTE_PTR seed, CK_ULONG_PTR seedLen) override;
  CK_RV C_SetRandomSeed(CK_SESSION_HANDLE session, CK_BYTE_PTR seed, CK_ULONG seedLen) override;
  CK_RV C_GetTokenExtFlags(CK_SLOT_ID slot, CK_ULONG_PTR flags) override;
  CK_RV C_ReloadSlotsRequest(CK_ULONG flag) override;
  CK_RV C_GetTokenParent(CK_SLOT_ID slot, CK_SLOT_ID_PTR parent) override;
  CK_RV C_RIDO_GetProfile(CK_SLOT_ID slot, CK_BYTE_PTR maxAttempts) override;
  CK_RV C_RIDO_GetPinCounter(CK_SESSION_HANDLE session, CK_ULONG which, CK_BYTE_PTR counter) override;

  // Lends the bridge without giving it up: the caller must not delete the pointer or keep it
  // beyond this object's life.
  UserProviderBridge* Bridge() const { return bridge_.get(); }

private:
  using Writer = std::function<void(CommandStreamOut&)>;
  using Reader = std::function<CK_RV(CommandStreamIn&, CK_RV)>;
  // One request: the handle and the fields of write, then the reply's CK_RV and, for 0 and CKR_BUFFER_TOO_SMALL,
  // the fields read reads (its answer becomes the call's result).
  CK_RV Call(uint32_t command, const Writer& write, const Reader& read);
  // For requests whose reply is just a CK_RV. The nullptr becomes an empty std::function, which
  // throws std::bad_function_call if invoked, so the full Call has to test read before using it.
  CK_RV Call(uint32_t command, const Writer& write) { return Call(command, write, nullptr); }
  // Encrypt, decrypt, digest and sign: session, bytes data, capacity; the output byte string back.
  CK_RV OnePartCall(uint32_t command, CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLen, CK_BYTE_PTR out,
                    CK_ULONG_PTR outLen);

  // Sole ownership also makes the class non-copyable, so two tables can't end up sharing one
  // bridge.
  std::unique_ptr<UserProviderBridge> bridge_;
  const ProviderInfo* info_;
};

}  // namespace PKCS11
