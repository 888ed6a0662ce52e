// MLDocOut: the worked example byte for byte, edge cases of values, and round trips of random
// trees through XML, JSON and YAML (checked by xmllint, jq and Python's yaml) and MLDoc; CSV
// lines checked by Python's csv module.
#include "mldoc_tree.h"

#include <basecore/enumnames.h>
#include <basecore/mldocout.h>
#include <basecore/ttt.h>
#include <basecore/utf8file.h>

#include <gtest/gtest.h>
#include <vt_test/depth.h>

#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace {

std::string output(MLDocOut::BagWriter& w) { return std::string(w.getData(), size_t(w.getSize())); }

std::string workedExample(MLDocBase::Format format) {
  MLDocOut out(format);
  MLDocOut::BagWriter w;
  out.begin(w);
  out.beginItem("Root");
  out.writeStrAttr("a", "v", false);
  out.beginItem("Item");
  out.endItem("Item");
  out.endItem("Root");
  out.end();
  return output(w);
}

TEST(MLDocOut, WorkedExampleIsByteExact) {
  EXPECT_EQ("<?xml version= \"1.0\" encoding=\"utf-8\"?>\r\n<Root\r\n\ta=\"v\">\r\n\t<Item\r\n\t/>\r\n</Root>\r\n",
            workedExample(MLDocBase::XML));
  EXPECT_EQ("{\r\n  \"Root\": {\r\n    \"a\": \"v\",\r\n    \"Item\": [\r\n      {\r\n      }\r\n    ]\r\n  }\r\n}\r\n",
            workedExample(MLDocBase::JSON));
  EXPECT_EQ("---\r\nRoot:\r\n- a: v\r\n  Item:\r\n", workedExample(MLDocBase::YAML));
}

std::string oneItem(MLDocBase::Format format, void (*fill)(MLDocOut&)) {
  MLDocOut out(format);
  out.setEOLN("\n");
  MLDocOut::BagWriter w;
  out.begin(w);
  out.beginItem("i");
  fill(out);
  out.endItem("i");
  out.end();
  return output(w);
}

const PairTag kFlags[] = {{"A", 1}, {"C", 4}, {"B", 2}, {nullptr, 0}};

TEST(MLDocOut, ValuesByFormat) {
  auto yaml = [](MLDocOut& o) {
    o.writeStrAttr("n", "12", false);
    o.writeStrAttr("t", "a b ", false);
    o.writeStrAttr("d", "x-y", false);
    o.writeStrAttr("e", "", false);
    o.writeStrAttr("s", "", true);
    o.writeStrAttr("q", "#x", false);
    o.writeDateAttr("w", 86400 + 3661, false);
  };
  EXPECT_EQ("---\ni:\n- n: 12\n  t: 'a b '\n  d: \"x-y\"\n  e: ''\n  q: '#x'\n  w: \"1970-01-02T01:01:01\"\n",
            oneItem(MLDocBase::YAML, yaml));
  auto json = [](MLDocOut& o) {
    o.writeIntAttr("n", -5, false);
    o.writeHexAttr("h", 255, false);
    o.writeIntAttr("z", 0, true);
    o.writeFlagsAttr("f", 5, kFlags);
    o.writeIPPortAttr("p", 0x7F000001, 80, false);
    o.writeBoolAttr("b", false);
  };
  EXPECT_EQ(
      "{\n  \"i\": {\n    \"n\": -5,\n    \"h\": \"0xFF\",\n    \"f\": \"A C\",\n    \"p\": \"127.0.0.1:80\",\n"
      "    \"b\": false\n  }\n}\n",
      oneItem(MLDocBase::JSON, json));
  auto html = [](MLDocOut& o) {
    o.writeStrAttr("s", "", true);
    o.writeStrAttr("t", "<&>", false);
    o.writeIntAttr("z", 0, true);
  };
  EXPECT_EQ("<tr><td></td><td>&lt;&amp;&gt;</td><td>0</td></tr>\r\n", oneItem(MLDocBase::HTML, html));
  auto xmlContent = [](MLDocOut& o) {
    o.beginItemContent();
    o.writeEscaped(ChPair("a<b"));
  };
  EXPECT_EQ("<?xml version= \"1.0\" encoding=\"utf-8\"?>\n<i>a&lt;b</i>\n", oneItem(MLDocBase::XML, xmlContent));
}

// Values whose "%f" text is longer than the small number buffers (DBL_MAX: 309 digits).
TEST(MLDocOut, HugeDoublesKeepTheirWholeText) {
  for (MLDocBase::Format format : {MLDocBase::XML, MLDocBase::JSON, MLDocBase::YAML}) {
    for (double value : {1e100, -DBL_MAX, DBL_MAX}) {
      MLDocOut out(format);
      MLDocOut::BagWriter w;
      out.begin(w);
      out.beginItem("i");
      out.writeDoubleAttr("x", value, false);
      out.endItem("i");
      out.end();
      const std::string text = output(w);
      MLDoc doc;
      doc.load("t", text.data(), int(text.size()));
      const DocNode read = readTree(doc);
      ASSERT_EQ(1u, read.kids.size()) << text;
      const DocNode& item = format == MLDocBase::XML ? read.kids[0] : read.kids[0].kids.at(0);
      ASSERT_EQ(1u, item.attrs.size()) << text;
      std::string expected(512, '\0');
      expected.resize(size_t(std::snprintf(expected.data(), expected.size(), "%f", value)));
      EXPECT_EQ(expected, item.attrs[0].second);
      EXPECT_EQ(value, std::strtod(item.attrs[0].second.c_str(), nullptr));
    }
  }
}

int useErrorId(void (*f)(MLDocOut&, MLDocOut::BagWriter&)) {
  MLDocOut out(MLDocBase::XML);
  MLDocOut::BagWriter w;
  try {
    f(out, w);
  } catch (const TTT& e) {
    int d, id;
    e.getIds(&d, &id);
    return id;
  }
  return -1;
}

TEST(MLDocOut, MisuseThrows) {
  EXPECT_EQ(LCA__Not_enough_closing_tags, useErrorId([](MLDocOut& o, MLDocOut::BagWriter& w) {
              o.begin(w);
              o.beginItem("a");
              o.end();
            }));
  EXPECT_EQ(LCA__Could_not_write_attribute, useErrorId([](MLDocOut& o, MLDocOut::BagWriter& w) {
              o.begin(w);
              o.writeIntAttr("x", 1, false);
            }));
  EXPECT_EQ(LCA__Empty_token_name, useErrorId([](MLDocOut& o, MLDocOut::BagWriter& w) {
              o.begin(w);
              o.beginItem("");
            }));
  EXPECT_EQ(LCA__Attempt_start_nested_token, useErrorId([](MLDocOut& o, MLDocOut::BagWriter& w) {
              o.begin(w);
              o.beginItem("a");
              o.beginItemContent();
              o.beginItem("b");
            }));
  EXPECT_EQ(LCA__Cannot_write_content_for_non, useErrorId([](MLDocOut& o, MLDocOut::BagWriter& w) {
              o.setFormat(MLDocBase::JSON);
              o.begin(w);
              o.beginItem("a");
              o.beginItemContent();
            }));
}

// ---- round trips ----

struct Gen {
  std::mt19937 random;
  explicit Gen(unsigned seed) : random(seed) {}
  int below(int n) { return int(random() % unsigned(n)); }
  std::string name() {
    std::string s(1, char('a' + below(26)));
    for (int i = below(6); i > 0; --i) s += "abcxyz0189_"[below(11)];
    return s;
  }
  std::string value(bool controls) {
    static const char* const fragments[] = {"a", "Z", "7", " ",   "-",    ":", "\"", "'", "\\", "&",  "<",
                                            ">", "#", "é", "x y", "true", "{", "[",  ",", "\t", "\n", "\r"};
    const int n = controls ? 22 : 19;
    std::string s;
    for (int i = below(6); i > 0; --i) s += fragments[below(n)];
    return s;
  }
  DocNode tree(int depth, bool controls) {
    DocNode n;
    n.name = name();
    for (int i = 1 + below(3); i > 0; --i) n.attrs.emplace_back(name(), value(controls));
    if (depth < 4)
      for (int i = below(4); i > 0; --i) n.kids.push_back(tree(depth + 1, controls));
    return n;
  }
};

void writeNode(MLDocOut& out, const DocNode& n) {
  out.beginItem(n.name.c_str());
  for (const auto& [k, v] : n.attrs) out.writeStrAttr(k.c_str(), v, false);
  for (const DocNode& k : n.kids) writeNode(out, k);
  out.endItem(n.name.c_str());
}

std::string writeTree(MLDocBase::Format format, const DocNode& root) {
  MLDocOut out(format);
  MLDocOut::BagWriter w;
  out.begin(w);
  writeNode(out, root);
  out.end();
  return output(w);
}

struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/mldocout-XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() { std::system(("rm -rf " + path).c_str()); }
};

TEST(MLDocOut, RandomTreesRoundTripAndPassRealParsers) {
  TempDir dir;
  std::string xmlFiles, jsonFiles, yamlFiles;
  for (unsigned seed = 1; seed <= vt_test::cases(40); ++seed) {
    for (MLDocBase::Format format : {MLDocBase::XML, MLDocBase::JSON, MLDocBase::YAML}) {
      Gen gen(seed * 7 + unsigned(format));
      // XML attribute values cannot carry control bytes (the reader makes them spaces).
      const DocNode root = gen.tree(0, format != MLDocBase::XML);
      const std::string text = writeTree(format, root);
      MLDoc doc;
      doc.load("t", text.data(), int(text.size()));
      const DocNode read = readTree(doc);
      ASSERT_EQ(1u, read.kids.size());
      // JSON and YAML: the items are children of the unnamed outermost element.
      if (format != MLDocBase::XML) {
        ASSERT_EQ(1u, read.kids[0].kids.size());
      }
      const DocNode& got = format == MLDocBase::XML ? read.kids[0] : read.kids[0].kids[0];
      ASSERT_EQ(root.render(), got.render()) << text;
      const std::string file = dir.path + "/" + std::to_string(seed) + "." + MLDocBase::formatName[format];
      UTF8File::save(file.c_str(), text);
      (format == MLDocBase::XML ? xmlFiles : format == MLDocBase::JSON ? jsonFiles : yamlFiles) += " " + file;
    }
  }
  EXPECT_EQ(0, std::system(("xmllint --noout" + xmlFiles).c_str()));
  EXPECT_EQ(0, std::system(("jq -e . " + jsonFiles + " > /dev/null").c_str()));
  EXPECT_EQ(0,
            std::system(
                ("python3 -c 'import sys, yaml\nfor f in sys.argv[1:]: yaml.safe_load(open(f, encoding=\"utf-8\"))' " +
                 yamlFiles)
                    .c_str()));
}

TEST(MLDocOut, SeveralTopLevelJsonItemsStayJson) {
  MLDocOut out(MLDocBase::JSON);
  MLDocOut::BagWriter w;
  out.begin(w);
  for (const char* name : {"a", "b"}) {
    out.beginItem(name);
    out.writeIntAttr("x", 1, false);
    out.endItem(name);
  }
  out.end();
  TempDir dir;
  UTF8File::save((dir.path + "/two.json").c_str(), output(w));
  EXPECT_EQ(0, std::system(("jq -e '.a.x == 1 and .b.x == 1' " + dir.path + "/two.json > /dev/null").c_str()));
}

TEST(MLDocOut, CsvLinesParseWithPythonCsv) {
  Gen gen(99);
  MLDocOut out(MLDocBase::CSV);
  MLDocOut::BagWriter w;
  out.begin(w);
  std::string expected = "[";
  for (int row = 0; row < 30; ++row) {
    out.beginItem("r");
    expected += row ? ",[" : "[";
    for (int col = 0; col < 4; ++col) {
      std::string v;
      for (int i = gen.below(6); i > 0; --i) v += "ab ,\"\\'x;"[gen.below(9)];
      out.writeStrAttr("c", v, false);
      std::string quoted;
      for (char c : v) quoted += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
      expected += "\"" + quoted + "\",";
    }
    out.writeIntAttr("n", row - 5, false);
    expected += "\"" + std::to_string(row - 5) + "\"]";
    out.endItem("r");
  }
  out.end();
  expected += "]";
  TempDir dir;
  UTF8File::save((dir.path + "/t.csv").c_str(), output(w));
  UTF8File::save((dir.path + "/want.json").c_str(), expected);
  const std::string check =
      "python3 -c 'import csv, json, sys\n"
      "rows = list(csv.reader(open(sys.argv[1], newline=\"\"), escapechar=\"\\\\\", doublequote=False))\n"
      "sys.exit(0 if rows == json.load(open(sys.argv[2])) else 1)' " +
      dir.path + "/t.csv " + dir.path + "/want.json";
  EXPECT_EQ(0, std::system(check.c_str()));
}

TEST(MLDocOut, FileWriterWritesTheDocument) {
  TempDir dir;
  const std::string path = dir.path + "/doc.xml";
  {
    MLDocOut out;
    MLDocOut::FileWriter file(path.c_str());
    out.begin(file);
    out.beginItem("r");
    out.writeUIntAttr("u", 7, false);
    out.endItem("r");
    out.end();
  }
  MLDoc doc;
  doc.load(path.c_str());
  EXPECT_EQ("()[r(u=7)]", readTree(doc).render());
  EXPECT_THROW(MLDocOut::FileWriter((dir.path + "/missing/x.xml").c_str()), TTT);
}

}  // namespace
