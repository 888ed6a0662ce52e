// A read-only table that stores its cells itself, for short lists of names and values.
#pragma once

#include <widgetlib/etable.h>
#include <widgetlib/export.h>

#include <basecore/vectors.h>

#include <QPixmap>
#include <QString>

class WIDGETLIB_API ETableWidgetModel : public ETableModel {
public:
  struct Cell {
    QString text;
    QString toolTip;            // the text when empty
    QPixmap* pixmap = nullptr;  // not owned
    void* data = nullptr;       // the caller's, never read here
  };

  // headers: one text per column, owned by the caller; a column without one has no title.
  ETableWidgetModel(int columnCount, const QString** headers);
  ~ETableWidgetModel() override;

  int getRowCount() const override;
  int getColumnCount() const override { return columns; }
  QString getCell(int row, int column) const override { return cell(row, column).text; }
  QString getHeader(int column) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  // By the column's texts in UTF-16 code units; the rows move whole.
  void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

  // These announce nothing: callers fill a table before it is shown, or announce their changes themselves.
  int addRow();
  void addRows(int count);
  void removeRow(int row);
  void removeAll();
  Cell& cell(int row, int column) { return *cells[row * columns + column]; }
  const Cell& cell(int row, int column) const { return *cells[row * columns + column]; }
  Cell& cell(const QModelIndex& index) { return cell(index.row(), index.column()); }
  const Cell& cell(const QModelIndex& index) const { return cell(index.row(), index.column()); }

  ObjectVector<Cell> cells;  // row by row

private:
  const QString** headers;
  int columns;
};

class WIDGETLIB_API ETableWidget : public ETable {
public:
  // Without header texts the columns 0 and 1 are "Parameter" and "Value" and further ones have no title.
  ETableWidget(QWidget* parent, unsigned columnCount, const QString** headers);

  // A new, empty model with another column set.
  void resetModel(unsigned columnCount, const QString** headers);
  int addRow();
  void addRows(int count);
  void removeRow(int row);
  void removeAll();
  ETableWidgetModel::Cell& getCell(int row, int column);
  const ETableWidgetModel::Cell& getCell(int row, int column) const;
  void setCell(int row, int column, const QString& text, QPixmap* pixmap, void* data);

private:
  ETableWidgetModel* widgetModel() const { return static_cast<ETableWidgetModel*>(getModel()); }
  void shapeColumns();
};
