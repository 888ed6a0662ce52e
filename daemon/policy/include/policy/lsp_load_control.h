#pragma once
// The activation controller and its worker thread. Every change of the active policy goes through one
// LspLoadControl: askers build a request, hand it over (the newest request wins; the asker of a replaced request
// is answered "request canceled") and may wait for its outcome; the worker runs the latest request through the
// loaders and records the active policy's state, which front ends read.
#include <policy/export.h>
#include <policy/lp_services.h>
#include <policy/lsp_request.h>
#include <policy/lsp_types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace ZOZIDUV::Server {
class USER_t;
class TextParam;
}  // namespace ZOZIDUV::Server
namespace CONFIGDB {
class CONFIG_t;
}
class IkeRequestsInterface;
struct em_call_t;

// The worker's wake reason.
enum LspRequestKind : uint32_t { LSP_WAKE_NONE = 0, LSP_WAKE_STOP = 1, LSP_WAKE_REQUEST = 2 };

// Lives on the asker's stack while it waits.
struct LspLoadWaiter {
  bool done = false;
  std::string text;
  std::mutex lock;
  std::condition_variable signal;
  uint64_t request = 0;  // the number of the request it waits for
};

// One activation of the worker, called without the controller's lock: the request, the handed-over policy text
// (empty: use the stored copy) and the result text the activation leaves for the state report. It answers its
// asker through lsp_loader_complete_ok/error (a request whose activation answered nobody is answered "general
// error" when it failed and with an empty text when it succeeded) and returns whether it succeeded.
using LspLoader = std::function<bool(const LSPrequest_t& request, std::string& text, std::string& result)>;

// What ended a wait of an activation (the three wake flags are taken and cleared by the wait).
struct LspWakeFlags {
  bool pending = false;  // a new request or stop: the activation must end
  bool credentialAppeared = false;
  bool credentialDisappeared = false;
  bool filtersChanged = false;
};

// The activations of the policy loading and policy-server code. Each defaults to one that logs that the kind
// cannot be loaded and answers "general error".
struct POLICY_API LspLoaders {
  LspLoaders();
  LspLoader ddp;            // kind 0, and the fallback of a failed system file (IKE clear mode 1)
  LspLoader system_stored;  // kind 2 without a text
  LspLoader system_file;    // kind 2 with a text
  LspLoader system_pmp;     // kind 3
  LspLoader user_stored;    // kind 5 without a text
  LspLoader user_file;      // kind 5 with a text
  LspLoader user_pmp;       // kind 6
  LspLoader gate;           // kind 7 (the text is passed on)
  // Back to the fallback system request after a failed user policy, with the reason for the log.
  std::function<bool(const LSPrequest_t& system, const char* reason, std::string& result)> system_fallback;
  // The clean-up after the worker has ended (proxy, SA database, IKE, installed policy, default filters).
  std::function<void()> after_stop;
};

// The packet engine's own answer.
class POLICY_API KernelDriverPolicy final : public LspDriverPolicy {
public:
  bool kcall_ldef_get(uint32_t* mode) override;
};

class POLICY_API LspLoadControl {
public:
  // Every request and active state takes the engine's default-policy mode from `driver`.
  explicit LspLoadControl(LspDriverPolicy& driver);
  // Stops a running worker.
  ~LspLoadControl();
  LspLoadControl(const LspLoadControl&) = delete;
  LspLoadControl& operator=(const LspLoadControl&) = delete;

  // ---- Entry operations of the LSP command listener. `session` is the asker's description: when given, the
  // call waits for the outcome; null posts the request and returns at once. `reason` may be null.
  // Command 2: the active state and the latest request.
  void getPolicyInfo(LSPinfo_t& active, LSPrequest_t& latest);
  // Command 5: re-posts the latest request; false (nothing changed) while a request is pending.
  bool activateCurrent(const char* session, const char* reason);
  // Command 6: the default driver policy in the driver's current mode.
  bool activateDdp(const char* session, const char* reason);
  // Command 7: the machine's policy from the settings; `text` is the policy text handed over (may be empty) and
  // receives the outcome (empty on success).
  bool activateSystem(const char* session, std::string& text, const char* reason);
  // Whether an "'on/off' pressed" request with this text needs administrator rights.
  bool onOffPressed(const std::string& text);
  // Command 9: the active policy's text. `viewer` names a caller who is no administrator: the text of the system
  // policy and of other users' policies is root's (its stored copy is readable by root only), so that caller sees
  // the driver's default policy and a policy of its own user only, and an empty text for any other.
  void viewCurrent(std::string& payload, const std::string* viewer = nullptr);
  // Command 10: a user's policy from the user's settings.
  bool activateUser(const char* session, const std::string& user, ZOZIDUV::Server::USER_t& settings, std::string& text,
                    const char* reason);
  // Whether a user activation with this text needs administrator rights: a file text that is not the stored copy,
  // or any text for a gate source.
  bool userRequest(const std::string& user, ZOZIDUV::Server::USER_t& settings, const std::string& text);
  // The user's last session ended: back to the machine's policy when a user policy is the latest request.
  void userLoggedOff(const std::string& user, bool switchedOff);

  // ---- The rest of the daemon.
  void wake();  // the filters changed
  void credentialAppeared();
  void credentialDisappeared();
  void onSchedule();  // the reload schedule of the loaded policy

  // Starts the worker; false (running cleared) when the thread cannot be made.
  bool startThread();
  // Stops the worker (a waiting asker gets "request canceled"), joins it and runs the loaders' after_stop.
  void stop();
  // An asker waiting for an outcome is answered "request canceled" now, and later askers at once (until the next
  // start): the daemon stops.
  void releaseAskers();

  // ---- For the activations.
  void completeOk();
  void completeError(const char* text);
  // Changes the active state under the lock.
  void updateActive(const std::function<void(LSPinfo_t& active)>& change);
  void setGateText(std::string text);
  // The system request the worker keeps to fall back to after a failed user policy.
  LSPrequest_t fallbackSystemRequest();
  // For a policy-server activation that waits for a credential or a retry: sleeps on the controller's signal until
  // a wake reason is pending or a wake flag is set, or the time passes (negative: no limit), then takes and clears
  // the three flags. With clearLoading the active state's loading flag is cleared first.
  LspWakeFlags waitWake(std::chrono::milliseconds timeout, bool clearLoading);
  // A new request or stop is pending.
  bool wakePending();
  // Runs a request by its kind as the worker does (for an activation that runs another one in its place).
  bool dispatch(const LSPrequest_t& request, std::string& text, std::string& result) {
    return run(request, text, result);
  }

  // Set before startThread.
  LspLoaders loaders;
  // How long an asker waits for its request's outcome: past it the asker is answered "request timed out" (the
  // request itself stays posted), so a worker that never answers cannot hold a listener thread for good.
  std::chrono::milliseconds outcomeLimit{std::chrono::minutes(2)};

  LspDriverPolicy& driver() const { return driver_; }

private:
  void post(uint32_t reason, LspLoadWaiter* waiter);
  void answerLocked(const char* text);
  bool waitOutcome(LspLoadWaiter& waiter, std::string& text);
  void worker();
  bool run(const LSPrequest_t& request, std::string& text, std::string& result);
  bool sameAsLatest(const LSPrequest_t& request) const;

  LspDriverPolicy& driver_;
  bool running_ = false;
  bool releasing_ = false;
  uint32_t pending_ = LSP_WAKE_NONE;
  bool credentialAppeared_ = false;
  bool credentialDisappeared_ = false;
  bool filtersChanged_ = false;
  std::thread worker_;
  std::mutex lock_;
  std::condition_variable signal_;
  LSPrequest_t fallbackSystem_;
  LSPrequest_t lastUserSystem_;
  LSPrequest_t latest_;
  LSPinfo_t active_;
  std::string handedText_;
  std::string gateText_;
  LspLoadWaiter* waiter_ = nullptr;
  uint64_t postedRequest_ = 0;   // the number of the latest post
  uint64_t runningRequest_ = 0;  // the number of the request the worker runs
};

// The stored-entry check: true (administrator rights needed) unless the entry loads, names the configured file
// and the text is empty or byte-equal to the stored body.
POLICY_API bool lsp_stored_entry_differs(CONFIGDB::CONFIG_t& entry, const std::string& path, const std::string& text);

// The policy-server client's reset, run by the zero-delay timer of a post (a running policy-server request then
// returns at once).
POLICY_API void lsp_set_pmp_reset(void (*reset)());

// Event-manager timers keyed by these callbacks.
extern "C" void lsp_loader_on_schedule(em_call_t* call);
extern "C" void lsp_loader_cancel_pmp(em_call_t* call);
