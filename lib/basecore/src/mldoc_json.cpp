// MLDoc, JSON syntax: the lexer, stepping through objects and lists, and member attributes.
#include <basecore/mldoc.h>

#include <basecore/ttt.h>

#include <cstring>

namespace {

constexpr int kStart = 'S';  // no token before the position
constexpr int kValue = 's';

bool isJsonDelimiter(char c) {
  return static_cast<unsigned char>(c) <= 0x20 || c == '"' || c == ',' || c == ':' || c == '[' || c == ']' ||
         c == '{' || c == '}';
}

}  // namespace

int MLDoc::get_json_token(ChPair& text) {
  const char* e = m_text + m_length;
  const char* p = m_text + m_pos;
  while (p < e && static_cast<unsigned char>(*p) <= 0x20) ++p;
  if (p >= e) {
    m_pos = m_length;
    text = ChPair(e, e);
    return 0;
  }
  const char c = *p;
  if (c == ',' || c == ':' || c == '[' || c == ']' || c == '{' || c == '}') {
    text = ChPair(p, p + 1);
    m_pos = uint32_t(p + 1 - m_text);
    return c;
  }
  if (c == '"') {
    const char* q = p + 1;
    while (q < e && *q != '"') {
      if (*q == '\\') {
        if (q + 1 >= e) fail(LCA__Unsupported_escape_sequence, q);
        q += 2;
      } else {
        ++q;
      }
    }
    if (q >= e) fail(LCA__Closing_quote_is_missed, p);
    text = ChPair(p + 1, q);
    m_pos = uint32_t(q + 1 - m_text);
    return 'q';
  }
  const char* q = p;
  while (q < e && !isJsonDelimiter(*q)) {
    if (static_cast<unsigned char>(*q) >= 0x80) fail(LCA__Bad_character, q);
    ++q;
  }
  text = ChPair(p, q);
  m_pos = uint32_t(q - m_text);
  return 's';
}

// The token before the position, judged by the byte just before it.
int MLDoc::jsonPrevious() const {
  if (m_pos <= m_dataStart) return kStart;
  const char c = m_text[m_pos - 1];
  if (c == '[' || c == ']' || c == '{' || c == '}' || c == ',') return c;
  return kValue;
}

bool MLDoc::step_json(Token& t) {
  int prev = jsonPrevious();
  for (;;) {
    const char* at = m_text + m_pos;
    ChPair s;
    const int token = get_json_token(s);
    const int count = m_names.getCount();
    switch (token) {
      case ',':
        if (prev != ']' && prev != '}' && prev != kValue && prev != 'q') fail(LCA__Unexpected, s.begin);
        prev = ',';
        break;
      case ']':
        if (prev != ',' && prev != '[' && prev != '}') fail(LCA__Unexpected__2, s.begin);
        if (t.depth + 1 != count || count < 1) fail(LCA__Bad_nesting, s.begin);
        m_names.cutTo(count - 1);
        prev = ']';
        break;
      case 'q': {
        if (prev != '{' && prev != ',') fail(LCA__Unexpected_string, s.begin);
        ChPair colon;
        if (get_json_token(colon) != ':') fail(LCA__Expected__0, colon.begin);
        ChPair value;
        const int v = get_json_token(value);
        if (v == '[') {
          if (count != t.depth) fail(LCA__Bad_nesting, value.begin);
          pushName(s, value.begin);
          prev = '[';
        } else if (v == '{') {
          if (t.depth != 1 || count != 1) fail(LCA__Expected_string, value.begin);
          pushName(s, value.begin);
          m_pos = uint32_t(value.begin - m_text);
          prev = kValue;
        } else if (v == 'q' || v == 's') {
          prev = kValue;
        } else {
          fail(LCA__Expected_string, value.begin);
        }
        break;
      }
      case '{':
        if (prev != kStart && prev != ',' && prev != '[' && !(prev == kValue && count == 2))
          fail(LCA__Unexpected__1, s.begin);
        if (t.depth + 1 != count || t.depth >= DepthMax) fail(LCA__Bad_nesting, s.begin);
        t.name = m_names[t.depth];
        t.start = m_text + m_pos;
        t.end = m_text + m_length;
        t.kind = 0;
        ++t.depth;
        t.opens = true;
        t.closes = false;
        return true;
      case '}': {
        bool allowed = prev == ']' || prev == 'q' || prev == kValue || prev == '{' || prev == ',';
        if (t.depth == 1 && prev == '}' && count == 2) {
          m_names.cutTo(1);
          allowed = true;
        }
        if (!allowed) fail(LCA__Unexpected__0, s.begin);
        if (t.depth != m_names.getCount() || t.depth < 1) fail(LCA__Bad_nesting, s.begin);
        --t.depth;
        t.name = m_names[t.depth];
        t.start = t.end = m_text + m_pos;
        t.kind = 0;
        t.opens = false;
        t.closes = true;
        return true;
      }
      case 0:
        if (t.depth == 0 && count <= 1 && (prev == '}' || count == 0)) {
          m_names.removeAll();
          return false;
        }
        fail(LCA__Bad_nesting, at);
      default:
        fail(LCA__Unexpected_JSON_item, s.begin);
    }
  }
}

bool MLDoc::attribute_json(const Token& t, Attribute& a) { return attribute_json_scan(t, a, true); }

// pushLists: note the list (or the single child object) that ends the attributes, as stepping
// would; lookups leave the name stack alone.
bool MLDoc::attribute_json_scan(const Token& t, Attribute& a, bool pushLists) {
  ChPair s;
  int token = get_json_token(s);
  if (token == ',') token = get_json_token(s);
  switch (token) {
    case '[':
    case ']':
    case '{':
      fail(LCA__Bad_nesting, s.begin);
    case '}':
      m_pos = uint32_t(s.begin - m_text);
      return false;
    case 'q': {
      ChPair colon;
      if (get_json_token(colon) != ':') fail(LCA__Expected__0, colon.begin);
      ChPair value;
      const int v = get_json_token(value);
      if (v == 'q' || v == 's') {
        a.name = s;
        a.value = value;
        return true;
      }
      const int count = m_names.getCount();
      if (v == '[') {
        if (!pushLists) return false;
        if (count != t.depth) fail(LCA__Bad_nesting, value.begin);
        pushName(s, value.begin);
        return false;
      }
      if (v == '{') {
        if (count != 1 && pushLists) fail(LCA__Expected_string, value.begin);
        m_pos = uint32_t(value.begin - m_text);
        if (pushLists) pushName(s, value.begin);
        return false;
      }
      fail(LCA__Expected_string, value.begin);
    }
    default:
      fail(LCA__Unexpected_JSON_item, s.begin);
  }
}
