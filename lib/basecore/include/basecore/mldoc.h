// MLDoc: reads one XML, JSON or YAML document held in memory and lets the caller walk it as
// elements with attributes, without building a tree. Values are slices into the document's text;
// escapes are decoded only on request. Syntax errors throw a TTT (dictionary 2) and leave the
// position at the error, so the catcher can add the source and the line and column (formMessage).
#pragma once

#include <basecore/export.h>
#include <basecore/charr.h>
#include <basecore/chpair.h>
#include <basecore/vectors.h>

#include <cstddef>
#include <cstdint>
#include <string>

class Bag;
class TTT;
struct PairTag;

class MLDocBase {
public:
  enum Format { XML = 0, JSON = 1, YAML = 2, NONE = 3, HTML = 5, CSV = 6 };
  static const char* const formatName[3];
};

class BASECORE_API MLDoc : public MLDocBase {
private:
  // The YAML line in hand.
  struct YamlLine {
    const char* next = nullptr;
    const char* end = nullptr;
    ChPair key;
    ChPair value;
    char kind = 0;  // 0 none, 'q' double-quoted, 'a' single-quoted, 's' plain
    bool item = false;
    int level = 0;
    int unit = 0;
    uint32_t state = 0;
  };

  // Reader state that attribute lookups put back, so stepping goes on unaffected.
  struct ReaderState {
    uint32_t pos;
    int names;
    YamlLine line;
  };

public:
  static constexpr int TokenNameMax = 512;
  static constexpr int AttributeNameMax = 512;
  static constexpr uint32_t SizeMax = 100000000;
  // Deeper nesting is refused with LCA__Bad_nesting, so that no walk can exhaust a stack.
  static constexpr int DepthMax = 256;

  struct Token {
    ChPair name;
    const char* start = nullptr;
    const char* end = nullptr;
    int kind = 0;  // 0 element tag, 1 declaration or processing instruction, 2 comment
    int depth = 0;
    bool opens = false;
    bool closes = false;
  };

  struct Attribute {
    ChPair name;
    ChPair value;
    operator ChPair() const noexcept { return value; }
  };

  class ChildIterator {
  public:
    ChildIterator(MLDoc* doc, Token& token);
    bool operator()();
    bool operator()(const char* name);
    bool operator()(const ChPair& name);

  private:
    int m_level;
    uint32_t m_start;
    Token& m_token;
    MLDoc* m_doc;
  };

  // Reading attributes leaves the JSON and YAML readers where stepping left them.
  class AttributeIterator {
  public:
    AttributeIterator(MLDoc* doc, const Token& token);
    AttributeIterator(const AttributeIterator&) = delete;
    AttributeIterator& operator=(const AttributeIterator&) = delete;
    ~AttributeIterator();
    bool operator()(Attribute& attribute);
    bool operator()(Attribute& attribute, const char* name);
    bool operator()(Attribute& attribute, const ChPair& name);

  private:
    MLDoc* m_doc;
    const Token& m_token;
    ReaderState m_saved;
    bool m_active;
    int m_exceptions;  // in flight at construction: an error keeps the position it names
  };

  MLDoc();
  MLDoc(const MLDoc&) = delete;
  MLDoc& operator=(const MLDoc&) = delete;
  virtual ~MLDoc();
  // Called once for an attribute value that held control characters (before they become spaces).
  virtual void warnSuspiciousAttribute(const Token* token, const Attribute* attribute) const;

  void load(const char* path);
  void load(const char* name, const char* text, int length);
  void load(const char* name, Bag& bag);
  void guessFormat(const char* name);
  void release();
  char* steal(int& length);
  void getPosition(int& line, int& column);
  void formMessage(TTT& message);
  unsigned passAttributes(const Token& token) const;

  int getFormat() const noexcept { return m_format; }
  unsigned getEncoding() const noexcept { return m_encoding; }
  uint32_t getPositionOffset() const noexcept { return m_pos; }

  bool step(Token& token);
  bool step_xml(Token& token);
  bool step_json(Token& token);
  bool step_yaml(Token& token);
  bool attribute(const Token& token, Attribute& attribute);
  bool attribute_xml(const Token& token, Attribute& attribute);
  bool attribute_json(const Token& token, Attribute& attribute);
  bool attribute_yaml(const Token& token, Attribute& attribute);
  int get_json_token(ChPair& text);
  bool get_yaml_line();
  void step_yaml_open_token(Token& token);
  void step_yaml_close_token(Token& token);
  bool step_yaml_finalize(Token& token);

  ChPair getAttributeValue(const Token& token, const char* name);
  ChPair getAttributeValue(const Token& token, const ChPair& name);
  bool getAttributeBool(const Token& token, const char* name);
  bool getAttributeBool(const Token& token, const ChPair& name);
  ChPair content(Token& token);

  int convertEscape(const ChPair& text, char* out) const;
  void convertEscape(const ChPair& text, std::string& out) const;
  void convertEscape(const ChPair& text, CharVector& out) const;
  void convertEscape(const ChPair& text, ChArr& out) const;
  void convertEscape(const ChPair& text, TTT& out) const;

  static void getString(const ChPair& text, char* buffer, size_t size);
  static int getInt32(const ChPair& text);
  static int getInt32(const ChPair& text, int min, int max);
  static unsigned getUInt32(const ChPair& text);
  static unsigned getUInt32(const ChPair& text, unsigned min, unsigned max);
  static int64_t getInt64(const ChPair& text);
  static int64_t getInt64(const ChPair& text, int64_t min, int64_t max);
  static uint64_t getUInt64(const ChPair& text);
  static uint64_t getUInt64(const ChPair& text, uint64_t min, uint64_t max);
  static double getDouble(const ChPair& text);
  static double getDouble(const ChPair& text, double min, double max);
  static unsigned getIP(const ChPair& text);
  static int64_t getGMTTime(const ChPair& text);
  static int64_t getLocalTime(const ChPair& text);
  static int64_t getTime(const ChPair& text);
  static unsigned getEnum(const ChPair& text, const PairTag* table);
  static unsigned getFlags(const ChPair& text, const PairTag* table, int deprecated, bool strict);
  static unsigned getCountOrInfinity(const ChPair& text);

private:
  friend class AttributeIterator;

  [[noreturn]] void fail(int id, const char* at);
  void setText(char* text, uint32_t length);
  ReaderState saveState() const;
  void restoreState(const ReaderState& state);
  bool beginAttributeScan(const Token& token);
  bool nextAttribute(const Token& token, Attribute& attribute);
  bool attribute_json_scan(const Token& token, Attribute& attribute, bool pushLists);
  void yamlClose(Token& token, bool shrink);
  int jsonPrevious() const;
  void pushName(const ChPair& name, const char* at);

  uint32_t m_length = 0;
  uint32_t m_pos = 0;
  char* m_text = nullptr;
  ChArr m_source;
  SimpleVector<ChPair> m_names;
  uint32_t m_line = 1;
  uint32_t m_column = 1;
  uint32_t m_offset = 0;
  int m_format = NONE;
  unsigned m_encoding = 8;
  YamlLine m_yaml;
  uint32_t m_dataStart = 0;  // after a UTF-8 byte-order mark
};
