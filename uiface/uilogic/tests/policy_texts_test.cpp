// The policy state texts over a table of active and required policies, the comparison of requests, and the bridge
// forms of the policy records.
#include "lsp_texts.h"

#include <uilogic/lsp_records.h>

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

namespace {

using namespace LSPcmd;
using namespace uilogic::lsp_text;

// A fixed time makes the expected texts repeatable within one time zone.
constexpr uint64_t kActivatedAt = 1700000000;

// Computed instead of written out, because ctime_r answers in the local zone. Of its 26 bytes the
// newline and the NUL are left off.
std::string timeText() {
  const time_t t = static_cast<time_t>(kActivatedAt);
  char buffer[32] = {};
  ctime_r(&t, buffer);
  return std::string(buffer, 24);
}

// Fields not named here keep the defaults of the record, so each case sets only what it is about.
LSPrequest_t request(uint32_t kind, const std::string& user = "", const std::string& file = "",
                     const std::string& servers = "") {
  LSPrequest_t r;
  r.kind = kind;
  r.userName = user;
  r.fileName = file;
  r.source.servers = servers;
  return r;
}

// Certificate state and error text keep their defaults; the cases that need a diagnosis set them
// on the returned record.
LSPinfo_t info(const LSPrequest_t& active, const std::string& title, bool applied, bool loading = false) {
  LSPinfo_t i;
  i.request = active;
  i.title = title;
  i.applied = applied;
  i.loading = loading;
  i.activatedAt = kActivatedAt;
  return i;
}

// Each state is rendered in both forms, with a type for each, because the two can differ: a
// warning of an applied policy gives 3 for the short form and 2 for the detailed one. The fields
// are filled by position, so their order must match the table.
struct TextCase {
  const char* what;
  LSPinfo_t info;
  LSPrequest_t required;
  std::string shortText;
  uint32_t shortType;
  std::string detailed;  // "@" stands for the activation time
  uint32_t detailedType;
  std::string diagnosis;
};

// The search goes on from the replaced place. This ends because the time text contains no "@"
// itself.
std::string withTime(std::string text) {
  for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at)) text.replace(at, 1, timeText());
  return text;
}

std::vector<TextCase> textCases() {
  std::vector<TextCase> cases;
  // Shared by the cases in which the active and the required policy are the same file; the loading
  // texts then show the same source twice.
  const LSPrequest_t sysFile = request(kKindSystemFile, "", "/etc/p.lsp");
  cases.push_back({"loading", info(sysFile, "T", false, true), sysFile, "Policy loading...", 1,
                   "Loading new policy:\n  Type: System policy\n  Source: File: /etc/p.lsp\nCurrent Policy:\n"
                   "  Type: System policy\n  Source: File: /etc/p.lsp\n  Title: T\n  Activated: @",
                   1, ""});
  {
    LSPrequest_t ddp = request(kKindDefaultDriver);
    // A mode without a text of its own gives "Unknown" directly after the fixed part, with no
    // space. The texts of the known modes begin with their own space, as in " (Drop All except
    // DHCP)".
    ddp.ddpMode = 3;
    cases.push_back({"default policy of an unknown mode", info(ddp, "", true), ddp,
                     "Default Driver Policy is active.Unknown", 2,
                     "Current Policy:\n  Type: Default Driver PolicyUnknown\n  Activated: @", 2, ""});
    ddp.ddpMode = kDdpDropAllExceptDhcp;
    cases.push_back({"default policy", info(ddp, "", true), ddp,
                     "Default Driver Policy is active. (Drop All except DHCP)", 2,
                     "Current Policy:\n  Type: Default Driver Policy (Drop All except DHCP)\n  Activated: @", 2, ""});
  }
  {
    // Without a user name the short text starts with "User policy:"; with one, as for bob below,
    // the name goes in brackets before the colon. The detailed type line has no colon after it in
    // either case.
    const LSPrequest_t own = request(kKindUserFile, "", "/home/u.lsp");
    cases.push_back({"own user policy", info(own, "U", true), own, "User policy: 'U' activated at @", 2,
                     "Current Policy:\n  Type: User policy\n  Source: File: /home/u.lsp\n  Title: U\n  Activated: @", 2,
                     ""});
  }
  {
    const LSPrequest_t bob = request(kKindUserServer, "bob", "", "gw1;gw2");
    LSPinfo_t i = info(bob, "P", true);
    // The "#WARN: " prefix is cut off and keeps the detailed type at 2. The diagnosis is
    // "late\tanswer" with its tab, while the short text turns the tab into a space: "late answer".
    i.errorText = "#WARN: late\tanswer";
    cases.push_back(
        {"warning of an applied policy", i, bob, "User policy (bob): 'P' activated at @\nDiagnosis: late answer", 3,
         "Current Policy:\n  Type: User policy (bob)\n  Source: Server: gw1;gw2\n  Title: P\n  Activated: @", 2,
         "late\tanswer"});
  }
  {
    const LSPrequest_t server = request(kKindSystemServer, "", "", "pmp");
    LSPinfo_t i = info(server, "S", false);
    // A state without a text leaves the diagnosis empty. The short form then reports 2 as for an
    // active policy, but the detailed form still gives 3 because the policy is not applied.
    i.certState = 10;
    cases.push_back({"certificate state without a text", i, server, "System policy 'S' activated at @", 2,
                     "Current Policy:\n  Type: System policy\n  Source: Server: pmp\n  Title: S\n  Activated: @", 3,
                     ""});
  }
  {
    LSPrequest_t ddp = request(kKindDefaultDriver);
    ddp.ddpMode = kDdpDropAll;
    LSPinfo_t i = info(ddp, "", false);
    i.certState = 3;
    // Put into the message as it stands, without being parsed or converted.
    i.certDate = "01.01.2025 00:00:00";
    cases.push_back(
        {"a new file policy that failed", i, request(kKindSystemFile, "", "/new.lsp"),
         "Error: loading policy failed: Personal certificate not valid after 01.01.2025 00:00:00", 3,
         "Error: Could not load policy.\nRequired policy:\n  Type: System policy\n  Source: File: /new.lsp\n"
         "Current Policy:\n  Type: Default Driver Policy (Drop All)\n  Activated: @",
         3, "Personal certificate not valid after 01.01.2025 00:00:00"});
  }
  {
    LSPrequest_t psk = request(kKindSystemServer, "", "", "pmp.example");
    psk.source.authMethod = kAuthPresharedKey;
    psk.source.pskName = "k1";
    LSPinfo_t i = info(psk, "S", false);
    // Adds " from Config DB" after the activation time in the detailed text; the short text does
    // not show it.
    i.fromConfigDb = true;
    cases.push_back({"preshared key missing, from the configuration database", i, psk,
                     "Error: loading policy failed: Preshared key is missing: k1", 3,
                     "Error: Could not load policy.\nRequired policy:\n  Type: System policy\n  Source: Server: "
                     "pmp.example\nCurrent Policy:\n  Type: System policy\n  Source: Server: pmp.example\n  Title: S\n"
                     "  Activated: @ from Config DB",
                     3, "Preshared key is missing: k1"});
  }
  {
    LSPinfo_t i = info(sysFile, "T", false, true);
    // While a policy is loading the error changes neither text nor type. It reaches only the
    // diagnosis, in brackets with a leading space and with its tab kept.
    i.errorText = "bad\tthing";
    cases.push_back({"error while loading", i, sysFile, "Policy loading...", 1,
                     "Loading new policy:\n  Type: System policy\n  Source: File: /etc/p.lsp\nCurrent Policy:\n"
                     "  Type: System policy\n  Source: File: /etc/p.lsp\n  Title: T\n  Activated: @",
                     1, " (bad\tthing)"});
  }
  {
    // A gate policy has neither file nor servers; its source is shown as "Local Host".
    const LSPrequest_t gate = request(kKindUserGate, "carol");
    LSPinfo_t i = info(gate, "G", true);
    // Without the "#WARN: " prefix the same kind of message counts as an error: both types are 3
    // although the policy is applied.
    i.errorText = "route\tlost";
    cases.push_back({"gate policy with an error", i, gate,
                     "User policy (carol): 'G' activated at @\nDiagnosis: route lost", 3,
                     "Current Policy:\n  Type: User policy (carol)\n  Source: Local Host\n  Title: G\n  Activated: @",
                     3, "route\tlost"});
  }
  {
    // Two file policies stay reported as they are even when another was asked for.
    LSPinfo_t i = info(request(kKindSystemFile, "", "/a.lsp"), "A", true);
    cases.push_back({"another file policy asked for", i, request(kKindUserFile, "dan", "/b.lsp"),
                     "System policy 'A' activated at @", 2,
                     "Current Policy:\n  Type: System policy\n  Source: File: /a.lsp\n  Title: A\n  Activated: @", 2,
                     ""});
  }
  return cases;
}

TEST(PolicyTexts, ShortDetailedAndDiagnosis) {
  for (const TextCase& c : textCases()) {
    SCOPED_TRACE(c.what);
    // Declared inside the loop because the functions append: text left from one case would show up
    // in the next.
    std::string shortText, detailed, diagnosis;
    EXPECT_EQ(appendShort(c.info, c.required, shortText), c.shortType);
    EXPECT_EQ(shortText, withTime(c.shortText));
    EXPECT_EQ(appendDetailed(c.info, c.required, detailed, diagnosis), c.detailedType);
    EXPECT_EQ(detailed, withTime(c.detailed));
    EXPECT_EQ(diagnosis, c.diagnosis);
  }
}

// Covers states 0 to 12 one by one. Only 2, 3 and 4 add the date; 1, 10 and 12 have no text; 0, 5,
// 6, 8 and 11 share one.
TEST(PolicyTexts, DiagnosisByCertificateState) {
  const struct {
    uint32_t state;
    std::string text;
  } cases[] = {
      {0, "Personal certificate is missing"},
      {1, ""},
      {2, "Personal certificate will be valid from D"},
      {3, "Personal certificate not valid after D"},
      {4, "Private key of personal certificate not valid after D"},
      {5, "Personal certificate is missing"},
      {6, "Personal certificate is missing"},
      {7, "User does not select a local certificate(cancel pressed)"},
      {8, "Personal certificate is missing"},
      {9, "Personal certificate does not contain IKE/IPsec Extended Key Usage"},
      {10, ""},
      {11, "Personal certificate is missing"},
      {12, ""},
  };
  for (const auto& c : cases) {
    LSPinfo_t i = info(request(kKindSystemServer), "", false);
    i.certState = c.state;
    i.certDate = "D";
    // Must not appear in any result: here the certificate state decides, even where it has no
    // text, as in state 1.
    i.errorText = "ignored";
    // The leading "x" shows that the function appends and does not overwrite. State 1 leaves "x"
    // alone and state 2 gives "xPersonal certificate will be valid from D"; the return value is
    // true for both.
    std::string out = "x";
    EXPECT_TRUE(appendDiagnosis(i, i.request, true, out)) << c.state;
    EXPECT_EQ(out, "x" + c.text) << c.state;
  }
}

TEST(PolicyTexts, SameRequest) {
  LSPrequest_t sig = request(kKindUserServer, "eve", "ignored", "s");
  sig.source.certSubject = "CN=a";
  // Copied from the certificate request, so it still carries the subject "CN=a"; the case that
  // changes the subject of a key request relies on this.
  LSPrequest_t psk = sig;
  psk.source.authMethod = kAuthPresharedKey;
  psk.source.pskName = "k";
  // Takes the record by value, so each case changes a copy and the base requests stay as they are
  // for the following rows.
  const auto with = [](LSPrequest_t r, auto change) {
    change(r);
    return r;
  };
  // Each row changes one thing, which shows what counts for its kind: names compare by case ("eve"
  // and "Eve" differ), and a file name matters only for file kinds. The comparison is not
  // symmetric: a required request without a subject accepts the active "CN=a", so the two
  // arguments must not be swapped.
  const struct {
    const char* what;
    LSPrequest_t active, required;
    bool same;
  } cases[] = {
      {"equal", sig, sig, true},
      {"other kind", sig, with(sig, [](auto& r) { r.kind = kKindSystemServer; }), false},
      {"other user", sig, with(sig, [](auto& r) { r.userName = "Eve"; }), false},
      {"file of a server kind ignored", sig, with(sig, [](auto& r) { r.fileName = "other"; }), true},
      {"other method", sig, psk, false},
      {"other key name", psk, with(psk, [](auto& r) { r.source.pskName = "K"; }), false},
      {"key: subject ignored", psk, with(psk, [](auto& r) { r.source.certSubject = "x"; }), true},
      {"other subject", sig, with(sig, [](auto& r) { r.source.certSubject = "CN=b"; }), false},
      {"no subject required", sig, with(sig, [](auto& r) { r.source.certSubject.clear(); }), true},
      {"other file", request(kKindSystemFile, "", "/a"), request(kKindSystemFile, "", "/b"), false},
      {"user of a system file ignored", request(kKindSystemFile, "x", "/a"), request(kKindSystemFile, "y", "/a"), true},
      {"other gate user", request(kKindUserGate, "a"), request(kKindUserGate, "b"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameRequest(c.active, c.required), c.same) << c.what;
}

TEST(PolicyRecords, RoundTripAndShortPayloads) {
  LSPinfo_t i;
  i.request = request(kKindUserServer, "u", "f", "s");
  // Filled by position. Every value differs from the default of its field, so one that is lost on
  // the way cannot pass unnoticed.
  i.request.source = {"srv", 1, 1, 7, 2, "id", "CN=x", "psk", 30};
  i.request.ddpMode = 1;
  // Eight different bytes, so a value cut to 32 bits or put together in the wrong order would not
  // compare equal.
  i.activatedAt = 0x0102030405060708ull;
  i.fromConfigDb = i.serverConnected = i.applied = i.loading = true;
  i.title = "t";
  i.hash = "h";
  i.errorText = "e";
  i.certText = "c";
  i.certKeyAlg = 9;
  i.certSecond = "2";
  i.certThird = "3";
  i.serverSession = "0011223344556677";
  i.certState = 4;
  i.certDate = "d";
  std::string wire;
  CommandStreamOut out(wire);
  i.write(out);
  LSPinfo_t back;
  CommandStreamIn in(wire);
  back.read(in);
  EXPECT_EQ(back, i);
  // Equality alone would miss bytes that are written but never read; nothing may be left over.
  EXPECT_EQ(in.remaining(), 0u);

  LSPsettings_t s;
  EXPECT_EQ(s.sourceKind, 0u);
  EXPECT_EQ(s.ddpMode, 2u);
  EXPECT_EQ(s.ddpLogLevel, 0u);
  // Pins the defaults that the helpers above build on, for example the timeout of 10 in the last
  // place.
  EXPECT_EQ(s.source, (LspSourceRecord{"", 3, 0, 0, 4, "", "", "", 10}));
  EXPECT_TRUE(s.fileName.empty() && s.gates.empty());
  s.sourceKind = 5;
  // Two entries check that the list keeps its length and order, and the second one that empty
  // strings keep their place.
  s.gates = {{"gw", "CN=g", "10.0.0.0/8"}, {"gw2", "", ""}};
  std::string settingsWire;
  CommandStreamOut settingsOut(settingsWire);
  s.write(settingsOut);
  LSPsettings_t sBack;
  CommandStreamIn settingsIn(settingsWire);
  sBack.read(settingsIn);
  EXPECT_EQ(sBack, s);

  // Every cut leaves with CommandStreamError.
  for (size_t n = 0; n < wire.size(); n += 7) {
    // The view points into wire, which has to outlive the stream; no bytes are copied by substr.
    CommandStreamIn cut(std::string_view(wire).substr(0, n));
    LSPinfo_t r;
    // The error is thrown as a plain const char*, so a handler for std::exception would not catch
    // it.
    EXPECT_THROW(r.read(cut), const char*) << n;
  }
  // The settings record is cut at every length, so also inside the counts and strings of the gate
  // list.
  for (size_t n = 0; n < settingsWire.size(); ++n) {
    CommandStreamIn cut(std::string_view(settingsWire).substr(0, n));
    LSPsettings_t r;
    EXPECT_THROW(r.read(cut), const char*) << n;
  }
}

}  // namespace
