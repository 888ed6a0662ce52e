#include "xml_test_support.h"

#include <basekit/xmldocument.h>

#include <gtest/gtest.h>
#include <vt_test/depth.h>

#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>

using xmltest::element;
using xmltest::picture;

namespace {

// r with the children c (body "x & y") and d (with one child e, body empty).
void buildExample(XMLDeclaration& r) {
  r.AddElement(element("c", "x & y"));
  XMLDeclaration* d = element("d");
  d->AddElement(element("e"));
  r.AddElement(d);
}

}  // namespace

TEST(XmlWriter, LevelOneExampleByteExact) {
  XMLDocument doc("r");
  buildExample(doc);
  std::ostringstream out;
  EXPECT_TRUE(doc.Write(out, 1));
  EXPECT_EQ(out.str(), "<r>\n\t<c>x &amp; y</c>\n\t<d>\n\t\t<e></e>\n\t</d>\n</r>\n");
}

TEST(XmlWriter, IndentationByLevel) {
  XMLDeclaration r("r");
  buildExample(r);
  struct Case {
    unsigned level;
    const char* text;
  };
  const Case cases[] = {
      {0, "<r>\n<c>x &amp; y</c>\n<d>\n<e></e>\n</d>\n</r>\n"},
      {1, "<r>\n\t<c>x &amp; y</c>\n\t<d>\n\t\t<e></e>\n\t</d>\n</r>\n"},
      {2, "\t<r>\n\t\t<c>x &amp; y</c>\n\t\t<d>\n\t\t\t<e></e>\n\t\t</d>\n\t</r>\n"},
  };
  for (const auto& c : cases) {
    std::string text;
    r.WriteToString(text, c.level);
    EXPECT_EQ(text, c.text) << c.level;
  }
}

TEST(XmlWriter, EscapingTable) {
  struct Case {
    const char* label;
    std::string attr;  // value of attribute k
    std::string body;
    std::string text;
  };
  const Case cases[] = {
      {"attribute quote and <", "v\"<", "", "<r k=\"v&quot;&lt;\"></r>\n"},
      {"attribute keeps apostrophe, TAB, line ends, high bytes", "'\t\r\n\xC3\xA9&>", "",
       "<r k=\"'\t\r\n\xC3\xA9&amp;&gt;\"></r>\n"},
      {"body CR LF becomes LF", "", "a\r\nb", "<r k=\"\">a\nb</r>\n"},
      {"body lone CR stays", "", "a\rb\r", "<r k=\"\">a\rb\r</r>\n"},
      {"body escapes &<> but not quotes", "", "<&>\"'", "<r k=\"\">&lt;&amp;&gt;\"'</r>\n"},
      {"texts end at a zero byte", std::string("ab\0cd", 5), std::string("x\0y", 3), "<r k=\"ab\">x</r>\n"},
  };
  for (const auto& c : cases) {
    XMLDeclaration r("r");
    r.PutAttr("k", c.attr);
    r.SetBody(c.body);
    EXPECT_EQ(picture(r), c.text) << c.label;
  }
}

TEST(XmlWriter, ChildrenHideTheBody) {
  XMLDeclaration r("r");
  r.SetBody(std::string("hidden"));
  r.AddElement(element("c"));
  EXPECT_EQ(picture(r), "<r>\n<c></c>\n</r>\n");
}

TEST(XmlWriter, FailedStreamIsReported) {
  XMLDocument doc("r");
  buildExample(doc);
  std::ostringstream broken;
  broken.setstate(std::ios::badbit);
  EXPECT_FALSE(doc.Write(broken, 1));
  if (std::filesystem::exists("/dev/full")) {
    std::ofstream full("/dev/full");
    EXPECT_FALSE(doc.Write(full, 1));
  }
}

namespace {

// Random trees within what both this writer and standard XML agree on: attribute values
// without TAB or line ends (standard parsers normalise them to spaces), bodies without CR and
// without leading white space (this reader drops it), attribute names unique and sorted
// (canonical XML sorts them).
class TreeMaker {
public:
  explicit TreeMaker(unsigned seed) : m_random(seed) {}

  void fill(XMLDeclaration& e, int depth) {
    std::set<std::string> names;
    for (int i = pick(0, 3); i > 0; --i) names.insert(name());
    for (const auto& n : names) e.PutAttr(n, text(false));
    const int children = depth > 0 ? pick(0, 4) : 0;
    if (children == 0) {
      e.SetBody(text(true));
      return;
    }
    for (int i = 0; i < children; ++i) {
      auto* child = new XMLDeclaration(name());
      fill(*child, depth - 1);
      e.AddElement(child);
    }
  }

  std::string name() {
    static const std::string first = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_";
    static const std::string rest = first + "0123456789.-";
    std::string n(1, first[pick(0, int(first.size()) - 1)]);
    for (int i = pick(0, 6); i > 0; --i) n += rest[pick(0, int(rest.size()) - 1)];
    return n;
  }

  std::string text(bool body) {
    static const char* pieces[] = {"&", "<", ">", "\"", "'", " ", "\xC3\xA9", "\xD0\x96", "]]>", "--", "x"};
    std::string t;
    for (int i = pick(0, 8); i > 0; --i) {
      if (body && pick(0, 9) == 0)
        t += '\n';
      else if (pick(0, 1) == 0)
        t += pieces[pick(0, 10)];
      else
        t += static_cast<char>(pick(0x21, 0x7e));
    }
    if (body)
      while (!t.empty() && (t[0] == ' ' || t[0] == '\n')) t.erase(0, 1);
    return t;
  }

private:
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(m_random); }

  std::mt19937 m_random;
};

}  // namespace

class XmlWriterDifferential : public xmltest::TempFolderTest {};

TEST_F(XmlWriterDifferential, SavedFilesAreWellFormedAndReadBackByXmllint) {
  if (!xmltest::haveProgram("xmllint")) GTEST_SKIP() << "xmllint (libxml2-utils) is not installed";
  for (unsigned seed = 1; seed <= vt_test::cases(40); ++seed) {
    XMLDocument doc("root");
    TreeMaker(seed).fill(doc, 4);
    const std::string file = path("tree.xml");
    ASSERT_TRUE(XMLDocumentTestAccess::Save(doc, file));
    ASSERT_EQ(xmltest::run("xmllint --noout '" + file + "' 2>&1"), 0) << xmltest::fileText(file);

    // Canonical XML from the reference parser, read by ours, gives the same tree.
    std::string canonical;
    ASSERT_EQ(xmltest::run("xmllint --c14n '" + file + "'", &canonical), 0);
    XMLDocument reread("x");
    std::istringstream in(canonical);
    ASSERT_NO_THROW(reread.Read(in)) << canonical;
    EXPECT_EQ(picture(reread), picture(doc)) << "seed " << seed;

    // And our own reader gives it back from our file.
    XMLDocument loaded("x");
    ASSERT_TRUE(loaded.Load(file.c_str()));
    EXPECT_EQ(picture(loaded), picture(doc)) << "seed " << seed;
  }
}

TEST_F(XmlWriterDifferential, ExampleWithDeclarationPassesXmllint) {
  if (!xmltest::haveProgram("xmllint")) GTEST_SKIP() << "xmllint (libxml2-utils) is not installed";
  XMLDocument doc("r");
  buildExample(doc);
  doc.PutAttr("k", "v\"<'&");
  std::ofstream out(path("example.xml"), std::ios::binary);
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" << std::endl;
  ASSERT_TRUE(doc.Write(out, 1));
  out.close();
  EXPECT_EQ(xmltest::run("xmllint --noout '" + path("example.xml") + "' 2>&1"), 0);
}
