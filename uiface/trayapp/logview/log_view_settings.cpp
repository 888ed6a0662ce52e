/*
 * Loads, stores and edits the viewer's look and its session prefixes. Each prefix list exists
 * twice, as the text the user types and as the parsed items that findSessionId looks for in a
 * line; parsePrefixes builds the second from the first. LogVisTab and its LogVisDemo previews work
 * on a record owned by the caller: the previews change the styles in it at once, while the grid,
 * row and tab values wait for save.
 */
#include "log_view_settings.h"

#include "catalogue.h"

#include <widgetlib/edialog.h>
#include <widgetlib/einputs.h>
#include <widgetlib/epair.h>
#include <widgetlib/esettings.h>

#include <QColorDialog>
#include <QFontDialog>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace {

constexpr const char* kGroup = "LogVis";

// Ties a style member to its settings group. load and save walk the same table, so a style added
// here is both read and written.
struct StyleGroup {
  LogViewStyle LogViewSettings::*style;
  const char* group;
};

const StyleGroup kStyleGroups[] = {
    {&LogViewSettings::info, "LogVisInfo"},   {&LogViewSettings::warn, "LogVisWarn"},
    {&LogViewSettings::error, "LogVisError"}, {&LogViewSettings::notice, "LogVisNotice"},
    {&LogViewSettings::text, "LogVisText"},   {&LogViewSettings::search, "LogVisSearch"},
    {&LogViewSettings::focus, "LogVisFocus"},
};

}  // namespace

// The info and text styles are not listed and so keep invalid colours, which means that nothing is
// set for them.
LogViewSettings::LogViewSettings()
    : prevPrefixText(defaultPrevPrefixText()),
      nextPrefixText(defaultNextPrefixText()),
      warn(Qt::blue, QColor()),
      error(Qt::red, QColor()),
      notice(Qt::darkGreen, QColor()),
      search(Qt::black, Qt::yellow),
      focus(Qt::white, Qt::darkBlue) {
  (void)parsePrefixes(prevPrefixText, prevPrefixes);  // the defaults parse
  (void)parsePrefixes(nextPrefixText, nextPrefixes);
}

// The current values serve as the defaults for the prefix texts and styles, so a second load
// leaves a style without stored keys as it is. The grid, row, search and tab values fall back to
// fixed defaults instead.
void LogViewSettings::load() {
  {
    ESettings settings(QString::fromLatin1(kGroup));
    drawGrid = settings.value("Grid", false).toBool();
    alternateBackground = settings.value("Alter", false).toBool();
    searchErrorBox = settings.value("SearchError", true).toBool();
    tabSize = settings.value("TabSize", 20).toInt();
    prevPrefixText = settings.value("PrevSessionPrefixes", prevPrefixText).toString();
    nextPrefixText = settings.value("NextSessionPrefixes", nextPrefixText).toString();
  }
  for (const StyleGroup& g : kStyleGroups) {
    LogViewStyle& style = this->*g.style;
    ESettings settings(QString::fromLatin1(g.group));
    style.font = settings.value("Font", style.font).value<QFont>();
    style.textColor = settings.value("TextColor", style.textColor).value<QColor>();
    style.bkColor = settings.value("BkColor", style.bkColor).value<QColor>();
  }
  // A stored text that does not parse keeps what was read before the fault; the dialog reports bad input.
  (void)parsePrefixes(prevPrefixText, prevPrefixes);
  (void)parsePrefixes(nextPrefixText, nextPrefixes);
}

void LogViewSettings::save() const {
  {
    ESettings settings(QString::fromLatin1(kGroup));
    settings.setValue("Grid", drawGrid);
    settings.setValue("Alter", alternateBackground);
    settings.setValue("SearchError", searchErrorBox);
    settings.setValue("TabSize", tabSize);
    settings.setValue("PrevSessionPrefixes", prevPrefixText);
    settings.setValue("NextSessionPrefixes", nextPrefixText);
  }
  for (const StyleGroup& g : kStyleGroups) {
    const LogViewStyle& style = this->*g.style;
    ESettings settings(QString::fromLatin1(g.group));
    settings.setValue("Font", style.font);
    settings.setValue("TextColor", style.textColor);
    settings.setValue("BkColor", style.bkColor);
  }
}

// Each round reads one quoted item and the comma after it. For the text "A", "B", it appends A,
// steps over the comma and the blank, appends B, and ends with true at the trailing comma. For "A"
// "B" it returns false at the second opening quote, with A already in the list. A quote cannot be
// part of an item, since the next quote closes it.
bool LogViewSettings::parsePrefixes(const QString& text, QList<QByteArray>& list) {
  list.clear();
  const int size = text.size();
  int i = 0;
  while (true) {
    while (i < size && text[i] == QLatin1Char(' ')) ++i;
    if (i == size) return true;  // an empty text, or a comma at the end
    if (text[i] != QLatin1Char('"')) return false;
    const int close = text.indexOf(QLatin1Char('"'), i + 1);
    if (close < 0) return false;
    list.append(text.mid(i + 1, close - i - 1).toUtf8());
    i = close + 1;
    while (i < size && text[i] == QLatin1Char(' ')) ++i;
    if (i == size) return true;
    if (text[i] != QLatin1Char(',')) return false;
    ++i;
  }
}

// With the prefix Rekey of, the text "Rekey of 1A2B.3" gives 1A2B, because the dot ends the run of
// digits. An empty prefix matches at every position and so finds the first hexadecimal digits of
// the line.
bool findSessionId(const QList<QByteArray>& list, const QByteArray& line, QByteArray& id) {
  const auto isHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); };
  const int size = line.size();
  for (const QByteArray& prefix : list) {
    // The search goes on one byte after the last hit, so an occurrence followed by something else,
    // such as a colon, does not hide a later one that has an ID.
    for (int at = line.indexOf(prefix); at >= 0; at = line.indexOf(prefix, at + 1)) {
      int i = at + prefix.size();
      while (i < size && static_cast<unsigned char>(line[i]) <= 0x20) ++i;
      if (i == size) break;  // nothing after this occurrence, nor after any later one
      int end = i;
      while (end < size && isHex(line[end])) ++end;
      if (end > i) {
        id = line.mid(i, end - i);
        return true;
      }
    }
  }
  return false;
}

LogVisDemo::LogVisDemo(LogViewStyle* style, const char* label) : style_(style), label_(QString::fromUtf8(label)) {
  setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Minimum);
}

// Measured in the style's current font, so whatever changes the font must also call updateGeometry
// to make the layout ask again.
QSize LogVisDemo::sizeHint() const { return QFontMetrics(style_->font).size(0, label_); }

void LogVisDemo::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setFont(style_->font);
  if (style_->bkColor.isValid()) painter.fillRect(rect(), style_->bkColor);
  if (style_->textColor.isValid()) painter.setPen(style_->textColor);
  painter.drawText(rect(), Qt::AlignHCenter | Qt::AlignVCenter, label_);
}

void LogVisDemo::textColorChange() {
  // A cancelled dialog returns an invalid colour, and the old one then stays. A colour can thus be
  // unset only through reset, when the style's default is itself invalid.
  const QColor chosen = QColorDialog::getColor(style_->textColor, parentWidget(), QString());
  if (chosen.isValid()) style_->textColor = chosen;
  update();
}

void LogVisDemo::bkColorChange() {
  const QColor chosen = QColorDialog::getColor(style_->bkColor, parentWidget(), QString());
  if (chosen.isValid()) style_->bkColor = chosen;
  update();
}

void LogVisDemo::fontChange() {
  bool ok = false;
  // On cancel getFont returns the font it was given, so the result can be assigned without looking
  // at ok.
  style_->font = QFontDialog::getFont(&ok, style_->font, parentWidget(), QString());
  updateGeometry();
  update();
}

// The default colours are the ones the style was constructed with; the font goes back to the
// application's default.
void LogVisDemo::reset() {
  style_->font = QFont();
  style_->textColor = style_->defaultTextColor;
  style_->bkColor = style_->defaultBkColor;
  updateGeometry();
  update();
}

// Builds the rows from a table and fills the widgets from the record, which must outlive the page
// because the previews keep pointers into it.
LogVisTab::LogVisTab(QWidget* parent, LogViewSettings* record) : QWidget(parent), record_(record) {
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(8, 8, 8, 8);
  root->setSpacing(8);
  drawGrid_ = new ECheckBox(tt::DrawGrid, this);
  alternate_ = new ECheckBox(tt::AlternateBackground, this);
  tabSize_ = new ESpinPair(tt::TabSizePixelsColon, 0, 200, 1, this);
  root->addWidget(drawGrid_);
  root->addWidget(alternate_);
  root->addWidget(tabSize_, 0, Qt::AlignLeft);

  auto* box = new QGroupBox(tt::FontsAndColors, this);
  auto* grid = new QGridLayout(box);
  const QString* headers[] = {&tt::Level, &tt::TextColor, &tt::Background, &tt::Font};
  for (int column = 0; column < 4; ++column)
    grid->addWidget(new QLabel(*headers[column], box), 0, column, Qt::AlignHCenter);

  const struct {
    const char* label;
    LogViewStyle LogViewSettings::*style;
    // The index follows the order that demo() promises, not the order of the rows: TEXT... is
    // shown last but is number 4.
    int demo;  // index in demos_
    bool colours;
    bool font;
  } rows[] = {
      {"INFO", &LogViewSettings::info, 0, true, true},     {"WARN", &LogViewSettings::warn, 1, true, true},
      {"ERROR", &LogViewSettings::error, 2, true, true},   {"NOTICE", &LogViewSettings::notice, 3, true, true},
      {"SEARCH", &LogViewSettings::search, 5, true, true}, {"FOCUS", &LogViewSettings::focus, 6, true, false},
      {"TEXT...", &LogViewSettings::text, 4, false, true},
  };
  int row = 1;
  for (const auto& r : rows) {
    // The preview gets the address of the record's own style, so its buttons edit the record
    // without waiting for save.
    auto* demo = new LogVisDemo(&(record_->*r.style), r.label);
    demos_[r.demo] = demo;
    grid->addWidget(demo, row, 0);
    const auto addButton = [&](const QString& text, int column, void (LogVisDemo::*slot)()) {
      auto* button = new EButton(text, box);
      connect(button, &QPushButton::pressed, demo, slot);
      grid->addWidget(button, row, column);
    };
    if (r.colours) {
      addButton(tt::SetDots, 1, &LogVisDemo::textColorChange);
      addButton(tt::SetDots, 2, &LogVisDemo::bkColorChange);
    }
    if (r.font) addButton(tt::SetDots, 3, &LogVisDemo::fontChange);
    addButton(tt::Reset, 4, &LogVisDemo::reset);
    ++row;
  }
  root->addWidget(box);
  root->addStretch(1);

  drawGrid_->setChecked(record_->drawGrid);
  alternate_->setChecked(record_->alternateBackground);
  tabSize_->setValue(record_->tabSize);
}

// The styles are not copied here, because the previews have already written them.
bool LogVisTab::save() {
  record_->drawGrid = drawGrid_->isChecked();
  record_->alternateBackground = alternate_->isChecked();
  record_->tabSize = tabSize_->getValue();
  return true;
}
