// Box layouts with the library's spacings and margins, group boxes, radio groups with integer ids, and tag tables.
#pragma once

#include <widgetlib/export.h>

#include <QBoxLayout>
#include <QButtonGroup>
#include <QGroupBox>
#include <QRadioButton>
#include <QString>

class WIDGETLIB_API EBoxLayout : public QBoxLayout {
  Q_OBJECT

public:
  EBoxLayout(Direction direction, QWidget* parent, int spacing, int margin);
  EBoxLayout(Direction direction, QWidget* parent, int spacing, int left, int top, int right, int bottom);
  // Deletes every item, nested layouts (emptied first) and widgets alike.
  void clear();
};

class WIDGETLIB_API EHBoxLayout : public EBoxLayout {
  Q_OBJECT

public:
  explicit EHBoxLayout(QWidget* parent = nullptr, int spacing = 8, int margin = 0);
  EHBoxLayout(QWidget* parent, int spacing, int left, int top, int right, int bottom);
};

class WIDGETLIB_API EVBoxLayout : public EBoxLayout {
  Q_OBJECT

public:
  explicit EVBoxLayout(QWidget* parent = nullptr, int spacing = 8, int margin = 0);
  EVBoxLayout(QWidget* parent, int spacing, int left, int top, int right, int bottom);
};

// A window's top-level layouts.
class WIDGETLIB_API EHRootBoxLayout : public EBoxLayout {
  Q_OBJECT

public:
  explicit EHRootBoxLayout(QWidget* parent = nullptr, int spacing = 8, int margin = 8);
};

class WIDGETLIB_API EVRootBoxLayout : public EBoxLayout {
  Q_OBJECT

public:
  explicit EVRootBoxLayout(QWidget* parent = nullptr, int spacing = 8, int margin = 8);
};

// Inside group boxes: less room at the top, where the title stands.
class WIDGETLIB_API EHGroupBoxLayout : public EBoxLayout {
  Q_OBJECT

public:
  explicit EHGroupBoxLayout(QWidget* parent = nullptr);
};

class WIDGETLIB_API EVGroupBoxLayout : public EBoxLayout {
  Q_OBJECT

public:
  explicit EVGroupBoxLayout(QWidget* parent = nullptr);
};

class WIDGETLIB_API EGroupBox : public QGroupBox {
  Q_OBJECT

public:
  // A null layout gives the box an EVGroupBoxLayout.
  EGroupBox(const QString& title, QBoxLayout* layout = nullptr, QWidget* parent = nullptr);
  void addLayout(QLayout* layout, int stretch = 0);
  void addWidget(QWidget* widget, int stretch = 0, Qt::Alignment alignment = Qt::Alignment());
  void addSpacing(int size);
  void addStretch(int stretch = 0);

protected:
  QBoxLayout* box;
};

// A row of constant (value, text) pairs, ended by a tag whose text is null.
struct WIDGETLIB_API ETag {
  int value;
  const QString* text;

  static const QString empty;

  // Lookups run from this tag to the end mark.
  const ETag* find(const QString& wanted) const;
  const ETag* find(int wanted) const;
  int getValue(const QString& wanted, int defaultValue) const;
  const QString& getText(int wanted, const QString& defaultText) const;
};

class WIDGETLIB_API ERadioGroup : public EGroupBox {
  Q_OBJECT

public:
  ERadioGroup(const QString& title, QBoxLayout* layout = nullptr, QWidget* parent = nullptr);
  QRadioButton* addButton(const QString& text, int id);
  void addButton(QRadioButton* button, int id);
  void addButtons(const ETag* table);
  // -1 when no button is checked.
  int getId() const;
  // False (and nothing changes) when no button has the id.
  bool setId(int id);
  void setEnabled(int id, bool on);
  QRadioButton* getButton(int id) const;
  QButtonGroup* getGroup() const { return group; }
  // The user's clicks: buttonClicked(int).
  void setSlotForUserToggle(QObject* receiver, const char* slot);

private:
  QButtonGroup* group;
};
