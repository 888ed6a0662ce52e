// The front end's table of window and dialog factories.
//
// The application object opens every top-level window by its type. The control panel (type 1) is built in; the
// other windows (log viewer, monitor, certificates, policy, tokens, plug-ins, options) come from the components that
// implement them, which register a factory here before the application restores its windows. A type without a
// factory opens nothing: `Application::createWindow` answers null and the action that asked does nothing further.
//
// The same table carries the dialogs that the daemon's notifications open in the user's session: the token PIN
// dialog (notification 1) and the choice of a user certificate (notification 5). Until a component registers them,
// both notifications are answered "not accepted", as when the user cancels.
//
// Everything here is called on the GUI thread.
#pragma once

#include <QString>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

class EStateWindow;
class QWidget;
struct CertInfo;
namespace PKCS11 {
struct TokenInfo;
}

namespace trayapp {

// The types that `EStateWindow::getWindowType` answers; every other value names no window.
enum AppWindowType : int {
  kWindowMainPanel = 1,      // control panel, state id "Bar"
  kWindowLogViewer = 2,      // "ELogViewer"
  kWindowMonitor = 3,        // "TreeMonitorDialog"
  kWindowCertificates = 4,   // "CertificatesWindow"
  kWindowPolicy = 5,         // "LSPDialog"
  kWindowTokens = 6,         // "TokenDialog"
  kWindowPlugins = 7,        // "PluginDialog"
  kWindowOtherSettings = 8,  // "OtherSettings"
};
constexpr int kFirstWindowType = 1;
constexpr int kLastWindowType = 8;

// Builds a new window without parent, or null when it cannot be built. A window that cannot work (the daemon or a
// component is missing) disables itself in its constructor; the application then closes it and registers nothing.
using WindowFactory = std::function<EStateWindow*()>;

// Sets (or, with an empty function, removes) the factory of a type from 2 to 8; the control panel's cannot be
// replaced. False for any other type.
bool registerWindowFactory(int type, WindowFactory factory);
// The factory of a type, or an empty function.
WindowFactory windowFactory(int type);

// The token PIN dialog: shows the token, asks for its PIN (the security officer's when `securityOfficer`), and fills
// `pin` (UTF-8; the caller wipes it) and `savePin`. True when the user accepted. Runs modally on the GUI thread.
using PinDialog =
    std::function<bool(const PKCS11::TokenInfo& token, bool securityOfficer, std::string& pin, bool& savePin)>;
// The choice of a user certificate among `certificates` (the tokens they live on in `tokens`): fills `chosen` with
// an index into `certificates`. True when the user accepted.
using CertChoiceDialog = std::function<bool(const std::vector<CertInfo>& certificates,
                                            const std::vector<PKCS11::TokenInfo>& tokens, size_t& chosen)>;

// The properties of one certificate (on `token`), run modally over `parent`; the certificates window provides it.
// Until one is registered, the policy pages' "Details..." buttons open nothing.
using CertDetailsDialog =
    std::function<void(QWidget* parent, const PKCS11::TokenInfo& token, const CertInfo& certificate)>;

void registerPinDialog(PinDialog dialog);
PinDialog pinDialog();
void registerCertChoiceDialog(CertChoiceDialog dialog);
CertChoiceDialog certChoiceDialog();
void registerCertDetailsDialog(CertDetailsDialog dialog);
CertDetailsDialog certDetailsDialog();

// What a registered window may do when the application reacts to the daemon. A window class that needs a reaction
// derives from this as well as from EStateWindow and overrides what it needs; the application calls the hooks of
// every open window that has them, on the GUI thread.
class AppWindowHooks {
public:
  virtual ~AppWindowHooks() = default;
  // The command bridge came up (or the user's console session became active): reload what came from the daemon.
  virtual void daemonAttached() {}
  // The bridge went down: disable what needs the daemon.
  virtual void daemonDetached() {}
  // The daemon's certificate list changed.
  virtual void certificateListChanged() {}
  // The daemon backed up its log: a viewer of the live log reopens it.
  virtual void logBackedUp() {}
  // A token login ended (successfully or not).
  virtual void tokenLoginResult() {}
  // Show only the log records that match `filter` (the log viewer).
  virtual void applyLogFilter(const QString& filter) { (void)filter; }
  // Dock the window into the control panel (monitor, log viewer): the panel tells it so.
  virtual void setDocked(bool docked) { (void)docked; }
};

}  // namespace trayapp
