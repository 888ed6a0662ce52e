#pragma once
// Frame of a kernel host's control device: an AF_UNIX SOCK_SEQPACKET connection to <run>/dev/NAME. One
// datagram each way per request: {u32 code, u32 out-size, in bytes} answered by {u32 status, out bytes}, all
// little-endian. The connection stands for an open file of the device; closing it ends what the file held.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <wire/bytes.h>

namespace kdev {

// Request codes. The control codes keep the device's IOCTL numbers; kRead stands for a read of the file.
inline constexpr uint32_t kRead = 0x00000001;
inline constexpr uint32_t kIoctlBuildNumber = 0x222004;     // out: u32 build number
inline constexpr uint32_t kIoctlRegisterWriter = 0x222008;  // in: u64 channel id
inline constexpr uint32_t kIoctlPairReader = 0x22200C;      // in: u64 channel id
inline constexpr uint32_t kIoctlCall = 0x222010;            // in and out: a call buffer
inline constexpr uint32_t kIoctlPendingSize = 0x222014;     // out: u32 size of the next queued message

inline constexpr uint32_t kStatusSuccess = 0;
inline constexpr uint32_t kStatusUnsuccessful = 0xC0000001;
inline constexpr uint32_t kStatusBufferTooSmall = 0xC0000023;

// A server listens under its device's name with this added, then renames the socket into place: the name a
// connection's peer reports keeps it.
inline constexpr char kListenSuffix[] = ".new";

inline constexpr size_t kRequestHeaderSize = 8;
inline constexpr size_t kReplyHeaderSize = 4;
// The largest datagram either way, its header included; both ends size their socket buffers for it.
inline constexpr size_t kMaxMessage = 128 * 1024;
inline constexpr size_t kSocketBuffer = 2 * kMaxMessage + 4096;

// The frame's fields are little-endian: the wire helpers under the names the frame's users know.
inline void put_u32(uint8_t* p, uint32_t v) { wire::store_le32(p, v); }
inline void put_u64(uint8_t* p, uint64_t v) { wire::store_le64(p, v); }
inline uint32_t get_u32(const uint8_t* p) { return wire::load_le32(p); }
inline uint64_t get_u64(const uint8_t* p) { return wire::load_le64(p); }

}  // namespace kdev
