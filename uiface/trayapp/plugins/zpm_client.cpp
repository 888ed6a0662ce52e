#include "plugins/zpm_client.h"

#include <bridge/command_stream.h>
#include <bridge/ids.h>
#include <ipclink/client.h>

#include <cstring>

namespace {

uint32_t readU32(const char* p) {
  uint32_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;  // little-endian on every platform the daemon runs on
}

std::string u32Bytes(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), sizeof v); }

const char* const kStatusTexts[] = {"Success",
                                    "Not supported",
                                    "Internal error",
                                    "Inconsistence template",
                                    "Invalid handle",
                                    "Bad handle",
                                    "Not enough output buffer size",
                                    "Weak key for this cryptoalgorithm",
                                    "Not enough memory",
                                    "Bad parameters",
                                    "Bad device handle",
                                    "Result for look up: not found",
                                    "Result for look up: not found cfg file",
                                    "Can't open driver",
                                    "Value not equal",
                                    "Can't load library",
                                    "Can't get proc address from library",
                                    "Already exist",
                                    "Failure",
                                    "Error ioctl call",
                                    "You user",
                                    "Can't get value",
                                    "Can't get key",
                                    "Can't init",
                                    "Can't create",
                                    "Can't open",
                                    "Can't close",
                                    "Can't copy",
                                    "Can't delete",
                                    "Can't add",
                                    "You must reboot",
                                    "Bad cfg file",
                                    "Can't write cfg",
                                    "Bad flags",
                                    "Not loaded",
                                    "Ref count",
                                    "Can't get plugin conf",
                                    "Load plugin error",
                                    "Unload plugin error",
                                    "Install driver error",
                                    "Open driver error",
                                    "Driver ioctl error",
                                    "Start driver error",
                                    "Stop driver error",
                                    "Delete driver error",
                                    "Duplicated driver",
                                    "File install error",
                                    "File lock error",
                                    "File delete error",
                                    "Twin algorithms",
                                    "Algorithm not found",
                                    "Not loaded(2)",
                                    "Error name",
                                    "Not initialized",
                                    "Key not found"};

}  // namespace

std::string fixedFieldText(const char* field, size_t size) {
  const void* end = std::memchr(field, 0, size);
  return std::string(field, end ? static_cast<const char*>(end) - field : size);
}

uint32_t ZPPluginInfo::u32(size_t offset) const { return readU32(raw.data() + offset); }
uint32_t ZPAlgRecord::u32(size_t offset) const { return readU32(raw.data() + offset); }

const char* ZpmClient::StatusToStr(uint32_t code) {
  constexpr uint32_t count = sizeof kStatusTexts / sizeof kStatusTexts[0];
  return code >= 1 && code <= count ? kStatusTexts[code - 1] : "unknown error";
}

std::string ZpmClient::lastErrorText() const {
  return connected() ? StatusToStr(status) : "Can't send command to tunneld";
}

bool ZpmClient::connect() {
  if (connected()) return true;
  status = kCantInit;
  functions = Bridge_GetFunctions();
  session = functions ? functions->openSession("ZP manager") : nullptr;
  if (!session) {
    functions = nullptr;
    return false;
  }
  return true;
}

ZpmClient::~ZpmClient() {
  disconnect();
  closeRetired();
}

void ZpmClient::disconnect() {
  if (!session) return;
  if (inFlight > 0)
    retired.push_back(session);
  else
    functions->closeSession(session);
  session = nullptr;
  functions = nullptr;
}

void ZpmClient::closeRetired() {
  const BridgeFunctions* bridge = Bridge_GetFunctions();
  for (BridgeSession* s : retired) bridge->closeSession(s);
  retired.clear();
}

bool ZpmClient::send(uint32_t command, const std::string& payload, std::string& reply) {
  if (!connected()) {
    status = kCantInit;
    return false;
  }
  status = kSuccess;
  reply.clear();
  BridgeSession* used = session;
  ++inFlight;
  bool ok = functions->sendCommand(used, MODULE_CRYPTO_PLUGINS, command, payload.data(),
                                   static_cast<uint32_t>(payload.size()), &reply);
  --inFlight;
  // Given up while the request ran: whatever it got belongs to a session that is gone.
  if (used != session) ok = false;
  if (inFlight == 0) closeRetired();
  return ok;
}

bool ZpmClient::switchAlg(uint32_t command, const std::string& plugin, ZPAlgRecord& record) {
  std::string payload, reply;
  CommandStreamOut(payload).writeString(plugin);
  payload.append(record.raw.data(), ZPAlgRecord::kTemplateSize);
  if (!send(command, payload, reply) || reply.size() != 4 + ZPAlgRecord::kTemplateSize) return false;
  status = readU32(reply.data());
  if (status != kSuccess) return false;
  std::memcpy(record.raw.data(), reply.data() + 4, ZPAlgRecord::kTemplateSize);
  return true;
}

bool ZpmClient::simple(uint32_t command, const std::string& payload) {
  std::string reply;
  if (!send(command, payload, reply) || reply.size() < 4) return false;
  status = readU32(reply.data());
  return status == kSuccess;
}

bool ZpmClient::InstallPlugin(const std::string& path, const std::string& second) {
  std::string payload;
  CommandStreamOut out(payload);
  out.writeString(path);
  out.writeString(second);
  return simple(6, payload);
}

bool ZpmClient::UninstallPlugin(const std::string& name, uint32_t& count) {
  count = 0;
  std::string payload, reply;
  CommandStreamOut(payload).writeString(name);
  if (!send(7, payload, reply) || reply.size() != 8) return false;
  status = readU32(reply.data());
  count = readU32(reply.data() + 4);
  return status == kSuccess;
}

bool ZpmClient::readPluginReply(const std::string& reply, uint32_t& replyStatus, ZPPluginInfo& info) {
  if (reply.size() < 4) return false;
  replyStatus = readU32(reply.data());
  if (replyStatus != kSuccess) return true;
  if (reply.size() < 4 + ZPPluginInfo::kSize) return false;
  std::memcpy(info.raw.data(), reply.data() + 4, ZPPluginInfo::kSize);
  return true;
}

bool ZpmClient::readAlgReply(const std::string& reply, uint32_t& replyStatus, ZPAlgRecord& record) {
  if (reply.size() < 4) return false;
  replyStatus = readU32(reply.data());
  if (replyStatus != kSuccess) return true;
  if (reply.size() < 4 + ZPAlgRecord::kSize) return false;
  std::memcpy(record.raw.data(), reply.data() + 4, ZPAlgRecord::kSize);
  return true;
}

bool ZpmClient::GetPluginInfo(uint32_t index, ZPPluginInfo& info) {
  std::string reply;
  uint32_t replyStatus = kSuccess;
  ZPPluginInfo read;
  // A reply cut short ends the listing as a failed request does.
  if (!send(4, u32Bytes(index), reply) || !readPluginReply(reply, replyStatus, read)) return false;
  // Running past the end of the list is how a listing ends: no error is left behind.
  status = replyStatus == kNotFound ? kSuccess : replyStatus;
  if (replyStatus != kSuccess) return false;
  info = read;
  return true;
}

bool ZpmClient::GetAlgInfo(uint32_t plugin, uint32_t index, ZPAlgRecord& record) {
  std::string reply;
  uint32_t replyStatus = kSuccess;
  ZPAlgRecord read;
  if (!send(5, u32Bytes(plugin) + u32Bytes(index), reply) || !readAlgReply(reply, replyStatus, read)) return false;
  status = replyStatus == kNotFound ? kSuccess : replyStatus;
  if (replyStatus != kSuccess) return false;
  record = read;
  return true;
}
