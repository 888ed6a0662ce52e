// What enabling IKEv2 gives the daemon's engine: the services it was handed (again after a stop took them away),
// vendor IDs and the IKEv2 SA's notification data in readable form in the payload log, the NAT check of a MOBIKE
// initiator and the answer to a later major version.
#include "ike2_test_services.h"

#include <ike/ike_engine.h>
#include <ike/ike_sa_requests.h>
#include <ike/in_message.h>
#include <ike/log_text.h>
#include <ike/notify_names.h>
#include <ike/out_message.h>
#include <ike/payload_print.h>
#include <ike/tickets.h>
#include <ikev2/ike2_auth_child.h>
#include <ikev2/ike2_enable.h>
#include <ikev2/ike2_exchange_auth.h>
#include <ikev2/ike2_exchange_child.h>
#include <ikev2/ike2_sa.h>
#include <ikev2/ike2_work.h>
#include <ikev2/ike2_exchange_info_decisions.h>
#include <ikev2/payloads/ike2_payload_print.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

bool dn_text(const uint8_t* der, size_t length, std::string& out) {
  if (length == 0 || der[0] != 0x30) return false;
  out = "CN=named";
  return true;
}

bool own_credential(Ike2Sa&, IkeIdentity&, Ike2AuthCredential&) { return true; }

std::string rule_name(uint32_t ike_rule) { return "rule " + std::to_string(ike_rule); }

std::vector<std::pair<uint64_t, uint32_t>> g_released;
void address_released(uint64_t owner, uint32_t address) { g_released.emplace_back(owner, address); }

std::unique_ptr<Ike2InfoSadb> no_tables(IkeSa&, uint32_t) { return nullptr; }
std::vector<uint32_t> no_digests() { return {}; }

// Tables that hold no Child SA.
class NoChildSas final : public Ike2ChildSadb {
public:
  Ike2OutSaStatus outSaStatus(Ike2Sa&, uint32_t, uint32_t) override { return Ike2OutSaStatus::None; }
  uint32_t inOfOut(Ike2Sa&, uint32_t, uint32_t) override { return 0; }
  uint32_t outOfIn(Ike2Sa&, uint32_t, uint32_t) override { return 0; }
  void deleteOutSa(Ike2Sa&, uint32_t, uint32_t) override {}
  uint32_t deleteInPair(Ike2Sa&, uint32_t, uint32_t, uint8_t) override { return 0; }
};

std::vector<std::string> g_transport;
bool record_send(const IkeEndpointRecord& remote, const IkeEndpointRecord&, const uint8_t*, uint16_t length) {
  g_transport.push_back("send " + std::to_string(remote.port) + " " + std::to_string(length));
  return true;
}
bool no_fragments(IkeExchange&, IkeOutMessage&) { return false; }
void record_connect(uint64_t sa_handle, const IkeEndpointRecord& remote, uint32_t) {
  g_transport.push_back("connect " + std::to_string(sa_handle) + " " + std::to_string(remote.port));
}
bool no_tcp_port(const IkeEndpoint&) { return false; }
bool pick_local(const IkeEndpoint&, IkeEndpoint& local) {
  local.port = 4500;
  return true;
}

}  // namespace

TEST(Ike2Enable, TakesItsServicesOnEachStart) {
  Ike2AuthPolicy auth;
  auth.ownCredential = own_credential;
  const Ike2AuthChildPolicy auth_child;
  const Ike2ChildSaPolicy child_sa;
  const std::string folder = "/var/tmp/tickets";
  const IkeSendHooks send{record_send, no_fragments, record_connect};
  NoChildSas child_tables;
  const IkeAddressUpdateLink address_update = ike_address_update_neighbour_link();
  const Ike2Services services{auth,       auth_child, child_sa,       no_tables,        child_tables,
                              no_digests, dn_text,    rule_name,      address_released, folder,
                              send,       pick_local, address_update, no_tcp_port};
  IkeEngine engine;
  ike2_enable(engine, services);
  // Messages and TCP connects go through the transport it was handed.
  g_transport.clear();
  const uint8_t packet[] = {1, 2, 3};
  EXPECT_TRUE(ike_send_raw(IkeEndpoint{0x0A000002, 4500, 17}, IkeEndpoint{0x0A000001, 4500, 17}, packet, 3));
  ike_send_tcp_connect(9, IkeEndpointRecord{0x0A000002, 4500, 6, 0}, 0);
  EXPECT_EQ(g_transport, (std::vector<std::string>{"send 4500 3", "connect 9 4500"}));
  EXPECT_TRUE(static_cast<bool>(ike2_auth_policy(engine).ownCredential));
  // CREATE_CHILD_SA works on the tables it was handed.
  EXPECT_EQ(&ike2_child_sadb(engine), &child_tables);
  // Distinguished names show through the certificates' printer.
  const uint8_t name[] = {0x30, 0x00};
  IkeLogText log{1, 0, {}};
  EXPECT_TRUE(ike_log_try_append_dn(log, name, sizeof name));
  EXPECT_EQ(log.text, "CN=named");
  // The creation report names the IKE rule; the configuration client hears of a released internal address.
  ASSERT_TRUE(static_cast<bool>(engine.ruleText));
  EXPECT_EQ(engine.ruleText(7), "rule 7");
  ASSERT_TRUE(static_cast<bool>(engine.notices.internalAddressReleased));
  engine.notices.internalAddressReleased(0x1122, 0x0A000005);
  EXPECT_EQ(g_released, (std::vector<std::pair<uint64_t, uint32_t>>{{0x1122, 0x0A000005}}));
  // A rekey's successor takes its own reference through the engine's configuration client.
  EXPECT_TRUE(static_cast<bool>(engine.notices.internalAddressHeld));
  // Tickets go where the settings say.
  EXPECT_EQ(engine.ticketFolder.get(), "/var/tmp/tickets/");

  ike2_release_services(engine);
  EXPECT_FALSE(static_cast<bool>(ike2_auth_policy(engine).ownCredential));
  ike2_enable(engine, services);
  EXPECT_TRUE(static_cast<bool>(ike2_auth_policy(engine).ownCredential));
  EXPECT_EQ(&ike2_child_sadb(engine), &child_tables);

  // Another engine has none of it until enabled itself, and the release of its services leaves this one's.
  IkeEngine other;
  EXPECT_FALSE(static_cast<bool>(ike2_auth_policy(other).ownCredential));
  EXPECT_EQ(other.addressUpdateLink.load(), nullptr);
  ike2_enable(other, services);
  EXPECT_TRUE(static_cast<bool>(ike2_auth_policy(other).ownCredential));
  ike2_release_services(other);
  EXPECT_FALSE(static_cast<bool>(ike2_auth_policy(other).ownCredential));
  EXPECT_TRUE(static_cast<bool>(ike2_auth_policy(engine).ownCredential));
  EXPECT_NE(engine.addressUpdateLink.load(), nullptr);
  ike2_release_services(engine);
}

TEST(Ike2Enable, InstallsTheEnginesOwnParts) {
  IkeEngine engine;
  ike2_test::enable(engine);
  // A vendor ID payload (generic header, then the ID) is logged by its name.
  const std::vector<uint8_t> vid = {0,    0,    0,    20,   0x40, 0x48, 0xb7, 0xd5, 0x6e, 0xbc,
                                    0xe8, 0x85, 0x25, 0xe7, 0xde, 0x7f, 0x00, 0xd6, 0xc2, 0xd3};
  IkeLogText log{1, 0, {}};
  ike_vid_print_payload(vid.data(), vid.size(), log, 0, nullptr);
  EXPECT_NE(log.text.find("IKE Fragmentation"), std::string::npos) << log.text;
  EXPECT_EQ(log.text.find("Unknown"), std::string::npos) << log.text;
  // The notification data of the IKEv2 SA's own types is logged by its printers, a gateway's name kept printable and
  // a REDIRECT's nonce shown only in the most detailed log.
  struct Notify {
    uint16_t type;
    std::vector<uint8_t> data;
    uint32_t verbosity;
    const char* text;
  } notifies[] = {
      {IKE2_N_REDIRECT,
       {1, 4, 192, 0, 2, 7, 0xAA, 0xBB, 0xCC, 0xDD},
       3,
       "(REDIRECT){IP4=192.0.2.7, Nonce[4]=AABBCCDD}"},
      {IKE2_N_REDIRECT, {1, 4, 192, 0, 2, 7, 0xAA, 0xBB, 0xCC, 0xDD}, 2, "(REDIRECT){IP4=192.0.2.7, Nonce[4]}"},
      {IKE2_N_REDIRECTED_FROM, {3, 4, 'g', '\n', 'w', 0x1B}, 1, "(REDIRECTED_FROM){FQDN=\"g.w.\"}"},
      {IKE2_N_NO_NATS_ALLOWED,
       {10, 0, 0, 1, 10, 0, 0, 2, 0x01, 0xF4, 0x11, 0x94},
       1,
       "(NO_NATS_ALLOWED){10.0.0.1:500->10.0.0.2:4500}"},
      {IKE2_N_IKEV2_MESSAGE_ID_SYNC,
       {1, 2, 3, 4, 0, 0, 0, 5, 0, 0, 0, 6},
       1,
       "(IKEV2_MESSAGE_ID_SYNC){Nonce=01020304, Expected.Snd.MID=00000005, Expected.Rcv.MID=00000006}"},
      {IKE2_N_IPSEC_REPLAY_COUNTER_SYNC, {0, 0, 0, 9}, 1, "(IPSEC_REPLAY_COUNTER_SYNC){SN.Delta=9}"},
      {IKE2_N_SIGNATURE_HASH_ALGORITHMS, {0, 1, 0, 7}, 1, "(SIGNATURE_HASH_ALGORITHMS){SHA1, STREEBOG512}"},
      {IKE2_N_TICKET_LT_OPAQUE, {0, 0, 0x0E, 0x10, 0xAB}, 1, "(TICKET_LT_OPAQUE){Lifetime=3600 sec, AB}"},
  };
  for (const Notify& n : notifies) {
    std::vector<uint8_t> payload = {0, 0, 0, 0, 0, 0, static_cast<uint8_t>(n.type >> 8), static_cast<uint8_t>(n.type)};
    payload.insert(payload.end(), n.data.begin(), n.data.end());
    payload[3] = static_cast<uint8_t>(payload.size());
    IkeLogText printed{n.verbosity, 0, {}};
    ike2_print_notify_payload(payload.data(), payload.size(), printed, 0, nullptr);
    EXPECT_EQ(printed.text, n.text);
  }
  // A MOBIKE initiator behind a NAT runs the NAT check on its timer.
  EXPECT_EQ(ike2_sa_hooks().checkNat, &ike2_request_check_nat());
  // A request of a later major version is answered.
  EXPECT_NE(ike_receive_hooks().answerMajorVersion, nullptr);
}
