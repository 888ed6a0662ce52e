#include "xml_test_support.h"

#include <basekit/xmldeclaration.h>

#include <gtest/gtest.h>

#include <string>

using xmltest::element;
using xmltest::picture;

TEST(XmlTree, RepeatedAttributesFirstMatchWins) {
  XMLDeclaration e("e");
  e.PutAttr("a", "1");
  e.PutAttr("a", "2");
  EXPECT_EQ(picture(e), "<e a=\"1\" a=\"2\"></e>\n");
  EXPECT_EQ(e.GetAttr("a"), "1");
  e.DelAttr("a");
  EXPECT_EQ(e.GetAttr("a"), "2");
  e.DelAttr("a");
  e.DelAttr("a");  // nothing left: no effect
  EXPECT_EQ(e.FindAttr("a"), nullptr);
  EXPECT_EQ(e.GetAttr("a"), "");
}

TEST(XmlTree, AttributeSettersAndReferenceStability) {
  XMLDeclaration e("e");
  std::string& value = e.AddAttr("k");
  e.PutAttr("n", 4294967295u);
  e.PutAttr(7u, 0u);
  e.PutAttr("x", "y");
  e.DelAttr("n");
  value = "kept";  // still valid after others were added and removed
  EXPECT_EQ(picture(e), "<e k=\"kept\" 7=\"0\" x=\"y\"></e>\n");
  ASSERT_NE(e.FindAttr("7"), nullptr);
  EXPECT_EQ(*e.FindAttr("7"), "0");
  EXPECT_TRUE(e.NameEqual("e"));
  EXPECT_FALSE(e.NameEqual("E"));
  EXPECT_FALSE(e.NameEqual(std::string("e\0", 2)));
}

TEST(XmlTree, BodySetters) {
  struct Case {
    void (*set)(XMLDeclaration&);
    const char* body;
  };
  const Case cases[] = {
      {[](XMLDeclaration& e) { e.SetBody(-5); }, "-5"},
      {[](XMLDeclaration& e) { e.SetBody(4294967295u); }, "4294967295"},
      {[](XMLDeclaration& e) { e.SetBody(0); }, "0"},
      {[](XMLDeclaration& e) { e.SetBody(-2147483647 - 1); }, "-2147483648"},
      {[](XMLDeclaration& e) { e.SetBody(std::string("text")); }, "text"},
      {[](XMLDeclaration& e) { e.SetBinBody("\x01\xab", 2); }, "01ab"},
      {[](XMLDeclaration& e) { e.SetBinBody("", 0); }, ""},
      {[](XMLDeclaration& e) { e.SetBody(e.GetBody()); }, "old"},
  };
  for (const auto& c : cases) {
    XMLDeclaration e("e");
    e.SetBody(std::string("old"));
    c.set(e);
    EXPECT_EQ(e.GetBody(), c.body);
  }
}

TEST(XmlTree, GetBinBodyEdgeTable) {
  XMLDeclaration parent("p");
  parent.AddElement(element("07", "6162"));
  parent.AddElement(element("7", "4142"));
  parent.AddElement(element("7", "ffff"));  // later duplicate: not reached
  parent.AddElement(element("8", "0A1"));
  parent.AddElement(element("9", "  -42xyz"));
  parent.AddElement(element("10", "99999999999"));
  parent.AddElement(element("11", "abc"));

  std::string bytes = "untouched";
  EXPECT_FALSE(parent.GetBinBody(6, bytes));
  EXPECT_EQ(bytes, "untouched");
  EXPECT_TRUE(parent.GetBinBody(7, bytes));
  EXPECT_EQ(bytes, "AB");
  bytes = "odd";
  EXPECT_TRUE(parent.GetBinBody(8, bytes));
  EXPECT_EQ(bytes, "odd");

  struct Case {
    unsigned id;
    bool found;
    long value;
  };
  const Case numbers[] = {{9, true, -42}, {10, true, 2147483647}, {11, true, 0}, {12, false, 123}};
  for (const auto& c : numbers) {
    long value = 123;
    EXPECT_EQ(parent.GetBinBody(c.id, value), c.found) << c.id;
    EXPECT_EQ(value, c.value) << c.id;
  }
}

TEST(XmlTree, ChildLookups) {
  XMLDeclaration parent("p");
  XMLDeclaration* first = element("item");
  first->PutAttr("id", "1");
  first->PutAttr("id", "2");
  XMLDeclaration* second = element("item");
  second->PutAttr("id", "2");
  parent.AddElement(element("other"));
  parent.AddElement(first);
  parent.AddElement(second);

  EXPECT_EQ(parent.GetElementsCount(), 3u);
  EXPECT_EQ(parent.GetElementByName("item"), first);
  EXPECT_EQ(parent.GetElementByName("none"), nullptr);
  // The second "id" of the first item matches.
  EXPECT_EQ(parent.GetElementByAttr("item", "id", "2"), first);
  EXPECT_EQ(parent.GetElementByAttr("item", "id", "3"), nullptr);
  EXPECT_EQ(parent.GetElementByAttr("other", "id", "2"), nullptr);
  EXPECT_EQ(parent.GetElement(2), second);
  EXPECT_EQ(parent.GetElements().size(), 3u);
}

TEST(XmlTree, RemoveElementReturnsOwnership) {
  XMLDeclaration parent("p");
  XMLDeclaration* kept = element("kept");
  XMLDeclaration* twice = element("twice", "body");
  parent.AddElement(twice);
  parent.AddElement(kept);
  parent.AddElement(twice);
  parent.RemoveElement(twice);
  ASSERT_EQ(parent.GetElementsCount(), 1u);
  EXPECT_EQ(parent.GetElement(0), kept);
  EXPECT_EQ(twice->GetBody(), "body");  // still a valid element, now the caller's
  XMLDeclaration stranger("s");
  parent.RemoveElement(&stranger);  // not in the list: nothing happens
  EXPECT_EQ(parent.GetElementsCount(), 1u);
  delete twice;
}

TEST(XmlTree, EraseAllKeepsOnlyTheName) {
  XMLDeclaration e("name");
  e.PutAttr("a", "1");
  e.SetBody(std::string("body"));
  XMLDeclaration* child = element("c");
  child->AddElement(element("grandchild"));
  e.AddElement(child);
  e.EraseAll();
  EXPECT_EQ(picture(e), "<name></name>\n");
  EXPECT_EQ(e.GetElementsCount(), 0u);
  EXPECT_EQ(e.GetBody(), "");
}

TEST(XmlTree, ChildAddedTwiceIsDestroyedOnce) {
  // Leak and double-free detection run under AddressSanitizer.
  auto* parent = new XMLDeclaration("p");
  XMLDeclaration* child = element("c");
  parent->AddElement(child);
  parent->AddElement(child);
  delete parent;
}

TEST(XmlTree, NullEntriesAreSkipped) {
  XMLDeclaration parent("p");
  parent.GetElements().push_back(nullptr);
  parent.AddElement(element("c", "x"));
  EXPECT_NE(parent.GetElementByName("c"), nullptr);
  EXPECT_EQ(picture(parent), "<p>\n<c>x</c>\n</p>\n");
}

TEST(XmlTree, EmptyElement) {
  ASSERT_NE(XMLDeclaration::Empty, nullptr);
  EXPECT_EQ(picture(*XMLDeclaration::Empty), "<></>\n");
  EXPECT_EQ(XMLDeclaration::Empty->GetElementsCount(), 0u);
}
