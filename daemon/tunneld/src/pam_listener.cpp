// Module 31: smart-card logon for our PAM module.
#include "pam_listener.h"

#include "auth_manager.h"
#include "caller_limits.h"
#include "pam_lookups.h"
#include "refusal_log.h"

#include <basekit/listener_slot.h>
#include <bridge/command_stream.h>
#include <derkit/pki_alg.h>
#include <derkit/printable_dn.h>
#include <dirmap/dirmap.h>
#include <ipclink/server_pool.h>
#include <logsink/message.h>
#include <notifyhub/notifyhub.h>
#include <optstore/listener.h>
#include <pkistore/cert_objects.h>
#include <pkistore/pam_cert.h>
#include <pkistore/token_sign.h>
#include <pkistore/token_sources.h>
#include <secret/secret_string.h>
#include <tokenhub/manager.h>
#include <tokenhub/token_session.h>

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

using PKCS11::TokenInfo;

// Token notices reach it on other threads; the module's end takes it out once they have left it.
basekit::ListenerSlot<PAMListener> g_listener;

PKCS11::Manager& manager() { return PKCS11::Manager::Instance(); }

bool sameToken(const TokenInfo& a, const TokenInfo& b) {
  return a.label == b.label && a.model == b.model && a.manufacturer == b.manufacturer && a.serial == b.serial;
}

struct LogonPattern {
  PKCS11::SlotInfo slot;
  bool any() const { return !slot.provider.empty() || !slot.slot.empty() || !slot.token.empty(); }
};

LogonPattern readLogonPattern() {
  auto& logon = ZOZIDUV::server.LOGON;
  LogonPattern p;
  p.slot.provider = logon.PKCS11_MODULE.get();
  p.slot.slot = logon.PKCS11_SLOTID.get();
  p.slot.token = logon.PKCS11_TOKENID.get();
  p.slot.removableOnly = true;
  if (!p.slot.provider.empty() && p.slot.provider.back() == '*') {
    p.slot.provider.pop_back();
    p.slot.removableOnly = false;
  }
  return p;
}

std::string describePattern(const LogonPattern& p) {
  return "module: " + p.slot.provider + ", slotid: " + p.slot.slot + ", tokenid: " + p.slot.token +
         (p.slot.removableOnly ? " (removable)" : "");
}

// For the log: a token's label and a certificate's subject are the token owner's and the issuer's texts, so they
// are escaped and cannot start or continue a line of the record.
std::string describeToken(const TokenInfo& t) { return elog::caller_text(t.label + " / " + t.serial); }

std::string describeCert(const CM::X509Cert& c) {
  return elog::caller_text(c.info.subject + " / " + c.info.serial + " / " + PKI_ALG_TO_STR(c.info.signAlg, "Unknown"));
}

std::string initiator(BridgeSession* session, bool greeter) {
  return auth_session_text(session) + (greeter ? " (Greeter)" : "");
}

// An optional greeter flag: absent means true.
bool optionalGreeter(CommandStreamIn& in) { return in.remaining() ? in.readBool() : true; }

// The account a principal name belongs to: the part before '@'.
std::string accountOf(const std::string& user) { return user.substr(0, user.find('@')); }

// The user whose session hosts a user-session module's token, asked of the token manager while the token is
// present (never on the manager's notice threads, which may hold its token list).
void noteOwnerOf(const TokenInfo& token) {
  if (!(token.flags & PKCS11::TOKEN_USER_MODULE)) return;
  std::string owner;
  if (!manager().GetTokenUserName(token, owner) || owner.empty()) return;
  g_listener.with([&](PAMListener& l) { l.noteTokenOwner(token, owner); });
  // Its removal may have come between the question and the note: then the note is taken back.
  if (!manager().GetTokenUserName(token, owner))
    g_listener.with([&](PAMListener& l) { l.noteTokenOwner(token, std::string()); });
}

void notifyTokenAppeared(em_call_t* call) {
  auto* token = static_cast<TokenInfo*>(call->data);
  if (!call->stop) {
    noteOwnerOf(*token);
    bridge::server::NotifyClients(NOTIFY_SMARTCARD_LOGON, std::string(), 0);
    const LogonPattern pattern = readLogonPattern();
    if (pattern.any() && manager().TokenCheckSlot(*token, pattern.slot))
      g_listener.with([token](PAMListener& l) { l.notePatternToken(*token); });
  }
  delete token;
}

void onTokenAppeared(const TokenInfo& token) {
  g_listener.with([&token](PAMListener& l) { l.tokenAppeared(token); });
}
void onTokenRemoved(const TokenInfo& token) {
  g_listener.with([&token](PAMListener& l) { l.tokenRemoved(token); });
}

void onLogonSettingsChanged(bool before) {
  if (!before) pam_apply_logon_registration();
}

bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

const char* pam_auth_result_name(uint32_t result) {
  static const char* const names[] = {
      "AuthServiceError", "AuthOK",       "AuthGenRandomNoToken", "AuthGenRandomNotSupported", "AuthGenRandomFail",
      "AuthLoginFail",    "AuthSignFail", "AuthVerifyNoToken",    "AuthVerifyNotSupported",    "AuthVerifyFail"};
  return result < std::size(names) ? names[result] : "AuthError";
}

bool pam_logon_happened(uid_t caller, bool greeter, uint8_t result) {
  return caller == 0 && greeter && result == AuthOK;
}

std::string pam_pin_state_record(const PKCS11::TokenExtendedInfo& info) {
  std::string r;
  CommandStreamOut out(r);
  out.writeU64(0);
  out.writeU8(info.pinState & PKCS11::PIN_STATE_USER_LOCKED ? 1 : 0);
  out.writeU8(info.pinState & PKCS11::PIN_STATE_USER_TO_BE_CHANGED ? 1 : 0);
  out.writeU8(info.pinState & PKCS11::PIN_STATE_USER_COUNT_LOW ? 1 : 0);
  out.writeU8(info.pinState & PKCS11::PIN_STATE_USER_FINAL_TRY ? 1 : 0);
  out.writeU32(info.loginAttemptsLeft);
  out.writeU32(info.maxLoginAttempts);
  out.writeU32(0);
  return r;
}

namespace {

std::string describePinState(const PKCS11::TokenExtendedInfo& info) {
  std::string t;
  if (info.pinState & PKCS11::PIN_STATE_USER_LOCKED) t += "isLocked,";
  if (info.pinState & PKCS11::PIN_STATE_USER_TO_BE_CHANGED) t += "isNeedChange,";
  if (info.pinState & PKCS11::PIN_STATE_USER_COUNT_LOW) t += "isLastTryWasBad,";
  if (info.pinState & PKCS11::PIN_STATE_USER_FINAL_TRY) t += "isFinalTry,";
  if (info.loginAttemptsLeft) t += "availableLoginCnt=" + std::to_string(info.loginAttemptsLeft) + ",";
  if (info.maxLoginAttempts) t += "maxLoginCnt=" + std::to_string(info.maxLoginAttempts) + ",";
  if (!t.empty()) t.pop_back();
  return t;
}

}  // namespace

uint8_t pam_authenticate_with_token(const CM::X509Cert& cert, const std::string& pin) {
  const pki_alg_t alg = cert.info.signAlg;
  const uint64_t length = cert.info.keyBits / 16;
  std::vector<TokenInfo> all, others;
  manager().EnumTokens(all, nullptr, 0);
  // A token of a user's session module answers whatever that user's front end says: it may neither choose the
  // challenge nor declare the card's signature valid.
  for (const TokenInfo& t : all)
    if (t.id != cert.token.id && !sameToken(t, cert.token) && (t.flags & PKCS11::TOKEN_USER_MODULE) == 0)
      others.push_back(t);
  uint8_t result = AuthGenRandomNoToken;
  std::string challenge;
  bool have = false;
  for (const TokenInfo& t : others) {
    if (!(t.flags & PKCS11::TOKEN_RNG)) {
      result = std::max<uint8_t>(result, AuthGenRandomNotSupported);
      continue;
    }
    PKCS11::TokenSession s(t, PKCS11::TokenSession::NoLogin, nullptr, nullptr);
    if (s.IsValid() && length > 0 && s.GenerateRandom(challenge, length) && challenge.size() == length) {
      have = true;
      break;
    }
    result = AuthGenRandomFail;
  }
  if (!have) return result;
  // The token's bytes with OpenSSL's over them: a token that repeats itself, or a second card of the user's that
  // answers what he wants, cannot choose a challenge that he signed before.
  std::string mix(challenge.size(), '\0');
  const bool mixed = RAND_bytes(reinterpret_cast<unsigned char*>(mix.data()), static_cast<int>(mix.size())) == 1;
  for (size_t i = 0; i < challenge.size(); ++i) challenge[i] = static_cast<char>(challenge[i] ^ mix[i]);
  OPENSSL_cleanse(mix.data(), mix.size());
  if (!mixed) return AuthGenRandomFail;
  std::string signature;
  {
    PKCS11::TokenSession s(cert.token, PKCS11::TokenSession::LogoutThenLogin, &pin, nullptr);
    if (!s.IsValid()) return s.WasLoginError() ? AuthLoginFail : AuthSignFail;
    const std::string signedData = challenge;
    if (!s.Sign(alg, cert.info.label, signedData, signature) || signedData != challenge) return AuthSignFail;
  }
  return pam_verify_proof(CM::DefaultTokenCryptoSource(), alg, cert.spki, challenge, signature, others);
}

uint8_t pam_verify_proof(CM::TokenCryptoSource& source, pki_alg_t alg, const std::string& spki,
                         const std::string& challenge, const std::string& signature,
                         const std::vector<TokenInfo>& verifiers) {
  uint8_t result = AuthVerifyNoToken;
  for (const TokenInfo& t : verifiers)
    if (!source.SupportsAlgorithm(t, alg)) result = AuthVerifyNotSupported;
  // A verifier may be the user's own second card: what OpenSSL can check it checks first, and its refusal stands
  // whatever a token says; GOST is left to the tokens, those that are not removable first.
  switch (CM::TokenVerify(source, alg, spki, challenge, signature, &verifiers)) {
    case CM::VerifyOk:
      return AuthOK;
    case CM::VerifyBadSignature:
    case CM::VerifyDigestError:
      return AuthVerifyFail;
    default:
      return result;
  }
}

// ---- Logoff -------------------------------------------------------------------------------------------------------

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";

// seat0's active session as logind tells it on the system bus.
struct ConsoleSession {
  std::string id;
  std::string user;  // empty when logind does not say
};

// False with a reason when there is none.
bool consoleSession(ConsoleSession& session, std::string& error) {
  session = {};
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) {
    error = ", system bus error: " + std::string(std::strerror(-r));
    return false;
  }
  sd_bus_error e = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  std::string path;
  r = sd_bus_get_property(bus, kLogind, "/org/freedesktop/login1/seat/seat0", "org.freedesktop.login1.Seat",
                          "ActiveSession", &e, &reply, "(so)");
  if (r >= 0) {
    const char* id = nullptr;
    const char* object = nullptr;
    if (sd_bus_message_read(reply, "(so)", &id, &object) >= 0 && id && object) {
      session.id = id;
      path = object;
    }
  }
  sd_bus_message_unref(reply);
  bool ok = false;
  if (r < 0) {
    error = std::string(", no console session: ") + (e.message ? e.message : std::strerror(-r));
  } else if (session.id.empty()) {
    error = ", no console session on seat0";
  } else {
    ok = true;
    sd_bus_error_free(&e);
    char* name = nullptr;
    r = sd_bus_get_property_string(bus, kLogind, path.c_str(), "org.freedesktop.login1.Session", "Name", &e, &name);
    if (r >= 0 && name) session.user = name;
    std::free(name);
  }
  sd_bus_error_free(&e);
  sd_bus_flush_close_unref(bus);
  return ok;
}

// logind's TerminateSession of the session; false with a reason.
bool endSession(const std::string& id, std::string& error) {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) {
    error = ", system bus error: " + std::string(std::strerror(-r));
    return false;
  }
  sd_bus_error e = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  r = sd_bus_call_method(bus, kLogind, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "TerminateSession",
                         &e, &reply, "s", id.c_str());
  const bool ok = r >= 0;
  if (!ok) error = ", session id: " + id + ", TerminateSession error: " + (e.message ? e.message : std::strerror(-r));
  sd_bus_message_unref(reply);
  sd_bus_error_free(&e);
  sd_bus_flush_close_unref(bus);
  return ok;
}

}  // namespace

bool pam_logoff_console(std::string& error) {
  ConsoleSession session;
  return consoleSession(session, error) && endSession(session.id, error);
}

// ---- Listener ---------------------------------------------------------------------------------------------------

PAMListener::PAMListener() : CommandListener(MODULE_SMARTCARD_LOGON), lookups_(std::make_unique<PamLookups>()) {
  try {
    AddCommandListener(this);
    registered_ = true;
  } catch (const char*) {}
}

PAMListener::~PAMListener() {
  if (registered_) DelCommandListener(this);
  lookups_->drain();
  std::lock_guard g(lock_);
  for (auto& [session, e] : entries_) CM::X509Cert::Release(e.cert);
}

bool PAMListener::mayServe(BridgeSession* session, const std::string& user, uint32_t command) {
  if (session->peer().uid == 0) return true;
  const std::string& own = session->appInfo().userName;
  if (!own.empty() && (user == own || accountOf(user) == own)) return true;
  // Any other account is an administrator's question; a refusal answers 5.
  return _BridgeServerSide_AuthSession(session, MODULE_SMARTCARD_LOGON, command);
}

namespace {

// The wait of a user's lookup: its wait for a token, at most a minute, and time for the reloads that follow it.
std::chrono::milliseconds lookupLimit(bool greeter) {
  constexpr uint32_t kLongestTokenWait = 60;
  constexpr std::chrono::milliseconds kReloads{5000};
  const uint32_t wait = greeter ? std::min(ZOZIDUV::server.LOGON.WAIT_TOKEN_TIMEOUT.get(), kLongestTokenWait) : 0;
  return std::chrono::seconds(wait) + kReloads;
}

}  // namespace

CM::X509Cert* PAMListener::lookup(BridgeSession* session, uint32_t command, const std::string& user, bool greeter,
                                  const char* caller, uint32_t& status, std::string& upn, bool& busy) {
  busy = false;
  // Each lookup a user asks for costs token and certificate reloads: counted against the user's budget.
  if (!caller_may_run(session, MODULE_SMARTCARD_LOGON, command, RequestCost::Lookup)) {
    busy = true;
    return nullptr;
  }
  {
    std::lock_guard g(lock_);
    const auto it = entries_.find(session);
    if (it != entries_.end()) {
      // Only a request for the entry's own user is answered from it: GetUser asks for no user and looks again, so
      // a card pulled or swapped since is seen.
      if (it->second.upn == user) {
        status = CM::PamCertFound;
        upn = it->second.upn;
        return it->second.cert;
      }
      CM::X509Cert::Release(it->second.cert);
      entries_.erase(it);
    }
  }
  // The lookup may wait for a token for seconds: never under lock_, so that other sessions go on.
  const auto find = [pattern = readLogonPattern(), user, greeter, caller] {
    const CM::TokenPattern tokenPattern{&pattern.slot};
    return CM::PamCert::GetByUPN(user, pattern.any() ? &tokenPattern : nullptr, greeter, caller);
  };
  CM::PamCert found;
  if (session->peer().uid == 0) {
    found = find();
  } else {
    switch (lookups_->run(session->peer().uid, find, lookupLimit(greeter), found)) {
      case PamLookups::Outcome::Done:
        break;
      case PamLookups::Outcome::Busy:
        busy = true;
        refusal_note(session, MODULE_SMARTCARD_LOGON, command, "a lookup of the user is still running");
        return nullptr;
      case PamLookups::Outcome::TimedOut:
        busy = true;
        refusal_note(session, MODULE_SMARTCARD_LOGON, command, "the lookup took longer than its limit");
        return nullptr;
    }
  }
  status = found.status;
  if (found.status != CM::PamCertFound || !found.cert) {
    CM::X509Cert::Release(found.cert);
    return nullptr;
  }
  upn = found.upn ? *found.upn : user;
  std::lock_guard g(lock_);
  // A session serves one request at a time, so no other lookup of it made an entry meanwhile.
  if (const auto it = entries_.find(session); it != entries_.end()) CM::X509Cert::Release(it->second.cert);
  entries_[session] = {upn, found.cert};
  return found.cert;
}

void PAMListener::onSessionEnded(BridgeSession* session) {
  std::lock_guard g(lock_);
  const auto it = entries_.find(session);
  if (it != entries_.end()) {
    add_log_message(nullptr, 760, auth_session_text(session).c_str(), elog::caller_text(it->second.upn).c_str(),
                    describeCert(*it->second.cert).c_str(), describeToken(it->second.cert->token).c_str());
    CM::X509Cert::Release(it->second.cert);
    entries_.erase(it);
  } else if (session->sessionName() == "PAM") {
    add_log_message(nullptr, 759, auth_session_text(session).c_str());
  }
}

bool PAMListener::handleCommand(BridgeSession* session, uint32_t command, const std::string& payload,
                                std::string& reply) {
  CommandStreamIn in(payload);
  CommandStreamOut out(reply);
  bool busy = false;
  switch (command) {
    case 0: {
      const bool greeter = optionalGreeter(in);
      const LogonPattern pattern = readLogonPattern();
      TokenInfo token;
      const bool found = manager().GetSlotInfo(&token, pattern.slot, "PamCmd::GetSlot");
      const uint8_t status = !found ? 2 : (token.flags & PKCS11::TOKEN_PRESENT) ? 1 : 3;
      out.writeU8(status);
      out.writeString(found ? token.label : pattern.slot.slot);
      out.writeString(found ? token.serial : pattern.slot.provider);
      if (status == 1)
        add_log_message(nullptr, 761, elog::caller_text(token.label).c_str(), describePattern(pattern).c_str(),
                        initiator(session, greeter).c_str());
      else
        add_log_message(nullptr, 762, describePattern(pattern).c_str(), initiator(session, greeter).c_str());
      return true;
    }
    case 1: {
      const bool greeter = optionalGreeter(in);
      uint32_t status = 0;
      std::string upn;
      CM::X509Cert* cert = lookup(session, command, "", greeter, "PamCmd::GetUser", status, upn, busy);
      if (busy) return false;
      if (cert && !mayServe(session, upn, command)) {
        std::lock_guard g(lock_);
        if (auto it = entries_.find(session); it != entries_.end()) {
          CM::X509Cert::Release(it->second.cert);
          entries_.erase(it);
        }
        return false;
      }
      if (!cert) {
        add_log_message(nullptr, 764, CM::PamStatusName(status), initiator(session, greeter).c_str());
        const uint8_t code = status <= CM::PamCertNotFound                ? 4
                             : status == CM::PamCertFoundButNotValidFrom  ? 5
                             : status == CM::PamCertFoundButNotValidAfter ? 6
                                                                          : 7;
        out.writeU8(code);
        out.writeString("");
        out.writeString("");
        return true;
      }
      std::string cn;
      printable_dn_get_attr(cert->info.subject.c_str(), "CN", cn, PRINTABLE_DN_GET_VALUE);
      add_log_message(nullptr, 763, elog::caller_text(upn).c_str(), describeCert(*cert).c_str(),
                      describeToken(cert->token).c_str(), initiator(session, greeter).c_str());
      out.writeU8(1);
      out.writeString(upn);
      out.writeString(cn);
      return true;
    }
    case 2: {
      const std::string user = in.readString();
      secret::SecretString pin;
      in.readString(pin.str());
      const bool greeter = in.readBool();
      if (!mayServe(session, user, command)) return false;
      uint32_t status = 0;
      std::string upn;
      CM::X509Cert* cert = lookup(session, command, user, greeter, "PamCmd::AuthUser", status, upn, busy);
      if (busy) return false;
      if (!cert) {
        add_log_message(nullptr, 767, elog::caller_text(user).c_str(), CM::PamStatusName(status),
                        initiator(session, greeter).c_str());
        return false;
      }
      uint8_t result = AuthLoginFail;
      if (greeter)
        result = pam_authenticate_with_token(*cert, pin);
      else if (manager().TokenLogin(cert->token, PKCS11::LOGIN_USER_KEEP_PIN, pin, nullptr, nullptr))
        result = AuthOK;
      // Nobody but the logon screen decides which removal ends the console user's session.
      if (pam_logon_happened(session->peer().uid, greeter, result)) noteLogonToken(cert->token);
      out.writeU8(result);
      if (result == AuthOK)
        add_log_message(nullptr, 765, elog::caller_text(user).c_str(), describeCert(*cert).c_str(),
                        describeToken(cert->token).c_str(), initiator(session, greeter).c_str());
      else
        add_log_message(nullptr, 766, pam_auth_result_name(result), elog::caller_text(user).c_str(),
                        describeCert(*cert).c_str(), describeToken(cert->token).c_str(),
                        initiator(session, greeter).c_str());
      return true;
    }
    case 3: {
      const std::string user = in.readString();
      const bool greeter = optionalGreeter(in);
      if (!mayServe(session, user, command)) return false;
      uint32_t status = 0;
      std::string upn;
      CM::X509Cert* cert = lookup(session, command, user, greeter, "PamCmd::GetPinState", status, upn, busy);
      if (busy) return false;
      if (!cert) {
        add_log_message(nullptr, 769, CM::PamStatusName(status), elog::caller_text(user).c_str(),
                        initiator(session, greeter).c_str());
        return false;
      }
      PKCS11::TokenExtendedInfo info;
      manager().GetTokenExtendedInfo(cert->token, info, PKCS11::TokenExtendedInfo::NumbersOnly);
      reply += pam_pin_state_record(info);
      add_log_message(nullptr, 768, describePinState(info).c_str(), elog::caller_text(user).c_str(),
                      initiator(session, greeter).c_str());
      return true;
    }
    case 4: {
      const bool reset = in.readBool();
      const std::string user = in.readString();
      secret::SecretString first, next;
      in.readString(first.str());
      in.readString(next.str());
      if (!mayServe(session, user, command)) return false;
      add_log_message(nullptr, 770, elog::caller_text(user).c_str(), auth_session_text(session).c_str());
      uint32_t status = 0;
      std::string upn;
      CM::X509Cert* cert = lookup(session, command, user, false, "PamCmd::ChangePin", status, upn, busy);
      if (!cert) return false;
      const bool ok =
          reset ? manager().TokenInitPassword(cert->token, first, next, PKCS11::LOGIN_USER_KEEP_PIN, nullptr)
                : manager().TokenChangePassword(cert->token, first, next, PKCS11::LOGIN_USER_KEEP_PIN, nullptr);
      out.writeBool(ok);
      return true;
    }
    default:
      return false;
  }
}

void PAMListener::tokenAppeared(const TokenInfo& token) { EM_AsyncCall(notifyTokenAppeared, new TokenInfo(token)); }

void PAMListener::notePatternToken(const TokenInfo& token) {
  std::lock_guard g(lock_);
  if (std::none_of(patternTokens_.begin(), patternTokens_.end(),
                   [&](const TokenInfo& t) { return sameToken(t, token); }))
    patternTokens_.push_back(token);
}

void PAMListener::noteLogonToken(const TokenInfo& token) {
  std::lock_guard g(lock_);
  if (std::none_of(logonTokens_.begin(), logonTokens_.end(), [&](const TokenInfo& t) { return sameToken(t, token); }))
    logonTokens_.push_back(token);
}

void PAMListener::noteTokenOwner(const TokenInfo& token, const std::string& owner) {
  std::lock_guard g(lock_);
  if (owner.empty())
    tokenOwners_.erase(token.id);
  else
    tokenOwners_[token.id] = owner;
}

void PAMListener::tokenRemoved(const TokenInfo& token) {
  // A user-session module's token is its user's: he starts, feeds and stops that module himself. It can have been
  // the console user's logon token only when its user is the console session's, so any other is let go here,
  // before it can end the session or empty the lists.
  const bool userModule = token.flags & PKCS11::TOKEN_USER_MODULE;
  ConsoleSession console;
  std::string error;
  if (userModule) {
    std::string owner;
    {
      std::lock_guard g(lock_);
      const auto it = tokenOwners_.find(token.id);
      if (it == tokenOwners_.end()) return;
      owner = std::move(it->second);
      tokenOwners_.erase(it);
    }
    if (!consoleSession(console, error) || console.user != owner) return;
  }
  {
    std::lock_guard g(lock_);
    const auto same = [&](const TokenInfo& t) { return sameToken(t, token); };
    if (!logonTokens_.empty()) {
      if (std::none_of(logonTokens_.begin(), logonTokens_.end(), same)) return;
      logonTokens_.clear();
    } else {
      // No logon recorded: only a token of the logon pattern (any token without one) ends the console session.
      const bool pattern = readLogonPattern().any();
      if (pattern && std::none_of(patternTokens_.begin(), patternTokens_.end(), same)) return;
    }
    patternTokens_.erase(std::remove_if(patternTokens_.begin(), patternTokens_.end(), same), patternTokens_.end());
  }
  if (!ZOZIDUV::server.LOGON.LOGON_ON.get()) return;
  // For a user-session module's token the session whose user was checked is the one ended, whichever is active by
  // now.
  if ((!userModule && !consoleSession(console, error)) || !endSession(console.id, error)) {
    add_log_message(nullptr, 772, (describeToken(token) + error).c_str());
    return;
  }
  add_log_message(nullptr, 771, describeToken(token).c_str());
}

// ---- The PAM module's enable file ---------------------------------------------------------------------------------

std::string pam_enable_file_path() { return std::string(systemEtcDir()) + "pam_logon.conf"; }

namespace {

bool writeEnableFile() {
  const std::string path = pam_enable_file_path();
  const std::string temp = path + ".tmp";
  const std::string text =
      "# Smart-card logon is on: the PAM module offers these tiles (%CN% is the certificate's common name).\n"
      "admin=Администратор: %CN%\n"
      "user=Пользователь: %CN%\n"
      "pin_expire_days=78\n";
  unlink(temp.c_str());
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written = fchmod(fd, 0644) == 0 && writeAll(fd, text) && fsync(fd) == 0;
  if (close(fd) != 0 || !written || rename(temp.c_str(), path.c_str()) != 0) {
    unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace

void pam_apply_logon_registration() {
  auto& on = ZOZIDUV::server.LOGON.LOGON_ON;
  if (!on.get()) {
    unlink(pam_enable_file_path().c_str());
    return;
  }
  // A registration that cannot be written turns the setting off.
  if (!writeEnableFile()) on.set(false);
}

void pam_module_init() {
  if (g_listener.empty()) g_listener.install(std::unique_ptr<PAMListener>(new (std::nothrow) PAMListener));
  PKCS11::Callbacks.tokenInserted.push_back(onTokenAppeared);
  PKCS11::Callbacks.tokenRemoved.push_back(onTokenRemoved);
  // The tokens present now that the pattern names, and the users of the user-session modules' ones.
  std::vector<TokenInfo> tokens;
  manager().EnumTokens(tokens, nullptr, 0);
  g_listener.with([&tokens](PAMListener& l) {
    const LogonPattern pattern = readLogonPattern();
    if (pattern.any())
      for (const TokenInfo& t : tokens)
        if (manager().TokenCheckSlot(t, pattern.slot)) l.notePatternToken(t);
  });
  for (const TokenInfo& t : tokens) noteOwnerOf(t);
  pam_apply_logon_registration();
  auto& callbacks = ZOZIDUV::server.LOGON.changeCallbacks;
  callbacks.emplace_back(onLogonSettingsChanged);
}

void pam_module_fini() {
  auto& callbacks = ZOZIDUV::server.LOGON.changeCallbacks;
  callbacks.erase(std::remove_if(callbacks.begin(), callbacks.end(),
                                 [](const std::function<void(bool)>& f) {
                                   auto* target = f.target<void (*)(bool)>();
                                   return target && *target == onLogonSettingsChanged;
                                 }),
                  callbacks.end());
  std::erase(PKCS11::Callbacks.tokenInserted, onTokenAppeared);
  std::erase(PKCS11::Callbacks.tokenRemoved, onTokenRemoved);
  g_listener.take();
}
