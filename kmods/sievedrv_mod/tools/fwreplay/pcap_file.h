#pragma once
// The classic capture file format: reading IPv4 packets from files of raw IP or Ethernet frames (either byte
// order, micro- or nanosecond stamps) and writing raw IP packets.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace fwreplay {

struct CapturedPacket {
  uint32_t seconds = 0;
  uint32_t fraction = 0;    // micro- or nanoseconds, as the file's stamps
  std::vector<uint8_t> ip;  // empty when the frame carries no IPv4 packet
};

class PcapReader {
public:
  ~PcapReader();
  // False with a reason when the file cannot be opened or its header is not one of ours.
  bool open(const std::string& path, std::string* error);
  // The next packet: false at the end, or with `error` set when the file is cut or a record is bad.
  bool next(CapturedPacket* out, std::string* error);
  bool nanoseconds() const { return nano_; }

private:
  uint32_t u32(const uint8_t* p) const;

  std::FILE* file_ = nullptr;
  bool swapped_ = false;
  bool nano_ = false;
  uint32_t link_ = 0;
  uint32_t snaplen_ = 0;
};

class PcapWriter {
public:
  ~PcapWriter();
  bool open(const std::string& path, bool nanoseconds, std::string* error);
  bool write(uint32_t seconds, uint32_t fraction, const std::vector<uint8_t>& ip);
  // Flushes and closes; false when anything written was lost.
  bool close();

private:
  std::FILE* file_ = nullptr;
  bool failed_ = false;
};

}  // namespace fwreplay
