// Editable tables: the model's cell kinds in Qt's item flags and check states, the table's row height for its
// editors, and the delegate's editors and progress bars.
#include <widgetlib/etableex.h>

#include <QHeaderView>
#include <QKeyEvent>
#include <QPainter>

#include <algorithm>

namespace {

// Subclasses of the table model answer per cell for its kind, and this code turns those answers
// into Qt's flags, check states and decorations. The delegate looks up the kind again at each
// stage: it creates the matching editor, loads the cell's text, places the editor over the cell
// and hands the result to the model's setter, followed by a refresh. The table sizes its rows from
// a mask of the kinds it will show and keeps a combo box open on the current cell. A model of
// another class, or an invalid index, counts as kind 0 here.
int cellTypeOf(const QModelIndex& index) {
  const auto* model = qobject_cast<const QAbstractItemModel*>(index.model());
  const auto* ex = dynamic_cast<const ETableModelEx*>(model);
  return ex && index.isValid() ? ex->getCellType(index.row(), index.column()) : 0;
}

// An index gives out its model as const, but filling an editor and storing its result need a
// mutable one, hence the cast. A model of another class gives null, which callers must check.
ETableModelEx* modelExOf(const QModelIndex& index) {
  return dynamic_cast<ETableModelEx*>(const_cast<QAbstractItemModel*>(index.model()));
}

}  // namespace

// The header array is kept by pointer and read again on each getHeader call, so the array and its
// strings must outlive the model. A negative column count becomes 0.
ETableModelEx::ETableModelEx(int columnCount, const QString** headerTexts)
    : columns(std::max(columnCount, 0)), headers(headerTexts) {}

ETableModelEx::~ETableModelEx() = default;

QString ETableModelEx::getHeader(int column) const {
  if (!headers || column < 0 || column >= columns || !headers[column]) return {};
  return *headers[column];
}

// These defaults let a model implement only the calls for the kinds it shows: no image, enabled,
// unchecked, 0 percent, and setters that drop their input.
QPixmap* ETableModelEx::getImage(int, int) const { return nullptr; }
bool ETableModelEx::isCellEnabled(int, int) const { return true; }
void ETableModelEx::setCheckBox(int, int, bool) {}
bool ETableModelEx::getCheckBox(int, int) const { return false; }
void ETableModelEx::fillComboBox(int, int, EComboBox*) {}
void ETableModelEx::setComboBox(int, int, EComboBox*) {}
void ETableModelEx::setEditBox(int, int, EEditBox*, const QString&) {}
void ETableModelEx::fillSpinBox(int, int, ESpinBox*) {}
void ETableModelEx::setSpinBox(int, int, ESpinBox*, const QString&) {}
int ETableModelEx::getProgress(int, int, QColor&) const { return 0; }

// The kind decides what the user may do. A check box is toggled in place, so it becomes checkable
// but not editable, while the three editor kinds become editable. A disabled cell loses both the
// enabled and the editable flag, so no editor opens on it.
Qt::ItemFlags ETableModelEx::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;  // the root of a table is no item
  Qt::ItemFlags result = QAbstractTableModel::flags(index);
  const int type = getCellType(index.row(), index.column());
  if (type == CELL_CHECK_BOX) result |= Qt::ItemIsUserCheckable;
  if (type & (CELL_COMBO_BOX | CELL_EDIT_BOX | CELL_SPIN_BOX)) result |= Qt::ItemIsEditable;
  if (!isCellEnabled(index.row(), index.column())) result &= ~(Qt::ItemIsEnabled | Qt::ItemIsEditable);
  return result;
}

QVariant ETableModelEx::data(const QModelIndex& index, int role) const {
  if (role == Qt::CheckStateRole) {
    // The row is compared with the current row count before the model is asked, so an index from
    // before the table shrank gets an empty answer. An empty variant, unlike Unchecked, makes the
    // view draw no check box at all.
    if (!index.isValid() || index.row() >= getRowCount() ||
        getCellType(index.row(), index.column()) != CELL_CHECK_BOX) {
      return {};
    }
    return getCheckBox(index.row(), index.column()) ? Qt::Checked : Qt::Unchecked;
  }
  if (role == Qt::DecorationRole && index.isValid() && index.row() < getRowCount()) {
    const QPixmap* image = getImage(index.row(), index.column());
    return image ? QVariant(*image) : QVariant();
  }
  return ETableModel::data(index, role);
}

bool ETableModelEx::setData(const QModelIndex& index, const QVariant& value, int role) {
  // Just check state changes on check box cells are taken here. Results from the other editors
  // reach the model through ETableDelegateEx::setModelData and its setters.
  if (role != Qt::CheckStateRole || !index.isValid() || index.row() >= getRowCount() ||
      getCellType(index.row(), index.column()) != CELL_CHECK_BOX) {
    return false;
  }
  // A partially checked value counts as unchecked, because it is not equal to Qt::Checked.
  setCheckBox(index.row(), index.column(), value.toInt() == Qt::Checked);
  emit dataChanged(index, index);
  return true;
}

void ETableModelEx::refreshCell(int row, int column) { afterUpdate(row, column, row, column); }

ETableEx::ETableEx(int cellTypeMask, QWidget* parent) : ETable(parent) {
  adjustForCellTypeMask(cellTypeMask);
  // A view does not take ownership of its item delegate; having the table as parent is what
  // deletes it.
  setItemDelegate(new ETableDelegateEx(this));
}

ETableEx::ETableEx(int cellTypeMask, ETableModelEx* model, bool owns, QWidget* parent) : ETable(model, owns, parent) {
  adjustForCellTypeMask(cellTypeMask);
  setItemDelegate(new ETableDelegateEx(this));
}

// The row height is the tallest size hint among the editors named in the mask, measured on
// temporary widgets. A height of -1 means that no editor asked for one.
void ETableEx::adjustForCellTypeMask(int mask) {
  int height = -1;
  if (mask & CELL_COMBO_BOX) height = std::max(height, EComboBox().sizeHint().height());
  if (mask & CELL_EDIT_BOX) height = std::max(height, EEditBox().sizeHint().height());
  if (mask & CELL_SPIN_BOX) height = std::max(height, ESpinBox().sizeHint().height());
  // Progress bars need at least 20 pixels. A mask with progress alone gives 20, progress with an
  // edit box of 24 gives 24, and a mask with none of these kinds leaves the header's default.
  if ((mask & CELL_PROGRESS) && height < 20) {
    verticalHeader()->setDefaultSectionSize(20);
  } else if (height >= 1) {
    verticalHeader()->setDefaultSectionSize(height);
  }
}

// A combo box stays open as long as its cell is current, without an edit trigger. The old cell's
// editor is closed before the new one opens, so moving between two combo cells leaves one box
// open.
void ETableEx::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
  if (previous.isValid() && cellTypeOf(previous) == CELL_COMBO_BOX) closePersistentEditor(previous);
  if (current.isValid() && cellTypeOf(current) == CELL_COMBO_BOX) openPersistentEditor(current);
  ETable::currentChanged(current, previous);
}

ETableDelegateEx::ETableDelegateEx(QObject* parent) : QItemDelegate(parent) {}

QWidget* ETableDelegateEx::createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                                        const QModelIndex& index) const {
  ETableModelEx* model = modelExOf(index);
  const int type = cellTypeOf(index);
  if (model && type == CELL_COMBO_BOX) {
    auto* box = new ETableComboBox(const_cast<ETableDelegateEx*>(this), parent);
    box->setFrame(false);
    box->setSizeAdjustPolicy(QComboBox::AdjustToContentsOnFirstShow);
    // The list must be filled here, because the view calls setEditorData right after creating the
    // editor, and that searches the items for the cell's text.
    model->fillComboBox(index.row(), index.column(), box);
    return box;
  }
  if (model && type == CELL_SPIN_BOX) {
    auto* box = new ETableSpinBox(const_cast<ETableDelegateEx*>(this), parent);
    model->fillSpinBox(index.row(), index.column(), box);
    return box;
  }
  if (model && type == CELL_EDIT_BOX) {
    // The model's setter receives the library's edit box, so the text field is one.
    auto* edit = new EEditBox(parent);
    edit->setFrame(false);
    return edit;
  }
  // Plain text cells and models of another class get Qt's standard editor.
  return QItemDelegate::createEditor(parent, option, index);
}

void ETableDelegateEx::setEditorData(QWidget* editor, const QModelIndex& index) const {
  const int type = cellTypeOf(index);
  const QString text = index.data(Qt::EditRole).toString();
  if (type == CELL_COMBO_BOX) {
    auto* box = static_cast<EComboBox*>(editor);
    // The first item with exactly the cell's text wins: with items A, B, B and text B the index is
    // 1. If none matches, an editable box shows the text as typed, and a fixed list is set to -1,
    // which selects nothing.
    int found = -1;
    for (int i = 0; i < box->count() && found < 0; ++i) {
      if (box->itemText(i) == text) found = i;
    }
    if (found < 0 && box->isEditable()) {
      box->setEditText(text);
    } else {
      box->setCurrentIndex(found);
    }
    return;
  }
  if (type == CELL_SPIN_BOX) {
    bool ok = false;
    // Text that is not a whole decimal number, such as "12x" or an empty cell, starts the spin box
    // at 0.
    const int value = text.toInt(&ok, 10);
    static_cast<ESpinBox*>(editor)->setValue(ok ? value : 0);  // the setter reports no user change
    return;
  }
  QItemDelegate::setEditorData(editor, index);
}

void ETableDelegateEx::setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const {
  ETableModelEx* ex = dynamic_cast<ETableModelEx*>(model);
  if (!ex || !index.isValid()) return;
  const int row = index.row();
  const int column = index.column();
  switch (cellTypeOf(index)) {
    case CELL_COMBO_BOX: {
      auto* box = static_cast<EComboBox*>(editor);
      // ETableModelEx::setData refuses the edit role, so this call has an effect just for a model
      // that overrides it. The box itself goes to setComboBox in either case.
      model->setData(index, box->currentText(), Qt::EditRole);
      ex->setComboBox(row, column, box);
      break;
    }
    case CELL_EDIT_BOX: {
      auto* edit = qobject_cast<EEditBox*>(editor);
      if (edit) ex->setEditBox(row, column, edit, edit->text());
      break;
    }
    case CELL_SPIN_BOX: {
      auto* box = static_cast<ESpinBox*>(editor);
      ex->setSpinBox(row, column, box, QString::number(box->value(), 10));
      break;
    }
    default:
      break;
  }
  // The refresh runs for every kind, so the cell shows what the model now holds, even if its
  // setter changed or refused the input.
  ex->refreshCell(row, column);
}

void ETableDelegateEx::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                            const QModelIndex& index) const {
  if (cellTypeOf(index) == CELL_TEXT) {
    QItemDelegate::updateEditorGeometry(editor, option, index);
    return;
  }
  // Qt's own placement covers the text area beside an icon or check mark; the library's editors
  // take the whole cell.
  editor->setGeometry(option.rect);
}

void ETableDelegateEx::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  ETableModelEx* model = modelExOf(index);
  if (!model || cellTypeOf(index) != CELL_PROGRESS) {
    QItemDelegate::paint(painter, option, index);
    return;
  }
  const QRect cell = option.rect;
  const int x1 = cell.left();
  const int y1 = cell.top();
  // QRect's right() is left() + width - 1, so w is one less than the cell's width. drawRect with a
  // thin pen covers one pixel more than the width it is given, which keeps the bar inside the
  // cell.
  const int w = cell.right() - cell.left();
  const int h = cell.bottom() - cell.top();
  QColor color;
  const int percent = std::clamp(model->getProgress(index.row(), index.column(), color), 0, 100);
  if (w < 1 || h < 1) return;
  // The division rounds down: w = 50 at 33 percent fills 16. The white part then starts at x1 + 16
  // with width 33, sharing the border column of the filled part.
  const int filled = w * percent / 100;
  painter->save();
  // The model may set the colour through getProgress; left invalid, it becomes black. The border
  // halves each channel, so 200, 100, 0 gets 100, 50, 0.
  const QColor solid = color.isValid() ? color : QColor(Qt::black);
  painter->setPen(QColor(solid.red() / 2, solid.green() / 2, solid.blue() / 2, 255));
  painter->setBrush(QBrush(solid, Qt::SolidPattern));
  painter->drawRect(x1, y1, filled, h);
  if (filled < w) {
    painter->setBrush(QBrush(Qt::white, Qt::SolidPattern));
    painter->drawRect(x1 + filled, y1, w - 1 - filled, h);
  }
  // The label is drawn twice in rectangles of equal size, white one pixel down and right and black
  // on top, so it stays readable on both the bar and the white part.
  const QString label = QString::number(percent) + QLatin1Char('%');
  painter->setPen(Qt::white);
  painter->drawText(QRect(QPoint(x1 + 1, y1 + 1), QPoint(x1 + w - 1, y1 + h - 1)), Qt::AlignCenter, label);
  painter->setPen(Qt::black);
  painter->drawText(QRect(QPoint(x1, y1), QPoint(x1 + w - 2, y1 + h - 2)), Qt::AlignCenter, label);
  painter->restore();
}

ETableComboBox::ETableComboBox(QAbstractItemDelegate* owner, QWidget* parent) : EComboBox(parent), delegate(owner) {
  // Qt emits activated for a user's choice and not for setCurrentIndex, so loading the cell's
  // value in setEditorData does not commit it back.
  connect(this, SIGNAL(activated(int)), this, SLOT(onActivated(int)));
}

// activated is emitted while the key is being handled, so the flag must span the whole call. It
// keeps onActivated from committing at each arrow key; a choice with the mouse commits at once.
// Keys taken by processSearch do not reach QComboBox.
void ETableComboBox::keyPressEvent(QKeyEvent* event) {
  inKeyPress = true;
  if (isEditable() || !processSearch(event)) QComboBox::keyPressEvent(event);
  inKeyPress = false;
}

void ETableComboBox::onActivated(int) {
  if (!inKeyPress) emit delegate->commitData(this);
}

ETableSpinBox::ETableSpinBox(QAbstractItemDelegate* owner, QWidget* parent) : ESpinBox(parent), delegate(owner) {
  connect(this, SIGNAL(userChanged()), this, SLOT(onChanged()));
}

// Each change by the user goes straight to setModelData, without waiting for the editor to close.
void ETableSpinBox::onChanged() { emit delegate->commitData(this); }
