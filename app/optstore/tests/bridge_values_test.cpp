// The groups' bridge payloads: orders, encodings, change reports, lists, refusals and secrets.
#include "test_support.h"

#include <optstore/groups.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <wire/hex.h>

using namespace ZOZIDUV::Server;
using optstore_test::RecordingSink;

namespace {

RecordingSink g_sink;

std::string payloadOf(Param& p) {
  std::string out;
  CommandStreamOut s(out);
  EXPECT_TRUE(p.writeValue(s));
  return out;
}

std::string hex(const std::string& bytes) { return wire::to_hex(bytes); }

struct Sinked : ::testing::Test {
  void SetUp() override {
    setReportSink(&g_sink);
    g_sink.take();
  }
};

using BridgeValues = Sinked;

}  // namespace

TEST_F(BridgeValues, FreshGroupsEncodeAsTheFrontEndsExpect) {
  Server_t s;
  EXPECT_EQ(hex(payloadOf(s.UPDATE)), "000000000000000001");
  EXPECT_EQ(hex(payloadOf(s.ADMIN)), "0a0000000105000000" + hex("admin") + "00000000");
  EXPECT_EQ(hex(payloadOf(s.PROXY)), "000000000000");
  EXPECT_EQ(hex(payloadOf(s.USERS)), "00000000");
  EXPECT_EQ(hex(payloadOf(s.PRIVKEY)), "0f00000024000000");
  const std::string policy = payloadOf(s.POLICY);
  EXPECT_EQ(hex(policy.substr(0, 4)), "00000000");
  // 11 values: 5 enumerations and one u32 of 4 bytes, 5 empty texts of 4 bytes.
  EXPECT_EQ(policy.size(), 44u);
  // 33 IKE values: 6 booleans and 16 four-byte numbers, the empty QCD text, then 9 four-byte numbers and one
  // boolean.
  EXPECT_EQ(s.IKE.bridgeParams.size(), 33u);
  EXPECT_EQ(payloadOf(s.IKE).size(), 6u + 16 * 4 + 4 + 9 * 4 + 1);
  // The file also holds the four IKE-over-TCP keys, the resolver file, the COOKIE secret lifetime and the three
  // mobility keys (responder mobility, return routability, TCP liveness interval).
  EXPECT_EQ(s.IKE.iniParams.size(), 52u);
  EXPECT_EQ(s.LOG.bridgeParams.size(), 21u);
  EXPECT_EQ(s.CERTMON.bridgeParams.size(), 15u);
  const std::string certmon = payloadOf(s.CERTMON);
  EXPECT_EQ(hex(certmon.substr(0, 14)), "011e000000a08c00000000000000");
}

TEST_F(BridgeValues, ReadValueReportsOnlyChangesAndStoresUnchecked) {
  Server_t s;
  struct Case {
    Param* param;
    std::string bytes;
    std::string report;  // empty: no report
  };
  const std::vector<Case> cases = {
      {&s.IKE.IKE_CLIENT, std::string("\x01", 1), ""},
      {&s.IKE.IKE_CLIENT, std::string("\x02", 1), "valueChanged|IKE_CLIENT|1|0"},
      {&s.IKE.WNDSIZE_INITIATOR, std::string("\x00\x00\x00\x00", 4), "valueChanged|WNDSIZE_INITIATOR|4|0"},
      {&s.IKE.NATT_POLICY, std::string("\x07\x00\x00\x00", 4), "valueChanged|NATT_POLICY|1|7"},
      {&s.IKE.ERRNTF_POLICY, std::string("\xff\xff\xff\xff", 4), "valueChanged|ERRNTF_POLICY|10|-1"},
      {&s.PROXY.HTTP_LISTEN_PORT, std::string("\x50\x00", 2), "valueChanged|HTTP_LISTEN_PORT|0|80"},
      {&s.LOG.DESTINATION,
       std::string("\x03\x00\x00\x00"
                   "a b",
                   7),
       "valueChanged|DESTINATION|127.0.0.1|a b"},
      {&s.CERTMON.CHECKING_TIME, std::string("\x10\x0e\x00\x00\x00\x00\x00\x00", 8),
       "valueChanged|CHECKING_TIME|36000|3600"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.param->name);
    CommandStreamIn in(c.bytes);
    EXPECT_TRUE(c.param->readValue(in));
    const auto reports = g_sink.take();
    EXPECT_EQ(reports, c.report.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.report});
    // Stored as sent; only the byte 1 is a true boolean.
    EXPECT_EQ(payloadOf(*c.param), c.bytes == std::string("\x02", 1) ? std::string("\x00", 1) : c.bytes);
  }
}

TEST_F(BridgeValues, CheckRefusesValuesOutsideRangesAndVariantsAndStoresNothing) {
  Server_t s;
  const auto u32 = [](uint32_t v) {
    std::string p;
    CommandStreamOut(p).writeU32(v);
    return p;
  };
  const auto text = [](const std::string& v) {
    std::string p;
    CommandStreamOut(p).writeString(v);
    return p;
  };
  struct Case {
    const Param* param;
    std::string bytes;
    std::string refused;  // "key|value", empty when taken
  };
  const std::vector<Case> cases = {
      {&s.ADMIN.SESSION_EXPTIME, u32(0), ""},
      {&s.ADMIN.SESSION_EXPTIME, u32(86400), ""},
      {&s.ADMIN.SESSION_EXPTIME, u32(86401), "SESSION_EXPTIME|86401"},
      {&s.ADMIN.SESSION_EXPTIME, u32(4000000000u), "SESSION_EXPTIME|4000000000"},
      {&s.IKE.WNDSIZE_INITIATOR, u32(0), "WNDSIZE_INITIATOR|0"},
      {&s.IKE.NATT_POLICY, u32(193), ""},
      {&s.IKE.NATT_POLICY, u32(7), "NATT_POLICY|7"},
      {&s.IKE.ERRNTF_POLICY, u32(0xFFFFFFFFu), ""},
      {&s.PROXY.HTTP_LISTEN_PORT, std::string("\x00\x00", 2), ""},
      {&s.CERTMON.SMTP_SERVER_PORT, std::string("\x00\x00", 2), "SMTP_SERVER_PORT|0"},
      {&s.LOG.DESTINATION, text("a\nb"), "DESTINATION|a\nb"},
      {&s.IKE.QCD_SECRET, text("a\rb"), std::string("QCD_SECRET|") + kMaskedValue},
      {&s.IKE.QCD_SECRET, text(kSecretPlaceholder), ""},
      {&s.CERTMON.CHECKING_TIME, std::string(8, '\xff'), ""},
      {&s.IKE.IKE_CLIENT, std::string("\x02", 1), ""},
  };
  const std::string before = s.serialize();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.param->name + " " + hex(c.bytes));
    CommandStreamIn in(c.bytes);
    ValueRefusal refused;
    EXPECT_EQ(c.param->checkValue(in, refused), c.refused.empty());
    EXPECT_EQ(in.remaining(), 0u);
    if (!c.refused.empty()) {
      EXPECT_EQ(refused.key + "|" + refused.value, c.refused);
    }
  }
  EXPECT_EQ(s.serialize(), before);
  EXPECT_TRUE(g_sink.take().empty());
  // A short payload throws as a read would.
  CommandStreamIn shortIn(std::string("\x01\x00", 2));
  ValueRefusal refused;
  EXPECT_THROW(s.ADMIN.SESSION_EXPTIME.checkValue(shortIn, refused), const char*);
}

TEST_F(BridgeValues, TextsWithLineBreaksOrNulAreRefused) {
  Server_t s;
  for (const std::string& bad : {std::string("x\ny"), std::string("x\ry"), std::string("x\0y", 3)}) {
    std::string payload;
    CommandStreamOut out(payload);
    out.writeString(bad);
    CommandStreamIn in(payload);
    EXPECT_FALSE(s.LOGON.TOKEN_REMOVE_CMD.readValue(in));
    EXPECT_EQ(s.LOGON.TOKEN_REMOVE_CMD.get(), "");
    EXPECT_FALSE(s.LOGON.TOKEN_REMOVE_CMD.set(bad));
  }
  EXPECT_TRUE(g_sink.take().empty());
}

TEST_F(BridgeValues, ShortPayloadThrowsAndKeepsWhatWasRead) {
  Server_t s;
  std::string payload;
  CommandStreamOut out(payload);
  out.writeU32(30);  // SESSION_EXPTIME
  out.writeBool(false);
  out.writeU32(100);  // a text length with no bytes behind it
  CommandStreamIn in(payload);
  EXPECT_THROW(s.ADMIN.readValue(in), const char*);
  EXPECT_EQ(s.ADMIN.SESSION_EXPTIME.get(), 30u);
  EXPECT_FALSE(s.ADMIN.LOGIN_ON_SAVE_TOKEN_PASSWORD.get());
  EXPECT_EQ(s.ADMIN.ADMIN_GROUP.get(), "admin");
  // The group's lock was released on the way out.
  std::thread([&] { EXPECT_EQ(payloadOf(s.ADMIN).size(), 4u + 1 + 9 + 4); }).join();
}

TEST_F(BridgeValues, ListsAreReplacedAndNewRecordsStartFromDefaults) {
  Server_t s;
  USER_t* old = listAdd(s.USERS);
  old->NAME.set("old");
  listAdd(old->LSP_GATES);

  std::string payload;
  CommandStreamOut out(payload);
  out.writeU32(2);
  for (const char* name : {"alice", "*"}) {
    out.writeString(name);
    out.writeI32(2);  // LSP_SOURCE
    out.writeString("");
    out.writeString("pmp.example");
    out.writeI32(1);
    out.writeI32(0);
    out.writeI32(0);
    out.writeString("");
    out.writeU32(10);
    out.writeString("");
    out.writeString("");
    out.writeU32(1);  // one gate
    out.writeString("10.0.0.1");
    out.writeString("CN=gate");
    out.writeString("10.1.0.0/16");
  }
  CommandStreamIn in(payload);
  ASSERT_TRUE(s.USERS.readValue(in));
  ASSERT_EQ(s.USERS.records.size(), 2u);
  EXPECT_EQ(s.USERS.records[1]->NAME.get(), "*");
  EXPECT_EQ(s.USERS.records[0]->LSP_GATES.records.at(0)->CERT_SUBJECT.get(), "CN=gate");
  EXPECT_EQ(payloadOf(s.USERS), payload) << "the list reads back as it was sent";
  // Changes are reported against the defaults of the new records.
  const auto reports = g_sink.take();
  EXPECT_EQ(std::count(reports.begin(), reports.end(), "valueChanged|LSP_SOURCE|0|2"), 2);
  EXPECT_EQ(std::count(reports.begin(), reports.end(), "valueChanged|PMP_LOGLEVEL|1|1"), 0);

  const std::string empty(4, '\0');
  CommandStreamIn none(empty);
  ASSERT_TRUE(s.USERS.readValue(none));
  EXPECT_TRUE(s.USERS.records.empty());

  // A forged count ends with the payload.
  std::string forged;
  CommandStreamOut f(forged);
  f.writeU32(0xFFFFFFFF);
  CommandStreamIn fin(forged);
  EXPECT_THROW(s.USERS.readValue(fin), const char*);
  EXPECT_LE(s.USERS.records.size(), 1u);

  USER_t* fresh = listAdd(s.USERS);
  EXPECT_EQ(fresh->PMP_TIMEOUT.get(), 10u);
  EXPECT_EQ(fresh->PMP_LOGLEVEL.get(), 1);
  listDel(s.USERS, fresh);
  listDel(s.USERS, nullptr);
  listClear(s.USERS);
  EXPECT_TRUE(s.USERS.records.empty());
}

TEST_F(BridgeValues, SecretsAreMaskedAndHiddenFromUnentitledReaders) {
  Server_t s;
  const std::string secret = "Qcd-Secret-Value-123";
  std::string payload;
  CommandStreamOut out(payload);
  out.writeString(secret);
  CommandStreamIn in(payload);
  ASSERT_TRUE(s.IKE.QCD_SECRET.readValue(in));
  EXPECT_EQ(g_sink.take(), std::vector<std::string>{"valueChanged|QCD_SECRET|********|********"});
  EXPECT_EQ(payloadOf(s.IKE.QCD_SECRET), payload);
  {
    HideSecretsScope hide(true);
    std::string hidden;
    CommandStreamOut h(hidden);
    h.writeString(kSecretPlaceholder);
    EXPECT_EQ(payloadOf(s.IKE.QCD_SECRET), hidden);
    EXPECT_EQ(payloadOf(s.CERTMON.SMTP_PASSWORD), hidden);
    EXPECT_EQ(payloadOf(s.CERTMON.SMTP_USER), std::string(4, '\0')) << "other texts are not secret";
    // The placeholder written back leaves the secret as it was.
    CommandStreamIn back(hidden);
    ASSERT_TRUE(s.IKE.QCD_SECRET.readValue(back));
    EXPECT_EQ(s.IKE.QCD_SECRET.get(), secret);
  }
  EXPECT_TRUE(s.CERTMON.SMTP_PASSWORD.secret);
  EXPECT_FALSE(s.CERTMON.SMTP_USER.secret);
  EXPECT_TRUE(g_sink.take().empty());
}
