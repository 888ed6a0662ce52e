// The plug-in manager client against a scripted module 7: listings that end past the last entry without an error,
// a record cut short ending the listing as a failure, the record an enable hands back, the count of open instances
// a refused removal gives, and the status texts.
#include "plugins/zpm_client.h"
#include "scripted_server.h"

#include <bridge/command_stream.h>
#include <bridge/ids.h>
#include <ipclink/server.h>
#include <ipclink/tuning.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::string u32s(std::initializer_list<uint32_t> values) {
  std::string out;
  for (uint32_t v : values) out.append(reinterpret_cast<const char*>(&v), sizeof v);
  return out;
}

// Module 7 of the daemon: every request kept, replies from `answer`.
class Manager : public CommandListener {
public:
  Manager() : CommandListener(MODULE_CRYPTO_PLUGINS) {}
  bool handleCommand(BridgeSession*, uint32_t command, const std::string& payload, std::string& reply) override {
    std::lock_guard<std::mutex> g(lock);
    requests.emplace_back(command, payload);
    return answer(command, payload, reply);
  }
  std::mutex lock;
  std::vector<std::pair<uint32_t, std::string>> requests;
  std::function<bool(uint32_t, const std::string&, std::string&)> answer;
};

ZPPluginInfo plugin(const char* name, uint32_t flags) {
  ZPPluginInfo p;
  std::strncpy(p.raw.data(), name, 255);
  std::memcpy(p.raw.data() + 528, &flags, 4);
  // A company name that fills its field to the end, with no terminator.
  std::memset(p.raw.data() + 272, 'C', 528 - 272);
  return p;
}

class ZpmClientTest : public testing::Test {
protected:
  void SetUp() override {
    AddCommandListener(&manager);
    server.start();
    bridge::tuning::setConnectWaitMs(5000);
  }
  void TearDown() override {
    client.disconnect();
    server.stop();
    bridge::tuning::setConnectWaitMs(50);
    DelCommandListener(&manager);
  }
  Manager manager;
  uilogic_test::ScriptedServer server;
  ZpmClient client;
};

TEST_F(ZpmClientTest, ListingEndsPastTheLastEntryWithoutAnError) {
  const std::vector<ZPPluginInfo> plugins = {plugin("gost", 1 | 4), plugin("soft", 4)};
  manager.answer = [&](uint32_t command, const std::string& payload, std::string& reply) {
    if (command != 4 || payload.size() != 4) return false;
    uint32_t i = 0;
    std::memcpy(&i, payload.data(), 4);
    if (i >= plugins.size()) {
      reply = u32s({12});
      return true;
    }
    reply = u32s({1}) + std::string(plugins[i].raw.data(), ZPPluginInfo::kSize);
    return true;
  };
  ASSERT_TRUE(client.connect());
  std::vector<std::string> names;
  ZPPluginInfo info;
  for (uint32_t i = 0; client.GetPluginInfo(i, info); ++i) names.push_back(info.name());
  EXPECT_EQ(names, (std::vector<std::string>{"gost", "soft"}));
  EXPECT_EQ(client.lastStatus(), 1u);
  ASSERT_TRUE(client.GetPluginInfo(0, info));
  EXPECT_EQ(info.flags() & ZPPluginInfo::kFlagKernel, 1u);
  EXPECT_EQ(info.company(), std::string(528 - 272, 'C'));

  // A record cut short ends the listing like a failed request.
  manager.answer = [&](uint32_t, const std::string&, std::string& reply) {
    reply = u32s({1}) + std::string(100, 'x');
    return true;
  };
  EXPECT_FALSE(client.GetPluginInfo(0, info));
  EXPECT_EQ(client.lastStatus(), 1u);
  ZPAlgRecord record;
  EXPECT_FALSE(client.GetAlgInfo(0, 0, record));
}

TEST_F(ZpmClientTest, RequestsAndTheirReplies) {
  ZPAlgRecord record;
  std::memset(record.raw.data(), 'a', ZPAlgRecord::kSize);
  manager.answer = [&](uint32_t command, const std::string&, std::string& reply) {
    switch (command) {
      case 1:
        reply = u32s({1}) + std::string(ZPAlgRecord::kTemplateSize, 'b');
        return true;
      case 7:
        reply = u32s({29, 3});
        return true;
      case 6:
        reply = u32s({18});
        return true;
      default:
        return false;
    }
  };
  // Not connected: nothing is sent.
  EXPECT_FALSE(client.DisableAlg("gost", record));
  EXPECT_EQ(client.lastStatus(), 24u);
  EXPECT_EQ(client.lastErrorText(), "Can't send command to tunneld");
  ASSERT_TRUE(client.connect());

  EXPECT_TRUE(client.DisableAlg("gost", record));
  EXPECT_EQ(std::string(record.raw.data(), ZPAlgRecord::kTemplateSize), std::string(ZPAlgRecord::kTemplateSize, 'b'));
  EXPECT_EQ(std::string(record.raw.data() + ZPAlgRecord::kTemplateSize, 60), std::string(60, 'a'));
  {
    std::lock_guard<std::mutex> g(manager.lock);
    ASSERT_EQ(manager.requests.size(), 1u);
    std::string expected;
    CommandStreamOut(expected).writeString("gost");
    expected += std::string(ZPAlgRecord::kTemplateSize, 'a');
    EXPECT_EQ(manager.requests[0].second, expected);
  }
  uint32_t count = 99;
  EXPECT_FALSE(client.UninstallPlugin("gost", count));
  EXPECT_EQ(client.lastStatus(), 29u);
  EXPECT_EQ(count, 3u);
  EXPECT_FALSE(client.InstallPlugin("/tmp/x.so"));
  EXPECT_EQ(client.lastErrorText(), "Already exist");
  // Refused by the daemon: no answer, the status stays 1.
  EXPECT_FALSE(client.EnablePlugin("gost"));
  EXPECT_EQ(client.lastStatus(), 1u);
  {
    std::lock_guard<std::mutex> g(manager.lock);
    EXPECT_EQ(manager.requests.back().second, "gost");
  }
  EXPECT_STREQ(ZpmClient::StatusToStr(0), "unknown error");
  EXPECT_STREQ(ZpmClient::StatusToStr(56), "unknown error");
  EXPECT_STREQ(ZpmClient::StatusToStr(55), "Key not found");
  EXPECT_STREQ(ZpmClient::StatusToStr(29), "Can't delete");
}

}  // namespace
