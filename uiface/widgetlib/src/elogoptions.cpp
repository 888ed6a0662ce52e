// The log options panel.
#include <widgetlib/einputs.h>
#include <widgetlib/elayouts.h>
#include <widgetlib/elogoptions.h>
#include <widgetlib/epair.h>
#include <widgetlib/texts.h>

#include <algorithm>
#include <limits>

namespace {

// Shows log settings in a panel and writes them back to the caller's structures. The constructor
// copies options and level into the inputs, binding the rows so that their labels share one size,
// and accept copies the inputs back. Rows that were not asked for are not created, and accept
// leaves the packet and time limit options alone when theirs are absent. Both options and a given
// level must therefore stay alive until accept has run.
constexpr int kMaxHours = 999999;
constexpr int kMaxSizeKB = 1048576;

// Keeps a large stored value from wrapping to a negative int: 3000000000 becomes 2147483647, which
// the spin box then cuts to its own maximum.
int clampToInt(int64_t value) {
  return int(std::clamp<int64_t>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

}  // namespace

ELogOptionsPanel::ELogOptionsPanel(QWidget* parent, bool noTimeLimit, bool withPackets, TLogOptions* opts, int* lvl,
                                   const char* path, FillLevels fill)
    : QWidget(parent), options(opts), level(lvl) {
  auto* root = new EVBoxLayout(this, 8, 0);
  if (level) {
    levelPair = new EComboPair(wltext::text(wltext::LogLevel), this);
    // The items must be filled in before the current id is set, or there would be nothing to
    // select.
    if (fill) fill(levelPair);
    (void)levelPair->setCurrentId(*level);  // no item with the id: nothing is chosen
    root->addWidget(levelPair);
  }
  if (withPackets) {
    packetsBox = new ECheckBox(wltext::text(wltext::LogPackets), this);
    packetsBox->setChecked(options->logPackets);
    root->addWidget(packetsBox);
  }
  keepBox = new ECheckBox(wltext::text(wltext::RenameOnClearLog), this);
  keepBox->setChecked(options->renameOnClear);
  root->addWidget(keepBox);
  keepTimePair = new ESpinPair(wltext::text(wltext::KeepTimeHours), 1, kMaxHours, 1, this);
  keepTimePair->setValue(clampToInt(options->keepTime));
  keepTimePair->setEnabled(options->renameOnClear);
  root->addWidget(keepTimePair);
  if (levelPair) keepTimePair->bind(levelPair);
  sizePair = new ESpinPair(wltext::text(wltext::SizeLimitKB), 1, kMaxSizeKB, 1, this);
  // The option is in bytes and the box in whole kilobytes: 1536 shows as 1 and is stored by accept
  // as 1024. A limit under 1024 gives 0, which the box raises to 1.
  sizePair->setValue(clampToInt(options->sizeLimit / 1024));
  sizePair->bind(keepTimePair);
  root->addWidget(sizePair);
  if (!noTimeLimit) {
    timePair = new ESpinPair(wltext::text(wltext::TimeLimitHours), 1, kMaxHours, 1, this);
    timePair->setValue(clampToInt(options->timeLimit));
    timePair->bind(keepTimePair);
    root->addWidget(timePair);
  }
  pathPair = new EEditPair(wltext::text(wltext::LogFilePath), this);
  pathPair->setEditText(QString::fromUtf8(path ? path : ""));
  pathPair->getWidget()->setReadOnly(true);
  pathPair->bind(keepTimePair);
  root->addWidget(pathPair);
  // clicked reports user action only, which is why the enabled state was also set by hand above.
  connect(keepBox, &QCheckBox::clicked, this, &ELogOptionsPanel::keepToggled);
}

void ELogOptionsPanel::keepToggled(bool on) { keepTimePair->setEnabled(on); }

void ELogOptionsPanel::accept() {
  options->renameOnClear = keepBox->isChecked();
  if (packetsBox) options->logPackets = packetsBox->isChecked();
  options->sizeLimit = int64_t(sizePair->getValue()) * 1024;
  if (timePair) options->timeLimit = uint32_t(timePair->getValue());
  // The keep time is stored even while its row is disabled, so the number survives switching the
  // option off.
  options->keepTime = uint32_t(keepTimePair->getValue());
  if (level) *level = levelPair ? levelPair->getCurrentId() : -1;
}
