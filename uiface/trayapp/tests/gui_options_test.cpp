// The "GUI" options page: the defaults of a first start, what saving stores and answers, and the language choice.
#include "app_env.h"
#include "gui_options.h"

#include <trayapp/gui_options_tab.h>

#include <widgetlib/edirs.h>
#include <widgetlib/epair.h>
#include <widgetlib/esettings.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QMessageBox>
#include <QTimer>

#include <string>

namespace {

class GuiOptionsPage : public testing::Test {
protected:
  void SetUp() override {
    ESettings("GUIOptions").remove("");
    ESettings("EToolBar").remove("");
    resetGUIOptions();
    EDirs::setLanguage("eng");
  }
  void TearDown() override {
    EDirs::setLanguage("eng");
    resetGUIOptions();
  }
  // Saves the page, closing the information box it may show; the box's text or an empty one.
  static bool save(GUIOptionsTab& page, QString& boxText) {
    boxText.clear();
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        boxText = box->text();
        box->accept();
      }
    });
    closer.start(20);
    return page.save();
  }
};

TEST_F(GuiOptionsPage, FirstStartDefaultsAndWhatSavingStores) {
  GUIOptionsTab page(nullptr);
  // TrayAnimation, NotifySuccess, NotifyError, NotifyProgress, NotifyDown.
  const bool defaults[] = {true, true, true, false, true};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(page.flagBox(i)->isChecked(), defaults[i]) << i;
  EXPECT_TRUE(page.bigIconsBox()->isChecked());
  EXPECT_EQ(page.styleGroup()->checkedId(), static_cast<int>(Qt::ToolButtonTextUnderIcon));
  EXPECT_EQ(page.languagePair()->getCurrentIndex(), 0);

  QString box;
  page.flagBox(3)->setChecked(true);
  EXPECT_FALSE(save(page, box));  // only the pop-ups: nothing to rebuild
  EXPECT_TRUE(box.isEmpty());
  {
    ESettings stored("GUIOptions");
    EXPECT_TRUE(stored.value("NotifyProgress").toBool());
    EXPECT_FALSE(stored.value("NotifyForceHide", true).toBool());
  }
  EXPECT_TRUE(loadGUIOptions().notifyProgress);  // the tray icon sees it at once

  page.bigIconsBox()->setChecked(false);
  EXPECT_TRUE(save(page, box));
  page.styleGroup()->button(Qt::ToolButtonTextOnly)->setChecked(true);
  EXPECT_TRUE(save(page, box));
  EXPECT_FALSE(save(page, box));
}

TEST_F(GuiOptionsPage, ANewLanguageIsAnnouncedAndStored) {
  GUIOptionsTab page(nullptr);
  QString box;
  page.languagePair()->setCurrentIndex(1);
  save(page, box);
  EXPECT_EQ(box, "Accepted language: '" + page.languagePair()->getCurrentText() +
                     "', locale: 'rus'. Restart application to reflect changes.");
  EXPECT_STREQ(EDirs::getLanguage(), "rus");
  // The language already chosen: no box.
  save(page, box);
  EXPECT_TRUE(box.isEmpty());
}

}  // namespace
