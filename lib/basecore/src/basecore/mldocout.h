// MLDocOut: writes a document as a stream of items with attributes, as XML, JSON or YAML (which
// MLDoc reads back as the same items and attributes), as HTML table rows or as comma-separated
// lines. Output goes to a Writer: a file (FileWriter) or memory (BagWriter).
#pragma once

#include <basecore/bag.h>
#include <basecore/charr.h>
#include <basecore/chpair.h>
#include <basecore/mldoc.h>
#include <basecore/utf8file.h>

#include <cstdint>
#include <cstring>
#include <string>

class TTT;
struct PairTag;

class MLDocOut {
public:
  // Maps a byte to its replacement (and its length), or null when the byte is copied.
  using EscapeFunction = const char* (*)(unsigned char byte, int& length);

  class Writer {
  public:
    virtual void write_doc(const char* data, int length) = 0;
    virtual void end_doc() {}

  protected:
    ~Writer() = default;  // destroyed through the derived type only
  };

  class FileWriter : public Writer, public UTF8File {
  public:
    FileWriter() : UTF8File(true) {}
    explicit FileWriter(const char* path);
    ~FileWriter();
    void write_doc(const char* data, int length) override;
    void end_doc() override;
  };

  class BagWriter : public Writer, public Bag {
  public:
    void write_doc(const char* data, int length) override { putData(data, length); }
  };

  // Flags.
  static constexpr uint32_t COMPACT = 0x01;
  static constexpr uint32_t TAG_OPEN = 0x02;
  static constexpr uint32_t CONTENT = 0x04;
  static constexpr uint32_t ATTRIBUTES = 0x08;
  static constexpr uint32_t WRITTEN = 0x10;

  MLDocOut() : MLDocOut(MLDocBase::XML) {}
  explicit MLDocOut(MLDocBase::Format format);
  MLDocOut(const MLDocOut&) = delete;
  MLDocOut& operator=(const MLDocOut&) = delete;

  void setFormat(MLDocBase::Format format);
  MLDocBase::Format getFormat() const noexcept { return MLDocBase::Format(m_format); }
  void setTabSize(int size) noexcept { m_tabSize = size; }
  void setEOLN(const char* lineEnd) noexcept { m_lineEnd = lineEnd ? lineEnd : ""; }
  void setCompactMode(bool on) noexcept;
  int pushCompactMode() noexcept;
  void popCompactMode(int previous) noexcept;
  bool isRoot() const noexcept { return m_depth == 0; }

  void begin(Writer& writer);
  void end();

  void beginItem(const char* name);
  void beginItemContent();
  void endItem(const char* name);

  void writeAttrName(const char* name);
  void writeStrAttr(const char* name, const ChPair& value, bool skip);
  void writeStrAttr(const char* name, const char* value, bool skip);
  void writeStrAttr(const char* name, const ChArr& value, bool skip);
  void writeStrAttr(const char* name, const std::string& value, bool skip);
  void writeStrAttr(const char* name, const CharVector& value, bool skip);
  void writeStrAttr(const char* name, const TTT& text);
  void writeFormatAttr(const char* name, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void writeSimpleAttr(const char* name, const ChPair& value);
  void writeSimplestAttr(const char* name, const ChPair& value);
  void writeEmptyAttr(const char* name);
  void writeEnumAttr(const char* name, unsigned key, const PairTag* table);
  void writeFlagsAttr(const char* name, unsigned bits, const PairTag* table);
  void writeIPAttr(const char* name, unsigned address, bool skip);
  void writeIPPortAttr(const char* name, unsigned address, unsigned short port, bool skip);
  void writeDateAttr(const char* name, int64_t time, bool skip);
  void writeDateAttr(const char* name, BagTime time, bool skip);
  void writeDoubleAttr(const char* name, double value, bool skip);
  void writeIntAttr(const char* name, int value, bool skip);
  void writeUIntAttr(const char* name, unsigned value, bool skip);
  void writeInt64Attr(const char* name, int64_t value, bool skip);
  void writeUInt64Attr(const char* name, uint64_t value, bool skip);
  void writeHexAttr(const char* name, unsigned value, bool skip);
  void writeBoolAttr(const char* name, bool value);

  void write(const char* data, int length);
  void write(char c) { write(&c, 1); }
  void write(const ChPair& text) { write(text.begin, text.begin ? text.len() : 0); }
  void writeLn(const char* text);
  void writef(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void writeEscaped(const ChPair& text);
  void writeIndent();

  static void escapeString(EscapeFunction escape, const ChPair& text, ChArr& out);
  static void escapeString(EscapeFunction escape, const ChPair& text, Bag& out);
  void escapeString(const ChPair& text, ChArr& out) const { escapeString(m_escape, text, out); }
  void escapeString(const ChPair& text, Bag& out) const { escapeString(m_escape, text, out); }
  static void escapeStringXMLHTML(const ChPair& text, ChArr& out);
  static void escapeStringXMLHTML(const ChPair& text, Bag& out);
  static void escapeStringJSONYAML(const ChPair& text, ChArr& out);
  static void escapeStringJSONYAML(const ChPair& text, Bag& out);

protected:
  void writeChars(int n, char c);

private:
  bool skipped(bool skip, bool empty) const noexcept;
  void lineEnd() { write(m_lineEnd, int(strlen(m_lineEnd))); }
  void simpleValue(const ChPair& value, bool quoteJson);
  void quoted(const ChPair& text);

  int m_depth = 0;
  int m_indent = 0;
  uint32_t m_flags = 0;
  const char* m_lineEnd = "\r\n";
  int m_tabSize = 0;
  Writer* m_writer = nullptr;
  uint32_t m_format = MLDocBase::XML;
  EscapeFunction m_escape = nullptr;
  std::string m_indentBuffer;
  CharVector m_pendingList;
};
