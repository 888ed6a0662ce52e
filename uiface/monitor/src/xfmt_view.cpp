// The console output views.
#include <monitor/xfmt_view.h>

#include <uilogic/console.h>

#include <unistd.h>

#include <cstdarg>
#include <cstdio>

namespace {

// Writes records to standard output as JSON, XML, CSV, one line per item, a name/value list or a
// text table. A caller picks a view with create() and drives it with begin, field and end calls;
// field() escapes the value by the format's rules and adds the separators. Text goes out at once,
// so depth_, firstField_ and firstElement_ carry the position from call to call, and the calls
// must be properly nested. escape() may return a view into the shared scratch_, so its result must
// be used or copied before the next escape().
constexpr int kMaxIndentLevel = 5;

// The precision of "%.*s" is an int, and it bounds a view that need not end in a NUL.
int len(std::string_view text) { return static_cast<int>(text.size()); }

// A field without a key (a record's header) goes under the key "header" as "title: value" in the views that name
// values by their keys.
constexpr const char* kHeaderKey = "header";
std::string headerValue(const char* title, std::string_view value) {
  std::string text = title != nullptr ? title : "";
  text += ": ";
  text.append(value);
  return text;
}

}  // namespace

std::unique_ptr<ConsoleXfmtView> ConsoleXfmtView::create(uint32_t format) {
  switch (static_cast<ViewFormat>(format)) {
    case ViewFormat::Json:
      return std::make_unique<ConsoleJsonView>();
    case ViewFormat::Xml:
      // Constructing this view already prints the XML declaration.
      return std::make_unique<ConsoleXmlView>();
    case ViewFormat::Csv:
      return std::make_unique<ConsoleCsvView>();
    case ViewFormat::Line:
      return std::make_unique<ConsoleLineView>();
    case ViewFormat::List:
      return std::make_unique<ConsoleListView>();
    case ViewFormat::Table:
      return std::make_unique<ConsoleTableXfmt>();
  }
  // A number outside the six formats ends here, so the caller must check for null.
  return nullptr;
}

// Read once: redirecting standard output later changes neither the escaping nor the path out()
// takes.
ConsoleXfmtView::ConsoleXfmtView() : terminal_(isatty(STDOUT_FILENO) == 1) {}

const char* ConsoleXfmtView::indent() const {
  static constexpr const char* kIndents[] = {"", "  ", "    ", "      ", "        ", "          "};
  // Two spaces a level up to ten; depth 7 is indented like depth 5.
  return depth_ <= kMaxIndentLevel ? kIndents[depth_] : kIndents[kMaxIndentLevel];
}

void ConsoleXfmtView::out(const char* format, ...) const {
  va_list args;
  va_start(args, format);
  if (!terminal_) {
    std::vprintf(format, args);
    va_end(args);
    return;
  }
  // Formatting consumes a va_list, so the length is measured on a copy and args stays fresh for
  // the second pass.
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n > 0) {
    std::string text(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(n));
    // Passed as an argument, not as the format, so that a percent sign in a value prints as it is.
    cli_printf("%s", text.c_str());
  }
  va_end(args);
}

void ConsoleXfmtView::outPlain(const char* text) { std::fputs(text, stdout); }

// ---- JSON ----

ConsoleJsonView::~ConsoleJsonView() { outPlain("\n"); }

// The comma goes before an element, not after it, because at close() it is not yet known whether
// another follows.
void ConsoleJsonView::open(const char* bracket) {
  out("%s%s%s\n", firstElement_ ? "" : ",\n", indent(), bracket);
  firstElement_ = false;
  ++depth_;
  firstField_ = true;
}

// The last field left its line open, hence the leading line feed. The depth drops first so that
// the bracket lines up with its opener, and both flags end false so that whatever follows starts
// with a comma.
void ConsoleJsonView::close(const char* bracket) {
  if (depth_ > 0) --depth_;
  out("\n%s%s", indent(), bracket);
  firstElement_ = false;
  firstField_ = false;
}

void ConsoleJsonView::key(const char* name) {
  out("%s%s\"%s\":\n", firstField_ ? "" : ",\n", indent(), name);
  firstField_ = false;
  // The next open() is this key's value, so it must not begin with a comma.
  firstElement_ = true;
}

void ConsoleJsonView::field(const char* key, const char* title, std::string_view value) {
  // Title "SA" with value "5" becomes "header": "SA: 5". The temporary string lives until the
  // nested call returns.
  if (key == nullptr) return field(kHeaderKey, title, headerValue(title, value));
  const std::string_view shown = escape(value, Escape::Json);
  out("%s%s\"%s\": \"%.*s\"", firstField_ ? "" : ",\n", indent(), key, len(shown), shown.data());
  firstField_ = false;
}

void ConsoleJsonView::fieldWithRate(const char* key, const char* title, std::string_view value, std::string_view) {
  field(key, title, value);
}

// ---- XML ----

ConsoleXmlView::ConsoleXmlView() { out("%s", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"); }

void ConsoleXmlView::beginList() {
  out("%s%s\n", indent(), "<items>");
  ++depth_;
}

void ConsoleXmlView::endList() {
  if (depth_ > 0) --depth_;
  out("%s%s\n", indent(), "</items>");
}

void ConsoleXmlView::beginItem() {
  out("%s%s\n", indent(), "<item>");
  ++depth_;
}

void ConsoleXmlView::endItem() {
  if (depth_ > 0) --depth_;
  out("%s%s\n", indent(), "</item>");
}

void ConsoleXmlView::field(const char* key, const char* title, std::string_view value) {
  if (key == nullptr) return field(kHeaderKey, title, headerValue(title, value));
  const std::string_view shown = escape(value, Escape::Xml);
  // The key is written unescaped as the tag name, so it must be a valid XML name.
  out("%s<%s>%.*s</%s>\n", indent(), key, len(shown), shown.data(), key);
}

// ---- CSV ----

void ConsoleCsvView::cell(const char* title, uint32_t) {
  const std::string_view shown = escape(title, Escape::Csv);
  out("%s%.*s", firstField_ ? "" : ";", len(shown), shown.data());
  firstField_ = false;
}

void ConsoleCsvView::endRow() { outPlain("\n"); }

void ConsoleCsvView::endItem() { outPlain("\n"); }

// An empty value still writes its separator, which keeps later values in their columns.
void ConsoleCsvView::field(const char*, const char*, std::string_view value) {
  const std::string_view shown = escape(value, Escape::Csv);
  out("%s%.*s", firstField_ ? "" : ";", len(shown), shown.data());
  firstField_ = false;
}

// ---- One line per item ----

void ConsoleLineView::endItem() { outPlain("\n"); }

void ConsoleLineView::field(const char*, const char*, std::string_view value) {
  // Returning before firstField_ is cleared means a skipped value leaves no tab: "", "a", "b"
  // print as a, tab, b.
  if (value.empty() && !showEmpty_) return;
  const std::string_view shown = escape(value, Escape::Plain);
  out("%s%.*s", firstField_ ? "" : "\t", len(shown), shown.data());
  firstField_ = false;
}

// ---- Name/value list ----

void ConsoleListView::endItem() { outPlain(".\n\n"); }

void ConsoleListView::field(const char*, const char* title, std::string_view value) {
  if (value.empty() && !showEmpty_) return;
  const std::string_view shown = escape(value, Escape::Plain);
  out("%s:\t%.*s\n", title, len(shown), shown.data());
}

void ConsoleListView::fieldWithRate(const char*, const char* title, std::string_view value, std::string_view rate) {
  if (value.empty() && !showEmpty_) return;
  // Copied because escaping the rate may overwrite scratch_, where the escaped value may lie.
  const std::string shownValue(escape(value, Escape::Plain));
  const std::string_view shownRate = escape(rate, Escape::Plain);
  out("%s:\t%.*s,\t%.*s\n", title, len(shownValue), shownValue.data(), len(shownRate), shownRate.data());
}

// ---- Text table ----

void ConsoleTableXfmt::beginItem() {
  if (!firstItem_) table_.printRule();
  firstItem_ = false;
}

void ConsoleTableXfmt::field(const char*, const char* title, std::string_view value) {
  // row_ is reused between calls; the resize drops a rate cell left by fieldWithRate().
  row_.resize(2);
  MonTextTable::setCell(row_, 0, title);
  MonTextTable::setCell(row_, 1, escape(value, Escape::Plain));
  table_.printRow(row_);
}

void ConsoleTableXfmt::fieldWithRate(const char*, const char* title, std::string_view value, std::string_view rate) {
  row_.resize(3);
  MonTextTable::setCell(row_, 0, title);
  MonTextTable::setCell(row_, 1, escape(value, Escape::Plain));
  // Reusing scratch_ is fine here, since setCell() has already stored the value in the cell's own
  // string.
  MonTextTable::setCell(row_, 2, escape(rate, Escape::Plain));
  table_.printRow(row_);
}
