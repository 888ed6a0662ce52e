// The console monitor's output views. A printer describes its output once: a header row of titled columns, then
// items made of named fields, optionally inside lists; the view prints that as JSON, XML, CSV, one line per
// item, a name/value list or an aligned text table.
#pragma once

#include <monitor/text_table.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

enum class ViewFormat : uint32_t { Json = 0, Xml = 1, Csv = 2, Line = 3, List = 4, Table = 5 };

// Fields carry a key (JSON member and XML element names: letters, digits, '_' and '-') and a title (the text a
// person reads: list and table views, the CSV header). Values are UTF-8 from the daemon: every view escapes what
// its format cannot carry, and on a terminal control characters show as visible escapes.
class ConsoleXfmtView {
public:
  // The view of a format code 0 to 5 (ViewFormat); none for a larger code. The XML view prints its declaration
  // at once.
  static std::unique_ptr<ConsoleXfmtView> create(uint32_t format);

  ConsoleXfmtView(const ConsoleXfmtView&) = delete;
  ConsoleXfmtView& operator=(const ConsoleXfmtView&) = delete;
  virtual ~ConsoleXfmtView() = default;

  virtual void beginRow() {}
  virtual void endRow() {}
  virtual void cell(const char* title, uint32_t width) {
    (void)title;
    (void)width;
  }
  virtual void beginItem() = 0;
  virtual void endItem() = 0;
  virtual void beginList() = 0;
  virtual void endList() = 0;
  // Names the nested list or item that follows (JSON only).
  virtual void key(const char* name) { (void)name; }
  virtual void field(const char* key, const char* title, std::string_view value) = 0;
  virtual void fieldWithRate(const char* key, const char* title, std::string_view value, std::string_view rate) {
    (void)key;
    (void)title;
    (void)value;
    (void)rate;
  }

  // Makes the line and list views print fields whose value is empty.
  void setShowEmpty(bool on) { showEmpty_ = on; }
  bool showEmpty() const { return showEmpty_; }
  bool isTerminal() const { return terminal_; }

protected:
  ConsoleXfmtView();

  // Two blanks per level up to level 5, ten below that.
  const char* indent() const;
  // Formatted output: converted to the console's codeset on a terminal, the UTF-8 bytes otherwise.
  void out(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  // Fixed texts that need no conversion.
  static void outPlain(const char* text);

  enum class Escape { Json, Xml, Csv, Plain };
  // The value, or its escaped copy in the scratch text when it holds anything to replace.
  std::string_view escape(std::string_view value, Escape style);

  uint32_t depth_ = 0;
  bool terminal_;
  bool showEmpty_ = false;
  std::string scratch_;
};

// Text from the daemon as the plain views print it on standard output: on a terminal, control characters and
// bytes that are no UTF-8 show as visible escapes; elsewhere the bytes stay as they came.
std::string mon_console_text(std::string_view value);

class ConsoleJsonView final : public ConsoleXfmtView {
public:
  ~ConsoleJsonView() override;
  void beginItem() override { open("{"); }
  void endItem() override { close("}"); }
  void beginList() override {
    open("[");
    firstElement_ = true;
  }
  void endList() override { close("]"); }
  void key(const char* name) override;
  void field(const char* key, const char* title, std::string_view value) override;
  void fieldWithRate(const char* key, const char* title, std::string_view value, std::string_view rate) override;

private:
  void open(const char* bracket);
  void close(const char* bracket);
  bool firstElement_ = true;
  bool firstField_ = true;
};

class ConsoleXmlView final : public ConsoleXfmtView {
public:
  ConsoleXmlView();
  void beginItem() override;
  void endItem() override;
  void beginList() override;
  void endList() override;
  void field(const char* key, const char* title, std::string_view value) override;
};

class ConsoleCsvView final : public ConsoleXfmtView {
public:
  void cell(const char* title, uint32_t width) override;
  void endRow() override;
  void beginItem() override { firstField_ = true; }
  void endItem() override;
  void beginList() override {}
  void endList() override {}
  void field(const char* key, const char* title, std::string_view value) override;

private:
  bool firstField_ = true;
};

class ConsoleLineView final : public ConsoleXfmtView {
public:
  void beginItem() override { firstField_ = true; }
  void endItem() override;
  void beginList() override {}
  void endList() override {}
  void field(const char* key, const char* title, std::string_view value) override;

private:
  bool firstField_ = false;
};

class ConsoleListView final : public ConsoleXfmtView {
public:
  void beginItem() override {}
  void endItem() override;
  void beginList() override {}
  void endList() override {}
  void field(const char* key, const char* title, std::string_view value) override;
  void fieldWithRate(const char* key, const char* title, std::string_view value, std::string_view rate) override;
};

class ConsoleTableXfmt final : public ConsoleXfmtView {
public:
  void cell(const char* title, uint32_t width) override { table_.addColumn(title, width); }
  void endRow() override { table_.printHeader(); }
  void beginItem() override;
  void endItem() override {}
  void beginList() override {}
  void endList() override {}
  void field(const char* key, const char* title, std::string_view value) override;
  void fieldWithRate(const char* key, const char* title, std::string_view value, std::string_view rate) override;

private:
  bool firstItem_ = true;
  MonTextTable table_;
  MonTextRow row_;
};
