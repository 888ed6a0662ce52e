// Splitter state in the settings and the shaded handle.
#include <widgetlib/esettings.h>
#include <widgetlib/esplitter.h>

#include <QLinearGradient>
#include <QPaintEvent>
#include <QPainter>

// A splitter that stores its pane sizes as a list in the settings and draws its handles with a
// light-to-dark gradient. It remembers the sizes when it is hidden, so that saving afterwards
// still has them.
ESplitter::ESplitter(QWidget* parent) : QSplitter(parent) {}

ESplitter::ESplitter(Qt::Orientation orientation, QWidget* parent) : QSplitter(orientation, parent) {}

void ESplitter::saveState(QSettings& settings, const char* key) {
  // A splitter not visible now writes the sizes kept by setVisible; if there are none, the stored
  // list stays untouched.
  const QList<int> current = isVisible() ? sizes() : hiddenSizes;
  if (!current.isEmpty()) ESettings::setList(key, current, settings);
}

void ESplitter::loadState(QSettings& settings, const char* key) {
  QList<int> stored;
  ESettings::getList(key, stored, settings);
  // Fewer than two sizes describe no split, so the current layout stays.
  if (stored.size() >= 2) setSizes(stored);
}

void ESplitter::setVisible(bool visible) {
  // Must run before the base call, while the panes still have their shown sizes.
  if (!visible && isVisible()) hiddenSizes = sizes();
  QSplitter::setVisible(visible);
}

QSplitterHandle* ESplitter::createHandle() { return new ESplitterHandle(orientation(), this); }

void ESplitter::childEvent(QChildEvent* event) { QSplitter::childEvent(event); }

ESplitterHandle::ESplitterHandle(Qt::Orientation orientation, QSplitter* parent)
    : QSplitterHandle(orientation, parent) {}

void ESplitterHandle::paintEvent(QPaintEvent* event) {
  // Panes side by side have an upright handle, shaded from left to right; stacked panes, from top to bottom.
  const QRect area = rect();
  QLinearGradient gradient = orientation() == Qt::Horizontal
                                 ? QLinearGradient(area.left(), area.height() / 2, area.right(), area.height() / 2)
                                 : QLinearGradient(area.width() / 2, area.top(), area.width() / 2, area.bottom());
  gradient.setColorAt(0, palette().color(QPalette::Light));
  gradient.setColorAt(1, palette().color(QPalette::Dark));
  QPainter painter(this);
  painter.fillRect(event->rect(), gradient);
}
