// The windows' splitter: pane sizes kept in the settings and remembered while hidden; shaded handles.
#pragma once

#include <widgetlib/export.h>

#include <QList>
#include <QSplitter>
#include <QSplitterHandle>

class QSettings;

class WIDGETLIB_API ESplitter : public QSplitter {
  Q_OBJECT

public:
  explicit ESplitter(QWidget* parent = nullptr);
  ESplitter(Qt::Orientation orientation, QWidget* parent);

  using QSplitter::saveState;
  // The pane sizes as an "Item" array under key in the settings' current group; the sizes shown last when hidden,
  // nothing when there are none.
  void saveState(QSettings& settings, const char* key);
  // Applies a stored array of at least 2 sizes.
  void loadState(QSettings& settings, const char* key);

  void setVisible(bool visible) override;

protected:
  QSplitterHandle* createHandle() override;
  void childEvent(QChildEvent* event) override;

private:
  QList<int> hiddenSizes;  // taken when last hidden
};

// A handle drawn as a small raised bar whatever the style.
class WIDGETLIB_API ESplitterHandle : public QSplitterHandle {
public:
  ESplitterHandle(Qt::Orientation orientation, QSplitter* parent);

protected:
  void paintEvent(QPaintEvent* event) override;
};
