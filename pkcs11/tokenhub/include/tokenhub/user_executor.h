// The executor of the user-session proxy's calls on one loaded PKCS#11 module: reads each request of the daemon's
// module-6 commands 1 to 46 (after the module handle), calls the module through its function list and vendor entry
// points, and writes the reply field by field. The front end's agent runs it for every module it hosts; it keeps no
// state but whether the module is initialised.
#pragma once

#include <tokenhub/export.h>

#include <bridge/command_stream.h>
#include <p11vendor/vendor.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace PKCS11 {

// A module's function list and the vendor entry points it offers beside it (null when it has none).
struct UserModuleEntryPoints {
  CK_FUNCTION_LIST_PTR functions = nullptr;
  CK_C_GetRandomSeed getRandomSeed = nullptr;
  CK_C_SetRandomSeed setRandomSeed = nullptr;
  CK_C_GetTokenExtFlags getTokenExtFlags = nullptr;
  CK_C_ReloadSlotsRequest reloadSlotsRequest = nullptr;
  CK_C_InitializeUser initializeUser = nullptr;
  CK_C_GetTokenParent getTokenParent = nullptr;
  CK_C_RIDO_GetProfile ridoGetProfile = nullptr;
  CK_C_RIDO_GetPinCounter ridoGetPinCounter = nullptr;
};

class TOKENHUB_API UserModuleExecutor {
public:
  explicit UserModuleExecutor(const UserModuleEntryPoints& entryPoints);

  // One command after the module handle; false for an unknown code or a short request (the reply is then empty).
  // PINs, seeds and the request's copies of them are wiped when the call ends.
  bool Dispatch(uint32_t command, CommandStreamIn& in, std::string& reply);
  bool Initialised() const { return initialised_.load(); }
  // The owner finalised the module itself.
  void MarkFinalised() { initialised_ = false; }

  // Ids the daemon sees as u32: a larger one cannot be named on the wire.
  static bool FitsWire(CK_ULONG v) { return v < 0xFFFFFFFFu; }

  // The module's function list as the executor calls it: every entry the module left empty answers
  // CKR_FUNCTION_NOT_SUPPORTED.
  const CK_FUNCTION_LIST& Functions() const { return functions_; }

private:
  bool Run(uint32_t command, CommandStreamIn& in, CommandStreamOut& out);

  CK_FUNCTION_LIST functions_;
  CK_C_GetRandomSeed getRandomSeed_;
  CK_C_SetRandomSeed setRandomSeed_;
  CK_C_GetTokenExtFlags getTokenExtFlags_;
  CK_C_ReloadSlotsRequest reloadSlotsRequest_;
  CK_C_InitializeUser initializeUser_;
  CK_C_GetTokenParent getTokenParent_;
  CK_C_RIDO_GetProfile ridoGetProfile_;
  CK_C_RIDO_GetPinCounter ridoGetPinCounter_;
  std::atomic<bool> initialised_{false};
};

}  // namespace PKCS11
