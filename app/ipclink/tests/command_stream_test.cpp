// Payload encoding: layouts, short payloads and the identity record.
#include <bridge/command_stream.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace {

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

TEST(CommandStream, WritesLittleEndianFieldsWithoutGaps) {
  std::string out;
  CommandStreamOut w(out);
  w.writeU32(0x04030201);
  w.writeU16(0x0605);
  w.writeBool(true);
  w.writeBool(false);
  w.writeU64(0x0807060504030201ULL);
  w.writeCString("1.0");
  w.writeString("");
  w.writeCString(nullptr);
  w.writeList(std::vector<uint32_t>{7, 8});
  EXPECT_EQ(out, bytes({1,   2, 3, 4, 5, 6, 1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 3, 0, 0, 0, '1', '.',
                        '0', 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 7, 0, 0, 0, 8, 0, 0, 0}));
}

TEST(CommandStream, RoundTripsEveryKind) {
  std::string out;
  CommandStreamOut w(out);
  bridge::AppInfo app{"/usr/bin/trayapp", "42", "alice", "3"};
  w.writeI32(-5);
  w.writeI64(-6);
  w.writeAppInfo(app);
  w.writeList(std::vector<std::string>{"a", "", "bc"});
  CommandStreamIn r(out);
  EXPECT_EQ(r.readI32(), -5);
  EXPECT_EQ(r.readI64(), -6);
  bridge::AppInfo back;
  r.readAppInfo(back);
  EXPECT_EQ(back, app);
  std::vector<std::string> list{"stale"};
  r.readList(list);
  EXPECT_EQ(list, (std::vector<std::string>{"a", "", "bc"}));
  EXPECT_EQ(r.remaining(), 0u);
}

// Each case: a payload and how many reads of "string, then u32" succeed before CommandStreamError.
TEST(CommandStream, ShortPayloadsThrowTheCharacterPointer) {
  struct Case {
    std::string payload;
    int readsBeforeThrow;
  };
  const Case cases[] = {
      {"", 0},                             // no length at all
      {bytes({5, 0, 0}), 0},               // a length cut short
      {bytes({5, 0, 0, 0}) + "abcd", 0},   // 5 announced, 4 left
      {bytes({5, 0, 0, 0}) + "abcde", 1},  // the string reads, the u32 after it throws
  };
  for (const Case& c : cases) {
    CommandStreamIn in(c.payload);
    int done = 0;
    const char* thrown = nullptr;
    try {
      EXPECT_EQ(in.readString(), "abcde");
      ++done;
      in.readU32();
    } catch (const char* e) {
      thrown = e;
    }
    ASSERT_NE(thrown, nullptr) << c.payload.size();
    EXPECT_STREQ(thrown, "CommandStreamError");
    EXPECT_EQ(done, c.readsBeforeThrow) << c.payload.size();
  }
}

TEST(CommandStream, BooleanIsTrueOnlyForOne) {
  const std::string p = bytes({1, 2, 0, 255});
  CommandStreamIn in(p);
  EXPECT_TRUE(in.readBool());
  EXPECT_FALSE(in.readBool());
  EXPECT_FALSE(in.readBool());
  EXPECT_FALSE(in.readBool());
}

TEST(CommandStream, ForgedListCountThrowsBeforeAllocating) {
  const std::string p = bytes({0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0});
  CommandStreamIn in(p);
  std::vector<std::string> list;
  EXPECT_THROW(in.readList(list), const char*);
  EXPECT_TRUE(list.empty());
}

TEST(CommandStream, AppInfoOfThisProcess) {
  const bridge::AppInfo& me = bridge::AppInfo::get();
  EXPECT_EQ(me.processId, std::to_string(getpid()));
  char exe[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  EXPECT_EQ(me.exePath, exe);
  EXPECT_FALSE(me.userName.empty());
  // Either the login session number or the error text; never empty.
  EXPECT_FALSE(me.sessionId.empty());
  EXPECT_EQ(&me, &bridge::AppInfo::get());
}

}  // namespace
