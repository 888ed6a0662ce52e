#include "pcap_file.h"

#include <cerrno>
#include <cstring>

namespace fwreplay {

namespace {

constexpr uint32_t kMagicMicro = 0xa1b2c3d4, kMagicNano = 0xa1b23c4d;
constexpr uint32_t kLinkEthernet = 1, kLinkRaw = 101, kLinkIpv4 = 228;
// Larger records are refused rather than trusted: a bad length must not make us allocate gigabytes.
constexpr uint32_t kMaxRecord = 256 * 1024;

uint32_t bswap(uint32_t v) { return __builtin_bswap32(v); }

void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }  // the writer's files are in host order

}  // namespace

PcapReader::~PcapReader() {
  if (file_) std::fclose(file_);
}

uint32_t PcapReader::u32(const uint8_t* p) const {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return swapped_ ? bswap(v) : v;
}

bool PcapReader::open(const std::string& path, std::string* error) {
  file_ = std::fopen(path.c_str(), "rb");
  if (!file_) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  uint8_t h[24];
  if (std::fread(h, 1, sizeof h, file_) != sizeof h) {
    *error = path + ": not a capture file (too short)";
    return false;
  }
  uint32_t magic;
  std::memcpy(&magic, h, 4);
  if (magic == bswap(kMagicMicro) || magic == bswap(kMagicNano)) {
    swapped_ = true;
    magic = bswap(magic);
  }
  if (magic != kMagicMicro && magic != kMagicNano) {
    *error = path + ": not a capture file (unknown magic number)";
    return false;
  }
  nano_ = magic == kMagicNano;
  snaplen_ = u32(h + 16);
  link_ = u32(h + 20) & 0x0FFFFFFF;
  if (link_ != kLinkEthernet && link_ != kLinkRaw && link_ != kLinkIpv4) {
    *error = path + ": link type " + std::to_string(link_) + " is not Ethernet or raw IP";
    return false;
  }
  return true;
}

bool PcapReader::next(CapturedPacket* out, std::string* error) {
  uint8_t h[16];
  const size_t got = std::fread(h, 1, sizeof h, file_);
  if (got == 0 && std::feof(file_)) return false;
  if (got != sizeof h) {
    *error = "the capture file is cut inside a record header";
    return false;
  }
  out->seconds = u32(h);
  out->fraction = u32(h + 4);
  const uint32_t caplen = u32(h + 8), wirelen = u32(h + 12);
  if (caplen > kMaxRecord) {
    *error = "a record of " + std::to_string(caplen) + " bytes is too large";
    return false;
  }
  std::vector<uint8_t> frame(caplen);
  if (caplen && std::fread(frame.data(), 1, caplen, file_) != caplen) {
    *error = "the capture file is cut inside a record";
    return false;
  }
  out->ip.clear();
  if (caplen < wirelen) return true;  // a cut packet is not replayed
  size_t at = 0;
  if (link_ == kLinkEthernet) {
    if (frame.size() < 14) return true;
    size_t type_at = 12;
    if (frame[12] == 0x81 && frame[13] == 0x00) type_at = 16;  // one VLAN tag
    if (frame.size() < type_at + 2 || frame[type_at] != 0x08 || frame[type_at + 1] != 0x00) return true;
    at = type_at + 2;
  }
  if (frame.size() - at < 20 || (frame[at] >> 4) != 4) return true;
  // The IP length bounds the packet: Ethernet pads short frames.
  const size_t total = size_t(frame[at + 2]) << 8 | frame[at + 3];
  if (total < 20 || total > frame.size() - at) return true;
  out->ip.assign(frame.begin() + long(at), frame.begin() + long(at + total));
  return true;
}

PcapWriter::~PcapWriter() { close(); }

bool PcapWriter::open(const std::string& path, bool nanoseconds, std::string* error) {
  file_ = std::fopen(path.c_str(), "wb");
  if (!file_) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  uint8_t h[24] = {};
  put32(h, nanoseconds ? kMagicNano : kMagicMicro);
  const uint16_t major = 2, minor = 4;
  std::memcpy(h + 4, &major, 2);
  std::memcpy(h + 6, &minor, 2);
  put32(h + 16, 65535);
  put32(h + 20, kLinkRaw);
  failed_ = std::fwrite(h, 1, sizeof h, file_) != sizeof h;
  if (failed_) *error = path + ": " + std::strerror(errno);
  return !failed_;
}

bool PcapWriter::write(uint32_t seconds, uint32_t fraction, const std::vector<uint8_t>& ip) {
  if (!file_) return false;
  uint8_t h[16];
  put32(h, seconds);
  put32(h + 4, fraction);
  put32(h + 8, uint32_t(ip.size()));
  put32(h + 12, uint32_t(ip.size()));
  if (std::fwrite(h, 1, sizeof h, file_) != sizeof h ||
      (!ip.empty() && std::fwrite(ip.data(), 1, ip.size(), file_) != ip.size()))
    failed_ = true;
  return !failed_;
}

bool PcapWriter::close() {
  if (!file_) return !failed_;
  if (std::fclose(file_) != 0) failed_ = true;
  file_ = nullptr;
  return !failed_;
}

}  // namespace fwreplay
