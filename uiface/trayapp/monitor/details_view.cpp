#include "details_view.h"

#include <monitor/mon_lang.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QMenu>
#include <QMouseEvent>

namespace {

constexpr int kNameWidth = 180;
constexpr int kValueWidth = 20;
constexpr int kMinColumnWidth = 16;

}  // namespace

DetailsViewCtrl::DetailsViewCtrl(QWidget* parent) : QTreeWidget(parent) {
  setColumnCount(2);
  // Narrow columns stay possible: a stored width is never taken below this.
  header()->setMinimumSectionSize(kMinColumnWidth);
  setAlternatingRowColors(true);
  setSortingEnabled(false);
  header()->setSectionsMovable(false);
  header()->setSortIndicatorShown(false);
  setAutoScroll(false);
  const QString name = QString::fromUtf8(mon_lang_str("Name", "Параметр"));
  const QString value = QString::fromUtf8(mon_lang_str("Value", "Значение"));
  QTreeWidgetItem* head = headerItem();
  head->setText(0, name);
  head->setToolTip(0, name);
  head->setText(1, value);
  head->setToolTip(1, value);
  setColumnWidth(0, kNameWidth);
  setColumnWidth(1, kValueWidth);

  menu = new QMenu(this);
  QAction* copy = menu->addAction(QString::fromUtf8(mon_lang_str("Copy", "Копировать")));
  copy->setShortcut(QKeySequence(QStringLiteral("Ctrl+C")));
  connect(copy, &QAction::triggered, this, &DetailsViewCtrl::OnCopyItemText);
}

void DetailsViewCtrl::OnCopyItemText() {
  QTreeWidgetItem* item = currentItem();
  if (!item) return;
  const int column = currentColumn();
  QString text;
  if (column != 0 && column >= 0 && !item->text(column).isEmpty())
    text = item->text(column);
  else
    text = item->text(0) + QStringLiteral(": ") + item->text(1);
  QApplication::clipboard()->setText(text, QClipboard::Clipboard);
}

void DetailsViewCtrl::mouseReleaseEvent(QMouseEvent* event) {
  QTreeWidget::mouseReleaseEvent(event);
  if (event->button() != Qt::RightButton || !viewport()->rect().contains(event->pos())) return;
  QTreeWidgetItem* item = itemAt(event->pos());
  if (!item) return;
  setCurrentItem(item, columnAt(event->pos().x()));
  menu->exec(event->globalPos());
}
