// The settings client in the process: the groups' members, defaults and ranges, the wire forms of the values, the
// QCD secret list, the checks of typed-in values, the value-table lookups, constraints and change tracing.
#include <uilogic/client_groups.h>
#include <uilogic/texts.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using namespace ZOZIDUV::Client;

namespace {

// The wire form a group's values take, without the name.
std::string wire(const ParamGroup& group) {
  std::string out;
  CommandStreamOut stream(out);
  // This overload writes the values alone. A request to the daemon puts the group's name in front
  // of them, and so does the snapshot.
  group.save(stream);
  return out;
}

// Builds the expected form of a string with the stream's own writer: a four-byte length, low byte
// first, and then the characters, so "any" takes 7 bytes.
std::string lengthPrefixed(const std::string& text) {
  std::string out;
  CommandStreamOut(out).writeString(text);
  return out;
}

// What a QCD parameter writes after reading `history` and being given `value`.
std::string qcdWritten(const std::string& history, const std::string* value) {
  IKE ike;
  const std::string in = lengthPrefixed(history);
  CommandStreamIn stream(in);
  // Reading fills both the current value and the history. With a null `value` nothing is edited,
  // and the write below shows what an untouched secret sends back.
  ike.QCD_SECRET.readValue(stream);
  if (value) ike.QCD_SECRET.value = *value;
  std::string out;
  CommandStreamOut writer(out);
  ike.QCD_SECRET.writeValue(writer);
  CommandStreamIn written(out);
  return written.readString();
}

// The explicit length is needed because the text begins with a zero byte: 1 + 8 + 1 = 10
// characters. Built from the literal alone, the string would be empty.
const std::string kHidden{"\0*hidden*\0", 10};

TEST(SettingsGroups, EveryGroupHasItsMembersInOrderAtTheirDefaults) {
  ADMIN admin;
  CERTMON certmon;
  IKE ike;
  LOG log;
  LOGON logon;
  LSP_GATE gate;
  PCAP pcap;
  POLICY policy;
  PRIVKEY privkey;
  PROXY proxy;
  UPDATE update;
  USER user;
  // Each row holds a group, its name, its number of members and its first and last keys. A member
  // added in the middle changes only the count; one added at either end changes a key as well.
  const struct {
    const ParamGroup* group;
    const char* name;
    size_t count;
    const char* first;
    const char* last;
  } rows[] = {
      {&admin, "ADMIN", 4, "SESSION_EXPTIME", "CMS_SIGN_CERT"},
      {&certmon, "CERTMON", 15, "ENABLE", "EMAIL_TEMPLATE_EXPIRED"},
      {&ike, "IKE", 33, "IKE_CLIENT", "CRL_TIMEOUT"},
      {&log, "LOG", 21, "LOG_LEVEL", "SNMP_VERBOSE_KERNEL"},
      {&logon, "LOGON", 10, "LOGON_ON", "PKCS11_TOKENID"},
      {&gate, "LSP_GATE", 3, "GATE_ADDRESS", "DST_SELECTOR"},
      {&pcap, "PCAP", 8, "PKT_QUEUE", "FWD_PKT_NO_QUEUE"},
      {&policy, "POLICY", 11, "SYSTEM_LSP_SOURCE", "DDP_LOGLEVEL"},
      {&privkey, "PRIVKEY", 2, "LIFETIME_IMPORTED_SW", "LIFETIME_IMPORTED_HW"},
      {&proxy, "PROXY", 2, "HTTP_LISTEN_PORT", "HTTP_LISTEN_ADDR"},
      {&update, "UPDATE", 3, "DOWNLOAD_PATH", "VERIFY_DOWNLOADS"},
      {&user, "USER", 12, "NAME", "LSP_GATES"},
  };
  for (const auto& row : rows) {
    EXPECT_STREQ(row.group->name, row.name);
    // This has to be an ASSERT: front() and back() below are undefined on an empty list.
    ASSERT_EQ(row.group->params.size(), row.count) << row.name;
    EXPECT_STREQ(row.group->params.front()->name, row.first);
    EXPECT_STREQ(row.group->params.back()->name, row.last);
    // The snapshot is filled by a load, so a group that was only constructed has none.
    EXPECT_TRUE(row.group->snapshot.empty());
    std::set<std::string> keys;
    for (const Param* p : row.group->params) {
      // insert() reports false for a key that is already in the set, so a name used twice within
      // one group fails here.
      EXPECT_TRUE(keys.insert(p->name).second) << row.name << " " << p->name;
      // Texts may be empty, as the help of LOG_LEVEL is, but the pointers must not be null.
      EXPECT_NE(p->labelText(), nullptr);
      EXPECT_NE(p->helpText(), nullptr);
    }
  }
  EXPECT_EQ(ike.EXCHANGE_TIMEOUT.value, ike.EXCHANGE_TIMEOUT.defaultValue);
  EXPECT_EQ(ike.IPSEC_ANTI_REPLAY_WINDOW.value, 512);
  EXPECT_EQ(ike.QCD_SECRET.value, "");
  EXPECT_EQ(certmon.CHECKING_TIME.value, 36000u);
  EXPECT_EQ(certmon.SMTP_SERVER_ADDR.value, "127.0.0.1");
  EXPECT_EQ(logon.CRL_STORE_ON_TOKEN.value, "Trusted Certificates token");
  EXPECT_EQ(pcap.THREADS_MASK.value, "ALL");
  EXPECT_EQ(admin.ADMIN_GROUP.defaultValue, "admin");
  EXPECT_TRUE(user.LSP_GATES.items.empty());
  EXPECT_EQ(pcap.constraints.size(), 1u);
  EXPECT_TRUE(ike.constraints.empty());
}

TEST(SettingsGroups, TypesRangesAndTables) {
  IKE ike;
  LOG log;
  CERTMON certmon;
  PCAP pcap;
  USER user;
  // The codes go with the forms that the SettingsWire tests read: 0 is one byte, 1 a u16, 2 a u32,
  // 4 an i32 and 9 a u64, while 3, 6 and 10 are strings. Code 8 is the list of gates, which writes
  // its count first.
  const struct {
    const Param* param;
    uint32_t type;
  } types[] = {
      {&ike.IKE_CLIENT, 0},           {&certmon.SMTP_SERVER_PORT, 1}, {&ike.EXCHANGE_TIMEOUT, 2},
      {&certmon.SMTP_SERVER_ADDR, 3}, {&ike.NATT_POLICY, 4},          {&log.DESTINATION, 6},
      {&pcap.THREADS_MASK, 6},        {&user.LSP_GATES, 8},           {&certmon.CHECKING_TIME, 9},
      {&ike.QCD_SECRET, 10},
  };
  for (const auto& row : types) EXPECT_EQ(row.param->typeCode(), row.type) << row.param->name;

  // Each row gives the default, the minimum and the maximum. 4294967295 is the largest u32, so
  // such a member has no tighter upper limit, and a minimum of 0 means that zero can be entered.
  const struct {
    const UIntParam* param;
    unsigned value, min, max;
  } ranges[] = {
      {&ike.EXCHANGE_TIMEOUT, 60, 5, 300},
      {&ike.SHORT_EXCHANGE_TIMEOUT, 5, 3, 20},
      {&ike.MAX_HALFOPEN, 64, 0, 256},
      {&ike.PUZZLES_DIFFICULTY, 16, 0, 31},
      {&ike.IPSEC_PROV_TRAFFIC, 2048, 0, 16384},
      {&ike.CRL_TIMEOUT, 0, 0, 600},
      {&log.MAX_LOG_SIZE, 10485760, 0, 4294967295u},
      {&log.FACILITY, 0, 0, 7},
      {&certmon.DAYS_TO_EXPIRE, 30, 1, 366},
      {&pcap.PKT_LIST, 0, 0, 128},
      {&user.PMP_TIMEOUT, 10, 5, 4294967295u},
  };
  for (const auto& row : ranges) {
    EXPECT_EQ(row.param->value, row.value) << row.param->name;
    EXPECT_EQ(row.param->minValue, row.min) << row.param->name;
    EXPECT_EQ(row.param->maxValue, row.max) << row.param->name;
  }
  EXPECT_EQ(certmon.SMTP_SERVER_PORT.value, 465);
  EXPECT_EQ(certmon.SMTP_SERVER_PORT.minValue, 1);
  EXPECT_EQ(certmon.SMTP_SERVER_PORT.maxValue, 65535);

  // Only the log size is shown in kilobytes.
  for (ParamGroup* group : std::vector<ParamGroup*>{&ike, &log, &certmon, &pcap, &user}) {
    for (const Param* p : group->params) {
      // The cast picks out the unsigned members and yields null for members of other types, which
      // are passed over.
      if (const auto* u = dynamic_cast<const UIntParam*>(p)) {
        // Comparing addresses makes the expected flag true for that one member and false for every
        // other unsigned member of the five groups.
        EXPECT_EQ(u->inKilobytes, u == &log.MAX_LOG_SIZE) << p->name;
      }
    }
  }

  // These compare table pointers, so a member has to refer to the shared table itself; a copy with
  // equal rows would fail.
  EXPECT_EQ(ike.IKETCP_ENABLED.variants, ZOZIDUV::IKETCP_MODE_VARIANTS);
  EXPECT_EQ(ike.CRL_PROCESSING.variants, ZOZIDUV::CRL_PROC_VARIANTS);
  EXPECT_EQ(log.SYSLOG_PROTO.variants, ZOZIDUV::SYSLOG_PROTO_VARIANTS);
  EXPECT_EQ(log.ENCODING_TO.value, 65001);
  EXPECT_EQ(user.PMP_IDTYPE.variants, ZOZIDUV::PMP_ID_TYPE_VARIANTS);
}

TEST(SettingsGroups, LabelsFollowTheLanguageExceptTheEnglishOnes) {
  LOG log;
  LOGON logon;
  IKE ike;
  EXPECT_STREQ(log.LOG_LEVEL.labelText(), "Log Level");
  EXPECT_STREQ(log.LOG_LEVEL.helpText(), "");
  EXPECT_STREQ(ike.QCD_SECRET.helpText(),
               "QCD Secret\nEnter value in hexadecimal format (from 8 to 20 bytes in length)\nEnter \"no\" to disable "
               "QCD\nEnter \"auto\" or leave blank to generate QCD secret automatically");
  EXPECT_STREQ(logon.CRL_TIMEOUT.labelText(), "CRL timeout");

  // The texts are variables shared by the whole process, so the old pointers are kept for putting
  // back. The groups were built before the switch and still show the new texts, which means that
  // labels are looked up on each call and not copied at construction.
  const char* const english = uilogic::txt::txt_Log_Level;
  const char* const englishHelp = uilogic::txt::txt_Time_to_complete_download_CRL_0_use_CRL_timeout_from_IKE_params;
  uilogic::txt::txt_Log_Level = "Уровень журнала";
  uilogic::txt::txt_Time_to_complete_download_CRL_0_use_CRL_timeout_from_IKE_params = "Время загрузки CRL";
  EXPECT_STREQ(log.LOG_LEVEL.labelText(), "Уровень журнала");
  EXPECT_STREQ(logon.CRL_TIMEOUT.helpText(), "Время загрузки CRL");
  // Its label is one of the texts that stay in English.
  EXPECT_STREQ(logon.CRL_TIMEOUT.labelText(), "CRL timeout");
  // Without this the tests that run later in the process would find the replaced texts. The checks
  // in between are EXPECTs, which carry on after a failure; a failing ASSERT would return before
  // the texts are restored.
  uilogic::txt::txt_Log_Level = english;
  uilogic::txt::txt_Time_to_complete_download_CRL_0_use_CRL_timeout_from_IKE_params = englishHelp;

  UPDATE update;
  const std::string help = update.VERIFY_DOWNLOADS.helpText();
  // The help text holds a marker inside it, and only the part in front of the marker is compared.
  const size_t marker = help.find(BoolParam::HelpMarker());
  ASSERT_NE(marker, std::string::npos);
  EXPECT_EQ(help.substr(0, marker), "Always check hash from update.ini (fails if it does not contain hash)");
  EXPECT_STREQ(BoolParam::HelpMarkerReplaceBy(), " else ");
}

TEST(SettingsWire, ANewIkeGroupWritesEveryDefaultInItsForm) {
  IKE ike;
  const std::string values = wire(ike);
  // The stream has no tags or separators, so each read must have the width of the member at that
  // place. One read of the wrong width shifts all those after it.
  CommandStreamIn in(values);
  EXPECT_EQ(in.readU8(), 1u);                              // IKE_CLIENT
  EXPECT_EQ(in.readI32(), 1);                              // IKETCP_ENABLED
  EXPECT_EQ(in.readI32(), 0);                              // MIXED_TRANSPORT_MODE
  EXPECT_EQ(in.readU32(), 60u);                            // EXCHANGE_TIMEOUT
  // Reads without a check still have to be made, to move the stream past these four members.
  for (int i = 0; i < 4; ++i) in.readU32();                // SHORT_EXCHANGE_TIMEOUT .. WNDSIZE_RESPONDER
  EXPECT_EQ(in.readU8(), 1u);                              // SOLVE_PUZZLES
  EXPECT_EQ(in.readI32(), 0);                              // PUZZLES_POLICY
  EXPECT_EQ(in.readU32(), 16u);                            // PUZZLES_DIFFICULTY
  EXPECT_EQ(in.readI32(), 1);                              // SERVERS_POLICY
  EXPECT_EQ(in.readU8(), 0u);                              // TRY_USE_EXISTING_IP
  EXPECT_EQ(in.readI32(), 1);                              // NATT_POLICY
  EXPECT_EQ(in.readI32(), 2);                              // REDIRECT_POLICY
  EXPECT_EQ(in.readU32(), 5u);                             // REDIRECT_CHAIN
  EXPECT_EQ(in.readI32(), 2);                              // REDIRECT_EXTIP
  EXPECT_EQ(in.readI32(), 10);                             // ERRNTF_POLICY
  EXPECT_EQ(in.readI32(), 1);                              // IKE2_FRAGMENTATION
  for (int i = 0; i < 3; ++i) EXPECT_EQ(in.readU8(), 1u);  // jitter, resumption, MOBIKE
  EXPECT_EQ(in.readString(), "");                          // QCD_SECRET
  EXPECT_EQ(in.readU32(), 30u);                            // DPD_IDLE_TIME
  for (int i = 0; i < 3; ++i) in.readU32();                // NATKA_INTERVAL .. IPSEC_DELAYED_DELETE_IN_SA
  EXPECT_EQ(in.readI32(), 512);                            // IPSEC_ANTI_REPLAY_WINDOW
  EXPECT_EQ(in.readI32(), 0);                              // IPSEC_TFC_PADDING
  EXPECT_EQ(in.readU8(), 0u);                              // PERSISTENT_SA
  EXPECT_EQ(in.readI32(), 2);                              // IKECFG_DNS
  EXPECT_EQ(in.readI32(), 0);                              // CRL_PROCESSING
  EXPECT_EQ(in.readU32(), 0u);                             // CRL_TIMEOUT
  // The 33 reads match the 33 members of the group: 7 flags of one byte, 25 numbers of four bytes
  // and an empty string that is only its four-byte length, 111 bytes in all.
  EXPECT_EQ(in.remaining(), 0u);

  // Only the first six of the 15 members are read. They cover two forms that IKE does not use, the
  // u64 of the checking time and the u16 of the port.
  CERTMON certmon;
  const std::string monitor = wire(certmon);
  CommandStreamIn m(monitor);
  EXPECT_EQ(m.readU8(), 1u);
  EXPECT_EQ(m.readU32(), 30u);
  EXPECT_EQ(m.readU64(), 36000u);
  EXPECT_EQ(m.readU8(), 0u);
  EXPECT_EQ(m.readString(), "127.0.0.1");
  EXPECT_EQ(m.readU16(), 465u);
}

TEST(SettingsWire, TheUserGroupEndsWithItsGateRecords) {
  USER user;
  for (const char* address : {"10.0.0.1", "10.0.0.2"}) {
    user.LSP_GATES.items.push_back(std::make_unique<LSP_GATE>());
    user.LSP_GATES.items.back()->GATE_ADDRESS.value = address;
    user.LSP_GATES.items.back()->DST_SELECTOR.value = "any";
  }
  const std::string values = wire(user);
  // The count is a four-byte 2, given with its length because the literal contains zero bytes.
  // Each gate then writes its three strings with no name of its own: 12 + 4 + 7 = 23 bytes, so the
  // tail is 4 + 2 * 23 = 50 bytes.
  const std::string tail = std::string("\x02\0\0\0", 4) + lengthPrefixed("10.0.0.1") + lengthPrefixed("") +
                           lengthPrefixed("any") + lengthPrefixed("10.0.0.2") + lengthPrefixed("") +
                           lengthPrefixed("any");
  ASSERT_GE(values.size(), tail.size());
  EXPECT_EQ(values.substr(values.size() - tail.size()), tail);

  // Read back into another object: the list is replaced, not appended to.
  USER copy;
  // The gate put in beforehand makes an appending load visible, as the list would then have three
  // items and not two.
  copy.LSP_GATES.items.push_back(std::make_unique<LSP_GATE>());
  CommandStreamIn in(values);
  copy.load(in);
  ASSERT_EQ(copy.LSP_GATES.items.size(), 2u);
  EXPECT_EQ(copy.LSP_GATES.items[1]->GATE_ADDRESS.value, "10.0.0.2");
  // Writing the copy gives the same bytes, which also covers the members that are not compared one
  // by one.
  EXPECT_EQ(wire(copy), values);
}

TEST(SettingsWire, LoadRecordsTheSnapshotAndShortStreamsKeepValues) {
  LOG log;
  // Values other than the defaults are needed here, or a load that did nothing would pass the
  // check on `other`.
  log.BACKUP_DEPTH.value = 9;
  log.DESTINATION.value = "192.0.2.1";
  const std::string values = wire(log);
  LOG other;
  CommandStreamIn in(values);
  other.load(in);
  EXPECT_EQ(other.BACKUP_DEPTH.value, 9u);
  // The snapshot is the name followed by the values as they were read, the same layout as a
  // request that saves the group.
  EXPECT_EQ(other.snapshot, lengthPrefixed("LOG") + values);
  // A second load replaces the snapshot with the same text.
  CommandStreamIn again(values);
  other.load(again);
  EXPECT_EQ(other.snapshot, lengthPrefixed("LOG") + values);

  // A flag is true only for the byte 1.
  BoolParam flag(nullptr, nullptr, "F", true);
  const std::string two("\x02", 1);
  CommandStreamIn twoIn(two);
  flag.readValue(twoIn);
  EXPECT_FALSE(flag.value);

  // A stream that ends inside a value throws and leaves that value as it was.
  const struct {
    Param* param;
    std::string bytes;
  } shortReads[] = {
      {&log.BACKUP_DEPTH, std::string("\x01\x02\x03", 3)},
      {&log.DESTINATION, std::string("\x05\0\0\0abc", 7)},
      {&log.SYSLOG_ON, std::string()},
  };
  for (const auto& row : shortReads) {
    // The three parameters have different value types, so they are compared through the one form
    // they share, the bytes that writeValue gives.
    const std::string before = [&] {
      std::string out;
      CommandStreamOut w(out);
      row.param->writeValue(w);
      return out;
    }();
    CommandStreamIn shortIn(row.bytes);
    // The stream throws a plain C string, so a handler for std::exception would not catch it.
    // Callers that read a reply have to catch const char*.
    EXPECT_THROW(row.param->readValue(shortIn), const char*) << row.param->name;
    std::string after;
    CommandStreamOut w(after);
    row.param->writeValue(w);
    EXPECT_EQ(after, before) << row.param->name;
  }
  // A group reply too short for its members: the exception reaches the caller.
  LOG cut;
  // Dropping the last byte leaves all members readable except the last one, so the failure comes
  // at the very end of the load.
  CommandStreamIn cutIn(std::string_view(values).substr(0, values.size() - 1));
  EXPECT_THROW(cut.load(cutIn), const char*);
}

TEST(SettingsQcd, TheSecretListAsWritten) {
  const std::string a = "AAAAAAAAAAAAAAAA", b = "BBBBBBBBBBBBBBBB", c = "CCCCCCCCCCCCCCCC", d = "DDDDDDDDDDDDDDDD";
  const std::string n = "0123456789ABCDEF", no = "no";
  const std::string four = a + ":" + b + ":" + c + ":" + d;
  // The list runs from newest to oldest and holds at most four secrets. A new one goes in front,
  // so A:B:C:D given N becomes N:A:B:C and D is lost. Setting the secret that is already in front
  // changes nothing. "no" replaces the whole list, and a secret set after "no" stands alone.
  const struct {
    std::string history;
    const std::string* value;  // null: as read
    std::string written;
  } rows[] = {
      {four, nullptr, four},
      {four, &a, four},
      {four, &n, n + ":" + a + ":" + b + ":" + c},
      {a + ":" + b, &n, n + ":" + a + ":" + b},
      {a, &n, n + ":" + a},
      {four, &no, "no"},
      {"no", &n, n},
      {"no", nullptr, "no"},
      {"", nullptr, ""},
      // A list that starts with ":" is one secret, as read, and written back as it came.
      {":" + a, nullptr, ":" + a},
      // What the daemon shows a session without the right: kept, or replaced by a new secret alone.
      {kHidden, nullptr, kHidden},
      {kHidden, &n, n},
      {kHidden, &no, "no"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(qcdWritten(row.history, row.value), row.written)
        << row.history << " <- " << (row.value ? *row.value : "");

  IKE ike;
  const std::string in = lengthPrefixed(a + ":" + b);
  CommandStreamIn stream(in);
  ike.QCD_SECRET.readValue(stream);
  // The value is the text up to the first colon, and the history keeps the whole list so that it
  // can be written back.
  EXPECT_EQ(ike.QCD_SECRET.value, a);
  EXPECT_EQ(ike.QCD_SECRET.history, a + ":" + b);
  const std::string colonFirst = lengthPrefixed(":" + a);
  CommandStreamIn colonStream(colonFirst);
  // Reading into the same parameter again replaces what the first read left.
  ike.QCD_SECRET.readValue(colonStream);
  EXPECT_EQ(ike.QCD_SECRET.value, ":" + a);
  EXPECT_TRUE(isHiddenSecret(kHidden));
  // The zero bytes are part of the mark, so a typed "*hidden*" is an ordinary value.
  EXPECT_FALSE(isHiddenSecret("*hidden*"));
}

TEST(SettingsQcd, ExplicitSecretsAndGeneratedOnes) {
  // A valid secret has 16 to 40 hexadecimal digits in either case and an even number of them,
  // which is 8 to 20 bytes. The 15 and 17 digit rows fail as odd, 14 as too short and 42 as too
  // long. The rows ending in "g" and in a space have the right length, so only the character check
  // can refuse them. The words "no" and "auto" are not secrets in this format.
  const struct {
    std::string text;
    bool valid;
  } rows[] = {
      {std::string(16, 'a'), true},
      {std::string(40, 'F'), true},
      {"0123456789abcdefABCDEF01", true},
      {std::string(15, '1'), false},
      {std::string(42, '1'), false},
      {std::string(17, '1'), false},
      {std::string(14, '1'), false},
      {std::string(15, '1') + "g", false},
      {std::string(15, '1') + " ", false},
      {"", false},
      {"no", false},
      {"auto", false},
  };
  for (const auto& row : rows) EXPECT_EQ(QcdSParam::checkFormat(row.text), row.valid) << row.text;

  // One string starts with text in it to show that genAuto replaces its argument; appending would
  // give 9 + 40 = 49 characters.
  std::string first = "left over", second;
  QcdSParam::genAuto(first);
  QcdSParam::genAuto(second);
  EXPECT_EQ(first.size(), 40u);
  EXPECT_TRUE(QcdSParam::checkFormat(first));
  // Generated secrets use capital letters only, although typed ones may use either case.
  EXPECT_EQ(first.find_first_of("abcdef"), std::string::npos);
  EXPECT_NE(first, second);
}

TEST(SettingsCpus, ProcessorLists) {
  // Processor numbers run from 0 to 2047. A range may be open at its end ("3-") or run backwards
  // ("7-2"), but it cannot lack its start ("-3"). Blanks are taken before a number and refused
  // after it. Masks begin with "0x" or "x" in lower case, with groups separated by a comma or a
  // dot, and each group has to fit in 32 bits: "0x1ffffffff" needs 33.
  const struct {
    const char* text;
    bool valid;
  } rows[] = {
      {"", false},
      {"ALL", true},
      {"*", true},
      {"-", true},
      {"all", false},
      {"0", true},
      {"0,2-3", true},
      {"3-", true},
      {"7-2", true},
      {"2047", true},
      {"2048", false},
      {"1-2048", false},
      {" 1", true},
      {"\t1,\t2", true},
      {"1 ", false},
      {"1,,2", false},
      {"1,", false},
      {",1", false},
      {"1-2-3", false},
      {"-3", false},
      {"a", false},
      {"1, ", false},
      {"0xffffffff,ffffffff", true},
      {"0x1.ff", true},
      {"xf", true},
      {"x", false},
      {"0x", false},
      {"0x1,", false},
      {"0xg", false},
      {"0x1ffffffff", false},
      {"0X1", false},
  };
  for (const auto& row : rows) EXPECT_EQ(CPUsParam::checkFormat(row.text), row.valid) << '"' << row.text << '"';
  // A zero byte cannot be put in the table, whose C strings would end there. The check must look
  // at the full length and not stop after the valid "1".
  EXPECT_FALSE(CPUsParam::checkFormat(std::string("1\0", 2)));
  // Fifteen digits and a zero byte make 16 characters, a length that is allowed, so the refusal
  // has to come from the character itself.
  EXPECT_FALSE(QcdSParam::checkFormat(std::string(15, '1') + std::string(1, '\0')));
}

TEST(SettingsConstraints, ThePcapThreadsMask) {
  PCAP pcap;
  ASSERT_EQ(pcap.constraints.size(), 1u);
  const Constraint* c = pcap.constraints.front();
  EXPECT_EQ(c->group, &pcap);
  EXPECT_EQ(
      c->message,
      "Param malformed: 'threads_mask'Multiple CPUs can be provided as a comma-separated list with no space: 0,1. "
      "Ranges of CPUs are specified with -: 0-2.");
  // The constraint is fetched once and asked again after each edit: isViolated() looks at the
  // member's value at the time of the call and keeps no earlier result.
  EXPECT_FALSE(c->isViolated());
  // An empty list is refused here as it is by CPUsParam::checkFormat.
  pcap.THREADS_MASK.value = "";
  EXPECT_TRUE(c->isViolated());
  pcap.THREADS_MASK.value = "0-3";
  EXPECT_FALSE(c->isViolated());
}

TEST(SettingsVariants, LookupsByValueAndByText) {
  using ZOZIDUV::LOG_LEVEL_VARIANTS;
  using ZOZIDUV::SYSLOG_PROTO_VARIANTS;
  // The second argument is what comes back when no row matches, as for 7 on the next line.
  EXPECT_STREQ(LOG_LEVEL_VARIANTS->getName(3, "?"), "Debug");
  EXPECT_STREQ(LOG_LEVEL_VARIANTS->getName(7, "?"), "?");
  // Display texts are matched without regard to case, but as a whole: "events" is found and
  // "Event", below, is not.
  EXPECT_EQ(SYSLOG_PROTO_VARIANTS->getValue("udp", -1), 17);
  EXPECT_EQ(SYSLOG_PROTO_VARIANTS->getValue("TCP", -1), 6);
  EXPECT_EQ(LOG_LEVEL_VARIANTS->getValue("events", -1), 1);
  EXPECT_EQ(LOG_LEVEL_VARIANTS->getValue("_LL_EVENTS", -1), -1);  // the store's name is not a display text
  EXPECT_EQ(LOG_LEVEL_VARIANTS->getValue("Event", -1), -1);
  EXPECT_EQ(LOG_LEVEL_VARIANTS->getValue(nullptr, -1), -1);
  // The fallback is 0 here because -1 is the value of the row being sought; with -1 as the
  // fallback a failed lookup would look the same.
  EXPECT_EQ(ZOZIDUV::ERRNTF_POLICY_VARIANTS->getValue("always send (NOT recommended)", 0), -1);

  // The current language's text.
  const char* const english = uilogic::txt::txt_Debug;
  // A table row points to the text variable and not to the text, so replacing the variable changes
  // both directions of the lookup. The English word is then no longer found.
  uilogic::txt::txt_Debug = "Отладка";
  EXPECT_STREQ(LOG_LEVEL_VARIANTS->getName(3, "?"), "Отладка");
  EXPECT_EQ(LOG_LEVEL_VARIANTS->getValue("Отладка", -1), 3);
  EXPECT_EQ(LOG_LEVEL_VARIANTS->getValue("Debug", -1), -1);
  uilogic::txt::txt_Debug = english;

  // The first row that matches wins; the end row never does.
  static const char* one = "One";
  static const char* alsoOne = "one";
  const ZOZIDUV::Variant table[] = {{5, &one, "A"}, {5, &alsoOne, "B"}, {6, &one, "C"}, {0, nullptr, nullptr}};
  // This compares pointers: the result must be the text of the first row with 5, not the
  // equal-looking "one" of the second.
  EXPECT_EQ(table->getName(5, nullptr), one);
  EXPECT_EQ(table->getValue("ONE", -1), 5);
  // The end row has the value 0 and a null text pointer, so asking for 0 has to give the fallback
  // and must not read through that pointer.
  EXPECT_STREQ(table->getName(0, "none"), "none");
}

TEST(SettingsTracer, SavesAndMarksReachTheCurrentTracer) {
  traceChange();  // none current: nothing to mark
  {
    // Constructing a tracer makes it the current one, and its flag starts as false.
    TraceChanges_t tracer;
    EXPECT_FALSE(tracer.changed);
    traceChange();
    EXPECT_TRUE(tracer.changed);
  }
  TraceChanges_t first;
  {
    TraceChanges_t second;
    traceChange();
    EXPECT_TRUE(second.changed);
    // Only the newest tracer is marked; the change is not passed on to the one around it.
    EXPECT_FALSE(first.changed);
  }
  // Destroying the newer one left none current.
  traceChange();
  // The tracers do not form a stack. Once an inner one has been destroyed, the outer one misses
  // later changes, so an outer tracer cannot be relied on around code that makes its own.
  EXPECT_FALSE(first.changed);
}

TEST(SettingsParams, AStringParameterMadeFromAModel) {
  LOG log;
  // The new parameter takes its name, label and help from the model but not the value, and its
  // type is 6 although the model is an unsigned number. It also adds itself to the group, which
  // grows from 21 members to 22.
  auto made = StStParam::fromParam(&log, log.FACILITY);
  ASSERT_NE(made, nullptr);
  EXPECT_STREQ(made->name, "FACILITY");
  EXPECT_EQ(made->label, log.FACILITY.label);
  EXPECT_EQ(made->help, log.FACILITY.help);
  EXPECT_EQ(made->value, "");
  EXPECT_EQ(made->typeCode(), 6u);
  ASSERT_EQ(log.params.size(), 22u);
  EXPECT_EQ(log.params.back(), made.get());
  // The group's list holds a plain pointer, while `made` owns the parameter and is destroyed
  // before `log`. Taking the entry out keeps the group from being left with a pointer to a deleted
  // object.
  log.params.pop_back();
}

}  // namespace
