// Module 7: crypto plug-in administration.
#include "zp_listener.h"

#include <bridge/command_stream.h>
#include <logsink/message.h>
#include <lp_cfg/installed.h>
#include <notifyhub/notifyhub.h>
#include <provset/provset.h>
#include <secret/secret_string.h>
#include <tokenhub/manager.h>
#include <tokenhub/token_session.h>

#include <atomic>
#include <cstring>
#include <new>
#include <vector>

namespace {

std::atomic<ZPListener*> g_listener{nullptr};

constexpr uint64_t kRefreshDelaySeconds = 2;
constexpr size_t kSeedBytes = 64;

std::string statusText(int32_t status) {
  char buffer[128];
  const char* text = ZP_Conf_StatusToStr(status, buffer, sizeof buffer);
  return text ? text : "";
}

void refreshAlgorithms(em_call_t* call) {
  if (call && call->stop) return;
  LPCFG::lsp_algorithms_refresh();
}

// The timer is keyed by its callback: a second change within the delay moves the one refresh on.
void scheduleRefresh(int32_t status) {
  if (status == ZP_OK) EM_SetTimer(EM_TIMER_ONCE, kRefreshDelaySeconds, refreshAlgorithms, 0);
}

// A plug-in just installed gets random bytes from every token with a generator of its own, until one is refused.
// A user-session module's token is left out: the user who runs the module, no administrator, would choose the
// plug-in's seed.
void seedInstalledPlugin(const ZPPluginRecord* plugin) {
  if (!plugin) return;
  char name[sizeof plugin->Header.Name + 1] = {};
  std::memcpy(name, plugin->Header.Name, sizeof plugin->Header.Name);
  std::vector<PKCS11::TokenInfo> tokens;
  PKCS11::Manager::Instance().EnumTokens(tokens, nullptr, 0);
  for (const PKCS11::TokenInfo& token : tokens) {
    if (!(token.flags & PKCS11::TOKEN_RNG) || (token.flags & PKCS11::TOKEN_USER_MODULE)) continue;
    PKCS11::TokenSession session(token, PKCS11::TokenSession::NoLogin, nullptr, nullptr);
    secret::SecretString seed;
    if (!session.IsValid() || !session.GenerateRandom(seed.str(), kSeedBytes) || seed.size() != kSeedBytes) continue;
    // The label and serial are the token owner's text, and the library logs its source as given.
    const std::string source = elog::caller_text(token.Text());
    const int32_t status = ZP_Conf_InitPluginRNG(name, seed.data(), static_cast<uint32_t>(seed.size()), source.c_str());
    if (status != ZP_OK) break;
  }
}

ZPAlgRecord readRecord(CommandStreamIn& in) {
  ZPAlgRecord record;
  uint8_t bytes[sizeof record];
  for (uint8_t& b : bytes) b = in.readU8();
  std::memcpy(&record, bytes, sizeof record);
  return record;
}

template <class T>
void appendRaw(std::string& reply, const T& value) {
  reply.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// A name from the wire, cut at its first NUL as the library reads it.
std::string cString(const std::string& text) { return text.substr(0, text.find('\0')); }

}  // namespace

ZPListener::ZPListener() : CommandListener(MODULE_CRYPTO_PLUGINS) {
  try {
    AddCommandListener(this);
    registered_ = true;
  } catch (const char*) {}
}

ZPListener::~ZPListener() {
  if (registered_) DelCommandListener(this);
}

bool ZPListener::handleCommand(BridgeSession* session, uint32_t command, const std::string& payload,
                               std::string& reply) {
  CommandStreamIn in(payload);
  CommandStreamOut out(reply);
  const bool guarded = command <= 3 || command == 6 || command == 7;
  if (command > 8) return false;
  if (guarded && !_BridgeServerSide_AuthSession(session, MODULE_CRYPTO_PLUGINS, command)) return false;
  switch (command) {
    case 0:
    case 1: {
      const std::string name = cString(in.readString());
      ZPAlgRecord record = readRecord(in);
      const int32_t status =
          command == 0 ? ZP_Conf_EnableAlg(name.c_str(), &record) : ZP_Conf_DisableAlg(name.c_str(), &record);
      out.writeI32(status);
      appendRaw(reply, record);
      add_log_message(nullptr, command == 0 ? 249 : 250, elog::caller_text(name).c_str(), statusText(status).c_str());
      scheduleRefresh(status);
      return true;
    }
    case 2:
    case 3: {
      // The whole payload is the name.
      const std::string name = cString(payload);
      const int32_t status = command == 2 ? ZP_Conf_EnablePlugin(name.c_str()) : ZP_Conf_DisablePlugin(name.c_str());
      out.writeI32(status);
      add_log_message(nullptr, command == 2 ? 251 : 252, elog::caller_text(name).c_str(), statusText(status).c_str());
      scheduleRefresh(status);
      return true;
    }
    case 4: {
      const uint32_t index = in.readU32();
      ZPPluginRecord record{};
      const int32_t status = ZP_Conf_GetPluginInfo(index, &record);
      out.writeI32(status);
      if (status == ZP_OK) {
        // Handles and entry points of this process mean nothing to the front end and would show where it is loaded.
        record.Module = record.GetPluginConf = record.GetProvider = record.ReturnProvider = 0;
        record.SetPlgCryptKey = record.InitPluginRNG = record.CheckPluginRNG = 0;
        appendRaw(reply, record);
      }
      return true;
    }
    case 5: {
      const uint32_t plugin = in.readU32();
      const uint32_t alg = in.readU32();
      ZPAlgEntry entry{};
      const int32_t status = ZP_Conf_GetAlgInfo(plugin, alg, &entry);
      out.writeI32(status);
      if (status == ZP_OK) {
        entry.Ops = {};
        appendRaw(reply, entry);
      }
      return true;
    }
    case 6: {
      const std::string config = cString(in.readString());
      const std::string binary = cString(in.readString());
      const int32_t status = ZP_Conf_InstallPlugin(config.empty() ? nullptr : config.c_str(),
                                                   binary.empty() ? nullptr : binary.c_str(), seedInstalledPlugin);
      out.writeI32(status);
      add_log_message(nullptr, 253, elog::caller_text(config).c_str(), elog::caller_text(binary).c_str(),
                      statusText(status).c_str());
      scheduleRefresh(status);
      return true;
    }
    case 7: {
      const std::string name = cString(in.readString());
      uint32_t open = 0;
      const int32_t status = ZP_Conf_UninstallPlugin(name.c_str(), &open);
      out.writeI32(status);
      out.writeU32(open);
      add_log_message(nullptr, 254, elog::caller_text(name).c_str(), statusText(status).c_str(), open);
      scheduleRefresh(status);
      return true;
    }
    default:  // 8
      out.writeU32(2);
      out.writeString(kZpNoTestSupport);
      return true;
  }
}

void zp_listener_create() {
  if (!g_listener.load()) g_listener = new (std::nothrow) ZPListener;
}

void zp_listener_destroy() {
  delete g_listener.exchange(nullptr);
  EM_DelTimer(refreshAlgorithms);
}
