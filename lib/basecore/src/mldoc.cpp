// MLDoc: loading, format detection, positions and messages, navigation and attribute lookup.
#include <basecore/mldoc.h>

#include <basecore/bag.h>
#include <basecore/ttt.h>
#include <basecore/utf8file.h>

#include <cstring>
#include <exception>
#include <new>

const char* const MLDocBase::formatName[3] = {"XML", "JSON", "YAML"};

MLDoc::MLDoc() = default;

MLDoc::~MLDoc() { delete[] m_text; }

void MLDoc::warnSuspiciousAttribute(const Token*, const Attribute*) const {}

void MLDoc::fail(int id, const char* at) {
  if (at && m_text && at >= m_text && at <= m_text + m_length) m_pos = uint32_t(at - m_text);
  throw TTT(LOCDICT_BASECORE, id);
}

// ---- loading ----

void MLDoc::release() {
  delete[] m_text;
  m_text = nullptr;
  m_length = 0;
  m_pos = 0;
  m_line = m_column = 1;
  m_offset = 0;
  m_dataStart = 0;
  m_format = NONE;
  m_names.removeAll();
  m_yaml = YamlLine();
}

void MLDoc::setText(char* text, uint32_t length) {
  m_text = text;
  m_length = length;
}

void MLDoc::load(const char* path) {
  release();
  m_source = path;
  ArrayHolder<char> data;
  const uint64_t n = UTF8File::load(path, data, SizeMax, false);
  setText(data.release(), uint32_t(n));
  guessFormat(path);
}

namespace {

[[noreturn]] void failWithName(int id, const char* name) {
  UTF8File reporter(true);
  reporter.erro(LOCDICT_BASECORE, id, name ? name : "", 0);
  throw TTT(LOCDICT_BASECORE, id);  // not reached: the reporter throws
}

}  // namespace

void MLDoc::load(const char* name, const char* text, int length) {
  release();
  m_source = name;
  if (length < 0 || (length > 0 && !text)) failWithName(LCA__Not_enough_memory_to_load_file, name);
  if (uint32_t(length) > SizeMax) failWithName(LCA__Too_big_file, name);
  char* copy = nullptr;
  if (length > 0) {
    copy = new (std::nothrow) char[size_t(length)];
    if (!copy) failWithName(LCA__Not_enough_memory_to_load_file, name);
    memcpy(copy, text, size_t(length));
  }
  setText(copy, uint32_t(length));
  guessFormat(name);
}

void MLDoc::load(const char* name, Bag& bag) {
  release();
  m_source = name;
  if (uint32_t(bag.getSize()) > SizeMax) failWithName(LCA__Too_big_file, name);
  int size = 0;
  char* data = static_cast<char*>(bag.steal(size));
  setText(data, uint32_t(size));
  guessFormat(name);
}

char* MLDoc::steal(int& length) {
  char* text = m_text;
  length = int(m_length);
  m_text = nullptr;
  release();
  return text;
}

void MLDoc::guessFormat(const char* name) {
  m_pos = 0;
  m_dataStart = 0;
  m_line = m_column = 1;
  m_offset = 0;
  m_format = NONE;
  m_encoding = 8;
  m_names.removeAll();
  m_yaml = YamlLine();
  const unsigned char* t = reinterpret_cast<const unsigned char*>(m_text);
  if (m_length > 2 && t[0] == 0xEF && t[1] == 0xBB && t[2] == 0xBF) {
    m_pos = m_dataStart = 3;
  } else if (m_length > 1 && ((t[0] == 0xFE && t[1] == 0xFF) || (t[0] == 0xFF && t[1] == 0xFE))) {
    failWithName(LCA__UTF_16_BOM_is_not_supported, name);
  }
  if (m_length - m_pos < 3) failWithName(LCA__Too_short_file, name);

  const char* p = m_text + m_pos;
  if (*p == '{') {
    m_format = JSON;
    m_names.append(ChPair(p, p));
    return;
  }
  if (*p == '<') {
    m_format = XML;
    if (p[1] != '?') return;
    try {
      Token declaration;
      if (!step_xml(declaration) || declaration.kind != 1) throw TTT();
      Attribute a;
      m_pos = uint32_t(declaration.start - m_text);
      while (attribute_xml(declaration, a)) {
        if (!a.name.equal("encoding")) continue;
        if (a.value.equal_i_ascii("utf-8"))
          m_encoding = 8;
        else if (a.value.equal_i_ascii("windows-1251"))
          m_encoding = 1251;
        else
          failWithName(LCA__Specified_encoding_is_not, name);
      }
      m_pos = uint32_t(declaration.end - m_text);
    } catch (const TTT& error) {
      int dictionary = 0, id = -1;
      error.getIds(&dictionary, &id);
      if (id == LCA__Specified_encoding_is_not) throw;
      failWithName(LCA__XML_header_is_not_found_or, name);
    }
    return;
  }
  if (p[0] == '-' && p[1] == '-' && p[2] == '-') {
    m_format = YAML;
    m_pos += 3;
    if (m_pos < m_length && m_text[m_pos] == '\r') ++m_pos;
    if (m_pos < m_length && m_text[m_pos] == '\n') ++m_pos;
    return;
  }
  failWithName(LCA__Unknown_text_format, name);
}

// ---- positions and messages ----

void MLDoc::getPosition(int& line, int& column) {
  if (m_pos == 0 || m_pos >= m_length) {
    line = column = 1;
    return;
  }
  uint32_t l = 1, c = 1, i = 0;
  if (m_pos >= m_offset && m_offset > 0) {
    l = m_line;
    c = m_column;
    i = m_offset;
  } else if (m_length > 2 && !memcmp(m_text, "\xEF\xBB\xBF", 3)) {
    i = 3;
  }
  for (; i < m_pos; ++i) {
    const unsigned char b = static_cast<unsigned char>(m_text[i]);
    if (b == '\n') {
      ++l;
      c = 1;
    } else if (b == '\t') {
      c = ((c - 1) / 4) * 4 + 5;
    } else if (b == '\r' || (b >= 0x80 && b <= 0xBF)) {
    } else {
      ++c;
    }
  }
  m_line = l;
  m_column = c;
  m_offset = m_pos;
  line = int(l);
  column = int(c);
}

void MLDoc::formMessage(TTT& message) {
  if (!m_source.empty()) {
    message <= TTP(LOCDICT_BASECORE, LCA__Path_s);
    message < m_source.asCharPtr();
  }
  if (m_pos != 0) {
    int line, column;
    getPosition(line, column);
    message <= TTP(LOCDICT_BASECORE, LCA__Line_d_Column_d);
    message < line;
    message < column;
  }
}

unsigned MLDoc::passAttributes(const Token& token) const {
  if (m_format == XML && token.end && m_text) return unsigned(token.end - m_text);
  return m_pos;
}

// ---- stepping by format ----

bool MLDoc::step(Token& token) {
  if (!m_text) return false;
  switch (m_format) {
    case XML:
      return step_xml(token);
    case JSON:
      return step_json(token);
    case YAML:
      return step_yaml(token);
    default:
      return false;
  }
}

bool MLDoc::attribute(const Token& token, Attribute& a) {
  if (!m_text) return false;
  switch (m_format) {
    case XML:
      return attribute_xml(token, a);
    case JSON:
      return attribute_json(token, a);
    case YAML:
      return attribute_yaml(token, a);
    default:
      return false;
  }
}

void MLDoc::pushName(const ChPair& name, const char* at) {
  if (m_names.getCount() > DepthMax) fail(LCA__Bad_nesting, at);
  m_names.append(name);
}

// ---- attribute lookups ----

MLDoc::ReaderState MLDoc::saveState() const { return ReaderState{m_pos, m_names.getCount(), m_yaml}; }

void MLDoc::restoreState(const ReaderState& state) {
  m_pos = state.pos;
  m_names.cutTo(state.names);
  m_yaml = state.line;
}

// Positions the reader at the token's first attribute; false when the token has none to read.
bool MLDoc::beginAttributeScan(const Token& token) {
  if (!m_text || !token.start) return false;
  switch (m_format) {
    case XML:
    case JSON:
      m_pos = uint32_t(token.start - m_text);
      return true;
    case YAML: {
      if (!token.opens) return false;
      if (token.depth == 1) {
        // The outermost element: its attributes are the lines from its start.
        m_pos = uint32_t(token.start - m_text);
        m_yaml.state = 3;
        return true;
      }
      // An item: its first line (the one ending just before its start) holds its first attribute.
      const char* p = token.start;
      if (p > m_text && p[-1] == '\n') --p;
      if (p > m_text && p[-1] == '\r') --p;
      while (p > m_text && p[-1] != '\n') --p;
      m_pos = uint32_t(p - m_text);
      if (!get_yaml_line()) return false;
      m_yaml.state = 2;
      return true;
    }
    default:
      return false;
  }
}

bool MLDoc::nextAttribute(const Token& token, Attribute& a) {
  switch (m_format) {
    case XML:
      return attribute_xml(token, a);
    case JSON:
      return attribute_json_scan(token, a, false);
    case YAML:
      return attribute_yaml(token, a);
    default:
      return false;
  }
}

ChPair MLDoc::getAttributeValue(const Token& token, const char* name) { return getAttributeValue(token, ChPair(name)); }

ChPair MLDoc::getAttributeValue(const Token& token, const ChPair& name) {
  const ReaderState saved = saveState();
  ChPair value;
  if (beginAttributeScan(token)) {
    Attribute a;
    while (nextAttribute(token, a)) {
      if (a.name.len() == name.len() && (name.len() == 0 || !memcmp(a.name.begin, name.begin, size_t(name.len())))) {
        value = a.value;
        break;
      }
    }
  }
  if (m_format == XML) {
    if (token.end) m_pos = uint32_t(token.end - m_text);
  } else {
    restoreState(saved);
  }
  return value;
}

bool MLDoc::getAttributeBool(const Token& token, const char* name) {
  return getAttributeValue(token, name).equal("true");
}

bool MLDoc::getAttributeBool(const Token& token, const ChPair& name) {
  return getAttributeValue(token, name).equal("true");
}

MLDoc::AttributeIterator::AttributeIterator(MLDoc* doc, const Token& token)
    : m_doc(doc), m_token(token), m_saved(doc->saveState()), m_exceptions(std::uncaught_exceptions()) {
  m_active = m_doc->beginAttributeScan(token);
}

MLDoc::AttributeIterator::~AttributeIterator() {
  if (std::uncaught_exceptions() > m_exceptions) return;
  if (m_doc->m_format == XML) {
    if (m_token.end && m_doc->m_text) m_doc->m_pos = uint32_t(m_token.end - m_doc->m_text);
  } else {
    m_doc->restoreState(m_saved);
  }
}

bool MLDoc::AttributeIterator::operator()(Attribute& a) {
  if (!m_active) return false;
  m_active = m_doc->nextAttribute(m_token, a);
  return m_active;
}

bool MLDoc::AttributeIterator::operator()(Attribute& a, const char* name) { return (*this)(a, ChPair(name)); }

bool MLDoc::AttributeIterator::operator()(Attribute& a, const ChPair& name) {
  while ((*this)(a)) {
    if (a.name.len() == name.len() && (name.len() == 0 || !memcmp(a.name.begin, name.begin, size_t(name.len()))))
      return true;
  }
  return false;
}

// ---- children ----

MLDoc::ChildIterator::ChildIterator(MLDoc* doc, Token& token) : m_token(token), m_doc(doc) {
  if (!token.start) {
    const char* here = doc->m_text ? doc->m_text + doc->m_pos : nullptr;
    token.start = token.end = here;
    token.name = ChPair(here, here);
    m_start = doc->m_pos;
    m_level = 0;
    return;
  }
  m_start = (doc->m_format == XML && token.end && doc->m_text) ? uint32_t(token.end - doc->m_text) : doc->m_pos;
  doc->m_pos = m_start;
  m_level = token.closes ? -1 : token.depth;
}

bool MLDoc::ChildIterator::operator()() {
  if (m_level < 0) return false;
  for (;;) {
    if (!m_doc->step(m_token)) {
      if (m_level == 0) {
        m_level = -1;
        return false;
      }
      m_doc->m_pos = m_start;
      throw TTT(LOCDICT_BASECORE, LCA__Closing_tag_not_found);
    }
    if (m_token.kind == 0 && m_token.opens && m_token.depth == (m_token.closes ? m_level : m_level + 1)) return true;
    if (m_token.depth < m_level) {
      m_level = -1;
      return false;
    }
  }
}

bool MLDoc::ChildIterator::operator()(const char* name) { return (*this)(ChPair(name)); }

bool MLDoc::ChildIterator::operator()(const ChPair& name) {
  while ((*this)()) {
    if (m_token.name.len() == name.len() &&
        (name.len() == 0 || !memcmp(m_token.name.begin, name.begin, size_t(name.len()))))
      return true;
  }
  return false;
}
