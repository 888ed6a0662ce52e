// The tree view every list of the monitor window is built on: many top-level rows inserted in one step, a current
// position that survives a refresh, one highlighted cell painted in a colour of its own, cell-text tooltips, column
// widths for the settings, and the quick search, a popup at the view's bottom-left corner that finds the next row
// containing what the user types.
#pragma once

#include <QByteArray>
#include <QColor>
#include <QDialog>
#include <QList>
#include <QPixmap>
#include <QStyledItemDelegate>
#include <QTreeWidget>

#include <cstdint>
#include <string_view>
#include <vector>

class ExtListViewItem;
class QLineEdit;
class QuickSearchDialog;

class ExtListView : public QTreeWidget {
  friend class ExtListViewItem;
  friend class ExtListViewItemDelegate;
  friend class QuickSearchDialog;

public:
  ExtListView(QWidget* parent, int columns, bool cellTips, int tipColumn);
  ~ExtListView() override;

  // Highlights `column` of `item` (-1: the whole row) in `colour`, scrolling it to the middle and making it current;
  // a null item clears the highlight.
  virtual void setHighlight(QTreeWidgetItem* item, int column, const QColor& colour);
  // Highlights `item` in the column titled `title` in yellow; the whole row when no header has that title.
  void highlightByHeader(QTreeWidgetItem* item, const char* title);

  // While a batch is open, items made for the view wait in it; endBatch puts them at the top level in one step.
  void beginBatch();
  void endBatch(bool expand);
  bool batchOpen() const { return batch != nullptr; }

  // Clears the current item (signals blocked) and puts it back afterwards, around a refresh.
  void saveCurrent();
  void restoreCurrent();

  QList<int> columnWidths() const;
  // Widths in header order; below 16 they become 16, stretched sections keep theirs.
  void setColumnWidths(const QList<int>& widths);
  void setColumnHeader(int column, std::string_view title, int width);
  void setSortable(bool sortable);
  void setFlat(bool flat);
  void setAllHidden(bool hidden);

  QTreeWidgetItem* topItem() const;
  // The shown items from the top of the viewport down, with at most `childLimit` children of a collapsed item.
  void visibleItems(std::vector<QTreeWidgetItem*>& out, uint64_t childLimit) const;
  bool isHighlighted(const QModelIndex& index) const;
  QTreeWidgetItem* highlightedItem() const { return highlighted; }
  int highlightedColumn() const { return highlightColumn; }
  QuickSearchDialog* quickSearch() const { return searchDialog; }

  // The next (previous) shown row from `start`, moved by `skip`, that matches `text`, wrapping around once.
  QTreeWidgetItem* findNext(QTreeWidgetItem* start, int skip, const QString& text);
  QTreeWidgetItem* findPrevious(QTreeWidgetItem* start, int skip, const QString& text);

  // Whether a cell's text contains the search text: any letter case, Ё and ё read as Е.
  static bool cellContains(const QString& cell, const QString& text);

  // A resource image; a shared 25 by 25 gray square for -1 or an unknown index.
  static const QPixmap& pixmap(int index);

  void keyboardSearch(const QString& search) override;

protected:
  bool viewportEvent(QEvent* event) override;
  void drawRow(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
  // The rows of the search, in pre-order, hidden rows (and rows under hidden rows) left out.
  std::vector<QTreeWidgetItem*> shownItems() const;
  bool itemMatches(QTreeWidgetItem* item, const QString& text, const QByteArray& utf8);
  void forget(QTreeWidgetItem* item);
  // Gives the rows of the subtree of `item` the hidden state they were given before the view held them.
  static void applyKeptHidden(QTreeWidgetItem* item);

  int tipColumn;
  bool cellTips;
  bool flat = false;
  std::vector<ExtListViewItem*>* batch = nullptr;
  QuickSearchDialog* searchDialog = nullptr;
  QTreeWidgetItem* savedItem = nullptr;
  int savedColumn = 0;
  QTreeWidgetItem* highlighted = nullptr;
  int highlightColumn = -1;
  QColor highlightColour = Qt::yellow;
};

class ExtListViewItem : public QTreeWidgetItem {
  friend class ExtListView;

public:
  ExtListViewItem(QTreeWidgetItem* parent, int type = UserType);
  ExtListViewItem(ExtListView* view, int type = UserType);
  ~ExtListViewItem() override;

  void attachTo(QTreeWidgetItem* parent, int index);
  void attachToView(ExtListView* view);
  void moveToTopLevel();
  bool detach();

  // Qt keeps a row's hidden state in its view and drops it for a row not yet in one (waiting in a batch, or under
  // such a row): the state is kept here too and applied when the batch is inserted.
  void setHidden(bool hide);

  using QTreeWidgetItem::setText;
  void setText(int column, std::string_view text);
  void setTextColour(const QColor& colour);
  void setBackground(const QColor& colour);
  bool isFullyVisible(int column) const;

  // Whether the row contains the search text; the base looks through the shown columns (any case) and highlights
  // the first that does. `utf8` is the same text for rows that compare bytes.
  virtual bool matches(const QString& text, const QByteArray& utf8);
  // Called for every row endBatch inserts.
  virtual void onInserted() {}

  ExtListView* listView() const { return view; }
  const QColor& textColour() const { return colour; }

protected:
  ExtListView* view = nullptr;
  // The hidden state last set.
  bool hiddenCache = false;

private:
  QColor colour = Qt::black;
};

class ExtListViewItemDelegate : public QStyledItemDelegate {
public:
  explicit ExtListViewItemDelegate(ExtListView* owner) : QStyledItemDelegate(owner), view(owner) {}
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
  ExtListView* view;
};

class QPixmapColored : public QPixmap {
public:
  QPixmapColored(int width, int height, const QColor& colour) : QPixmap(width, height) { fill(colour); }
};

class QuickSearchDialog : public QDialog {
  Q_OBJECT

public:
  explicit QuickSearchDialog(ExtListView* view);
  ~QuickSearchDialog() override;

  // What typing `text` into the view does, for callers that open the search themselves.
  void showSearch(const QString& text);
  QLineEdit* editor() const { return edit; }

public slots:
  void onEditText(const QString& text);
  void nextSearchUp();
  void nextSearchDown();

protected:
  void keyPressEvent(QKeyEvent* event) override;
  void hideEvent(QHideEvent* event) override;

private:
  ExtListView* view;
  QString lastMatch;
  QLineEdit* edit = nullptr;
};
