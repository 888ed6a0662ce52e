/*
 * Builds the three-page settings dialog and carries the edits back on OK. The look and search
 * pages edit copy_, the processing page talks to the daemon itself, and accept saves page by page
 * before the viewer's own settings are touched. Cancel therefore leaves both the stored settings
 * and *target_ as they were.
 */
#include "log_settings.h"

#include "catalogue.h"
#include "images.h"
#include "log_pro_tab.h"

#include <trayapp/application.h>
#include <trayapp/window_registry.h>
#include <uilogic/client_params.h>
#include <widgetlib/edialog.h>
#include <widgetlib/einputs.h>
#include <widgetlib/emessage.h>
#include <widgetlib/epair.h>
#include <widgetlib/resource.h>

#include <QIcon>
#include <QTabWidget>
#include <QVBoxLayout>

LogFindTab::LogFindTab(QWidget* parent, LogViewSettings* record) : QWidget(parent), record_(record) {
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(8, 8, 8, 8);
  root->setSpacing(8);
  errorBox_ = new ECheckBox(tt::ShowMessageBoxOnSearchFailure, this);
  next_ = new EEditPair(tt::PrefixForNextSessionIDColon, this);
  previous_ = new EEditPair(tt::PrefixForPreviousSessionIDColon, this);
  next_->bind(previous_);
  root->addWidget(errorBox_);
  root->addWidget(next_);
  root->addWidget(previous_);
  root->addStretch(1);
  errorBox_->setChecked(record_->searchErrorBox);
  next_->setEditText(record_->prevPrefixText);
  previous_->setEditText(record_->nextPrefixText);
}

bool LogFindTab::save() {
  record_->nextPrefixText = previous_->getEditText();
  record_->prevPrefixText = next_->getEditText();
  // The second text is parsed only when the first one is good. A failure changes nothing but the
  // record, which is the dialog's copy, so the user can correct the text and press OK again.
  const bool parsed = LogViewSettings::parsePrefixes(record_->nextPrefixText, record_->nextPrefixes) &&
                      LogViewSettings::parsePrefixes(record_->prevPrefixText, record_->prevPrefixes);
  if (!parsed) {
    EMessage::erro(this, tt::InvalidPrefixListFormatMustBePrefix1PrefDots);
    return false;
  }
  record_->searchErrorBox = errorBox_->isChecked();
  return true;
}

LogSettings::LogSettings(QWidget* parent, LogViewSettings* target) : QDialog(parent), target_(target) {
  copy_ = *target_;
  // The pages fill their widgets in their constructors, so the copy has to be loaded before they
  // are made.
  copy_.load();
  setWindowModality(Qt::WindowModal);
  setWindowTitle(tt::LogSettings);
  if (const QPixmap* icon = Resource::getPixmap(img::kTbSettings)) setWindowIcon(QIcon(*icon));

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(8, 8, 8, 8);
  root->setSpacing(0);
  tabs_ = new QTabWidget(this);
  pro_ = new LogProTab(tabs_);
  vis_ = new LogVisTab(tabs_, &copy_);
  find_ = new LogFindTab(tabs_, &copy_);
  tabs_->addTab(pro_, tt::Processing);
  tabs_->addTab(vis_, tt::Visualisation);
  tabs_->addTab(find_, tt::SearchFiters);
  root->addWidget(tabs_, 1);
  auto* buttons = new EButtonPanel(this, EButtonPanel::OK | EButtonPanel::Cancel);
  connect(buttons, &EButtonPanel::ok, this, &LogSettings::accept);
  connect(buttons, &EButtonPanel::cancel, this, &LogSettings::reject);
  root->addWidget(buttons);
  root->addSpacing(8);
}

void LogSettings::accept() {
  // Created before pro_->save(), so that its changed flag covers what that call does; without a
  // change the daemon is not asked to write its file.
  ZOZIDUV::Client::TraceChanges_t trace;
  const bool daemonPage = pro_->isEnabled();
  if (daemonPage && !pro_->save()) return;
  if (vis_->isEnabled() && !vis_->save()) return;
  if (find_->isEnabled() && !find_->save()) return;
  // Stored before reloadWindowState below, because a viewer reloading its state reads the stored
  // settings again.
  copy_.save();
  *target_ = copy_;
  if (daemonPage && trace.changed && !ZOZIDUV::Client::writeToDisk()) EMessage::erro(this, tt::CannotSaveLogParameters);
  if (Application* app = Application::instance()) app->reloadWindowState(trayapp::kWindowLogViewer);
  QDialog::accept();
}
