// The SA tables, control requests and printers against a stand-in for the daemon's IKE and IPsec SA modules on the
// scripted bridge server, over the replies of a live tunnel's host (hex fixtures): the tree, orphans, rules, rows
// that vanish, the bounded repeat, cut replies, the single requests and the list and keyed forms.
#include "console_capture.h"
#include "sa_daemon_double.h"
#include "sa_reply_builders.h"
#include "scripted_server.h"

#include <monitor/mon_lang.h>
#include <monitor/sa_control.h>
#include <monitor/sa_printers.h>
#include <monitor/sa_tables.h>

#include <bridge/command_stream.h>
#include <uilogic/sessions_pool.h>
#include <vt_test/tree.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using monitor_test::hex_fixture;
using monitor_test::SaModuleDouble;
using monitor_test::SaRequestLog;

// The directory and the name are joined as they are, so SA_FIXTURES_DIR has to end with a
// separator.
std::string fixture(const char* name) { return hex_fixture(std::string(SA_FIXTURES_DIR) + name); }

// Takes the key from the recorded list reply, so the tests need no id written out by hand. A reply
// that adds nothing gives 0, and removed ids are read but ignored.
uint64_t firstIkeId(const std::string& list) {
  std::vector<uint64_t> added, removed;
  CommandStreamIn in(list);
  readIkeSaListReply(in, added, removed);
  return added.empty() ? 0 : added[0];
}

// The same for bundles, whose keys are 32 bits wide where those of IKE SAs have 64.
uint32_t firstBundleId(const std::string& list) {
  std::vector<uint32_t> added, removed;
  CommandStreamIn in(list);
  readIPsecSaListReply(in, added, removed);
  return added.empty() ? 0 : added[0];
}

// Copies the first bytes of the value as they lie in memory, so on a little-endian host 42 over 8
// bytes becomes 2a00000000000000. `bytes` must not be above 8, the size of the value.
std::string hexOf(uint64_t v, size_t bytes) {
  std::string raw(reinterpret_cast<const char*>(&v), bytes);
  return wire::to_hex(std::string_view(raw));
}

// Each test talks to two module doubles through a running scripted server and a monitor session.
// The doubles know exactly one IKE SA and one bundle, taken from the recorded replies, and write
// the requests they get to a shared log.
class SaTables : public ::testing::Test {
protected:
  void SetUp() override {
    mon_set_lang(kMonLangEnglish);
    // The doubles are registered before the server starts, so they are in place when the first
    // request arrives.
    AddCommandListener(&ike_);
    AddCommandListener(&ipsec_);
    server_.start();
    session_ = SessionsPool::GetSession(SessionMonitor);
    ASSERT_NE(session_, nullptr);
    ikeId_ = firstIkeId(fixture("a_ike_list.hex"));
    bundleId_ = firstBundleId(fixture("a_ipsec_list.hex"));
    ike_.add(ikeId_, fixture("a_ike_details.hex"));
    ipsec_.add(bundleId_, fixture("a_ipsec_details.hex"));
  }
  // Undoes the setup in reverse: the session and the server end first, so no request can be under
  // way to a double when it is unregistered.
  void TearDown() override {
    SessionsPool::CloseSession(SessionMonitor);
    server_.stop();
    DelCommandListener(&ipsec_);
    DelCommandListener(&ike_);
  }

  // Must stay above the two doubles, which are constructed with it: members are built in the order
  // of declaration and destroyed in reverse.
  SaRequestLog log_;
  SaModuleDouble ike_{true, log_}, ipsec_{false, log_};
  uilogic_test::ScriptedServer server_;
  BridgeSession* session_ = nullptr;
  uint64_t ikeId_ = 0;
  uint32_t bundleId_ = 0;
};

// An upper bound for fills that should succeed, not a waiting time. The test of endless repeats
// uses a much shorter one.
constexpr auto kLimit = std::chrono::seconds(10);

// The IKE table is filled first, so the owner is already there when the bundle arrives. Each log
// entry reads as module, command and payload in hex: module 2 gets the IKE requests and 3 the
// IPsec ones, and each fill sends a list request and then one details request per SA.
TEST_F(SaTables, BundlesHangUnderTheirIkeSaInTheTree) {
  StatesEnumerator states;
  ASSERT_TRUE(states.ikeTable().fill(session_, kLimit));
  ASSERT_TRUE(states.ipsecTable().fill(session_, kLimit));
  const std::vector<IkeSaNode*> ikes = states.ikeTable().nodes();
  const std::vector<IpsecSaNode*> bundles = states.ipsecTable().nodes();
  ASSERT_EQ(ikes.size(), 1u);
  ASSERT_EQ(bundles.size(), 1u);
  // The link must hold in both directions, from the bundle to its owner and from the owner to its
  // list of bundles.
  EXPECT_EQ(bundles[0]->owner, ikes[0]);
  EXPECT_EQ(ikes[0]->bundles, bundles);
  EXPECT_TRUE(states.orphans().empty());
  EXPECT_EQ(ikes[0]->row->revision, 1u);
  // This field of the bundle's row names the IKE SA it belongs to, and the tree is built from it.
  EXPECT_EQ(bundles[0]->row->ike_saref, ikeId_);
  // The list requests carry nothing; the details requests the key and a revision of 0.
  EXPECT_EQ(log_.taken(), (std::vector<std::string>{"2 11 ", "2 13 " + hexOf(ikeId_, 8) + "00000000", "3 14 ",
                                                    "3 16 " + hexOf(bundleId_, 4) + "00000000"}));
  EXPECT_EQ(states.ikeTable().rowCount(), 1u);
  EXPECT_EQ(states.ipsecTable().visibleCount(), 1u);
}

// Only the IPsec table is filled, so the owner named by the bundle is not in the tree. Such a
// bundle still counts, or nothing could be listed or deleted for it.
TEST_F(SaTables, ABundleWithoutItsIkeSaIsAnOrphan) {
  StatesEnumerator states;
  ASSERT_TRUE(states.ipsecTable().fill(session_, kLimit));
  ASSERT_EQ(states.orphans().size(), 1u);
  EXPECT_EQ(states.orphans()[0]->owner, nullptr);
  EXPECT_TRUE(mon_bundle_counts(*states.orphans()[0]));
}

TEST_F(SaTables, RulesDecideWhatCounts) {
  // `bundleVisible` is the answer of the bundle's own rules, while `bundleCounts` also needs a
  // visible owner. In the second case the bundle passes its rules but does not count, because its
  // IKE SA is hidden. The last case shows that "contain" with an empty etalon matches.
  struct Case {
    std::vector<std::string> ikeWords, ipsecWords;
    bool ikeVisible, bundleVisible, bundleCounts;
  };
  const Case cases[] = {
      {{}, {}, true, true, true},
      {{"spi", "contain", "ZZZ"}, {}, false, true, false},
      {{"spi", "contain", "ZZZ", "or", "state", "iequal", "active"}, {}, true, true, true},
      {{}, {"esp_proto", "iequal", "ah"}, true, false, false},
      {{}, {"filter", "contain", "", "and", "esp_proto", "not_iequal", "ah"}, true, true, true},
  };
  for (const Case& c : cases) {
    StatesEnumerator states;
    MON::IKE::ValidatorChain ikeRules;
    MON::IPsec::ValidatorChain ipsecRules;
    ASSERT_TRUE(MON::parseValidatorChain<MON::IKE::Validators>(c.ikeWords, ikeRules));
    ASSERT_TRUE(MON::parseValidatorChain<MON::IPsec::Validators>(c.ipsecWords, ipsecRules));
    // A chain owns its rules through unique pointers, so it can only be moved into the table. It
    // goes in before the fill, so the rules are there when the rows arrive.
    states.ikeTable().setRules(std::move(ikeRules));
    states.ipsecTable().setRules(std::move(ipsecRules));
    ASSERT_TRUE(states.ikeTable().fill(session_, kLimit));
    ASSERT_TRUE(states.ipsecTable().fill(session_, kLimit));
    // A hidden row keeps its node. Rules change the `visible` mark and the visible count, not the
    // list of nodes, so `at(0)` works in every case.
    const IpsecSaNode& bundle = *states.ipsecTable().nodes().at(0);
    EXPECT_EQ(states.ikeTable().visibleCount(), c.ikeVisible ? 1u : 0u) << c.ikeWords.size();
    EXPECT_EQ(bundle.row->visible != 0, c.bundleVisible) << c.ipsecWords.size();
    EXPECT_EQ(mon_bundle_counts(bundle), c.bundleCounts);
  }
}

// The SA is in the list reply but its details are refused, as when it ends between the two
// requests. That is no error: the fill succeeds without a row, and the bundle filled afterwards
// finds no owner and becomes an orphan.
TEST_F(SaTables, AnSaThatVanishedBeforeItsDetailsNeverReachesTheTree) {
  ike_.refuseDetails = true;
  StatesEnumerator states;
  ASSERT_TRUE(states.ikeTable().fill(session_, kLimit));
  EXPECT_EQ(states.ikeTable().rowCount(), 0u);
  EXPECT_TRUE(states.ikeTable().nodes().empty());
  ASSERT_TRUE(states.ipsecTable().fill(session_, kLimit));
  EXPECT_EQ(states.orphans().size(), 1u);
}

// Two conditions that would make the fill repeat without end: a refused list, and details that are
// answered but empty. Unlike refused details, which drop the SA, both are tried again until the
// limit and then give false.
TEST_F(SaTables, RequestsRefusedOrAnsweredEmptyForEverEndAtTheLimit) {
  for (const bool refuseList : {true, false}) {
    ike_.refuseList = refuseList;
    ike_.emptyDetails = !refuseList;
    StatesEnumerator states;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(states.ikeTable().fill(session_, std::chrono::milliseconds(800)));
    // Well above the 800 ms limit, to leave room for a last request and a slow machine, yet far
    // below an endless loop.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_TRUE(states.ikeTable().nodes().empty());
  }
}

// The error is thrown as a plain `const char*`, so a handler for `std::exception` would not catch
// it. The fill must let it through and not take a cut reply for an empty one.
TEST_F(SaTables, ACutDetailsReplyReachesTheCaller) {
  ipsec_.cutDetails = true;
  StatesEnumerator states;
  EXPECT_THROW((void)states.ipsecTable().fill(session_, kLimit), const char*);
}

// The log is compared as a whole, so the calls must stay in this order. IKE requests carry an
// 8-byte key and bundle requests a 4-byte one.
TEST_F(SaTables, SingleRequestsCarryTheRowKey) {
  CmdLineIkeSaData ike(ikeId_);
  CmdLineIPsecSaData bundle(bundleId_);
  // The flag goes out inverted: true is sent as 00 and false as 01.
  deleteAllIkeSas(true);
  deleteAllIkeSas(false);
  EXPECT_TRUE(deleteIkeSa(ike));
  EXPECT_TRUE(rekeyIkeSa(ike));
  // The double has no SA 42, so the answer is false, but the request is still sent and has its own
  // entry in the log.
  EXPECT_FALSE(deleteIkeSa(CmdLineIkeSaData(42)));
  EXPECT_TRUE(deleteIpsecBundle(bundle));
  EXPECT_TRUE(rekeyIpsecBundle(bundle));
  EXPECT_TRUE(deleteIpsecBundleNoDP(bundle));
  const std::string ik = hexOf(ikeId_, 8), gk = hexOf(bundleId_, 4);
  EXPECT_EQ(log_.taken(), (std::vector<std::string>{"2 10 00", "2 10 01", "2 9 " + ik, "2 18 " + ik,
                                                    "2 9 2a00000000000000", "3 9 " + gk, "3 18 " + gk, "3 19 " + gk}));
}

// True means only that the request was answered. An empty answer also gives true and leaves the
// row as it was, so a caller has to look at the revision, which stays 0, to see whether details
// came. A refused key gives false.
TEST_F(SaTables, DetailsFetchFillsTheRowOrLeavesIt) {
  CmdLineIkeSaData ike(ikeId_);
  ike_.emptyDetails = true;
  EXPECT_TRUE(fetchIkeSaDetails(ike));
  EXPECT_EQ(ike.revision, 0u);
  ike_.emptyDetails = false;
  EXPECT_TRUE(fetchIkeSaDetails(ike));
  EXPECT_EQ(ike.revision, 1u);
  CmdLineIkeSaData unknown(7);
  EXPECT_FALSE(fetchIkeSaDetails(unknown));
  CmdLineIPsecSaData bundle(bundleId_);
  EXPECT_TRUE(fetchIpsecBundleDetails(bundle));
  EXPECT_EQ(bundle.revision, 1u);
  const std::vector<std::string> lines = log_.taken();
  // Two fetches of the known IKE SA, one of the unknown and one of the bundle. The bundle's
  // request is therefore the last entry, index 3.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "2 13 " + hexOf(ikeId_, 8) + "00000000");
  EXPECT_EQ(lines[3], "3 16 " + hexOf(bundleId_, 4) + "00000000");
}

// The walks over the nodes must pass over hidden rows, since a delete that ignored the rules would
// hit SAs the user had filtered out.
TEST_F(SaTables, TheTreeFormsActOnlyOnRowsThatCount) {
  MON::IKE::ValidatorChain hideAll;
  ASSERT_TRUE(
      MON::parseValidatorChain<MON::IKE::Validators>(std::vector<std::string>{"spi", "contain", "ZZZ"}, hideAll));
  StatesEnumerator states;
  states.ikeTable().setRules(std::move(hideAll));
  ASSERT_TRUE(states.ikeTable().fill(session_, kLimit));
  ASSERT_TRUE(states.ipsecTable().fill(session_, kLimit));
  const size_t before = log_.taken().size();
  forEachIkeSaNode(states.ikeTable(), deleteIkeSaNode, nullptr);
  forEachIpsecSaNode(states.ipsecTable(), deleteIpsecSaNode, nullptr);
  EXPECT_EQ(log_.taken().size(), before);  // the IKE SA is hidden, so its bundle does not count either

  // A second tree without IKE rows: here the bundle is an orphan, so it counts and the rekey
  // request is really sent.
  StatesEnumerator orphans;
  ASSERT_TRUE(orphans.ipsecTable().fill(session_, kLimit));
  forEachIpsecSaNode(orphans.ipsecTable(), rekeyIpsecSaNode, nullptr);
  EXPECT_EQ(log_.taken().back(), "3 18 " + hexOf(bundleId_, 4));
  // A table that was never filled has no nodes, and the walk simply has to return.
  StatesEnumerator empty;
  forEachIkeSaNode(empty.ikeTable(), deleteIkeSaNode, nullptr);
}

// ---- printers ----

// Records what the printers hand a view.
class RecordingView final : public ConsoleXfmtView {
public:
  // The four structure calls are recorded as single characters, which lets the tree test pick them
  // out by length.
  void beginItem() override { calls.push_back("{"); }
  void endItem() override { calls.push_back("}"); }
  void beginList() override { calls.push_back("["); }
  void endList() override { calls.push_back("]"); }
  void key(const char* name) override { calls.push_back(std::string("key ") + name); }
  void cell(const char* title, uint32_t width) override {
    calls.push_back(std::string("cell ") + title + " " + std::to_string(width));
  }
  // Items without a key pass null, which must not reach a `std::string`, so a dash stands for it.
  void field(const char* key, const char* title, std::string_view value) override {
    calls.push_back(std::string(key ? key : "-") + "|" + title + "|" + std::string(value));
  }
  std::vector<std::string> calls;
};

// Fills one row of each kind from the recorded details replies, so the printers can be tested
// without server or session. The language is reset on both sides because some tests switch it.
class SaPrinters : public ::testing::Test {
protected:
  void SetUp() override {
    mon_set_lang(kMonLangEnglish);
    // The replies are kept in named strings that live until both streams have been read.
    const std::string ikeReply = fixture("a_ike_details.hex"), bundleReply = fixture("a_ipsec_details.hex");
    CommandStreamIn ikeIn(ikeReply);
    ike.read(ikeIn);
    CommandStreamIn bundleIn(bundleReply);
    bundle.read(bundleIn);
  }
  void TearDown() override { mon_set_lang(kMonLangEnglish); }
  CmdLineIkeSaData ike{1};
  CmdLineIPsecSaData bundle{1};
};

// The recorded reply of an initiator's SA after IKE_SA_INIT and IKE_AUTH, one request sent twice: every counter
// under its own label, as the daemon lays them out.
TEST_F(SaPrinters, TheDaemonsCountersUnderTheirLabels) {
  EXPECT_EQ(ike.msgsSentRecv, "4 / 2");
  EXPECT_EQ(ike.msgfragsSentRecv, "0 / 0");
  EXPECT_EQ(ike.exchsInitResp, "2 / 0");
  EXPECT_EQ(ike.exchsInitRespFailed, "0 / 0");
  EXPECT_EQ(ike.ipsecsInitResp, "0 / 0");
  EXPECT_EQ(ike.msgsRetrans, "2");
  EXPECT_EQ(ike.addrUpdated, "0");
}

// The indent is two blanks per level and stops at ten from level 5 on. Starting at 2 the three
// levels have 4, 6 and 8 blanks, and starting at 7 all three have 10.
TEST_F(SaPrinters, TheListFormIndentsByDepthAndLeavesOutEmptyLines) {
  for (const uint32_t start : {0u, 2u, 7u}) {
    uint32_t depth = start;
    const std::string out = mon_test::captureStdout([&] {
      mon_print_ike_sa_list(depth, ike);
      mon_print_bundle_list(depth, bundle);
    });
    // The depth is handed over by reference and raised for nested lines, so each printer has to
    // bring it back to where it began.
    EXPECT_EQ(depth, start);
    const std::string d0(start < 5 ? 2 * start : 10, ' ');
    const std::string d1(start + 1 < 5 ? 2 * (start + 1) : 10, ' ');
    const std::string d2(start + 2 < 5 ? 2 * (start + 2) : 10, ' ');
    // Searching backwards from position 0 can only match at the very start, so this checks that
    // the heading is the first line.
    EXPECT_EQ(out.rfind(d0 + ike.type + ":\t" + ike.role_mode_str + "\n", 0), 0u) << out;
    // Headings such as "Net:" are printed although they have no value. Only ordinary lines are
    // left out when empty, as the check after this loop shows.
    for (const std::string& line :
         {d1 + "IKE SPI:\t" + ike.spi + "\n", d0 + "Net:\t\n", d0 + "Vuzaro:\t\n", d0 + "Other:\t\n",
          d0 + "IPsec bundle:\t" + mon_bundle_transform_text(bundle) + "\n",
          d0 + "ESP:\t(#" + std::to_string(bundle.esp->proto_id) + ")\n",
          d1 + "SPI in/out:\t" + bundle.esp->spi_in + " / " + bundle.esp->spi_out + "\n", d1 + "Statistics:\t\n",
          d2 + "Decrypt errors (packets):\t0\n"})
      EXPECT_NE(out.find(line), std::string::npos) << line << out;
    EXPECT_EQ(out.find("Remote EAP ID"), std::string::npos);  // empty in the fixture
  }
  mon_set_lang(kMonLangRussian);
  uint32_t depth = 0;
  const std::string rus = mon_test::captureStdout([&] { mon_print_ike_sa_list(depth, ike); });
  EXPECT_NE(rus.find("Сетевые:\t\n"), std::string::npos);
  EXPECT_NE(rus.find("  IKE SPI:\t"), std::string::npos);
}

// Unlike the list form, this one hands over empty fields as well, such as the remote EAP ID, so
// the keys do not depend on the data.
TEST_F(SaPrinters, TheKeyedFormHandsEveryFieldAndNoHeadings) {
  RecordingView view;
  mon_print_ike_sa_fields(view, ike);
  ASSERT_EQ(view.calls.size(), 39u);  // the header and 38 fields
  EXPECT_EQ(view.calls[0], "-|" + ike.type + "|" + ike.role_mode_str);
  EXPECT_EQ(view.calls[1], "state|IKE SA State|" + ike.state);
  EXPECT_EQ(view.calls[4], "eapid_remote|Remote EAP ID|");
  EXPECT_EQ(view.calls.back(), "log_level|Log level|" + ike.log_level_str);

  // With empty items shown, the headings without a value come too: 43 calls instead of 39, so four
  // headings, with "Net" at index 11.
  RecordingView withEmpty;
  withEmpty.setShowEmpty(true);
  mon_print_ike_sa_fields(withEmpty, ike);
  EXPECT_EQ(withEmpty.calls.size(), 43u);
  EXPECT_EQ(withEmpty.calls[11], "-|Net|");

  RecordingView b;
  mon_print_bundle_fields(b, bundle);
  EXPECT_EQ(b.calls[0], "-|IPsec bundle|" + mon_bundle_transform_text(bundle));
  EXPECT_EQ(b.calls[2], "filter_rule|Rule|" + mon_bundle_rule_text(bundle));
  // The ESP heading carries a value, the protocol number, so it is handed over even when empty
  // items are not asked for.
  EXPECT_EQ(b.calls[12], "-|ESP|(#" + std::to_string(bundle.esp->proto_id) + ")");
  EXPECT_EQ(b.calls[13], "spi_in_out|SPI in/out|" + mon_spi_pair_text(*bundle.esp));
}

// The nodes are linked by hand in both directions, as a fill would do it. The bundle needs its
// owner pointer because whether it counts depends on the owner's row too.
TEST_F(SaPrinters, TheKeyedTreeNestsTheBundlesThatCount) {
  IkeSaNode ikeNode{&ike, {}};
  IpsecSaNode bundleNode{&bundle, &ikeNode};
  ikeNode.bundles.push_back(&bundleNode);
  // Keeps only brackets and keys, so the nesting can be compared as one short string. A recorded
  // field is never a single character, as it holds at least two bars.
  const auto items = [&](bool onlyWithChildren) {
    RecordingView view;
    mon_print_ike_tree_fields(view, {&ikeNode}, onlyWithChildren);
    std::string shape;
    for (const std::string& c : view.calls)
      if (c.size() == 1 || c.rfind("key ", 0) == 0) shape += c + " ";
    return shape;
  };
  EXPECT_EQ(items(true), "{ key IPsec states [ { } ] } ");
  // The hidden bundle stays in the node's list but no longer counts. The IKE SA is then printed
  // with an empty list, or not at all when only those with children are wanted.
  bundle.visible = 0;
  EXPECT_EQ(items(false), "{ key IPsec states [ ] } ");
  EXPECT_EQ(items(true), "");
  ike.visible = 0;
  EXPECT_EQ(items(false), "");
}

// Starts from a nearly blank row to show what each text gives for unset values: no transform
// names, "?" for the local side and nothing for the configured address.
TEST_F(SaPrinters, ValueTexts) {
  CmdLineIPsecSaData b(3);
  b.mode_str = "Transport";
  b.role_str = "Responder";
  EXPECT_EQ(mon_bundle_transform_text(b), "(Transport) Responder");
  EXPECT_EQ(mon_bundle_local_text(b), "?");
  EXPECT_EQ(mon_bundle_ike_cfg_text(b), "");
  // The address is read with its highest byte first: C0, A8, 00, 01 gives 192.168.0.1. A value of
  // 0 counts as not set.
  b.ike_cfg_client = 0xC0A80001;
  EXPECT_EQ(mon_bundle_ike_cfg_text(b), "192.168.0.1");
  b.esp = std::make_unique<CmdLineEspSaData>(1);
  b.ipcomp = std::make_unique<CmdLineIPcompSaData>(2);
  b.mode_str = "Tunnel";
  b.role_str = "Initiator";
  // This flag alone adds " / TFC on" to the end of the transform text.
  b.endpoints.encap_flags = 0x2000;
  EXPECT_EQ(mon_bundle_transform_text(b), "ESP + IPcomp(Tunnel) Initiator / TFC on");
  CmdLineEspSaData& esp = *b.esp;
  esp.replay_window = 64;
  struct Case {
    uint32_t flags;
    const char* english;
    const char* russian;
  };
  // Bits 28 and 29 of the flags decide the text. Bit 28 alone is on, bit 29 alone is on with ESN,
  // and both together are off but still name the window. With neither bit set the window is not
  // shown, although it is 64 here too.
  for (const Case& c : {Case{0, "Off", "Нет"}, Case{3u << 28, "Off, window size: 64", "Нет, размер окна: 64"},
                        Case{1u << 28, "On, window size: 64", "Включено, размер окна: 64"},
                        Case{1u << 29, "On (ESN), window size: 64", "Включено (ESN), размер окна: 64"}}) {
    esp.sa_flags = c.flags;
    mon_set_lang(kMonLangEnglish);
    EXPECT_EQ(mon_replay_text(esp), c.english);
    mon_set_lang(kMonLangRussian);
    EXPECT_EQ(mon_replay_text(esp), c.russian);
  }
  // A path MTU of 0 means there is no value, and the empty text lets the list form leave the line
  // out.
  EXPECT_EQ(mon_pmtu_text(esp), "");
  esp.out_stats.pmtu = 1400;
  EXPECT_EQ(mon_pmtu_text(esp), "1400");
}

// A tab follows every value, the last one too, and no line end is printed. An empty value is
// dropped along with its tab, so the columns after it move left.
TEST_F(SaPrinters, TheLineFormLeavesOutEmptyValues) {
  ike.id_remote.clear();
  const std::string out = mon_test::captureStdout([&] { mon_print_ike_sa_line(ike); });
  EXPECT_EQ(out, ike.spi + "\t" + ike.peer_ip_str + "\t" + ike.auth_summary + "\t");
  const std::string line = mon_test::captureStdout([&] { mon_print_bundle_line(bundle); });
  EXPECT_EQ(line, bundle.idstr + "\t" + mon_bundle_transform_text(bundle) + "\t" + mon_bundle_selector_text(bundle) +
                      "\t" + mon_bundle_rule_text(bundle) + "\t");
}

}  // namespace
