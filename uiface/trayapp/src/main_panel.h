// The control panel: the main tool bar, a splitter for the docked monitor and log viewer, and the state of the
// active policy with its diagnostics, refreshed every two seconds.
#pragma once

#include <widgetlib/estate.h>
#include <widgetlib/etoolbar.h>

#include <QPixmap>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <cstdint>
#include <string>

class ESplitter;
class QLabel;
class QTextBrowser;

namespace LSPcmd {
struct LSPinfo_t;
}

// The main tool bar; its first button shows the state of the policy.
class EToolBarMain : public EToolBar {
public:
  // Bits of the state: 1 the daemon could not be asked, 2 the system policy, 4 the user's own policy, 8 the
  // policy server's certificate is present, 16 it is missing.
  enum StateBit : int { kUnreachable = 1, kSystem = 2, kUser = 4, kCert = 8, kNoCert = 16 };

  explicit EToolBarMain(QWidget* parent);
  // Draws the first button's icon for the state; nothing when the state is the current one.
  void setState(int state);
  int state() const { return current; }
  // The icon that setState draws (25 x 25, transparent where nothing is drawn).
  static QPixmap stateIcon(int state);

protected:
  void adjustGeometry() override;

private:
  int current = 0;
};

class MainPanel : public EStateWindow {
  Q_OBJECT

public:
  MainPanel();

  int getWindowType() override { return 1; }
  void saveLayout(QSettings& settings) override;
  void loadLayout(QSettings& settings) override;
  void setVisible(bool visible) override;

  void updateStatus();
  void resetStatus();
  void restoreDocked();
  EToolBarMain* toolBar() const { return bar; }
  // The markup shown under the policy description (empty without diagnostics).
  const QString& statusMarkup() const { return lastMarkup; }
  QString statusText() const;

  // The diagnostics markup for a diagnosis text, the daemon's information type and the log filter of the records
  // it refers to: bold for type 2, red otherwise; cut to 300 characters of text when there is a link.
  static QString diagnosticsMarkup(const std::string& diagnosis, uint32_t infoType, const std::string& logFilter);

public slots:
  void onHelp();
  void onSettings();
  void onTimer();
  void onStatusUrlActivated(const QUrl& url);
  void onStatusLinkActivated(const QString& link);
  bool addWidgetOnSplitter(EStateWindow* window, int position);
  void updSize();

protected:
  void closeEvent(QCloseEvent* event) override;

private:
  void popupBelowToolBar(bool help);
  // Grown by a docked window past the screen's bottom or right edge, the panel moves back onto the screen (as far
  // as its size allows): the docked windows and the status below them stay reachable.
  void keepOnScreen();

  EToolBarMain* bar = nullptr;
  QLabel* label = nullptr;
  QTextBrowser* browser = nullptr;
  QString lastMarkup;
  ESplitter* splitter = nullptr;
  uint32_t dockedMask = 0;
  QTimer timer;
};
