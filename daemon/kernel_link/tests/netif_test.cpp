// The network-interface table over a scripted interface list: adoption rules, engine loads and their messages,
// lookups, bridge module 12, and the XML dump as Python's parser reads it.
#include <arpa/inet.h>
#include <bridge/command_stream.h>
#include <engine_double.h>
#include <gtest/gtest.h>
#include <kernel_link/netif.h>
#include <sys/stat.h>
#include <textutil/textutil.h>
#include <vt_test/depth.h>
#include <vt_test/python.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include <wire/hex.h>

namespace kernel_link {
namespace {

// One interface as the system lists it: addresses in network byte order, broadcasts of a /24.
NetInterfaceInfo iface(const std::string& name, uint32_t index, std::vector<uint32_t> host_addresses) {
  NetInterfaceInfo info;
  info.name = name;
  // Just the last digit of the index goes in, which keeps the text in the form of a MAC address
  // for larger indexes; index 12 and index 2 therefore get the same one.
  info.hwAddress = "02:00:00:00:00:0" + std::to_string(index % 10);
  info.description = name + " (veth)";
  info.ifIndex = index;
  info.mtu = 1500;
  for (uint32_t a : host_addresses) {
    info.address.push_back(htonl(a));
    // The low byte is filled before the swap, while the address is in host order: 0x0A000001
    // becomes 0x0A0000FF, which is 10.0.0.255. Filled after htonl on a little-endian machine it
    // would change the first octet instead.
    info.broadcast.push_back(htonl(a | 0xFF));
  }
  return info;
}

// What the observer was handed. In these tests id 685 reports changed settings, 686 a failed load,
// 687 a successful load and 5 a failed collection.
struct Message {
  uint16_t id;
  std::string text;
};

// Runs a table whose sources are lambdas over the fixture's own members. A test edits system,
// collect_error or load_ok, calls netif_refresh, and then reads the outcome in loads, messages,
// ip_changes and broadcasts.
class NetifTable : public ::testing::Test {
protected:
  void SetUp() override {
    NetifSources sources;
    sources.collect = [this](std::vector<NetInterfaceInfo>& out, NetInterfaceInfoError* error) {
      // The members are read at the time of the call, so a test can change them between two
      // refreshes. A nonzero error makes the collection fail before it has put anything in the
      // list.
      if (collect_error.error != 0) {
        *error = collect_error;
        return false;
      }
      out.insert(out.end(), system.begin(), system.end());
      return true;
    };
    sources.load = [this](const std::vector<NiidInterface>& list) {
      // The list is recorded before the answer is given, so loads counts failed attempts as well
      // as successful ones.
      loads.push_back(list);
      return load_ok;
    };
    sources.observer = [this](uint16_t id, const std::string& text) { messages.push_back({id, text}); };
    table = std::make_unique<RNetworkInterfacesManager>(std::move(sources), false);
    table->set_bindings(
        {[this] { ++ip_changes; }, [this](const std::vector<uint32_t>& b) { broadcasts.push_back(b); }});
  }
  // Message ids since the last call.
  std::vector<uint16_t> take_ids() {
    std::vector<uint16_t> ids;
    for (const Message& m : messages) ids.push_back(m.id);
    // This drops the texts along with the ids, so a test that needs a text has to read messages
    // before it calls take_ids.
    messages.clear();
    return ids;
  }
  std::vector<uint32_t> local_addresses() {
    std::vector<uint32_t> list;
    table->netif_copy_addresses(list);
    return list;
  }
  std::string xml() {
    std::string text;
    table->netif_write_xml(text);
    return text;
  }

  std::vector<NetInterfaceInfo> system;
  NetInterfaceInfoError collect_error{0, 0};
  bool load_ok = true;
  std::vector<std::vector<NiidInterface>> loads;
  std::vector<Message> messages;
  int ip_changes = 0;
  std::vector<std::vector<uint32_t>> broadcasts;
  // Declared last and so destroyed first: the table holds lambdas that write to the members above,
  // and these must still exist while it goes away.
  std::unique_ptr<RNetworkInterfacesManager> table;
};

TEST_F(NetifTable, AChangeIsAdoptedLoadedAndAnnouncedOnce) {
  system = {iface("eth0", 2, {0x0A000001, 0x0A000002}), iface("wlan0", 3, {0xC0A80105})};
  table->netif_refresh();
  EXPECT_EQ(take_ids(), (std::vector<uint16_t>{685, 687}));
  ASSERT_EQ(loads.size(), 1u);
  ASSERT_EQ(loads[0].size(), 2u);
  EXPECT_EQ(loads[0][0].name, "eth0");
  EXPECT_EQ(loads[0][0].addresses, (std::vector<uint32_t>{0x0A000001, 0x0A000002})) << "host order";
  EXPECT_EQ(loads[0][1].name, "wlan0");
  EXPECT_EQ(ip_changes, 1);
  ASSERT_EQ(broadcasts.size(), 1u);
  EXPECT_EQ(broadcasts[0], (std::vector<uint32_t>{0x0A0000FF, 0x0A0000FF, 0xC0A801FF}));
  EXPECT_EQ(local_addresses(), (std::vector<uint32_t>{0x0A000001, 0x0A000002, 0xC0A80105}));
  EXPECT_EQ(table->netif_first_address(), 0x0A000001u);

  // The same list, and changes of what is not compared, change nothing and write nothing.
  table->netif_refresh();
  system[0].hwAddress = "other";
  system[0].description = "other";
  system[1].metric = 7;
  table->netif_refresh();
  EXPECT_TRUE(take_ids().empty());
  EXPECT_EQ(loads.size(), 1u);
  EXPECT_EQ(ip_changes, 1);

  // What is compared: order, index, name, MTU, addresses, broadcasts. Each is a change of its own.
  const std::vector<std::function<void()>> changes = {
      [&] { std::swap(system[0], system[1]); },
      [&] { system[0].ifIndex = 9; },
      [&] { system[0].name = "eth9"; },
      [&] { system[0].mtu = 1400; },
      [&] { system[1].address.push_back(htonl(1)); },
      [&] { system[1].broadcast[0] = htonl(5); },
  };
  // The changes pile up, since system is not reset between them; after the swap system[0] is
  // wlan0. One load came from the first adoption, so change i brings the total to 2 + i. The
  // address-change binding runs for an MTU or name change too.
  for (size_t i = 0; i < changes.size(); ++i) {
    changes[i]();
    table->netif_refresh();
    EXPECT_EQ(loads.size(), 2 + i) << "change " << i;
    EXPECT_EQ(ip_changes, int(2 + i)) << "change " << i;
  }
}

TEST_F(NetifTable, LoadMessagesListTheLoadedInterfaces) {
  system = {iface("eth0", 2, {0x0A000001, 0x0A000002}), iface("", 3, {}), iface("tap0", 4, {})};
  table->netif_refresh();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].text, "SYSTEM\tNetwork interfaces settings changed");
  EXPECT_EQ(messages[1].id, 687);
  // The backslash before each line feed keeps the list one record of the log; the event log shows the tab escaped.
  EXPECT_EQ(messages[1].text,
            "SYSTEM\tInformation about network interfaces successfully loaded to driver \\\n\\x09 [eth0]: 10.0.0.1, "
            "10.0.0.2\\\n\\x09 [???]: none\\\n\\x09 [tap0]: none");
  NetInterfaceInfo host;
  host.name = "x";
  host.address = {0x01020304, 0xFFFFFFFF};
  // list_text takes host-order addresses, so 0x01020304 prints as 1.2.3.4. Its tabs are still raw
  // here, which means that the \x09 in the message above is put in after the list is built.
  EXPECT_EQ(RNetworkInterfacesManager::list_text({host}), "\\\n\t [x]: 1.2.3.4, 255.255.255.255");
}

TEST_F(NetifTable, AFailedLoadIsRetriedEveryRefreshUntilItSucceeds) {
  system = {iface("eth0", 2, {0x0A000001})};
  load_ok = false;
  table->netif_refresh();
  table->netif_refresh();
  table->netif_refresh();
  // The change is announced once, with the first attempt; the two later refreshes find the same
  // list still not loaded and report just the failed load.
  EXPECT_EQ(take_ids(), (std::vector<uint16_t>{685, 686, 686, 686}));
  EXPECT_EQ(messages.size(), 0u);
  EXPECT_EQ(loads.size(), 3u);
  EXPECT_EQ(ip_changes, 1) << "a reload is no change";
  load_ok = true;
  table->netif_refresh();
  // This second refresh after the success must be silent: three failed loads and one good one make
  // four, and a fifth would mean that the table still thinks it has something to retry.
  table->netif_refresh();
  EXPECT_EQ(take_ids(), (std::vector<uint16_t>{687}));
  EXPECT_EQ(loads.size(), 4u);
}

TEST_F(NetifTable, FailedLoadMessageText) {
  system = {iface("eth0", 2, {0x0A000001})};
  load_ok = false;
  table->netif_refresh();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].text,
            "SYSTEM\tFailed to load information about network interfaces to driver \\\n\\x09 [eth0]: 10.0.0.1");
}

TEST_F(NetifTable, LosingEveryAddressIsAdoptedOnlyAtTheEighthRefreshInARow) {
  system = {iface("eth0", 2, {0x0A000001}), iface("eth1", 3, {0x0A000101})};
  table->netif_refresh();
  take_ids();
  const std::vector<NetInterfaceInfo> with = system;
  // The interfaces themselves stay, with the same names and indexes, and lose just their addresses
  // and broadcasts. That is the case the delay is for, as opposed to a list that is merely
  // different.
  const std::vector<NetInterfaceInfo> without = {iface("eth0", 2, {}), iface("eth1", 3, {})};

  // Seven refreshes without an address, then the addresses are back: the count starts again.
  system = without;
  for (int i = 0; i < 7; ++i) table->netif_refresh();
  system = with;
  // The list equals the adopted table again, so there is nothing to load or announce; the one
  // effect wanted here is that the count of refreshes without an address goes back to zero.
  table->netif_refresh();
  system = without;
  // Had the count gone on from the seven refreshes before, the loss would be adopted at the first
  // pass of this loop instead of the eighth.
  for (int i = 1; i <= 8; ++i) {
    table->netif_refresh();
    if (i < 8) {
      // On the first pass this also covers the seven refreshes before the loop and the one that
      // brought the addresses back, since their messages have not been taken yet.
      EXPECT_TRUE(take_ids().empty()) << "refresh " << i;
      // The table and the local addresses stay as adopted, so IKE keeps its list.
      EXPECT_EQ(local_addresses(), (std::vector<uint32_t>{0x0A000001, 0x0A000101})) << "refresh " << i;
      EXPECT_NE(xml().find("10.0.0.1"), std::string::npos);
    }
  }
  EXPECT_EQ(take_ids(), (std::vector<uint16_t>{685, 687}));
  EXPECT_TRUE(local_addresses().empty());
  // Zero stands for no address at all, so a caller has to test for it before using the result.
  EXPECT_EQ(table->netif_first_address(), 0u);
  ASSERT_EQ(loads.size(), 2u);
  EXPECT_TRUE(loads[1][0].addresses.empty());
  EXPECT_EQ(ip_changes, 2);

  // One interface without an address among others with addresses is an ordinary change.
  system = {iface("eth0", 2, {0x0A000001}), iface("eth1", 3, {})};
  // One address is left in the list, so the change is adopted at this first refresh without the
  // wait of eight.
  table->netif_refresh();
  EXPECT_EQ(take_ids(), (std::vector<uint16_t>{685, 687}));
  EXPECT_EQ(local_addresses(), (std::vector<uint32_t>{0x0A000001}));
}

TEST_F(NetifTable, ACollectionFailureIsLoggedAndChangesNothing) {
  system = {iface("eth0", 2, {0x0A000001})};
  table->netif_refresh();
  messages.clear();
  // The first number is the line and the second the error code, as the logged text shows. The code
  // must be nonzero for the scripted collector to fail.
  collect_error = {2, 12};
  table->netif_refresh();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].id, 5);
  EXPECT_EQ(messages[0].text, "TODO\tCollectNetInterfaceInfo failed, error: 12, line: 2");
  EXPECT_EQ(local_addresses(), (std::vector<uint32_t>{0x0A000001}));
  // The failed collection must not reach the loader with an empty or partial list, so the load of
  // the first refresh remains the sole one.
  EXPECT_EQ(loads.size(), 1u);
}

TEST_F(NetifTable, AnEmptySystemIsLoadedOnceAtStart) {
  table->netif_refresh();
  table->netif_refresh();
  // An empty list equals the table's initial state, so no change is announced and no binding runs.
  // The engine still has to be told once, and the second refresh finds that done.
  EXPECT_EQ(take_ids(), (std::vector<uint16_t>{687}));
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_TRUE(loads[0].empty());
  EXPECT_EQ(ip_changes, 0);
}

TEST_F(NetifTable, Lookups) {
  system = {iface("eth0", 2, {0x0A000001}), iface("eth1", 5, {0x0A000002, 0x0A000001})};
  system[0].metric = 10;
  system[1].metric = 20;
  table->netif_refresh();
  struct Case {
    uint32_t address;
    bool found;
    const char* name;
    uint32_t index, metric;
  };
  const Case cases[] = {
      {0x0A000001, true, "eth0", 2, 10}, {0x0A000002, true, "eth1", 5, 20}, {0x0A000003, false, "", 0, 0}};
  for (const Case& c : cases) {
    // Marker values, to show that a successful lookup fills the three results and that a miss
    // leaves the caller's name as it was.
    std::string name = "unchanged";
    uint32_t index = 99, metric = 99;
    EXPECT_EQ(table->netif_find_by_address(c.address, name, index, metric), c.found) << c.address;
    if (!c.found) {
      EXPECT_EQ(name, "unchanged");
      continue;
    }
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(index, c.index);
    EXPECT_EQ(metric, c.metric);
  }
  std::string name;
  EXPECT_TRUE(table->netif_find_by_index(5, name));
  EXPECT_EQ(name, "eth1");
  EXPECT_FALSE(table->netif_find_by_index(3, name));

  std::vector<uint32_t> list = {7};
  table->netif_append_addresses(list);
  // The entry already in the list stays in front, and an address held by two interfaces is
  // appended twice.
  EXPECT_EQ(list, (std::vector<uint32_t>{7, 0x0A000001, 0x0A000002, 0x0A000001}));
  std::vector<std::string> seen;
  table->netif_for_each(
      [](const NetInterfaceInfo& info, void* arg) {
        static_cast<std::vector<std::string>*>(arg)->push_back(info.name);
        return true;
      },
      &seen);
  EXPECT_EQ(seen, (std::vector<std::string>{"eth0"})) << "the visitor stops the walk";
  table->netif_policy_hint(nullptr);
}

TEST_F(NetifTable, BridgeCommands) {
  std::string reply;
  ASSERT_TRUE(table->handleCommand(nullptr, 1000, "", reply));
  CommandStreamIn empty(reply);
  // Asked before the first refresh, the dump is still a complete document with an empty table, not
  // an empty reply.
  EXPECT_EQ(empty.readString(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<netif-table>\n</netif-table>\n");
  EXPECT_EQ(empty.remaining(), 0u);

  system = {iface("eth0", 2, {0x0A000001, 0xC0A80001}), iface("tap0", 7, {})};
  table->netif_refresh();
  // Both commands answer in one layout: a count, then for each interface three strings, two lists
  // of numbers and one more number. They differ in byte order and in what the last two fields
  // carry.
  for (uint32_t command : {0u, 1u}) {
    reply.clear();
    ASSERT_TRUE(table->handleCommand(nullptr, command, "", reply));
    CommandStreamIn in(reply);
    ASSERT_EQ(in.readU32(), 2u);
    for (const NetInterfaceInfo& info : system) {
      EXPECT_EQ(in.readString(), info.name);
      EXPECT_EQ(in.readString(), info.hwAddress);
      EXPECT_EQ(in.readString(), info.description);
      std::vector<uint32_t> addresses, listed_broadcasts;
      in.readList(addresses);
      in.readList(listed_broadcasts);
      const uint32_t attribute = in.readU32();
      std::vector<uint32_t> expected = info.address;  // command 0: network order, as collected
      if (command == 1)
        for (uint32_t& a : expected) a = ntohl(a);
      EXPECT_EQ(addresses, expected) << command;
      // Command 0 keeps the broadcast list and the last number in place but empty and zero, so a
      // reader can walk both replies in the same way.
      if (command == 0) {
        EXPECT_TRUE(listed_broadcasts.empty());
        EXPECT_EQ(attribute, 0u);
      } else {
        std::vector<uint32_t> host;
        for (uint32_t b : info.broadcast) host.push_back(ntohl(b));
        EXPECT_EQ(listed_broadcasts, host);
        EXPECT_EQ(attribute, 1500u);
      }
    }
    EXPECT_EQ(in.remaining(), 0u) << command;
  }
  reply.clear();
  ASSERT_TRUE(table->handleCommand(nullptr, 1000, "", reply));
  CommandStreamIn in(reply);
  EXPECT_EQ(in.readString(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<netif-table>\n"
            "<netif-info name=\"eth0\" address=\"10.0.0.1, 192.168.0.1\" broadcast=\"10.0.0.255, 192.168.0.255\" />\n"
            "<netif-info name=\"tap0\" address=\"\" broadcast=\"\" />\n</netif-table>\n");
  for (uint32_t command : {2u, 999u, 1001u}) EXPECT_FALSE(table->handleCommand(nullptr, command, "", reply));
}

// Python's parser reads the dump back; each name comes back as its UTF-8 bytes in hex, one per line.
std::string python_names(const std::string& document) {
  const std::string python = vt_test::python();
  // A text is returned instead of skipping, so on a machine without Python the callers'
  // comparisons fail and show the reason.
  if (python.empty()) return "no python";
  // mkdtemp writes the chosen name over the six X characters, so this has to be a writable array
  // and not a pointer to a literal.
  char dir[] = "/tmp/netif_xml_XXXXXX";
  if (!mkdtemp(dir)) return "no folder";
  const std::string file = std::string(dir) + "/dump.xml";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before Python opens it.
  std::ofstream(file, std::ios::binary) << document;
  // The script sits in single quotes for the shell, so it may contain only double quotes itself.
  // Hex keeps a name with a line feed on one line, and 2>&1 brings a parser's traceback into the
  // returned text.
  const std::string command = python +
                              " -c 'import sys, xml.etree.ElementTree as E\n"
                              "for n in E.parse(sys.argv[1]).getroot(): print(n.get(\"name\").encode().hex())' " +
                              file + " 2>&1";
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  std::filesystem::remove_all(dir);
  return out;
}

std::string hex(const std::string& s) { return wire::to_hex(s); }

TEST_F(NetifTable, XmlNamesAreEscapedSoPythonReadsThemBack) {
  struct Case {
    std::string name;
    std::string parsed;  // what a reader gets back
  };
  // A raw tab in an attribute would be read back as a space, so it has to be written as a
  // character reference. Bytes that cannot stand in the document become one question mark apiece:
  // three for the surrogate, two for the overlong form. 0x7F is a legal XML character and stays.
  const Case cases[] = {
      {"a\"<b", "a\"<b"},         {"x&y>'z", "x&y>'z"},     {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"tab\there", "tab\there"}, {"bad\xFF\xC3", "bad??"}, {std::string("c\x01trl\x7F", 6), "c?trl\x7F"},
      {"\xED\xA0\x80s", "???s"},  // a UTF-16 surrogate is no character
      {"\xC0\xAFo", "??o"},       // nor is an overlong form
  };
  std::string expected;
  for (const Case& c : cases) {
    system.push_back(iface(c.name, uint32_t(system.size() + 2), {0x0A000001 + uint32_t(system.size())}));
    expected += hex(c.parsed) + "\n";
  }
  table->netif_refresh();
  std::string reply;
  ASSERT_TRUE(table->handleCommand(nullptr, 1000, "", reply));
  CommandStreamIn in(reply);
  const std::string document = in.readString();
  EXPECT_EQ(python_names(document), expected) << document;
}

TEST_F(NetifTable, RandomNamesAlwaysGiveWellFormedXml) {
  std::mt19937 rng(25);
  const int cases = vt_test::cases(2000);
  std::string expected;
  for (int i = 0; i < cases; ++i) {
    std::string name(1 + rng() % 15, '\0');
    // About a quarter of the characters come from the six that matter most to an attribute; the
    // rest are arbitrary bytes, zero and broken UTF-8 among them.
    for (char& c : name) c = char(rng() % 4 == 0 ? "\"<>&'\t"[rng() % 6] : rng() % 256);
    system.push_back(iface(name, uint32_t(i + 2), {}));
    const std::string escaped = xml_escape(name);
    // The ampersand is left out of this check because it starts the escapes themselves.
    EXPECT_EQ(escaped.find_first_of("\"<>"), std::string::npos);
  }
  // One interface with an address makes this an ordinary change, so the rule for lists without
  // addresses cannot hold back the single refresh below.
  system.push_back(iface("last", 1, {0x0A000001}));
  table->netif_refresh();
  std::string document = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  table->netif_write_xml(document);
  const std::string names = python_names(document);
  EXPECT_EQ(std::count(names.begin(), names.end(), '\n'), cases + 1) << names.substr(0, 400);
  // The names come back as hex digits, which cannot spell Error, so the word can appear only if
  // Python printed a traceback.
  EXPECT_EQ(names.find("Error"), std::string::npos) << names.substr(0, 400);
}

// The default loader: the table's list reaches the engine in the niid record.
TEST(NetifTableEngine, TheListReachesTheEngine) {
  char tmpl[] = "/tmp/knetifXXXXXX";
  const std::string dir = mkdtemp(tmpl);
  mkdir((dir + "/dev").c_str(), 0700);
  kernel_link_test::EngineDouble engine(dir + "/dev/SIEVEDRV");
  // The double has to be listening before kcall_init_at opens the same path.
  ASSERT_TRUE(engine.start());
  uint32_t error = 0;
  ASSERT_TRUE(kcall_init_at(dir + "/dev/SIEVEDRV", nullptr, &error)) << error;
  std::vector<NetInterfaceInfo> system = {iface("eth0", 2, {0x0A000001, 0xC0A80001}), iface("a\"<b", 3, {})};
  // Just the collector is set. With load left empty the table uses its own loader, which goes
  // through the kcall connection opened above.
  NetifSources sources;
  sources.collect = [&](std::vector<NetInterfaceInfo>& out, NetInterfaceInfoError*) {
    out = system;
    return true;
  };
  RNetworkInterfacesManager table(std::move(sources), false);
  table.set_bindings({[] {}, [](const std::vector<uint32_t>&) {}});
  table.netif_refresh();
  kcall_fini();
  std::vector<kernel_link_test::RecordedCall> niid;
  for (const auto& c : engine.calls())
    if (c.method == "niid_update_wrapper") niid.push_back(c);
  ASSERT_EQ(niid.size(), 1u);
  EXPECT_EQ(niid[0].capacity, 512u);
  // Numbers are 32-bit little-endian. An interface is an address count, the addresses, a name
  // length and the name without a terminator; the name a"<b goes as its plain four bytes, without
  // the escaping of the XML dump.
  EXPECT_EQ(kernel_link_test::to_hex(niid[0].payload),
            "02000000"  // interfaces
            "02000000"
            "0100000a"
            "0100a8c0"  // eth0: two addresses, host order
            "04000000"
            "65746830"  // "eth0"
            "00000000"
            "04000000"
            "61223c62");  // a"<b: no address
  engine.stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kernel_link
