/*
 * Edits filter rules as lines of widgets and turns them into filters only when Apply is pressed.
 * An edit in a line ends in the view's validatorChanged signal, which the splitter answers with a
 * blue notice, compiling nothing. Apply has the views compile their lines, calls refilter() and
 * then reads the error texts that the compile left in the lines. Slots that need their line find
 * it by the signal's sender, so they do nothing when called directly. Lines are filled through
 * virtual methods, so addRow() needs a fully built derived view.
 */
#include "validator_view.h"

#include <widgetlib/esplitter.h>

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {

constexpr int kMargin = 5;
constexpr int kButtonSpacing = 10;

QString monText(const char* english, const char* russian) { return QString::fromUtf8(mon_lang_str(english, russian)); }

QString joinText(bool isAnd) { return isAnd ? monText("and", "и") : monText("or", "или"); }

// The background of a plain line edit, taken once.
QColor normalBackground() {
  // The probe is a widget, so the first call must come after the application object exists. The
  // colour is kept for the whole run and doesn't follow a later theme change.
  static const QColor colour = [] {
    QLineEdit probe;
    return probe.palette().color(probe.backgroundRole());
  }();
  return colour;
}

void paintBackground(QWidget* widget, const QColor& colour) {
  if (!widget) return;
  QPalette palette = widget->palette();
  // All three groups get the colour, so a red mark stays when the window loses focus or the line
  // is switched off.
  for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
    palette.setColor(group, widget->backgroundRole(), colour);
  widget->setPalette(palette);
}

QToolButton* textButton(QWidget* parent, const QString& text) {
  auto* button = new QToolButton(parent);
  button->setToolButtonStyle(Qt::ToolButtonTextOnly);
  button->setAutoRaise(true);
  button->setText(text);
  return button;
}

}  // namespace

ValidatorViewCtrl::ValidatorViewCtrl(QWidget* parent, const QString& title) : QGroupBox(title, parent) {
  auto* inner = new QWidget;
  auto* innerLayout = new QVBoxLayout(inner);
  innerLayout->setContentsMargins(0, 0, 0, 0);
  grid = new QGridLayout;
  grid->setColumnStretch(4, 1);
  innerLayout->addLayout(grid, 1);
  innerLayout->addStretch(1);
  auto* scroll = new QScrollArea;
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setWidget(inner);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
  layout->addWidget(scroll, 1);
  // clicked comes from the user's own toggling, so setCheckable() or setChecked() in code doesn't
  // reach enabledAllChanged().
  connect(this, &QGroupBox::clicked, this, &ValidatorViewCtrl::enabledAllChanged);
  adjustSize();
}

ValidatorViewCtrl::~ValidatorViewCtrl() = default;

RuleRow& ValidatorViewCtrl::addRow(bool isAnd) {
  // The grid's row count doesn't shrink when widgets are taken out, so a new line lands below all
  // earlier ones and its grid row can differ from its place in rows.
  const int r = grid->rowCount();
  auto line = std::make_unique<RuleRow>();
  RuleRow& row = *line;
  row.enabledCheck = new QCheckBox(this);
  row.enabledCheck->setChecked(true);
  grid->addWidget(row.enabledCheck, r, 0);
  // The first line has nothing before it to join, so it gets no button and counts as "and"
  // whatever the caller passed.
  if (!rows.empty()) {
    row.isAnd = isAnd;
    row.joinButton = textButton(this, joinText(isAnd));
    grid->addWidget(row.joinButton, r, 1);
  } else {
    row.isAnd = true;
  }
  row.fieldCombo = new QComboBox(this);
  row.fieldCombo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  row.operationCombo = new FixedComboBox(this);
  row.operationCombo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  row.etalonCombo = new QComboBox(this);
  row.deleteButton = textButton(this, monText("del", "удалить"));
  grid->addWidget(row.fieldCombo, r, 2);
  grid->addWidget(row.operationCombo, r, 3);
  grid->addWidget(row.etalonCombo, r, 4);
  grid->addWidget(row.deleteButton, r, 5);
  row.error = std::make_unique<QString>();
  // The vector holds pointers, so the reference stays valid when it grows: only the pointers move.
  rows.push_back(std::move(line));
  // Filling comes before the connections below, so the first items picked in the boxes raise no
  // validatorChanged. The operations depend on the field already chosen, hence this order.
  fillFields(row);
  fillOperations(row);

  if (row.joinButton) connect(row.joinButton, &QToolButton::clicked, this, &ValidatorViewCtrl::unionOperClicked);
  connect(row.fieldCombo, qOverload<int>(&QComboBox::currentIndexChanged), this,
          &ValidatorViewCtrl::currentFieldChanged);
  connect(row.operationCombo, qOverload<int>(&QComboBox::currentIndexChanged), this,
          &ValidatorViewCtrl::currentOperationChanged);
  connect(row.enabledCheck, &QCheckBox::stateChanged, this, &ValidatorViewCtrl::enabledChenged);
  connect(row.deleteButton, &QToolButton::clicked, this, &ValidatorViewCtrl::deleteClicked);
  connect(row.etalonCombo, &QComboBox::editTextChanged, this, &ValidatorViewCtrl::etalonValueChanged);
  connect(row.etalonCombo, &QComboBox::currentTextChanged, this, &ValidatorViewCtrl::etalonValueChanged);
  return row;
}

void ValidatorViewCtrl::appendRule() {
  addRow(false);
  emit validatorChanged();
}

RuleRow* ValidatorViewCtrl::rowOf(QObject* from) const {
  if (!from) return nullptr;
  for (const auto& row : rows) {
    // The etalon box is left out because its slot needs no line. The sender is not null at this
    // point, so the null join button of the first line can't match.
    if (from == row->joinButton || from == row->fieldCombo || from == row->operationCombo ||
        from == row->enabledCheck || from == row->deleteButton)
      return row.get();
  }
  return nullptr;
}

void ValidatorViewCtrl::currentFieldChanged(int) {
  RuleRow* row = rowOf(sender());
  if (!row) return;
  // fillOperations() appends, so the old entries must go first. Emptying and refilling the
  // operation box moves its index, so currentOperationChanged() may report before this slot does.
  row->operationCombo->clear();
  row->etalonCombo->clear();
  fillOperations(*row);
  int widest = 0;
  // The operation boxes share the widest hint so that the column stays even: hints of 80, 120 and
  // 100 give 120 for all. Hints ignore the minimum set here, so the width can shrink again after
  // another choice.
  for (const auto& r : rows) widest = std::max(widest, r->operationCombo->sizeHint().width());
  for (const auto& r : rows) r->operationCombo->setMinimumWidth(widest);
  emit validatorChanged();
}

void ValidatorViewCtrl::currentOperationChanged(int) {
  if (!rowOf(sender())) return;
  emit validatorChanged();
}

void ValidatorViewCtrl::etalonValueChanged(const QString&) { emit validatorChanged(); }

void ValidatorViewCtrl::enabledChenged(int state) {
  RuleRow* row = rowOf(sender());
  if (!row) return;
  const bool on = state == Qt::Checked;
  // The delete button and the check box are left alone, so a switched-off line can still be
  // removed or switched on again.
  if (row->joinButton) row->joinButton->setEnabled(on);
  row->fieldCombo->setEnabled(on);
  row->operationCombo->setEnabled(on);
  row->etalonCombo->setEnabled(on);
  emit validatorChanged();
}

void ValidatorViewCtrl::unionOperClicked(bool) {
  RuleRow* row = rowOf(sender());
  if (!row) return;
  row->isAnd = !row->isAnd;
  if (row->joinButton) row->joinButton->setText(joinText(row->isAnd));
  emit validatorChanged();
}

void ValidatorViewCtrl::deleteClicked(bool) {
  RuleRow* row = rowOf(sender());
  if (!row) return;
  const auto it = std::find_if(rows.begin(), rows.end(), [row](const auto& r) { return r.get() == row; });
  // Taking the record out before erase() keeps its widget pointers readable for the loop below;
  // erasing alone would free it.
  std::unique_ptr<RuleRow> gone = std::move(*it);
  rows.erase(it);
  // The line that moves up to first place loses its join button. Clearing the pointer stops later
  // slots from touching the widget once it's deleted.
  if (!rows.empty() && rows.front()->joinButton) {
    rows.front()->joinButton->deleteLater();
    rows.front()->joinButton = nullptr;
  }
  // The sender itself is among the widgets going: they leave once its signal is done.
  for (QWidget* widget : std::initializer_list<QWidget*>{gone->joinButton, gone->fieldCombo, gone->operationCombo,
                                                         gone->etalonCombo, gone->enabledCheck, gone->deleteButton}) {
    if (!widget) continue;
    // deleteLater() waits for the event loop, so hiding makes the line vanish at once.
    widget->hide();
    grid->removeWidget(widget);
    widget->deleteLater();
  }
  emit validatorChanged();
}

void ValidatorViewCtrl::enabledAllChanged(bool checked) {
  // The first layout item is the scroll area holding the lines; hiding it shrinks an unchecked
  // group to its title, and the splitter then takes its stretch away.
  if (QLayoutItem* first = layout()->itemAt(0))
    if (QWidget* area = first->widget()) area->setVisible(checked);
  emit validatorChanged();
}

std::string ValidatorViewCtrl::etalonText(const RuleRow& row) {
  const QString text =
      row.etalonCombo->isEditable() ? row.etalonCombo->lineEdit()->text() : row.etalonCombo->currentText();
  return text.toStdString();
}

void ValidatorViewCtrl::markEtalon(RuleRow& row, bool accepted) {
  const QColor colour = accepted ? normalBackground() : QColor(Qt::red);
  paintBackground(row.etalonCombo, colour);
  if (row.etalonCombo->isEditable()) paintBackground(row.etalonCombo->lineEdit(), colour);
  if (accepted)
    row.error->clear();
  else
    *row.error = row.fieldCombo->currentText() + QStringLiteral(" -> ") + row.operationCombo->currentText();
}

ValidatorSplitterCtrl::ValidatorSplitterCtrl(QWidget* parent) : QWidget(parent) {
  splitter = new ESplitter(this);
  splitter->setOpaqueResize(false);
  editorPane = new QWidget(splitter);
  editorLayout = new QVBoxLayout(editorPane);
  editorLayout->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
  statusLabel = new QLabel(editorPane);
  statusLabel->setWordWrap(true);
  editorLayout->addWidget(statusLabel);
  buttonRow = new QHBoxLayout;
  applyButton = new QPushButton(monText("Apply", "Применить"), editorPane);
  countLabel = new QLabel(editorPane);
  buttonRow->addSpacing(kButtonSpacing);
  buttonRow->addWidget(applyButton);
  buttonRow->addSpacing(kButtonSpacing);
  buttonRow->addWidget(countLabel);
  buttonRow->addStretch(1);
  editorLayout->addLayout(buttonRow);
  splitter->addWidget(editorPane);
  splitter->setCollapsible(0, false);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(splitter);
  connect(applyButton, &QPushButton::clicked, this, &ValidatorSplitterCtrl::applyClicked);
}

void ValidatorSplitterCtrl::setListWidget(QWidget* table) {
  splitter->insertWidget(1, table);
  splitter->setCollapsible(1, false);
  splitter->setStretchFactor(1, 1);
}

void ValidatorSplitterCtrl::addValidatorView(ValidatorViewCtrl* view) {
  const QString title = view->title();
  auto* add = new QPushButton(monText("Add rule", "Добавить правило") + QStringLiteral(" ") + title, editorPane);
  // Add buttons go to the front of the row in the order of the views: with one view present the
  // new button takes index 1, before the spacing and Apply.
  buttonRow->insertWidget(static_cast<int>(views.size()), add);
  connect(add, &QPushButton::clicked, view, &ValidatorViewCtrl::appendRule);
  if (!views.empty()) {
    views.front()->setCheckable(true);
    view->setCheckable(true);
  }
  views.push_back(view);
  addButtons.push_back(add);
  view->setParent(editorPane);
  // The last two layout items are the status label and the button row. With only these two the
  // first view goes to index 0, the second to 1, so views stay above them in order.
  editorLayout->insertWidget(editorLayout->count() - 2, view, 1);
  connect(view, &ValidatorViewCtrl::validatorChanged, this, &ValidatorSplitterCtrl::validatorChanged);
  connect(view, &QGroupBox::toggled, add, &QPushButton::setEnabled);
}

void ValidatorSplitterCtrl::updateFilteredCount() {
  QString text = monText("Filtered items count ", "Количество отфильтрованных элементов ");
  for (const ValidatorViewCtrl* view : views)
    text += QStringLiteral("%1: %2 ").arg(view->title()).arg(view->filteredCount);
  countLabel->setText(text);
  countLabel->setToolTip(text);
}

void ValidatorSplitterCtrl::showValidator(bool sh) {
  if (!sh) {
    applied = false;
    countLabel->clear();
  }
  // Asked relative to this widget, so the answer is right even while the page itself isn't on
  // screen. It must be read before setVisible() changes it.
  const bool was = editorPane->isVisibleTo(this);
  editorPane->setVisible(sh);
  if (was != sh) onValidatorShown(sh);
}

void ValidatorSplitterCtrl::applyClicked(bool) {
  applied = true;
  // All views compile before refilter(), which hands over the finished lists. A refused etalon
  // only leaves its own rule out; the others still filter.
  for (ValidatorViewCtrl* view : views) view->buildValidators();
  refilter();
  const auto paint = [this](const QColor& colour) {
    QPalette palette = statusLabel->palette();
    palette.setColor(QPalette::WindowText, colour);
    statusLabel->setPalette(palette);
  };
  statusLabel->clear();
  statusLabel->setToolTip(QString());
  paint(Qt::black);
  for (const ValidatorViewCtrl* view : views) {
    for (const auto& row : view->ruleRows()) {
      // An unchecked line is skipped by the compile and may still hold an error from an earlier
      // Apply, so it's ignored here. Only the first bad rule is named; other refused ones just
      // stay red.
      if (!row->enabledCheck->isChecked() || row->error->isEmpty()) continue;
      const QString text =
          monText("Bad etalon value for rule: %1 -> %2", "Неверное значение эталона для правила: %1 -> %2")
              .arg(view->title(), *row->error);
      paint(Qt::red);
      statusLabel->setText(text);
      statusLabel->setToolTip(text);
      return;
    }
  }
}

void ValidatorSplitterCtrl::validatorChanged() {
  // Called directly, with no view as sender, the slot just sets the notice. A switched-off view
  // gets stretch 0 and leaves its room to the others.
  if (auto* view = qobject_cast<ValidatorViewCtrl*>(sender()))
    editorLayout->setStretchFactor(view, !view->isCheckable() || view->isChecked() ? 1 : 0);
  QPalette palette = statusLabel->palette();
  palette.setColor(QPalette::WindowText, Qt::blue);
  statusLabel->setPalette(palette);
  const QString text = monText("Some filtering rules were changed. Press '%1' for refiltering",
                               "Некоторые правила фильтрации были изменены. Нажмите '%1' для перефильтрации")
                           .arg(applyButton->text());
  statusLabel->setText(text);
  statusLabel->setToolTip(text);
}
