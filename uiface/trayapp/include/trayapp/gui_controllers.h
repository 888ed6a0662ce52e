// The certificate and token controllers as the windows use them: while a long daemon command runs on its worker
// thread, the window that started it is disabled, the cursor shows the program busy, the event loop keeps running,
// and a request to close that window or to end the application waits until the command is over.
#pragma once

#include <uilogic/certs_controller.h>
#include <uilogic/tokens_controller.h>

#include <QObject>

class QWidget;

// Holds back Close events sent to the owner and to the application object while it lives; its destruction enables
// the owner again and replays what was held back (the owner is closed, the application's event loop ends with 0).
class CloseEventFilter : public QObject {
  Q_OBJECT

public:
  // A null owner holds back only the application's Close.
  explicit CloseEventFilter(QWidget* ownerWidget);
  ~CloseEventFilter() override;
  CloseEventFilter(const CloseEventFilter&) = delete;
  CloseEventFilter& operator=(const CloseEventFilter&) = delete;

  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  bool ownerCloseRequested = false;
  bool applicationExitRequested = false;
  QWidget* owner;
};

// The wait both controllers run on the GUI thread while their command is in flight.
void runGuiCommandWait(QWidget* owner, const SendCommandProgress& progress);

class VpnCertsGUIController : public VpnCertsController {
public:
  // The creator passes itself; it may be null.
  explicit VpnCertsGUIController(QWidget* ownerWidget = nullptr) : owner(ownerWidget) {}
  void OnExecuteCommand(const SendCommandProgress& progress) override { runGuiCommandWait(owner, progress); }

  QWidget* owner;
};

class VpnTokensGUIController : public VpnTokensController {
public:
  explicit VpnTokensGUIController(QWidget* ownerWidget = nullptr) : owner(ownerWidget) {}
  void OnExecuteCommand(const SendCommandProgress& progress) override { runGuiCommandWait(owner, progress); }

  QWidget* owner;
};
