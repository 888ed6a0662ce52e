#pragma once
// The packet driver's named-procedure channel, as both of its ends and the test doubles see it: call words,
// the call buffer and the interface description exchanged by WRAP_CTL_BIND and WRAP_CTL_LOOKUP.
#include <kdev/frame.h>
#include <wire/bytes.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sievedrv {

inline constexpr char kDeviceName[] = "SIEVEDRV";
inline constexpr uint32_t kBuildNumber = 23777;

// Call word: interface index in bits 0-15, method index in bits 16-30, bit 31 a flag receivers mask off.
inline constexpr uint32_t kCtlInterface = 0xFFFF;
inline constexpr uint32_t WRAP_CTL_BIND = 0x8001FFFF;
inline constexpr uint32_t WRAP_CTL_LOOKUP = 0x8002FFFF;
inline constexpr uint32_t kMethodMask = 0x7FFF;
inline constexpr uint32_t kCallFlag = 0x80000000u;

inline constexpr uint32_t call_word(uint32_t interface_index, uint32_t method_index, bool flag) {
  return (interface_index & 0xFFFF) | (method_index & kMethodMask) << 16 | (flag ? kCallFlag : 0);
}
inline constexpr uint32_t call_interface(uint32_t word) { return word & 0xFFFF; }
inline constexpr uint32_t call_method(uint32_t word) { return (word >> 16) & kMethodMask; }

// WrapCallHeader {u32 call word, u32 payload length, u32 capacity}, then capacity bytes (payload first). On
// return the first u32 holds the reply length and the reply follows it, up to capacity + 8 bytes.
inline constexpr size_t kCallHeaderSize = 12;
inline constexpr uint32_t kCtlCapacity = 65536;     // WRAP_CTL_BIND
inline constexpr uint32_t kLookupCapacity = 65528;  // WRAP_CTL_LOOKUP
inline constexpr size_t kLookupNameMax = 255;
// The largest call buffer a call may pass: it has to fit one frame datagram with its request header.
inline constexpr size_t kMaxCallBuffer = kdev::kMaxMessage - kdev::kRequestHeaderSize;
// Messages from the driver: u32 call word, then the payload. The first receive buffer holds 65540 bytes.
inline constexpr uint32_t kFirstReceiveCapacity = 65540;

struct WrapMethodInfo {
  std::string name;
  uint8_t flag = 0;
};

// WrapInterfaceInfo, packed little-endian: u16 index, u32 method count, per method {u32 length, name, u8 flag},
// u32 length, interface name. Names carry no NUL.
struct WrapInterfaceInfo {
  uint16_t index = 0;
  std::vector<WrapMethodInfo> methods;
  std::string name;
};

inline std::vector<uint8_t> encode_interface_info(const WrapInterfaceInfo& info) {
  std::vector<uint8_t> out;
  wire::Writer w(out);
  w.u16le(info.index);
  w.u32le(uint32_t(info.methods.size()));
  for (const auto& m : info.methods) {
    w.u32le(uint32_t(m.name.size()));
    w.bytes(std::string_view(m.name));
    w.u8(m.flag);
  }
  w.u32le(uint32_t(info.name.size()));
  w.bytes(std::string_view(info.name));
  return out;
}

// Strict reading: every length must fit in what is left and the record must end exactly at the end.
inline std::optional<WrapInterfaceInfo> decode_interface_info(const uint8_t* p, size_t n) {
  WrapInterfaceInfo info;
  wire::Reader r(p, n);
  auto take_text = [&r](std::string& s) {
    uint32_t len = 0;
    std::span<const uint8_t> text;
    if (!r.u32le(len) || !r.bytes(len, text)) return false;
    s.assign(text.begin(), text.end());
    return true;
  };
  uint32_t count = 0;
  if (!r.u16le(info.index) || !r.u32le(count)) return std::nullopt;
  // Each method takes at least five bytes: a count beyond that cannot be honest.
  if (count > r.remaining() / 5) return std::nullopt;
  info.methods.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    WrapMethodInfo m;
    if (!take_text(m.name) || !r.u8(m.flag)) return std::nullopt;
    info.methods.push_back(std::move(m));
  }
  if (!take_text(info.name) || !r.empty()) return std::nullopt;
  return info;
}

}  // namespace sievedrv
