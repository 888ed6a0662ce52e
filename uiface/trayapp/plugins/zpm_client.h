// The front end's client of the daemon's crypto plug-in manager (bridge module 7): the installed plug-ins and their
// algorithms, switching them on and off, installing and removing plug-ins, and the texts of its status codes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct BridgeFunctions;
class BridgeSession;

// A text of a fixed field: the bytes up to the first NUL, never past the field's end.
std::string fixedFieldText(const char* field, size_t size);

// One installed plug-in as the manager describes it; passed back unchanged.
struct ZPPluginInfo {
  static constexpr size_t kSize = 1192;
  static constexpr uint32_t kFlagKernel = 1u << 0;
  static constexpr uint32_t kFlagEnabled = 1u << 2;
  static constexpr uint32_t kFlagGrey = 1u << 6;
  std::array<char, kSize> raw{};

  std::string name() const { return fixedFieldText(raw.data(), 256); }
  uint32_t versionMajor() const { return u32(256); }
  uint32_t versionMinor() const { return u32(260); }
  std::string company() const { return fixedFieldText(raw.data() + 272, 528 - 272); }
  uint32_t flags() const { return u32(528); }
  uint32_t generation() const { return u32(532); }
  uint32_t openedInstances() const { return u32(540); }
  std::string deviceName() const { return fixedFieldText(raw.data() + 548, 64); }
  std::string filePath() const { return fixedFieldText(raw.data() + 612, 516); }

private:
  uint32_t u32(size_t offset) const;
};

// One algorithm of a plug-in; its first kTemplateSize bytes travel with enable and disable requests.
struct ZPAlgRecord {
  static constexpr size_t kSize = 216;
  static constexpr size_t kTemplateSize = 156;
  static constexpr uint32_t kFlagKernel = 1u << 0;
  static constexpr uint32_t kFlagEnabled = 1u << 2;
  static constexpr uint32_t kFlagActive = 1u << 8;
  std::array<char, kSize> raw{};

  uint32_t algId() const { return u32(0); }
  uint32_t type() const { return u32(4); }
  uint32_t mode() const { return u32(8); }
  std::string name() const { return fixedFieldText(raw.data() + 56, 96); }
  uint32_t flags() const { return u32(152); }

private:
  uint32_t u32(size_t offset) const;
};

class ZpmClient {
public:
  enum Status : uint32_t { kSuccess = 1, kNotFound = 12, kCantInit = 24 };

  ZpmClient() = default;
  ~ZpmClient();
  ZpmClient(const ZpmClient&) = delete;
  ZpmClient& operator=(const ZpmClient&) = delete;

  bool connect();
  // During a request (an administrator login it asked for runs an event loop) the session is only given up: it
  // closes when the outermost request returns, and that request fails.
  void disconnect();
  bool connected() const { return session != nullptr; }

  bool EnableAlg(const std::string& plugin, ZPAlgRecord& record) { return switchAlg(0, plugin, record); }
  bool DisableAlg(const std::string& plugin, ZPAlgRecord& record) { return switchAlg(1, plugin, record); }
  bool EnablePlugin(const std::string& name) { return simple(2, name); }
  bool DisablePlugin(const std::string& name) { return simple(3, name); }
  bool GetPluginInfo(uint32_t index, ZPPluginInfo& info);
  bool GetAlgInfo(uint32_t plugin, uint32_t index, ZPAlgRecord& record);
  bool InstallPlugin(const std::string& path, const std::string& second = {});
  bool UninstallPlugin(const std::string& name, uint32_t& count);

  uint32_t lastStatus() const { return status; }
  std::string lastErrorText() const;
  static const char* StatusToStr(uint32_t code);

  // The replies of the two listings: false when the reply is too short for its status or, with success, for its
  // record; `status` is what the reply says (left alone when it is too short).
  static bool readPluginReply(const std::string& reply, uint32_t& status, ZPPluginInfo& info);
  static bool readAlgReply(const std::string& reply, uint32_t& status, ZPAlgRecord& record);

private:
  bool send(uint32_t command, const std::string& payload, std::string& reply);
  bool switchAlg(uint32_t command, const std::string& plugin, ZPAlgRecord& record);
  bool simple(uint32_t command, const std::string& payload);

  void closeRetired();

  uint32_t status = kSuccess;
  const BridgeFunctions* functions = nullptr;
  BridgeSession* session = nullptr;
  // Requests under way, nested ones included, and the sessions given up meanwhile.
  int inFlight = 0;
  std::vector<BridgeSession*> retired;
};
