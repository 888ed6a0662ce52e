// The record lists of the front end: an abstract table model that asks its owner for cells and is told of changes by
// paired before and after calls, and the table view with current-row helpers, search, preferred sizes, saved header
// state and receiver slots connected by name.
#pragma once

#include <widgetlib/export.h>

#include <QAbstractTableModel>
#include <QFont>
#include <QList>
#include <QModelIndex>
#include <QPair>
#include <QSize>
#include <QString>
#include <QTableView>

class QKeyEvent;
class QSettings;

class WIDGETLIB_API ETableModel : public QAbstractTableModel {
public:
  ETableModel();
  ~ETableModel() override;

  virtual int getRowCount() const = 0;
  virtual int getColumnCount() const = 0;
  virtual QString getCell(int row, int column) const = 0;
  virtual QString getHeader(int column) const = 0;
  virtual QString getCellToolTip(int row, int column) const;  // the cell's text

  // A flat table: a valid parent has no rows or columns.
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  // The application's default font resolved once to a concrete font; every cell reports it.
  static QFont fontRole();

  // The owner's announcements around its own changes of the data; each "before" is followed by its "after".
  void beforeInsert(int first, int count);
  void afterInsert();
  void beforeRemove(int first, int count);
  void beforeRemoveRange(int first, int end);  // end is exclusive
  void afterRemove();
  void afterRemoveRange();
  void beforeSort();
  void afterSort();
  void beforeChanges();
  void afterChanges();
  // Changed cells; a rectangle outside the table (such as every cell of an empty table) announces nothing.
  void afterUpdate(int row1, int column1, int row2, int column2);
  void afterUpdateRows(int row1, int row2);
  void afterUpdateRow(int row);
  void afterUpdateAll();
};

class WIDGETLIB_API ETable : public QTableView {
public:
  explicit ETable(QWidget* parent = nullptr);
  ETable(ETableModel* model, bool ownsModel, QWidget* parent);
  ~ETable() override;
  ETable(const ETable&) = delete;
  ETable& operator=(const ETable&) = delete;

  // An owned model is deleted when the table goes or another model replaces it.
  void setModel(ETableModel* model, bool ownsModel);
  ETableModel* getModel() const { return tableModel; }
  int rowCount() const;
  int columnCount() const;

  // The model's announcements, made through the view.
  void afterUpdate(int row1, int column1, int row2, int column2);
  void afterUpdateRows(int row1, int row2);
  void afterUpdateRow(int row);
  void afterUpdateAll();
  void beforeSort();
  void afterSort();
  void beforeRemove(int first, int count);
  void beforeRemoveRange(int first, int end);
  void afterRemove();
  void afterRemoveRange();
  void beforeInsert(int first, int count);
  void afterInsert();
  void beforeChanges();
  void afterChanges();

  QModelIndex index(int column, int row) const;  // the column comes first
  int currentRow() const;                        // -1 when nothing is current
  int currentColumn() const;
  void setCurrentRow(int row);
  void setActiveRow(int row);
  bool isRowSelected(int row) const;
  bool hasSelected() const;
  int selectedCount() const;
  // Column 0 of the selected rows: order > 0 by ascending row, < 0 descending, 0 as the selection gives them.
  QList<QModelIndex> selectedRows(int order) const;
  // Runs of consecutive selected rows as (first, last), from the bottom of the table upward.
  QList<QPair<int, int>> selectedRanges() const;
  void setMultiSelect();
  QString getText(int row, int column) const;
  // Searches cell by cell from the current cell (or from the start) in the direction of step (1 or -1) and makes
  // the cell found current; false, with nothing changed, when no cell matches.
  bool find(QString text, Qt::CaseSensitivity cs, bool wholeWord, bool allColumns, int step, bool fromStart);

  using QTableView::setColumnWidth;
  int getColumnWidth(int column) const;
  void setWideColumn(int column, bool wide);
  void showColumn(int column, bool show);
  using QTableView::showColumn;
  void setRowHeight(int height);
  int getFullRowHeight() const;

  // The preferred size that sizeHint reports: from the columns (at most 1000 wide), from a row count, or from the
  // contents (at most 20 rows).
  void adjustSizeHint();
  void setHeightInRows(int rows);
  void adjustSizeHintToContent();
  QSize sizeHint() const override { return preferredSize; }

  void updateScrollers();
  void scroll(int delta);
  using QTableView::scroll;
  bool isOnHome() const;
  bool isOnEnd() const;
  void toHome();
  void toEnd();

  // The horizontal header's state under key in the settings' current group; an absent key changes nothing.
  void saveState(QSettings& settings, const char* key);
  void loadState(QSettings& settings, const char* key);

  // slot as SLOT() writes it; a second connection of the same slot is not made.
  void setSlotForDoubleClick(QObject* receiver, const char* slot);
  void setSlotForChangeCurrent(QObject* receiver, const char* slot);  // after the model is set
  void setSlotForChangeSelection(QObject* receiver, const char* slot);
  void setSlotForContextMenu(QObject* receiver, const char* slot);

protected:
  // Tab and Backtab move the focus out of the table instead of to the next cell.
  void keyPressEvent(QKeyEvent* event) override;

private:
  void setUp();
  void moveToRow(int row, bool toEnd);

  ETableModel* tableModel = nullptr;
  bool ownsModel = false;
  QSize preferredSize{1, 1};
};
