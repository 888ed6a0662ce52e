// Module 5. What a caller who is no administrator sees of the policy state: the policy file and the policy server's
// parameters only in a record of its own user policy; everything else of both records stays as it was. The users'
// settings commands save the store without holding the user list's lock, over the real bridge.
#include "lsp_cmd_listener.h"

#include <bridge/command_stream.h>
#include <ipclink/client.h>
#include <ipclink/server.h>
#include <ipclink/tuning.h>
#include <optstore/listener.h>
#include <policy/lsp_settings.h>
#include <policy/lsp_types.h>
#include <vt_test/private_root.h>
#include <vt_test/wait.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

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

// Grants every guarded command.
class GrantAll : public CommandListener {
public:
  GrantAll() : CommandListener(MODULE_ADMIN_AUTH) { AddCommandListener(this); }
  ~GrantAll() override { DelCommandListener(this); }
  bool handleCommand(BridgeSession*, uint32_t, const std::string&, std::string&) override { return true; }
};

bool hasUser(const std::string& name) {
  const auto& records = ZOZIDUV::server.USERS.records;
  return std::any_of(records.begin(), records.end(), [&](const auto& r) { return r->NAME.get() == name; });
}

// A save takes the store's lock and then the user list's, as a front end's read of the list (module 13 command 1)
// does. With the store's lock held here, commands 13 (with a record, for a new user) and 14 store their record and
// let go of the list before they wait for the store: the list's lock is free while the command still waits, and
// the command answers once the store is free again.
TEST(PolicyUserSettings, SavedWithTheUserListsLockReleased) {
  GrantAll grant;
  LSPCmdListener listener;
  bridge::tuning::setConnectWaitMs(3000);
  BridgeServerSide_init();
  const std::string socket = vt_test::privateRoot() + "/run/veltran/pipe/tunneld_bridge_pipe0";
  ASSERT_TRUE(vt_test::waitUntil([&] { return access(socket.c_str(), F_OK) == 0; }));
  BridgeSession* session = CommandSender::Instance().OpenNewSession("Common", kReadWriteModeTimed);
  ASSERT_NE(session, nullptr);
  auto& users = ZOZIDUV::server.USERS;
  for (const uint32_t command : {13u, 14u}) {
    SCOPED_TRACE(command);
    const std::string user = "lock order " + std::to_string(command);
    std::string payload;
    CommandStreamOut out(payload);
    out.writeString(user);
    LSPsettings_t settings;
    settings.source = SOURCE_FILE;
    settings.file = "/etc/veltran/" + user + ".lsp";
    settings.write(out);

    std::unique_lock<std::recursive_mutex> store(ZOZIDUV::Server::settingsLock());
    bool answered = false;
    std::string reply;
    std::thread front([&] {
      answered = session->__SendCommand(MODULE_POLICY, command, payload.data(), uint32_t(payload.size()), &reply);
    });
    // Polled, not waited for: a list held for good must not hang the test.
    const bool listFree = vt_test::waitUntil(
        [&] {
          if (!users.lock().try_lock()) return false;
          const bool stored = hasUser(user);
          users.lock().unlock();
          return stored;
        },
        std::chrono::seconds(3), std::chrono::milliseconds(5));
    store.unlock();
    front.join();
    EXPECT_TRUE(listFree) << "the record was not stored, or the list stayed locked while the command saved";
    EXPECT_TRUE(answered);
    ZOZIDUV::Server::Guard g(users.lock());
    auto& r = users.records;
    r.erase(std::remove_if(r.begin(), r.end(), [&](const auto& p) { return p->NAME.get() == user; }), r.end());
  }
  CommandSender::CloseSession(session);
  BridgeServerSide_finit();
}

}  // namespace
