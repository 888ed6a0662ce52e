// The IKE-over-TCP stream reader: the input's first byte says where to cut the rest into reads (and whether the
// prefix is expected). Reading in pieces must give the same messages and the same error as one read.
#include <ike/tcp_stream.h>

#include <notifyhub/notifyhub.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Outcome {
  std::vector<std::vector<uint8_t>> messages;
  std::string error;
};

void collect(void* context, uint8_t* message, uint16_t length) {
  static_cast<Outcome*>(context)->messages.emplace_back(message, message + length);
  EM_FreeData(message);
}

Outcome run(const uint8_t* data, size_t size, size_t step, bool prefix) {
  IkeTcpStreamReader reader(prefix ? IkeTcpStreamReader::AWAIT_PREFIX : IkeTcpStreamReader::READ_LENGTH);
  Outcome out;
  for (size_t at = 0; at < size; at += step) {
    const size_t count = size - at < step ? size - at : step;
    if (const char* error = reader.read(data + at, count, collect, &out)) {
      out.error = error;
      break;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool prefix = (data[0] & 0x80) != 0;
  const size_t step = (data[0] & 0x7F) + 1;
  const Outcome whole = run(data + 1, size - 1, size, prefix);
  const Outcome pieces = run(data + 1, size - 1, step, prefix);
  if (whole.messages != pieces.messages || whole.error != pieces.error) std::abort();
  for (const auto& m : whole.messages)
    if (m.empty() || m.size() > IKE_TCP_MAX_MESSAGE) std::abort();
  return 0;
}
