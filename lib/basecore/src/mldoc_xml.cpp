// MLDoc, XML syntax: tokens (tags, comments, declarations) and the attributes of a tag.
#include <basecore/mldoc.h>

#include <basecore/ttt.h>

#include <cstring>

namespace {

enum XmlClass : unsigned char { INVALID = 0, NAME = 1, WHITE = 2, SPECIAL = 3 };

struct XmlClasses {
  unsigned char table[256];
  XmlClasses() {
    memset(table, INVALID, sizeof table);
    for (int c = '0'; c <= '9'; ++c) table[c] = NAME;
    for (int c = 'A'; c <= 'Z'; ++c) table[c] = NAME;
    for (int c = 'a'; c <= 'z'; ++c) table[c] = NAME;
    for (unsigned char c : {'.', '-', '_', ':'}) table[c] = NAME;
    for (unsigned char c : {' ', '\t', '\n', '\r'}) table[c] = WHITE;
    for (unsigned char c : {'/', '<', '>'}) table[c] = SPECIAL;
  }
};

const XmlClasses kClasses;

inline unsigned char classOf(char c) { return kClasses.table[static_cast<unsigned char>(c)]; }

}  // namespace

bool MLDoc::step_xml(Token& t) {
  const char* e = m_text + m_length;
  const char* p = m_text + m_pos;
  if (p >= e) return false;
  p = static_cast<const char*>(memchr(p, '<', size_t(e - p)));
  if (!p) {
    m_pos = m_length;
    return false;
  }
  const char* lt = p;
  ++p;
  if (p >= e) fail(LCA__XML_tag_is_not_finished, lt);

  if (*p == '!') {
    for (const char* q = p + 5; q < e; ++q) {
      if (*q == '>' && q[-1] == '-' && q[-2] == '-') {
        t.start = lt;
        t.end = q + 1;
        t.name = ChPair(p, p);
        t.kind = 2;
        t.opens = t.closes = false;
        m_pos = uint32_t(t.end - m_text);
        return true;
      }
    }
    fail(LCA__XML_comment_is_not_finished, lt);
  }

  int kind = 0;
  bool opens = true, closes = false;
  ChPair name(p, p);
  if (*p == '/') {
    opens = false;
    closes = true;
    ++p;
  } else if (*p == '?') {
    kind = 1;
    opens = false;
    ++p;
  }
  const char* q = p;
  if (kind == 0) {
    while (q < e && classOf(*q) == NAME) {
      if (q - p >= TokenNameMax - 2) fail(LCA__Too_long_XML_tag, q);
      ++q;
    }
    if (q >= e) fail(LCA__XML_tag_is_not_finished, lt);
    if (classOf(*q) == INVALID) fail(LCA__Bad_character_in_XML_tag, q);
    if (*q == '<') fail(LCA__Nested_XML_tag, q);
    if (q == p) fail(LCA__Empty_XML_tag, q);
    name = ChPair(p, q);
  }
  const char* gt = q;
  if (kind != 0 || *q != '>') {
    bool quoted = false;
    for (; gt < e; ++gt) {
      if (*gt == '"')
        quoted = !quoted;
      else if (*gt == '>' && !quoted)
        break;
    }
    if (gt >= e) fail(LCA__XML_tag_is_not_finished, lt);
  }

  int depth = t.depth;
  if (closes) {
    --depth;
  } else if (opens) {
    if (gt[-1] == '/' && gt - 1 > lt + 1)
      closes = true;
    else if (++depth > DepthMax)
      fail(LCA__Bad_nesting, lt);
  }
  t.start = lt;
  t.end = gt + 1;
  t.name = name;
  t.kind = kind;
  t.depth = depth;
  t.opens = opens;
  t.closes = closes;
  m_pos = uint32_t(t.end - m_text);
  return true;
}

bool MLDoc::attribute_xml(const Token& t, Attribute& a) {
  if (!t.start || !t.end) return false;
  const char* s = t.start;
  const char* e = t.end;
  const char* p = m_text + m_pos;
  if (p <= s || p >= e) {
    p = s;
    while (p < e && classOf(*p) != WHITE) {
      if (*p == '>') {
        m_pos = uint32_t(e - m_text);
        return false;
      }
      ++p;
    }
    if (p >= e) fail(LCA__Unexpected_end_of_token, p);
  }
  while (p < e && classOf(*p) == WHITE) ++p;
  if (p >= e) fail(LCA__Unexpected_end_of_token, p);
  if (strchr("!-/>?", *p) && *p) {
    m_pos = uint32_t(e - m_text);
    return false;
  }
  if (classOf(*p) == INVALID) fail(LCA__Bad_character_instead_begin_of, p);

  const char* n = p;
  while (p < e && classOf(*p) == NAME) {
    if (p - n >= AttributeNameMax - 1) fail(LCA__Too_long_attribute_name, p);
    ++p;
  }
  if (p >= e) fail(LCA__End_of_attribute_name_is_not, p);
  if (*p != '=' && classOf(*p) != WHITE) fail(LCA__Bad_character_in_attribute_name, p);
  a.name = ChPair(n, p);

  while (p < e && classOf(*p) == WHITE) ++p;
  if (p >= e) fail(LCA__Unexpected_end_of_token, p);
  if (*p != '=') fail(LCA__Character_expected_before_quote, p);
  ++p;
  while (p < e && classOf(*p) == WHITE) ++p;
  if (p >= e) fail(LCA__Unexpected_end_of_token, p);
  if (*p == '=') fail(LCA__Duplicate_before_attribute_value, p);
  if (*p != '"') fail(LCA__Initial_quote_expected_after, p);
  const char* v = ++p;
  const char* close = static_cast<const char*>(memchr(v, '"', size_t(e - v)));
  if (!close) fail(LCA__Closing_quote_is_missed, v - 1);
  m_pos = uint32_t(close + 1 - m_text);

  const char* vb = v;
  const char* ve = close;
  while (vb < ve && (*vb == '\r' || *vb == '\n')) ++vb;
  while (ve > vb && (ve[-1] == '\r' || ve[-1] == '\n')) --ve;
  a.value = ChPair(vb, ve);
  bool warned = false;
  for (char* c = m_text + (vb - m_text); c < ve; ++c) {
    if (static_cast<unsigned char>(*c) < 0x20) {
      if (!warned) {
        warnSuspiciousAttribute(&t, &a);
        warned = true;
      }
      *c = ' ';
    }
  }
  return true;
}

ChPair MLDoc::content(Token& t) {
  if (m_format != XML) fail(LCA__Cannot_read_plain_content_for, nullptr);
  if (t.closes || !t.end) fail(LCA__Pair_token_not_found, nullptr);
  m_pos = uint32_t(t.end - m_text);
  Token next = t;
  if (!step_xml(next) || next.kind != 0 || next.opens || !next.closes) fail(LCA__Pair_token_not_found, nullptr);
  t.depth = next.depth;
  return ChPair(t.end, next.start);
}
