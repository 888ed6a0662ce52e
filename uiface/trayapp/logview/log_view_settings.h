// The log viewer's own look and behaviour, per user in "widgetlib.ini": per-level fonts and colours, grid,
// alternating rows, tab width, the search failure box and the prefixes that link the lines of one IKE session to
// its previous and next session. LogVisTab is the settings dialog's page that edits the look.
#pragma once

#include <QByteArray>
#include <QColor>
#include <QFont>
#include <QList>
#include <QString>
#include <QWidget>

class ECheckBox;
class ESpinPair;

// The look of one kind of log line. An invalid colour is not set (no background is painted).
struct LogViewStyle {
  LogViewStyle() = default;
  LogViewStyle(const QColor& text, const QColor& background)
      : textColor(text), defaultTextColor(text), bkColor(background), defaultBkColor(background) {}

  QFont font;
  QColor textColor;
  QColor defaultTextColor;
  QColor bkColor;
  QColor defaultBkColor;
};

struct LogViewSettings {
  LogViewSettings();

  // Reads every stored value (group "LogVis" and the style groups); absent keys keep the defaults (a style's
  // fields their current values). The prefix lists are rebuilt from their texts; a text that does not parse leaves
  // the items before the fault.
  void load();
  void save() const;

  // The text form of a prefix list: items in double quotes, separated by commas, blanks around them skipped; an
  // empty item and a trailing comma are accepted. False for anything else; the list holds the items read so far.
  static bool parsePrefixes(const QString& text, QList<QByteArray>& list);
  // The prefix texts when none is stored: "Rekey of" and "Resumption of" name the previous session, "Successor:"
  // the next.
  static QString defaultPrevPrefixText() { return QStringLiteral("\"Rekey of\",\"Resumption of\""); }
  static QString defaultNextPrefixText() { return QStringLiteral("\"Successor:\""); }

  bool drawGrid = false;
  bool alternateBackground = false;
  bool searchErrorBox = true;
  int tabSize = -1;
  QList<QByteArray> prevPrefixes;
  QString prevPrefixText;
  QList<QByteArray> nextPrefixes;
  QString nextPrefixText;
  LogViewStyle info;
  LogViewStyle warn;
  LogViewStyle error;
  LogViewStyle notice;
  LogViewStyle text;
  LogViewStyle search;
  LogViewStyle focus;
};

// The first session ID that follows one of the prefixes in the line: after a prefix, bytes up to 0x20 are skipped
// and the run of hexadecimal digits after them is the ID. Prefixes are tried in list order, each at every place it
// occurs. False (id untouched) when no prefix is followed by a digit.
bool findSessionId(const QList<QByteArray>& list, const QByteArray& line, QByteArray& id);

// A preview of one style: its label drawn centred in its font and colours.
class LogVisDemo : public QWidget {
  Q_OBJECT
public:
  LogVisDemo(LogViewStyle* style, const char* label);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

public slots:
  void textColorChange();
  void bkColorChange();
  void fontChange();
  void reset();

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  LogViewStyle* style_;
  QString label_;
};

// The "Visualisation" page of the log settings dialog; it edits the dialog's copy of the settings.
class LogVisTab : public QWidget {
  Q_OBJECT
public:
  LogVisTab(QWidget* parent, LogViewSettings* record);
  // Copies the check boxes and the tab width into the record; always true.
  bool save();

  ECheckBox* gridBox() const { return drawGrid_; }
  ECheckBox* alternateBox() const { return alternate_; }
  ESpinPair* tabSizePair() const { return tabSize_; }
  LogVisDemo* demo(int index) const { return demos_[index]; }  // info, warn, error, notice, text, search, focus

private:
  ECheckBox* drawGrid_;
  ECheckBox* alternate_;
  ESpinPair* tabSize_;
  LogViewSettings* record_;
  LogVisDemo* demos_[7];
};
