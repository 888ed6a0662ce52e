#include "tray.h"
#include <widgetlib/plain_text.h>

#include "catalogue.h"
#include "certs/cert_texts.h"
#include "gui_options.h"
#include "images.h"

#include <trayapp/application.h>

#include <bridge/command_stream.h>
#include <bridge/ids.h>
#include <dirmap/dirmap.h>
#include <uilogic/lsp_controller.h>
#include <uilogic/lsp_records.h>
#include <uilogic/sessions_pool.h>
#include <widgetlib/resource.h>

#include <QAction>
#include <QFont>
#include <QPainter>
#include <QPixmap>

#include <cstdint>

namespace {

constexpr int kPollMs = 200;
constexpr int kWaitTrayMs = 2000;
constexpr int kUpdatePollMs = 1000;
constexpr int kAnimationMs = 500;
constexpr int kBalloonMs = 5000;
constexpr int kPolicyEvery = 5;  // ticks

constexpr uint32_t kCmdIpsecStatistics = 5;
constexpr uint32_t kCmdDispatcherStatistics = 6;
constexpr uint32_t kCmdUpdateStatus = 6;
// Offsets of the counters in the dispatcher's statistics record.
constexpr size_t kOutCount = 0, kOutPass = 16, kInCount = 104, kInPass = 120;
constexpr size_t kDispatcherRecord = 192;

constexpr uint32_t kFlagServer = 2, kFlagNoServer = 4, kFlagSAs = 8, kFlagOut = 16, kFlagIn = 32;

// The small and the large picture sets (clock, lock, lock1, lock2, lock3, send, recv, connect, star, excl, cross)
// and where the pieces go.
struct PictureSet {
  int first;
  int offsets[7];
};
constexpr PictureSet kSmall{img::kClock, {9, 14, 3, 6, 7, 6, 7}};
constexpr PictureSet kLarge{img::kClockNew, {28, 42, 11, 19, 22, 19, 22}};
enum Piece : int { kClockPiece = 0, kLockPiece, kLock1, kLock2, kLock3, kSend, kRecv, kConnect, kStar, kExcl, kCross };

uint64_t u64At(const std::string& s, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
  return v;
}

uint32_t u32At(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
  return v;
}

bool send(SessionId_t id, ModuleIdType module, uint32_t command, const std::string& payload, std::string& reply) {
  BridgeSession* session = SessionsPool::GetSession(id);
  return session &&
         session->__SendCommand(module, command, payload.data(), static_cast<uint32_t>(payload.size()), &reply);
}

QColor kindColour(uint32_t kind) {
  switch (kind) {
    case 2:
      return QColor(0, 0, 255);
    case 3:
      return QColor(255, 0, 0);
    case 4:
      return QColor(255, 255, 0);
    case 5:
      return QColor(192, 192, 0);
    case 6:
      return QColor(0, 255, 0);
    case 7:
      return QColor(0, 128, 0);
    default:
      return QColor(192, 192, 192);
  }
}

QIcon iconOf(int small, int large) {
  QIcon icon;
  for (int image : {small, large}) {
    if (const QPixmap* p = Resource::getPixmap(image); p && !p->isNull()) icon.addPixmap(*p);
  }
  return icon;
}

QString fromUtf8(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

}  // namespace

TrayWidget::TrayWidget() {
  Application* app = Application::instance();
  menu.setTitle(QString::fromUtf8(productName()));
  const struct {
    int image;  // -1: the application's icon
    const QString* text;
    const char* slot;
  } items[] = {
      {-1, &tt::ControlPanel, SLOT(onBar())},
      {img::kLock, &tt::OnOff, SLOT(onLogOnOff())},
      {img::kTbLog16, &tt::Log, SLOT(onLogViewer())},
      {img::kTbMonitor, &tt::Monitor, SLOT(onMonitor())},
      {img::kTbCertificates, &tt::Certificates, SLOT(onCertBrowser())},
      {img::kTbPolicy, &tt::Policy, SLOT(onLSPSettings())},
      {img::kTbToken, &tt::Tokens, SLOT(onTokenSettings())},
      {img::kTbPlugin, &tt::Plugins, SLOT(onPluginSettings())},
      {img::kTbSettings, &tt::Options, SLOT(onOtherSettings())},
      {-2, nullptr, nullptr},
      {img::kTbHelp, &tt::Help, SLOT(onContents())},
      {img::kTbHelp, &tt::About, SLOT(onAbout())},
      {-2, nullptr, nullptr},
      {img::kTbDelete, &tt::Exit, SLOT(onExit())},
  };
  for (const auto& item : items) {
    if (item.image == -2) {
      menu.addSeparator();
      continue;
    }
    QIcon picture;
    if (item.image == -1) {
      picture = app ? app->windowIcon() : QIcon();
    } else if (const QPixmap* p = Resource::getPixmap(item.image)) {
      picture = QIcon(*p);
    }
    QAction* action = menu.addAction(picture, *item.text);
    if (item.image == -1) {
      QFont bold = action->font();
      bold.setBold(true);
      action->setFont(bold);
    }
    if (app) connect(action, SIGNAL(triggered()), app, item.slot);
  }
  setContextMenu(&menu);
  if (trayIcon) connect(trayIcon, &QSystemTrayIcon::activated, this, &TrayWidget::onTrayMouseMessage);
  paintStateIcon(current, 16, lockFrame, icon);
  paintStateIcon(current, 50, lockFrame, icon);
  setIcon(icon);
}

TrayWidget::~TrayWidget() {
  if (timer) timer->stop();
}

bool TrayWidget::start() {
  timer = new QTimer(this);
  trayAvailable = QSystemTrayIcon::isSystemTrayAvailable();
  if (trayAvailable) {
    beginPolling();
  } else {
    connect(timer, &QTimer::timeout, this, &TrayWidget::onWaitSystemTrayTimer);
    timer->start(kWaitTrayMs);
  }
  return trayAvailable;
}

void TrayWidget::beginPolling() {
  onTimer();
  show();
  connect(timer, &QTimer::timeout, this, &TrayWidget::onTimer);
  timer->start(kPollMs);
}

void TrayWidget::onWaitSystemTrayTimer() {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
  trayAvailable = true;
  timer->stop();
  disconnect(timer, &QTimer::timeout, this, &TrayWidget::onWaitSystemTrayTimer);
  beginPolling();
}

void TrayWidget::onTrayMouseMessage(QSystemTrayIcon::ActivationReason reason) {
  if (reason != QSystemTrayIcon::DoubleClick) return;
  menu.close();
  if (Application* app = Application::instance()) app->onBar();
}

void TrayWidget::policyStateOf(const LSPcmd::LSPinfo_t& active, const LSPcmd::LSPrequest_t& requested,
                               TrayState& state) {
  const auto userKind = [](uint32_t k) {
    return k == LSPcmd::kKindUserFile || k == LSPcmd::kKindUserServer || k == LSPcmd::kKindUserGate;
  };
  if (active.loading) {
    state.kind = 8;
  } else if (active.request.kind == 0 && requested.kind == 0) {
    state.kind = 2;
    return;
  } else if (LSPController::sameRequest(active.request, requested)) {
    state.kind = active.fromConfigDb ? 4 : userKind(active.request.kind) ? 6 : 7;
  } else {
    state.kind = 3;
  }
  if (userKind(requested.kind) && !requested.userName.empty()) state.kind = 5;
  if (requested.kind == LSPcmd::kKindSystemServer || requested.kind == LSPcmd::kKindUserServer) {
    state.flags |= active.serverConnected ? kFlagServer : kFlagNoServer;
  }
}

bool TrayWidget::queryPolicyState(TrayState& state, QString& text, bool& popup) {
  LSPcmd::LSPinfo_t info;
  LSPcmd::LSPrequest_t request;
  std::string description;
  LSPController::InfoType type = LSPController::InfoNoService;
  bool ok = false;
  try {
    ok = LSPController().cmdGetPolicyInfo(info, request, &description, &type, false);
  } catch (const char*) {
    ok = false;
  }
  const GUIOptions& options = loadGUIOptions();
  switch (type) {
    case LSPController::InfoNoService:
      popup = options.notifyDown;
      break;
    case LSPController::InfoLoading:
      popup = options.notifyProgress;
      break;
    case LSPController::InfoActive:
      popup = options.notifySuccess;
      break;
    case LSPController::InfoError:
      popup = options.notifyError;
      break;
    default:
      popup = false;
  }
  text = fromUtf8(description);
  if (!ok) return false;
  policyStateOf(info, request, state);
  return true;
}

void TrayWidget::setStatusText(const QString& text, bool popup) {
  tip = text;
  // The description carries the policy's own title (from the policy file or server): shown as written, never as
  // markup of its choosing.
  setToolTip(widgetlib_detail::shownAsWritten(text));
  if (popup) showMessage(QString::fromUtf8(productName()), text, QSystemTrayIcon::Information, kBalloonMs);
}

void TrayWidget::onTimer() {
  const GUIOptions& options = loadGUIOptions();
  TrayState next;
  bool down = false;
  if (options.trayAnimation) {
    std::string reply;
    if (!send(SessionCommon, MODULE_IPSEC_SA, kCmdDispatcherStatistics, {}, reply) ||
        reply.size() < kDispatcherRecord) {
      const QString text = fromUtf8(LSPController::getDisconnectString());
      if (text != tip) setStatusText(text, options.notifyDown);
      next = {1, 0};
      tick = 0;
      down = true;
    } else {
      const uint64_t out = u64At(reply, kOutCount) - u64At(reply, kOutPass);
      const uint64_t in = u64At(reply, kInCount) - u64At(reply, kInPass);
      if (out != lastOut) {
        next.flags |= kFlagOut;
        lastOut = out;
      }
      if (in != lastIn) {
        next.flags |= kFlagIn;
        lastIn = in;
      }
      if (tick % kPolicyEvery == 0) {
        std::string stats;
        if (send(SessionCommon, MODULE_IPSEC_SA, kCmdIpsecStatistics, {}, stats) && stats.size() >= 8 &&
            u32At(stats, 0) + u32At(stats, 4) != 0) {
          next.flags |= kFlagSAs;
        }
      }
    }
  }
  if (!down) {
    if (tick % kPolicyEvery != 0) {
      const uint32_t traffic = next.flags & (kFlagOut | kFlagIn);
      next.kind = current.kind;
      next.flags = (current.flags & ~(kFlagOut | kFlagIn)) | traffic;
    } else {
      QString text;
      bool popup = false;
      queryPolicyState(next, text, popup);
      if (text != tip) setStatusText(text, popup);
    }
    ++tick;
  }
  if (!(next == current)) {
    current = next;
    if (current.flags & (kFlagOut | kFlagIn)) lockFrame = lockFrame >= 4 ? 2 : lockFrame + 1;
    QIcon fresh;
    paintStateIcon(current, 16, lockFrame, fresh);
    paintStateIcon(current, 50, lockFrame, fresh);
    icon = fresh;
    setIcon(icon);
  }
  if (!update && isVisible()) {
    update = std::make_unique<UpdateTrayWidget>();
    update->startPolling(kUpdatePollMs);
  }
}

void TrayWidget::paintStateIcon(const TrayState& state, int size, int lockFrame, QIcon& icon) {
  const PictureSet& set = size >= 50 ? kLarge : kSmall;
  const int* o = set.offsets;
  QPixmap picture(size, size);
  picture.fill(kindColour(state.kind));
  {
    QPainter painter(&picture);
    const auto draw = [&](int piece, int x, int y) {
      if (const QPixmap* p = Resource::getPixmap(set.first + piece); p && !p->isNull()) painter.drawPixmap(x, y, *p);
    };
    if (state.kind == 8) {
      draw(kClockPiece, 0, 0);
    } else {
      if (!(state.flags & (kFlagOut | kFlagIn))) {
        draw(kLockPiece, 0, 0);
      } else {
        draw(kLock1 + (lockFrame - 2), 0, 0);
        if (state.flags & kFlagOut) draw(kSend, 0, o[0]);
        if (state.flags & kFlagIn) draw(kRecv, o[1], o[0]);
      }
      if (state.flags & kFlagSAs) draw(kConnect, 0, o[2]);
    }
    if (state.flags & kFlagServer) {
      painter.setPen(QColor(0, 255, 0));
      painter.drawRect(0, 0, size - 1, size - 1);
      draw(kStar, o[3], o[4]);
    }
    if (state.flags & kFlagNoServer) {
      painter.setPen(QColor(255, 0, 0));
      painter.drawRect(0, 0, size - 1, size - 1);
      draw(kCross, o[5], o[6]);
    }
  }
  icon.addPixmap(picture, QIcon::Normal);
}

UpdateTrayWidget::UpdateTrayWidget() {
  for (int i = 0; i < 4; ++i) icons[Working].push_back(iconOf(img::kUpdateWork116 + i, img::kUpdateWork150 + i));
  icons[Done].push_back(iconOf(img::kUpdateSuccess16, img::kUpdateSuccess50));
  icons[Failed].push_back(iconOf(img::kUpdateError16, img::kUpdateError50));
  if (trayIcon) connect(trayIcon, &QSystemTrayIcon::activated, this, &UpdateTrayWidget::onTrayMouseMessage);
  connect(&poll, &QTimer::timeout, this, &UpdateTrayWidget::onTimer);
  connect(&animation, &QTimer::timeout, this, &UpdateTrayWidget::onAnimationTimer);
}

UpdateTrayWidget::~UpdateTrayWidget() {
  animation.stop();
  poll.stop();
  hide();
}

void UpdateTrayWidget::startPolling(int periodMs) { poll.start(periodMs); }

void UpdateTrayWidget::onTrayMouseMessage(QSystemTrayIcon::ActivationReason) {}

void UpdateTrayWidget::showFrame() {
  const std::vector<QIcon>& list = icons[current];
  if (frame >= static_cast<int>(list.size())) frame = 0;
  setIcon(list[static_cast<size_t>(frame)]);
  ++frame;
}

void UpdateTrayWidget::setState(int state) {
  if (state == current || state < Working || state > Failed) return;
  animation.stop();
  current = state;
  showFrame();
  if (icons[current].size() > 1) animation.start(kAnimationMs);
}

void UpdateTrayWidget::onAnimationTimer() {
  if (current >= Working && current <= Failed) showFrame();
}

void UpdateTrayWidget::hideIcon() {
  animation.stop();
  hide();
  frame = 0;
  stamp = 0;
  current = None;
}

void parseUpdateStatus(const std::string& reply, UpdateStatusView& view) {
  CommandStreamIn in(reply);
  view.stamp = in.readU64();
  const uint32_t status = in.readU32();
  view.known = true;
  switch (status) {
    case 2: {
      const uint64_t done = in.readU64();
      const uint64_t all = in.readU64();
      const std::string file = in.readString();
      // A count beyond the whole (or one that would overflow the product) shows as complete.
      const uint64_t percent = all == 0                  ? 0
                               : done >= all             ? 100
                               : done > UINT64_MAX / 100 ? done / (all / 100)
                                                         : done * 100 / all;
      const QString first = tt::DownloadingUpdateP1.arg(percent);
      view.text.clear();
      if (file.empty()) {
        view.text = first;
      } else {
        if (percent != 100) view.text = first + "\n";
        view.text += tt::CheckFileIntegritySp + fromUtf8(file);
      }
      view.state = UpdateTrayWidget::Working;
      break;
    }
    case 3:
      view.text = tt::InstallingUpdateSp;
      view.state = UpdateTrayWidget::Working;
      break;
    case 4: {
      std::vector<std::string> errors;
      in.readList(errors);
      view.text = tt::UpdateErrorColon;
      for (const std::string& e : errors) {
        if (!e.empty()) view.text += "\n" + fromUtf8(e);
      }
      view.state = UpdateTrayWidget::Failed;
      break;
    }
    case 6:
      view.text = tt::UpdateDownloaded;
      view.state = UpdateTrayWidget::Done;
      break;
    case 7:
      view.text = tt::UpdateInstalledNeedRestartToCompleteUpda;
      view.state = UpdateTrayWidget::Done;
      break;
    case 8:
      view.text = tt::UpdateCompleted;
      view.state = UpdateTrayWidget::Done;
      break;
    default:
      view.known = false;
  }
}

bool UpdateTrayWidget::applyStatus(const std::string& reply) {
  if (reply.empty()) return true;
  UpdateStatusView view;
  parseUpdateStatus(reply, view);
  stamp = view.stamp;
  if (!view.known) return false;
  setState(view.state);
  // The text names the daemon's update file.
  setToolTip(widgetlib_detail::shownAsWritten(view.text));
  return true;
}

void UpdateTrayWidget::onTimer() {
  std::string payload, reply;
  CommandStreamOut(payload).writeU64(stamp);
  if (!send(SessionUpdate, MODULE_UPDATE, kCmdUpdateStatus, payload, reply)) {
    hideIcon();
    return;
  }
  bool show = false;
  try {
    show = applyStatus(reply);
  } catch (const char*) {
    show = false;
  }
  if (!show) {
    hideIcon();
    return;
  }
  // An empty answer keeps what is shown; nothing shows before the first state.
  if (current != None && !isVisible()) ESystemTrayIcon::show();
}
