#include <basecore/chartables.h>
#include <basecore/utf8.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <vt_test/skip.h>

extern char** environ;

namespace {

struct Range {
  const char* begin;
  const char* end;
};
Range r(const char* s) { return {s, s ? s + std::strlen(s) : nullptr}; }

TEST(Utf8, Counting) {
  EXPECT_EQ(strlen_utf8("a\xC3\xA9"), 2u);
  EXPECT_EQ(strlen_utf8(static_cast<const char*>(nullptr)), 0u);
  const char* t = "\xD0\x96\xD1\x83\xD0\xBA!";
  EXPECT_EQ(strlen_utf8(t, t + 7), 4u);
  EXPECT_EQ(strlen_utf8(u"a\u00E9"), 3u);
  EXPECT_EQ(strlen_utf8(static_cast<const char16_t*>(nullptr)), 0u);
  const char16_t* w = u"a\u00E9\u20AC";
  EXPECT_EQ(strlen_utf8(w, w + 3), 6u);
}

TEST(Utf8, CheckWellFormed) {
  struct Case {
    std::string bytes;
    long offending;  // -1: well formed
  } cases[] = {
      {"\xC3\x28", 1},
      {"\xE2\x82", 0},
      {"\x80", 0},
      {"plain ascii", -1},
      {"\xF0\x9F\x98\x80", 0},
      {"a\xE2\x82\xAC"
       "b",
       -1},
      {"\xC0\x80", -1},
      {"\xED\xA0\x80", -1},
      {"\xE2\x28\xAC", 1},
      {"ab\xC3", 2},
      {"\xFF", 0},
      {"", -1},
  };
  for (const Case& c : cases) {
    const char* p = c.bytes.data();
    const char* got = strchk_utf8(p, c.bytes.size());
    if (c.offending < 0)
      EXPECT_EQ(got, nullptr) << c.bytes;
    else
      EXPECT_EQ(got, p + c.offending) << c.bytes;
  }
  EXPECT_EQ(strchk_utf8(nullptr, 5), nullptr);
}

TEST(Utf8, Walking) {
  const char* t = "a\xD0\x96\xE2\x82\xAC";
  const char* end = t + 6;
  EXPECT_EQ(chrpass_utf8(t, end), t + 1);
  EXPECT_EQ(chrpass_utf8(t + 1, end), t + 3);
  EXPECT_EQ(chrpass_utf8(t + 3, end), end);
  EXPECT_EQ(chrback_utf8(t, end), t + 3);
  EXPECT_EQ(chrback_utf8(t, t + 3), t + 1);
  EXPECT_EQ(chrback_utf8(t, t + 2), t + 1);
  EXPECT_EQ(chrback_utf8(t, t), t);

  char16_t u = 7;
  EXPECT_EQ(getch_utf8(u, end, end), end);
  EXPECT_EQ(u, 0xFFFF);
  u = 7;
  EXPECT_EQ(getch_utf8(u, nullptr, end), nullptr);
  EXPECT_EQ(u, 7);
  EXPECT_EQ(getch_utf8(u, t + 3, end), end);
  EXPECT_EQ(u, 0x20AC);
  // A cut sequence decodes what is there and stops at end.
  EXPECT_EQ(getch_utf8(u, t + 3, t + 5), t + 5);
  // A four-byte sequence keeps only the low 16 bits of its code point.
  const char* emoji = "\xF0\x9F\x98\x80";
  EXPECT_EQ(getch_utf8(u, emoji, emoji + 4), emoji + 4);
  EXPECT_EQ(u, 0xF600);

  char out[3] = {0, 0, 0};
  EXPECT_EQ(putch_utf8(0x20AC, out, out + 2), out + 2);
  EXPECT_EQ(static_cast<unsigned char>(out[0]), 0xE2);
  EXPECT_EQ(static_cast<unsigned char>(out[1]), 0x82);
  EXPECT_EQ(out[2], 0);
  EXPECT_EQ(putch_utf8(u'x', out, out), out);
  EXPECT_EQ(putch_utf8(0x416, out, out + 3), out + 2);
}

TEST(Utf8, NewTexts) {
  const char* t =
      "\xD0\x96"
      "1";
  char16_t* w = strnew16(t, t + 3);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w[0], 0x0416);
  EXPECT_EQ(w[1], 0x0031);
  EXPECT_EQ(w[2], 0);
  char* back = strnew(w, w + 2);
  EXPECT_STREQ(back, t);
  delete[] back;
  delete[] w;
  EXPECT_EQ(strnew16(static_cast<const char*>(nullptr), nullptr), nullptr);
  EXPECT_EQ(strnew(static_cast<const char16_t*>(nullptr), nullptr), nullptr);
  // A leading continuation byte decodes to more units than counted: the array is never overrun.
  const char* bad =
      "\x80"
      "ab";
  w = strnew16(bad, bad + 3);
  EXPECT_EQ(w[2], 0);
  delete[] w;
}

// Differential test against iconv for every BMP code point that is not a surrogate.
TEST(Utf8, ConversionsAgreeWithIconvOverTheBmp) {
  std::vector<char16_t> units;
  for (unsigned c = 1; c <= 0xFFFF; ++c) {
    if (c < 0xD800 || c > 0xDFFF) units.push_back(static_cast<char16_t>(c));
  }
  iconv_t cd = iconv_open("UTF-8", "UTF-16LE");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
  std::string expected(units.size() * 3, '\0');
  char* in = reinterpret_cast<char*>(units.data());
  size_t inleft = units.size() * 2;
  char* outp = expected.data();
  size_t outleft = expected.size();
  ASSERT_NE(iconv(cd, &in, &inleft, &outp, &outleft), static_cast<size_t>(-1));
  iconv_close(cd);
  expected.resize(expected.size() - outleft);

  const char16_t* first = units.data();
  const char16_t* last = first + units.size();
  ASSERT_EQ(strlen_utf8(first, last), expected.size());
  std::string ours(expected.size(), '\0');
  utf16_to_utf8(first, last, ours.data(), ours.data() + ours.size());
  ASSERT_EQ(ours, expected);
  EXPECT_EQ(strchk_utf8(ours.data(), ours.size()), nullptr);

  // Per unit, so a mismatch names the code point.
  const char* p = expected.data();
  const char* end = p + expected.size();
  for (char16_t want : units) {
    char16_t got;
    const char* next = getch_utf8(got, p, end);
    ASSERT_EQ(got, want) << std::hex << unsigned(want);
    ASSERT_EQ(chrpass_utf8(p, end), next);
    p = next;
  }
  EXPECT_EQ(p, end);

  std::vector<char16_t> decoded(units.size());
  utf8_to_utf16(expected.data(), end, decoded.data(), decoded.data() + decoded.size());
  EXPECT_EQ(decoded, units);
  EXPECT_EQ(strlen_utf8(expected.data(), end), units.size());
}

TEST(Utf8, CaseInPlace) {
  std::string t = "\xD0\x96\xD1\x83\xD0\xBA abc \xC3\xA9";
  strup_utf8(t.data(), t.data() + t.size());
  EXPECT_EQ(t, "\xD0\x96\xD0\xA3\xD0\x9A ABC \xC3\x89");
  strlw_utf8(t.data(), t.data() + t.size());
  EXPECT_EQ(t, "\xD0\xB6\xD1\x83\xD0\xBA abc \xC3\xA9");
  // A counterpart of another length, four-byte and overlong forms stay as they are.
  std::string odd =
      "\xC4\xB1"
      "\xF0\x9F\x98\x80"
      "\xC1\xA1"
      "x";
  std::string before = odd;
  strup_utf8(odd.data(), odd.data() + odd.size());
  EXPECT_EQ(odd, before.substr(0, before.size() - 1) + "X");
  // Never writes past end.
  std::string cut = "\xD0\xB6";
  strup_utf8(cut.data(), cut.data() + 1);
  EXPECT_EQ(cut, "\xD0\xB6");
}

TEST(Utf8, CaseInsensitiveCompare) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {
      {"\xD0\x96\xD1\x83\xD0\xBA", "\xD0\xB6\xD0\xA3\xD0\x9A", 0},  // Жук / жУК
      {"a", "B", -1},
      {"B", "a", 1},
      {"abc", "ABC", 0},
      {"ab", "abc", -1},
      {"abc", "ab", 1},
      {"\xD0\xB0", "\xD0\x91", -1},  // а < Б after folding
      {"\xD1\x91", "\xD0\x81", 0},   // ё / Ё: differ in the first byte
      {"x\xD0\xB6", "X\xD0\x96y", -1},
      {"", "", 0},
      {"a", "", 1},
      {"E\x80"
       "B",
       "E\xBE*", -1},  // stray continuation bytes behind ASCII: must end
      {"E\x80"
       "B",
       "e\x80"
       "b",
       0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(strcmp_i_utf8(r(c.a).begin, r(c.a).end, r(c.b).begin, r(c.b).end), c.expected) << c.a << " / " << c.b;
  const char* empty = "";
  EXPECT_EQ(strcmp_i_utf8(nullptr, nullptr, empty, empty), 0);
  EXPECT_EQ(strcmp_i_utf8(nullptr, nullptr, r("a").begin, r("a").end), -1);
}

TEST(Utf8, CaseInsensitiveSearch) {
  const char* hay = "\xD0\xB6\xD1\x83\xD0\xBA";  // жук
  const char* hend = hay + 6;
  const char* needle = "\xD0\xA3\xD0\x9A";  // УК
  EXPECT_EQ(strfind_i_utf8(hay, hend, needle, needle + 4), hay + 2);
  EXPECT_EQ(strfind_i_utf8(hay, hend, needle, needle), hend);
  EXPECT_EQ(strfind_i_utf8(nullptr, nullptr, needle, needle + 4), nullptr);
  EXPECT_EQ(strfind_i_utf8(hay, hend, nullptr, nullptr), hend);
  const char* k = "\xD0\x9A";
  EXPECT_EQ(strfind_i_utf8(hay, hend, k, k + 2), hay + 4);
  const char* longer = "\xD0\xB6\xD1\x83\xD0\xBA\xD0\xB0";
  EXPECT_EQ(strfind_i_utf8(hay, hend, longer, longer + 8), nullptr);
  const char* text = "Hello World";
  EXPECT_EQ(strfind_i_utf8(text, text + 11, "wORLD", r("wORLD").end), text + 6);
  EXPECT_EQ(strfind_i_utf8(text, text + 11, "worlds", r("worlds").end), nullptr);
  EXPECT_EQ(strfind_i_utf8(text, text + 11, "d", r("d").end), text + 10);
}

std::string capture(FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

TEST(Utf8, ConsoleOutput) {
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  utf8printf_s(f, "");
  utf8printf_s(f, static_cast<const char*>(nullptr));
  EXPECT_EQ(capture(f), "");
  utf8printf_s(f, "\xD0\x96%s\xF0\x9F\x98\x80");  // printed as text, never as a format
  const char* range = "abc\0def";
  utf8printf_s(f, range, range + 7);
  utf8printf_s(f, range, range + 2);
  utf8printf(f, " %d-%s", 42, "\xD0\xB6");
  EXPECT_EQ(capture(f),
            "\xD0\x96%s\xF0\x9F\x98\x80"
            "abcab 42-\xD0\xB6");
  std::fclose(f);

  // Output is cut at 32768 bytes.
  f = std::tmpfile();
  std::string big(40000, 'x');
  utf8printf(f, "%s", big.c_str());
  EXPECT_EQ(capture(f).size(), 32768u);
  std::fclose(f);
}

// In a process started with LANG=C the tables still fold Cyrillic. The child is this test program,
// started again with a filter and a marker in its environment.
TEST(Utf8LocaleChild, FoldsCyrillicUnderCLocale) {
  if (!std::getenv("BC_TEXT_LOCALE_CHILD")) VT_SKIP_OUTSIDE_CHILD() << "runs only in the child process";
  const char* a = "\xD0\x96\xD1\x83\xD0\xBA";
  const char* b = "\xD0\xB6\xD0\xA3\xD0\x9A";
  EXPECT_EQ(strcmp_i_utf8(a, a + 6, b, b + 6), 0);
  EXPECT_EQ(chr_upper_table_utf16[0x0451], 0x0401);
  const char* n = "\xD1\x83\xD0\xBA";
  EXPECT_EQ(strfind_i_utf8(b, b + 6, n, n + 4), b + 2);
}

TEST(Utf8, CaseFoldingWorksInAProcessStartedWithLangC) {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = 0;
  std::string filter = "--gtest_filter=Utf8LocaleChild.*";
  char* argv[] = {exe, filter.data(), nullptr};
  std::vector<std::string> env_store = {"LANG=C", "LC_ALL=C", "BC_TEXT_LOCALE_CHILD=1"};
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "LANG=", 5) && std::strncmp(*e, "LC_", 3) && std::strncmp(*e, "GTEST_", 6))
      env_store.push_back(*e);
  }
  std::vector<char*> envp;
  for (std::string& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, exe, nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
