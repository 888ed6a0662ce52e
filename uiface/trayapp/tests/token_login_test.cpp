// The token PIN dialog as the daemon's PIN request reaches it through the registered factory: the user's form with
// its check box, the security officer's without, cancel; and the form that reports instead of closing.
#include "app_env.h"
#include "token_login.h"

#include <trayapp/window_registry.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>

namespace {

PKCS11::TokenInfo Token() {
  PKCS11::TokenInfo token;
  token.label = "agent";
  token.serial = "0011aabb";
  return token;
}

// Answers the next PIN dialog: types `pin` and presses OK, or cancels when `pin` is null.
struct Answerer {
  const char* pin = nullptr;
  QString title, tokenLine;
  int boxes = -1;
  QTimer timer;
  Answerer() {
    QObject::connect(&timer, &QTimer::timeout, [this] {
      auto* dialog = qobject_cast<ETokenLoginDialog*>(QApplication::activeModalWidget());
      if (dialog == nullptr) return;
      title = dialog->windowTitle();
      boxes = dialog->findChildren<QCheckBox*>().size();
      for (QLabel* l : dialog->findChildren<QLabel*>()) {
        if (l->text().startsWith("Token:")) tokenLine = l->text();
      }
      if (pin == nullptr) {
        dialog->cancel();
        return;
      }
      dialog->findChild<QLineEdit*>()->setText(QString::fromUtf8(pin));
      dialog->ok();
    });
    timer.start(20);
  }
};

TEST(TokenLoginDialog, AnswersTheDaemonsPinRequest) {
  trayapp::registerTokenLoginDialog();
  trayapp::PinDialog dialog = trayapp::pinDialog();
  ASSERT_TRUE(dialog);
  struct Case {
    bool securityOfficer;
    const char* pin;
    bool accepted;
    const char* title;
    int boxes;
    bool save;
  } cases[] = {
      {false, "2468\xc3\xa9", true, "Enter PIN-code", 1, true},
      {true, "12345678", true, "Enter PIN-code of Security Officer", 0, false},
      {false, nullptr, false, "Enter PIN-code", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    Answerer answerer;
    answerer.pin = c.pin;
    std::string pin;
    bool save = !c.save;
    EXPECT_EQ(dialog(Token(), c.securityOfficer, pin, save), c.accepted);
    EXPECT_EQ(answerer.title, c.title);
    EXPECT_EQ(answerer.boxes, c.boxes);
    EXPECT_EQ(answerer.tokenLine, "Token: agent: 0011aabb");
    if (!c.accepted) continue;
    EXPECT_EQ(pin, c.pin);
    EXPECT_EQ(save, c.save);
  }
}

TEST(TokenLoginDialog, WithoutExecModeItReportsAndStaysOpen) {
  QWidget parent;
  ETokenLoginDialog dialog(&parent, Token(), false, false);
  EXPECT_EQ(dialog.parentWidget(), nullptr);
  std::vector<std::pair<bool, QString>> reports;
  QObject::connect(&dialog, &ETokenLoginDialog::dialogExecuted, [&](bool result, QString& pin, bool save) {
    EXPECT_TRUE(save);
    reports.emplace_back(result, pin);
  });
  dialog.show();
  dialog.findChild<QLineEdit*>()->setText("4321");
  dialog.ok();
  dialog.cancel();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], std::make_pair(true, QString("4321")));
  EXPECT_EQ(reports[1], std::make_pair(false, QString("4321")));
  EXPECT_TRUE(dialog.isVisible());
  dialog.close();
  EXPECT_EQ(reports.size(), 3u);
  EXPECT_FALSE(dialog.isVisible());
}

}  // namespace
