// The monitor window's property view: a tree of names and values filled by position and rewritten in place, with a
// right-click menu that copies the current cell, or the row as "name: value", to the clipboard.
#pragma once

#include <QTreeWidget>

class QMenu;

class DetailsViewCtrl : public QTreeWidget {
  Q_OBJECT

public:
  explicit DetailsViewCtrl(QWidget* parent);

  // The right-click menu; derived views append their own actions.
  QMenu* contextMenu() const { return menu; }

public slots:
  void OnCopyItemText();

protected:
  void mouseReleaseEvent(QMouseEvent* event) override;

private:
  QMenu* menu = nullptr;
};
