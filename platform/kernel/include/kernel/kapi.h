#pragma once
// Services the kernel host gives the driver modules it loads: tagged pool memory, the debug log, time, processor
// count, and control devices served as sockets <run>/dev/NAME. A module links this library; the host and every
// module of one process share its state.
#include <kernel/export.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace kapi {

using NTSTATUS = uint32_t;
inline constexpr NTSTATUS STATUS_SUCCESS = 0;
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = 0xC0000001;
inline constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = 0xC0000002;
inline constexpr NTSTATUS STATUS_NO_MEMORY = 0xC0000017;
inline constexpr NTSTATUS STATUS_CANCELLED = 0xC0000120;
inline constexpr NTSTATUS STATUS_REGISTRY_IO_FAILED = 0xC000014D;

// Pool tags: the four tag bytes in memory order, as the kernel prints them ('p','1','6','8').
constexpr uint32_t make_tag(char a, char b, char c, char d) {
  return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 | uint32_t(uint8_t(d)) << 24;
}
// Blocks are 16-byte aligned; null on failure or for a size beyond what one block may hold.
KERNEL_API void* pool_alloc(size_t size, uint32_t tag);
KERNEL_API void pool_free(void* block);
// Blocks of one tag now outstanding (for leak checks).
KERNEL_API int64_t pool_tag_blocks(uint32_t tag);
// Makes the next `count` allocations fail (tests of the failure paths); 0 turns it off.
KERNEL_API void pool_fail_after(int64_t successes, int64_t failures);

// The debug log: one line per call, appended to the host's debug log file (stderr when none is set).
KERNEL_API void dbg_print(const char* line);
KERNEL_API void dbg_set_file(const std::string& path);

// Time. The tick counts 100-ns units since the host's clock origin (CLOCK_MONOTONIC); the system time is
// UTC in 100-ns units since 1601, local time the same in the host's time zone.
KERNEL_API uint64_t tick_count();
KERNEL_API uint32_t tick_increment();
KERNEL_API uint64_t system_time();
KERNEL_API uint64_t local_time(uint64_t system);
// Shifts tick_count forward (tests of second-based clocks).
KERNEL_API void tick_advance(uint64_t units);
KERNEL_API uint32_t active_processors();

// An open file of a control device: one socket connection. `context` belongs to the driver.
struct KFile {
  void* context = nullptr;
  uint32_t uid = 0;
  uint32_t pid = 0;
  int fd = -1;
  void* host = nullptr;  // the host's own record of the connection
};

// The driver's dispatch of one control device. Every request completes at once from the host's point of view:
// the routine returns its status and, through *info, how many bytes of the buffer go back.
struct KDeviceOps {
  void* ctx = nullptr;
  void (*create)(void* ctx, KFile* file) = nullptr;
  // Buffered control call: buf holds max(in_len, out_len) bytes, the input first.
  NTSTATUS(*ioctl)
  (void* ctx, KFile* file, uint32_t code, uint8_t* buf, uint32_t in_len, uint32_t out_len, uint32_t* info) = nullptr;
  NTSTATUS (*read)(void* ctx, KFile* file, uint8_t* buf, uint32_t len, uint32_t* info) = nullptr;
  void (*cleanup)(void* ctx, KFile* file) = nullptr;
  void (*close)(void* ctx, KFile* file) = nullptr;
  // Internal request from another module of this process (optional): no input, out_len bytes of output room.
  NTSTATUS (*internal)(void* ctx, uint32_t code, uint8_t* out, uint32_t out_len, uint32_t* info) = nullptr;
};

struct KDevice;
// Serves <run>/dev/NAME (mode 0600, folder 0700) until device_delete. Only uid 0 and the host's own user may
// connect. Null when the name is bad, taken or the socket cannot be made.
KERNEL_API KDevice* device_create(const char* name, const KDeviceOps& ops);
// Stops accepting, ends every connection (blocked reads see file_alerted) and waits until each file has been
// cleaned up and closed.
KERNEL_API void device_delete(KDevice* device);
// True when a blocking routine on this file must give up: its connection hung up or the device is going.
KERNEL_API bool file_alerted(KFile* file);
// Another module's device by name, held referenced until device_release: null when no such device exists or it is
// going. device_delete waits until every reference has been released.
KERNEL_API KDevice* device_reference(const char* name);
KERNEL_API void device_release(KDevice* device);
// Sends an internal request to a referenced device. STATUS_NOT_IMPLEMENTED when it serves none.
KERNEL_API NTSTATUS device_internal_request(KDevice* device, uint32_t code, uint8_t* out, uint32_t out_len,
                                            uint32_t* info);
// The folder the devices live in: <run>/dev.
KERNEL_API std::string device_folder();

// A driver module exports `kmod_driver_entry`, run once when the host loads it with the registry path of its
// service key. On success the module may set `unload`, which the host runs before it unloads the module; a module
// that sets none cannot be stopped and stays loaded until the host ends.
struct KDriverObject {
  void (*unload)(KDriverObject* driver) = nullptr;
  void* context = nullptr;
};
using KDriverEntry = NTSTATUS (*)(KDriverObject* driver, const char* registry_path);
inline constexpr char kDriverEntryName[] = "kmod_driver_entry";

}  // namespace kapi

// The entry every driver module defines (kapi::kDriverEntryName); the host finds it by name.
extern "C" kapi::NTSTATUS kmod_driver_entry(kapi::KDriverObject* driver, const char* registry_path);
