#include "log_pro_tab.h"

#include "catalogue.h"

#include <uilogic/client_groups.h>
#include <uilogic/variants.h>
#include <widgetlib/einputs.h>
#include <widgetlib/emessage.h>
#include <widgetlib/epair.h>

#include <QGroupBox>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace {

constexpr int kMaxSizeKb = 2097151;
constexpr int kMaxBackups = 1000;
constexpr int kFacilities = 8;
constexpr int kDebugLevel = 3;

void fill(EComboPair* pair, const ZOZIDUV::Variant* table) {
  pair->clear();
  for (const ZOZIDUV::Variant* v = table; v->text; ++v) pair->add(QString::fromUtf8(*v->text), v->value);
}

// The shown item's id into the parameter; an item that is not in the list (a stored value the page does not know)
// leaves the parameter as it is.
void takeId(const EComboPair* pair, ZOZIDUV::Client::EnumParam& param) {
  if (pair->getCurrentIndex() >= 0) param.value = pair->getCurrentId();
}

QVBoxLayout* column() {
  auto* layout = new QVBoxLayout;
  layout->setContentsMargins(8, 8, 8, 8);
  layout->setSpacing(0);
  layout->setAlignment(Qt::AlignTop);
  return layout;
}

}  // namespace

LogProTab::LogProTab(QWidget* parent) : QWidget(parent) {
  auto* root = new QHBoxLayout(this);
  root->setContentsMargins(8, 8, 8, 8);
  root->setSpacing(8);

  QVBoxLayout* left = column();
  language_ = new EComboPair(tt::LogLanguageColon, this);
  left->addWidget(language_, 0, Qt::AlignLeft);
  const auto levelGroup = [&](const QString& title, EComboPair*& levels, ECheckBox*& verbose) {
    auto* group = new QGroupBox(title, this);
    auto* layout = new QVBoxLayout(group);
    levels = new EComboPair(tt::LogLevelColon, group);
    layout->addWidget(levels, 0, Qt::AlignLeft);
    // Lined up with the combo: an empty label bound to the level's.
    auto* pair = new EPair(group);
    verbose = new ECheckBox(tt::ForceVerboseMode, pair);
    pair->setWidget(verbose, true);
    pair->bind(levels);
    layout->addWidget(pair, 0, Qt::AlignLeft);
    left->addWidget(group);
  };
  levelGroup(tt::ApplicationLevel, level_, verbose_);
  levelGroup(tt::KernelLevel, kernelLevel_, kernelVerbose_);
  root->addLayout(left);

  QVBoxLayout* right = column();
  fileLog_ = new QGroupBox(tt::LogToFile, this);
  fileLog_->setCheckable(true);
  auto* fileRow = new QHBoxLayout(fileLog_);
  size_ = new ESpinPair(tt::MaxFileSizeKBColon, 1, kMaxSizeKb, 1, fileLog_);
  backups_ = new ESpinPair(tt::NumberOfBackupsSp, 1, kMaxBackups, 1, fileLog_);
  fileRow->addWidget(size_, 0, Qt::AlignLeft | Qt::AlignTop);
  fileRow->addWidget(backups_, 0, Qt::AlignRight | Qt::AlignTop);
  right->addWidget(fileLog_);

  syslog_ = new QGroupBox(tt::LogToSyslog, this);
  syslog_->setCheckable(true);
  auto* syslogColumn = new QVBoxLayout(syslog_);
  auto* serverRow = new QHBoxLayout;
  server_ = new EEditPair(tt::SyslogServerSp, syslog_);
  protocol_ = new EComboPair(tt::Protocol, syslog_);
  serverRow->addWidget(server_, 1);
  serverRow->addWidget(protocol_);
  syslogColumn->addLayout(serverRow);
  encoding_ = new EComboPair(tt::EncodingSp, syslog_);
  syslogColumn->addWidget(encoding_, 0, Qt::AlignLeft);
  facility_ = new EComboPair(tt::FacilitySp, syslog_);
  syslogColumn->addWidget(facility_, 0, Qt::AlignLeft | Qt::AlignTop);
  singleLine_ = new ECheckBox(tt::RemoveNewLineSymbolsFromMessages, syslog_);
  syslogColumn->addWidget(singleLine_, 0, Qt::AlignLeft);
  server_->bind(encoding_);
  server_->bind(facility_);
  right->addWidget(syslog_);
  root->addLayout(right);

  fill(level_, ZOZIDUV::LOG_LEVEL_VARIANTS);
  fill(kernelLevel_, ZOZIDUV::LOG_LEVEL_VARIANTS);
  fill(language_, ZOZIDUV::LOG_LANGUAGE_VARIANTS);
  fill(protocol_, ZOZIDUV::SYSLOG_PROTO_VARIANTS);
  fill(encoding_, ZOZIDUV::ENCODINGS_VARIANTS);
  facility_->clear();
  for (int i = 0; i < kFacilities; ++i) facility_->add(QStringLiteral("local%1").arg(i), i);

  level_->setSlotForUserChangeSelection(this, SLOT(setLogLevel(int)));
  kernelLevel_->setSlotForUserChangeSelection(this, SLOT(setLogLevel(int)));
  connect(verbose_, &QAbstractButton::clicked, this, &LogProTab::verboseModeCheckClicked);
  connect(kernelVerbose_, &QAbstractButton::clicked, this, &LogProTab::verboseModeKernelCheckClicked);

  if (!load()) setEnabled(false);
}

bool LogProTab::load() {
  ZOZIDUV::Client::LOG log;
  if (!log.load()) {
    EMessage::erro(this, tt::CannotLoadLogParameters);
    return false;
  }
  language_->setCurrentId(log.LANGUAGE.value);
  level_->setCurrentId(log.LOG_LEVEL.value);
  verbose_->setChecked(log.VERBOSE_MODE_ON.value);
  level_->setEnabled(!log.VERBOSE_MODE_ON.value);
  kernelLevel_->setCurrentId(log.LOG_LEVEL_KERNEL.value);
  kernelVerbose_->setChecked(log.VERBOSE_MODE_ON_KERNEL.value);
  kernelLevel_->setEnabled(!log.VERBOSE_MODE_ON_KERNEL.value);
  fileLog_->setChecked(log.FILELOG_ON.value);
  size_->setValue(static_cast<int>(log.MAX_LOG_SIZE.value >> 10));
  backups_->setValue(static_cast<int>(log.BACKUP_DEPTH.value));
  syslog_->setChecked(log.SYSLOG_ON.value);
  server_->setEditText(QString::fromUtf8(log.DESTINATION.value.c_str()));
  protocol_->setCurrentId(log.SYSLOG_PROTO.value);
  encoding_->setCurrentId(log.ENCODING_TO.value);
  facility_->setCurrentIndex(log.FACILITY.value < kFacilities ? static_cast<int>(log.FACILITY.value) : -1);
  singleLine_->setChecked(log.SYSLOG_SINGLELINE.value);
  return true;
}

bool LogProTab::save() {
  ZOZIDUV::Client::LOG log;
  // What the page does not show keeps the daemon's values; a failed read shows up as the save's failure.
  (void)log.load();
  takeId(language_, log.LANGUAGE);
  takeId(level_, log.LOG_LEVEL);
  log.VERBOSE_MODE_ON.value = verbose_->isChecked();
  takeId(kernelLevel_, log.LOG_LEVEL_KERNEL);
  log.VERBOSE_MODE_ON_KERNEL.value = kernelVerbose_->isChecked();
  log.FILELOG_ON.value = fileLog_->isChecked();
  log.MAX_LOG_SIZE.value = static_cast<unsigned int>(size_->getValue()) << 10;
  log.BACKUP_DEPTH.value = static_cast<unsigned int>(backups_->getValue());
  log.SYSLOG_ON.value = syslog_->isChecked();
  log.DESTINATION.value = server_->getEditText().toStdString();
  takeId(protocol_, log.SYSLOG_PROTO);
  takeId(encoding_, log.ENCODING_TO);
  if (facility_->getCurrentIndex() >= 0) log.FACILITY.value = static_cast<unsigned int>(facility_->getCurrentIndex());
  log.SYSLOG_SINGLELINE.value = singleLine_->isChecked();
  if (!log.save()) {
    EMessage::erro(this, tt::CannotSaveLogParameters);
    return false;
  }
  return true;
}

void LogProTab::updateLogControls() {}

void LogProTab::setLogLevel(int index) {
  if (index >= 0 && index < level_->count() && level_->getId(index) == kDebugLevel)
    EMessage::info(this, tt::DebugModeCanGenerateLargeNumberOfMessage);
}

void LogProTab::verboseModeCheckClicked() { verboseClicked(verbose_, level_); }

void LogProTab::verboseModeKernelCheckClicked() { verboseClicked(kernelVerbose_, kernelLevel_); }

void LogProTab::verboseClicked(ECheckBox* box, EComboPair* levels) {
  if (box->isChecked()) EMessage::info(this, tt::DebugModeCanGenerateLargeNumberOfMessage);
  levels->setEnabled(!box->isChecked());
}
