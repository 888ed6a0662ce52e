// The reader of the XML subset: byte by byte over a std::istream (take, peek, put back).
#include "xmlhash.h"

#include <basekit/xmldocument.h>

#include <algorithm>
#include <istream>
#include <memory>
#include <string>

namespace {

constexpr int kEnd = std::char_traits<char>::eof();

bool isSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool endsToken(int c) {
  return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '/' || c == ';' || c == '<' || c == '=' || c == '>';
}

int hexDigitValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

[[noreturn]] void fail(const std::string& message) { throw XMLParserError(message); }

// The reading steps shared by elements, the document and the declaration.
class XmlInput {
public:
  explicit XmlInput(std::istream& in) : m_in(in) {}

  // Next byte; the end of the input is an error naming what was expected, if anything.
  char take(const char* expected = nullptr) {
    const int c = m_in.get();
    if (c == kEnd) endOfStream(expected);
    return static_cast<char>(c);
  }

  char peek() {
    const int c = m_in.peek();
    if (c == kEnd) endOfStream(nullptr);
    return static_cast<char>(c);
  }

  void putBack() { m_in.unget(); }

  // The stream's plain get: the end of the input comes back as kEnd.
  int plainGet() { return m_in.get(); }

  void skip() {
    for (int c = m_in.peek(); c != kEnd && isSpace(c); c = m_in.peek()) m_in.get();
  }

  bool atEnd() { return m_in.peek() == kEnd; }
  bool bad() const { return m_in.bad(); }

  std::string token() {
    skip();
    checkReadable();
    std::string text;
    for (char c = take(); !endsToken(static_cast<unsigned char>(c)); c = take()) {
      // The writer ends texts at a zero byte, so a name holding one would come back as another name.
      if (c == '\0') fail("zero byte in a name");
      text += c;
    }
    putBack();
    return text;
  }

  std::string value() {
    skip();
    checkReadable();
    const char first = take();
    if (first != '"' && first != '\'') {
      putBack();
      return token();
    }
    std::string text;
    bool cut = false;
    for (char c = take("\" or '"); c != first; c = take("\" or '")) keep(text, cut, c == '&' ? reference() : c);
    return text;
  }

  std::string body() {
    skip();
    checkReadable();
    std::string text;
    bool cut = false;
    for (char c = take(); c != '<'; c = take()) keep(text, cut, c == '&' ? reference() : c);
    putBack();
    return text;
  }

  // Reads one tag into t; true when it was self-closing.
  bool tag(XMLDeclaration::tag& t) {
    char c;
    do skip();
    while (comment(c));
    if (c != '<') fail("'<' expected at begining of tag");
    // A record is reused when a document is read again: its flag starts over.
    t.closing = false;
    skip();
    if (peek() == '/') {
      take();
      t.closing = true;
    }
    t.name = token();
    if (!t.closing) attributes(t);
    skip();
    bool selfClosing = false;
    if (!t.closing && peek() == '/') {
      take();
      t.closing = true;
      selfClosing = true;
    }
    if (take() != '>') fail("'>' expected at end of tag");
    // Written back as "<!..." or "<?...", such a name would open a comment or a declaration.
    if (!t.name.empty() && (t.name[0] == '!' || t.name[0] == '?')) fail("'!' or '?' at the start of a name");
    return selfClosing;
  }

  // Pseudo-attributes of the declaration, up to and including its "?>".
  void declarationRest() {
    skip();
    while (peek() != '?') {
      token();
      skip();
      if (plainGet() != '=') fail("'=' expected");
      value();
      skip();
    }
    take();
    if (take() != '>') fail("\"?>\" expected");
  }

private:
  [[noreturn]] static void endOfStream(const char* expected) {
    std::string message = "Unexpected end of stream";
    if (expected) message = message + ", while '" + expected + "' ecpected";
    fail(message);
  }

  // The writer ends texts at a zero byte: the tree keeps a text up to it too, so that what a program reads is what
  // it writes back. The rest of the text is still read.
  static void keep(std::string& text, bool& cut, char c) {
    cut = cut || c == '\0';
    if (!cut) text += c;
  }

  void checkReadable() const {
    if (bad()) fail("stream read error");
  }

  void expect(const char* rest, const char* expected) {
    for (; *rest; ++rest)
      if (take(expected) != *rest) fail("Unknown Entity");
  }

  // After '&': the byte the entity or character reference stands for.
  char reference() {
    switch (take()) {
      case '#':
        return characterReference();
      case 'a':
        switch (take("&amp; or &apos;")) {
          case 'm':
            expect("p;", "&amp;");
            return '&';
          case 'p':
            expect("os;", "&apos;");
            return '\'';
        }
        break;
      case 'g':
        expect("t;", "&gt;");
        return '>';
      case 'l':
        expect("t;", "&lt;");
        return '<';
      case 'q':
        expect("uot;", "&quot;");
        return '"';
    }
    fail("Unknown Entity");
  }

  // After "&#": values 9 to 255, each one byte.
  char characterReference() {
    unsigned value = 0;
    bool digits = false;
    char c = take();
    if (c == 'x') {
      for (c = take("#x<hex>;"); c != ';'; c = take("#x<hex>;")) {
        const int digit = hexDigitValue(static_cast<unsigned char>(c));
        if (digit < 0) fail("invalid hexadecimal value");
        value = value * 16 + static_cast<unsigned>(digit);
        if (value > 255) fail("to big hexadecimal value");
        digits = true;
      }
    } else {
      for (; c != ';'; c = take("#<num>;")) {
        if (c < '0' || c > '9') fail("invalid decimal value");
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 255) fail("to big decimal value");
        digits = true;
      }
    }
    if (!digits || value < 9) fail("not printable hexadecimal char");
    return static_cast<char>(value);
  }

  // Takes a byte c; when it opens a comment, consumes the comment and answers true.
  bool comment(char& c) {
    c = take();
    if (c != '<' || peek() != '!') return false;
    take();
    const char first = take("<!--");
    const char second = take("<!--");
    if (first != '-' || second != '-') fail("'<!--' expected");
    // A byte that breaks "-->" is not looked at again, so "--->" does not close.
    for (;;) {
      if (take("-->") != '-') continue;
      if (take("-->") != '-') continue;
      if (take("-->") == '>') return true;
    }
  }

  void attributes(XMLDeclaration::tag& t) {
    skip();
    char c = peek();
    if (c == '>') return;
    while (c != '/') {
      auto& attr = t.attributes.emplace_back();
      attr.first = token();
      skip();
      if (plainGet() != '=') fail("'=' expected");
      attr.second = value();
      skip();
      c = peek();
      if (c == '>') return;
    }
  }

  std::istream& m_in;
};

}  // namespace

void XMLDeclaration::Read(std::istream& in, unsigned depth) {
  XmlInput input(in);
  input.skip();
  std::shared_ptr<tag> end;
  if (input.peek() != '<') {
    m_body = input.body();
    end = std::make_shared<tag>();
    input.tag(*end);
  } else {
    end = ReadElements(in, depth);
  }
  if (!end->closing) fail(m_tag->name + " [End tag expected]");
  if (end->name != m_tag->name) fail(m_tag->name + " [End tag mismatch]");
}

std::shared_ptr<XMLDeclaration::tag> XMLDeclaration::ReadElements(std::istream& in, unsigned depth) {
  XmlInput input(in);
  for (;;) {
    auto childTag = std::make_shared<tag>();
    const bool selfClosing = input.tag(*childTag);
    if (childTag->closing && !selfClosing) return childTag;
    if (depth >= kMaxNestingDepth) fail("Elements nested deeper than " + std::to_string(kMaxNestingDepth) + " levels");
    std::unique_ptr<XMLDeclaration> child(new XMLDeclaration(std::move(childTag)));
    if (!selfClosing) child->Read(in, depth + 1);
    m_elements.push_back(child.get());
    child.release();
  }
}

void XMLDocument::processXMLheader(std::istream& in) {
  XmlInput input(in);
  if (input.token() != "?xml") fail("\"xml\" expected");
  input.declarationRest();
}

void XMLDocument::Read(std::istream& in) {
  XmlInput input(in);
  input.skip();
  char c = input.take();
  if (static_cast<unsigned char>(c) == 0xEF) {
    const char second = input.take();
    const char third = input.take();
    if (static_cast<unsigned char>(second) != 0xBB || static_cast<unsigned char>(third) != 0xBF)
      fail("Unexpected symbol, when parsing Byte Order Mark (BOM). UTF-8 only supported: EF BB BF");
    c = input.take();
  }
  // Without a '<' here there is no root element: refuse rather than accept an empty document.
  if (c != '<') fail("End of file expected");
  if (input.peek() == '?')
    processXMLheader(in);
  else
    input.putBack();
  // The root's tag joins the document only once it has been read whole (its attributes after those the document
  // has): a broken one leaves nothing behind that a document written after the failed read would carry.
  tag root;
  const bool selfClosing = input.tag(root);
  m_tag->name = std::move(root.name);
  m_tag->attributes.splice(m_tag->attributes.end(), root.attributes);
  if (!selfClosing) XMLDeclaration::Read(in, 1);
  m_tag->closing = false;

  input.skip();
  if (input.bad()) fail("Read error");
  if (!input.atEnd()) fail("End of file expected");

  // One digest names one tree: a second "Hash" would outlive this reading and go only at the next.
  const auto& attributes = m_tag->attributes;
  if (std::count_if(attributes.begin(), attributes.end(), [](const auto& a) { return a.first == "Hash"; }) > 1)
    fail("more than one Hash attribute");
  const std::string hash = GetAttr("Hash");
  DelAttr("Hash");
  if (!m_hashProtected) return;
  if (hash.empty()) throw XMLHashError("empty hash attribute");
  if (hash != xmlTreeDigestHex(*this)) throw XMLHashError("invalid hash");
}
