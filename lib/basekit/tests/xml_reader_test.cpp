#include "xml_test_support.h"

#include <basekit/xmldocument.h>

#include <gtest/gtest.h>

#include <sstream>
#include <streambuf>
#include <string>

using xmltest::readResult;

namespace {

const std::string kBom = "\xEF\xBB\xBF";

struct ReadCase {
  const char* label;
  std::string input;
  std::string result;  // the picture at level 0, or "parser: <message>"
};

}  // namespace

TEST(XmlReader, EdgeTable) {
  const ReadCase cases[] = {
      {"empty input", "", "parser: Unexpected end of stream"},
      {"white space only", " \t\r\n\v\f", "parser: Unexpected end of stream"},
      {"self-closing root, name from input", "<a/>", "<a></a>\n"},
      {"empty root", "<a></a>", "<a></a>\n"},
      {"white space inside tags", "< a >< / a >", "<a></a>\n"},
      {"names may hold ':'", "<a:b x:y='1'/>", "<a:b x:y=\"1\"></a:b>\n"},
      {"UTF-8 mark", kBom + "<root/>", "<root></root>\n"},
      {"UTF-8 mark after white space", "\n" + kBom + "<root/>", "<root></root>\n"},
      {"UTF-8 mark, line end, root", kBom + "\n<root/>", "parser: End of file expected"},
      {"UTF-16 mark", "\xFF\xFE<root/>", "parser: End of file expected"},
      {"broken UTF-8 mark", "\xEF\xBB<r/>",
       "parser: Unexpected symbol, when parsing Byte Order Mark (BOM). UTF-8 only supported: EF BB BF"},
      {"UTF-8 mark only", kBom, "parser: Unexpected end of stream"},
      {"declaration leaves no trace", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r x='1'/>", "<r x=\"1\"></r>\n"},
      {"declaration after mark", kBom + "<?xml version='1.0'?><r/>", "<r></r>\n"},
      {"declaration upper case", "<?XML version=\"1.0\"?><r/>", "parser: \"xml\" expected"},
      {"declaration without pseudo-attributes", "<?xml?><r/>", "parser: \"xml\" expected"},
      {"declaration not closed by ?>", "<?xml version='1.0'?x<r/>", "parser: \"?>\" expected"},
      {"declaration pseudo-attribute without =", "<?xml version?><r/>", "parser: '=' expected"},
      {"comment before declaration", "<!-- c --><?xml version=\"1.0\"?><r/>", "parser: '=' expected"},
      {"three quoting styles in order", "<a x=1 y='2' z=\"3\"/>", "<a x=\"1\" y=\"2\" z=\"3\"></a>\n"},
      {"repeated attribute names stay", "<a k='1' k='2'/>", "<a k=\"1\" k=\"2\"></a>\n"},
      {"other quote and markup inside a value", "<a x='<>\"' y=\"'\"/>", "<a x=\"&lt;&gt;&quot;\" y=\"'\"></a>\n"},
      {"unquoted value before />", "<a x=1/>", "<a x=\"1\"></a>\n"},
      {"attribute without value", "<a x>", "parser: '=' expected"},
      {"attribute at end of input", "<a x", "parser: Unexpected end of stream"},
      {"unclosed quoted value", "<a x='1", "parser: Unexpected end of stream, while '\" or '' ecpected"},
      {"space inside />", "<a x='1' / >", "parser: '>' expected at end of tag"},
      {"end tag with attributes", "<a></a x='1'>", "parser: '>' expected at end of tag"},
      {"tag at end of input", "<a", "parser: Unexpected end of stream"},
      {"entities and character references", "<a>AT&amp;T &#65;&#x42;</a>", "<a>AT&amp;T AB</a>\n"},
      {"all five entities", "<a>&apos;&quot;&lt;&gt;&amp;</a>", "<a>'\"&lt;&gt;&amp;</a>\n"},
      {"reference in attribute", "<a v='&#x9;&amp;&#10;'/>", "<a v=\"\t&amp;\n\"></a>\n"},
      {"reference below 9", "<a>&#8;</a>", "parser: not printable hexadecimal char"},
      {"hex reference below 9", "<a>&#x0;</a>", "parser: not printable hexadecimal char"},
      {"reference 9 is the lowest", "<a>&#9;x</a>", "<a>\tx</a>\n"},
      {"decimal above 255", "<a>&#256;</a>", "parser: to big decimal value"},
      {"hex above 255", "<a>&#x100;</a>", "parser: to big hexadecimal value"},
      {"hex reference gives one byte", "<a>&#xE9;</a>", "<a>\xE9</a>\n"},
      {"255 is the highest", "<a>&#255;&#xFf;</a>", "<a>\xFF\xFF</a>\n"},
      {"bad hex digit", "<a>&#xG1;</a>", "parser: invalid hexadecimal value"},
      {"bad decimal digit", "<a>&#1a;</a>", "parser: invalid decimal value"},
      {"hex without digits", "<a>&#x;</a>", "parser: not printable hexadecimal char"},
      {"decimal without digits", "<a>&#;</a>", "parser: not printable hexadecimal char"},
      {"unknown entity", "<a>&nbsp;</a>", "parser: Unknown Entity"},
      {"entity not ended by ;", "<a>&ampx</a>", "parser: Unknown Entity"},
      {"&a followed by another letter", "<a>&ax;</a>", "parser: Unknown Entity"},
      {"end inside entity", "<a>AT&am", "parser: Unexpected end of stream, while '&amp;' ecpected"},
      {"end after &a", "<a>&a", "parser: Unexpected end of stream, while '&amp; or &apos;' ecpected"},
      {"end inside hex reference", "<a>&#x4", "parser: Unexpected end of stream, while '#x<hex>;' ecpected"},
      {"end inside decimal reference", "<a>&#6", "parser: Unexpected end of stream, while '#<num>;' ecpected"},
      {"end after &", "<a>&", "parser: Unexpected end of stream"},
      {"leading white space dropped, trailing kept", "<a>  text  </a>", "<a>text  </a>\n"},
      {"CR LF in body read as is, written as LF", "<a>l1\r\nl2</a>", "<a>l1\nl2</a>\n"},
      {"CR CR LF in body written as LF", "<a>l1\r\r\nl2\rl3</a>", "<a>l1\nl2\rl3</a>\n"},
      {"text then self-closing child", "<a>x<b/></a>", "parser: a [End tag mismatch]"},
      {"text then self-closing own name ends it", "<a>x<a/>", "<a>x</a>\n"},
      {"text then child element", "<a>x<b>y</b></a>", "parser: a [End tag expected]"},
      {"text after child", "<a><b/>x</a>", "parser: '<' expected at begining of tag"},
      {"wrong end tag of child", "<a><b></c></a>", "parser: b [End tag mismatch]"},
      {"text without end tag", "<a>text", "parser: Unexpected end of stream"},
      {"children without end tag", "<a><b/>", "parser: Unexpected end of stream"},
      {"comment after root", "<a/><!-- c -->", "parser: End of file expected"},
      {"comments before root and between children", "<!-- c --><a><b/><!-- d --><c/></a>",
       "<a>\n<b></b>\n<c></c>\n</a>\n"},
      {"comment after text before end tag", "<a>text<!-- c --></a>", "<a>text</a>\n"},
      {"comment as whole content", "<a><!-- c --></a>", "<a></a>\n"},
      {"document type declaration", "<a><!DOCTYPE x></a>", "parser: '<!--' expected"},
      {"CDATA section", "<a><![CDATA[x]]></a>", "parser: '<!--' expected"},
      {"comment ending ---> is not closed", "<!-- a ---><a/>",
       "parser: Unexpected end of stream, while '-->' ecpected"},
      {"comment ending ---> closed later", "<!-- a ---> --><a/>", "<a></a>\n"},
      {"comment holding -- and -", "<!-- a -- b - c --><a/>", "<a></a>\n"},
      {"second root", "<a/><b/>", "parser: End of file expected"},
      {"text after root", "<a/>text", "parser: End of file expected"},
      {"text before root", "x<a/>", "parser: End of file expected"},
      {"one byte that is no document", "x", "parser: End of file expected"},
      {"white space after root", "<a/> \n\t", "<a></a>\n"},
      {"root given as end tag", "</a>", "parser: Unexpected end of stream"},
      {"Hash removed when protection is off", "<a Hash='abc' b='1'/>", "<a b=\"1\"></a>\n"},
      {"two Hash attributes on the root", "<a Hash='x' b='1' Hash='y'/>", "parser: more than one Hash attribute"},
      {"root name starting with '!'", "< !a/>", "parser: '!' or '?' at the start of a name"},
      {"child name starting with '?'", "<a>< ?b/></a>", "parser: '!' or '?' at the start of a name"},
      {"zero byte in an element name", std::string("<\0a x='1'/>", 11), "parser: zero byte in a name"},
      {"zero byte in an attribute name", std::string("<a x\0y='1'/>", 12), "parser: zero byte in a name"},
      {"zero byte in an unquoted value", std::string("<a x=1\0/>", 9), "parser: zero byte in a name"},
      {"zero byte in a quoted value: read up to it", std::string("<a x='1\0&amp;2'/>", 17), "<a x=\"1\"></a>\n"},
      {"zero byte in a body: read up to it", std::string("<a>1\0&lt;2</a>", 14), "<a>1</a>\n"},
      {"zero byte then a broken reference", std::string("<a>1\0&x;</a>", 12), "parser: Unknown Entity"},
      {"nested elements", "<a>\n <b k='v'>\n  <c>1</c>\n  <d/>\n </b>\n</a>",
       "<a>\n<b k=\"v\">\n<c>1</c>\n<d></d>\n</b>\n</a>\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(readResult(c.input), c.result) << c.label;
}

// What a program reads of a text holding a zero byte is what it would write back: a setting read, then written with
// the rest of its file, keeps its value.
TEST(XmlReader, TextsHoldNothingPastAZeroByte) {
  XMLDocument doc("doc");
  std::istringstream in(std::string("<r x='1\0y'><b>2\0z&amp;</b></r>", 30));
  doc.Read(in);
  EXPECT_EQ(doc.GetAttr("x"), "1");
  const XMLDeclaration* b = doc.GetElementByName("b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->GetBody(), "2");
}

TEST(XmlReader, ReadAddsToTheDocumentAndKeepsThePartRead) {
  XMLDocument doc("doc");
  doc.PutAttr("pre", "1");
  std::istringstream first("<a x='2'><b/><c>");
  EXPECT_THROW(doc.Read(first), XMLParserError);
  // The complete child stays; the broken one is gone.
  EXPECT_EQ(xmltest::picture(doc), "<a pre=\"1\" x=\"2\">\n<b></b>\n</a>\n");

  doc.EraseAll();
  std::istringstream second("<r y='3'><z/></r>");
  doc.Read(second);
  EXPECT_EQ(xmltest::picture(doc), "<r y=\"3\">\n<z></z>\n</r>\n");
}

// A root tag that does not read whole leaves the document as it was: a file written after the failed read must
// read again.
TEST(XmlReader, BrokenRootTagLeavesNoNameOrAttribute) {
  for (const std::string& text : {std::string("<?xml version='1.0'?><?xml version='1.0'?><r/>"),
                                  std::string("<r a='1' \0b='2'/>", 17), std::string("<r a='1'")}) {
    XMLDocument doc("doc");
    doc.PutAttr("pre", "1");
    std::istringstream in(text);
    EXPECT_THROW(doc.Read(in), XMLParserError) << text;
    EXPECT_EQ(xmltest::picture(doc), "<doc pre=\"1\"></doc>\n") << text;
  }
}

TEST(XmlReader, ReusedDocumentReadsAttributesAfterSelfClosingRoot) {
  XMLDocument doc("doc");
  std::istringstream first("<a/>");
  doc.Read(first);
  doc.EraseAll();
  std::istringstream second("<a x='1'><b/></a>");
  doc.Read(second);
  EXPECT_EQ(xmltest::picture(doc), "<a x=\"1\">\n<b></b>\n</a>\n");
}

TEST(XmlReader, NestingDepthIsLimited) {
  auto nested = [](unsigned depth) {
    std::string text;
    for (unsigned i = 0; i < depth; ++i) text += "<a>";
    for (unsigned i = 0; i < depth; ++i) text += "</a>";
    return text;
  };
  EXPECT_EQ(readResult(nested(XMLDeclaration::kMaxNestingDepth)).substr(0, 4), "<a>\n");
  EXPECT_EQ(readResult(nested(XMLDeclaration::kMaxNestingDepth + 1)), "parser: Elements nested deeper than 256 levels");
  // Far beyond any stack: a clear error, and nothing left behind.
  XMLDocument doc("doc");
  std::istringstream deep(nested(100000));
  EXPECT_THROW(doc.Read(deep), XMLParserError);
  EXPECT_EQ(doc.GetElementsCount(), 0u);
  EXPECT_EQ(readResult(nested(256).substr(0, 3 * 256) + "<b/>"), "parser: Elements nested deeper than 256 levels");
}

namespace {

// Hands out its text, then fails the way a broken device does: the stream goes bad.
class FailingBuffer : public std::streambuf {
public:
  explicit FailingBuffer(std::string text) : m_text(std::move(text)) {
    setg(m_text.data(), m_text.data(), m_text.data() + m_text.size());
  }

protected:
  int_type underflow() override { throw std::ios_base::failure("device error"); }

private:
  std::string m_text;
};

std::string readFailing(const std::string& text) {
  FailingBuffer buffer(text);
  std::istream in(&buffer);
  XMLDocument doc("doc");
  try {
    doc.Read(in);
  } catch (const XMLParserError& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace

TEST(XmlReader, StreamFailures) {
  EXPECT_EQ(readFailing("<a x="), "stream read error");
  EXPECT_EQ(readFailing("<a>"), "Unexpected end of stream");
  EXPECT_EQ(readFailing("<a/>"), "Read error");
}
