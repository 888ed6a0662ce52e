// The JSON appender: separators by what the text holds so far, number formats, and a document that Python's
// JSON reader accepts.
#include <policy/json_text.h>

#include "test_util.h"

#include <vt_test/private_root.h>
#include <vt_test/python.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

using namespace policy_test;

// The expected texts fix the rule: blanks at the end are skipped when choosing the separator but
// stay in the text. After nothing, "{" or "[" no comma is added; after a value or a closing brace,
// ",\n" goes in behind the blanks.
TEST(JsonText, SeparatorDependsOnTheTextSoFar) {
  const struct {
    const char* before;
    const char* after;
  } cases[] = {
      {"", "\"k\": "},
      {" \t\r\n", " \t\r\n\"k\": "},
      {"{\n", "{\n\"k\": "},
      {"[", "[\"k\": "},
      {"{\n\"a\": 1", "{\n\"a\": 1,\n\"k\": "},
      {"{\n\"a\": 1\n\t ", "{\n\"a\": 1\n\t ,\n\"k\": "},
      {"{\n\"a\": {\n\"b\": 2}\n", "{\n\"a\": {\n\"b\": 2}\n,\n\"k\": "},
  };
  for (const auto& c : cases) {
    std::string text = c.before;
    JsonText(text).key({"k"});
    EXPECT_EQ(text, c.after) << "before: " << c.before;
  }
}

TEST(JsonText, KeyInPiecesAndNumbers) {
  std::string text;
  JsonText(text).key({"disp", "_", "ps"}).putU64(7);
  EXPECT_EQ(text, "\"disp_ps\": 7");

  // 1.005f is stored slightly below 1.005, so two decimals give "1.00", not "1.01".
  const struct {
    float value;
    const char* printed;
  } floats[] = {{0.5f, "0.50"}, {0.0f, "0.00"}, {1.005f, "1.00"}, {12345.678f, "12345.68"}, {-2.5f, "-2.50"}};
  for (const auto& f : floats) {
    std::string t;
    JsonText(t).putFloat2(f.value);
    EXPECT_EQ(t, f.printed);
  }
  // The largest 64-bit value would show a detour through a signed or floating type.
  std::string big;
  JsonText(big).putU64(std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(big, "18446744073709551615");
}

TEST(JsonText, ListenerShapedDocumentIsValidJson) {
  if (vt_test::python().empty()) GTEST_SKIP() << "python3 is missing";
  std::string text = "{\n";
  // Braces are appended to the string directly between calls; this works because separators depend
  // on the text, not on nesting kept by the appender.
  JsonText json(text);
  json.key({"disp"});
  text += "{\n";
  const char* counters[] = {"packets_in", "packets_out", "drops"};
  uint64_t v = 1;
  // The values are 1000, 1000000 and 1000000000.
  for (const char* c : counters) json.key({c}).putU64(v *= 1000);
  text += "}\n";
  json.key({"disp_ps"});
  text += "{\n";
  for (const char* c : counters) json.key({c}).putFloat2(0.5f);
  text += "}\n";
  json.key({"seconds"}).putU64(42);
  text += "}\n";
  char path[] = "/tmp/policy_json_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  writeFile(path, text);
  std::string out;
  EXPECT_EQ(run(vt_test::python() + " -m json.tool " + std::string(path) + " 2>&1", &out), 0) << text << out;
  // The tool reprints parsed numbers, so 0.50 comes back as 0.5; the first object's packets_in is
  // 1000 and cannot match.
  EXPECT_NE(out.find("\"packets_in\": 0.5"), std::string::npos) << out;
  unlink(path);
}
