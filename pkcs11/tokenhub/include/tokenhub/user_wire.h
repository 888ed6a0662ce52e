// The fixed records of the user-session proxy, field by field: both ends run on one machine, but the records cross
// as the protocol lays them out (u32 for every CK_ULONG), never as the compiler lays out the structures.
#pragma once

#include <bridge/command_stream.h>
#include <p11vendor/vendor.h>

#include <cstddef>
#include <cstdint>

namespace PKCS11::UserWire {

// The largest value, parameter or output of one call, both ways: the executor refuses a larger one without calling
// the module, and the proxy refuses to size a buffer for a larger one.
inline constexpr std::size_t kMaxValueBytes = 1u << 20;

inline constexpr std::size_t kInfoSize = 72;
inline constexpr std::size_t kSlotInfoSize = 104;
inline constexpr std::size_t kTokenInfoSize = 160;
inline constexpr std::size_t kMechanismInfoSize = 12;

// CK_ULONG as u32: "unavailable" stays recognisable, larger values are cut to the largest one below it.
inline uint32_t ToWire(CK_ULONG v) {
  if (v == CK_UNAVAILABLE_INFORMATION) return 0xFFFFFFFFu;
  return v >= 0xFFFFFFFFu ? 0xFFFFFFFEu : static_cast<uint32_t>(v);
}
inline CK_ULONG FromWire(uint32_t v) { return v == 0xFFFFFFFFu ? CK_UNAVAILABLE_INFORMATION : CK_ULONG{v}; }

inline void WriteRaw(CommandStreamOut& out, const void* data, std::size_t size) {
  out.target().append(static_cast<const char*>(data), size);
}
inline void ReadRaw(CommandStreamIn& in, void* data, std::size_t size) {
  auto* p = static_cast<unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) p[i] = in.readU8();
}
inline void WriteVersion(CommandStreamOut& out, const CK_VERSION& v) {
  out.writeU8(v.major);
  out.writeU8(v.minor);
}
inline void ReadVersion(CommandStreamIn& in, CK_VERSION& v) {
  v.major = in.readU8();
  v.minor = in.readU8();
}

inline void Write(CommandStreamOut& out, const CK_INFO& info) {
  WriteVersion(out, info.cryptokiVersion);
  WriteRaw(out, info.manufacturerID, 32);
  out.writeU32(ToWire(info.flags));
  WriteRaw(out, info.libraryDescription, 32);
  WriteVersion(out, info.libraryVersion);
}
inline void Read(CommandStreamIn& in, CK_INFO& info) {
  ReadVersion(in, info.cryptokiVersion);
  ReadRaw(in, info.manufacturerID, 32);
  info.flags = in.readU32();
  ReadRaw(in, info.libraryDescription, 32);
  ReadVersion(in, info.libraryVersion);
}

inline void Write(CommandStreamOut& out, const CK_SLOT_INFO& info) {
  WriteRaw(out, info.slotDescription, 64);
  WriteRaw(out, info.manufacturerID, 32);
  out.writeU32(ToWire(info.flags));
  WriteVersion(out, info.hardwareVersion);
  WriteVersion(out, info.firmwareVersion);
}
inline void Read(CommandStreamIn& in, CK_SLOT_INFO& info) {
  ReadRaw(in, info.slotDescription, 64);
  ReadRaw(in, info.manufacturerID, 32);
  info.flags = in.readU32();
  ReadVersion(in, info.hardwareVersion);
  ReadVersion(in, info.firmwareVersion);
}

inline void Write(CommandStreamOut& out, const CK_TOKEN_INFO& info) {
  WriteRaw(out, info.label, 32);
  WriteRaw(out, info.manufacturerID, 32);
  WriteRaw(out, info.model, 16);
  WriteRaw(out, info.serialNumber, 16);
  out.writeU32(ToWire(info.flags));
  for (CK_ULONG v : {info.ulMaxSessionCount, info.ulSessionCount, info.ulMaxRwSessionCount, info.ulRwSessionCount,
                     info.ulMaxPinLen, info.ulMinPinLen, info.ulTotalPublicMemory, info.ulFreePublicMemory,
                     info.ulTotalPrivateMemory, info.ulFreePrivateMemory}) {
    out.writeU32(ToWire(v));
  }
  WriteVersion(out, info.hardwareVersion);
  WriteVersion(out, info.firmwareVersion);
  WriteRaw(out, info.utcTime, 16);
}
inline void Read(CommandStreamIn& in, CK_TOKEN_INFO& info) {
  ReadRaw(in, info.label, 32);
  ReadRaw(in, info.manufacturerID, 32);
  ReadRaw(in, info.model, 16);
  ReadRaw(in, info.serialNumber, 16);
  info.flags = in.readU32();
  for (CK_ULONG* v : {&info.ulMaxSessionCount, &info.ulSessionCount, &info.ulMaxRwSessionCount, &info.ulRwSessionCount,
                      &info.ulMaxPinLen, &info.ulMinPinLen, &info.ulTotalPublicMemory, &info.ulFreePublicMemory,
                      &info.ulTotalPrivateMemory, &info.ulFreePrivateMemory}) {
    *v = FromWire(in.readU32());
  }
  ReadVersion(in, info.hardwareVersion);
  ReadVersion(in, info.firmwareVersion);
  ReadRaw(in, info.utcTime, 16);
}

inline void Write(CommandStreamOut& out, const CK_MECHANISM_INFO& info) {
  out.writeU32(ToWire(info.ulMinKeySize));
  out.writeU32(ToWire(info.ulMaxKeySize));
  out.writeU32(ToWire(info.flags));
}
inline void Read(CommandStreamIn& in, CK_MECHANISM_INFO& info) {
  info.ulMinKeySize = in.readU32();
  info.ulMaxKeySize = in.readU32();
  info.flags = in.readU32();
}

// The module-6 command codes.
enum Command : uint32_t {
  StartModule = 0,
  IsAlive = 1,
  Initialize = 2,
  Finalize = 3,
  GetInfo = 4,
  GetSlotList = 5,
  GetSlotInfo = 6,
  GetTokenInfo = 7,
  GetMechanismList = 8,
  GetMechanismInfo = 9,
  InitToken = 10,
  InitPIN = 11,
  SetPIN = 12,
  OpenSession = 13,
  CloseSession = 14,
  CloseAllSessions = 15,
  Login = 16,
  Logout = 17,
  CreateObject = 18,
  DestroyObject = 19,
  GetAttributeValue = 20,
  FindObjectsInit = 21,
  FindObjects = 22,
  FindObjectsFinal = 23,
  EncryptInit = 24,
  Encrypt = 25,
  DecryptInit = 26,
  Decrypt = 27,
  DigestInit = 28,
  Digest = 29,
  SignInit = 30,
  Sign = 31,
  VerifyInit = 32,
  Verify = 33,
  GenerateKey = 34,
  GenerateKeyPair = 35,
  WrapKey = 36,
  UnwrapKey = 37,
  SeedRandom = 38,
  GenerateRandom = 39,
  GetRandomSeed = 40,
  SetRandomSeed = 41,
  GetTokenExtFlags = 42,
  ReloadSlotsRequest = 43,
  GetTokenParent = 44,
  RidoGetProfile = 45,
  RidoGetPinCounter = 46,
};

}  // namespace PKCS11::UserWire
