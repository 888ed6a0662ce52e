// The activation controller and its worker.
#include <policy/configdb.h>
#include <policy/lsp_load_control.h>

#include "lsp_log.h"

#include <kernel_link/kcall_stubs.h>
#include <lp_cfg/lp_cfg.h>
#include <notifyhub/notifyhub.h>
#include <optstore/listener.h>

#include <atomic>
#include <cstring>
#include <system_error>

namespace {

constexpr const char* kCanceled = "request canceled";
constexpr const char* kGeneralError = "general error";
constexpr const char* kTimedOut = "request timed out";

// Set at module start and read from the timer callback, hence atomic. While it is null the
// callback does nothing.
std::atomic<void (*)()> g_pmpReset{nullptr};

// A loader that fails every request with a general error. The lambda keeps the pointer and not a
// copy of the text, so `what` must live as long as the loader; the callers here pass string
// literals.
LspLoader missingLoader(const char* what) {
  return [what](const LSPrequest_t& request, std::string&, std::string& result) {
    LspLogMessage m(406);
    m.text(std::string("no activation of ") + what + " policies in this build (request kind " +
           std::to_string(request.kind) + ")");
    result = kGeneralError;
    return false;
  };
}

bool reasonIs(const char* reason, const char* text) { return reason && std::strcmp(reason, text) == 0; }

LspSourceRecord userSource(ZOZIDUV::Server::USER_t& u) {
  LspSourceRecord s;
  s.servers = u.PMP_SERVERS.get();
  s.log_level = static_cast<uint32_t>(u.PMP_LOGLEVEL.get());
  s.auth = static_cast<uint32_t>(u.PMP_AUTH.get());
  s.id_type = static_cast<uint32_t>(u.PMP_IDTYPE.get());
  s.id_data = u.PMP_IDDATA.get();
  s.cert_subject = u.PMP_CERT_SUBJECT.get();
  s.psk_name = u.PMP_PSK_NAME.get();
  s.timeout = u.PMP_TIMEOUT.get();
  return s;
}

// Gives the asker its outcome; an empty text means success. The callers hold the controller's
// lock, so the order is controller lock first, then waiter lock. Code that holds a waiter's lock
// must not ask for the controller's.
void answer(LspLoadWaiter* waiter, const char* text) {
  std::lock_guard<std::mutex> g(waiter->lock);
  waiter->done = true;
  waiter->text = text;
  // Notified under its lock: once the asker sees `done` it may return and take the waiter off its stack.
  waiter->signal.notify_all();
}

}  // namespace

void lsp_set_pmp_reset(void (*reset)()) { g_pmpReset.store(reset); }

// Runs from the zero-delay timer that post() sets.
extern "C" void lsp_loader_cancel_pmp(em_call_t* call) {
  if (call && call->stop) return;
  if (void (*reset)() = g_pmpReset.load()) reset();
}

// Each loader that run() calls starts as one that reports failure, so a kind without an installed
// activation ends in an error and not in a call of an empty function.
LspLoaders::LspLoaders()
    : ddp(missingLoader("default driver")),
      system_stored(missingLoader("stored system")),
      system_file(missingLoader("system file")),
      system_pmp(missingLoader("system policy-server")),
      user_stored(missingLoader("stored user")),
      user_file(missingLoader("user file")),
      user_pmp(missingLoader("user policy-server")),
      gate(missingLoader("gate")),
      system_fallback([](const LSPrequest_t&, const char* reason, std::string& result) {
        LspLogMessage m(406);
        m.text(std::string("no fallback to the system policy in this build (") + (reason ? reason : "") + ")");
        // A failure text that is already there names the original cause and is kept.
        if (result.empty()) result = kGeneralError;
        return false;
      }) {}

bool KernelDriverPolicy::kcall_ldef_get(uint32_t* mode) { return kernel_link::kcall_ldef_get(mode); }

LspLoadControl::LspLoadControl(LspDriverPolicy& driver) : driver_(driver) {}

LspLoadControl::~LspLoadControl() {
  bool started;
  {
    // Read in a scope of its own: stop() takes the same lock, which a thread must not lock twice.
    std::lock_guard<std::mutex> g(lock_);
    started = worker_.joinable();
  }
  if (started) stop();
}

// ---- Hand-over ------------------------------------------------------------------------------------------

void LspLoadControl::post(uint32_t reason, LspLoadWaiter* waiter) {
  // The caller holds lock_. The mark is set here and not first in the worker, so that
  // activateUser() can already recognise a repeated request while this one waits to be taken.
  active_.loading = 1;
  // There is one slot and no queue: a newer request replaces one the worker has not taken yet. A
  // request posted after a stop may replace LSP_WAKE_STOP too, but running_ is false by then and
  // still ends the worker.
  pending_ = reason;
  credentialAppeared_ = false;
  credentialDisappeared_ = false;
  signal_.notify_all();
  // A running policy-server activation gives way to the new request at once.
  EM_SetTimer(EM_TIMER_ONCE, 0, lsp_loader_cancel_pmp, 0);
  // The former asker must be answered before its pointer is overwritten, or it would wait until
  // its time limit.
  if (waiter_) answer(waiter_, kCanceled);
  waiter_ = releasing_ ? nullptr : waiter;
  // The number ties an asker to its request. If request 4 is running when 5 is posted, the new
  // waiter carries 5 while runningRequest_ stays 4, so the outcome of 4 is not taken for that of
  // 5.
  ++postedRequest_;
  if (waiter) waiter->request = postedRequest_;
  // While askers are being released the new one is not registered but answered at once. Its
  // request is posted all the same.
  if (waiter && releasing_) answer(waiter, kCanceled);
}

void LspLoadControl::releaseAskers() {
  std::lock_guard<std::mutex> g(lock_);
  // Stays set until startThread() clears it, so askers that arrive later are turned away as well.
  releasing_ = true;
  if (waiter_) answer(waiter_, kCanceled);
  waiter_ = nullptr;
}

// Needs lock_ held. The first outcome counts: the waiter is dropped with it, so a loader can
// answer early and the worker's closing answer for the same request then reaches nobody.
void LspLoadControl::answerLocked(const char* text) {
  // Only the asker of the request that ran: a replacing asker waits for its own request.
  if (!waiter_ || waiter_->request != runningRequest_) return;
  answer(waiter_, text);
  waiter_ = nullptr;
}

void LspLoadControl::completeOk() {
  std::lock_guard<std::mutex> g(lock_);
  answerLocked("");
}

void LspLoadControl::completeError(const char* text) {
  std::lock_guard<std::mutex> g(lock_);
  // Null becomes a general error. An empty string would read as success, so a caller without a
  // reason must pass null.
  answerLocked(text ? text : kGeneralError);
}

// Blocks the asker until its request has an outcome or the limit passes, and returns true for an
// empty outcome text. It must be called without lock_, which the worker needs in order to answer.
bool LspLoadControl::waitOutcome(LspLoadWaiter& waiter, std::string& text) {
  {
    std::unique_lock<std::mutex> g(waiter.lock);
    // The condition is tested before sleeping, so an answer given between post() and this wait is
    // not missed.
    if (waiter.signal.wait_for(g, outcomeLimit, [&] { return waiter.done; })) {
      text = waiter.text;
      return text.empty();
    }
  }
  // The waiter leaves the controller before it goes off the asker's stack; every answer is given under the
  // controller's lock, so none can reach it after this.
  {
    std::lock_guard<std::mutex> g(lock_);
    if (waiter_ == &waiter) waiter_ = nullptr;
  }
  std::lock_guard<std::mutex> g(waiter.lock);
  // An answer may have come between the end of the wait and the detaching above; it still counts
  // as the outcome.
  if (waiter.done) {
    text = waiter.text;
    return text.empty();
  }
  LspLogMessage m(406);
  m.text("no outcome of the policy activation within " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(outcomeLimit).count()) + " s");
  // Only the asker gives up here. The request stays posted or running and may still change the
  // active policy.
  text = kTimedOut;
  return false;
}

// ---- Entry operations -----------------------------------------------------------------------------------

void LspLoadControl::getPolicyInfo(LSPinfo_t& active, LSPrequest_t& latest) {
  // Both records are copied under one lock, so the caller gets a pair that belongs together.
  std::lock_guard<std::mutex> g(lock_);
  active = active_;
  latest = latest_;
}

// Runs the latest request again without waiting for its outcome. The scheduled reload is removed
// first; a load sets it again when the policy names a next reload time.
bool LspLoadControl::activateCurrent(const char* session, const char* reason) {
  EM_DelTimer(lsp_loader_on_schedule);
  std::lock_guard<std::mutex> g(lock_);
  // A request that has not been taken yet will load a policy anyway, so no second one is posted.
  if (pending_ != LSP_WAKE_NONE) return false;
  lsp_request_log(latest_, LspInitiator{session, reason});
  post(LSP_WAKE_REQUEST, nullptr);
  return true;
}

bool LspLoadControl::activateDdp(const char* session, const char* reason) {
  LSPrequest_t request;
  uint32_t mode = 0;
  // If the driver gives no mode, the request keeps its default one.
  if (driver_.kcall_ldef_get(&mode)) request.ddp_kind = mode;
  std::lock_guard<std::mutex> g(lock_);
  lsp_request_log(request, LspInitiator{session, reason});
  latest_ = request;
  post(LSP_WAKE_REQUEST, nullptr);
  return true;
}

// On entry `text` is the policy text to load, or empty for the configured source; for a waiting
// asker it comes back as the outcome. Without a session the method returns as soon as the request
// is posted.
bool LspLoadControl::activateSystem(const char* session, std::string& text, const char* reason) {
  const LspInitiator who{session, reason};
  LSPrequest_t request;
  // Checked before the timer and the shared state are touched, so a malformed request leaves the
  // running policy and its scheduled reload as they were.
  if (!lsp_request_from_settings(request, who, driver_)) {
    text = "Request malformed";
    return false;
  }
  EM_DelTimer(lsp_loader_on_schedule);
  LspLoadWaiter waiter;
  {
    std::lock_guard<std::mutex> g(lock_);
    lsp_request_log(request, who);
    latest_ = request;
    // The text travels beside the request, not in it; the worker takes it out of handedText_
    // together with latest_. Both are set under one lock so that they match.
    text.swap(handedText_);
    // The waiter lives on this stack frame. Once it is registered, waitOutcome() has to run before
    // the frame ends, since it also detaches the waiter on a timeout.
    post(LSP_WAKE_REQUEST, session ? &waiter : nullptr);
  }
  if (!session) return true;
  return waitOutcome(waiter, text);
}

// Compares just the fields that choose the policy for a kind: user and file, user and server
// record, or the user alone. System and default-driver requests never count as repeated.
bool LspLoadControl::sameAsLatest(const LSPrequest_t& r) const {
  if (latest_.kind != r.kind) return false;
  switch (r.kind) {
    case LSP_KIND_USER_FILE:
      return latest_.user_id == r.user_id && latest_.file == r.file;
    case LSP_KIND_USER_PMP:
      return latest_.user_id == r.user_id && lsp_source_record_equal(latest_.source, r.source);
    case LSP_KIND_USER_GATE:
      return latest_.user_id == r.user_id;
    default:
      return false;
  }
}

// Builds a request from the user's settings, refuses it if it clashes with the system policy's
// certificate, and posts it with the system request to fall back on. Text and session work as in
// activateSystem().
bool LspLoadControl::activateUser(const char* session, const std::string& user, ZOZIDUV::Server::USER_t& settings,
                                  std::string& text, const char* reason) {
  const LspInitiator who{session, reason};
  LSPrequest_t request;
  switch (static_cast<uint32_t>(settings.LSP_SOURCE.get())) {
    case SOURCE_FILE:
      request.kind = LSP_KIND_USER_FILE;
      break;
    case SOURCE_PMP:
      request.kind = LSP_KIND_USER_PMP;
      break;
    case SOURCE_GATE:
      request.kind = LSP_KIND_USER_GATE;
      break;
    default:
      request.kind = LSP_KIND_INVALID;
      break;
  }
  request.user_id = user;
  request.file = settings.LSP_FILE.get();
  request.source = userSource(settings);
  if (!lsp_request_validate(request, who)) {
    text = "Request malformed";
    return false;
  }
  LSPrequest_t system;
  // Settings that give no valid system request are replaced by the default driver policy, so that
  // a failed user activation still has something to fall back to.
  if (!lsp_request_from_settings(system, who, driver_)) system.kind = LSP_KIND_DDP;
  if ((system.kind == LSP_KIND_SYSTEM_PMP || system.kind == LSP_KIND_USER_PMP) &&
      lsp_request_same_cert(system, request)) {
    LspLogMessage m(554);
    m.text(request.source.cert_subject);
    log_append_joined(m, session, reason);
    text = "Same local certificate used in system policy";
    return false;
  }
  EM_DelTimer(lsp_loader_on_schedule);
  LspLoadWaiter waiter;
  {
    std::unique_lock<std::mutex> g(lock_);
    lsp_request_log(request, who);
    // Drops a request only if it comes from one of these two events and equals the one being
    // loaded. A user switched on twice during one load causes one activation; under another reason
    // the same request would cancel the load and start anew. The dropped call returns true, with a
    // text that says so.
    if (active_.loading && (reasonIs(reason, "attach to tunneld") || reasonIs(reason, "user switched on")) &&
        sameAsLatest(request)) {
      g.unlock();
      LspLogMessage m(557);
      log_append_joined(m, session, reason);
      text = "Request cancelled. The same is already being processed";
      return true;
    }
    latest_ = request;
    text.swap(handedText_);
    // Kept beside the request because the system settings may change before a fallback needs them.
    // The worker copies it when it takes the request.
    lastUserSystem_ = system;
    post(LSP_WAKE_REQUEST, session ? &waiter : nullptr);
  }
  if (!session) return true;
  return waitOutcome(waiter, text);
}

// True unless the stored entry is shown to match: a missing entry, another path or an unreadable
// body all count as different. With an empty text nothing new is handed over, so an equal path is
// enough.
bool lsp_stored_entry_differs(CONFIGDB::CONFIG_t& entry, const std::string& path, const std::string& text) {
  if (!entry.load()) return true;
  const std::string* stored = nullptr;
  if (auto* file = dynamic_cast<CONFIGDB::FROM_FILE_t*>(&entry)) stored = &file->path;
  if (!stored || *stored != path) return true;
  if (text.empty()) return false;
  // Byte for byte, not by the hash alone: this decides whether administrator rights are needed.
  std::string body;
  if (!lpcfg_read_file(entry.body.c_str(), body)) return true;
  return body != text;
}

bool LspLoadControl::onOffPressed(const std::string& text) {
  auto& policy = ZOZIDUV::server.POLICY;
  // Only a system policy configured from a file can differ from its stored copy here; other
  // sources answer false.
  if (static_cast<uint32_t>(policy.SYSTEM_LSP_SOURCE.get()) != SOURCE_FILE) return false;
  CONFIGDB::FROM_FILE_t entry;
  return lsp_stored_entry_differs(entry, policy.SYSTEM_LSP_FROM_FILE.get(), text);
}

bool LspLoadControl::userRequest(const std::string& user, ZOZIDUV::Server::USER_t& settings, const std::string& text) {
  const uint32_t source = static_cast<uint32_t>(settings.LSP_SOURCE.get());
  // A gate activation loads a handed-over text as it is, instead of the policy generated from the user's gates.
  if (source == SOURCE_GATE) return !text.empty();
  if (source != SOURCE_FILE) return false;
  CONFIGDB::FROM_FILE_t entry(user);
  return lsp_stored_entry_differs(entry, settings.LSP_FILE.get(), text);
}

void LspLoadControl::userLoggedOff(const std::string&, bool switchedOff) {
  std::string user;
  {
    std::lock_guard<std::mutex> g(lock_);
    const uint32_t kind = latest_.kind;
    // Nothing to take back when the latest request is not a user's. Otherwise the user named in
    // that request is logged, and the system policy is asked for.
    if (kind != LSP_KIND_USER_FILE && kind != LSP_KIND_USER_PMP && kind != LSP_KIND_USER_GATE) return;
    user = latest_.user_id;
  }
  {
    LspLogMessage m(switchedOff ? 545 : 544);
    m.text(user);
  }
  std::string text;
  // Called after lock_ is released, because activateSystem() takes it. The null session means that
  // nobody waits for the outcome.
  activateSystem(nullptr, text, switchedOff ? "user switched off" : "user logged out");
}

// Copies what it needs from the active state under the lock and reads files only after releasing
// it, so slow storage does not hold up the worker.
void LspLoadControl::viewCurrent(std::string& payload, const std::string* viewer) {
  uint32_t kind, ddp;
  std::string pmpId, subject, user, hash;
  {
    std::lock_guard<std::mutex> g(lock_);
    kind = active_.request.kind;
    const bool userKind = kind >= LSP_KIND_USER_FILE && kind <= LSP_KIND_USER_GATE;
    // Without a viewer there is no restriction. A named viewer sees the default driver policy and
    // that user's own policy; for anything else the payload comes back empty.
    if (viewer && kind != LSP_KIND_DDP && !(userKind && active_.request.user_id == *viewer)) {
      payload.clear();
      return;
    }
    // A gate policy is kept in memory by setGateText() and has no config DB entry to read.
    if (kind == LSP_KIND_USER_GATE) {
      payload = gateText_;
      return;
    }
    ddp = active_.request.ddp_kind;
    if (kind == LSP_KIND_SYSTEM_PMP) pmpId = lsp_pmp_identity_text(active_.request.source);
    if (kind >= LSP_KIND_USER_FILE && kind <= LSP_KIND_USER_GATE) subject = active_.request.source.cert_subject;
    user = active_.request.user_id;
    hash = active_.hash;
  }
  std::string path;
  // The body stored under the active hash is tried first. The entry for the policy's kind is the
  // second choice, for when that body cannot be found or read.
  if (kind != LSP_KIND_DDP && policy_body_path_of(hash, path) && lpcfg_read_file(path.c_str(), payload)) return;
  std::unique_ptr<CONFIGDB::CONFIG_t> entry;
  switch (kind) {
    case LSP_KIND_DDP:
      payload = ddp == DDP_PASS_ALL ? "DDP: PASS ALL" : "DDP: DROP ALL";
      return;
    case LSP_KIND_SYSTEM_FILE:
      entry = std::make_unique<CONFIGDB::FROM_FILE_t>();
      break;
    case LSP_KIND_SYSTEM_PMP:
      entry = std::make_unique<CONFIGDB::FROM_PMP_t>(pmpId);
      break;
    case LSP_KIND_USER_FILE:
      entry = std::make_unique<CONFIGDB::FROM_FILE_t>(user);
      break;
    case LSP_KIND_USER_PMP:
      entry = std::make_unique<CONFIGDB::FROM_PMP_t>(user, subject);
      break;
    default:
      payload = "Internal error";
      return;
  }
  if (entry->load() && lpcfg_read_file(entry->body.c_str(), payload)) return;
  payload = "Can't load security policy from config DB";
}

// ---- The rest of the daemon -----------------------------------------------------------------------------

void LspLoadControl::wake() {
  std::lock_guard<std::mutex> g(lock_);
  // A pending request makes the worker reset these flags anyway, and a flag already set needs no
  // second wake-up. The two credential events below follow the same rule.
  if (pending_ != LSP_WAKE_NONE || filtersChanged_) return;
  filtersChanged_ = true;
  signal_.notify_all();
}

void LspLoadControl::credentialAppeared() {
  std::lock_guard<std::mutex> g(lock_);
  if (pending_ != LSP_WAKE_NONE || credentialAppeared_) return;
  credentialAppeared_ = true;
  signal_.notify_all();
}

void LspLoadControl::credentialDisappeared() {
  std::lock_guard<std::mutex> g(lock_);
  if (pending_ != LSP_WAKE_NONE || credentialDisappeared_) return;
  credentialDisappeared_ = true;
  signal_.notify_all();
}

void LspLoadControl::onSchedule() {
  std::lock_guard<std::mutex> g(lock_);
  // A request that is already waiting will load a policy, so the scheduled one gives way to it.
  if (pending_ != LSP_WAKE_NONE) {
    LspLogMessage m(556);
    m.text("hasEvent");
    return;
  }
  { LspLogMessage m(555); }
  lsp_request_log(latest_, LspInitiator{nullptr, "on schedule"});
  post(LSP_WAKE_REQUEST, nullptr);
}

void LspLoadControl::updateActive(const std::function<void(LSPinfo_t&)>& change) {
  std::lock_guard<std::mutex> g(lock_);
  // `change` runs with lock_ held. It must not call controller methods that take the lock, such as
  // getPolicyInfo() or completeOk().
  change(active_);
}

void LspLoadControl::setGateText(std::string text) {
  std::lock_guard<std::mutex> g(lock_);
  gateText_ = std::move(text);
}

LSPrequest_t LspLoadControl::fallbackSystemRequest() {
  std::lock_guard<std::mutex> g(lock_);
  // This is the copy the worker made when it took the running request, so a newer activateUser()
  // cannot change where the running one falls back to.
  return fallbackSystem_;
}

// Lets an activation sleep until something happens. A negative timeout waits without limit.
LspWakeFlags LspLoadControl::waitWake(std::chrono::milliseconds timeout, bool clearLoading) {
  std::unique_lock<std::mutex> g(lock_);
  if (clearLoading) active_.loading = 0;
  auto woken = [&] {
    return pending_ != LSP_WAKE_NONE || credentialAppeared_ || credentialDisappeared_ || filtersChanged_;
  };
  if (timeout.count() < 0)
    signal_.wait(g, woken);
  else
    signal_.wait_for(g, timeout, woken);
  LspWakeFlags flags;
  // A pending request is reported but left in place, so that worker() still finds it once the
  // activation returns. The other three flags are used up by this call.
  flags.pending = pending_ != LSP_WAKE_NONE;
  flags.credentialAppeared = credentialAppeared_;
  flags.credentialDisappeared = credentialDisappeared_;
  flags.filtersChanged = filtersChanged_;
  credentialAppeared_ = credentialDisappeared_ = filtersChanged_ = false;
  return flags;
}

bool LspLoadControl::wakePending() {
  std::lock_guard<std::mutex> g(lock_);
  return pending_ != LSP_WAKE_NONE;
}

// ---- The worker -----------------------------------------------------------------------------------------

bool LspLoadControl::startThread() {
  std::lock_guard<std::mutex> g(lock_);
  // A second start creates no second thread; it reports whether the present one is still meant to
  // run.
  if (worker_.joinable()) return running_;
  // Set before the thread exists, because the worker ends as soon as it finds it false. It is
  // taken back if no thread can be created.
  running_ = true;
  releasing_ = false;
  try {
    worker_ = std::thread([this] { worker(); });
  } catch (const std::system_error&) {
    running_ = false;
    return false;
  }
  return true;
}

void LspLoadControl::stop() {
  EM_DelTimer(lsp_loader_on_schedule);
  std::thread worker;
  {
    // running_ is cleared and the stop posted under one lock, so the worker cannot go to sleep
    // between the two. post() also cancels a waiting asker and a running policy-server request.
    std::lock_guard<std::mutex> g(lock_);
    running_ = false;
    post(LSP_WAKE_STOP, nullptr);
    // The thread is moved out so that it can be joined without lock_; the worker needs that lock
    // to finish.
    worker.swap(worker_);
  }
  if (worker.joinable()) worker.join();
  EM_DelTimer(lsp_loader_cancel_pmp);
  // Runs after the join, when no activation can put a policy back in.
  if (loaders.after_stop) loaders.after_stop();
}

// Chooses the loader by kind, and for file policies also by whether a text was handed over.
// Loaders may answer the asker themselves; the return value serves the worker for those that did
// not.
bool LspLoadControl::run(const LSPrequest_t& request, std::string& text, std::string& result) {
  const bool given = !text.empty();
  switch (request.kind) {
    case LSP_KIND_DDP:
      return loaders.ddp(request, text, result);
    case LSP_KIND_SYSTEM_FILE: {
      if (!given) return loaders.system_stored(request, text, result);
      if (loaders.system_file(request, text, result)) return true;
      bool keepActive;
      {
        std::lock_guard<std::mutex> g(lock_);
        // A load that fails leaves the policy in force untouched. If that is a system file policy
        // it stays, marked as coming from the config DB; if it is of another kind, the default
        // driver policy replaces it.
        keepActive = active_.request.kind == LSP_KIND_SYSTEM_FILE;
        if (keepActive) active_.from_configdb = 1;
      }
      if (!keepActive) {
        // The asker learns that its policy failed, whatever the fallback's own outcome.
        completeError(nullptr);
        LSPrequest_t ddp;
        uint32_t mode = 0;
        if (driver_.kcall_ldef_get(&mode)) ddp.ddp_kind = mode;
        std::string none;
        loaders.ddp(ddp, none, result);
      }
      return false;
    }
    case LSP_KIND_SYSTEM_PMP:
      return loaders.system_pmp(request, text, result);
    case LSP_KIND_USER_FILE: {
      if (!given) return loaders.user_stored(request, text, result);
      if (loaders.user_file(request, text, result)) return true;
      bool keepActive;
      {
        std::lock_guard<std::mutex> g(lock_);
        keepActive = active_.request.kind == LSP_KIND_USER_FILE;
        if (keepActive) active_.from_configdb = 1;
      }
      if (!keepActive) {
        // Answered before the fallback, because a fallback that succeeds reports success, and the
        // asker would take that for its own policy.
        completeError(result.empty() ? nullptr : result.c_str());
        loaders.system_fallback(fallbackSystemRequest(), "user_activate_file failed", result);
      }
      return false;
    }
    case LSP_KIND_USER_PMP:
      return loaders.user_pmp(request, text, result);
    case LSP_KIND_USER_GATE:
      // Unlike a user file, a failed gate activation goes to the system policy whatever is active.
      if (loaders.gate(request, text, result)) return true;
      completeError(result.empty() ? nullptr : result.c_str());
      loaders.system_fallback(fallbackSystemRequest(), "user_activate_gate failed", result);
      return false;
    default:
      // No text is set here; the worker turns an empty failure text into a general error.
      return false;
  }
}

// Holds lock_ all the time except while sleeping and while run() works. Requests can therefore
// arrive during an activation, and the next pass of the loop picks them up.
void LspLoadControl::worker() {
  std::unique_lock<std::mutex> g(lock_);
  while (running_) {
    const uint32_t reason = pending_;
    // Cleared before the activation starts, so that whatever is posted during it stands out as
    // new.
    pending_ = LSP_WAKE_NONE;
    credentialAppeared_ = credentialDisappeared_ = filtersChanged_ = false;
    if (reason == LSP_WAKE_NONE) {
      active_.loading = 0;
      // Needs no condition: after any wake-up, even a spurious one, the loop reads the state
      // again. Credential and filter events that reach an idle worker are dropped there.
      signal_.wait(g);
      continue;
    }
    // A stop has nothing to load; the loop condition ends the thread.
    if (reason != LSP_WAKE_REQUEST) continue;
    // Request, fallback, text and number are taken under one lock, so they belong to the same
    // post().
    const LSPrequest_t request = latest_;
    fallbackSystem_ = lastUserSystem_;
    active_.credential_ready = 1;
    active_.loading = 1;
    active_.pmp_session.clear();
    std::string text;
    text.swap(handedText_);
    runningRequest_ = postedRequest_;
    g.unlock();
    // post() set this timer to break off the previous activation. Left in place, it could reset
    // the policy-server request that this one is about to start.
    EM_DelTimer(lsp_loader_cancel_pmp);
    std::string result;
    bool ok = false;
    // An exception that left the thread function would end the whole process, so it becomes a
    // failed activation instead.
    try {
      ok = run(request, text, result);
    } catch (const std::exception& e) {
      LspLogMessage m(406);
      m.text(std::string("policy activation failed: ") + e.what());
      if (result.empty()) result = kGeneralError;
    }
    g.lock();
    active_.result = result;
    // An activation that answered nobody: its asker still gets the outcome.
    answerLocked(ok ? "" : (result.empty() ? kGeneralError : result.c_str()));
  }
  g.unlock();
  EM_DelTimer(lsp_loader_cancel_pmp);
}
