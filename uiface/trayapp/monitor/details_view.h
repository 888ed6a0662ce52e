// The monitor window's property view: a tree of names and values filled by position and rewritten in place, with a
// right-click menu that copies the current cell, or the row as "name: value", to the clipboard.
#pragma once

#include "ext_list_view.h"

#include <QByteArray>

#include <cstdint>
#include <string_view>
#include <vector>

class QMenu;

// A section of the property view, taken by its index on every refresh.
class ParentPropertyItem : public ExtListViewItem {
public:
  static constexpr int kType = QTreeWidgetItem::UserType + 1;
  explicit ParentPropertyItem(ExtListView* owner);
  explicit ParentPropertyItem(QTreeWidgetItem* parent);

  // Row operations since the group was last taken.
  uint32_t rows = 0;

private:
  void init();
};

// One name and value of a section.
class ChildPropertyItem : public ExtListViewItem {
public:
  static constexpr int kType = QTreeWidgetItem::UserType + 2;
  explicit ChildPropertyItem(QTreeWidgetItem* parent);
};

class DetailsViewCtrl : public ExtListView {
  Q_OBJECT

public:
  explicit DetailsViewCtrl(QWidget* parent);

  // The right-click menu; derived views append their own actions.
  QMenu* contextMenu() const { return menu; }

  // The group at `index` under `parent` (top level when null), created when missing (with any missing groups
  // before it, hidden until they are taken) and moved under `parent` when it is elsewhere. Resets its row counter
  // and sets its texts; a non-empty value also sets the tooltips.
  ParentPropertyItem* groupItem(QTreeWidgetItem* parent, uint32_t index, std::string_view title,
                                std::string_view value);
  // Row `row` of `group`, reused when it exists. An empty value hides the row and keeps its texts.
  void setRow(ParentPropertyItem* group, uint32_t row, const char* name, std::string_view value);
  void setRow(ParentPropertyItem* group, uint32_t row, const char* name, const char* tipTitle, std::string_view value);
  // As setRow, and a non-empty rate goes to the Speed column (an empty one leaves it as it was).
  void setRateRow(ParentPropertyItem* group, uint32_t row, const char* name, std::string_view value,
                  std::string_view rate);
  void setRateRow(ParentPropertyItem* group, uint32_t row, const char* name, const char* tipTitle,
                  std::string_view value, std::string_view rate);
  // Destroys the rows past the last one set (nested groups stay); hides a group left without children. Returns the
  // group's parent item.
  QTreeWidgetItem* finishGroup(ParentPropertyItem* group);
  // Keeps the first `count` groups and destroys the others.
  void truncateGroups(uint32_t count);
  // Makes current the first shown row named `name` whose value contains `text` (any case); false when none does.
  bool selectRow(const char* name, const QString& text);
  void saveExpanded(std::vector<uint32_t>& state) const;
  void restoreExpanded(const std::vector<uint32_t>& state);

  size_t groupCount() const { return groups.size(); }

public slots:
  void OnCollapseItem(QTreeWidgetItem* item);
  void OnItemClicked(QTreeWidgetItem* item, int column);
  void OnItemDoubleClicked(QTreeWidgetItem* item, int column);
  void OnCopyItemText();

protected:
  void mouseReleaseEvent(QMouseEvent* event) override;

private:
  bool isGroup(const QTreeWidgetItem* item) const;
  void setRowImpl(ParentPropertyItem* group, uint32_t row, const char* name, const char* tipTitle,
                  std::string_view value, const std::string_view* rate);

  QMenu* menu = nullptr;
  std::vector<ParentPropertyItem*> groups;
};
