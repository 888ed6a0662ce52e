// The serving side of module 6 as a test front end plays it: a loaded PKCS#11 module answers every command of the
// user-session proxy. Also a bridge that hands requests to a function in this process.
#pragma once

#include <tokenhub/user_wire.h>

#include <tokenhub/types.h>

#include <bridge/command_stream.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace th_user {

using namespace PKCS11::UserWire;

class ModuleServer {
public:
  explicit ModuleServer(CK_FUNCTION_LIST_PTR f, uint64_t handle) : f_(f), handle_(handle) {}

  // One request; false answers the request with an error code (an unknown handle or command, a short payload).
  bool Serve(uint32_t command, const std::string& payload, std::string& reply) {
    ++requests;
    try {
      CommandStreamIn in(payload);
      if (in.readU64() != handle_) return false;
      reply.clear();
      CommandStreamOut out(reply);
      return Dispatch(command, in, out);
    } catch (const char*) {
      return false;
    }
  }

  std::atomic<int> requests{0};

private:
  struct Template {
    std::vector<CK_ATTRIBUTE> attrs;
    std::deque<std::string> values;
  };
  static void ReadTemplate(CommandStreamIn& in, Template& t) {
    const uint32_t count = in.readU32();
    if (count > in.remaining() / 12) throw CommandStreamError;
    for (uint32_t i = 0; i < count; ++i) {
      CK_ATTRIBUTE a{in.readU32(), nullptr, 0};
      a.ulValueLen = FromWire(in.readU32());
      t.values.push_back(in.readString());
      if (!t.values.back().empty()) a.pValue = t.values.back().data();
      if (a.pValue == nullptr && a.ulValueLen != CK_UNAVAILABLE_INFORMATION && a.ulValueLen != 0) a.ulValueLen = 0;
      t.attrs.push_back(a);
    }
  }
  struct Mechanism {
    CK_MECHANISM m{0, nullptr, 0};
    std::string param, password;
  };
  static void ReadMechanism(CommandStreamIn& in, Mechanism& mech) {
    mech.m.mechanism = in.readU32();
    in.readU32();
    in.readString(mech.param);
    if (mech.m.mechanism == CKM_GOST_CIPHER_PKCS8_KEY_WRAP) {
      in.readString(mech.password);
      if (mech.param.size() >= sizeof(void*)) {
        const char* p = mech.password.data();
        std::memcpy(mech.param.data(), &p, sizeof p);
      }
    }
    if (!mech.param.empty()) {
      mech.m.pParameter = mech.param.data();
      mech.m.ulParameterLen = mech.param.size();
    }
  }
  static CK_BYTE_PTR Bytes(std::string& s) { return s.empty() ? nullptr : reinterpret_cast<CK_BYTE_PTR>(s.data()); }

  // Capacity 0 asks for the length only.
  template <class Fn>
  static void Output(CommandStreamOut& out, uint32_t capacity, Fn call) {
    std::string buf(capacity, '\0');
    CK_ULONG len = capacity;
    CK_RV rv = call(capacity != 0 ? reinterpret_cast<CK_BYTE_PTR>(buf.data()) : nullptr, &len);
    out.writeU32(ToWire(rv));
    if (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL) return;
    out.writeU32(ToWire(len));
    if (capacity != 0 && rv == CKR_OK) WriteRaw(out, buf.data(), len <= capacity ? len : 0);
  }

  bool Dispatch(uint32_t command, CommandStreamIn& in, CommandStreamOut& out) {
    switch (command) {
      case IsAlive:
        return true;
      case Initialize: {
        // Every front end runs in a process of its own; here they share one copy of the module.
        CK_C_INITIALIZE_ARGS args{};
        args.flags = CKF_OS_LOCKING_OK;
        CK_RV rv = f_->C_Initialize(&args);
        if (rv == CKR_CRYPTOKI_ALREADY_INITIALIZED && !initialized_) rv = CKR_OK;
        if (rv == CKR_OK && !initialized_) {
          initialized_ = true;
          ++Starts();
        }
        out.writeU32(ToWire(rv));
        return true;
      }
      case Finalize: {
        CK_RV rv = initialized_ ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED;
        if (initialized_) {
          initialized_ = false;
          if (--Starts() == 0) rv = f_->C_Finalize(nullptr);
        }
        out.writeU32(ToWire(rv));
        return true;
      }
      case GetInfo: {
        CK_INFO info{};
        CK_RV rv = f_->C_GetInfo(&info);
        out.writeU32(ToWire(rv));
        if (rv == CKR_OK) Write(out, info);
        return true;
      }
      case GetSlotList:
      case GetMechanismList: {
        const uint32_t first = command == GetSlotList ? in.readU8() : in.readU32();
        const uint32_t capacity = in.readU32();
        std::vector<CK_ULONG> list(capacity);
        CK_ULONG count = capacity;
        CK_RV rv = command == GetSlotList
                       ? f_->C_GetSlotList(static_cast<CK_BBOOL>(first), capacity ? list.data() : nullptr, &count)
                       : f_->C_GetMechanismList(first, capacity ? list.data() : nullptr, &count);
        out.writeU32(ToWire(rv));
        if (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL) return true;
        out.writeU32(ToWire(count));
        if (capacity != 0 && rv == CKR_OK) {
          for (CK_ULONG i = 0; i < count; ++i) out.writeU32(ToWire(list[i]));
        }
        return true;
      }
      case GetSlotInfo: {
        CK_SLOT_INFO info{};
        CK_RV rv = f_->C_GetSlotInfo(in.readU32(), &info);
        out.writeU32(ToWire(rv));
        if (rv == CKR_OK) Write(out, info);
        return true;
      }
      case GetTokenInfo: {
        CK_TOKEN_INFO info{};
        CK_RV rv = f_->C_GetTokenInfo(in.readU32(), &info);
        out.writeU32(ToWire(rv));
        if (rv == CKR_OK) Write(out, info);
        return true;
      }
      case GetMechanismInfo: {
        const uint32_t slot = in.readU32();
        CK_MECHANISM_INFO info{};
        CK_RV rv = f_->C_GetMechanismInfo(slot, in.readU32(), &info);
        out.writeU32(ToWire(rv));
        if (rv == CKR_OK) Write(out, info);
        return true;
      }
      case InitToken: {
        const uint32_t slot = in.readU32();
        std::string pin = in.readString(), label = in.readString();
        label.resize(32, ' ');
        out.writeU32(ToWire(f_->C_InitToken(slot, Bytes(pin), pin.size(), Bytes(label))));
        return true;
      }
      case InitPIN: {
        const uint32_t session = in.readU32();
        std::string pin = in.readString();
        out.writeU32(ToWire(f_->C_InitPIN(session, Bytes(pin), pin.size())));
        return true;
      }
      case SetPIN: {
        const uint32_t session = in.readU32();
        std::string oldPin = in.readString(), newPin = in.readString();
        out.writeU32(ToWire(f_->C_SetPIN(session, Bytes(oldPin), oldPin.size(), Bytes(newPin), newPin.size())));
        return true;
      }
      case OpenSession: {
        const uint32_t slot = in.readU32();
        const uint32_t flags = in.readU32();
        CK_SESSION_HANDLE h = 0;
        CK_RV rv = f_->C_OpenSession(slot, flags, nullptr, nullptr, &h);
        out.writeU32(ToWire(rv));
        if (rv == CKR_OK) out.writeU32(ToWire(h));
        return true;
      }
      case CloseSession:
        out.writeU32(ToWire(f_->C_CloseSession(in.readU32())));
        return true;
      case CloseAllSessions:
        out.writeU32(ToWire(f_->C_CloseAllSessions(in.readU32())));
        return true;
      case Login: {
        const uint32_t session = in.readU32();
        const uint32_t type = in.readU32();
        std::string pin = in.readString();
        out.writeU32(ToWire(f_->C_Login(session, type, Bytes(pin), pin.size())));
        return true;
      }
      case Logout:
        out.writeU32(ToWire(f_->C_Logout(in.readU32())));
        return true;
      case CreateObject: {
        const uint32_t session = in.readU32();
        Template t;
        ReadTemplate(in, t);
        CK_OBJECT_HANDLE h = 0;
        CK_RV rv = f_->C_CreateObject(session, t.attrs.data(), t.attrs.size(), &h);
        out.writeU32(ToWire(rv));
        if (rv == CKR_OK) out.writeU32(ToWire(h));
        return true;
      }
      case DestroyObject: {
        const uint32_t session = in.readU32();
        out.writeU32(ToWire(f_->C_DestroyObject(session, in.readU32())));
        return true;
      }
      case GetAttributeValue: {
        const uint32_t session = in.readU32();
        const uint32_t object = in.readU32();
        Template t;
        ReadTemplate(in, t);
        // Buffers of the sizes asked for.
        std::vector<std::string> buffers(t.attrs.size());
        for (std::size_t i = 0; i < t.attrs.size(); ++i) {
          if (t.attrs[i].pValue != nullptr) {
            buffers[i].assign(t.attrs[i].ulValueLen, '\0');
            t.attrs[i].pValue = buffers[i].data();
          }
        }
        CK_RV rv = f_->C_GetAttributeValue(session, object, t.attrs.data(), t.attrs.size());
        out.writeU32(ToWire(rv));
        if (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL && rv != CKR_ATTRIBUTE_TYPE_INVALID &&
            rv != CKR_ATTRIBUTE_SENSITIVE) {
          return true;
        }
        for (const CK_ATTRIBUTE& a : t.attrs) {
          out.writeU32(ToWire(a.type));
          out.writeU32(ToWire(a.ulValueLen));
          const bool value = a.pValue != nullptr && a.ulValueLen != CK_UNAVAILABLE_INFORMATION;
          out.writeBytes(a.pValue, value ? a.ulValueLen : 0);
        }
        return true;
      }
      case FindObjectsInit: {
        const uint32_t session = in.readU32();
        Template t;
        ReadTemplate(in, t);
        out.writeU32(ToWire(f_->C_FindObjectsInit(session, t.attrs.data(), t.attrs.size())));
        return true;
      }
      case FindObjects: {
        const uint32_t session = in.readU32();
        const uint32_t max = in.readU32();
        std::vector<CK_OBJECT_HANDLE> found(max);
        CK_ULONG count = 0;
        CK_RV rv = f_->C_FindObjects(session, max ? found.data() : nullptr, max, &count);
        out.writeU32(ToWire(rv));
        if (rv != CKR_OK) return true;
        out.writeU32(ToWire(count));
        for (CK_ULONG i = 0; i < count && max != 0; ++i) out.writeU32(ToWire(found[i]));
        return true;
      }
      case FindObjectsFinal:
        out.writeU32(ToWire(f_->C_FindObjectsFinal(in.readU32())));
        return true;
      case EncryptInit:
      case DecryptInit:
      case SignInit:
      case VerifyInit: {
        const uint32_t session = in.readU32();
        Mechanism m;
        ReadMechanism(in, m);
        const uint32_t key = in.readU32();
        auto fn = command == EncryptInit   ? f_->C_EncryptInit
                  : command == DecryptInit ? f_->C_DecryptInit
                  : command == SignInit    ? f_->C_SignInit
                                           : f_->C_VerifyInit;
        out.writeU32(ToWire(fn(session, &m.m, key)));
        return true;
      }
      case DigestInit: {
        const uint32_t session = in.readU32();
        Mechanism m;
        ReadMechanism(in, m);
        out.writeU32(ToWire(f_->C_DigestInit(session, &m.m)));
        return true;
      }
      case Encrypt:
      case Decrypt:
      case Digest:
      case Sign: {
        const uint32_t session = in.readU32();
        std::string data = in.readString();
        const uint32_t capacity = in.readU32();
        auto fn = command == Encrypt   ? f_->C_Encrypt
                  : command == Decrypt ? f_->C_Decrypt
                  : command == Digest  ? f_->C_Digest
                                       : f_->C_Sign;
        Output(out, capacity,
               [&](CK_BYTE_PTR buf, CK_ULONG_PTR len) { return fn(session, Bytes(data), data.size(), buf, len); });
        return true;
      }
      case Verify: {
        const uint32_t session = in.readU32();
        std::string data = in.readString(), signature = in.readString();
        out.writeU32(ToWire(f_->C_Verify(session, Bytes(data), data.size(), Bytes(signature), signature.size())));
        return true;
      }
      case GenerateKey: {
        const uint32_t session = in.readU32();
        Mechanism m;
        ReadMechanism(in, m);
        Template t;
        ReadTemplate(in, t);
        CK_OBJECT_HANDLE h = 0;
        CK_RV rv = f_->C_GenerateKey(session, &m.m, t.attrs.data(), t.attrs.size(), &h);
        out.writeU32(ToWire(rv));
        if (rv == CKR_OK) out.writeU32(ToWire(h));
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
        CK_RV rv = f_->C_GenerateKeyPair(session, &m.m, pub.attrs.data(), pub.attrs.size(), priv.attrs.data(),
                                         priv.attrs.size(), &hp, &hs);
        out.writeU32(ToWire(rv));
        if (rv == CKR_OK) {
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
        const uint32_t capacity = in.readU32();
        Output(out, capacity, [&](CK_BYTE_PTR buf, CK_ULONG_PTR len) {
          return f_->C_WrapKey(session, &m.m, wrapping, key, buf, len);
        });
        return true;
      }
      case UnwrapKey: {
        const uint32_t session = in.readU32();
        Mechanism m;
        ReadMechanism(in, m);
        const uint32_t unwrapping = in.readU32();
        std::string wrapped = in.readString();
        Template t;
        ReadTemplate(in, t);
        CK_OBJECT_HANDLE h = 0;
        CK_RV rv = f_->C_UnwrapKey(session, &m.m, unwrapping, Bytes(wrapped), wrapped.size(), t.attrs.data(),
                                   t.attrs.size(), &h);
        out.writeU32(ToWire(rv));
        if (rv == CKR_OK) out.writeU32(ToWire(h));
        return true;
      }
      case SeedRandom: {
        const uint32_t session = in.readU32();
        std::string seed = in.readString();
        out.writeU32(ToWire(f_->C_SeedRandom(session, Bytes(seed), seed.size())));
        return true;
      }
      case GenerateRandom: {
        const uint32_t session = in.readU32();
        std::string buf = in.readString();
        CK_RV rv = f_->C_GenerateRandom(session, Bytes(buf), buf.size());
        out.writeU32(ToWire(rv));
        if (rv == CKR_OK) out.writeString(buf);
        return true;
      }
      case GetRandomSeed:
      case SetRandomSeed:
      case GetTokenExtFlags:
      case ReloadSlotsRequest:
      case GetTokenParent:
      case RidoGetProfile:
      case RidoGetPinCounter:
        // The module has none of the vendor calls.
        out.writeU32(ToWire(CKR_FUNCTION_NOT_SUPPORTED));
        return true;
      default:
        return false;
    }
  }

  static std::atomic<int>& Starts() {
    static std::atomic<int> starts{0};
    return starts;
  }

  CK_FUNCTION_LIST_PTR f_;
  uint64_t handle_;
  bool initialized_ = false;
};

// A bridge that hands each request to a function of this process; false stands for a lost front end. One request at
// a time: the tests' functions keep their hooks and last requests unguarded.
class DirectBridge : public PKCS11::UserProviderBridge {
public:
  using Fn = std::function<bool(uint32_t command, const std::string& request, std::string& reply)>;
  explicit DirectBridge(Fn fn, uint64_t handle) : fn_(std::move(fn)) { moduleHandle = handle; }
  bool SendCommand(const PKCS11::ProviderInfo&, uint32_t command, const std::string& request,
                   std::string& reply) override {
    std::lock_guard<std::mutex> lock(lock_);
    return fn_(command, request, reply);
  }

private:
  Fn fn_;
  std::mutex lock_;
};

}  // namespace th_user
