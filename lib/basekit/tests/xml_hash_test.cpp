#include "xml_test_support.h"

#include <basekit/xmldocument.h>

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

using xmltest::element;

namespace {

std::string writeProtected(XMLDocument& doc) {
  XMLDocumentTestAccess::SetHashProtected(doc, true);
  std::ostringstream out;
  EXPECT_TRUE(doc.Write(out, 1));
  return out.str();
}

std::string hashOf(const std::string& text) {
  std::smatch match;
  if (!std::regex_search(text, match, std::regex(" Hash=\"([^\"]*)\">"))) return {};
  return match[1];
}

}  // namespace

TEST(XmlHash, DigestOfExampleEqualsMd5sum) {
  if (!xmltest::haveProgram("md5sum")) GTEST_SKIP() << "md5sum is not installed";
  XMLDocument doc("cfg");
  doc.PutAttr("a", "1");
  doc.AddElement(element("x", "hi"));
  const std::string text = writeProtected(doc);

  std::string reference;
  ASSERT_EQ(xmltest::run("printf cfga1xhi | md5sum", &reference), 0);
  EXPECT_EQ(hashOf(text), reference.substr(0, 32));
  // "Hash" comes last, and the tree is as before once written.
  EXPECT_EQ(text, "<cfg a=\"1\" Hash=\"" + reference.substr(0, 32) + "\">\n\t<x>hi</x>\n</cfg>\n");
  EXPECT_EQ(xmltest::picture(doc), "<cfg a=\"1\">\n<x>hi</x>\n</cfg>\n");
}

TEST(XmlHash, DigestOfLargerTreeEqualsMd5sum) {
  if (!xmltest::haveProgram("md5sum")) GTEST_SKIP() << "md5sum is not installed";
  // Children replace the body; attributes in list order; an empty body adds nothing.
  XMLDocument doc("r");
  doc.SetBody(std::string("ignored"));
  doc.PutAttr("k", "v");
  doc.PutAttr("k", "w");
  XMLDeclaration* d = element("d");
  d->AddElement(element("e"));
  d->AddElement(element("f", "\xC3\xA9"));
  doc.AddElement(element("c", "x & y"));
  doc.AddElement(d);
  std::string reference;
  ASSERT_EQ(xmltest::run("printf 'rkvkwcx & ydef\\303\\251' | md5sum", &reference), 0);
  EXPECT_EQ(hashOf(writeProtected(doc)), reference.substr(0, 32));
}

// The digests stored in existing files: fixed values, with no outside program.
TEST(XmlHash, DigestsOfKnownTrees) {
  XMLDocument small("cfg");
  small.PutAttr("a", "1");
  small.AddElement(element("x", "hi"));
  EXPECT_EQ(hashOf(writeProtected(small)), "834018530f88469891368cfede04a87d");

  XMLDocument larger("r");
  larger.SetBody(std::string("ignored"));
  larger.PutAttr("k", "v");
  larger.PutAttr("k", "w");
  XMLDeclaration* d = element("d");
  d->AddElement(element("e"));
  d->AddElement(element("f", "\xC3\xA9"));
  larger.AddElement(element("c", "x & y"));
  larger.AddElement(d);
  EXPECT_EQ(hashOf(writeProtected(larger)), "5b800ad38cf45f3c285ece5cd728f981");
}

TEST(XmlHash, CheckTable) {
  XMLDocument source("cfg");
  source.PutAttr("a", "1");
  source.AddElement(element("x", "hi"));
  source.AddElement(element("y", "there"));
  const std::string good = writeProtected(source);
  const std::string digest = hashOf(good);
  ASSERT_EQ(digest.size(), 32u);
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };

  XMLDocument spaced("s");
  spaced.AddElement(element("x", " lead"));
  const std::string spacedText = writeProtected(spaced);

  struct Case {
    const char* label;
    std::string input;
    bool hashProtected;
    std::string result;
  };
  const Case cases[] = {
      {"written and read back", good, true, "<cfg a=\"1\">\n<x>hi</x>\n<y>there</y>\n</cfg>\n"},
      {"body read back differently", spacedText, true, "hash: invalid hash"},
      {"attribute changed", replaced("a=\"1\"", "a=\"2\""), true, "hash: invalid hash"},
      {"body changed", replaced("there", "where"), true, "hash: invalid hash"},
      {"children reordered", replaced("<x>hi</x>\n\t<y>there</y>", "<y>there</y>\n\t<x>hi</x>"), true,
       "hash: invalid hash"},
      {"attribute removed", replaced(" Hash=\"" + digest + "\"", ""), true, "hash: empty hash attribute"},
      {"attribute empty", replaced(digest, ""), true, "hash: empty hash attribute"},
      {"upper-case digits", replaced(digest, upper), true, "hash: invalid hash"},
      {"extra digit", replaced(digest, digest + "0"), true, "hash: invalid hash"},
      {"protection off ignores a wrong hash", replaced(digest, "bogus"), false,
       "<cfg a=\"1\">\n<x>hi</x>\n<y>there</y>\n</cfg>\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(xmltest::readResult(c.input, c.hashProtected), c.result) << c.label;
}

TEST(XmlHash, WriteLeavesCallersAttributesAlone) {
  XMLDocument doc("r");
  doc.PutAttr("Hash", "mine");
  doc.PutAttr("z", "1");
  const std::string text = writeProtected(doc);
  EXPECT_EQ(text.substr(0, 26), "<r Hash=\"mine\" z=\"1\" Hash=");
  EXPECT_EQ(doc.GetAttr("Hash"), "mine");
  EXPECT_EQ(xmltest::picture(doc), "<r Hash=\"mine\" z=\"1\"></r>\n");
}

TEST(XmlHash, OffByDefault) {
  XMLDocument doc("r");
  std::ostringstream out;
  doc.Write(out, 1);
  EXPECT_EQ(out.str(), "<r></r>\n");
}
