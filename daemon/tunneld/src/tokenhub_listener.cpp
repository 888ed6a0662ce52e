// Module 6: tokens, PKCS#11 modules and user-session modules for the front ends.
#include "tokenhub_listener.h"

#include "auth_manager.h"
#include "token_password.h"

#include <bridge/command_stream.h>
#include <cipherutil/base64.h>
#include <derkit/pki_alg.h>
#include <ipclink/server_pool.h>
#include <logsink/message.h>
#include <notifyhub/notifyhub.h>
#include <optstore/listener.h>
#include <provset/provset.h>
#include <secret/secret_string.h>
#include <tokenhub/manager.h>
#include <tokenhub/token_session.h>
#include <tokenhub/wire.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <vector>

namespace {

using PKCS11::ProviderInfo;
using PKCS11::TokenInfo;

// The exchange in tokenhub_listener_stop empties it, so a second stop deletes null, and a start
// that finds it set constructs no second listener.
std::atomic<TokenhubListener*> g_listener{nullptr};
// The manager gets only the raw pointer, so this object has to live until the manager's handler is
// set back to null.
std::unique_ptr<TokenPasswordListener> g_pinHandler;

constexpr size_t kPluginSeedBytes = 64;
// The token manager's bound on a PIN: a client's longer one (the bridge carries megabytes) is answered as a failure
// before any module sees it, whatever the token's module reports as its maximum.
constexpr size_t kMaxPinBytes = 256;

PKCS11::Manager& manager() { return PKCS11::Manager::Instance(); }

// Consumes the record from the stream, so the order of the read calls for a command is the layout
// of its payload.
TokenInfo readToken(CommandStreamIn& in) {
  TokenInfo t;
  PKCS11::ReadWire(in, t);
  return t;
}
ProviderInfo readProvider(CommandStreamIn& in) {
  ProviderInfo p;
  PKCS11::ReadWire(in, p);
  return p;
}

void writeProviders(CommandStreamOut& out, const std::vector<ProviderInfo>& list) {
  out.writeList(list, [](CommandStreamOut& s, const ProviderInfo& p) { PKCS11::WriteWire(s, p); });
}

// Identity of a module in starters_. A user module of user "ann" named "X" at "/x.so" gives
// "1\nann\nX\n/x.so". The user is part of the key, so a record that leaves it empty does not find
// an entry stored under "ann".
std::string providerKey(const ProviderInfo& p) {
  return std::string(p.userModule ? "1" : "0") + '\n' + p.user + '\n' + p.name + '\n' + p.path;
}

// A process id can be reused after its process ends, so the user and the executable path must
// match as well.
bool sameProcess(const bridge::AppInfo& a, const bridge::AppInfo& b) {
  return a.processId == b.processId && a.userName == b.userName && a.exePath == b.exePath;
}

// The flags the manager keeps for the token the request names, not the client's own: the saved-PIN list takes a
// record's flags from the request and tells a user-session token's records by them.
void takeManagerFlags(TokenInfo& token) {
  std::vector<TokenInfo> known;
  manager().EnumTokens(known, nullptr, 0);
  uint32_t flags = 0;
  bool found = false;
  for (const TokenInfo& t : known) {
    if (t.label != token.label || t.model != token.model || t.manufacturer != token.manufacturer ||
        t.serial != token.serial)
      continue;
    // The first match sets the flags and only a match with the same id replaces them. With
    // matching tokens of ids 3 and 5, a request for id 5 ends with the flags of 5, and a request
    // for id 9 keeps those of 3.
    if (!found || t.id == token.id) flags = t.flags;
    found = true;
    if (t.id == token.id) break;
  }
  // Without a match this stores 0, so the flags sent by the client are dropped in that case too.
  token.flags = flags;
}

// A token of the session user's own user-session module needs no administrator; any other asks the authoriser.
bool checkTokenAccess(BridgeSession* session, const TokenInfo& token, uint32_t command) {
  std::string owner;
  // An unknown token and an empty owner name both go on to the authoriser. The test for an empty
  // owner also keeps a session without a user name from matching a token that has no owner.
  if (manager().GetTokenUserName(token, owner) && !owner.empty() && owner == session->appInfo().userName) return true;
  return _BridgeServerSide_AuthSession(session, MODULE_TOKENS, command);
}

// The subject is described from the request: shown so that it can neither make nor join a record.
void logWithSession(unsigned id, const std::string& subject, BridgeSession* session) {
  // The escaped texts are temporaries that live until the end of this statement, so their pointers
  // hold for the call but must not be kept in variables.
  add_log_message(nullptr, id, elog::caller_text(subject).c_str(), auth_session_text(session).c_str());
}
void logStatus(unsigned id, const std::string& subject, bool ok, BridgeSession* session) {
  add_log_message(nullptr, id, elog::caller_text(subject).c_str(), ok ? "ok" : "fail",
                  auth_session_text(session).c_str());
}

// Timer callback set by onUserGone. The destructor cancels the timer by this same function, so
// both places must name it.
void checkUserProviders(em_call_t* call) {
  if (call && call->stop) return;
  manager().User_CheckProviders();
}

// Owns the token copy made in onTokenInserted. A stopped call skips the seeding but still has to
// free the copy.
void seedAsync(em_call_t* call) {
  auto* token = static_cast<TokenInfo*>(call->data);
  if (!call->stop) seed_plugins_from_token(*token);
  delete token;
}

// The manager may still hold its token list: the seeding opens sessions, so it runs on an event-manager thread.
void onTokenInserted(const TokenInfo& token) {
  // The reference belongs to the callback's caller and the thread may run after the callback has
  // returned, hence the copy. The flag test only saves a needless call, since
  // seed_plugins_from_token tests the manager's own record again.
  if (token.flags & PKCS11::TOKEN_RNG) EM_AsyncCall(seedAsync, new TokenInfo(token));
}

// Unlike onTokenInserted, this seeds directly on the calling thread. Tokens without a generator
// need no filter here, because seed_plugins_from_token turns them away.
void onProviderAdded(const ProviderInfo& provider, uint64_t) {
  if (!provider.loaded) return;
  std::vector<TokenInfo> tokens;
  manager().EnumTokens(tokens, &provider, 0);
  for (const TokenInfo& t : tokens) seed_plugins_from_token(t);
}

}  // namespace

void seed_plugins_from_token(const TokenInfo& request) {
  // A user-session module is the user's own program: its bytes seed no plug-in, and its label (as any token's)
  // reaches the log only escaped. The manager's own record of the token is judged, never a caller's (a client's
  // record may leave the user-module flag out).
  TokenInfo token;
  std::string user;
  // A non-empty user marks a token that belongs to a user's session. An unresolved token ends here
  // as well, before its flags are read.
  if (!manager().ResolveToken(request, token, user) || !user.empty()) return;
  if (!(token.flags & PKCS11::TOKEN_RNG) || (token.flags & PKCS11::TOKEN_USER_MODULE)) return;
  const std::string source = elog::caller_text(describe_token(token));
  // Plug-ins are numbered from 0, and the first index without a record ends the walk. A failure to
  // get bytes for one plug-in only skips that one.
  for (uint32_t index = 0;; ++index) {
    ZPPluginRecord plugin{};
    if (ZP_Conf_GetPluginInfo(index, &plugin) != ZP_OK) break;
    // Header.Name may fill its whole array without a closing NUL. The extra zeroed byte terminates
    // the copy even then.
    char name[sizeof plugin.Header.Name + 1] = {};
    std::copy(std::begin(plugin.Header.Name), std::end(plugin.Header.Name), name);
    // Session and seed are made anew in every round, so each plug-in gets bytes drawn for it alone
    // and no two generators start from the same draw.
    PKCS11::TokenSession session(token, PKCS11::TokenSession::NoLogin, nullptr, nullptr);
    secret::SecretString seed;
    // The order matters: bytes are requested only from a valid session, and an answer of any other
    // length than the 64 bytes asked for is discarded instead of being passed on as a weaker seed.
    if (!session.IsValid() || !session.GenerateRandom(seed.str(), kPluginSeedBytes) || seed.size() != kPluginSeedBytes)
      continue;
    ZP_Conf_InitPluginRNG(name, seed.data(), static_cast<uint32_t>(seed.size()), source.c_str());
  }
}

TokenhubListener::TokenhubListener() : CommandListener(MODULE_TOKENS) {
  // A failed registration arrives as a thrown text. It is caught so that the object still gets
  // built, and registered_ stays false so that the destructor does not remove a listener that was
  // never added.
  try {
    AddCommandListener(this);
    registered_ = true;
  } catch (const char*) {}
}

TokenhubListener::~TokenhubListener() {
  // Unregistering comes before cancelling the timer. In the other order an onUserGone between the
  // two steps could set the timer again for an object about to go.
  if (registered_) DelCommandListener(this);
  EM_DelTimer(checkUserProviders);
}

void TokenhubListener::onUserGone(BridgeSession* session) {
  {
    // Its front ends are gone: none of them may stop or feed a module any more.
    std::lock_guard g(lock_);
    // Entries are matched by user name alone, so those of all front-end processes of that user go,
    // not just the one behind this session.
    std::erase_if(starters_, [&](const auto& entry) { return entry.second.userName == session->appInfo().userName; });
  }
  // The manager's check runs later from a one-shot timer, outside this callback and without lock_
  // held.
  EM_SetTimer(EM_TIMER_ONCE, 1, checkUserProviders, 0);
}

// False for a module with no entry and for one started by another process, even when that process
// runs as the same user.
bool TokenhubListener::startedBy(BridgeSession* session, const ProviderInfo& provider) {
  std::lock_guard g(lock_);
  const auto it = starters_.find(providerKey(provider));
  return it != starters_.end() && sameProcess(it->second, session->appInfo());
}

// For command 20, whose payload names no module: having started any module that is still recorded
// is enough.
bool TokenhubListener::startedAny(BridgeSession* session) {
  std::lock_guard g(lock_);
  for (const auto& [key, app] : starters_)
    if (sameProcess(app, session->appInfo())) return true;
  return false;
}

bool TokenhubListener::handleCommand(BridgeSession* session, uint32_t command, const std::string& payload,
                                     std::string& reply) {
  // A PIN the token manager asks for while it serves this command goes to this client when it may see it.
  TokenPinAsker asker(session);
  // The asker must be a named local. A temporary would be destroyed at the end of its own
  // statement, before the command runs.
  return handle(session, command, payload, reply);
}

// Two kinds of failure are kept apart. Returning false means the command was not served, for
// example when access is refused or the number is unknown. An operation that ran and failed
// returns true and puts its result into the reply.
bool TokenhubListener::handle(BridgeSession* session, uint32_t command, const std::string& payload,
                              std::string& reply) {
  CommandStreamIn in(payload);
  CommandStreamOut out(reply);
  switch (command) {
    case 0: {
      std::vector<ProviderInfo> list;
      manager().EnumProviders(list);
      writeProviders(out, list);
      return true;
    }
    case 1: {
      std::unique_ptr<ProviderInfo> provider;
      // The module record is optional: an empty payload leaves the pointer null, and the tokens
      // are then not limited to one module.
      if (in.remaining()) provider = std::make_unique<ProviderInfo>(readProvider(in));
      // The flags are reloaded before the listing so that the records copied into it carry the
      // fresh ones. The saved-PIN marks are added last, since they need the finished list.
      manager().ReloadTokensFlags();
      std::vector<TokenInfo> tokens;
      manager().EnumTokens(tokens, provider.get(), 0);
      manager().GetTokensPasswordSaved(tokens);
      out.writeList(tokens, [](CommandStreamOut& s, const TokenInfo& t) { PKCS11::WriteWire(s, t); });
      return true;
    }
    case 2: {
      TokenInfo token = readToken(in);
      secret::SecretString pin;
      in.readString(pin.str());
      const bool save = in.readBool();
      if (!checkTokenAccess(session, token, command)) return false;
      // Logged before the attempt, so this record says that a login was requested, not that it
      // succeeded.
      logWithSession(232, describe_token(token), session);
      takeManagerFlags(token);
      PKCS11::TokenExtendedInfo info;
      // The length test stands first, so a PIN of 257 bytes never reaches the token. The info
      // record then keeps its initial values, and the texts below are built from those. A false
      // save flag is not neutral: it selects LOGIN_USER_ERASE_PIN.
      const bool ok = pin.size() <= kMaxPinBytes &&
                      manager().TokenLogin(token, save ? PKCS11::LOGIN_USER_SAVE_PIN : PKCS11::LOGIN_USER_ERASE_PIN,
                                           pin, &info, nullptr);
      out.writeBool(ok);
      if (!ok) {
        // The Russian text goes first and the English one second, and only after a false result. A
        // client has to read them in this order.
        out.writeString(make_pin_state_message(info, false, true));
        out.writeString(make_pin_state_message(info, false, false));
      }
      return true;
    }
    case 3: {
      const TokenInfo token = readToken(in);
      if (!checkTokenAccess(session, token, command)) return false;
      logWithSession(233, describe_token(token), session);
      // The outcome of the logout is not reported: the reply stays empty and the command counts as
      // served.
      manager().TokenLogout(token, nullptr);
      return true;
    }
    case 4: {
      TokenInfo token = readToken(in);
      const std::string label = in.readString();
      secret::SecretString soPin, userPin;
      in.readString(soPin.str());
      in.readString(userPin.str());
      const bool save = in.readBool();
      if (!checkTokenAccess(session, token, command)) return false;
      takeManagerFlags(token);
      // Both PINs are measured before the manager is called, so one overlong PIN leaves the token
      // untouched. The attempt is still logged below, as a failure.
      const bool ok = soPin.size() <= kMaxPinBytes && userPin.size() <= kMaxPinBytes &&
                      manager().TokenInitialize(token, label, soPin, userPin, save, nullptr);
      logStatus(234, describe_token(token), ok, session);
      out.writeBool(ok);
      return true;
    }
    case 5: {
      TokenInfo token = readToken(in);
      secret::SecretString oldPin, newPin;
      in.readString(oldPin.str());
      in.readString(newPin.str());
      const bool save = in.readBool();
      const bool so = in.readBool();
      if (!checkTokenAccess(session, token, command)) return false;
      takeManagerFlags(token);
      // The security officer's flag wins over the save flag: with both set the type is LOGIN_SO
      // and no user PIN mode is passed.
      const PKCS11::TokenLoginType type = so     ? PKCS11::LOGIN_SO
                                          : save ? PKCS11::LOGIN_USER_SAVE_PIN
                                                 : PKCS11::LOGIN_USER_ERASE_PIN;
      const bool ok = oldPin.size() <= kMaxPinBytes && newPin.size() <= kMaxPinBytes &&
                      manager().TokenChangePassword(token, oldPin, newPin, type, nullptr);
      logStatus(so ? 235 : 236, describe_token(token), ok, session);
      out.writeBool(ok);
      return true;
    }
    case 6:
    case 7:
    case 8: {
      // These commands act on modules, so there is no exemption for a token's owner and the
      // authoriser is asked before the record is even read.
      if (!_BridgeServerSide_AuthSession(session, MODULE_TOKENS, command)) return false;
      ProviderInfo provider = readProvider(in);
      logWithSession(command == 6 ? 226 : command == 7 ? 227 : 231, describe_provider(provider), session);
      if (command == 7) {
        manager().DelProvider(provider);
        return true;
      }
      if (command == 8) {
        manager().LevelUpProvider(provider);
        return true;
      }
      bool ok = manager().AddProvider(provider, true);
      // AddProvider may fill in the record, so the duplicate mark is read after it. A module that
      // is already known is not announced to the front ends a second time.
      if (ok && provider.userModule && !provider.duplicate) {
        // The front end of that user loads it in its session.
        std::string record;
        CommandStreamOut r(record);
        PKCS11::WriteWire(r, provider);
        // The announcement must precede the result query, which depends on a front end having been
        // told to start the module. From there on ok stands for the start, no longer for the
        // adding.
        bridge::server::SendCommandToAllClients(MODULE_TOKENS, 0, record, 0);
        ok = manager().User_StartProviderResult(provider);
      }
      out.writeBool(ok);
      // The record is sent back after a failure too, as the manager left it.
      PKCS11::WriteWire(out, provider);
      return true;
    }
    case 12: {
      const TokenInfo token = readToken(in);
      PKCS11::TokenSession s(token, PKCS11::TokenSession::NoLogin, nullptr, nullptr);
      // No session means no test took place, so the command fails without a reply; a false in the
      // reply means that the test itself failed.
      if (!s.IsValid()) return false;
      out.writeBool(s.TestCreatePresharedKeyObject());
      return true;
    }
    case 13:
      return generateRandomSeed(session, payload, reply);
    case 14:
      manager().ReloadTokensContent(1, "TokenhubCmd::ReloadAll");
      return true;
    case 15: {
      const TokenInfo token = readToken(in);
      secret::SecretString seed;
      in.readString(seed.str());
      // The seed replaces the software token generator's key: an operation on the token like a login.
      if (!checkTokenAccess(session, token, command)) return false;
      PKCS11::TokenSession s(token, PKCS11::TokenSession::NoLogin, nullptr, nullptr);
      if (!s.IsValid()) return false;
      const bool ok = s.SeedRandom(seed);
      // The plug-ins are seeded again only once the token has accepted the new seed. A refused
      // seed is not logged here and shows only in the reply.
      if (ok) {
        logWithSession(237, describe_token(token), session);
        seed_plugins_from_token(token);
      }
      out.writeBool(ok);
      return true;
    }
    case 16:
      return userStartProvider(session, payload, reply);
    case 17: {
      const ProviderInfo provider = readProvider(in);
      if (!startedBy(session, provider)) return false;
      logWithSession(230, describe_provider(provider), session);
      // The manager is called before lock_ is taken, so other sessions' checks do not wait for the
      // module to stop. If onUserGone removed the entry meanwhile, the erase finds nothing and
      // does no harm.
      manager().User_StopProvider(provider);
      std::lock_guard g(lock_);
      starters_.erase(providerKey(provider));
      return true;
    }
    case 18: {
      const ProviderInfo provider = readProvider(in);
      const uint32_t slot = in.readU32();
      const bool present = in.readBool();
      if (!startedBy(session, provider)) return false;
      manager().User_ProviderSlotEvent(provider, slot, present);
      return true;
    }
    case 19: {
      std::vector<ProviderInfo> list;
      // The user name comes from the session and not from the payload, so a client cannot list
      // another user's modules.
      manager().User_EnumProviders(session->appInfo().userName, list);
      writeProviders(out, list);
      return true;
    }
    case 20: {
      const uint32_t type = in.readU32();
      const uint32_t level = in.readU32();
      const std::string function = in.readString();
      const std::string message = in.readString();
      if (!startedAny(session)) return false;
      // Texts end at their field's end, or at a NUL inside it; the front end chose them, so they are shown as text.
      const auto shown = [](const std::string& t) {
        // Without a NUL, find returns npos and substr keeps the whole text; "abc\0def" is cut to
        // "abc".
        return elog::caller_text(std::string_view(t).substr(0, t.find('\0')));
      };
      PKCS11::Manager::GetDefaultLogger()->pkcs11Log(type, level, shown(function).c_str(), shown(message).c_str());
      return true;
    }
    case 21: {
      const TokenInfo token = readToken(in);
      PKCS11::TokenExtendedInfo info;
      manager().GetTokenExtendedInfo(token, info, PKCS11::TokenExtendedInfo::NumbersAndTexts);
      // The reply has a fixed layout of six texts followed by six numbers. Reordering either list
      // changes what clients read.
      for (const std::string* t : {&info.slotDescription, &info.hardwareVersion, &info.firmwareVersion, &info.sessions,
                                   &info.memory, &info.flagNames})
        out.writeString(*t);
      for (uint32_t v :
           {info.slotId, info.minPinLen, info.maxPinLen, info.maxLoginAttempts, info.loginAttemptsLeft, info.pinState})
        out.writeU32(v);
      return true;
    }
    default:
      return false;
  }
}

bool TokenhubListener::generateRandomSeed(BridgeSession* session, const std::string& payload, std::string& reply) {
  CommandStreamIn in(payload);
  CommandStreamOut out(reply);
  const std::string name = in.readString();
  // A payload that ends after the name and an explicit count of 0 mean the same: the token's seed
  // is wanted, not fresh bytes.
  const uint32_t count = in.remaining() ? in.readU32() : 0;
  // Without a count the token's seed is asked for: a software token answers its generator's state, from which its
  // later keys and the plug-ins' seeds follow, so only an administrator may read it. Fresh bytes are anyone's.
  if (count == 0 && !_BridgeServerSide_AuthSession(session, MODULE_TOKENS, 13)) return false;
  const pki_alg_t alg = PKI_STR_TO_ALG(name.c_str());
  if (alg == 0) {
    add_log_message(nullptr, 238, elog::caller_text(name).c_str());
    out.writeBool(false);
    out.writeString("unknown algorithm");
    return true;
  }
  // System tokens only: a user's session module is his own program, and its bytes would be a seed the user chose
  // handed to whoever asked for one.
  std::vector<TokenInfo> tokens;
  // The algorithm limits the listing, so a name that is known but served by no system token ends
  // as "unsupported algorithm".
  manager().EnumTokens(tokens, nullptr, alg, PKCS11::Manager::TokenScope::SystemOnly);
  if (tokens.empty()) {
    add_log_message(nullptr, 239, elog::caller_text(name).c_str());
    out.writeBool(false);
    out.writeString("unsupported algorithm");
    return true;
  }
  // A count of exactly 65536 still passes. Because this test follows the token search, a larger
  // count for an unsupported algorithm gets the answer about the algorithm.
  if (count > kMaxRandomSeedBytes) {
    out.writeBool(false);
    out.writeString("too many bytes");
    return true;
  }
  // Collects one line for each token tried, with its outcome. It goes to the log when no token
  // delivers, and on success only in verbose mode.
  std::string list;
  secret::SecretString bytes;
  // Points into tokens, so that vector must not change until the last log message has been
  // written.
  const TokenInfo* done = nullptr;
  // Stops at the first token that delivers. If token 0 opens no session, token 1 lacks the
  // function and token 2 answers, token 3 is never opened.
  for (size_t i = 0; i < tokens.size() && !done; ++i) {
    list += " \\\n\t" + std::to_string(i) + ": " + logged_token(tokens[i]);
    PKCS11::TokenSession s(tokens[i], PKCS11::TokenSession::NoLogin, nullptr, nullptr);
    if (!s.IsValid()) {
      list += " - can't open session";
      continue;
    }
    const bool ok = count > 0 ? s.GenerateRandom(bytes.str(), count) : s.GetRandomSeed(bytes.str());
    if (!ok) {
      list += count > 0 ? " - GenerateRandom unsupported" : " - GetRandomSeed unsupported";
      continue;
    }
    list += " - ok";
    done = &tokens[i];
  }
  if (!done) {
    add_log_message(nullptr, 241, elog::caller_text(name).c_str(), list.c_str());
    out.writeBool(false);
    out.writeString("no tokens to generate random seed");
    return true;
  }
  // Base64 turns 3 bytes into 4 characters, so this is ample: 64 bytes need 88 characters and get
  // 260. The added 4 keep the buffer from being empty when there are no bytes.
  std::vector<char> text(4 * bytes.size() + 4);
  const int encoded = base64_encode(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()),
                                    text.data(), static_cast<uint32_t>(text.size()));
  if (encoded < 0) {
    // The buffer is a plain vector that may hold part of the encoded secret, so it is wiped on
    // this path as well as after the successful reply.
    secret::wipe(text.data(), text.size());
    add_log_message(nullptr, 242, elog::caller_text(name).c_str(), encoded, static_cast<uint32_t>(bytes.size()),
                    list.c_str());
    out.writeBool(false);
    out.writeString("base64 encode error");
    return true;
  }
  out.writeBool(true);
  out.writeString(std::string_view(text.data(), static_cast<size_t>(encoded)));
  secret::wipe(text.data(), text.size());
  out.writeString(done->label);
  out.writeString(done->serial);
  const bool verboseOn = ZOZIDUV::server.LOG.VERBOSE_MODE_ON.get();
  add_log_message(nullptr, 240, elog::caller_text(name).c_str(), logged_token(*done).c_str(),
                  static_cast<uint32_t>(encoded), verboseOn ? ", found tokens:" : "", verboseOn ? list.c_str() : "");
  return true;
}

bool TokenhubListener::userStartProvider(BridgeSession* session, const std::string& payload, std::string& reply) {
  CommandStreamIn in(payload);
  ProviderInfo provider = readProvider(in);
  const uint64_t handle = in.readU64();
  const std::string& own = session->appInfo().userName;
  // A front end hosts modules for its own user only.
  if (!provider.user.empty() && provider.user != own) return false;
  // An empty user is filled in before the key is built, so that later commands naming the user
  // find the entry.
  provider.user = own;
  // Opens the way back to the very process that sent the command. Without it the manager could not
  // call the module, so the start is refused before the manager hears of it.
  bridge::server::SendSession* back = bridge::server::SendSession::BeginWithApp(session->appInfo());
  if (!back) return false;
  const bool ok = manager().User_StartProvider(provider, new PKCS11UserProviderBridge(handle, back));
  if (ok) {
    std::lock_guard g(lock_);
    // Recorded only after a successful start, which is what lets this process send commands 17, 18
    // and 20. A later successful start of the same module by another process replaces the entry.
    starters_[providerKey(provider)] = session->appInfo();
  }
  CommandStreamOut out(reply);
  out.writeBool(ok);
  PKCS11::WriteWire(out, provider);
  return true;
}

void tokenhub_listener_start() {
  // The handler, the callbacks and the logger are in place before the listener registers, so the
  // first command already finds them.
  g_pinHandler = std::make_unique<TokenPasswordListener>();
  manager().SetTokenPasswordHandler(g_pinHandler.get());
  PKCS11::Callbacks.tokenInserted.push_back(onTokenInserted);
  PKCS11::Callbacks.providerStarted.push_back(onProviderAdded);
  PKCS11::Manager::SetDefaultLogger(&token_logger());
  if (!g_listener.load()) g_listener = new (std::nothrow) TokenhubListener;
}

void tokenhub_listener_stop() {
  // Erasing compares function pointers, so these must be the same functions that the start pushed.
  std::erase(PKCS11::Callbacks.tokenInserted, onTokenInserted);
  std::erase(PKCS11::Callbacks.providerStarted, onProviderAdded);
  manager().SetTokenPasswordHandler(nullptr);
  // The listener goes before the PIN handler is freed, and the manager's pointer to that handler
  // was cleared one step earlier.
  delete g_listener.exchange(nullptr);
  g_pinHandler.reset();
}
