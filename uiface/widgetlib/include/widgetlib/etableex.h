// Tables edited in place: each cell declares its kind (text, check box, drop-down list, text field, progress bar,
// number field) through the model, and the table's delegate makes the matching editor, fills it from the model and
// hands the result back through the model's setters.
#pragma once

#include <widgetlib/ecombo.h>
#include <widgetlib/eboxes.h>
#include <widgetlib/einputs.h>
#include <widgetlib/etable.h>
#include <widgetlib/export.h>

#include <QColor>
#include <QItemDelegate>
#include <QPixmap>

// The kinds of cell; a table is made with the or of the kinds it shows.
enum ECellType {
  CELL_TEXT = 1,
  CELL_CHECK_BOX = 2,
  CELL_COMBO_BOX = 4,
  CELL_EDIT_BOX = 8,
  CELL_PROGRESS = 16,
  CELL_SPIN_BOX = 32,
};

class WIDGETLIB_API ETableModelEx : public ETableModel {
public:
  // headers: one text per column, owned by the caller and outliving the model.
  ETableModelEx(int columnCount, const QString** headers);
  ~ETableModelEx() override;

  int getColumnCount() const override { return columns; }
  QString getHeader(int column) const override;

  virtual QPixmap* getImage(int row, int column) const;  // shown before the text; none by default
  virtual int getCellType(int row, int column) const = 0;
  virtual bool isCellEnabled(int row, int column) const;  // a disabled cell cannot be chosen or edited
  virtual void setCheckBox(int row, int column, bool on);
  virtual bool getCheckBox(int row, int column) const;
  virtual void fillComboBox(int row, int column, EComboBox* box);
  virtual void setComboBox(int row, int column, EComboBox* box);
  virtual void setEditBox(int row, int column, EEditBox* edit, const QString& text);
  virtual void fillSpinBox(int row, int column, ESpinBox* box);
  virtual void setSpinBox(int row, int column, ESpinBox* box, const QString& text);
  virtual int getProgress(int row, int column, QColor& color) const;  // percent; color: the bar's

  Qt::ItemFlags flags(const QModelIndex& index) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;

  void refreshCell(int row, int column);

private:
  int columns;
  const QString** headers;
};

class WIDGETLIB_API ETableEx : public ETable {
public:
  ETableEx(int cellTypeMask, QWidget* parent);
  ETableEx(int cellTypeMask, ETableModelEx* model, bool ownsModel, QWidget* parent);

protected:
  // A drop-down cell opens its editor as soon as it becomes current and closes it when left.
  void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;

private:
  void adjustForCellTypeMask(int cellTypeMask);
};

class WIDGETLIB_API ETableDelegateEx : public QItemDelegate {
public:
  explicit ETableDelegateEx(QObject* parent);

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  void setEditorData(QWidget* editor, const QModelIndex& index) const override;
  void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
  void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const override;
};

// The drop-down editor: a choice made with the mouse reaches the model at once.
class WIDGETLIB_API ETableComboBox : public EComboBox {
  Q_OBJECT

public:
  ETableComboBox(QAbstractItemDelegate* delegate, QWidget* parent);

protected:
  void keyPressEvent(QKeyEvent* event) override;

private slots:
  void onActivated(int index);

private:
  QAbstractItemDelegate* delegate;
  bool inKeyPress = false;
};

// The number editor: every change the user makes reaches the model at once.
class WIDGETLIB_API ETableSpinBox : public ESpinBox {
  Q_OBJECT

public:
  ETableSpinBox(QAbstractItemDelegate* delegate, QWidget* parent);

private slots:
  void onChanged();

private:
  QAbstractItemDelegate* delegate;
};
