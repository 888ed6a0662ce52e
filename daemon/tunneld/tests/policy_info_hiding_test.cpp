// What a caller who is no administrator sees of the policy state: the policy file and the policy server's
// parameters only in a record of its own user policy; everything else of both records stays as it was.
#include "lsp_cmd_listener.h"

#include <bridge/command_stream.h>
#include <policy/lsp_types.h>

#include <gtest/gtest.h>

namespace {

LSPrequest_t request(uint32_t kind, const std::string& user) {
  LSPrequest_t r;
  r.kind = kind;
  r.user_id = user;
  r.file = "/etc/veltran/policy.lsp";
  r.source.servers = "192.0.2.1 192.0.2.2";
  r.source.log_level = 2;
  r.source.auth = PMPAUTH_PSK;
  r.source.reserved = 9;
  r.source.id_type = PMPID_DNS;
  r.source.id_data = "host.example";
  r.source.cert_subject = "CN=host";
  r.source.psk_name = "server key";
  r.source.timeout = 30;
  r.ddp_kind = DDP_DROP_ALL;
  return r;
}

LSPinfo_t state(const LSPrequest_t& active) {
  LSPinfo_t s;
  s.request = active;
  s.activated_at = 1700000000;
  s.from_configdb = 1;
  s.pmp_connected = 1;
  s.credential_ready = 0;
  s.loading = 1;
  s.title = "title";
  s.hash = "00112233445566778899AABBCCDDEEFF";
  s.result = "#warn: result";
  s.pmp_session = "0123456789ABCDEF";
  s.cert = {"CN=host", 5, "CN=issuer", "01"};
  s.cert_status = 3;
  s.cert_status_detail = "detail";
  return s;
}

std::string wire(const LSPrequest_t& latest, const LSPinfo_t& active) {
  std::string out;
  CommandStreamOut o(out);
  latest.write(o);
  active.write(o);
  return out;
}

bool hidden(const LSPrequest_t& r) {
  return r.file.empty() && r.source.servers.empty() && r.source.id_data.empty() && r.source.cert_subject.empty() &&
         r.source.psk_name.empty();
}

// The fields that stay: a copy with the hidden ones emptied the same way.
LSPrequest_t withoutSource(LSPrequest_t r) {
  r.file.clear();
  r.source.servers.clear();
  r.source.id_data.clear();
  r.source.cert_subject.clear();
  r.source.psk_name.clear();
  return r;
}

TEST(PolicyInfoHiding, OnlyTheCallersOwnUserPolicyKeepsItsSource) {
  struct Case {
    const char* name;
    LSPrequest_t latest, active;
    bool latestKept, activeKept;
  } cases[] = {
      {"system file policy", request(LSP_KIND_SYSTEM_FILE, ""), request(LSP_KIND_SYSTEM_FILE, ""), false, false},
      {"system server policy", request(LSP_KIND_SYSTEM_PMP, ""), request(LSP_KIND_SYSTEM_PMP, ""), false, false},
      {"default driver policy", request(LSP_KIND_DDP, ""), request(LSP_KIND_DDP, ""), false, false},
      {"own user file policy", request(LSP_KIND_USER_FILE, "alice"), request(LSP_KIND_USER_FILE, "alice"), true, true},
      {"own user server policy", request(LSP_KIND_USER_PMP, "alice"), request(LSP_KIND_USER_PMP, "alice"), true, true},
      {"own gate policy", request(LSP_KIND_USER_GATE, "alice"), request(LSP_KIND_USER_GATE, "alice"), true, true},
      {"another user's policy", request(LSP_KIND_USER_PMP, "bob"), request(LSP_KIND_USER_PMP, "bob"), false, false},
      {"own request, system policy in force", request(LSP_KIND_USER_FILE, "alice"), request(LSP_KIND_SYSTEM_PMP, ""),
       true, false},
      {"system request, own policy in force", request(LSP_KIND_SYSTEM_FILE, ""), request(LSP_KIND_USER_PMP, "alice"),
       false, true},
      // Only a user policy is a user's own, whatever its user field says.
      {"system kind naming the user", request(LSP_KIND_SYSTEM_FILE, "alice"), request(LSP_KIND_DDP, "alice"), false,
       false},
      {"a name that only begins alike", request(LSP_KIND_USER_FILE, "alice2"), request(LSP_KIND_USER_FILE, "alic"),
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LSPrequest_t latest = c.latest;
    LSPinfo_t active = state(c.active);
    lsp_hide_source_details(latest, active, "alice");
    EXPECT_EQ(hidden(latest), !c.latestKept);
    EXPECT_EQ(hidden(active.request), !c.activeKept);
    // Kept records are untouched; hidden ones keep every other field.
    LSPinfo_t expected = state(c.activeKept ? c.active : withoutSource(c.active));
    if (!c.activeKept) expected.cert = LspCertRecord{};
    EXPECT_EQ(wire(latest, active), wire(c.latestKept ? c.latest : withoutSource(c.latest), expected));
  }
}

}  // namespace
