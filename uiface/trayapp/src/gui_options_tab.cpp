/*
 * Fills an options page from three stores and writes it back: tool bar look, tray flags and
 * interface language. The constructor builds the widgets first and then calls load, which needs
 * them to exist. load and save walk kFlags with the same index as the check boxes, and save
 * returns whether the tool bars have to be redrawn.
 */
#include <trayapp/gui_options_tab.h>

#include "catalogue.h"
#include "gui_options.h"

#include <uilogic/variants.h>
#include <widgetlib/edirs.h>
#include <widgetlib/epair.h>
#include <widgetlib/etoolbar.h>

#include <QButtonGroup>
#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QRadioButton>
#include <QVBoxLayout>

#include <cstring>

namespace {

// The language codes the page knows, by the combo item's id.
const char* const kCodes[] = {"eng", "rus"};

// The position here is the index into the check box array and the number used in the boxes table,
// so the two must change together. With five entries, notifyForceHide stays out of both loops.
bool GUIOptions::*const kFlags[5] = {&GUIOptions::trayAnimation, &GUIOptions::notifySuccess, &GUIOptions::notifyError,
                                     &GUIOptions::notifyProgress, &GUIOptions::notifyDown};

}  // namespace

GUIOptionsTab::GUIOptionsTab(QWidget* parent) : QWidget(parent) {
  auto* root = new QHBoxLayout(this);
  root->setContentsMargins(8, 8, 8, 8);
  root->setSpacing(8);

  auto* left = new QVBoxLayout;
  left->setAlignment(Qt::AlignTop);
  language = new EComboPair(tt::LanguageColon, this);
  left->addWidget(language);
  auto* styleBox = new QGroupBox(tt::ToolbarStyle, this);
  auto* styleColumn = new QVBoxLayout(styleBox);
  style = new QButtonGroup(this);
  const struct {
    const QString* text;
    int id;
  } buttons[] = {{&tt::TextsOnly, Qt::ToolButtonTextOnly},
                 {&tt::IconsOnly, Qt::ToolButtonIconOnly},
                 {&tt::TextsAndIcons, Qt::ToolButtonTextUnderIcon}};
  // The button's id is the Qt tool button style itself, so checkedId can be stored and looked up
  // again without a translation.
  for (const auto& b : buttons) {
    auto* radio = new QRadioButton(*b.text, styleBox);
    style->addButton(radio, b.id);
    styleColumn->addWidget(radio);
  }
  bigIcons = new QCheckBox(tt::ToolbarBigIcons, styleBox);
  styleColumn->addWidget(bigIcons);
  left->addWidget(styleBox);
  root->addLayout(left);

  auto* tray = new QGroupBox(tt::SystemTray, this);
  auto* trayColumn = new QVBoxLayout(tray);
  // Shown in this order; kept in the order of kFlags.
  const struct {
    const QString* text;
    int flag;
  } boxes[] = {{&tt::AnimateTrayIcon, 0},
               {&tt::ShowPopUpMessageIfServiceIsDown, 4},
               {&tt::ShowPopUpMessageInProcessOfPolicyLoading, 3},
               {&tt::ShowPopUpMessageAboutSuccessfulPolicyLoa, 1},
               {&tt::ShowPopUpMessageAboutErrorOfPolicyLoadin, 2}};
  for (const auto& b : boxes) {
    flags[b.flag] = new QCheckBox(*b.text, tray);
    trayColumn->addWidget(flags[b.flag]);
  }
  root->addWidget(tray, 0, Qt::AlignTop);
  load();
}

bool GUIOptionsTab::load() {
  EToolBarOptions options;
  options.load();
  bigIcons->setChecked(options.iconSize == EToolBarOptions::BIG_ICON_SIZE);
  // A stored style without a radio button gives null here, and then no button is checked.
  if (QAbstractButton* b = style->button(options.buttonStyle)) b->setChecked(true);

  const GUIOptions& stored = loadGUIOptions();
  for (int i = 0; i < 5; ++i) flags[i]->setChecked(stored.*kFlags[i]);

  language->clear();
  // The list ends at the entry whose text is null.
  for (const ZOZIDUV::Variant* v = ZOZIDUV::LOG_LANGUAGE_VARIANTS; v->text; ++v) {
    language->add(QString::fromUtf8(*v->text), v->value);
  }
  const char* code = EDirs::getLanguage();
  // Clearing the selection first leaves an unknown or null code with no item selected, which save
  // takes as a wish to keep the language.
  language->setCurrentIndex(-1);
  for (int i = 0; i < 2; ++i) {
    // The place in kCodes serves as the item's index here and is matched with the item's id in
    // save, so the variants must come in the order of kCodes.
    if (code && std::strcmp(code, kCodes[i]) == 0) language->setCurrentIndex(i);
  }
  return true;
}

bool GUIOptionsTab::save() {
  EToolBarOptions old;
  old.load();
  EToolBarOptions fresh;
  fresh.iconSize = bigIcons->isChecked() ? EToolBarOptions::BIG_ICON_SIZE : EToolBarOptions::SMALL_ICON_SIZE;
  // checkedId is -1 while no button is checked; the stored style is then written back unchanged.
  fresh.buttonStyle = style->checkedId() >= 0 ? style->checkedId() : old.buttonStyle;
  fresh.save();

  GUIOptions& stored = loadGUIOptions();
  for (int i = 0; i < 5; ++i) stored.*kFlags[i] = flags[i]->isChecked();
  stored.notifyForceHide = false;
  saveGUIOptions();

  // Without a selection (a stored code the page does not know) the language stays as it is.
  const int id = language->getCurrentId();
  if (language->getCurrentIndex() >= 0 && id >= 0 && id < 2) {
    const char* chosen = kCodes[id];
    const char* current = EDirs::getLanguage();
    if (!current || std::strcmp(current, chosen) != 0) {
      QMessageBox box(QMessageBox::Information, QString(),
                      tt::AcceptedLanguageP1LocaleP2RestartApplica.arg(language->getCurrentText(), chosen),
                      QMessageBox::Ok);
      box.setObjectName("languageAccepted");
      box.exec();
      EDirs::setLanguage(chosen);
    }
  }
  // Compares with the options read before saving. A changed language or tray flag does not count:
  // with the same icon size and style the result is false.
  return fresh.iconSize != old.iconSize || fresh.buttonStyle != old.buttonStyle;
}
