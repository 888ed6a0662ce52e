// Keys for the packet engine: algorithm instances opened in the driver through its crypto plug-in manager
// (ZP_K2U_Open and ZP_K2U_Close on its control device), with the kernel plug-in's record and six values that the
// plug-in configuration holds. Key bytes live only in the request, which is wiped after the call; neither is
// logged.
#include <kdev/pool.h>
#include <openssl/crypto.h>
#include <provset/provset.h>

#include <cstring>
#include <vector>

#include "zp_internal.h"

namespace zp {

namespace {

constexpr uint32_t kIoctlOpen = 0x222190;
constexpr uint32_t kIoctlClose = 0x222194;
constexpr size_t kOpsAt = 156;
constexpr size_t kFlagsAt = 204;
constexpr size_t kParamLenAt = 208;
constexpr size_t kRecordHead = 210;
constexpr uint32_t kReplyRoom = 20;

// Connections that open and close at most: keys for several handshakes are opened at once on as many.
constexpr size_t kConnections = 4;

kdev::CallPool& calls() {
  static kdev::CallPool pool(kConnections);
  return pool;
}

int32_t ask(int device, uint32_t code, std::vector<uint8_t>& in, uint8_t* reply, size_t* reply_len) {
  // A connection the calls did not start with (one closed since, its number perhaps reused) is never written to.
  if (device < 0 || device != calls().first()) return ZP_ERR_CANT_OPEN_DRIVER;
  uint32_t status = 0;
  const kdev::Xfer x = calls().transact(code, in.data(), in.size(), kReplyRoom, reply, kReplyRoom, &status, reply_len,
                                        std::chrono::steady_clock::now() + kdev::kAnswerLimit);
  if (x != kdev::Xfer::ok) return ZP_ERR_IOCTL;
  return status == 0 ? ZP_OK : ZP_ERR_DRIVER_IOCTL;
}

int engine_device() {
  const uint64_t handle = ZP_Conf_GetCPMDevHandle();
  return handle > 0x7FFFFFFF ? -1 : int(handle);
}

}  // namespace

void start_kernel_calls() {
  const int device = engine_device();
  if (device < 0) {
    calls().close();
    return;
  }
  // The others are opened to the same device and checked as the first was.
  calls().start(device, false, [device](kdev::Deadline until) { return kdev::connect_peer(device, until); });
}

void stop_kernel_calls() { calls().close(); }

KernelKey::~KernelKey() {
  if (!context) return;
  std::vector<uint8_t> in(16, 0);
  std::memcpy(in.data() + 8, &context, 8);
  uint8_t reply[kReplyRoom];
  size_t len = 0;
  // An SA that took the instance over closes it itself; the driver then refuses this close.
  (void)ask(device, kIoctlClose, in, reply, &len);
}

int32_t open_kernel_key_with(const ZPAlgInstance& plugin_alg, int device, const uint8_t* key, size_t length,
                             ZPHandle* out) {
  if (length > 0xFFFF || (length && !key)) return ZP_ERR_BAD_PARAMETERS;
  std::vector<uint8_t> in(8 + kRecordHead + length, 0);
  const uint32_t stated = uint32_t(kRecordHead + length);
  std::memcpy(in.data(), &stated, 4);
  uint8_t* rec = in.data() + 8;
  std::memcpy(rec, &plugin_alg.Alg, sizeof plugin_alg.Alg);
  std::memcpy(rec + kOpsAt, &plugin_alg.Ops, sizeof plugin_alg.Ops);
  // One state per processor when the plug-in offers it: the engine's workers apply SAs in parallel.
  const uint32_t open_flags = plugin_alg.Alg.Flags & ZP_ALG_MULTICORE;
  std::memcpy(rec + kFlagsAt, &open_flags, 4);
  const uint16_t k = uint16_t(length);
  std::memcpy(rec + kParamLenAt, &k, 2);
  if (length) std::memcpy(rec + kRecordHead, key, length);
  uint8_t reply[kReplyRoom] = {};
  size_t reply_len = 0;
  const int32_t status = ask(device, kIoctlOpen, in, reply, &reply_len);
  OPENSSL_cleanse(in.data(), in.size());
  if (status != ZP_OK) return status;
  if (reply_len != kReplyRoom || kdev::get_u32(reply) != 16 || kdev::get_u32(reply + 4) != ZP_OK)
    return ZP_ERR_DRIVER_IOCTL;
  auto object = std::make_shared<KernelKey>();
  object->device = device;
  object->context = kdev::get_u64(reply + 12);
  const ZPHandle handle = register_object(object);
  if (handle == 0) return ZP_ERR_NO_MEMORY;
  *out = handle;
  return ZP_OK;
}

int32_t open_kernel_key(const ZPAlgRecord& alg, const uint8_t* key, size_t length, ZPHandle* out) {
  ZPAlgRecord request{};
  request.Id = alg.Id;
  request.Type = alg.Type;
  request.Mode = alg.Mode;
  request.KeyLength = alg.KeyLength;
  request.OutputLength = alg.OutputLength;
  request.Flags = ZP_ALG_KERNEL;
  ZPAlgInstance* found = nullptr;
  const int32_t status = ZP_Conf_GetAlg(nullptr, &request, &found);
  if (status != ZP_OK || !found) return status == ZP_OK ? ZP_ERR_NOT_FOUND : status;
  const ZPAlgInstance plugin_alg = *found;
  ZP_Conf_ReturnAlg(found);
  delete found;
  return open_kernel_key_with(plugin_alg, engine_device(), key, length, out);
}

}  // namespace zp
