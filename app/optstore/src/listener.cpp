// Module 13 of the command bridge: the front ends read and write the groups of the store and ask for a save.
#include <optstore/listener.h>

#include <bridge/command_stream.h>

namespace ZOZIDUV {

namespace Server {

namespace {

std::mutex g_checkLock;
SecretReadCheck g_secretCheck;

bool mayReadSecrets(BridgeSession* session) {
  SecretReadCheck check;
  {
    std::lock_guard<std::mutex> g(g_checkLock);
    check = g_secretCheck;
  }
  if (check) return check(session);
  return session && session->isServerEnd() && session->peer().uid == 0;
}

// Only the groups of the root can be addressed, by their exact key.
ParamGroup* findGroup(Server_t& store, const std::string& key) {
  return dynamic_cast<ParamGroup*>(store.findParam(key));
}

}  // namespace

std::recursive_mutex& settingsLock() {
  static std::recursive_mutex lock;
  return lock;
}

void setSecretReadCheck(SecretReadCheck check) {
  std::lock_guard<std::mutex> g(g_checkLock);
  g_secretCheck = std::move(check);
}

Factory::Factory() : CommandListener(MODULE_LOCAL_SETTINGS) {
  settingsLock();
  AddCommandListener(this);
}

Factory::~Factory() { DelCommandListener(this); }

bool Factory::handleCommand(BridgeSession* session, uint32_t command, const std::string& payload, std::string& reply) {
  try {
    switch (command) {
      case 0: {  // write a group
        if (!_BridgeServerSide_AuthSession(session, MODULE_LOCAL_SETTINGS, 0)) return false;
        CommandStreamIn in(payload);
        const std::string key = in.readString();
        std::lock_guard<std::recursive_mutex> g(settingsLock());
        ParamGroup* group = findGroup(store, key);
        if (!group) return false;
        // The whole payload is checked first: a value outside its range refuses the write, as a settings file's
        // value that cannot be read is refused, and nothing of it is stored.
        {
          CommandStreamIn check(payload);
          check.readString();
          ValueRefusal refused;
          if (!group->checkValue(check, refused)) {
            reportSink()->valueRejected(refused.key.c_str(), refused.value.c_str());
            return false;
          }
        }
        group->notifyChange(true);
        const bool ok = group->readValue(in);
        if (ok) group->notifyChange(false);
        return ok;
      }
      case 1: {  // read a group
        CommandStreamIn in(payload);
        const std::string key = in.readString();
        const bool secrets = mayReadSecrets(session);
        std::lock_guard<std::recursive_mutex> g(settingsLock());
        ParamGroup* group = findGroup(store, key);
        if (!group) return false;
        // Every user's policy sources (files, servers, identities, PSK names) are the administrator's to read,
        // as the policy listener's own reading of another user's settings is.
        if (group == &store.USERS && !secrets) return false;
        HideSecretsScope hide(!secrets);
        CommandStreamOut out(reply);
        return group->writeValue(out);
      }
      case 2: {  // write the settings file
        if (!_BridgeServerSide_AuthSession(session, MODULE_LOCAL_SETTINGS, 2)) return false;
        if (store.preSaveCallback) return store.preSaveCallback("ZOZIDUV_MODULE");
        std::string discarded;
        return store.save(&discarded);
      }
      default:
        return false;
    }
  } catch (const char*) {
    // A payload that ends inside the key or a value.
    return false;
  }
}

namespace {
Factory g_factory;
}  // namespace

}  // namespace Server

Server::Server_t& server = Server::g_factory.store;

}  // namespace ZOZIDUV
