// MLDoc, YAML syntax: the line reader and the state machine that turns indented lines, keys and
// "- " item marks into elements, lists of child elements and attributes.
#include <basecore/mldoc.h>

#include <basecore/ttt.h>

namespace {

// YAML reader states.
enum : uint32_t {
  BEFORE_FIRST = 0,
  LINE_IN_HAND = 1,
  JUST_OPENED = 2,
  READING_ATTRIBUTES = 3,
  CLOSED_OUTER = 4,
  TEXT_ENDED = 6,
  FINISHED = 7,
};

bool isPlainStart(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return c == '-' || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         u >= 0x80;
}

}  // namespace

bool MLDoc::get_yaml_line() {
  YamlLine& y = m_yaml;
  const char* e = m_text + m_length;
  y.end = e;
  const char* p = m_text + m_pos;
  int indent = 0;
  for (;;) {
    if (p >= e) {
      m_pos = m_length;
      return false;
    }
    if (*p == ' ') {
      ++indent;
    } else if (*p == '\t') {
      indent += 4;
    } else if (*p == '\r' || *p == '\n') {
      indent = 0;  // a blank line
    } else {
      break;
    }
    ++p;
  }
  y.item = false;
  if (p[0] == '-' && p + 1 < e && p[1] == ' ') {
    y.item = true;
    indent += 2;
    p += 2;
    if (p >= e) fail(LCA__Expected_attribute_name, p);
  }
  if (indent == 0) {
    y.level = 0;
  } else if (y.unit == 0) {
    y.unit = indent;
    y.level = 1;
  } else if (indent % y.unit != 0) {
    fail(LCA__Invalid_indent, p);
  } else {
    y.level = indent / y.unit;
  }

  if (*p == '"' || *p == '\'') fail(LCA__Quoted_names_are_not_supported, p);
  const char* k = p;
  while (p < e && *p != ':' && *p != ' ' && *p != '\t') {
    if (*p == '\r' || *p == '\n') fail(LCA__Expected__0, p);
    ++p;
  }
  if (p >= e) fail(LCA__Expected__0, p);
  if (p == k) fail(LCA__Empty_name, p);
  y.key = ChPair(k, p);
  while (p < e && (*p == ' ' || *p == '\t')) ++p;
  if (p >= e) fail(LCA__Expected__0, p);
  if (*p != ':') fail(LCA__Spaces_and_in_names_are_not, p);
  ++p;
  if (p >= e) fail(LCA__Expected_space_or_new_line, p);
  if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') fail(LCA__Character_in_names_is_not, p);
  while (p < e && (*p == ' ' || *p == '\t')) ++p;

  y.kind = 0;
  y.value = ChPair();
  if (p < e) {
    if (*p == '"') {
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
      y.kind = 'q';
      y.value = ChPair(p + 1, q);
      p = q + 1;
    } else if (*p == '\'') {
      const char* q = p + 1;
      for (;;) {
        while (q < e && *q != '\'') ++q;
        if (q >= e) fail(LCA__Closing_quote_is_missed, p);
        if (q + 1 < e && q[1] == '\'') {
          q += 2;
          continue;
        }
        break;
      }
      y.kind = 'a';
      y.value = ChPair(p + 1, q);
      p = q + 1;
    } else if (isPlainStart(*p)) {
      const char* q = p;
      while (q < e && *q != '\r' && *q != '\n' && !(*q == ':' && q + 1 < e && static_cast<unsigned char>(q[1]) <= 0x20))
        ++q;
      y.kind = 's';
      y.value = ChPair(p, q);
      p = q;
    }
  }
  while (p < e && (*p == ' ' || *p == '\t')) ++p;
  if (p < e) {
    if (*p == '\r') ++p;
    if (p >= e || *p != '\n') fail(LCA__Expected_end_of_line, p);
    ++p;
  }
  y.next = p;
  m_pos = uint32_t(p - m_text);
  return true;
}

// The closing token of the current element; shrink drops the lists opened inside it too.
void MLDoc::yamlClose(Token& t, bool shrink) {
  const char* here = m_text + m_pos;
  if (t.depth < 1 || t.depth > m_names.getCount()) fail(LCA__Bad_nesting, here);
  --t.depth;
  t.name = m_names[t.depth];
  if (shrink) m_names.cutTo(t.depth);
  t.start = t.end = here;
  t.kind = 0;
  t.opens = false;
  t.closes = true;
}

void MLDoc::step_yaml_close_token(Token& t) { yamlClose(t, true); }

void MLDoc::step_yaml_open_token(Token& t) {
  const int n = t.depth;
  if (n + 1 > DepthMax || n >= m_names.getCount()) fail(LCA__Bad_nesting, m_yaml.key.begin);
  t.depth = n + 1;
  t.name = m_names[n];
  t.start = m_yaml.next;
  t.end = m_text + m_length;
  t.kind = 0;
  t.opens = true;
  t.closes = false;
  m_yaml.state = JUST_OPENED;
}

bool MLDoc::step_yaml_finalize(Token& t) {
  if (t.depth > 0) {
    if (t.depth != m_names.getCount()) fail(LCA__Bad_nesting, m_text + m_pos);
    yamlClose(t, true);
    return true;
  }
  m_names.removeAll();
  m_yaml.state = FINISHED;
  return false;
}

bool MLDoc::step_yaml(Token& t) {
  YamlLine& y = m_yaml;
  switch (y.state) {
    case FINISHED:
      return false;
    case TEXT_ENDED:
      return step_yaml_finalize(t);
    case BEFORE_FIRST: {
      const char* here = m_text + m_pos;
      m_names.removeAll();
      m_names.append(ChPair(here, here));
      t.name = ChPair(here, here);
      t.start = here;
      t.end = m_text + m_length;
      t.kind = 0;
      t.depth = 1;
      t.opens = true;
      t.closes = false;
      y.state = READING_ATTRIBUTES;
      return true;
    }
    case JUST_OPENED:
      // The element's first line: an attribute, or (no value) the start of its first list.
      if (y.kind) {
        y.state = READING_ATTRIBUTES;
      } else {
        y.item = false;
        y.state = LINE_IN_HAND;
      }
      break;
    default:
      break;
  }
  if (y.state == READING_ATTRIBUTES) {
    for (;;) {
      if (!get_yaml_line()) {
        y.state = TEXT_ENDED;
        return step_yaml_finalize(t);
      }
      if (!y.item && y.level + 1 == t.depth && y.kind) continue;
      break;
    }
    y.state = LINE_IN_HAND;
  }

  const int b = y.level + 1;
  const int n = t.depth;
  if (b < n) {
    if (!y.item && y.kind) fail(LCA__Normal_attributes_does_not, y.key.begin);
    yamlClose(t, true);
    y.state = CLOSED_OUTER;
    return true;
  }
  if (b > n) {
    if (b != n + 1 || b != m_names.getCount()) fail(LCA__Bad_nesting, y.key.begin);
    if (!y.item) fail(LCA__Expected__1, y.key.begin);
    step_yaml_open_token(t);
    return true;
  }
  if (b != m_names.getCount()) fail(LCA__Bad_nesting, y.key.begin);
  if (y.item) {
    yamlClose(t, false);  // the previous item; the next step opens the new one
    y.state = LINE_IN_HAND;
    return true;
  }
  if (y.kind) fail(LCA__Normal_attributes_does_not, y.key.begin);
  pushName(y.key, y.key.begin);
  const char* listAt = y.next;
  if (!get_yaml_line() || !y.item || y.level != b) fail(LCA__Expected_first_item_of_array, listAt);
  step_yaml_open_token(t);
  return true;
}

bool MLDoc::attribute_yaml(const Token& t, Attribute& a) {
  YamlLine& y = m_yaml;
  if (y.state == JUST_OPENED) {
    if (!y.kind) {
      y.item = false;
      y.state = LINE_IN_HAND;
      return false;
    }
    y.state = READING_ATTRIBUTES;
    a.name = y.key;
    a.value = y.value;
    return true;
  }
  if (y.state != READING_ATTRIBUTES) return false;
  if (!get_yaml_line()) {
    y.state = TEXT_ENDED;
    return false;
  }
  if (!y.item && y.level + 1 == t.depth && y.kind) {
    a.name = y.key;
    a.value = y.value;
    return true;
  }
  y.state = LINE_IN_HAND;
  return false;
}
