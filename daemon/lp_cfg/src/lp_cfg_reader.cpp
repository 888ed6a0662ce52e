// The policy text reader: lexical rules, lazy section index, positions and the reports that end a parse.
#include <lp_cfg/model.h>
#include <lp_cfg/reader.h>

#include <logsink/message.h>
#include <textconv/textconv.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

namespace cfg {

namespace {

constexpr std::string_view kWarnPrefix = "#warn: ";
// The catalogue's free-text error; its policy errors have no text for a parse past its work limit.
constexpr uint16_t kMsgError = 4;

inline bool isBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

inline bool isDelimiter(unsigned char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\r':
    case '\n':
    case '"':
    case '#':
    case '(':
    case ')':
    case '*':
    case ',':
    case '<':
    case '=':
    case '>':
      return true;
    default:
      return false;
  }
}

}  // namespace

reader_t::reader_t() = default;

reader_t::~reader_t() { reset(); }

void reader_t::setLogContext(const idref* context) {
  hasContext_ = context != nullptr;
  context_ = context ? *context : idref{};
}

void reader_t::prepareMessage(TLogMessage& message) const {
  if (hasContext_) lp_log_set_idref(message, context_);
}

bool reader_t::open(const char* begin, size_t length, const char* encoding) {
  reset();
  begin_ = begin;
  end_ = begin + length;
  workLimit_ = parse_work_limit(length);
  if (!encoding) return true;
  uint32_t page = textconv::get_codepage_value(encoding);
  if (page == 0) page = 1251;  // an unknown name opens the text as Windows-1251
  encodingName_ = textconv::get_codepage_name(page);
  {
    TLogMessage m(CFGLOG_LSP_ENCODING);
    prepareMessage(m);
    m.text(textconv::get_codepage_name(page)).text(encoding).u32(static_cast<uint32_t>(length));
  }
  if (page != 65001) converter_ = std::make_unique<textconv>(page, 65001);
  return true;
}

void reader_t::reset() {
  for (section_t* s = first_; s;) {
    section_t* n = s->next;
    delete s;
    s = n;
  }
  names_.clear();
  converter_.reset();
  encodingName_.clear();
  current_ = first_ = last_ = nullptr;
  begin_ = end_ = nullptr;
  lineMarks_.clear();
  memo_ = {};
  work_ = workLimit_ = 0;
}

reader_t::skip_t reader_t::skip(const char*& pos) const {
  const char* p = pos;
  while (p < end_) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (isBlank(c)) {
      ++p;
    } else if (c == '#') {
      while (p < end_ && *p != '\r' && *p != '\n') ++p;
      if (p < end_) ++p;
    } else if (c == '/' && end_ - p >= 2 && p[1] == '*') {
      if (end_ - p < 4) {
        pos = p;
        return skip_t::unterminated_short;
      }
      const char* q = p + 2;
      while (q + 1 < end_ && !(q[0] == '*' && q[1] == '/')) ++q;
      if (q + 1 >= end_) {
        pos = p;
        return skip_t::unterminated;
      }
      p = q + 2;
    } else {
      break;
    }
  }
  pos = p;
  return skip_t::ok;
}

bool reader_t::skipSpaces(const char*& pos) const { return skip(pos) == skip_t::ok; }

const char* reader_t::tokenEnd(const char* p) const {
  while (p < end_) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (isDelimiter(c) || (c == '/' && p + 1 < end_ && p[1] == '*')) break;
    ++p;
  }
  return p;
}

bool reader_t::readIdentifierEmpty(const char*& pos, std::string_view& out) const {
  if (!skipSpaces(pos)) return false;
  const char* e = tokenEnd(pos);
  out = std::string_view(pos, static_cast<size_t>(e - pos));
  pos = e;
  return true;
}

bool reader_t::readIdentifier(const char*& pos, std::string_view& out) const {
  const char* p = pos;
  std::string_view t;
  if (!readIdentifierEmpty(p, t) || t.empty()) return false;
  out = t;
  pos = p;
  return true;
}

// From an opening quote to just past the closing one; false when the string is not closed.
bool reader_t::skipString(const char*& pos) const {
  const char q = *pos;
  const char* p = pos + 1;
  while (p < end_) {
    if (*p == '\\') {
      if (end_ - p < 2) return false;
      p += 2;
      continue;
    }
    if (*p == q) {
      pos = p + 1;
      return true;
    }
    ++p;
  }
  return false;
}

bool reader_t::readStringRaw(const char*& pos, std::string_view& out) const {
  const char* p = pos;
  if (!skipSpaces(p) || p >= end_ || (*p != '"' && *p != '\'')) return false;
  const char* start = p;
  if (!skipString(p)) return false;
  out = std::string_view(start + 1, static_cast<size_t>(p - start - 2));
  pos = p;
  return true;
}

bool reader_t::readString(const char*& pos, std::string& out) const {
  std::string_view raw;
  const char* p = pos;
  if (!readStringRaw(p, raw)) return false;
  const char q = raw.data()[-1];
  std::string value;
  value.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size() && (raw[i + 1] == '\\' || raw[i + 1] == q)) {
      value += raw[++i];
      continue;
    }
    value += raw[i];
  }
  if (converter_) {
    const size_t size = converter_->get_outsize(value.data(), value.size());
    std::string converted(size, '\0');
    if (size) converted.resize(converter_->convert_safe(value.data(), value.size(), converted.data(), size));
    value.swap(converted);
  }
  out.append(value);
  pos = p;
  return true;
}

bool reader_t::readUint(const char*& pos, bool skipBlanks, uint32_t& value, uint32_t min, uint32_t max) const {
  const char* p = pos;
  if (skipBlanks && !skipSpaces(p)) return false;
  uint64_t v = 0;
  int digits = 0;
  while (p < end_ && *p >= '0' && *p <= '9') {
    if (++digits > 10) return false;
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    ++p;
  }
  if (digits == 0 || v > 0xFFFFFFFFull) return false;
  value = static_cast<uint32_t>(v);
  if (value < min || value > max) return false;
  pos = p;
  return true;
}

bool reader_t::skipChar(const char*& pos, char c) const {
  if (!skipSpaces(pos)) return false;
  return matchChar(pos, c);
}

bool reader_t::matchChar(const char*& pos, char c) const {
  if (pos < end_ && *pos == c) {
    ++pos;
    return true;
  }
  return false;
}

bool reader_t::skipLiteral(const char*& pos, const char* bytes, size_t n) const {
  if (!skipSpaces(pos)) return false;
  if (static_cast<size_t>(end_ - pos) < n || std::memcmp(pos, bytes, n) != 0) return false;
  pos += n;
  return true;
}

bool reader_t::waitChar(const char*& pos, char c) const {
  const void* hit = pos < end_ ? std::memchr(pos, c, static_cast<size_t>(end_ - pos)) : nullptr;
  if (!hit) return false;
  pos = static_cast<const char*>(hit) + 1;
  return true;
}

// Reads the body as the field readers do, so that the end found here is the one their parse reaches: a quote opens
// a string only where a token starts (inside a word it is a byte of the word, as in it's), and a '<' after a word
// opens a firewall procedure's arguments, which run raw to the first '>' whatever they hold.
bool reader_t::skipBody(const char*& pos) const {
  const char* p = pos;
  uint64_t depth = 1;
  // Blanks and comments between the word and its '<' do not separate them: the procedure reader skips them too.
  bool afterWord = false;
  while (p < end_) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (isBlank(c) || c == '#' || (c == '/' && p + 1 < end_ && p[1] == '*')) {
      if (skip(p) != skip_t::ok) {
        pos = p;
        return false;
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      if (!skipString(p)) {
        pos = p;
        return false;
      }
      afterWord = false;
    } else if (c == '<' && afterWord) {
      const char* q = p + 1;
      if (!waitChar(q, '>')) {
        pos = p;
        return false;
      }
      p = q;
      afterWord = false;
    } else if (c == '(') {
      ++depth;
      ++p;
      afterWord = false;
    } else if (c == ')') {
      ++p;
      if (--depth == 0) {
        pos = p;
        return true;
      }
      afterWord = false;
    } else if (isDelimiter(c)) {
      ++p;
      afterWord = false;
    } else {
      p = tokenEnd(p);
      afterWord = true;
    }
  }
  pos = p;
  return false;
}

bool reader_t::skipRValue(const char*& pos) const {
  const char* p = pos;
  if (!skipSpaces(p)) return false;
  if (p < end_ && (*p == '"' || *p == '\'')) {
    if (!skipString(p)) return false;
    pos = p;
    return true;
  }
  std::string_view t;
  if (!readIdentifier(p, t)) return false;
  const char* q = p;
  if (skipChar(q, '(')) {
    if (!skipBody(q)) return false;
    p = q;
  }
  pos = p;
  return true;
}

std::string reader_t::positionText(const char* pos) const {
  if (!begin_ || pos < begin_ || pos > end_) return "0:0";
  // Counting starts at the nearest known state at or before pos: the last answer or the mark below it, so a
  // text without line breaks is not counted from its start for every warning.
  line_mark_t from{begin_, 1, begin_};
  auto above = std::upper_bound(lineMarks_.begin(), lineMarks_.end(), pos,
                                [](const char* q, const line_mark_t& m) { return q < m.pos; });
  if (above != lineMarks_.begin()) from = *std::prev(above);
  if (memo_.pos && memo_.pos <= pos && memo_.pos > from.pos) from = memo_;
  const char* p = from.pos;
  uint32_t line = from.line;
  const char* lineStart = from.lineStart;
  const char* marked = lineMarks_.empty() ? begin_ : lineMarks_.back().pos;
  while (p < pos) {
    // Here every line break before p has been counted whole, so the state may be taken up again at p.
    if (p - marked >= kLineMarkSpacing) {
      lineMarks_.push_back({p, line, lineStart});
      marked = p;
    }
    const char c = *p;
    if (c == '\r' || c == '\n') {
      ++line;
      const char partner = c == '\r' ? '\n' : '\r';
      // The second byte of a pair is passed over only when it lies before pos; at pos the first has broken the line.
      p += p + 1 < pos && p[1] == partner ? 2 : 1;
      lineStart = p;
    } else {
      ++p;
    }
  }
  // Not kept when pos splits a pair: resumed there, its second byte would count as a break of its own.
  const bool split =
      pos > begin_ && pos < end_ && (pos[-1] == '\r' || pos[-1] == '\n') && *pos == (pos[-1] == '\r' ? '\n' : '\r');
  if (!split) memo_ = {pos, line, lineStart};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%u:%u", line, static_cast<unsigned>(pos - lineStart + 1));
  return buf;
}

section_t* reader_t::readSection() {
  if (current_ && current_->next) {
    current_ = current_->next;
    return current_;
  }
  if (!current_ && first_) {
    current_ = first_;
    return current_;
  }
  // Every section read so far lies before the scan position: continue after the last one.
  const char* p = last_ ? last_->body_end : begin_;
  if (!p) return nullptr;
  skip_t s = skip(p);
  if (s == skip_t::unterminated) return nullptr;
  if (s == skip_t::unterminated_short) error(CFGLOG_SECTION_TYPE_EXPECTED, {positionText(p)});
  const char* typeBegin = p;
  p = tokenEnd(p);
  std::string_view type(typeBegin, static_cast<size_t>(p - typeBegin));
  if (type.empty()) {
    if (p >= end_) return nullptr;
    error(CFGLOG_SECTION_TYPE_EXPECTED, {positionText(p)});
  }
  if (skip(p) != skip_t::ok) error(CFGLOG_SECTION_NAME_EXPECTED, {positionText(p)});
  const char* nameBegin = p;
  p = tokenEnd(p);
  std::string_view name(nameBegin, static_cast<size_t>(p - nameBegin));
  if (name.empty()) error(CFGLOG_SECTION_NAME_EXPECTED, {positionText(p)});
  if (skip(p) != skip_t::ok || p >= end_ || *p != '(')
    error(CFGLOG_SECTION_BEGIN_EXPECTED, {positionText(p), type, name});
  const char* bodyBegin = ++p;
  if (!skipBody(p)) error(CFGLOG_SECTION_END_EXPECTED, {positionText(p), type, name, positionText(bodyBegin)});
  auto found = names_.find(name);
  if (found != names_.end()) {
    const section_t* earlier = found->second;
    error(CFGLOG_SECTION_DUPLICATED,
          {positionText(bodyBegin), name, earlier->type, earlier->name, positionText(earlier->body_begin)});
  }
  auto* sec = new section_t;
  sec->name = name;
  sec->type = type;
  sec->body_begin = bodyBegin;
  sec->body_end = p;
  sec->prev = last_;
  try {
    names_.emplace(name, sec);
  } catch (...) {
    delete sec;
    throw;
  }
  if (last_)
    last_->next = sec;
  else
    first_ = sec;
  last_ = sec;
  current_ = sec;
  return sec;
}

section_t* reader_t::findSection(std::string_view name) {
  section_t* remembered = current_;
  section_t* result = nullptr;
  try {
    section_t* s = readSection();
    if (s && s->name == name) {
      result = s;
    } else {
      auto it = names_.find(name);
      if (it != names_.end()) {
        result = it->second;
      } else {
        while ((s = readSection()) != nullptr) {
          if (s->name == name) {
            result = s;
            break;
          }
        }
      }
    }
  } catch (...) {
    current_ = remembered;
    throw;
  }
  current_ = remembered;
  return result;
}

bool reader_t::sectionComment(const section_t* section, const char*& cbegin, const char*& cend) const {
  const char* lower = section->prev ? section->prev->body_end : begin_;
  const char* type = section->type.data();
  if (!lower || !type || type < begin_ || type >= end_ || type < lower) return false;
  const char* e = type;
  while (e > lower && (e[-1] == '\r' || e[-1] == '\n')) --e;
  cbegin = cend = e;
  if (e == type) return true;  // the type word is not at the start of its line
  const char* lineEnd = e;
  bool directlyAbove = true;
  for (;;) {
    const char* ls = lineEnd;
    while (ls > lower && ls[-1] != '\n' && ls[-1] != '\r') --ls;
    if (ls <= lower) break;  // the byte at the lower bound is never examined
    // Of the line directly above the type word the last byte is not examined: "#" alone there is no comment.
    const char* limit = directlyAbove ? lineEnd - 1 : lineEnd;
    if (ls >= limit || *ls != '#') break;
    cbegin = ls;
    directlyAbove = false;
    // The line above belongs to the comment only when one line break (LF or CR LF) separates them.
    if (ls[-1] != '\n') break;
    const char* above = ls - 1;
    if (above - 1 > lower && above[-1] == '\r') --above;
    if (above <= lower || above[-1] == '\n' || above[-1] == '\r') break;
    lineEnd = above;
  }
  return true;
}

void*& reader_t::bodySlot(section_t* section) {
  if (!section->body_end) {
    const char* p = section->body_begin;
    if (!skipBody(p)) return section->object;
    section->body_end = p;
  }
  std::string key(section->body_begin, static_cast<size_t>(section->body_end - 1 - section->body_begin));
  return bodies_.try_emplace(std::move(key), nullptr).first->second;
}

void reader_t::collectError(const TLogMessage& m) {
  if (!collector_) return;
  if (collector_->compare(0, kWarnPrefix.size(), kWarnPrefix) == 0) collector_->clear();
  if (!collector_->empty()) collector_->push_back('\n');
  m.getText(*collector_);
}

void reader_t::collectWarning(const TLogMessage& m) {
  if (!collector_) return;
  if (collector_->empty())
    collector_->append(kWarnPrefix);
  else if (collector_->compare(0, kWarnPrefix.size(), kWarnPrefix) == 0)
    collector_->push_back('\n');
  else
    return;
  m.getText(*collector_);
}

// The attributes quote the policy: its strings keep a backslash before a raw line feed, which the log would take
// for a continuation line of its own. Every attribute goes in as text; the catalogue's own continuations are in its
// templates.
void reader_t::error(uint16_t id, std::initializer_list<std::string_view> attrs) {
  {
    TLogMessage m(id);
    prepareMessage(m);
    for (std::string_view a : attrs) m.text(elog::caller_text(a));
    collectError(m);
  }
  throw parse_error_t();
}

void reader_t::warning(uint16_t id, std::initializer_list<std::string_view> attrs) {
  TLogMessage m(id);
  prepareMessage(m);
  for (std::string_view a : attrs) m.text(elog::caller_text(a));
  collectWarning(m);
}

void report_error(const _rctx& c, uint16_t id, std::initializer_list<std::string_view> extra) {
  // The position of the offending byte: blanks and comments before it are passed over.
  const char* at = *c._pos;
  c.reader->skipSpaces(at);
  const std::string pos = c.reader->positionText(at);
  std::string_view stdAttrs[4] = {pos, c.field, c.section ? c.section->type : std::string_view(),
                                  c.section ? c.section->name : std::string_view()};
  {
    TLogMessage m(id);
    c.reader->prepareMessage(m);
    for (std::string_view a : stdAttrs) m.text(elog::caller_text(a));
    for (std::string_view a : extra) m.text(elog::caller_text(a));
    if (std::string* col = c.reader->collector()) {
      if (col->compare(0, kWarnPrefix.size(), kWarnPrefix) == 0) col->clear();
      if (!col->empty()) col->push_back('\n');
      m.getText(*col);
    }
  }
  throw parse_error_t();
}

void report_warning(const _rctx& c, uint16_t id, std::initializer_list<std::string_view> extra) {
  const std::string pos = c.reader->positionText(*c._pos);
  TLogMessage m(id);
  c.reader->prepareMessage(m);
  m.text(elog::caller_text(pos))
      .text(elog::caller_text(c.field))
      .text(elog::caller_text(c.section ? c.section->type : std::string_view()))
      .text(elog::caller_text(c.section ? c.section->name : std::string_view()));
  for (std::string_view a : extra) m.text(elog::caller_text(a));
  if (std::string* col = c.reader->collector()) {
    if (col->empty())
      col->append(kWarnPrefix);
    else if (col->compare(0, kWarnPrefix.size(), kWarnPrefix) == 0)
      col->push_back('\n');
    else
      return;
    m.getText(*col);
  }
}

uint64_t parse_work_limit(size_t textLength) {
  const uint64_t n = textLength;
  if (n >= kParseWorkMax / kParseWorkPerByte) return kParseWorkMax;
  return std::max(kParseWorkMin, n * kParseWorkPerByte);
}

void charge_work(const _rctx& c, uint64_t units) {
  if (c.reader->addWork(units)) return;
  const std::string text = "Local Policy parse error at line: " + c.reader->positionText(*c._pos) +
                           ", while parsing field: " + std::string(c.field) +
                           ", in section: " + std::string(c.section ? c.section->type : std::string_view()) + " " +
                           std::string(c.section ? c.section->name : std::string_view()) +
                           "  policy too large to read: with the sections it references read again at every "
                           "reference it would take more than " +
                           std::to_string(c.reader->workLimit()) + " steps";
  c.reader->error(kMsgError, {text});
}

bool read_ip4addr(_rctx& c, uint32_t& out) {
  const char* p = *c._pos;
  uint32_t parts[4];
  bool ok = c.reader->readUint(p, true, parts[0], 0, 255);
  for (int i = 1; ok && i < 4; ++i) ok = c.reader->matchChar(p, '.') && c.reader->readUint(p, false, parts[i], 0, 255);
  if (!ok) report_error(c, CFGLOG_IP4ADDR_EXPECTED);
  out = parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3];
  *c._pos = p;
  return true;
}

bool read_ip4_range_subnet(_rctx& c, NetRange& out) {
  NetRange r;
  read_ip4addr(c, r.min_addr);
  const char*& pos = *c._pos;
  const char* p = pos;
  if (c.reader->skipLiteral(p, "..", 2)) {
    pos = p;
    read_ip4addr(c, r.max_addr);
  } else if (p = pos, c.reader->skipChar(p, '/')) {
    pos = p;
    r.is_subnet = 1;
    // A dotted mask is taken as written; otherwise a prefix length.
    const char* q = p;
    uint32_t parts[4];
    bool dotted = c.reader->readUint(q, true, parts[0], 0, 255);
    for (int i = 1; dotted && i < 4; ++i)
      dotted = c.reader->matchChar(q, '.') && c.reader->readUint(q, false, parts[i], 0, 255);
    if (dotted) {
      r.mask = parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3];
      pos = q;
    } else {
      q = p;
      uint32_t n = 0;
      if (!c.reader->readUint(q, true, n, 0, 32)) report_error(c, CFGLOG_IP4ADDR_EXPECTED);
      r.mask = n == 0 ? 0 : 0xFFFFFFFFu << (32 - n);
      pos = q;
    }
    r.max_addr = r.min_addr | ~r.mask;
  } else {
    r.max_addr = r.min_addr;
  }
  if (r.max_addr < r.min_addr) report_error(c, CFGLOG_IP4ADDR_EXPECTED);
  out = r;
  return true;
}

}  // namespace cfg
