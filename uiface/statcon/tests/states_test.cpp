// statcon -i as a process against a bridge server of the test's own whose IKE and IPsec SA modules serve two IKE SAs
// and three bundles (one without its IKE SA): the tree and counts, the views, the single-SA forms, the control
// requests with the administrator login, and the bounded repeat, cut replies and a closed connection.
#include "sa_daemon_double.h"
#include "sa_reply_builders.h"
#include "login_authoriser.h"
#include "statcon_run.h"

#include <bridge/command_stream.h>
#include <bridge/ids.h>
#include <ipclink/server.h>
#include <vt_test/tree.h>
#include <vt_test/wait.h>
#include <wire/bytes.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

using monitor_test::hex_fixture;
using monitor_test::SaModuleDouble;
using monitor_test::SaRequestLog;
using statcon_test::check_output;
using statcon_test::Options;
using statcon_test::Outcome;
using statcon_test::runStatcon;

std::string fixture(const char* name) { return hex_fixture(std::string(SA_FIXTURES_DIR) + name); }

std::string hexOf(uint64_t v, size_t bytes) {
  std::string raw(reinterpret_cast<const char*>(&v), bytes);
  return wire::to_hex(std::string_view(raw));
}

// An IKE SA id as the monitor prints it and -ike-id takes it: the SPI's wire order.
std::string idText(uint64_t id) {
  char text[17];
  std::snprintf(text, sizeof text, "%016" PRIX64, id);
  return text;
}

constexpr uint64_t kSecondIke = 0x8877665544332211;

class StatconStates : public statcon_test::StatconBridgeTest {
protected:
  void SetUp() override {
    startServer({&ike_, &ipsec_});
    if (HasFatalFailure()) return;

    // The first IKE SA and its bundle 5 as a live tunnel's host sent them; a second IKE SA with bundle 6; bundle 7
    // refers to an IKE SA the table does not hold.
    std::vector<uint64_t> ids, gone;
    const std::string list = fixture("a_ike_list.hex");
    CommandStreamIn in(list);
    readIkeSaListReply(in, ids, gone);
    ASSERT_EQ(ids.size(), 1u);
    firstIke_ = ids[0];
    ike_.add(firstIke_, fixture("a_ike_details.hex"));
    IkeReplyBuilder second;
    second.texts[3] = "second.peer";
    ike_.add(kSecondIke, second.bytes());
    ipsec_.add(5, fixture("a_ipsec_details.hex"));
    BundleReplyBuilder six;
    six.ikeSaref = kSecondIke;
    six.filter = "six";
    ipsec_.add(6, six.bytes(true));
    BundleReplyBuilder orphan;
    orphan.ikeSaref = 0x99;
    orphan.filter = "orphan";
    ipsec_.add(7, orphan.bytes(true));
  }
  // The requests other than the list and details requests.
  std::vector<std::string> actions() {
    std::vector<std::string> out;
    for (const std::string& line : log_.taken()) {
      const std::string head = line.substr(0, line.find(' ', 2));
      if (head != "2 11" && head != "2 13" && head != "3 14" && head != "3 16") out.push_back(line);
    }
    return out;
  }

  SaRequestLog log_;
  SaModuleDouble ike_{true, log_}, ipsec_{false, log_};
  uint64_t firstIke_ = 0;
};

size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(StatconStates, TheDefaultRunPrintsTheOrphanThenEachIkeSaWithItsBundlesAndTheCounts) {
  const Outcome r = run({"-i"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // The orphan first, then an IKE SA line followed by its bundle's line after a TAB, twice.
  ASSERT_NE(r.out.find("orphan->r1\t\n"), std::string::npos) << r.out;
  EXPECT_LT(r.out.find("orphan->r1"), r.out.find("six->r1"));
  EXPECT_EQ(countOf(r.out, "\n\t"), 2u) << r.out;
  EXPECT_NE(r.out.find("\tsix->r1\t\n"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("IKE states count 2\nIPsec states count 3\n")) << r.out;
  EXPECT_EQ(actions(), std::vector<std::string>{});
  EXPECT_EQ(log_.taken().size(), 7u);
}

TEST_F(StatconStates, RulesNarrowTheTreeAndTheCounts) {
  const Outcome r = run({"-i", "-ike-sa", "spi", "contain", "ZZZ", "-ipsec-sa", "filter", "not_equal", "six"});
  EXPECT_NE(r.out.find("orphan->r1"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\n\t"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("IKE states count 2 / filtered count 0\nIPsec states count 3 / filtered count 2\n"))
      << r.out;
  // A rule that does not parse prints the table's rule help and sends nothing, also for a table not loaded.
  log_.lines.clear();
  const Outcome bad = run({"-i", "-show", "ipsec", "-ike-sa", "spi", "contain"});
  EXPECT_NE(bad.out.find("-ike-sa"), std::string::npos) << bad.out;
  EXPECT_EQ(log_.taken(), std::vector<std::string>{});
}

TEST_F(StatconStates, SingleSaForms) {
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> printed;
    std::vector<std::string> requests;  // in the order sent, among all requests
  };
  const std::string first = hexOf(firstIke_, 8);
  // An SA whose own SPI has the wire bytes 01 to 08 and the peer's A1 to A8: the daemon's id and record hold the
  // numbers of those bytes, sent little-endian.
  const uint8_t own[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  const uint8_t peer[8] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};
  IkeReplyBuilder ordered;
  wire::store_le64(ordered.info.spi_i, wire::load_be64(own));
  wire::store_le64(ordered.info.spi_r, wire::load_be64(peer));
  ike_.add(wire::load_be64(own), ordered.bytes());
  const Case cases[] = {
      {{"-ike-id", "0102030405060708", "-view", "list"},
       {"IKE SA id: 0102030405060708\n", "  IKE SPI:\t0102030405060708.A1A2A3A4A5A6A7A8\n"},
       {"2 13 080706050403020100000000"}},
      // The same SA by the id its log records carry: the number's bytes in memory order, asked for second.
      {{"-ike-id", "0807060504030201", "-view", "list"},
       {"IKE SA id: 0102030405060708\n", "  IKE SPI:\t0102030405060708.A1A2A3A4A5A6A7A8\n"},
       {"2 13 010203040506070800000000", "2 13 080706050403020100000000"}},
      {{"-ike-id", "xyz"}, {"IKE SA id: 0000000000000000\n", "IKE SA not found.\n"}, {"2 13 " + std::string(24, '0')}},
      {{"-ipsec-id", "10"}, {"IPsec SA id: 10 (0xa)\n", "IPsec SA not found.\n"}, {"3 16 0a00000000000000"}},
      {{"-ipsec-id", "1A"}, {"IPsec SA id: 26 (0x1a)\n"}, {"3 16 1a00000000000000"}},
      {{"-ipsec-id", "0x1A"}, {"IPsec SA id: 26 (0x1a)\n"}, {"3 16 1a00000000000000"}},
      {{"-ipsec-id", "12G"}, {"IPsec SA id: 0 (0x0)\n"}, {"3 16 0000000000000000"}},
      {{"-ipsec-id", "4294967297"}, {"IPsec SA id: 0 (0x0)\n"}, {"3 16 0000000000000000"}},
      {{"-clearikesa"}, {}, {"2 10 01"}},
      {{"-clearikesa", "delpmp"}, {}, {"2 10 00"}},
      {{"-ipsec-id", "5", "-cmd", "delete-no-dp"},
       {"IPsec SA id: 5 (0x5)\n", "IPsec bundle:\t", "Deleting...\n"},
       {"3 16 0500000000000000", "3 19 05000000"}},
      {{"-ipsec-id", "7", "-cmd", "rekey", "-view", "json"},
       {"\"filter_rule\": \"orphan->r1\"", "Rekeying...\n"},
       {"3 16 0700000000000000", "3 18 07000000"}},
      {{"-ike-id", idText(firstIke_), "-cmd", "delete"},
       {"IKE SA id: " + idText(firstIke_) + "\n", "IKE SPI:\t", "Deleting...\n"},
       {"2 13 " + first + "00000000", "2 9 " + first}},
  };
  for (const Case& c : cases) {
    log_.lines.clear();
    std::vector<std::string> words{"-i"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    const Outcome r = run(words);
    EXPECT_EQ(r.status, 0) << c.words[0];
    for (const std::string& part : c.printed) EXPECT_NE(r.out.find(part), std::string::npos) << part << r.out;
    EXPECT_EQ(log_.taken(), c.requests) << r.out;
  }
}

TEST_F(StatconStates, ViewsParseAndSendTheirSideTextsToStandardError) {
  const Outcome json = run({"-i", "-view", "json"});
  EXPECT_EQ(check_output(json.out, "python3 -m json.tool >/dev/null"), 0) << json.out;
  EXPECT_EQ(json.err, "IKE states count 2\nIPsec states count 3\n");
  EXPECT_NE(json.out.find("\"IPsec states\""), std::string::npos);
  EXPECT_NE(json.out.find("\"header\": \"IPsec bundle: "), std::string::npos) << json.out;

  const Outcome xml = run({"-i", "-show", "ike", "-view", "xml"});
  EXPECT_EQ(check_output(xml.out, "xmllint --noout - >/dev/null"), 0) << xml.out;
  EXPECT_EQ(xml.err, "IKE states count 2\n");

  const Outcome csv = run({"-i", "-show", "ipsec", "-view", "csv"});
  EXPECT_EQ(csv.out.rfind("Peer  IP:Port;Selector;Rule\n", 0), 0u) << csv.out;
  EXPECT_EQ(countOf(csv.out, "\n"), 5u) << csv.out;  // the header, three bundles, the closing line

  log_.lines.clear();
  for (const char* view : {"xml", "csv"}) {
    const Outcome refused = run({"-i", "-show", "ipsectree", "-view", view});
    EXPECT_EQ(refused.out, "\nUnsupported output format for show all IKE/IPsec states tree.\n");
  }
  EXPECT_EQ(log_.taken(), std::vector<std::string>{});

  const Outcome tree = run({"-i", "-show", "ipsectree", "-view", "list"});
  EXPECT_EQ(tree.out.find("orphan"), std::string::npos) << tree.out;
  EXPECT_EQ(countOf(tree.out, ".\n\n"), 4u) << tree.out;
  const Outcome count = run({"-i", "-view", "count"});
  EXPECT_EQ(count.out, "IKE states count 2\nIPsec states count 3\n");
}

TEST_F(StatconStates, ChangingCommandsAskForTheAdministratorLoginFirst) {
  ike_.guarded = true;
  ipsec_.guarded = true;
  const Outcome r = run({"-i", "-cmd", "delete"}, "admin\ns3cret\n");
  EXPECT_NE(r.out.find("IPsec states count 3\nDeleting IKE states...\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Deleting IPsec states...\n"), std::string::npos) << r.out;
  EXPECT_EQ(auth_.logins, 1);
  // The refused first request is sent again after the login; IKE SAs go first, in key order.
  const std::string a = hexOf(firstIke_, 8), b = hexOf(kSecondIke, 8);
  const std::vector<std::string> ike =
      firstIke_ < kSecondIke ? std::vector<std::string>{a, b} : std::vector<std::string>{b, a};
  EXPECT_EQ(actions(), (std::vector<std::string>{"2 9 " + ike[0], "2 9 " + ike[0], "2 9 " + ike[1], "3 9 05000000",
                                                 "3 9 06000000", "3 9 07000000"}));
  log_.lines.clear();
  const Outcome tree =
      run({"-i", "-show", "ipsectree", "-cmd", "rekey", "-ike-sa", "spi", "contain", "ZZZ"}, "admin\ns3cret\n");
  // Nothing counts but the orphan, which the tree leaves out and the command still rekeys.
  EXPECT_EQ(actions(), (std::vector<std::string>{"3 18 07000000", "3 18 07000000"})) << tree.out;
}

TEST_F(StatconStates, RefusedEmptyCutAndClosedRepliesEndTheCommand) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> words;
    std::string out, err;
    int status;
  };
  const std::string bound = "tunneld did not answer the SA requests\n";
  const Case cases[] = {
      {"list refused", [&] { ipsec_.refuseList = true; }, {"-i"}, "", bound, 0},
      {"details empty", [&] { ike_.emptyDetails = true; }, {"-i", "-show", "ike"}, "", bound, 0},
      {"details empty, one SA",
       [&] { ike_.emptyDetails = true; },
       {"-i", "-ike-id", idText(firstIke_)},
       "IKE SA id: ",
       bound,
       0},
      {"details cut", [&] { ipsec_.cutDetails = true; }, {"-i"}, "malformed reply from tunneld\n", "", 0},
      {"details cut, one SA",
       [&] { ipsec_.cutDetails = true; },
       {"-i", "-ipsec-id", "5"},
       "IPsec SA id: 5 (0x5)\nmalformed reply from tunneld\n",
       "",
       0},
      {"closed", [&] { ike_.hangUp = true; }, {"-i"}, "tunneld command bridge read/write error\n", "", 23},
  };
  for (const Case& c : cases) {
    for (SaModuleDouble* m : {&ike_, &ipsec_}) {
      std::lock_guard<std::mutex> g(m->lock);
      m->refuseList = m->emptyDetails = m->cutDetails = m->hangUp = false;
    }
    c.arrange();
    const auto start = std::chrono::steady_clock::now();
    const Outcome r = run(c.words);
    // The command's own limit is 10 s of repeats; a sanitized start on a loaded machine takes seconds more.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << c.name << ": " << r.out;
    if (c.out.ends_with("\n")) {
      EXPECT_EQ(r.out, c.out) << c.name;
    }
    EXPECT_EQ(r.err, c.err) << c.name;
  }
}

}  // namespace
