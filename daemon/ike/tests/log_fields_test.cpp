// The fields of the engine's finished log lines found again under their catalogue texts.
#include <ike/log_fields.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <vt_test/depth.h>

namespace {

// Checks how ike_log_fields recovers, from a catalogue format and a finished line, the text that
// each conversion produced. The table pins exact splits and refusals, with the fields flattened
// into strings such as u[18]u[2]. The random test needs no expected split: it puts the fields of
// each accepted line back into the format and compares the result with the line.
std::string joined(const std::vector<IkeLogField>& fields) {
  std::string out;
  for (const IkeLogField& f : fields) out += std::string(1, f.conversion) + "[" + f.text + "]";
  return out;
}

TEST(IkeLogFields, Table) {
  struct Case {
    const char* format;
    const char* text;
    bool ok;
    const char* fields;
  };
  // Where a split is ambiguous, an earlier %s takes the shortest text that still lets the rest
  // match: "a, b, c" under "%s, %s" gives a and then "b, c", and three adjacent %s leave
  // everything to the last.
  const Case cases[] = {
      {"IKE\tQCD token doesn't match IKE SA", "IKE\tQCD token doesn't match IKE SA", true, ""},
      {"IKE\tQCD token doesn't match IKE SA", "IKE\tQCD token verification successful", false, ""},
      {"IKE\tIKE clearing started (%s)", "IKE\tIKE clearing started (settings (changed))", true,
       "s[settings (changed)]"},
      {"IKE\tExchange completed (%s, %s): \\\n\tPurpose:\t%s%s%s",
       "IKE\tExchange completed (Initiator, INFORMATIONAL): \\\n\tPurpose:\tMessage IDs synchronized \\\n\tNext", true,
       "s[Initiator]s[INFORMATIONAL]s[]s[]s[Message IDs synchronized \\\n\tNext]"},
      {"IKE\tPeer presented PUZZLE (%u), solution found in %u sec (%u, %u, %u, %u)",
       "IKE\tPeer presented PUZZLE (18), solution found in 2 sec (1, 2, 3, 4)", true, "u[18]u[2]u[1]u[2]u[3]u[4]"},
      {"IKE\tPeer presented PUZZLE (%u)", "IKE\tPeer presented PUZZLE (x1)", false, ""},
      {"IKE\tUnknown PPK ID type (%d)", "IKE\tUnknown PPK ID type (-3)", true, "d[-3]"},
      {"IKE\t%u%%", "IKE\t50%", true, "u[50]"},
      {"IKE\t%x", "IKE\t1f", false, ""},
      {"IKE\tA %s", "IKE\tB x", false, ""},
      {"IKE\t%s, %s", "IKE\ta, b, c", true, "s[a]s[b, c]"},
      {"IKE\t%s", "IKE\t", true, "s[]"},
      {"IKE\ttrailing %", "IKE\ttrailing %", false, ""},
  };
  for (const Case& c : cases) {
    std::vector<IkeLogField> fields;
    EXPECT_EQ(ike_log_fields(c.format, c.text, fields), c.ok) << c.format;
    // Refused rows expect an empty string, so a failed match must not leave partial fields behind.
    EXPECT_EQ(joined(fields), c.fields) << c.format;
  }
}

// Texts that do not follow their format fail quickly, and a found split always gives the text back.
TEST(IkeLogFields, RandomTexts) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(49);
  const std::string alphabet = "ab, ()%su\t\\";
  const size_t rounds = vt_test::cases(20000);
  for (size_t i = 0; i < rounds; ++i) {
    std::string format, text;
    for (size_t n = rng() % 24; n > 0; --n) format += alphabet[rng() % alphabet.size()];
    for (size_t n = rng() % 200; n > 0; --n) text += alphabet[rng() % alphabet.size()];
    std::vector<IkeLogField> fields;
    // A refusal is a valid outcome for random input; only accepted splits are rebuilt.
    if (!ike_log_fields(format, text, fields)) continue;
    std::string rebuilt;
    size_t f = 0;
    for (size_t k = 0; k < format.size(); ++k) {
      if (format[k] != '%') {
        rebuilt += format[k];
        continue;
      }
      // The increment steps onto the conversion character, so the loop resumes after the pair; %%
      // gives back one percent sign and uses no field.
      if (format[++k] == '%') {
        rebuilt += '%';
        continue;
      }
      ASSERT_LT(f, fields.size()) << format;
      rebuilt += fields[f++].text;
    }
    EXPECT_EQ(rebuilt, text) << format;
  }
}

}  // namespace
