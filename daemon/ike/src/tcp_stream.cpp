#include <ike/tcp_stream.h>

#include <notifyhub/notifyhub.h>

#include <cstring>

bool ike_tcp_message_is_ike(const uint8_t* message, size_t length) {
  if (length == 1) return message[0] == 0xFF;
  return length >= 4 && message[0] == 0 && message[1] == 0 && message[2] == 0 && message[3] == 0;
}

void ike_tcp_esp_header(uint8_t (&header)[20], uint32_t peer_address, uint32_t local_address, uint16_t packet_length) {
  std::memset(header, 0, sizeof header);
  const uint32_t total = static_cast<uint32_t>(packet_length) + 20;
  header[0] = 0x45;
  header[2] = static_cast<uint8_t>(total >> 8);
  header[3] = static_cast<uint8_t>(total);
  header[8] = 128;
  header[9] = 50;
  for (int i = 0; i < 4; ++i) {
    header[12 + i] = static_cast<uint8_t>(peer_address >> (24 - 8 * i));
    header[16 + i] = static_cast<uint8_t>(local_address >> (24 - 8 * i));
  }
}

IkeTcpStreamReader::~IkeTcpStreamReader() {
  if (buffer_ != nullptr) EM_FreeData(buffer_);
}

void IkeTcpStreamReader::skipPrefix() {
  if (state_ != AWAIT_PREFIX) return;
  state_ = READ_LENGTH;
  length_ = 0;
  position_ = 0;
}

const char* IkeTcpStreamReader::read(const uint8_t* bytes, size_t count, Deliver deliver, void* context) {
  if (broken_) return "state error";
  size_t at = 0;
  while (at < count) {
    switch (state_) {
      case AWAIT_PREFIX:
        if (bytes[at] != static_cast<uint8_t>(IKE_TCP_PREFIX[position_])) {
          broken_ = true;
          return "no IKETCP prefix";
        }
        ++at;
        if (++position_ == sizeof IKE_TCP_PREFIX) {
          state_ = READ_LENGTH;
          length_ = 0;
          position_ = 0;
          idle = 0;
        }
        break;
      case READ_LENGTH:
        // A frame starts with its first length byte: its bytes are timed from there, not from the frame before.
        if (position_ == 0) idle = 0;
        length_ = static_cast<uint16_t>(length_ << 8 | bytes[at++]);
        if (++position_ < 2) break;
        // A frame of length 2 would carry no message: refused like the shorter ones.
        if (length_ <= 2) {
          broken_ = true;
          return "invalid message length";
        }
        length_ = static_cast<uint16_t>(length_ - 2);
        buffer_ = static_cast<uint8_t*>(EM_AllocateData(length_));
        if (buffer_ == nullptr) {
          broken_ = true;
          return "out of memory";
        }
        position_ = length_;
        idle = 0;
        state_ = READ_MESSAGE;
        break;
      case READ_MESSAGE: {
        const size_t take = count - at < position_ ? count - at : position_;
        std::memcpy(buffer_ + (length_ - position_), bytes + at, take);
        at += take;
        position_ = static_cast<uint16_t>(position_ - take);
        if (position_ != 0) break;
        uint8_t* message = buffer_;
        const uint16_t length = length_;
        buffer_ = nullptr;
        state_ = READ_LENGTH;
        length_ = 0;
        deliver(context, message, length);
        break;
      }
      default:
        broken_ = true;
        return "state error";
    }
  }
  return nullptr;
}
