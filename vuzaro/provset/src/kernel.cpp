/*
 * Exchanges requests with kernel plug-ins over a device handle and merges their answers into the
 * user-side records. Requests pass through app_ask_kernel(), which works in one buffer: input
 * length, reply capacity and input going in; a length word and the reply coming out. Configuration
 * is fetched in two rounds, first the header for the algorithm count, then header and algorithms
 * in a buffer sized from that count. load_kernel_plugin() runs open, start and fetch in that
 * order, and ZP_U2K_SyncPluginConf() pairs the driver's algorithms with records the caller already
 * holds. The extern "C" functions at the end wrap the same routines for plug-ins.
 */
#include "kernel.h"

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <string>
#include <unistd.h>

#include <dirmap/dirmap.h>
#include <kdev/client.h>
#include <provset/provset.h>

namespace provset {

namespace {

// All bits set, a value no descriptor from open_device() can have, so 0 remains a valid handle.
constexpr uint64_t kNoDevice = ~uint64_t{0};

// Name and Company are copied one byte short and terminated here, so an unterminated text from the
// driver cannot run on.
void take_header(ZPPluginRecord& p, const uint8_t* raw) {
  ZPPluginHeader h;
  std::memcpy(&h, raw, sizeof h);
  std::memcpy(p.Header.Name, h.Name, sizeof h.Name - 1);
  p.Header.Name[sizeof p.Header.Name - 1] = '\0';
  p.Header.VersionMajor = h.VersionMajor;
  p.Header.VersionMinor = h.VersionMinor;
  std::memcpy(p.Header.Date, h.Date, sizeof h.Date);
  std::memcpy(p.Header.Company, h.Company, sizeof h.Company - 1);
  p.Header.Company[sizeof p.Header.Company - 1] = '\0';
  p.Header.AlgCount = h.AlgCount;
  // Whether the plug-in is enabled is decided by the record, not the driver: if the record has
  // ZP_PLG_ENABLE set and the driver sends it clear, it stays set. The not-loaded and not-seeded
  // bits end up clear whichever side had them.
  p.Header.Flags = (h.Flags & ~uint32_t{ZP_PLG_ENABLE | ZP_PLG_NOT_LOADED | ZP_PLG_RNG_NOT_SEEDED}) |
                   (p.Header.Flags & ZP_PLG_ENABLE);
}

// Input and reply share the space after the two length words, hence the larger of the two sizes.
// The bytes start as zero, so input a caller does not fill in is sent as zeros.
std::vector<uint8_t> request(uint32_t in_len, uint32_t capacity) {
  std::vector<uint8_t> buf(8 + std::max(in_len, capacity));
  kdev::put_u32(buf.data(), in_len);
  kdev::put_u32(buf.data() + 4, capacity);
  return buf;
}

}  // namespace

// The handle is set to "none" before anything can fail, so close_device() may be called on it
// after an error. The name becomes the last part of a path, which is why one with a slash is
// refused.
int32_t open_device(const char* name, uint64_t& handle) {
  handle = kNoDevice;
  if (!name || !*name || std::strchr(name, '/')) return ZP_ERR_CANT_OPEN_DRIVER;
  const int fd = kdev::connect_device(std::string(systemTmpDir()) + "dev/" + name);
  if (fd < 0) return ZP_ERR_CANT_OPEN_DRIVER;
  handle = static_cast<uint64_t>(fd);
  return ZP_OK;
}

void close_device(uint64_t& handle) {
  if (handle != kNoDevice) ::close(static_cast<int>(handle));
  handle = kNoDevice;
}

// On entry buf holds the input length at 0, the reply capacity at 4 and the input from 8. On
// success it holds, from 0, a word counting the bytes that follow it, then those bytes. A
// transport or driver failure gives ZP_ERR_IOCTL and leaves buf unchanged; a reply whose length
// word does not fit gives ZP_ERR_INTERNAL with buf already overwritten.
int32_t app_ask_kernel(uint64_t device, uint32_t code, std::vector<uint8_t>& buf) {
  if (device == kNoDevice || buf.size() < 8) return ZP_ERR_IOCTL;
  const uint32_t in_len = kdev::get_u32(buf.data());
  const uint32_t capacity = kdev::get_u32(buf.data() + 4);
  // Added in 64 bits, because a length close to the 32-bit limit would wrap and pass the tests
  // below.
  const uint64_t in_total = uint64_t{in_len} + 8, out_total = uint64_t{capacity} + 8;
  if (in_total > buf.size() || in_total + kdev::kRequestHeaderSize > kdev::kMaxMessage ||
      out_total + kdev::kReplyHeaderSize > kdev::kMaxMessage) {
    ZP_Log(0, "ZP_AppAskKernel: DeviceIoControl failed, error %x)", EMSGSIZE);
    return ZP_ERR_IOCTL;
  }
  std::vector<uint8_t> reply(kdev::kMaxMessage - kdev::kReplyHeaderSize);
  uint32_t status = kdev::kStatusUnsuccessful;
  size_t rlen = 0;
  const kdev::Xfer x = kdev::transact(static_cast<int>(device), code, buf.data(), in_total,
                                      static_cast<uint32_t>(out_total), reply.data(), reply.size(), &status, &rlen);
  if (x != kdev::Xfer::ok || status != kdev::kStatusSuccess) {
    ZP_Log(0, "ZP_AppAskKernel: DeviceIoControl failed, error %x)",
           x == kdev::Xfer::eof     ? EPROTO
           : x == kdev::Xfer::error ? errno
                                    : static_cast<int>(status));
    return ZP_ERR_IOCTL;
  }
  // buf grows for a long reply but never shrinks for a short one, so buf.size() is not the reply
  // length and old bytes may follow it. The first word tells how much was received.
  if (buf.size() < rlen) buf.resize(rlen);
  std::memcpy(buf.data(), reply.data(), rlen);
  const uint32_t word = rlen >= 4 ? kdev::get_u32(buf.data()) : 0;
  // The length word does not count itself: a reply of 8 bytes must carry 4.
  if (rlen < 4 || uint64_t{word} + 4 != rlen) {
    ZP_Log(0, "ZP_AppAskKernel: rlen (%d) should be = %d", static_cast<int>(rlen), static_cast<int>(word + 4));
    return ZP_ERR_INTERNAL;
  }
  return ZP_OK;
}

// Without `entries` only the header is fetched. The checks come before the first write to `rec` or
// `entries`, so a failure leaves both as they were.
int32_t u2k_get_plugin_conf(ZPPluginRecord& rec, ZPAlgEntry* entries, uint32_t room) {
  // The capacity excludes the two length words while kConfHeaderReply excludes only the reply's
  // one: kConfHeaderReply - 4 + 8 is the reply's full size, kConfHeaderReply + 4.
  std::vector<uint8_t> buf = request(4, kConfHeaderReply - 4);
  // The input word selects the answer: 0 asks for the header alone, 1 for the header with the
  // algorithms.
  kdev::put_u32(buf.data() + 8, 0);
  int32_t r = app_ask_kernel(rec.Device, kIoctlGetPluginConf, buf);
  if (r != ZP_OK) {
    ZP_Log(0, "ZP_Conf_U2K_GetPluginConf: ZP_AppAskKernel call.");
    return r;
  }
  if (buf.size() < 4 + kConfHeaderReply) return ZP_ERR_INTERNAL;
  // This status is the plug-in's own result, separate from the success of the exchange that
  // app_ask_kernel() has already checked.
  int32_t status = static_cast<int32_t>(kdev::get_u32(buf.data() + 4));
  if (status != ZP_OK) return status;
  // Copied out because the second round replaces buf.
  std::vector<uint8_t> header(buf.begin() + 16, buf.begin() + 16 + sizeof(ZPPluginHeader));
  if (entries) {
    ZPPluginHeader h;
    std::memcpy(&h, header.data(), sizeof h);
    const uint64_t n = h.AlgCount;
    // The database has room for the recorded entries only.
    if (n > room) return ZP_ERR_NOT_EQUAL;
    const uint64_t capacity = kConfHeaderReply - 4 + kConfAlgReply * n;
    if (capacity + 16 > kdev::kMaxMessage) return ZP_ERR_INTERNAL;
    buf = request(4, static_cast<uint32_t>(capacity));
    kdev::put_u32(buf.data() + 8, 1);
    r = app_ask_kernel(rec.Device, kIoctlGetPluginConf, buf);
    if (r != ZP_OK) return r;
    status = static_cast<int32_t>(kdev::get_u32(buf.data() + 4));
    if (status != ZP_OK) return status;
    const uint32_t len = kdev::get_u32(buf.data());
    if (len != kConfHeaderReply + kConfAlgReply * n) {
      ZP_Log(0, "ZP_Conf_U2K_GetPluginConf: bytes (%d) != oLen (%d)", static_cast<int>(len),
             static_cast<int>(kConfHeaderReply + kConfAlgReply * n));
      return ZP_ERR_INTERNAL;
    }
    for (uint64_t i = 0; i < n; ++i) {
      const uint8_t* a = buf.data() + 4 + kConfHeaderReply + kConfAlgReply * i;
      ZPAlgEntry& e = entries[i];
      // As with the plug-in's enable bit, the entry's own enabled state outlives the copy from the
      // driver.
      const uint32_t enable = e.Alg.Flags & ZP_ALG_ENABLED;
      std::memcpy(&e.Alg, a, sizeof e.Alg);
      e.Alg.Name[sizeof e.Alg.Name - 1] = '\0';
      e.Alg.Flags = (e.Alg.Flags & ~uint32_t{ZP_ALG_ENABLED}) | enable;
      std::memcpy(&e.Ops, a + sizeof e.Alg, sizeof e.Ops);
    }
  }
  // The first reply's header is the one taken: its count is the number of entries filled, whatever the header
  // that came with the algorithms says.
  take_header(rec, header.data());
  return ZP_OK;
}

int32_t load_kernel_plugin(ZPPluginRecord& rec, ZPAlgEntry* entries, uint32_t room) {
  int32_t r = open_device(rec.Service, rec.Device);
  if (r != ZP_OK) {
    ZP_Log(0, "ZP_LoadKernelPlugin: fail to open driver %s. Status=%d", rec.Service, r);
    return r;
  }
  // Eight zero bytes: the start request the kernel GOST plug-in takes; key agreement is a later request.
  std::vector<uint8_t> buf = request(8, 0);
  // From here on the driver may hold a started plug-in, so the failure paths below must undo what
  // was done so far.
  r = app_ask_kernel(rec.Device, kIoctlLoadPlugin, buf);
  if (r != ZP_OK) {
    close_device(rec.Device);
    ZP_Log(0, "ZP_LoadKernelPlugin: fail to initialize kernel plugin %s. Status=%d", rec.Service, r);
    return r;
  }
  r = u2k_get_plugin_conf(rec, nullptr, 0);
  if (r != ZP_OK) {
    ZP_Log(0, "ZP_LoadKernelPlugin: fail to get kernel plugin info %s.", rec.Service);
    // The plug-in has started by now, so it is told to stop before the device is closed. The
    // result of that request is dropped so that the caller sees the error that caused it.
    std::vector<uint8_t> rm = request(0, 0);
    app_ask_kernel(rec.Device, kIoctlRemovePlugin, rm);
    close_device(rec.Device);
    return r;
  }
  if (entries) return u2k_get_plugin_conf(rec, entries, room);
  return ZP_OK;
}

// Asks the driver to remove the plug-in but leaves the device open; closing it is up to the
// caller.
int32_t u2k_finit_plugin(uint64_t device, uint32_t& in_use) {
  in_use = 0;
  ZP_Log(4, "=>ZP_Conf_U2K_FinitPlugin");
  std::vector<uint8_t> buf = request(0, 0);
  int32_t r = app_ask_kernel(device, kIoctlRemovePlugin, buf);
  // A capacity of 0 still leaves room for 8 reply bytes, the length word and this count. If only
  // the length word comes back, the request's zero capacity word is still here and the count reads
  // 0.
  if (r == ZP_OK && buf.size() >= 8) in_use = kdev::get_u32(buf.data() + 4);
  ZP_Log(3, "ZP_Conf_U2K_FinitPlugin status %d", r);
  return r;
}

}  // namespace provset

// Records without ZP_ALG_KERNEL are passed over. KernelIndex must be 0 in the kernel records on
// entry, since the last loop takes a nonzero value as proof of a match. An algorithm missing on
// one side does not stop the work: the other records are still updated and the error is returned
// at the end.
extern "C" int32_t ZP_U2K_SyncPluginConf(uint64_t device, ZPAlgInstance* records, uint32_t count,
                                         uint64_t* open_entry) {
  using namespace provset;
  if (!records && count) return ZP_ERR_BAD_PARAMETERS;
  uint32_t expected = 0;
  for (uint32_t i = 0; i < count; ++i)
    if (records[i].Alg.Flags & ZP_ALG_KERNEL) ++expected;
  std::vector<uint8_t> buf(8 + kConfHeaderReply);
  kdev::put_u32(buf.data(), 4);
  kdev::put_u32(buf.data() + 4, kConfHeaderReply - 4);
  int32_t r = app_ask_kernel(device, kIoctlGetPluginConf, buf);
  if (r != ZP_OK) {
    ZP_Log(0, "ZP_U2K_SyncPluginConf: ZP_AppAskKernel call.");
    return r;
  }
  if (buf.size() < 4 + kConfHeaderReply) return ZP_ERR_INTERNAL;
  int32_t status = static_cast<int32_t>(kdev::get_u32(buf.data() + 4));
  if (status != ZP_OK) return status;
  ZPPluginHeader h;
  std::memcpy(&h, buf.data() + 16, sizeof h);
  h.Name[sizeof h.Name - 1] = '\0';
  // Equal counts do not prove equal lists, so both directions are still compared below.
  if (h.AlgCount != expected) {
    ZP_Log(0, "ZP_U2K_SyncPluginConf: algorithm count from driver = %u, expected %u", h.AlgCount, expected);
    return ZP_ERR_INTERNAL;
  }
  const uint64_t n = h.AlgCount;
  const uint64_t capacity = kConfHeaderReply - 4 + kConfAlgReply * n;
  if (capacity + 16 > kdev::kMaxMessage) return ZP_ERR_NO_MEMORY;
  buf.assign(8 + capacity, 0);
  kdev::put_u32(buf.data(), 4);
  kdev::put_u32(buf.data() + 4, static_cast<uint32_t>(capacity));
  kdev::put_u32(buf.data() + 8, 1);
  r = app_ask_kernel(device, kIoctlGetPluginConf, buf);
  if (r != ZP_OK) return r;
  const uint32_t len = kdev::get_u32(buf.data());
  const uint32_t want = static_cast<uint32_t>(kConfHeaderReply + kConfAlgReply * n);
  // A reply this short has no status word to read. The status is then tested before the full
  // length, so that a driver's refusal is returned as such even if its reply is shorter than
  // `want`.
  if (len < 4) {
    ZP_Log(0, "ZP_U2K_SyncPluginConf: bytes (%d) != oLen (%d)", static_cast<int>(len), static_cast<int>(want));
    return ZP_ERR_INTERNAL;
  }
  status = static_cast<int32_t>(kdev::get_u32(buf.data() + 4));
  if (status != ZP_OK) return status;
  if (len != want) {
    ZP_Log(0, "ZP_U2K_SyncPluginConf: bytes (%d) != oLen (%d)", static_cast<int>(len), static_cast<int>(want));
    return ZP_ERR_INTERNAL;
  }
  if (open_entry) *open_entry = kdev::get_u64(buf.data() + 8);
  int32_t result = ZP_OK;
  for (uint64_t k = 0; k < n; ++k) {
    ZPAlgRecord a;
    // Copied rather than cast, as the byte buffer promises no alignment for the record.
    std::memcpy(&a, buf.data() + 4 + kConfHeaderReply + kConfAlgReply * k, sizeof a);
    a.Name[sizeof a.Name - 1] = '\0';
    // Counts only kernel records, to be comparable with k: in a list of kernel, user, kernel, the
    // third record has p = 1. A different order is logged and accepted, because the match goes by
    // identity and not by position.
    uint32_t p = 0;
    ZPAlgInstance* match = nullptr;
    for (uint32_t i = 0; i < count; ++i) {
      if (!(records[i].Alg.Flags & ZP_ALG_KERNEL)) continue;
      const ZPAlgRecord& u = records[i].Alg;
      if (u.Id == a.Id && u.Type == a.Type && u.Mode == a.Mode && std::strncmp(u.Name, a.Name, sizeof u.Name) == 0) {
        match = &records[i];
        break;
      }
      ++p;
    }
    if (!match) {
      ZP_Log(0, "ZP_U2K_SyncPluginConf: kernel alg not found on user side, plg='%s', alg='%s'", h.Name, a.Name);
      result = ZP_ERR_CANT_GET_PLUGIN_CONF;
      continue;
    }
    if (p != k)
      ZP_Log(2, "ZP_U2K_SyncPluginConf: kernel alg idx mismatch, plg='%s', alg='%s', kidx=%u, uidx=%u", h.Name, a.Name,
             p, static_cast<uint32_t>(k));
    match->Alg.Flags |= a.Flags & ZP_ALG_MULTICORE;
    // Stored from 1 so that 0 can mean "no match": the driver's third algorithm has k = 2 and gets
    // 3.
    match->KernelIndex = static_cast<uint32_t>(k + 1);
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (!(records[i].Alg.Flags & ZP_ALG_KERNEL) || records[i].KernelIndex) continue;
    // The record's name may fill its field with no terminator, so the copy for the log has one
    // byte more.
    char name[sizeof records[i].Alg.Name + 1] = {};
    std::memcpy(name, records[i].Alg.Name, sizeof records[i].Alg.Name);
    ZP_Log(0, "ZP_U2K_SyncPluginConf: kernel alg not found on kernel side, plg='%s', alg='%s'", h.Name, name);
    // An algorithm the driver does not offer must not remain active on the user side.
    records[i].Alg.Flags &= ~uint32_t{ZP_ALG_ACTIVE};
    result = ZP_ERR_CANT_GET_PLUGIN_CONF;
  }
  return result;
}

// The device routines for user plug-ins with a kernel twin.
extern "C" int32_t ZP_AppOpenDevice(const char* name, uint64_t* handle) {
  if (!handle) return ZP_ERR_BAD_PARAMETERS;
  return provset::open_device(name, *handle);
}

// The handle comes by value, so the caller's variable keeps its old number. It must not be closed
// again, since the system may have given that descriptor to something else.
extern "C" void ZP_AppCloseDevice(uint64_t handle) { provset::close_device(handle); }

// Works on a copy, so the caller's buffer changes only on success. The buffer must start with the
// same two length words as in app_ask_kernel().
extern "C" int32_t ZP_AppAskKernel(uint64_t device, uint32_t code, void* buffer, uint32_t size, uint32_t* reply_size) {
  if (!buffer || size < 8 || !reply_size) return ZP_ERR_BAD_PARAMETERS;
  std::vector<uint8_t> buf(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size);
  const int32_t r = provset::app_ask_kernel(device, code, buf);
  if (r != ZP_OK) return r;
  // The copy is larger than `size` only if the reply outgrew it. The request has been carried out
  // by then, so repeating it with a larger buffer runs it a second time.
  if (buf.size() > size) return ZP_ERR_BUFFER_TOO_SMALL;
  std::memcpy(buffer, buf.data(), buf.size());
  *reply_size = static_cast<uint32_t>(buf.size());
  return ZP_OK;
}

// The count is written on failure too, as 0, so the return value must be checked before relying on
// it.
extern "C" int32_t ZP_U2K_FinitPlugin(uint64_t device, uint32_t* in_use) {
  uint32_t n = 0;
  const int32_t r = provset::u2k_finit_plugin(device, n);
  if (in_use) *in_use = n;
  return r;
}
