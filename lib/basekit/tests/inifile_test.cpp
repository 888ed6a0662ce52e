// IniFile: parsing, lookups, taking and the line helpers, as one table per topic.
#include <basekit/inifile.h>

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

namespace {

IniFile read(const std::string& text) {
  std::istringstream in(text);
  return IniFile(in);
}

std::string formatError(const std::string& text) {
  try {
    read(text);
  } catch (const CIniFileFormatError& e) {
    return e.what();
  }
  return "<no error>";
}

std::vector<std::string> names(const std::vector<IniFile::Section>& sections) {
  std::vector<std::string> out;
  for (const auto& s : sections) out.push_back(s.name);
  return out;
}

std::vector<std::string> params(const std::vector<IniFile::Param>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.name + "=" + p.value);
  return out;
}

TEST(InifileParse, BadSyntaxReportsTheLine) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"a=1\nnovalue\n", "Bad syntax at line 2"},
      {"\n# c\n; c\n  = x\n", "Bad syntax at line 4"},
      {"[a] ; comment\n", "Bad syntax at line 1"},
      {"\xEF\xBB\xBF[a]\n", "Bad syntax at line 1"},
      {"[a\n", "Bad syntax at line 1"},
      {"a]\n", "Bad syntax at line 1"},
      {" \t=\n", "Bad syntax at line 1"},
      {"[a]\r\nk=v\r\nbad\r\n", "Bad syntax at line 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatError(c.text), c.message) << c.text;
}

TEST(InifileParse, ValuesNamesAndComments) {
  IniFile ini = read(
      "top = 1\n"
      "[ sec ]\r\n"
      "  name  =  inner  blanks kept  \n"
      "empty=\n"
      "eq = a=b=c\n"
      "semi = v ; not a comment\n"
      "! bang\n; semi\n#hash\n   # indented hash\n"
      "Case = upper\n"
      "last=no newline");
  EXPECT_EQ(ini.get("sec", "name", nullptr), "inner  blanks kept");
  EXPECT_EQ(ini.get("sec", "empty", nullptr), "");
  EXPECT_EQ(ini.get("sec", "eq", nullptr), "a=b=c");
  EXPECT_EQ(ini.get("sec", "semi", nullptr), "v ; not a comment");
  EXPECT_EQ(ini.get("sec", "case", "none"), "none") << "names are case-sensitive";
  EXPECT_EQ(ini.get("SEC", "Case", "none"), "none");
  EXPECT_EQ(ini.get("sec", "last", nullptr), "no newline");
  EXPECT_EQ(names(ini.sections_by_prefix("")), (std::vector<std::string>{"", "sec"}));
}

TEST(InifileLookup, UnnamedAndEmptyNamedSections) {
  IniFile empty = read("");
  try {
    empty.get("s", "k", nullptr);
    ADD_FAILURE();
  } catch (const CIniFileGroupNotFound& e) {
    EXPECT_STREQ(e.what(), "s");
    EXPECT_EQ(e.section(), "s");
  }
  EXPECT_TRUE(empty.sections("").empty());

  IniFile lead = read("k=1\n");
  EXPECT_EQ(lead.sections("").size(), 1u);
  EXPECT_EQ(lead.sections_by_prefix("").size(), 1u);
  EXPECT_TRUE(lead.section("").is_null());
  EXPECT_THROW(lead.get("", "k", nullptr), CIniFileGroupNotFound);

  IniFile both = read("k=1\n[]\nk=2\n[#x]\nk=3\n");
  EXPECT_FALSE(both.section("").is_null());
  EXPECT_EQ(both.section("").get("k", nullptr), "2");
  EXPECT_EQ(both.sections("").size(), 3u) << "the unnamed, the [] and the [#x] sections";
  EXPECT_EQ(both.get("", "k", nullptr), "2");
}

TEST(InifileLookup, RepeatedSectionsAndParameters) {
  IniFile ini = read("[a]\nk=1\nk=2\n[b]\nx=1\n[a]\nk=3\nonly=s\n");
  EXPECT_EQ(ini.get("a", "k", nullptr), "2") << "the first section, its last value";
  auto list = ini.sections("a");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(IniFile::get(list, "a", "k", nullptr), "3") << "the last section that holds it";
  EXPECT_EQ(IniFile::get(list, "a", "only", nullptr), "s");
  EXPECT_EQ(IniFile::get({}, "a", "k", "d"), "d");
  EXPECT_THROW(IniFile::get({}, "a", "k", nullptr), CIniFileGroupNotFound);
  try {
    IniFile::get(list, "named", "missing", nullptr);
    ADD_FAILURE();
  } catch (const CIniFileVarNameNotFound& e) {
    EXPECT_EQ(e.param(), "missing");
    EXPECT_EQ(e.section(), "named");
  }
  EXPECT_EQ(names(ini.sections_by_prefix("a")), (std::vector<std::string>{"a", "a"}));
  EXPECT_TRUE(ini.section("zzz").is_null());
}

TEST(InifileTake, DuplicatesTakingAndUnused) {
  IniFile ini = read("[a]\nk=1\nk=2\nz=9\nm=5\npa=1\np=0\npb=2\npb=3\nq=7\n");
  IniFile::Section a = ini.section("a");
  try {
    a.take_one("k", nullptr);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "duplicate parameter : 'k', in section: a");
  }
  EXPECT_EQ(ini.get("a", "k", nullptr), "2") << "a failed take changes nothing";
  EXPECT_EQ(a.take_all("k"), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(a.take_all("k").empty());
  EXPECT_EQ(ini.get("a", "k", "gone"), "gone");
  EXPECT_EQ(a.take_one("m", nullptr), "5");
  EXPECT_EQ(a.take_one("m", "def"), "def");
  EXPECT_THROW(a.take_one("m", nullptr), CIniFileVarNameNotFound);
  EXPECT_EQ(params(a.group_by_prefix("p")), (std::vector<std::string>{"p=0", "pa=1", "pb=2", "pb=3"}));
  EXPECT_EQ(params(a.unused_params()), (std::vector<std::string>{"p=0", "pa=1", "pb=2", "pb=3", "q=7", "z=9"}));
  EXPECT_TRUE(a.group_by_prefix("pc").empty());

  const IniFile& readOnly = ini;
  IniFile::Section again = readOnly.section("a");
  EXPECT_EQ(again.take_one("q", nullptr), "7") << "taking works through a read-only reader";
  EXPECT_EQ(a.get("q", "gone"), "gone") << "and is seen through every handle";
}

TEST(InifileCopy, CopiesAreIndependentAndMovesEmptyTheSource) {
  IniFile ini = read("x=0\n[a]\nk=1\n[a]\nk=2\n");
  IniFile copy(ini);
  copy.section("a").take_all("k");
  EXPECT_EQ(ini.get("a", "k", nullptr), "1");
  EXPECT_EQ(copy.get("a", "k", "none"), "none");
  EXPECT_EQ(copy.sections("a").size(), 2u);
  EXPECT_EQ(IniFile::get(copy.sections("a"), "a", "k", nullptr), "2");

  IniFile assigned = read("");
  assigned = ini;
  IniFile& self = assigned;  // self-assignment through a reference, which compilers do not flag
  assigned = self;
  EXPECT_EQ(assigned.get("a", "k", nullptr), "1");
  IniFile moved(std::move(assigned));
  EXPECT_TRUE(assigned.sections_by_prefix("").empty());
  EXPECT_EQ(moved.get("a", "k", nullptr), "1");
  EXPECT_TRUE(moved.section("").is_null());
}

TEST(InifileHelpers, LineHelpers) {
  EXPECT_THROW(IniFile::IsCommentLine(""), std::out_of_range);
  EXPECT_TRUE(IniFile::IsCommentLine("!x"));
  EXPECT_FALSE(IniFile::IsCommentLine(" ;x"));

  std::string name = "unchanged";
  EXPECT_TRUE(IniFile::ParseSectionName("[]", name));
  EXPECT_EQ(name, "");
  name = "unchanged";
  EXPECT_FALSE(IniFile::ParseSectionName("[abc", name));
  EXPECT_FALSE(IniFile::ParseSectionName("abc]", name));
  EXPECT_FALSE(IniFile::ParseSectionName("", name));
  EXPECT_EQ(name, "unchanged");
  EXPECT_TRUE(IniFile::ParseSectionName("[ \tx y ]", name));
  EXPECT_EQ(name, "x y");

  std::string line = "name\t=\t", value = "old";
  EXPECT_TRUE(IniFile::SplitNameValue(line, value));
  EXPECT_EQ(line, "name");
  EXPECT_EQ(value, "");
  line = " \t = v";
  EXPECT_FALSE(IniFile::SplitNameValue(line, value));
  EXPECT_EQ(value, "v") << "the value is assigned before the name is checked";
  line = "no equals";
  value = "keep";
  EXPECT_FALSE(IniFile::SplitNameValue(line, value));
  EXPECT_EQ(value, "keep");

  const struct {
    std::string in, out;
  } cleanups[] = {{" \t\r\n", ""}, {"  # note", ""}, {"  a b \r", "a b"}, {"x#y ", "x#y"}};
  for (const auto& c : cleanups) {
    std::string l = c.in;
    IniFile::CleanupLine(l);
    EXPECT_EQ(l, c.out) << c.in;
  }
}

}  // namespace
