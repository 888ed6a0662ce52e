// The policy-source settings record: its bridge form against an independent encoder, cut-short and forged
// payloads, the values the store cannot keep, and the way through the POLICY group and a user entry.
#include <policy/lsp_settings.h>

#include <bridge/command_stream.h>
#include <gtest/gtest.h>
#include <optstore/listener.h>
#include <vt_test/depth.h>
#include <wire/bytes.h>

#include <random>

namespace {

void putText(std::string& s, const std::string& t) {
  wire::StringWriter(s).u32le(static_cast<uint32_t>(t.size()));
  s += t;
}

// The wire form written field by field from the table of the format.
std::string encode(const LSPsettings_t& v) {
  std::string s;
  wire::StringWriter(s).u32le(v.source);
  wire::StringWriter(s).u32le(v.ddp);
  putText(s, v.file);
  putText(s, v.record.servers);
  wire::StringWriter(s).u32le(v.record.log_level);
  wire::StringWriter(s).u32le(v.record.auth);
  wire::StringWriter(s).u32le(v.record.reserved);
  wire::StringWriter(s).u32le(v.record.id_type);
  putText(s, v.record.id_data);
  putText(s, v.record.cert_subject);
  putText(s, v.record.psk_name);
  wire::StringWriter(s).u32le(v.record.timeout);
  wire::StringWriter(s).u32le(v.ddp_log_level);
  wire::StringWriter(s).u32le(static_cast<uint32_t>(v.gates.size()));
  for (const LspGateEntry& g : v.gates) {
    putText(s, g.address);
    putText(s, g.subject);
    putText(s, g.selector);
  }
  return s;
}

std::string randomText(std::mt19937& rng) {
  std::string t(rng() % 12, '\0');
  for (char& c : t) c = static_cast<char>(rng() % 2 ? 'a' + rng() % 26 : rng() % 256);
  return t;
}

LSPsettings_t randomSettings(std::mt19937& rng) {
  LSPsettings_t v;
  v.source = rng() % 7;
  v.ddp = rng() % 4;
  v.ddp_log_level = rng() % 6;
  v.file = randomText(rng);
  v.record.servers = randomText(rng);
  v.record.log_level = rng() % 6;
  v.record.auth = rng() % 3;
  v.record.reserved = static_cast<uint32_t>(rng());
  v.record.id_type = rng() % 7;
  v.record.id_data = randomText(rng);
  v.record.cert_subject = randomText(rng);
  v.record.psk_name = randomText(rng);
  v.record.timeout = rng() % 40;
  v.gates.resize(rng() % 4);
  for (LspGateEntry& g : v.gates) g = {randomText(rng), randomText(rng), randomText(rng)};
  return v;
}

bool sameSettings(const LSPsettings_t& a, const LSPsettings_t& b) { return encode(a) == encode(b); }

TEST(LspSettings, BridgeFormMatchesTheTableAndShortPayloadsThrow) {
  std::mt19937 rng(59);
  for (int i = 0, n = vt_test::cases(2000); i < n; ++i) {
    const LSPsettings_t v = randomSettings(rng);
    std::string written;
    CommandStreamOut out(written);
    v.write(out);
    const std::string expected = encode(v);
    ASSERT_EQ(written, expected);
    LSPsettings_t back;
    CommandStreamIn in(written);
    back.read(in);
    EXPECT_EQ(in.remaining(), 0u);
    EXPECT_TRUE(sameSettings(back, v));
    // Every cut reads past the end.
    const size_t cut = rng() % written.size();
    CommandStreamIn shortIn(std::string_view(written).substr(0, cut));
    LSPsettings_t partial;
    EXPECT_THROW(partial.read(shortIn), const char*) << cut;
  }
}

TEST(LspSettings, AForgedGateCountIsRefusedBeforeAllocation) {
  LSPsettings_t v;
  std::string s = encode(v);
  s.resize(s.size() - 4);
  wire::StringWriter(s).u32le(0xFFFFFFFFu);
  s += std::string(40, 'x');
  CommandStreamIn in(s);
  LSPsettings_t back;
  EXPECT_THROW(back.read(in), const char*);
}

TEST(LspSettings, ValuesTheStoreCannotKeep) {
  struct Case {
    const char* name;
    void (*change)(LSPsettings_t&);
    const char* machineKey;
    const char* userKey;
  };
  const Case cases[] = {
      {"fits", [](LSPsettings_t&) {}, nullptr, nullptr},
      {"source", [](LSPsettings_t& s) { s.source = 9; }, "SYSTEM_LSP_SOURCE", "LSP_SOURCE"},
      {"ddp", [](LSPsettings_t& s) { s.ddp = 3; }, "DDP", nullptr},
      {"ddp log level", [](LSPsettings_t& s) { s.ddp_log_level = 99; }, "DDP_LOGLEVEL", nullptr},
      {"file", [](LSPsettings_t& s) { s.file = "a\nb"; }, "SYSTEM_LSP_FROM_FILE", "LSP_FILE"},
      {"servers", [](LSPsettings_t& s) { s.record.servers = std::string("a\0b", 3); }, "PMP_SERVERS", "PMP_SERVERS"},
      {"auth", [](LSPsettings_t& s) { s.record.auth = 2; }, "PMP_AUTH", "PMP_AUTH"},
      {"id type", [](LSPsettings_t& s) { s.record.id_type = 6; }, "PMP_IDTYPE", "PMP_IDTYPE"},
      {"subject", [](LSPsettings_t& s) { s.record.cert_subject = "\r"; }, "LOCAL_CERT_SUBJECT", "PMP_CERT_SUBJECT"},
      {"psk", [](LSPsettings_t& s) { s.record.psk_name = "\n"; }, "PSK_NAME", "PMP_PSK_NAME"},
      {"timeout", [](LSPsettings_t& s) { s.record.timeout = 4; }, "PMP_TIMEOUT", "PMP_TIMEOUT"},
      {"gate",
       [](LSPsettings_t& s) {
         s.gates = {{"a", "b\n", "c"}};
       },
       nullptr, "CERT_SUBJECT"},
  };
  for (const Case& c : cases) {
    LSPsettings_t s;
    s.record.id_type = 0;
    c.change(s);
    const char* machine = lsp_settings_invalid_key(s, false);
    const char* user = lsp_settings_invalid_key(s, true);
    EXPECT_STREQ(machine, c.machineKey) << c.name;
    EXPECT_STREQ(user, c.userKey) << c.name;
  }
}

TEST(LspSettings, ThroughThePolicyGroupAndAUserEntry) {
  std::mt19937 rng(5);
  auto& policy = ZOZIDUV::server.POLICY;
  const std::string oldServers = policy.PMP_SERVERS.get();
  for (int i = 0, n = vt_test::cases(300); i < n; ++i) {
    LSPsettings_t v = randomSettings(rng);
    if (lsp_settings_invalid_key(v, false) || lsp_settings_invalid_key(v, true)) continue;
    lsp_settings_to_machine(v);
    LSPsettings_t machine;
    lsp_settings_from_machine(machine);
    // The driver holds ddp; the machine keeps no gates.
    machine.ddp = v.ddp;
    machine.gates = v.gates;
    machine.record.reserved = v.record.reserved;
    EXPECT_TRUE(sameSettings(machine, v));

    ZOZIDUV::Server::USER_t entry;
    lsp_settings_to_user(v, entry);
    LSPsettings_t user;
    lsp_settings_from_user(entry, user);
    user.ddp = v.ddp;
    user.ddp_log_level = v.ddp_log_level;
    user.record.reserved = v.record.reserved;
    EXPECT_TRUE(sameSettings(user, v));
    // Storing again replaces the gate list.
    lsp_settings_to_user(LSPsettings_t{}, entry);
    EXPECT_TRUE(entry.LSP_GATES.records.empty());
  }
  lsp_settings_to_machine(LSPsettings_t{});
  policy.PMP_SERVERS.set(oldServers);
}

}  // namespace
