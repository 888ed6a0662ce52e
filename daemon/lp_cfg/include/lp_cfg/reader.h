#pragma once
// The lexical layer of the policy language: one policy text, its top-level sections found lazily, tokens,
// quoted strings, numbers and IPv4 addresses read at a caller's position, and the reports that end a parse.
#include <lp_cfg/selector.h>
#include <lpcfg/idref.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <exception>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class textconv;
class TLogMessage;

namespace LPCFG {
class lsp_t;
}

// Catalogue message ids of the parse errors and warnings.
enum cfglog_t : uint16_t {
  CFGLOG_LSP_ENCODING = 434,
  CFGLOG_SECTION_TYPE_EXPECTED = 435,
  CFGLOG_SECTION_NAME_EXPECTED = 436,
  CFGLOG_SECTION_BEGIN_EXPECTED = 437,
  CFGLOG_SECTION_END_EXPECTED = 438,
  CFGLOG_SECTION_FIELD_EXPECTED = 439,
  CFGLOG_SECTION_FIELD_MISSING = 440,
  CFGLOG_SECTION_DUPLICATED = 441,
  CFGLOG_SECTION_NOTFOUND = 442,
  CFGLOG_SECTION_WRONG_TYPE = 443,
  CFGLOG_ASSIGMENT_EXPECTED = 445,
  CFGLOG_ASSIGMENT_MUSTBE_ONEVALUE = 446,
  CFGLOG_CHAIN_EXPECTED = 447,
  CFGLOG_CHIAN_END_EXPECTED = 447,
  CFGLOG_ENUM_EXPECTED = 448,
  CFGLOG_ENUM_DEPRECATED = 449,
  CFGLOG_ENUM_UNKNOWN = 450,
  CFGLOG_RVALUE_EXPECTED = 451,
  CFGLOG_EXTREF_EXPECTED = 452,
  CFGLOG_FW_NAME_EXPECTED = 453,
  CFGLOG_FW_ARGS_EXPECTED = 454,
  CFGLOG_IPPORT_EXPECTED = 455,
  CFGLOG_IP4ADDR_EXPECTED = 457,
  CFGLOG_STRING_EXPECTED = 459,
  CFGLOG_HEXSTR_EXPECTED = 460,
  CFGLOG_HEXSTR16_EXPECTED = 461,
  CFGLOG_HEXSTR20_EXPECTED = 462,
  CFGLOG_RINT_EXPECTED = 463,
  CFGLOG_TIME_EXPECTED = 464,
  CFGLOG_TIME_RANGE_EXPECTED = 465,
  CFGLOG_DATE_EXPECTED = 466,
  CFGLOG_DATE_RANGE_EXPECTED = 467,
  CFGLOG_BOOL_EXPECTED = 468,
  CFGLOG_FIELD_UNKNOWN = 469,
  CFGLOG_FIELD_REQUIRED = 470,
  CFGLOG_FIELDS_REQUIRED = 471,
  CFGLOG_NONE_ALG_NOTALLOWED = 472,
  CFGLOG_BAD_CHAIN_RULE_IPSEC = 473,
  CFGLOG_BAD_CHAIN_PROTO_IPSEC = 475,
  CFGLOG_EMPTY_X509_DN = 476,
  CFGLOG_BAD_X509_DN = 477,
  CFGLOG_HEADER_EXPECTED = 479,
  CFGLOG_SECTION_UNUSED = 480,
  CFGLOG_FILTERS_INACTIVE = 481,
  CFGLOG_PROTOCOL_ANY = 484,
  CFGLOG_ASSIGMENT_MULTIPLE_INSTANCES = 499,
  CFGLOG_DUPLICATED_PPKID = 500,
};

namespace cfg {

// Thrown after an error has been reported; the entry points catch it.
class parse_error_t : public std::exception {
public:
  const char* what() const noexcept override { return "parse error"; }
};

// One section occurrence: top-level (owned by the reader) or inline (in the enclosing parser's frame).
struct section_t {
  std::string_view name;  // empty for an inline section
  std::string_view type;
  const char* body_begin = nullptr;  // just after "("
  const char* body_end = nullptr;    // just after the matching ")"; null until known
  bool used = false;
  section_t* next = nullptr;
  section_t* prev = nullptr;
  void* object = nullptr;
  const char** outer_pos = nullptr;  // inline: the enclosing parser's position
};

class reader_t;

// The work of a parse. A section referenced by name is read again at every reference, and what it holds is copied
// into every record that references it, so a few kilobytes naming the same sections over and over could ask for
// gigabytes and minutes. Each field name and each value read counts kParseWorkPerValue; each section body read to
// its end counts its bytes and kParseWorkPerBody (for the record it makes), every time it is read. A text that
// references nothing twice takes a few units per byte and a real policy about ten; the limit leaves room for those
// and keeps what a parse can build to a few hundred megabytes, read in seconds.
inline constexpr uint64_t kParseWorkPerValue = 16;
inline constexpr uint64_t kParseWorkPerBody = 256;
inline constexpr uint64_t kParseWorkPerByte = 128;
inline constexpr uint64_t kParseWorkMin = uint64_t{1} << 23;
inline constexpr uint64_t kParseWorkMax = uint64_t{1} << 28;
// The limit for a text of this length: kParseWorkPerByte for each byte, within [kParseWorkMin, kParseWorkMax].
uint64_t parse_work_limit(size_t textLength);

// What every section parser and value reader passes around.
struct _rctx {
  reader_t* reader = nullptr;
  const char** _pos = nullptr;
  section_t* section = nullptr;
  std::string_view field;
  std::string_view _field_rvalue;
  const _rctx* outer = nullptr;  // the context of the field that referenced this section
};

class reader_t {
public:
  reader_t();
  ~reader_t();
  reader_t(const reader_t&) = delete;
  reader_t& operator=(const reader_t&) = delete;

  bool open(const char* begin, size_t length, const char* encoding);
  void reset();
  section_t* readSection();
  void rewind() { current_ = nullptr; }
  section_t* findSection(std::string_view name);
  bool sectionComment(const section_t* section, const char*& begin, const char*& end) const;
  void*& bodySlot(section_t* section);
  std::string positionText(const char* pos) const;

  bool skipSpaces(const char*& pos) const;
  bool readIdentifier(const char*& pos, std::string_view& out) const;
  bool readIdentifierEmpty(const char*& pos, std::string_view& out) const;
  bool readString(const char*& pos, std::string& out) const;
  bool readStringRaw(const char*& pos, std::string_view& out) const;
  bool readUint(const char*& pos, bool skipBlanks, uint32_t& value, uint32_t min, uint32_t max) const;
  bool skipChar(const char*& pos, char c) const;
  bool matchChar(const char*& pos, char c) const;
  bool skipLiteral(const char*& pos, const char* bytes, size_t n) const;
  bool waitChar(const char*& pos, char c) const;
  bool skipRValue(const char*& pos) const;
  bool skipBody(const char*& pos) const;

  const char* textBegin() const { return begin_; }
  const char* textEnd() const { return end_; }
  // The canonical name of the code page the text was opened with; empty without an encoding.
  const std::string& encodingName() const { return encodingName_; }

  // Reports an error (log and collector) and throws parse_error_t.
  [[noreturn]] void error(uint16_t id, std::initializer_list<std::string_view> attrs);
  // Reports a warning (log and the "#warn: " collector); the parse goes on.
  void warning(uint16_t id, std::initializer_list<std::string_view> attrs);
  // A message of the parse that is only written, never collected.
  void prepareMessage(TLogMessage& message) const;

  // Adds to the work of the parse; false once it is past the limit for the text that open set.
  bool addWork(uint64_t units) {
    work_ += units;
    return work_ <= workLimit_;
  }
  uint64_t workLimit() const { return workLimit_; }

  void setLogContext(const idref* context);
  void setCollector(std::string* collector) { collector_ = collector; }
  std::string* collector() const { return collector_; }
  LPCFG::lsp_t* model = nullptr;
  time_t now = 0;          // taken once when the parse starts
  bool checkOnly = false;  // a syntax check: nothing outside the model is touched

private:
  enum class skip_t { ok, unterminated, unterminated_short };
  skip_t skip(const char*& pos) const;
  bool skipString(const char*& pos) const;
  const char* tokenEnd(const char* pos) const;
  void collectError(const TLogMessage& m);
  void collectWarning(const TLogMessage& m);

  std::map<std::string_view, section_t*> names_;
  std::map<std::string, void*> bodies_;
  section_t* current_ = nullptr;
  section_t* first_ = nullptr;
  section_t* last_ = nullptr;
  const char* begin_ = nullptr;
  const char* end_ = nullptr;
  std::unique_ptr<textconv> converter_;
  std::string encodingName_;
  bool hasContext_ = false;
  idref context_{};
  std::string* collector_ = nullptr;
  uint64_t work_ = 0;
  uint64_t workLimit_ = 0;
  // The line count at a position: counting from it gives what counting from the text start gives.
  struct line_mark_t {
    const char* pos = nullptr;
    uint32_t line = 1;
    const char* lineStart = nullptr;
  };
  // Marks are left this far apart as counting first passes through the text, so no position is counted from
  // further back than this, in whatever order positions are asked.
  static constexpr ptrdiff_t kLineMarkSpacing = 1024;
  mutable std::vector<line_mark_t> lineMarks_;
  mutable line_mark_t memo_;  // the last position asked, unless it splits a CR LF or LF CR pair
};

// Standard attributes of a context: position, field, section type, section name.
[[noreturn]] void report_error(const _rctx& c, uint16_t id, std::initializer_list<std::string_view> extra = {});
void report_warning(const _rctx& c, uint16_t id, std::initializer_list<std::string_view> extra = {});
// Adds units to the work of the parse; past its limit the parse ends with an error at the context's position.
void charge_work(const _rctx& c, uint64_t units);

bool read_ip4addr(_rctx& c, uint32_t& out);
bool read_ip4_range_subnet(_rctx& c, NetRange& out);

}  // namespace cfg
