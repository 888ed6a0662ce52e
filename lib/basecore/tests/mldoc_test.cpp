// MLDoc: the three syntaxes read into one element model, errors with message ids and line and
// column, values and escapes, limits, and a mutation fuzz run over all three syntaxes.
#include "mldoc_tree.h"

#include <basecore/bag.h>
#include <basecore/enumnames.h>
#include <basecore/ttt.h>
#include <basecore/utf8file.h>

#include <gtest/gtest.h>
#include <vt_test/depth.h>

#include <random>
#include <string>

namespace {

std::string readAll(const std::string& text) {
  MLDoc doc;
  doc.load("doc", text.data(), int(text.size()));
  return readTree(doc).render();
}

struct Example {
  const char* text;
  const char* tree;
};

TEST(MLDocRead, ExamplesOfAllSyntaxes) {
  const Example examples[] = {
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><a x=\"1\"/>", "()[a(x=1)]"},
      {"<r>\n<a v=\"x\ty\" w=\"&lt;b&gt;\"/>\n</r>", "()[r()[a(v=x y,w=<b>)]]"},
      {"<?xml version=\"1.0\"?>\n<!-- note -->\n<r a=\"1\">\n  <i n=\"2\"></i>\n  <i n=\"3\">text</i>\n  "
       "<j><k/></j>\n</r>\n",
       "()[r(a=1)[i(n=2) i(n=3) j()[k()]]]"},
      {"<r a=\"&amp;&apos;&quot;\"><!----></r>", "()[r(a=&'\")]"},
      {"{\"a\": \"1\", \"item\": [{\"n\": 2}, {\"n\": 3}]}", "()[(a=1)[item(n=2) item(n=3)]]"},
      {"\xEF\xBB\xBF{\"a\": \"x\"}", "()[(a=x)]"},
      {"{\"a\":\"1\",\"child\":{\"x\":\"2\",\"l\":[{\"y\":true,},]}}", "()[(a=1)[child(x=2)[l(y=true)]]]"},
      {"{\"s\": \"a\\tb\\\\\\\"\", \"e\": [], \"f\": [{}]}", "()[(s=a\tb\\\")[f()]]"},
      {"---\na: 1\nlist:\n- n: 2\n  m: 3\n- n: 4\n", "()[(a=1)[list(n=2,m=3) list(n=4)]]"},
      {"---\r\na: 'it''s'\r\nb: \"q\\\"\"\r\n\r\nl:\r\n  - x: plain value  \r\n    sub:\r\n      - y: _1\r\n  - x: "
       "é\r\n",
       "()[(a=it''s,b=q\")[l(x=plain value  )[sub(y=_1)] l(x=é)]]"},
      {"---\nl:\n- k:\n  - a: 1\n", "()[()[l()[k(a=1)]]]"},
  };
  for (const Example& e : examples) EXPECT_EQ(e.tree, readAll(e.text)) << e.text;
}

struct Failure {
  const char* text;
  int id;
  int line;
  int column;
};

TEST(MLDocRead, ErrorsCarryIdLineAndColumn) {
  const std::string deep = [] {
    std::string s = "{";
    for (int i = 0; i < 300; ++i) s += "\"a\":[{";
    return s;
  }();
  const std::string deepXml = [] {
    std::string s;
    for (int i = 0; i < 300; ++i) s += "<a>";
    return s;
  }();
  const Failure failures[] = {
      {"<?xml version=\"1.0\" encoding=\"koi8-r\"?><a/>", LCA__Specified_encoding_is_not, 1, 38},
      {"<?xml version=\"1.0\" encoding=\"windows-1251\"?><a/>", -1, 0, 0},
      {"<?xml", LCA__XML_header_is_not_found_or, 1, 1},
      {"{}", LCA__Too_short_file, 1, 1},
      {" {\"a\":\"1\"}", LCA__Unknown_text_format, 1, 1},
      {"\xFF\xFE<\0a\0", LCA__UTF_16_BOM_is_not_supported, 1, 1},
      {"<r>\n\t<a =\"1\"/></r>", LCA__Bad_character_instead_begin_of, 2, 8},
      {"<r>\n<a x='1'/></r>", LCA__Initial_quote_expected_after, 2, 6},
      {"<r>\n<a x=\"1/></r>", LCA__XML_tag_is_not_finished, 2, 1},
      {"<r>\n<a x=\"1\" x==\"2\"/></r>", LCA__Duplicate_before_attribute_value, 2, 12},
      {"<r>\n<a x \"1\"/></r>", LCA__Character_expected_before_quote, 2, 6},
      {"<r>\n<a x\xC3=\"1\"/></r>", LCA__Bad_character_in_attribute_name, 2, 5},
      {"<r>\n<a\x01/></r>", LCA__Bad_character_in_XML_tag, 2, 3},
      {"<r>\n<a<b/></r>", LCA__Nested_XML_tag, 2, 3},
      {"<r>\n< a/></r>", LCA__Empty_XML_tag, 2, 2},
      {"<r>\n<!-- x ->\n</r>", LCA__XML_comment_is_not_finished, 2, 1},
      {"<r>\n<a x=\"1\"", LCA__XML_tag_is_not_finished, 2, 1},
      {"<r>\n<a/>\n", LCA__Closing_tag_not_found, 1, 4},
      {deepXml.c_str(), LCA__Bad_nesting, 1, 769},
      {"{\"a\" \"1\"}", LCA__Expected__0, 1, 7},
      {"{\"a\":\"1\",,}", LCA__Unexpected_JSON_item, 1, 10},
      {"{\"a\": [1]}", LCA__Unexpected_JSON_item, 1, 8},
      {"{\"a\": [{}}]}", LCA__Bad_nesting, 1, 12},
      {"{\"a\": :}", LCA__Expected_string, 1, 7},
      {"{\"a\": \"1\"} {", LCA__Unexpected__1, 1, 12},
      {"{\"l\": [,{}]}", LCA__Unexpected, 1, 8},
      {"{\"l\": [{}]]}", LCA__Unexpected__2, 1, 11},
      {"{\"l\": [{}] \"x\"}", LCA__Unexpected_string, 1, 13},
      {"{\"a\": \"\xC3\"}", -1, 0, 0},
      {"{\"a\": x\xC3}", LCA__Bad_character, 1, 8},
      {"{\"a\": \"1}", LCA__Closing_quote_is_missed, 1, 7},
      {"{\"a\": [{\"b\": {}}]}", LCA__Expected_string, 1, 14},
      {deep.c_str(), LCA__Bad_nesting, 1, 1537},
      {"---\na:b\n", LCA__Character_in_names_is_not, 2, 3},
      {"---\n# comment\n", LCA__Spaces_and_in_names_are_not, 2, 3},
      {"---\n'a': 1\n", LCA__Quoted_names_are_not_supported, 2, 1},
      {"---\n: 1\n", LCA__Empty_name, 2, 1},
      {"---\na\n", LCA__Expected__0, 2, 2},
      {"---\na: [1]\n", LCA__Expected_end_of_line, 2, 4},
      {"---\na: \"x\n", LCA__Closing_quote_is_missed, 2, 4},
      {"---\nl:\nb: 1\n", LCA__Expected_first_item_of_array, 3, 1},
      {"---\nl:\n  - a: 1\n   b: 2\n", LCA__Invalid_indent, 4, 4},
      {"---\nl:\n- a: 1\nb: 2\n", LCA__Normal_attributes_does_not, 4, 1},
      {"---\na: 1\n  b: 2\n", LCA__Bad_nesting, 3, 3},
      {"---\nl:\n- a: 1\n    b: 2\n", LCA__Bad_nesting, 4, 5},
      {"---\na: 1\n- ", LCA__Expected_attribute_name, 1, 1},
      {"---\na:", LCA__Expected_space_or_new_line, 1, 1},
  };
  for (const Failure& f : failures) {
    const std::string text = f.text[0] == '\xFF' ? std::string(f.text, 6) : std::string(f.text);
    MLDoc doc;
    int id = -1;
    try {
      doc.load("doc", text.data(), int(text.size()));
      readTree(doc);
    } catch (const TTT& error) {
      int dictionary = 0;
      error.getIds(&dictionary, &id);
      EXPECT_EQ(LOCDICT_BASECORE, dictionary);
    }
    EXPECT_EQ(f.id, id) << text;
    if (f.id >= 0) {
      int line = 0, column = 0;
      doc.getPosition(line, column);
      EXPECT_EQ(f.line, line) << text;
      EXPECT_EQ(f.column, column) << text;
    }
  }
}

TEST(MLDocRead, TabStopsAndMessage) {
  MLDoc doc;
  const std::string text = "<r>\n\tab<";
  doc.load("src.xml", text.data(), int(text.size()));
  // Just after the third byte of line 2 (TAB, a, b): column 5 + 2.
  MLDoc::Token t;
  t.start = t.end = nullptr;
  try {
    readTree(doc);
    FAIL();
  } catch (const TTT& error) {
    TTT message(error);
    doc.formMessage(message);
    int line, column;
    doc.getPosition(line, column);
    EXPECT_EQ(2, line);
    EXPECT_EQ(7, column);
    // entries: message, path + text, line/column + two numbers
    int dictionary, id;
    message.getIds(&dictionary, &id);
    EXPECT_EQ(LCA__XML_tag_is_not_finished, id);
    EXPECT_GT(message.getData().getSize(), 40);
  }
}

TEST(MLDocRead, ContentNavigationAndValues) {
  MLDoc doc;
  const std::string text = "<r n=\"-1\" b=\"true\" d=\"2.5\" ip=\"10.0.0.1\"><t>a&amp;b</t><m>x<c/></m><s/></r>";
  doc.load("x", text.data(), int(text.size()));
  MLDoc::Token t;
  MLDoc::ChildIterator top(&doc, t);
  ASSERT_TRUE(top("r"));
  EXPECT_EQ(4294967295u, MLDoc::getCountOrInfinity(doc.getAttributeValue(t, "n")));
  EXPECT_EQ(-1, MLDoc::getInt32(doc.getAttributeValue(t, "n")));
  EXPECT_TRUE(doc.getAttributeBool(t, "b"));
  EXPECT_FALSE(doc.getAttributeBool(t, "n"));
  EXPECT_EQ(2.5, MLDoc::getDouble(doc.getAttributeValue(t, "d")));
  EXPECT_EQ(0x0A000001u, MLDoc::getIP(doc.getAttributeValue(t, "ip")));
  EXPECT_EQ(nullptr, doc.getAttributeValue(t, "none").begin);
  EXPECT_THROW(MLDoc::getInt32(ChPair("x1")), TTT);
  EXPECT_THROW(MLDoc::getDouble(ChPair("1.2.3")), TTT);
  char small[3];
  EXPECT_THROW(MLDoc::getString(ChPair("abc"), small, sizeof small), TTT);
  MLDoc::getString(ChPair("ab"), small, sizeof small);
  EXPECT_STREQ("ab", small);

  MLDoc::ChildIterator kids(&doc, t);
  ASSERT_TRUE(kids("t"));
  std::string decoded;
  doc.convertEscape(doc.content(t), decoded);
  EXPECT_EQ("a&b", decoded);
  ASSERT_TRUE(kids("m"));
  EXPECT_THROW(doc.content(t), TTT);
  EXPECT_THROW(doc.convertEscape(ChPair("&#65;"), decoded), TTT);

  MLDoc json;
  const std::string j = "{\"v\": \"a\\u0041\"}";
  json.load("j", j.data(), int(j.size()));
  MLDoc::Token jt;
  MLDoc::ChildIterator jkids(&json, jt);
  ASSERT_TRUE(jkids());
  EXPECT_THROW(json.convertEscape(json.getAttributeValue(jt, "v"), decoded), TTT);
  EXPECT_THROW(json.content(jt), TTT);
}

TEST(MLDocRead, RepeatedLookupsLeaveSteppingIntact) {
  for (const char* text : {"{\"a\": \"1\", \"l\": [{\"b\": \"2\"}]}", "---\na: 1\nl:\n- b: 2\n"}) {
    MLDoc doc;
    doc.load("x", text, int(strlen(text)));
    MLDoc::Token t;
    MLDoc::ChildIterator top(&doc, t);
    ASSERT_TRUE(top());
    EXPECT_EQ("1", doc.getAttributeValue(t, "a").std());
    EXPECT_EQ(nullptr, doc.getAttributeValue(t, "zz").begin);
    EXPECT_EQ("1", doc.getAttributeValue(t, "a").std());
    MLDoc::ChildIterator kids(&doc, t);
    ASSERT_TRUE(kids("l")) << text;
    EXPECT_EQ("2", doc.getAttributeValue(t, "b").std());
    EXPECT_EQ("2", doc.getAttributeValue(t, "b").std());
    EXPECT_FALSE(kids());
    EXPECT_FALSE(top());
  }
}

TEST(MLDocRead, LoadFormsAndLimits) {
  Bag bag;
  bag.putStringNZ("---\na: 1\n");
  MLDoc doc;
  doc.load("bag", bag);
  EXPECT_EQ(0, bag.getSize());
  EXPECT_EQ(MLDocBase::YAML, doc.getFormat());
  Bag back;
  back.stealFrom(doc);
  EXPECT_EQ(std::string("---\na: 1\n"), std::string(back.getData(), size_t(back.getSize())));
  EXPECT_FALSE(doc.step(*std::make_unique<MLDoc::Token>()));

  try {
    doc.load("big", "x", MLDoc::SizeMax + 1);
    FAIL();
  } catch (const TTT& error) {
    int d, id;
    error.getIds(&d, &id);
    EXPECT_EQ(LCA__Too_big_file, id);
  }
  EXPECT_THROW(doc.load("/nonexistent/doc.xml"), TTT);
}

// Mutations of valid documents: every outcome is a tree or a TTT, never a crash (ASan watches).
TEST(MLDocRead, FuzzAllSyntaxes) {
  const std::string seeds[] = {
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<r a=\"1\" b=\"x&amp;y\">\n <i n=\"2\"/><!-- c -->\n "
      "<j>t</j>\n</r>\n",
      "{\"a\": \"1\", \"l\": [{\"n\": 2, \"s\": \"x\\ty\"}, {\"m\": [{}]}], \"c\": {\"z\": \"q\"}}",
      "---\na: 1\nl:\n  - n: \"2\\n\"\n    m: 'x'\n    k:\n      - z: y\n  - n: 4\nb:\n- c: d\n",
  };
  const char marks[] = "<>/\"'=!-?{}[],:\\ \t\r\n#&;a0\x80\xC3";
  std::mt19937 random(12345);
  int parsed = 0;
  const int rounds = int(vt_test::cases(4000));
  for (const std::string& seed : seeds) {
    for (int round = 0; round < rounds; ++round) {
      std::string text = seed;
      const int edits = 1 + int(random() % 4);
      for (int e = 0; e < edits && !text.empty(); ++e) {
        const size_t at = random() % text.size();
        switch (random() % 4) {
          case 0:
            text[at] = marks[random() % (sizeof marks - 1)];
            break;
          case 1:
            text.insert(at, 1, marks[random() % (sizeof marks - 1)]);
            break;
          case 2:
            text.erase(at, 1 + random() % 3);
            break;
          default:
            text.resize(at);
            break;
        }
      }
      MLDoc doc;
      try {
        doc.load("fuzz", text.data(), int(text.size()));
        readTree(doc);
        ++parsed;
      } catch (const TTT& error) {
        TTT message(error);
        doc.formMessage(message);
        int line, column;
        doc.getPosition(line, column);
        EXPECT_GE(line, 1);
      }
    }
  }
  EXPECT_GT(parsed, rounds / 40);
}

}  // namespace
