#include <uilogic/sessions_pool.h>
#include <uilogic/tokens_controller.h>

#include "tokens_replies.h"

#include <tokenhub/wire.h>

#include <secret/secret_string.h>

#include <thread>

namespace {

// The token module's commands.
enum TokenCommand : uint32_t {
  kEnumProviders = 0,
  kEnumTokens = 1,
  kTokenLogin = 2,
  kTokenLogout = 3,
  kTokenInitialize = 4,
  kTokenChangePassword = 5,
  kProviderLoad = 6,
  kProviderUnload = 7,
  kProviderLevelUp = 8,
  kReloadAll = 14,
  kInitTokenRNG = 15,
  kTokenExtendedInfo = 21,
};

constexpr uint64_t kMinTokenInfo = 8 + 4 * 4 + 4;
constexpr uint64_t kMinProviderInfo = 6 * 4 + 4 + 3 + 4;

// A payload that may carry PINs: wiped whenever it grows and when it goes.
struct SecretPayload {
  std::string bytes;
  CommandStreamOut out{bytes, CommandStreamOut::WipeOnGrowth{}};
  ~SecretPayload() { secret::wipe(bytes); }
};

// One request on the pooled session; false without sending when the daemon cannot be reached.
bool send(uint32_t command, const std::string& payload, std::string* reply) {
  BridgeSession* session = SessionsPool::GetSession(SessionTokens);
  return session &&
         session->__SendCommand(MODULE_TOKENS, command, payload.data(), static_cast<uint32_t>(payload.size()), reply);
}

// The pooled session taken out for one long request, given back however the request ends.
class LockedSession {
public:
  LockedSession() : session_(SessionsPool::LockSession(SessionTokens)) {}
  ~LockedSession() {
    if (session_) SessionsPool::UnlockSession(SessionTokens, session_);
  }
  LockedSession(const LockedSession&) = delete;
  LockedSession& operator=(const LockedSession&) = delete;
  BridgeSession* get() const { return session_; }

private:
  BridgeSession* session_;
};

}  // namespace

namespace uilogic::token_replies {

void readProviders(CommandStreamIn& in, std::vector<PKCS11::ProviderInfo>& providers) {
  in.readList(
      providers, [](CommandStreamIn& s, PKCS11::ProviderInfo& p) { PKCS11::ReadWire(s, p); }, kMinProviderInfo);
}

void readTokens(CommandStreamIn& in, std::vector<PKCS11::TokenInfo>& tokens) {
  in.readList(
      tokens, [](CommandStreamIn& s, PKCS11::TokenInfo& t) { PKCS11::ReadWire(s, t); }, kMinTokenInfo);
}

bool readLogin(const std::string& reply, PinStateMessage* message) {
  CommandStreamIn in(reply);
  if (in.readBool()) return true;
  if (message && reply.size() >= 2) {
    in.readString(message->russian);
    in.readString(message->english);
  }
  return false;
}

bool readProviderLoad(CommandStreamIn& in, PKCS11::ProviderInfo& provider) {
  const bool loaded = in.readBool();
  PKCS11::ProviderInfo answered;
  PKCS11::ReadWire(in, answered);
  provider = std::move(answered);
  return loaded;
}

}  // namespace uilogic::token_replies

namespace replies = uilogic::token_replies;

void VpnTokensController::OnExecuteCommand(const SendCommandProgress&) { std::this_thread::yield(); }

void CLIVpnTokensController::OnExecuteCommand(const SendCommandProgress&) { std::this_thread::yield(); }

bool VpnTokensController::EnumProviders(std::vector<PKCS11::ProviderInfo>& providers) {
  std::string reply;
  if (!send(kEnumProviders, {}, &reply)) return false;
  CommandStreamIn in(reply);
  replies::readProviders(in, providers);
  return true;
}

bool VpnTokensController::EnumProviderTokens(const PKCS11::ProviderInfo* provider,
                                             std::vector<PKCS11::TokenInfo>& tokens) {
  std::string payload, reply;
  if (provider) {
    CommandStreamOut out(payload);
    PKCS11::WriteWire(out, *provider);
  }
  if (!send(kEnumTokens, payload, &reply)) return false;
  CommandStreamIn in(reply);
  replies::readTokens(in, tokens);
  return true;
}

bool VpnTokensController::EnumProviderTokens(const PKCS11::ProviderInfo& provider,
                                             std::vector<PKCS11::TokenInfo>& tokens) {
  return EnumProviderTokens(&provider, tokens);
}

bool VpnTokensController::TokenLogin(const PKCS11::TokenInfo& token, const std::string& pin, bool save,
                                     PinStateMessage* message) {
  SecretPayload payload;
  PKCS11::WriteWire(payload.out, token);
  payload.out.writeString(pin);
  payload.out.writeBool(save);
  std::string reply;
  if (!send(kTokenLogin, payload.bytes, &reply)) return false;
  return replies::readLogin(reply, message);
}

bool VpnTokensController::TokenLogout(const PKCS11::TokenInfo& token) {
  std::string payload, reply;
  CommandStreamOut out(payload);
  PKCS11::WriteWire(out, token);
  return send(kTokenLogout, payload, &reply);
}

bool VpnTokensController::TokenInitialize(const PKCS11::TokenInfo& token, const std::string& label,
                                          const std::string& soPin, const std::string& userPin, bool save) {
  LockedSession session;
  SendCommandProgress request(session.get(), MODULE_TOKENS, kTokenInitialize, {}, this);
  {
    CommandStreamOut out(request.payload, CommandStreamOut::WipeOnGrowth{});
    PKCS11::WriteWire(out, token);
    out.writeString(label);
    out.writeString(soPin);
    out.writeString(userPin);
    out.writeBool(save);
  }
  const bool ok = request.Execute();
  secret::wipe(request.payload);
  if (!ok) return false;
  return CommandStreamIn(request.reply).readBool();
}

bool VpnTokensController::TokenChangePassword(const PKCS11::TokenInfo& token, const std::string& oldPin,
                                              const std::string& newPin, bool save, bool administrator) {
  SecretPayload payload;
  PKCS11::WriteWire(payload.out, token);
  payload.out.writeString(oldPin);
  payload.out.writeString(newPin);
  payload.out.writeBool(save);
  payload.out.writeBool(administrator);
  std::string reply;
  if (!send(kTokenChangePassword, payload.bytes, &reply)) return false;
  return CommandStreamIn(reply).readBool();
}

bool VpnTokensController::ProviderLoad(PKCS11::ProviderInfo& provider) {
  std::string payload, reply;
  CommandStreamOut out(payload);
  PKCS11::WriteWire(out, provider);
  provider.duplicate = false;
  if (!send(kProviderLoad, payload, &reply)) return false;
  CommandStreamIn in(reply);
  return replies::readProviderLoad(in, provider);
}

bool VpnTokensController::ProviderUnload(const PKCS11::ProviderInfo& provider) {
  std::string payload;
  CommandStreamOut out(payload);
  PKCS11::WriteWire(out, provider);
  return send(kProviderUnload, payload, nullptr);
}

bool VpnTokensController::ProviderLevelUp(const PKCS11::ProviderInfo& provider) {
  std::string payload;
  CommandStreamOut out(payload);
  PKCS11::WriteWire(out, provider);
  return send(kProviderLevelUp, payload, nullptr);
}

bool VpnTokensController::ReloadAll() {
  LockedSession session;
  SendCommandProgress request(session.get(), MODULE_TOKENS, kReloadAll, {}, this);
  return request.Execute();
}

bool VpnTokensController::InitTokenRNG(const PKCS11::TokenInfo& token, const std::string& entropy) {
  SecretPayload payload;
  PKCS11::WriteWire(payload.out, token);
  payload.out.writeString(entropy);
  std::string reply;
  if (!send(kInitTokenRNG, payload.bytes, &reply)) return false;
  return CommandStreamIn(reply).readBool();
}

bool requestTokenExtendedInfo(const PKCS11::TokenInfo& token, PKCS11::TokenExtendedInfo& info) {
  std::string payload, reply;
  CommandStreamOut out(payload);
  PKCS11::WriteWire(out, token);
  if (!send(kTokenExtendedInfo, payload, &reply)) return false;
  CommandStreamIn in(reply);
  PKCS11::TokenExtendedInfo read;
  for (std::string* t : {&read.slotDescription, &read.hardwareVersion, &read.firmwareVersion, &read.sessions,
                         &read.memory, &read.flagNames})
    in.readString(*t);
  for (uint32_t* v : {&read.slotId, &read.minPinLen, &read.maxPinLen, &read.maxLoginAttempts, &read.loginAttemptsLeft,
                      &read.pinState})
    *v = in.readU32();
  read.tokenFlags = info.tokenFlags;
  info = std::move(read);
  return true;
}
