// The rule editor of the monitor's list pages: beside the page's table, one group box of rules per row table, each
// rule a field, an operation and an etalon joined to the rules before it by "and" or "or". Apply compiles the
// checked rules into the monitor's validators and hands them to the page, which evaluates them against its rows.
#pragma once

#include <monitor/filtering_rules.h>
#include <monitor/mon_lang.h>

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QString>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

class ESplitter;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QToolButton;
class QVBoxLayout;

// An operation selector that layouts never squeeze below the width of its content.
class FixedComboBox : public QComboBox {
public:
  using QComboBox::QComboBox;
  QSize minimumSizeHint() const override { return sizeHint(); }
};

// One rule line of a group box.
struct RuleRow {
  bool isAnd = false;
  QToolButton* joinButton = nullptr;  // null on the first line
  QComboBox* fieldCombo = nullptr;
  FixedComboBox* operationCombo = nullptr;
  QComboBox* etalonCombo = nullptr;
  QCheckBox* enabledCheck = nullptr;
  QToolButton* deleteButton = nullptr;
  std::unique_ptr<QString> error;  // "field -> operation" when the last compile refused the etalon
};

// A compiled rule: how it joins the rules before it and its validator.
template <class Row>
using RuleEntry = MON::FilteringRule<Row>;

class ValidatorViewCtrl : public QGroupBox {
  Q_OBJECT

public:
  ValidatorViewCtrl(QWidget* parent, const QString& title);
  ~ValidatorViewCtrl() override;

  // Fills the line's field box.
  virtual void fillFields(RuleRow& row) = 0;
  // Fills the line's operation and etalon boxes for the chosen field.
  virtual void fillOperations(RuleRow& row) = 0;
  // Compiles the lines into the view's rule list.
  virtual void buildValidators() {}

  const std::vector<std::unique_ptr<RuleRow>>& ruleRows() const { return rows; }
  // Adds a line joined by `isAnd` (the first line is always "and").
  RuleRow& addRow(bool isAnd);

  int filteredCount = 0;

signals:
  void validatorChanged();

public slots:
  void appendRule();
  void currentFieldChanged(int idx);
  void currentOperationChanged(int idx);
  void enabledChenged(int state);
  void deleteClicked(bool checked);
  void unionOperClicked(bool checked);
  void enabledAllChanged(bool checked);
  void etalonValueChanged(const QString& text);

protected:
  // The etalon text of a line as UTF-8: the edit text of an editable box, else its current item's text.
  static std::string etalonText(const RuleRow& row);
  // Paints the etalon box normal (accepted) or red and sets the line's error text.
  static void markEtalon(RuleRow& row, bool accepted);

private:
  RuleRow* rowOf(QObject* sender) const;

  QGridLayout* grid = nullptr;
  std::vector<std::unique_ptr<RuleRow>> rows;
};

// A group box bound to the field registry V of one row table.
template <class V>
class t_ValidatorViewCtrl : public ValidatorViewCtrl {
public:
  using Row = typename V::container_t;

  t_ValidatorViewCtrl(QWidget* parent, const QString& title) : ValidatorViewCtrl(parent, title) {}

  void fillFields(RuleRow& row) override {
    for (const auto* field : validators.fields()) row.fieldCombo->addItem(QString::fromUtf8(field->fieldTitle()));
  }

  void fillOperations(RuleRow& row) override {
    const int field = row.fieldCombo->currentIndex();
    if (field < 0 || static_cast<size_t>(field) >= validators.fields().size()) return;
    const MON::OperationsSet set = validators.fields()[static_cast<size_t>(field)]->describeOperations();
    for (const MON::OperationDescr& op : set.operations)
      row.operationCombo->addItem(QString::fromStdString(op.description));
    row.etalonCombo->setEditable(set.values.empty());
    for (const MON::EtalonValueDescr& value : set.values)
      row.etalonCombo->addItem(QString::fromStdString(value.displayText));
  }

  void buildValidators() override {
    compiled.clear();
    if (isCheckable() && !isChecked()) return;
    for (const auto& line : ruleRows()) {
      RuleRow& row = *line;
      const int field = row.fieldCombo->currentIndex();
      const int operation = row.operationCombo->currentIndex();
      if (!row.enabledCheck->isChecked() || field < 0 || operation < 0) continue;
      if (static_cast<size_t>(field) >= validators.fields().size()) continue;
      auto validator =
          validators.fields()[static_cast<size_t>(field)]->createValidatorByIndex(static_cast<size_t>(operation));
      if (!validator) continue;
      const bool accepted = validator->setEtalon(etalonText(row));
      markEtalon(row, accepted);
      if (!accepted) continue;
      compiled.push_back({row.isAnd ? MON::kRuleAnd : MON::kRuleOr, std::move(validator)});
    }
  }

  const V validators;
  MON::ValidatorChain<Row> compiled;
};

class ValidatorSplitterCtrl : public QWidget {
  Q_OBJECT

public:
  explicit ValidatorSplitterCtrl(QWidget* parent);

  void setListWidget(QWidget* table);
  void addValidatorView(ValidatorViewCtrl* view);
  void updateFilteredCount();

  // Called when the editor pane is shown or hidden.
  virtual void onValidatorShown(bool shown) { (void)shown; }
  // Hands the compiled rule lists to the page's table.
  virtual void refilter() {}

  bool applied = false;

  // For the page and the tests.
  QPushButton* apply() const { return applyButton; }
  QLabel* status() const { return statusLabel; }
  QLabel* count() const { return countLabel; }
  QWidget* editor() const { return editorPane; }
  const std::vector<ValidatorViewCtrl*>& validatorViews() const { return views; }
  QPushButton* addButton(size_t view) const { return view < addButtons.size() ? addButtons[view] : nullptr; }

public slots:
  void showValidator(bool sh);
  void applyClicked(bool checked);
  void validatorChanged();

private:
  ESplitter* splitter = nullptr;
  QWidget* editorPane = nullptr;
  QVBoxLayout* editorLayout = nullptr;
  QHBoxLayout* buttonRow = nullptr;
  QPushButton* applyButton = nullptr;
  QLabel* statusLabel = nullptr;
  QLabel* countLabel = nullptr;
  std::vector<ValidatorViewCtrl*> views;
  std::vector<QPushButton*> addButtons;
};
