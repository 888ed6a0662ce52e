#pragma once
// Module 6: the tokens and PKCS#11 modules of the token manager as the front ends see them (listings, logins, PIN
// changes, initialisation, random seeds, modules of users' sessions), and the seeding of the crypto plug-ins'
// generators from tokens.
#include <ipclink/bridge_session.h>
#include <ipclink/server.h>
#include <tokenhub/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

class TokenhubListener : public CommandListener {
public:
  TokenhubListener();
  ~TokenhubListener() override;
  TokenhubListener(const TokenhubListener&) = delete;
  TokenhubListener& operator=(const TokenhubListener&) = delete;

  bool handleCommand(BridgeSession* session, uint32_t command, const std::string& payload, std::string& reply) override;
  void onUserGone(BridgeSession* session) override;

private:
  bool handle(BridgeSession* session, uint32_t command, const std::string& payload, std::string& reply);
  bool generateRandomSeed(BridgeSession* session, const std::string& payload, std::string& reply);
  bool userStartProvider(BridgeSession* session, const std::string& payload, std::string& reply);
  // The front-end process that started the user-session module (17 and 18 come only from it).
  bool startedBy(BridgeSession* session, const PKCS11::ProviderInfo& provider);
  bool startedAny(BridgeSession* session);

  std::mutex lock_;
  std::map<std::string, bridge::AppInfo> starters_;  // by module identity
  bool registered_ = false;
};

// Largest byte count command 13 generates.
inline constexpr uint32_t kMaxRandomSeedBytes = 65536;

// Every plug-in with a generator gets 64 bytes from the token when it has one of its own.
void seed_plugins_from_token(const PKCS11::TokenInfo& token);

// Started by the token module: the listener, the PIN handler, the logger and the callbacks; stopped in reverse.
void tokenhub_listener_start();
void tokenhub_listener_stop();
