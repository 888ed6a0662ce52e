// The IKE SA and IPsec bundle rows over details and list replies written the way the daemon writes them: every text
// the rows derive, in both languages, the fields later replies keep, the short replies each reader refuses, and
// the replies of two daemons of a live tunnel (kept as hex files).
#include "sa_reply_builders.h"

#include <monitor/mon_lang.h>
#include <monitor/sa_rows.h>

#include <bridge/command_stream.h>
#include <vt_test/tree.h>
#include <wire/bytes.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace {

class SaRowsTest : public ::testing::Test {
protected:
  void SetUp() override {
    const char* zone = std::getenv("TZ");
    // Copied into a string because the pointer from getenv may go stale once setenv changes the
    // variable. An empty optional means TZ was not set at all, which differs from TZ being set to
    // nothing.
    savedZone_ = zone != nullptr ? std::optional<std::string>(zone) : std::nullopt;
    setenv("TZ", "UTC", 1);
    // The C library's zone data follows TZ only after tzset; localtime_r, for one, need not look
    // at the variable again by itself.
    tzset();
    mon_set_lang(kMonLangEnglish);
  }
  void TearDown() override {
    if (savedZone_)
      setenv("TZ", savedZone_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
    // The table tests end with Russian selected, so the language has to go back to English here.
    mon_set_lang(kMonLangEnglish);
  }

private:
  std::optional<std::string> savedZone_;
};

// "PORT(NAME)" with the name the services database gives the port, else "PORT".
std::string portText(unsigned port) {
  // Expected port texts come from the services database of the host that runs the test, so they
  // hold whether or not it names the port. A line such as "isakmp 500/udp" is cut at its first
  // blank, giving "500(isakmp)"; a failed command or empty output gives "500".
  const std::string command = "getent services " + std::to_string(port);
  FILE* pipe = popen(command.c_str(), "r");
  char line[256] = {};
  // Only the first line is used. The null test comes first, so a failed popen never reaches fgets.
  const bool found = pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr;
  if (pipe != nullptr) pclose(pipe);
  std::string name = found ? std::string(line).substr(0, std::string(line).find_first_of(" \t")) : "";
  return name.empty() ? std::to_string(port) : std::to_string(port) + "(" + name + ")";
}

// The id the daemon sends for an SA whose own SPI has the wire bytes 01 to 08.
CmdLineIkeSaData readIke(const std::string& reply, uint64_t id = 0x0102030405060708) {
  CmdLineIkeSaData row(id);
  CommandStreamIn in(reply);
  row.read(in);
  return row;
}

// Packs a selector the way the reply carries it: kind at byte 0, protocol at 1, two 32-bit values
// at 4 and 8, two 16-bit values at 12 and 14. The cases below use kind 1 for a single address, 2
// for a range and 3 for an address with a mask.
MonTrafficSelector selector(uint8_t kind, uint8_t protocol, uint32_t first, uint32_t second, uint16_t low,
                            uint16_t high) {
  // The empty braces zero bytes 2 and 3, which no line below writes.
  MonTrafficSelector s{};
  s.bytes[0] = kind;
  s.bytes[1] = protocol;
  // The values go in with the host's byte order; memcpy also avoids any alignment demand on the
  // byte array.
  std::memcpy(s.bytes + 4, &first, 4);
  std::memcpy(s.bytes + 8, &second, 4);
  std::memcpy(s.bytes + 12, &low, 2);
  std::memcpy(s.bytes + 14, &high, 2);
  return s;
}

// ---- IKE SA rows -------------------------------------------------------------------------------------------------

struct IkeCase {
  // Printed when the case fails, as the loop reports nothing else that tells one case from
  // another.
  const char* what;
  // Changes a builder that still has its defaults, so a case names just the values that matter to
  // it.
  std::function<void(IkeReplyBuilder&)> setup;
  // Picks the text to compare. Several fields may be joined with "|" to check them together, which
  // also makes an empty field visible, as in "Not supported|".
  std::function<std::string(const CmdLineIkeSaData&)> field;
  std::string english, russian;
};

// Colours are compared as decimal text so that they can be joined with other fields: 16384 is
// 0x004000, 8421504 is 0x808080 and 255 is 0x0000FF.
std::string colour(uint32_t c) { return std::to_string(c); }

TEST_F(SaRowsTest, IkeRowTextsFollowTheReply) {
  // Looked up once for the whole table, because each call of portText starts a process.
  const std::string isakmp = portText(500);
  const IkeCase cases[] = {
      {"kind marks in order",
       [](IkeReplyBuilder& b) {
         b.info.ike_version = 1;
         b.info.sa_kind = 5;
         // Flags 3 sets both low bits, so two marks follow the kind, separated by commas, with
         // Resumed ahead of Synchronized.
         b.info.sa_flags = 3;
       },
       [](const CmdLineIkeSaData& r) { return r.type; }, "IKEv1(PMP), Resumed, Synchronized",
       "IKEv1(PMP), Восстановлена, Синхронизирована"},
      {"sync and GKM kinds", [](IkeReplyBuilder& b) { b.info.sa_kind = 3; },
       [](const CmdLineIkeSaData& r) { return r.type; }, "IKEv2(Sync)", "IKEv2(Sync)"},
      {"cipher key size", [](IkeReplyBuilder& b) { b.keyLength = 32; },
       [](const CmdLineIkeSaData& r) { return r.algcipher; }, "AES-CBC(256 bit)", "AES-CBC(256 бит)"},
      {"cipher key size and detail",
       [](IkeReplyBuilder& b) {
         // The reply gives the key length in bytes and the row shows bits: 32 * 8 = 256.
         b.keyLength = 32;
         // The second half of an algorithm pair is a detail. It gets its own parentheses after the
         // key size and does not replace it.
         b.cipher.second = "hw";
       },
       [](const CmdLineIkeSaData& r) { return r.algcipher; }, "AES-CBC(256 bit) (hw)", "AES-CBC(256 бит) (hw)"},
      {"hash without a size",
       [](IkeReplyBuilder& b) {
         // The hash has no key size, so the detail follows the name directly.
         b.hash = {"SHA2", "x"};
       },
       [](const CmdLineIkeSaData& r) { return r.alghash; }, "SHA2 (x)", "SHA2 (x)"},
      {"key exchanges joined",
       [](IkeReplyBuilder& b) {
         // Slots 0, 1 and 5 are filled and 2 to 4 stay empty. The empty ones leave no trace in the
         // joined text: there is no doubled separator between MODP-2048 and X25519.
         b.keyExchange[0] = {"ECP-256", ""};
         b.keyExchange[1] = {"MODP-2048", ""};
         b.keyExchange[5] = {"X25519", "extra"};
       },
       [](const CmdLineIkeSaData& r) { return r.dhgroup; }, "ECP-256 +\nMODP-2048 +\nX25519 (extra)",
       "ECP-256 +\nMODP-2048 +\nX25519 (extra)"},
      {"empty main key exchange",
       [](IkeReplyBuilder& b) {
         // Slot 0, the main exchange, keeps its place even when it is empty, so the text starts
         // with the separator. The empty slots 1 and 2 add nothing.
         b.keyExchange[3] = {"ML-KEM", ""};
       },
       [](const CmdLineIkeSaData& r) { return r.dhgroup; }, " +\nML-KEM", " +\nML-KEM"},
      {"features 0x101", [](IkeReplyBuilder& b) { b.info.feature_bits = 0x101; },
       [](const CmdLineIkeSaData& r) { return r.features; }, "DPD\nMOBIKE", "DPD\nMOBIKE"},
      {"all features", [](IkeReplyBuilder& b) { b.info.feature_bits = 0xFFFFFFFF; },
       [](const CmdLineIkeSaData& r) { return r.features; },
       "DPD\nIKE Fragmentation\nMOBIKE\nRedirect\nMID Sync\nSN Sync\nQCD\nResumption",
       "DPD\nIKE Fragmentation\nMOBIKE\nRedirect\nMID Sync\nSN Sync\nQCD\nResumption"},
      {"no features", [](IkeReplyBuilder&) {}, [](const CmdLineIkeSaData& r) { return r.features; }, "", ""},
      {"local address 0", [](IkeReplyBuilder& b) { b.info.local_port = 500; },
       [](const CmdLineIkeSaData& r) { return r.local_ip_port + "|" + r.local_ip_str; }, "?|?", "?|?"},
      {"peer on TCP, local on UDP",
       [](IkeReplyBuilder& b) {
         // Addresses are numbers with the first octet in the top byte: 0xC0000201 is 192.0.2.1.
         // The local port stays 0 here and shows as "Any".
         b.info.local_ip = 0xC0000201;
         b.info.peer_ip = 0xC0000202;
         // Protocol number 6 is TCP. Set for the peer alone it adds no "(TCP)" to either text; the
         // next case shows that the local transport decides for both.
         b.info.peer_transport = 6;
         b.info.peer_port = 500;
       },
       [](const CmdLineIkeSaData& r) { return r.local_ip_port + "|" + r.peer_ip_port; },
       "192.0.2.1 : Any|192.0.2.2 : " + isakmp, "192.0.2.1 : Любой|192.0.2.2 : " + isakmp},
      {"local transport TCP marks both",
       [](IkeReplyBuilder& b) {
         // The peer address is left at 0 here and shows as "?", yet its port and the TCP mark
         // still follow. A local address of 0 behaves differently: in the case with local port 500
         // above, the whole text is just "?".
         b.info.local_ip = 0x0A000001;
         b.info.local_transport = 6;
         b.info.local_port = 4500;
       },
       [](const CmdLineIkeSaData& r) { return r.local_ip_port + "|" + r.peer_ip_port; },
       "10.0.0.1 : " + portText(4500) + " (TCP)|? : Any (TCP)",
       "10.0.0.1 : " + portText(4500) + " (TCP)|? : Любой (TCP)"},
      {"NAT-T 0", [](IkeReplyBuilder&) {},
       [](const CmdLineIkeSaData& r) { return r.nat_traversal + "|" + r.nat_detected; }, "Not supported|",
       "Не поддерживается|"},
      {"NAT-T 12", [](IkeReplyBuilder& b) { b.info.natt_kind = 12; },
       [](const CmdLineIkeSaData& r) { return r.nat_traversal + "|" + r.nat_detected; }, "Unknown|Unknown",
       "Unknown|Unknown"},
      {"NAT-T 5 on IKEv1",
       [](IkeReplyBuilder& b) {
         // Kind 5 with version 1 names the RFC and adds "behind NAT" to the detection text. Kind 4
         // in the next case leaves the version at its default and gives the plain "Supported" and
         // "Yes".
         b.info.natt_kind = 5;
         b.info.ike_version = 1;
       },
       [](const CmdLineIkeSaData& r) { return r.nat_traversal + "|" + r.nat_detected; },
       "Standard (RFC3947)|Yes (behind NAT)", "Стандартный (RFC3947)|Да (за NAT)"},
      {"NAT-T 4 on IKEv2", [](IkeReplyBuilder& b) { b.info.natt_kind = 4; },
       [](const CmdLineIkeSaData& r) { return r.nat_traversal + "|" + r.nat_detected; }, "Supported|Yes",
       "Поддерживается|Да"},
      {"NAT-T 10", [](IkeReplyBuilder& b) { b.info.natt_kind = 10; },
       [](const CmdLineIkeSaData& r) { return r.nat_traversal + "|" + r.nat_detected; },
       "Old (draft-huttunen-esp-in-udp)|Yes", "Old (draft-huttunen-esp-in-udp)|Да"},
      {"state 8", [](IkeReplyBuilder&) {},
       [](const CmdLineIkeSaData& r) { return r.state + "|" + colour(r.text_colour); }, "Active|0", "Активное|0"},
      {"state 8 synchronized", [](IkeReplyBuilder& b) { b.info.sa_flags = 1; },
       [](const CmdLineIkeSaData& r) { return colour(r.text_colour); }, "16384", "16384"},
      {"state 10", [](IkeReplyBuilder& b) { b.info.state_code = 10; },
       [](const CmdLineIkeSaData& r) { return r.state + "|" + colour(r.text_colour); }, "Deleting|255", "Удаление|255"},
      {"state 0", [](IkeReplyBuilder& b) { b.info.state_code = 0; },
       [](const CmdLineIkeSaData& r) { return r.state + "|" + colour(r.text_colour); }, "Unknown|8421504",
       "Unknown|8421504"},
      {"role and exchange",
       [](IkeReplyBuilder& b) {
         // Role and exchange are separate codes merged into one text, with the exchange in
         // parentheses. The exchange name is the same in both languages.
         b.info.role = 1;
         b.info.mode = 9;
       },
       [](const CmdLineIkeSaData& r) { return r.role_mode_str; }, "Responder (IKE SA Auth)", "Ответчик (IKE SA Auth)"},
      {"unknown role and exchange 7",
       [](IkeReplyBuilder& b) {
         b.info.role = 4;
         // Exchange 7 lies below the known exchange 9, so a check against an upper bound alone
         // would not catch it. Each unknown code falls back to "Unknown" on its own.
         b.info.mode = 7;
       },
       [](const CmdLineIkeSaData& r) { return r.role_mode_str; }, "Unknown (Unknown)", "Unknown (Unknown)"},
      {"PSK against a signature",
       [](IkeReplyBuilder& b) {
         // Method 2 is a preshared key and 3 a signature, whose algorithm comes from a separate
         // field: 128 gives RSA. The two long texts are translated, while the summary puts short
         // names side by side, own side first.
         b.info.local_auth = 2;
         b.info.peer_auth = 3;
         b.info.peer_sig_alg = 128;
       },
       [](const CmdLineIkeSaData& r) { return r.auth_method + "|" + r.peer_auth_method + "|" + r.auth_summary; },
       "Preshared key|Signature RSA|PSK / RSA-Sig", "Симметричный ключ|Подпись RSA|PSK / RSA-Sig"},
      {"EAP on both sides",
       [](IkeReplyBuilder& b) {
         // With EAP on both sides the extension field names the method, 4 giving MD5. The peer's
         // text stays empty and the summary holds one name where other cases show a pair.
         b.info.local_auth = 1;
         b.info.peer_auth = 1;
         b.info.local_auth_ext = 4;
       },
       [](const CmdLineIkeSaData& r) { return r.auth_method + "|" + r.peer_auth_method + "|" + r.auth_summary; },
       "EAP-MD5||EAP-MD5", "EAP-MD5||EAP-MD5"},
      {"password authentication",
       [](IkeReplyBuilder& b) {
         b.info.local_auth = 6;
         // Extension 257 selects PACE. As with EAP, the shared method is told once: no text for
         // the peer, and a summary without a slash.
         b.info.local_auth_ext = 257;
         b.info.peer_auth = 6;
       },
       [](const CmdLineIkeSaData& r) { return r.auth_method + "|" + r.peer_auth_method + "|" + r.auth_summary; },
       "Secure Password Authentication (PACE)||PAKE (PACE)", "Secure Password Authentication (PACE)||PAKE (PACE)"},
      {"IKEv1 PSK with XAUTH",
       [](IkeReplyBuilder& b) {
         b.info.ike_version = 1;
         b.info.local_auth = 2;
         // On IKEv1 the extension value 1 appends XAUTH to the own method. The peer's text and its
         // half of the summary stay without it.
         b.info.local_auth_ext = 1;
         b.info.peer_auth = 2;
       },
       [](const CmdLineIkeSaData& r) { return r.auth_method + "|" + r.peer_auth_method + "|" + r.auth_summary; },
       "Preshared key + XAUTH|Preshared key|PSK + XAUTH / PSK",
       "Симметричный ключ + XAUTH|Симметричный ключ|PSK + XAUTH / PSK"},
      {"GOST signature, unknown method",
       [](IkeReplyBuilder& b) {
         b.info.local_auth = 3;
         // Algorithm 135 is a GOST signature, the one name in these summaries that differs between
         // the languages.
         b.info.local_sig_alg = 135;
         // Neither the method 9 nor the algorithm 200 is known. The long text reports both as
         // "Unknown Unknown", and the summary becomes "Unknown-?".
         b.info.peer_auth = 9;
         b.info.peer_sig_alg = 200;
       },
       [](const CmdLineIkeSaData& r) { return r.auth_method + "|" + r.peer_auth_method + "|" + r.auth_summary; },
       "Signature GOST3410.2012(256)|Unknown Unknown|GOST3410.2012(256)-Sig / Unknown-?",
       "Подпись ГОСТ3410.2012(256)|Unknown Unknown|ГОСТ3410.2012(256)-Sig / Unknown-?"},
      {"SPI pair in wire order",
       [](IkeReplyBuilder& b) {
         // The daemon's record holds the numbers of the SPIs' wire bytes, little-endian.
         const uint8_t own[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
         const uint8_t peer[8] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};
         // Reading 01 to 08 big-endian gives the number 0x0102030405060708, and storing it
         // little-endian puts 08 first in the record. The row has to undo this to print the digits
         // in wire order, which also makes them equal to the default id of readIke.
         wire::store_le64(b.info.spi_i, wire::load_be64(own));
         wire::store_le64(b.info.spi_r, wire::load_be64(peer));
       },
       [](const CmdLineIkeSaData& r) { return r.ike_sa_id_str + "|" + r.spi + "|" + r.spi_i_str; },
       "0102030405060708|0102030405060708.A1A2A3A4A5A6A7A8|0102030405060708",
       "0102030405060708|0102030405060708.A1A2A3A4A5A6A7A8|0102030405060708"},
      {"counters",
       [](IkeReplyBuilder& b) {
         // Thousands are grouped with spaces, so 1234567 prints as "1 234 567". Each pair shows
         // its unset half as 0.
         b.counters.bytes_sent = 1234567;
         b.counters.bytes_received = 12;
         b.counters.bytes_encrypted = 1000;
         b.counters.msgs_sent = 3;
         b.counters.msgs_received = 4;
         b.counters.frags_sent = 5;
         b.counters.exchs_initiated_failed = 6;
         // The second half of its pair: nothing is set for the initiated side, so the text is "0 /
         // 7".
         b.counters.child_exchs_responded = 7;
         // Unlike the byte counts, this one is printed without grouping: "1234", not "1 234".
         b.counters.msgs_retransmitted = 1234;
         b.counters.addr_updates = 9;
       },
       [](const CmdLineIkeSaData& r) {
         return r.bytesSentRecv + "|" + r.bytesEncrDecr + "|" + r.msgsSentRecv + "|" + r.msgfragsSentRecv + "|" +
                r.exchsInitRespFailed + "|" + r.ipsecsInitResp + "|" + r.msgsRetrans + "|" + r.addrUpdated;
       },
       "1 234 567 / 12|1 000 / 0|3 / 4|5 / 0|6 / 0|0 / 7|1234|9",
       "1 234 567 / 12|1 000 / 0|3 / 4|5 / 0|6 / 0|0 / 7|1234|9"},
      {"limits, level and time",
       [](IkeReplyBuilder& b) {
         // Bytes are shown as whole kilobytes, rounded down. The extra 1023 bytes are the most
         // that can be added before the result would move from 2 048 to 2 049.
         b.info.expire_bytes = 2048 * 1024 + 1023;
         b.info.expire_children = 5;
         b.info.log_level = 3;
         // One day after the epoch. The text comes out at midnight because SetUp chose UTC.
         b.info.created_time = 86400;
       },
       [](const CmdLineIkeSaData& r) {
         return r.exptraffic + "|" + r.expchildren + "|" + r.log_level_str + "|" + r.created;
       },
       "2 048|5|Debug|1970.01.02 00:00:00", "2 048|5|Отладочный|1970.01.02 00:00:00"},
      {"times beyond any date",
       [](IkeReplyBuilder& b) {
         // Only the top bit is set, which is a negative number when taken as signed 64-bit
         // seconds. The row has to answer with a text and not fail on a date that cannot be
         // formed.
         b.info.created_time = 0x8000000000000000;
         // The largest unsigned value must not turn into a huge remaining time; both numbers of
         // the lifetime come out as 0. An expiry left at its default means "Unlimited" instead, as
         // the next case shows.
         b.info.expire_time = 0xFFFFFFFFFFFFFFFF;
       },
       [](const CmdLineIkeSaData& r) { return r.created + "|" + r.lifetime; }, "Bad time|0 (0)", "Bad time|0 (0)"},
      {"no expiry, bad level", [](IkeReplyBuilder& b) { b.info.log_level = 9; },
       [](const CmdLineIkeSaData& r) { return r.lifetime + "|" + r.log_level_str + "|" + r.created; },
       "Unlimited|UNDEFINED|", "Неограниченно|НЕОПРЕДЕЛЕН|"},
      {"identities",
       [](IkeReplyBuilder& b) {
         // The order is own EAP identity, own IKE identity, the peer's EAP identity, the peer's
         // IKE identity, PPK id and rule name. The peer's EAP identity is empty here, so id_remote
         // falls back to "ike-peer"; the next case fills both and the EAP one wins.
         b.texts = {"eap-me", "ike-me", "", "ike-peer", "ppk", "rule-1"};
         b.info.peer_vendor = 97;
       },
       [](const CmdLineIkeSaData& r) {
         return r.eapid_local + "|" + r.ikeid_local + "|" + r.id_remote + "|" + r.ppk_id + "|" + r.rule_name + "|" +
                r.peer_type;
       },
       "eap-me|ike-me|ike-peer|ppk|rule-1|Veltran 6.1", "eap-me|ike-me|ike-peer|ppk|rule-1|Veltran 6.1"},
      {"EAP identity of the peer first", [](IkeReplyBuilder& b) { b.texts = {"", "", "eap-peer", "ike-peer", "", ""}; },
       [](const CmdLineIkeSaData& r) { return r.id_remote; }, "eap-peer", "eap-peer"},
  };
  for (const IkeCase& c : cases) {
    // A new builder for each case, so that no setting leaks into the next.
    IkeReplyBuilder builder;
    c.setup(builder);
    // The language is chosen before the read because the texts are made while the reply is read.
    // That is also why the same reply is read again into a new row for Russian.
    mon_set_lang(kMonLangEnglish);
    EXPECT_EQ(c.field(readIke(builder.bytes())), c.english) << c.what;
    mon_set_lang(kMonLangRussian);
    EXPECT_EQ(c.field(readIke(builder.bytes())), c.russian) << c.what << " (Russian)";
  }
}

// One row object is read twice. The second reply has zeros where the first had values, and the
// texts made from the first must survive.
TEST_F(SaRowsTest, IkeRowKeepsWhatLaterRepliesLeaveOut) {
  IkeReplyBuilder first;
  first.info.redirect_ip = 0x0A000009;
  first.info.expire_bytes = 4096;
  first.info.expire_children = 3;
  first.info.ike_version = 1;
  first.info.local_auth_ext = 1;
  first.info.peer_auth = 2;
  CmdLineIkeSaData row(1);
  // The largest revision. The next read must wrap to 1 and skip 0, the value a row has before its
  // first successful read.
  row.revision = 0xFFFFFFFF;
  const std::string in1Reply = first.bytes();
  CommandStreamIn in1(in1Reply);
  row.read(in1);
  EXPECT_EQ(row.revision, 1u);
  EXPECT_EQ(row.peer_auth_method, "Preshared key");

  IkeReplyBuilder second;  // IKEv2 with no own method: the peer's method is not rewritten
  const std::string in2Reply = second.bytes();
  CommandStreamIn in2(in2Reply);
  row.read(in2);
  EXPECT_EQ(row.revision, 2u);
  // The second reply carries no redirect address, and the same goes for the two limits below. 4096
  // bytes show as "4" because the limit is in kilobytes.
  EXPECT_EQ(row.redirect_ip_str, "10.0.0.9");
  EXPECT_EQ(row.exptraffic, "4");
  EXPECT_EQ(row.expchildren, "3");
  EXPECT_EQ(row.peer_auth_method, "Preshared key");
}

// Tries every proper prefix of one reply, from no bytes up to one byte short. Each must throw, and
// the revision must not move, since a changed revision would announce data that was never
// completely read.
TEST_F(SaRowsTest, ShortIkeReplyThrowsAndKeepsTheRevision) {
  IkeReplyBuilder builder;
  builder.info.state_code = 10;
  builder.texts[5] = "rule";
  builder.keyExchange[2] = {"ECP", "x"};
  const std::string reply = builder.bytes();
  for (size_t cut = 0; cut < reply.size(); ++cut) {
    CmdLineIkeSaData row(1);
    row.revision = 7;
    // Marker texts: an old value that is still there after the throw proves that the read had not
    // yet replaced it.
    row.state = "old";
    CommandStreamIn in(reply.data(), cut);
    const char* error = nullptr;
    try {
      row.read(in);
    } catch (const char* thrown) {
      // The reader throws a plain C string. If nothing is thrown, error stays null and the
      // comparison below fails with the cut printed, without dereferencing it.
      error = thrown;
    }
    EXPECT_STREQ(error, CommandStreamError) << cut;
    EXPECT_EQ(row.revision, 7u) << cut;
    // A reply that ends inside the counter block leaves the texts made from it as they were.
    if (cut > 208 && cut < 312) {
      EXPECT_EQ(row.state, "old") << cut;
    }
  }
  // A huge string length is refused without reserving it.
  std::string forged = reply.substr(0, 312);
  // Placed right after the counter block, where the first string's length is expected. The length
  // claims almost 4 GiB while no byte follows it.
  CommandStreamOut(forged).writeU32(0xFFFFFFF0);
  CmdLineIkeSaData row(1);
  CommandStreamIn in(forged);
  // Asking for const char* matters: an attempt to reserve that much could end in std::bad_alloc,
  // which would fail this check.
  EXPECT_THROW(row.read(in), const char*);
  EXPECT_EQ(row.revision, 0u);
}

// ---- IPsec SA bundle rows ----------------------------------------------------------------------------------------

CmdLineIPsecSaData readBundle(const BundleReplyBuilder& b) {
  // A new row has revision 0 and takes the full form of the reply, which bytes(true) builds. The
  // id 42 comes from here, not from the reply, and shows up later as idstr.
  CmdLineIPsecSaData row(42);
  const std::string inReply = b.bytes(true);
  CommandStreamIn in(inReply);
  row.read(in);
  return row;
}

// Works like IkeCase, but over bundle replies. Cases that read through r.esp rely on the builder
// sending an ESP record by default, while AH and IPcomp have to be switched on by the case.
struct BundleCase {
  const char* what;
  std::function<void(BundleReplyBuilder&)> setup;
  std::function<std::string(const CmdLineIPsecSaData&)> field;
  std::string english, russian;
};

TEST_F(SaRowsTest, BundleRowTextsFollowTheReply) {
  // The first cases take mode and role from one flag word: 0x102 gives Transport and Initiator, 0
  // gives None and Responder, and the mode value 7 gives UNDEFINED.
  const BundleCase cases[] = {
      {"transport initiator", [](BundleReplyBuilder& b) { b.endpoints.encap_flags = 0x102; },
       [](const CmdLineIPsecSaData& r) { return r.mode_str + "|" + r.role_str; }, "Transport|Initiator",
       "Транспортный|Инициатор"},
      {"no mode, responder", [](BundleReplyBuilder&) {},
       [](const CmdLineIPsecSaData& r) { return r.mode_str + "|" + r.role_str; }, "None|Responder", "None|Ответчик"},
      {"tunnel, bad mode", [](BundleReplyBuilder& b) { b.endpoints.encap_flags = 0x7; },
       [](const CmdLineIPsecSaData& r) { return r.mode_str; }, "UNDEFINED", "UNDEFINED"},
      {"ESP flags 0x410", [](BundleReplyBuilder& b) { b.esp.encap.encap_flags = 0x410; },
       [](const CmdLineIPsecSaData& r) { return r.esp->udp_enc; }, "UDP (NAT-T) (peer update)",
       "UDP (NAT-T) (peer update)"},
      {"ESP flags 0x400", [](BundleReplyBuilder& b) { b.esp.encap.encap_flags = 0x400; },
       [](const CmdLineIPsecSaData& r) { return r.esp->udp_enc; }, " (peer update)", " (peer update)"},
      {"ESP flags 0x20", [](BundleReplyBuilder& b) { b.esp.encap.encap_flags = 0x20; },
       [](const CmdLineIPsecSaData& r) { return r.esp->udp_enc; }, "UDP (Huttunen)", "UDP (Huttunen)"},
      {"type of service not set", [](BundleReplyBuilder&) {},
       [](const CmdLineIPsecSaData& r) { return r.tos + "|" + r.df_bit; }, "|COPY", "|Копировать"},
      {"type of service 0, DF cleared",
       [](BundleReplyBuilder& b) {
         // Zero is a real type of service and prints as "0". The case before leaves the field at
         // the builder's default, which means not set and prints nothing.
         b.tos = 0;
         b.dfBit = 1;
       },
       [](const CmdLineIPsecSaData& r) { return r.tos + "|" + r.df_bit; }, "0|CLEAR", "0|Сбросить"},
      {"DF set and unknown", [](BundleReplyBuilder& b) { b.dfBit = 2; },
       [](const CmdLineIPsecSaData& r) { return r.df_bit; }, "SET", "Установить"},
      {"no limits", [](BundleReplyBuilder& b) { b.esp.shownLimit = 5 << 20; },
       [](const CmdLineIPsecSaData& r) { return r.esp->expire_traffic; }, "No limits", "Нет"},
      {"limits in kB",
       [](BundleReplyBuilder& b) {
         // The limit in parentheses is an addition to the main one: 1024 * 1024 bytes is 1 024 kB.
         // In the case before, with no main limit, it is not shown at all and the text is "No
         // limits".
         b.esp.shownLimit = 1024 * 1024;
         b.esp.mainLimit = 2048 * 1024;
       },
       [](const CmdLineIPsecSaData& r) { return r.esp->expire_traffic; }, "2 048 (1 024)", "2 048 (1 024)"},
      {"lifetime without high half",
       [](BundleReplyBuilder& b) {
         // The lifetime in seconds sits in the high 32 bits of the field. A value in the low half
         // alone counts as no lifetime, hence "Unlimited".
         b.esp.lifetime = 3600;
         b.esp.created = 86400;
       },
       [](const CmdLineIPsecSaData& r) { return r.esp->lifetime + "|" + r.esp->created; },
       "Unlimited|1970.01.02 00:00:00", "Неограниченно|1970.01.02 00:00:00"},
      {"lifetime of an SA created in the future",
       [](BundleReplyBuilder& b) {
         // A creation time ahead of the clock must not make the remaining time exceed the
         // lifetime. It also keeps the result steady, since no second that passes during the test
         // changes "3600 (3600)".
         b.esp.created = static_cast<uint64_t>(std::time(nullptr)) + 100000;
         b.esp.lifetime = uint64_t{3600} << 32;
       },
       [](const CmdLineIPsecSaData& r) { return r.esp->lifetime; }, "3600 (3600)", "3600 (3600)"},
      {"SPIs and main SPI",
       [](BundleReplyBuilder& b) {
         // SPIs print in the order of their bytes in memory, lowest first: 0x44332211 becomes
         // "11223344".
         b.esp.spiIn = 0x44332211;
         b.esp.spiOut = 0x88776655;
         b.esp.rekeySpi = 0x0D0C0B0A;
         // With both records present the main SPI is the one of ESP. AH keeps its default SPI, so
         // a mix-up would show as 44332211 in the main text.
         b.ahPresent = 1;
       },
       [](const CmdLineIPsecSaData& r) {
         return r.esp->spi_in + "|" + r.esp->spi_out + "|" + r.esp->rekey_spi + "|" + r.main_spi_str + "|" +
                r.ah->spi_in;
       },
       "11223344|55667788|0A0B0C0D|11223344|44332211", "11223344|55667788|0A0B0C0D|11223344|44332211"},
      {"compression index as main SPI",
       [](BundleReplyBuilder& b) {
         b.espPresent = 0;
         b.ipcompPresent = 1;
         // Without ESP and AH the main SPI comes from IPcomp. A compression index has 16 bits, so
         // the text has four digits, again with the low byte first: 0xA1B2 gives "B2A1".
         b.ipcomp.spiIn = 0x0000A1B2;
       },
       [](const CmdLineIPsecSaData& r) { return r.main_spi_str + "|" + r.ipcomp->spi_in; }, "B2A1|B2A1", "B2A1|B2A1"},
      {"no child", [](BundleReplyBuilder& b) { b.espPresent = 0; },
       [](const CmdLineIPsecSaData& r) { return r.main_spi_str + "|" + std::to_string(r.text_colour); }, "|0", "|0"},
      {"colours mixed",
       [](BundleReplyBuilder& b) {
         b.ahPresent = 1;
         // ESP is no longer active while AH still is, and such a mix gives grey, 0x808080. If no
         // record is fully active, as in the next case, the colour is 255.
         b.esp.statusIn = 1;
       },
       [](const CmdLineIPsecSaData& r) { return std::to_string(r.text_colour); }, "8421504", "8421504"},
      {"colours none active", [](BundleReplyBuilder& b) { b.esp.statusIn = 2; },
       [](const CmdLineIPsecSaData& r) { return std::to_string(r.text_colour) + "|" + r.esp->status; },
       "255|Deleted / Active", "255|Удалено / Активное"},
      {"status pairs",
       [](BundleReplyBuilder& b) {
         b.esp.statusOut = 1;
         b.ahPresent = 1;
         b.ah.statusIn = 5;
         b.ah.statusOut = 5;
       },
       [](const CmdLineIPsecSaData& r) { return r.esp->status + "|" + r.ah->status; }, "Active / Deleting|???",
       "Активное / Удаление|???"},
      {"multicore texts",
       [](BundleReplyBuilder& b) {
         b.ahPresent = 1;
         b.ipcompPresent = 1;
         // The same flag in all three records, but the mark lands in a different text for each:
         // auth for AH, transform for ESP and compression for IPcomp.
         b.ah.saFlags = b.esp.saFlags = b.ipcomp.saFlags = 0x8000;
       },
       [](const CmdLineIPsecSaData& r) { return r.ah->auth + "|" + r.esp->transform + "|" + r.ipcomp->compression; },
       "AES (Multicore)|AES (Multicore)|Deflate (Multicore)",
       "AES (Многопоточная)|AES (Многопоточное)|Deflate (Мнгопоточное)"},
      {"traffic texts",
       [](BundleReplyBuilder& b) {
         // The text reads packets (bytes) for the outbound side, a slash, then the same for the
         // inbound side.
         b.esp.out.pkts_encap = 1234;
         b.esp.out.bytes_encap = 1234567;
         b.esp.in.pkts_decap = 5;
         b.esp.in.bytes_decap = 500;
       },
       [](const CmdLineIPsecSaData& r) { return r.esp->pkts_encap_decap; }, "1 234 (1 234 567) / 5 (500)",
       "1 234 (1 234 567) / 5 (500)"},
      {"compression texts",
       [](BundleReplyBuilder& b) {
         b.ipcompPresent = 1;
         // The inbound ratio is the size after decompression divided by the size before it: 2500 /
         // 1000 = 2.50.
         b.ipcomp.in.bytes_before_decompression = 1000;
         b.ipcomp.in.bytes_decap = 2500;
         b.ipcomp.out.pkts_compressed = 4321;
         b.ipcomp.out.bytes_before_compression = 3000;
         // A divisor of 0 for the outbound ratio, 3000 / 0. The row leaves that text empty, while
         // the byte counts are still shown.
         b.ipcomp.out.bytes_after_compression = 0;
       },
       [](const CmdLineIPsecSaData& r) {
         // The record exists because the setup switched it on; without that there would be nothing
         // to dereference.
         const CmdLineIPcompSaData& c = *r.ipcomp;
         return c.bytes_pcp_decomp + "|" + c.packs_pcp_comp + "|" + c.bytes_pcp_comp + "|" + c.comp_ratio_in + "|" +
                c.comp_ratio_out;
       },
       "1 000 / 2 500|4 321|3 000 / 0|2.50|", "1 000 / 2 500|4 321|3 000 / 0|2.50|"},
      {"selectors and addresses",
       [](BundleReplyBuilder& b) {
         // Equal low and high ports print once, as ":80". Protocol 0 with ports 0 adds nothing, so
         // the second selector is the bare address, joined with a comma.
         b.peerSelectors = {selector(2, 6, 0x0A000001, 0x0A000009, 80, 80), selector(1, 0, 0x0A000100, 0, 0, 0)};
         // For ICMP the port field holds type and code: in 0x0008 the low byte 8 is the type and
         // the high byte 0 the code, printed as "8.0".
         b.localSelectors = {selector(3, 1, 0xC0A80000, 0xFFFFFF00, 0x0008, 0x0008)};
         b.endpoints.peer_ip = 0xC0000202;
         b.endpoints.peer_port = 4500;
         // An unset local address shows as "?" and its port text is empty.
         b.endpoints.local_ip = 0;
       },
       [](const CmdLineIPsecSaData& r) {
         return r.peer_id + "|" + r.local_id + "|" + r.peer_ip_str + "|" + r.peer_port_str + "|" + r.local_ip_str +
                "|" + r.local_port_str;
       },
       "10.0.0.1..10.0.0.9:tcp:80, 10.0.1.0|192.168.0.0/255.255.255.0:icmp:8.0|192.0.2.2|" + portText(4500) + "|?|",
       "10.0.0.1..10.0.0.9:tcp:80, 10.0.1.0|192.168.0.0/255.255.255.0:icmp:8.0|192.0.2.2|" + portText(4500) + "|?|"},
      {"ids and names", [](BundleReplyBuilder& b) { b.esp.logLevel = 2; },
       [](const CmdLineIPsecSaData& r) {
         return r.idstr + "|" + r.ike_saref_str + "|" + r.ike_id_remote + "|" + r.dhgroup + "|" + r.filter + "|" +
                r.rule + "|" + r.esp->proto + "|" + r.esp->auth + "|" + r.esp->log_level_str;
       },
       "42|0102030405060708|peer.example|MODP-2048|f1|r1|ESP|HMAC|Details",
       "42|0102030405060708|peer.example|MODP-2048|f1|r1|ESP|HMAC|Подробный"},
  };
  for (const BundleCase& c : cases) {
    // As in the IKE table: fresh defaults for each case, then one full read in each language.
    BundleReplyBuilder builder;
    c.setup(builder);
    mon_set_lang(kMonLangEnglish);
    EXPECT_EQ(c.field(readBundle(builder)), c.english) << c.what;
    mon_set_lang(kMonLangRussian);
    EXPECT_EQ(c.field(readBundle(builder)), c.russian) << c.what << " (Russian)";
  }
}

// A row that has been read before takes the short form of the reply, which leaves out what cannot
// change. The test follows one row through a full reply and two updates and checks which values
// move and which stay.
TEST_F(SaRowsTest, BundleUpdateReadsTheShortForm) {
  BundleReplyBuilder builder;
  builder.ahPresent = 1;
  builder.ipcompPresent = 1;
  builder.endpoints.peer_ip = 0x0A000002;
  builder.endpoints.peer_port = 500;
  builder.esp.lifetime = uint64_t{600} << 32;
  builder.esp.created = static_cast<uint64_t>(std::time(nullptr)) + 1000;  // the clock before the creation
  CmdLineIPsecSaData row(42);
  const std::string fullReply = builder.bytes(true);
  CommandStreamIn full(fullReply);
  row.read(full);
  ASSERT_EQ(row.revision, 1u);
  // ASSERT, not EXPECT, because the lines below dereference the records.
  ASSERT_TRUE(row.ah && row.esp && row.ipcomp);
  EXPECT_EQ(row.esp->lifetime, "600 (600)");

  // The update: the peer's port 0 keeps its text, the IPcomp record is gone, AH is not sent but stays.
  builder.endpoints.peer_port = 0;
  // The address is not 0 and replaces the old one, while the port next to it keeps its text. Each
  // field decides for itself.
  builder.endpoints.peer_ip = 0x0A000003;
  builder.ahPresent = 0;
  builder.ipcompPresent = 0;
  builder.esp.out.pkts_encap = 9;
  builder.esp.statusIn = 1;
  // The lifetime is part of the short form, so the text must follow from 600 to 900. The creation
  // time, still ahead of the clock, keeps the remaining time equal to the whole.
  builder.esp.lifetime = uint64_t{900} << 32;
  builder.esp.proto = "changed";  // not sent in the short form
  const std::string updateReply = builder.bytes(false);
  CommandStreamIn update(updateReply);
  row.read(update);
  EXPECT_EQ(row.revision, 2u);
  EXPECT_EQ(row.peer_ip_str, "10.0.0.3");
  EXPECT_EQ(row.peer_port_str, portText(500));
  EXPECT_TRUE(row.ah);
  EXPECT_TRUE(row.esp);
  // Absence means different things: a missing IPcomp record is dropped, a missing AH record is
  // kept.
  EXPECT_FALSE(row.ipcomp);
  EXPECT_EQ(row.esp->proto, "ESP");
  EXPECT_EQ(row.esp->transform, "AES");
  EXPECT_EQ(row.esp->lifetime, "900 (900)");
  EXPECT_EQ(row.esp->pkts_encap_decap, "9 (0) / 0 (0)");
  // The record's own revision moves together with the revision of the bundle.
  EXPECT_EQ(row.esp->revision, 2u);
  // Grey depends on the kept AH record: ESP is now being deleted while AH still counts as active.
  // Had AH been dropped, no active record would be left and the colour would be 255.
  EXPECT_EQ(row.text_colour, 0x808080u);
  EXPECT_EQ(row.main_spi_str, "44332211");

  // Counters not sent keep their values; the revision wraps to 1.
  builder.esp.sendOut = false;
  // A value that is deliberately not sent. If the reader took it anyway, the count below would be
  // 1 and not 9.
  builder.esp.out.pkts_encap = 1;
  row.revision = 0xFFFFFFFF;
  const std::string againReply = builder.bytes(false);
  CommandStreamIn again(againReply);
  row.read(again);
  EXPECT_EQ(row.revision, 1u);
  EXPECT_EQ(row.esp->out_stats.pkts_encap, 9u);
}

TEST_F(SaRowsTest, ShortBundleReplyThrowsAndKeepsTheRevision) {
  BundleReplyBuilder builder;
  // All three records and one selector, so that the cuts fall inside every kind of part.
  builder.ahPresent = builder.ipcompPresent = 1;
  builder.peerSelectors = {selector(1, 0, 1, 0, 0, 0)};
  for (const bool full : {true, false}) {
    const std::string reply = builder.bytes(full);
    for (size_t cut = 0; cut < reply.size(); ++cut) {
      CmdLineIPsecSaData row(1);
      // Revision 0 makes the row expect the full form, any later revision the short one. The
      // preset has to match the reply that is being cut.
      row.revision = full ? 0 : 5;
      CommandStreamIn in(reply.data(), cut);
      EXPECT_THROW(row.read(in), const char*) << cut;
      EXPECT_EQ(row.revision, full ? 0u : 5u) << cut;
    }
  }
  // A selector count that the reply cannot hold is refused before anything is reserved.
  std::string forged;
  CommandStreamOut out(forged);
  out.writeU64(1);
  out.writeString("");
  forged.append(20, '\0');
  // At 16 bytes a selector this count asks for 4 GiB, which wraps to 0 in 32-bit arithmetic, so a
  // size check done in 32 bits would let it pass. The 64 bytes that follow hold four selectors at
  // most.
  out.writeU32(0x10000000);
  forged.append(64, '\0');
  CmdLineIPsecSaData row(1);
  CommandStreamIn in(forged);
  EXPECT_THROW(row.read(in), const char*);
  EXPECT_EQ(row.revision, 0u);
}

// ---- list replies ------------------------------------------------------------------------------------------------

TEST_F(SaRowsTest, ListRepliesGiveAddedAndRemovedIds) {
  // A list reply is a 32-bit count followed by that many ids, and then, if anything was removed, a
  // second vector of the same form. IKE SA ids have 64 bits, bundle ids 32.
  std::string ike;
  CommandStreamOut ikeOut(ike);
  ikeOut.writeU32(2);
  ikeOut.writeU64(7);
  ikeOut.writeU64(0x1122334455667788);
  // Filled beforehand to show that the reader replaces the contents and does not append. The 99 in
  // removed has to go even though the first reply has no second vector.
  std::vector<uint64_t> added{99}, removed{99};
  CommandStreamIn onlyAdded(ike);
  readIkeSaListReply(onlyAdded, added, removed);
  EXPECT_EQ(added, (std::vector<uint64_t>{7, 0x1122334455667788}));
  EXPECT_TRUE(removed.empty());
  // The writer appends to the same string. A new input stream is made after that, since the string
  // may have moved in memory while growing.
  ikeOut.writeU32(1);
  ikeOut.writeU64(9);
  CommandStreamIn both(ike);
  readIkeSaListReply(both, added, removed);
  EXPECT_EQ(removed, (std::vector<uint64_t>{9}));

  std::string ipsec;
  CommandStreamOut ipsecOut(ipsec);
  ipsecOut.writeU32(1);
  ipsecOut.writeU32(5);
  ipsecOut.writeU32(2);
  ipsecOut.writeU32(6);
  ipsecOut.writeU32(8);
  std::vector<uint32_t> bundles, released;
  CommandStreamIn in(ipsec);
  readIPsecSaListReply(in, bundles, released);
  EXPECT_EQ(bundles, (std::vector<uint32_t>{5}));
  EXPECT_EQ(released, (std::vector<uint32_t>{6, 8}));

  // Counts the reply cannot hold, and replies cut short.
  for (size_t cut = 1; cut < ipsec.size(); ++cut) {
    // The first vector takes 4 bytes of count and 4 of id. A reply that ends there is complete and
    // simply removes nothing, like the one read through onlyAdded above.
    if (cut == 8) continue;  // ends after the first vector
    CommandStreamIn shortReply(ipsec.data(), cut);
    EXPECT_THROW(readIPsecSaListReply(shortReply, bundles, released), const char*) << cut;
  }
  std::string forged;
  // The count claims over four thousand million ids, while the 16 bytes after it hold two.
  CommandStreamOut(forged).writeU32(0xFFFFFFFF);
  forged.append(16, '\0');
  CommandStreamIn forgedIn(forged);
  EXPECT_THROW(readIkeSaListReply(forgedIn, added, removed), const char*);
}

// ---- replies of a live tunnel pair -------------------------------------------------------------------------------

std::string fixture(const std::string& name) {
  // The directory and the name are joined as they are, so SA_FIXTURES_DIR has to end with a slash.
  std::ifstream file(std::string(SA_FIXTURES_DIR) + name);
  std::string bytes, hex, line;
  while (std::getline(file, line)) hex += line;
  // All lines are joined first, so a line break may fall between the two digits of a byte. A
  // single digit left at the end is ignored.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  // A file that cannot be opened ends up here as an empty string. EXPECT is used since ASSERT
  // works only in functions returning void.
  EXPECT_FALSE(bytes.empty()) << name;
  return bytes;
}

struct HostRows {
  std::unique_ptr<CmdLineIkeSaData> ike;
  std::unique_ptr<CmdLineIPsecSaData> bundle;
};

// Follows the order a client needs: the list reply gives the id, the id creates the row, and the
// details reply fills it. This is done first for the IKE SA and then for the bundle.
HostRows hostRows(const std::string& host) {
  HostRows rows;
  std::vector<uint64_t> ikeIds, ikeGone;
  const std::string ikeList = fixture(host + "_ike_list.hex");
  CommandStreamIn ikeListIn(ikeList);
  readIkeSaListReply(ikeListIn, ikeIds, ikeGone);
  EXPECT_EQ(ikeIds.size(), 1u);
  // EXPECT does not stop the function, so an empty list needs the fallback id 0 to avoid reading
  // past the vector.
  rows.ike = std::make_unique<CmdLineIkeSaData>(ikeIds.empty() ? 0 : ikeIds[0]);
  const std::string ikeDetails = fixture(host + "_ike_details.hex");
  CommandStreamIn ikeIn(ikeDetails);
  rows.ike->read(ikeIn);

  std::vector<uint32_t> ids, gone;
  const std::string list = fixture(host + "_ipsec_list.hex");
  CommandStreamIn listIn(list);
  readIPsecSaListReply(listIn, ids, gone);
  EXPECT_EQ(ids.size(), 1u);
  rows.bundle = std::make_unique<CmdLineIPsecSaData>(ids.empty() ? 0 : ids[0]);
  const std::string details = fixture(host + "_ipsec_details.hex");
  CommandStreamIn in(details);
  rows.bundle->read(in);
  return rows;
}

TEST_F(SaRowsTest, RepliesOfATunnelPairAgree) {
  // The replies were taken from both ends of one tunnel, so each host's texts can be checked
  // against the other's. The SPI text has 16 digits, a dot and 16 more; position 17 starts the
  // peer's half, and swapping the halves of one host must give the text of the other.
  const HostRows a = hostRows("a");
  const HostRows b = hostRows("b");
  const std::string isakmp = portText(500);
  // Each host's own SPI first; the ids are the own SPIs.
  EXPECT_EQ(a.ike->spi, b.ike->spi.substr(17) + "." + b.ike->spi.substr(0, 16));
  EXPECT_EQ(a.ike->spi_i_str, a.ike->ike_sa_id_str);
  EXPECT_EQ(a.ike->role_str, "Initiator");
  EXPECT_EQ(b.ike->role_str, "Responder");
  EXPECT_EQ(a.ike->peer_ip_port, "192.0.2.2 : " + isakmp);
  EXPECT_EQ(b.ike->peer_ip_port, "192.0.2.1 : " + isakmp);
  // What one host calls its local end is what the other sees as its peer, port included.
  EXPECT_EQ(a.ike->local_ip_port, b.ike->peer_ip_port);
  EXPECT_EQ(a.ike->algcipher, "AES-GCM128(256 bit) (AES-GCM128)");
  EXPECT_EQ(b.ike->algcipher, a.ike->algcipher);
  EXPECT_EQ(a.ike->state, "Active");
  EXPECT_EQ(a.ike->auth_summary, "PSK / PSK");

  // The bundle names its IKE SA by the same text the IKE row shows as its id, and this ties the
  // two rows together.
  EXPECT_EQ(a.bundle->ike_saref_str, a.ike->ike_sa_id_str);
  EXPECT_EQ(a.bundle->peer_ip_str, "192.0.2.2");
  EXPECT_EQ(a.bundle->mode_str, "Tunnel");
  EXPECT_EQ(a.bundle->local_id, "10.6.0.1");
  EXPECT_EQ(a.bundle->peer_id, "10.7.0.0..10.7.0.255");
  ASSERT_TRUE(a.bundle->esp && b.bundle->esp);
  EXPECT_FALSE(a.bundle->ah || a.bundle->ipcomp);
  // A host's outbound SPI is the one its peer chose for inbound traffic, so the two cross over.
  EXPECT_EQ(a.bundle->esp->spi_out, b.bundle->esp->spi_in);
  EXPECT_EQ(a.bundle->esp->spi_in, b.bundle->esp->spi_out);
  // The daemon's SAs run on several cores.
  EXPECT_EQ(a.bundle->esp->transform, "AES-GCM128(256 bit) (Multicore)");
  EXPECT_EQ(b.bundle->esp->transform, a.bundle->esp->transform);
  EXPECT_EQ(a.bundle->esp->status, "Active");
  // The SA's own record: created at the pair's start, eight hours of lifetime, no byte limits, DF bit copied.
  EXPECT_EQ(a.bundle->esp->created.size(), 19u) << a.bundle->esp->created;
  // The remaining time depends on when the test runs, so only the part from the parenthesis on is
  // compared: 8 * 3600 = 28800. If the text had no parenthesis, substr would throw and fail the
  // test.
  EXPECT_EQ(a.bundle->esp->lifetime.substr(a.bundle->esp->lifetime.find('(')), "(28800)") << a.bundle->esp->lifetime;
  EXPECT_EQ(a.bundle->esp->expire_traffic, "No limits");
  EXPECT_EQ(a.bundle->df_bit, "COPY");
  EXPECT_EQ(a.bundle->text_colour, 0u);
}

}  // namespace
