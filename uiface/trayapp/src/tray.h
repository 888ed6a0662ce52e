// The tray icon, which paints the state of the daemon and its policy, and the update icon beside it.
#pragma once

#include <widgetlib/etray.h>

#include <QIcon>
#include <QMenu>
#include <QString>
#include <QSystemTrayIcon>
#include <QTimer>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace LSPcmd {
struct LSPinfo_t;
struct LSPrequest_t;
}  // namespace LSPcmd

// The state the icon shows: a colour kind and overlay flags.
struct TrayState {
  // 0 no answer, 1 daemon down, 2 default driver policy, 3 not the requested policy, 4 from the stored database,
  // 5 a named user's policy requested, 6 the user's own policy, 7 the system policy, 8 loading.
  uint32_t kind = 0;
  // 2 connected to the policy server, 4 not connected, 8 IPsec SAs exist, 16 outgoing and 32 incoming traffic.
  uint32_t flags = 0;
  bool operator==(const TrayState&) const = default;
};

// One answer of the daemon's update status: what the update icon shows. `known` is false for a status the icon does
// not show (then it hides).
struct UpdateStatusView {
  uint64_t stamp = 0;
  int state = 3;  // UpdateTrayWidget::State
  QString text;
  bool known = false;
};
// Reads a non-empty status answer; throws CommandStreamError when it is shorter than its fields.
void parseUpdateStatus(const std::string& reply, UpdateStatusView& view);

class UpdateTrayWidget : public ESystemTrayIcon {
  Q_OBJECT

public:
  enum State { Working = 0, Done = 1, Failed = 2, None = 3 };

  UpdateTrayWidget();
  ~UpdateTrayWidget() override;
  void setState(int state);
  int state() const { return current; }
  void startPolling(int periodMs);
  // Applies one status reply (empty: nothing changed); false when the reply names no state to show.
  bool applyStatus(const std::string& reply);
  void hideIcon();

public slots:
  void onTrayMouseMessage(QSystemTrayIcon::ActivationReason reason);
  void onAnimationTimer();
  void onTimer();

private:
  void showFrame();

  int current = None;
  int frame = 0;
  uint64_t stamp = 0;
  std::vector<QIcon> icons[3];
  QTimer poll;
  QTimer animation;
};

class TrayWidget : public ESystemTrayIcon {
  Q_OBJECT

public:
  TrayWidget();
  ~TrayWidget() override;

  // Starts polling; true when a system tray exists now.
  bool start();
  // One short policy-state query: the colour kind and the server flags into `state`, the description into `text`,
  // whether a balloon is wanted into `popup`. False when the daemon could not be asked.
  bool queryPolicyState(TrayState& state, QString& text, bool& popup);
  // The colour kind and server flags for an answered query.
  static void policyStateOf(const LSPcmd::LSPinfo_t& active, const LSPcmd::LSPrequest_t& requested, TrayState& state);
  // Paints one picture (16 or 50 pixels) of the state into the icon.
  static void paintStateIcon(const TrayState& state, int size, int lockFrame, QIcon& icon);
  void setStatusText(const QString& text, bool popup);
  const TrayState& state() const { return current; }
  UpdateTrayWidget* updateIcon() const { return update.get(); }

public slots:
  void onTrayMouseMessage(QSystemTrayIcon::ActivationReason reason);
  void onTimer();
  void onWaitSystemTrayTimer();

private:
  void beginPolling();

  QMenu menu;
  QIcon icon;
  TrayState current;
  QString tip;
  uint64_t lastOut = 0;
  uint64_t lastIn = 0;
  int lockFrame = 2;
  int tick = 0;
  QTimer* timer = nullptr;
  bool trayAvailable = false;
  std::unique_ptr<UpdateTrayWidget> update;
};
