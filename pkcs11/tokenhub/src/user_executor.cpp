#include <tokenhub/user_executor.h>

#include <tokenhub/user_wire.h>

#include <openssl/crypto.h>

#include <cstring>
#include <deque>
#include <vector>

namespace PKCS11 {

using namespace UserWire;

namespace {

// A refused request: the reply is the result code alone, the module is not called.
struct Refused {
  CK_RV rv;
};

// PINs and seeds are wiped when the call ends.
struct Secret {
  std::string value;
  ~Secret() {
    if (!value.empty()) OPENSSL_cleanse(value.data(), value.size());
  }
  CK_BYTE_PTR bytes() { return value.empty() ? nullptr : reinterpret_cast<CK_BYTE_PTR>(value.data()); }
};

CK_BYTE_PTR Bytes(std::string& s) { return s.empty() ? nullptr : reinterpret_cast<CK_BYTE_PTR>(s.data()); }

std::string ReadBytes(CommandStreamIn& in) {
  std::string s = in.readString();
  if (s.size() > kMaxValueBytes) throw Refused{CKR_ARGUMENTS_BAD};
  return s;
}

struct Template {
  std::vector<CK_ATTRIBUTE> attrs;
  std::deque<std::string> values;
  std::vector<std::size_t> sizes;  // the buffer each value arrived in
  ~Template() {
    for (std::string& v : values) {
      if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
    }
  }
};

void ReadTemplate(CommandStreamIn& in, Template& t) {
  const uint32_t count = in.readU32();
  // Every attribute takes at least its type, its length and an empty value.
  if (count > in.remaining() / 12) throw CommandStreamError;
  t.attrs.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    CK_ATTRIBUTE a{in.readU32(), nullptr, 0};
    a.ulValueLen = FromWire(in.readU32());
    t.values.push_back(ReadBytes(in));
    std::string& value = t.values.back();
    t.sizes.push_back(value.size());
    if (!value.empty()) {
      if (a.ulValueLen > value.size()) throw Refused{CKR_ARGUMENTS_BAD};
      a.pValue = value.data();
    }
    t.attrs.push_back(a);
  }
}

// Mechanisms whose parameter structures hold addresses: the daemon's addresses mean nothing in this process.
bool ParameterHoldsPointers(CK_MECHANISM_TYPE type) {
  switch (type) {
    case CKM_RSA_PKCS_OAEP:
    case CKM_AES_GCM:
    case CKM_AES_CCM:
    case CKM_ECDH1_DERIVE:
    case CKM_ECDH1_COFACTOR_DERIVE:
    case CKM_DES3_CBC_ENCRYPT_DATA:
    case CKM_AES_CBC_ENCRYPT_DATA:
    case CKM_AES_ECB_ENCRYPT_DATA:
    case CKM_DES_ECB_ENCRYPT_DATA:
    case CKM_CONCATENATE_BASE_AND_DATA:
    case CKM_CONCATENATE_DATA_AND_BASE:
    case CKM_XOR_BASE_AND_DATA:
      return true;
    default:
      return false;
  }
}

struct Mechanism {
  CK_MECHANISM m{0, nullptr, 0};
  std::string param;
  Secret password;
};

void ReadMechanism(CommandStreamIn& in, Mechanism& mech) {
  mech.m.mechanism = in.readU32();
  const CK_ULONG declared = FromWire(in.readU32());
  mech.param = ReadBytes(in);
  if (mech.m.mechanism == CKM_GOST_CIPHER_PKCS8_KEY_WRAP) {
    mech.password.value = ReadBytes(in);
    // The block begins with the password's address, then its length: the address is rebuilt for this process.
    if (mech.param.size() < sizeof(void*) + sizeof(uint32_t)) throw Refused{CKR_MECHANISM_PARAM_INVALID};
    const char* p = mech.password.value.data();
    std::memcpy(mech.param.data(), &p, sizeof p);
  } else if (!mech.param.empty() && ParameterHoldsPointers(mech.m.mechanism)) {
    throw Refused{CKR_MECHANISM_PARAM_INVALID};
  }
  if (!mech.param.empty()) {
    if (declared > mech.param.size()) throw Refused{CKR_ARGUMENTS_BAD};
    mech.m.pParameter = mech.param.data();
  }
  mech.m.ulParameterLen = declared == CK_UNAVAILABLE_INFORMATION ? 0 : declared;
}

uint32_t ReadCapacity(CommandStreamIn& in, std::size_t itemSize) {
  const uint32_t capacity = in.readU32();
  if (static_cast<uint64_t>(capacity) * itemSize > kMaxValueBytes) throw Refused{CKR_ARGUMENTS_BAD};
  return capacity;
}

// A byte output of `capacity` bytes (0 asks for the length only): the reply never copies more than the buffer held.
template <class Fn>
void ByteOutput(CommandStreamOut& out, uint32_t capacity, Fn call) {
  std::string buf(capacity, '\0');
  CK_ULONG len = capacity;
  const CK_RV rv = call(capacity != 0 ? reinterpret_cast<CK_BYTE_PTR>(buf.data()) : nullptr, &len);
  out.writeU32(ToWire(rv));
  if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL) {
    out.writeU32(ToWire(len));
    if (capacity != 0 && len <= capacity) WriteRaw(out, buf.data(), len);
  }
  OPENSSL_cleanse(buf.data(), buf.size());
}

// An id list output; an id the wire cannot carry fails the call.
template <class Fn>
void IdOutput(CommandStreamOut& out, uint32_t capacity, Fn call) {
  std::vector<CK_ULONG> list(capacity);
  CK_ULONG count = capacity;
  CK_RV rv = call(capacity != 0 ? list.data() : nullptr, &count);
  const bool listed = capacity != 0 && count <= capacity && (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL);
  for (CK_ULONG i = 0; listed && i < count; ++i) {
    if (!UserModuleExecutor::FitsWire(list[i])) rv = CKR_GENERAL_ERROR;
  }
  out.writeU32(ToWire(rv));
  if (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL) return;
  out.writeU32(ToWire(count));
  for (CK_ULONG i = 0; listed && i < count; ++i) out.writeU32(ToWire(list[i]));
}

// A call that gives back one handle.
void HandleOutput(CommandStreamOut& out, CK_RV rv, CK_ULONG handle) {
  if (rv == CKR_OK && !UserModuleExecutor::FitsWire(handle)) rv = CKR_GENERAL_ERROR;
  out.writeU32(ToWire(rv));
  if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL) out.writeU32(ToWire(handle));
}

// Modules may leave entries of their function list empty: the executor's copy answers those
// CKR_FUNCTION_NOT_SUPPORTED instead of calling address 0.
template <class... Args>
CK_RV NotSupported(Args...) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

template <class... Args>
void FillEntry(CK_RV (*&entry)(Args...)) {
  if (entry == nullptr) entry = &NotSupported<Args...>;
}

CK_FUNCTION_LIST FilledList(CK_FUNCTION_LIST_PTR module) {
  CK_FUNCTION_LIST l{};
  if (module != nullptr) l = *module;
  const auto fill = [](auto&... entries) { (FillEntry(entries), ...); };
  fill(l.C_Initialize, l.C_Finalize, l.C_GetInfo, l.C_GetFunctionList, l.C_GetSlotList, l.C_GetSlotInfo,
       l.C_GetTokenInfo, l.C_GetMechanismList, l.C_GetMechanismInfo, l.C_InitToken, l.C_InitPIN, l.C_SetPIN,
       l.C_OpenSession, l.C_CloseSession, l.C_CloseAllSessions, l.C_GetSessionInfo, l.C_GetOperationState,
       l.C_SetOperationState, l.C_Login, l.C_Logout, l.C_CreateObject, l.C_CopyObject, l.C_DestroyObject,
       l.C_GetObjectSize, l.C_GetAttributeValue, l.C_SetAttributeValue, l.C_FindObjectsInit, l.C_FindObjects,
       l.C_FindObjectsFinal, l.C_EncryptInit, l.C_Encrypt, l.C_EncryptUpdate, l.C_EncryptFinal, l.C_DecryptInit,
       l.C_Decrypt, l.C_DecryptUpdate, l.C_DecryptFinal, l.C_DigestInit, l.C_Digest, l.C_DigestUpdate, l.C_DigestKey,
       l.C_DigestFinal, l.C_SignInit, l.C_Sign, l.C_SignUpdate, l.C_SignFinal, l.C_SignRecoverInit, l.C_SignRecover,
       l.C_VerifyInit, l.C_Verify, l.C_VerifyUpdate, l.C_VerifyFinal, l.C_VerifyRecoverInit, l.C_VerifyRecover,
       l.C_DigestEncryptUpdate, l.C_DecryptDigestUpdate, l.C_SignEncryptUpdate, l.C_DecryptVerifyUpdate,
       l.C_GenerateKey, l.C_GenerateKeyPair, l.C_WrapKey, l.C_UnwrapKey, l.C_DeriveKey, l.C_SeedRandom,
       l.C_GenerateRandom, l.C_GetFunctionStatus, l.C_CancelFunction, l.C_WaitForSlotEvent);
  return l;
}

}  // namespace

UserModuleExecutor::UserModuleExecutor(const UserModuleEntryPoints& e)
    : functions_(FilledList(e.functions)),
      getRandomSeed_(e.getRandomSeed),
      setRandomSeed_(e.setRandomSeed),
      getTokenExtFlags_(e.getTokenExtFlags),
      reloadSlotsRequest_(e.reloadSlotsRequest),
      initializeUser_(e.initializeUser),
      getTokenParent_(e.getTokenParent),
      ridoGetProfile_(e.ridoGetProfile),
      ridoGetPinCounter_(e.ridoGetPinCounter) {}

bool UserModuleExecutor::Dispatch(uint32_t command, CommandStreamIn& in, std::string& reply) {
  if (command == IsAlive) return true;
  if (command > RidoGetPinCounter || command < Initialize) return false;
  std::string body;
  CommandStreamOut out(body);
  try {
    if (!Run(command, in, out)) return false;
  } catch (const Refused& refused) {
    body.clear();
    CommandStreamOut(body).writeU32(ToWire(refused.rv));
  }
  reply.swap(body);
  OPENSSL_cleanse(body.data(), body.size());
  return true;
}

bool UserModuleExecutor::Run(uint32_t command, CommandStreamIn& in, CommandStreamOut& out) {
  const CK_FUNCTION_LIST* f = &functions_;
  switch (command) {
    case Initialize: {
      CK_RV rv = CKR_GENERAL_ERROR;
      if (initializeUser_ != nullptr) rv = initializeUser_(nullptr);
      if (initializeUser_ == nullptr || rv != CKR_OK) rv = f->C_Initialize(nullptr);
      if (rv == CKR_OK) initialised_ = true;
      out.writeU32(ToWire(rv));
      return true;
    }
    case Finalize: {
      const CK_RV rv = f->C_Finalize(nullptr);
      initialised_ = false;
      out.writeU32(ToWire(rv));
      return true;
    }
    case GetInfo: {
      CK_INFO i{};
      const CK_RV rv = f->C_GetInfo(&i);
      out.writeU32(ToWire(rv));
      if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL) Write(out, i);
      return true;
    }
    case GetSlotList: {
      const CK_BBOOL present = in.readU8();
      const uint32_t capacity = ReadCapacity(in, sizeof(uint32_t));
      IdOutput(out, capacity, [&](CK_SLOT_ID* list, CK_ULONG* n) { return f->C_GetSlotList(present, list, n); });
      return true;
    }
    case GetMechanismList: {
      const uint32_t slot = in.readU32();
      const uint32_t capacity = ReadCapacity(in, sizeof(uint32_t));
      IdOutput(out, capacity,
               [&](CK_MECHANISM_TYPE* list, CK_ULONG* n) { return f->C_GetMechanismList(slot, list, n); });
      return true;
    }
    case GetSlotInfo: {
      CK_SLOT_INFO i{};
      const CK_RV rv = f->C_GetSlotInfo(in.readU32(), &i);
      out.writeU32(ToWire(rv));
      if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL) Write(out, i);
      return true;
    }
    case GetTokenInfo: {
      CK_TOKEN_INFO i{};
      const CK_RV rv = f->C_GetTokenInfo(in.readU32(), &i);
      out.writeU32(ToWire(rv));
      if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL) Write(out, i);
      return true;
    }
    case GetMechanismInfo: {
      const uint32_t slot = in.readU32();
      CK_MECHANISM_INFO i{};
      const CK_RV rv = f->C_GetMechanismInfo(slot, in.readU32(), &i);
      out.writeU32(ToWire(rv));
      if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL) Write(out, i);
      return true;
    }
    case InitToken: {
      const uint32_t slot = in.readU32();
      Secret pin;
      pin.value = ReadBytes(in);
      std::string label = ReadBytes(in);
      // The label field is 32 blank-padded characters and the module reads exactly 32: a shorter label is padded,
      // and what lies past the field (the daemon pads a short label to 33) is not part of it.
      label.resize(32, ' ');
      out.writeU32(ToWire(f->C_InitToken(slot, pin.bytes(), pin.value.size(), Bytes(label))));
      return true;
    }
    case InitPIN: {
      const uint32_t session = in.readU32();
      Secret pin;
      pin.value = ReadBytes(in);
      out.writeU32(ToWire(f->C_InitPIN(session, pin.bytes(), pin.value.size())));
      return true;
    }
    case SetPIN: {
      const uint32_t session = in.readU32();
      Secret oldPin, newPin;
      oldPin.value = ReadBytes(in);
      newPin.value = ReadBytes(in);
      out.writeU32(
          ToWire(f->C_SetPIN(session, oldPin.bytes(), oldPin.value.size(), newPin.bytes(), newPin.value.size())));
      return true;
    }
    case OpenSession: {
      const uint32_t slot = in.readU32();
      const uint32_t flags = in.readU32();
      CK_SESSION_HANDLE h = 0;
      const CK_RV rv = f->C_OpenSession(slot, flags, nullptr, nullptr, &h);
      HandleOutput(out, rv, h);
      return true;
    }
    case CloseSession:
      out.writeU32(ToWire(f->C_CloseSession(in.readU32())));
      return true;
    case CloseAllSessions:
      out.writeU32(ToWire(f->C_CloseAllSessions(in.readU32())));
      return true;
    case Login: {
      const uint32_t session = in.readU32();
      const uint32_t type = in.readU32();
      Secret pin;
      pin.value = ReadBytes(in);
      out.writeU32(ToWire(f->C_Login(session, type, pin.bytes(), pin.value.size())));
      return true;
    }
    case Logout:
      out.writeU32(ToWire(f->C_Logout(in.readU32())));
      return true;
    case CreateObject: {
      const uint32_t session = in.readU32();
      Template t;
      ReadTemplate(in, t);
      CK_OBJECT_HANDLE h = 0;
      const CK_RV rv = f->C_CreateObject(session, t.attrs.data(), t.attrs.size(), &h);
      HandleOutput(out, rv, h);
      return true;
    }
    case DestroyObject: {
      const uint32_t session = in.readU32();
      out.writeU32(ToWire(f->C_DestroyObject(session, in.readU32())));
      return true;
    }
    case GetAttributeValue: {
      const uint32_t session = in.readU32();
      const uint32_t object = in.readU32();
      Template t;
      ReadTemplate(in, t);
      // The module writes into the value buffers that arrived; their lengths are the buffers' sizes.
      for (std::size_t i = 0; i < t.attrs.size(); ++i) {
        if (t.attrs[i].pValue != nullptr) t.attrs[i].ulValueLen = t.sizes[i];
      }
      const CK_RV rv = f->C_GetAttributeValue(session, object, t.attrs.data(), t.attrs.size());
      out.writeU32(ToWire(rv));
      if (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL) return true;
      // The daemon knows how many attributes it sent: they come back in its order, without a count.
      for (std::size_t i = 0; i < t.attrs.size(); ++i) {
        const CK_ATTRIBUTE& a = t.attrs[i];
        out.writeU32(ToWire(a.type));
        out.writeU32(ToWire(a.ulValueLen));
        const bool value =
            a.pValue != nullptr && a.ulValueLen != CK_UNAVAILABLE_INFORMATION && a.ulValueLen <= t.sizes[i];
        out.writeBytes(a.pValue, value ? a.ulValueLen : 0);
      }
      return true;
    }
    case FindObjectsInit: {
      const uint32_t session = in.readU32();
      Template t;
      ReadTemplate(in, t);
      out.writeU32(ToWire(f->C_FindObjectsInit(session, t.attrs.data(), t.attrs.size())));
      return true;
    }
    case FindObjects: {
      const uint32_t session = in.readU32();
      const uint32_t capacity = ReadCapacity(in, sizeof(uint32_t));
      std::vector<CK_OBJECT_HANDLE> found(capacity);
      CK_ULONG count = 0;
      CK_RV rv = f->C_FindObjects(session, capacity ? found.data() : nullptr, capacity, &count);
      if (rv == CKR_OK && count > capacity) rv = CKR_GENERAL_ERROR;
      for (CK_ULONG i = 0; rv == CKR_OK && i < count; ++i) {
        if (!UserModuleExecutor::FitsWire(found[i])) rv = CKR_GENERAL_ERROR;
      }
      out.writeU32(ToWire(rv));
      if (rv != CKR_OK) return true;
      out.writeU32(ToWire(count));
      for (CK_ULONG i = 0; i < count && capacity != 0; ++i) out.writeU32(ToWire(found[i]));
      return true;
    }
    case FindObjectsFinal:
      out.writeU32(ToWire(f->C_FindObjectsFinal(in.readU32())));
      return true;
    case EncryptInit:
    case DecryptInit:
    case SignInit:
    case VerifyInit: {
      const uint32_t session = in.readU32();
      Mechanism m;
      ReadMechanism(in, m);
      const uint32_t key = in.readU32();
      auto fn = command == EncryptInit   ? f->C_EncryptInit
                : command == DecryptInit ? f->C_DecryptInit
                : command == SignInit    ? f->C_SignInit
                                         : f->C_VerifyInit;
      out.writeU32(ToWire(fn(session, &m.m, key)));
      return true;
    }
    case DigestInit: {
      const uint32_t session = in.readU32();
      Mechanism m;
      ReadMechanism(in, m);
      out.writeU32(ToWire(f->C_DigestInit(session, &m.m)));
      return true;
    }
    case Encrypt:
    case Decrypt:
    case Digest:
    case Sign: {
      const uint32_t session = in.readU32();
      Secret data;
      data.value = ReadBytes(in);
      const uint32_t capacity = ReadCapacity(in, 1);
      auto fn = command == Encrypt   ? f->C_Encrypt
                : command == Decrypt ? f->C_Decrypt
                : command == Digest  ? f->C_Digest
                                     : f->C_Sign;
      ByteOutput(out, capacity, [&](CK_BYTE_PTR buf, CK_ULONG_PTR len) {
        return fn(session, data.bytes(), data.value.size(), buf, len);
      });
      return true;
    }
    case Verify: {
      const uint32_t session = in.readU32();
      std::string data = ReadBytes(in), signature = ReadBytes(in);
      out.writeU32(ToWire(f->C_Verify(session, Bytes(data), data.size(), Bytes(signature), signature.size())));
      return true;
    }
    case GenerateKey: {
      const uint32_t session = in.readU32();
      Mechanism m;
      ReadMechanism(in, m);
      Template t;
      ReadTemplate(in, t);
      CK_OBJECT_HANDLE h = 0;
      const CK_RV rv = f->C_GenerateKey(session, &m.m, t.attrs.data(), t.attrs.size(), &h);
      HandleOutput(out, rv, h);
      return true;
    }
    case GenerateKeyPair: {
      const uint32_t session = in.readU32();
      Mechanism m;
      ReadMechanism(in, m);
      Template pub, priv;
      ReadTemplate(in, pub);
      ReadTemplate(in, priv);
      CK_OBJECT_HANDLE hp = 0, hs = 0;
      CK_RV rv = f->C_GenerateKeyPair(session, &m.m, pub.attrs.data(), pub.attrs.size(), priv.attrs.data(),
                                      priv.attrs.size(), &hp, &hs);
      if (rv == CKR_OK && (!UserModuleExecutor::FitsWire(hp) || !UserModuleExecutor::FitsWire(hs)))
        rv = CKR_GENERAL_ERROR;
      out.writeU32(ToWire(rv));
      if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL) {
        out.writeU32(ToWire(hp));
        out.writeU32(ToWire(hs));
      }
      return true;
    }
    case WrapKey: {
      const uint32_t session = in.readU32();
      Mechanism m;
      ReadMechanism(in, m);
      const uint32_t wrapping = in.readU32();
      const uint32_t key = in.readU32();
      const uint32_t capacity = ReadCapacity(in, 1);
      ByteOutput(out, capacity, [&](CK_BYTE_PTR buf, CK_ULONG_PTR len) {
        return f->C_WrapKey(session, &m.m, wrapping, key, buf, len);
      });
      return true;
    }
    case UnwrapKey: {
      const uint32_t session = in.readU32();
      Mechanism m;
      ReadMechanism(in, m);
      const uint32_t unwrapping = in.readU32();
      std::string wrapped = ReadBytes(in);
      Template t;
      ReadTemplate(in, t);
      CK_OBJECT_HANDLE h = 0;
      const CK_RV rv =
          f->C_UnwrapKey(session, &m.m, unwrapping, Bytes(wrapped), wrapped.size(), t.attrs.data(), t.attrs.size(), &h);
      HandleOutput(out, rv, h);
      return true;
    }
    case SeedRandom: {
      const uint32_t session = in.readU32();
      Secret seed;
      seed.value = ReadBytes(in);
      out.writeU32(ToWire(f->C_SeedRandom(session, seed.bytes(), seed.value.size())));
      return true;
    }
    case GenerateRandom: {
      const uint32_t session = in.readU32();
      Secret buf;
      buf.value = ReadBytes(in);
      const CK_RV rv = f->C_GenerateRandom(session, buf.bytes(), buf.value.size());
      out.writeU32(ToWire(rv));
      if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL) out.writeString(buf.value);
      return true;
    }
    case GetRandomSeed: {
      const uint32_t session = in.readU32();
      const uint32_t capacity = ReadCapacity(in, 1);
      if (getRandomSeed_ == nullptr) {
        out.writeU32(ToWire(CKR_FUNCTION_NOT_SUPPORTED));
        return true;
      }
      ByteOutput(out, capacity, [&](CK_BYTE_PTR buf, CK_ULONG_PTR len) { return getRandomSeed_(session, buf, len); });
      return true;
    }
    case SetRandomSeed: {
      const uint32_t session = in.readU32();
      Secret seed;
      seed.value = ReadBytes(in);
      out.writeU32(ToWire(setRandomSeed_ == nullptr ? CKR_FUNCTION_NOT_SUPPORTED
                                                    : setRandomSeed_(session, seed.bytes(), seed.value.size())));
      return true;
    }
    case GetTokenExtFlags:
    case GetTokenParent: {
      const uint32_t slot = in.readU32();
      CK_ULONG value = 0;
      CK_RV rv = CKR_FUNCTION_NOT_SUPPORTED;
      if (command == GetTokenExtFlags && getTokenExtFlags_ != nullptr) rv = getTokenExtFlags_(slot, &value);
      if (command == GetTokenParent && getTokenParent_ != nullptr) rv = getTokenParent_(slot, &value);
      if (rv == CKR_OK && command == GetTokenParent && !UserModuleExecutor::FitsWire(value)) rv = CKR_GENERAL_ERROR;
      out.writeU32(ToWire(rv));
      if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL) out.writeU32(ToWire(value));
      return true;
    }
    case ReloadSlotsRequest: {
      const uint32_t flag = in.readU32();
      out.writeU32(ToWire(reloadSlotsRequest_ == nullptr ? CKR_FUNCTION_NOT_SUPPORTED : reloadSlotsRequest_(flag)));
      return true;
    }
    case RidoGetProfile: {
      const uint32_t slot = in.readU32();
      CK_BYTE profile = 0;
      CK_RV rv = CKR_FUNCTION_NOT_SUPPORTED;
      if (ridoGetProfile_ != nullptr) {
        rv = ridoGetProfile_(slot, nullptr, nullptr, nullptr, nullptr, &profile, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
      }
      out.writeU32(ToWire(rv));
      if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL) out.writeU8(profile);
      return true;
    }
    case RidoGetPinCounter: {
      const uint32_t session = in.readU32();
      const uint32_t which = in.readU32();
      CK_BYTE counter = 0;
      const CK_RV rv =
          ridoGetPinCounter_ == nullptr ? CKR_FUNCTION_NOT_SUPPORTED : ridoGetPinCounter_(session, which, &counter);
      out.writeU32(ToWire(rv));
      if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL) out.writeU8(counter);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace PKCS11
