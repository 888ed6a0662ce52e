// Windows and widgets that keep their state in a group of "widgetlib.ini", and the state-keeping main window.
#pragma once

#include <widgetlib/export.h>

#include <QMainWindow>
#include <QSettings>
#include <QString>

class QCloseEvent;
class QMenu;

// A subclass that overrides the virtual forms brings the others back with "using EState::saveState;" (and loadState).
class WIDGETLIB_API EState {
public:
  explicit EState(const char* id);
  virtual ~EState();
  EState(const EState&) = default;
  EState& operator=(const EState&) = default;

  const QString& getId() const { return id; }

  // Open "widgetlib.ini" on the state id's group and hand it to the virtual forms.
  void saveState();
  void loadState();
  virtual void saveState(QSettings& settings) = 0;
  virtual void loadState(QSettings& settings) = 0;

  // "Size", "Pos" and "Geometry" of the widget.
  static void saveLayout(QSettings& settings, QWidget* widget);
  // The saved geometry, else the saved size and position, else centred.
  static void loadLayout(QSettings& settings, QWidget* widget);

private:
  QString id;
};

class WIDGETLIB_API EStateWindow : public QMainWindow, public EState {
  Q_OBJECT

public:
  // icon and icon2: image numbers for the window icon, negative for none. Deleted when closed.
  EStateWindow(QWidget* parent, const char* stateId, const QString& title, int icon, int icon2,
               Qt::WindowFlags flags = Qt::WindowFlags());

  using EState::loadState;
  using EState::saveState;

  virtual int getWindowType() = 0;
  virtual void saveLayout(QSettings& settings);
  virtual void loadLayout(QSettings& settings);

  QMenu* createPopupMenu() override;
  void saveState(QSettings& settings) override;
  void loadState(QSettings& settings) override;

signals:
  void stateWindowClosed(EStateWindow* window);
  void sizeHintChanged();

protected:
  void closeEvent(QCloseEvent* event) override;
};
