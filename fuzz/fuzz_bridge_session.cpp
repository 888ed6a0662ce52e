// Bridge frames as a session reads them from its socket: the input is what the peer sent. The first byte picks
// the end: even, the server end reading requests (and the hello that opens a session) as the server does, with the
// buffer charged to the peer's user; odd, the end reading answers: bit 1 set, the daemon reading a client's answer
// (charged as the receiver pool does), else a client reading the daemon's. Every request read must go out through
// the writer and read back the same.
#include "bounds.h"
#include "hello.h"
#include "wire.h"

#include <bridge/command_stream.h>
#include <bridge/ids.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

struct Pair {
  BridgeSession* session = nullptr;
  int peer = -1;

  Pair(bool serverEnd) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    session = BridgeSessionAccess::make(std::make_unique<bridge::Endpoint>(fds[0], serverEnd), kReadWriteModeBlocking);
    peer = fds[1];
  }
  ~Pair() {
    bridge::wire::destroy(session);
    if (peer >= 0) close(peer);
  }
  void send(const uint8_t* data, size_t size) {
    while (size > 0) {
      const ssize_t n = write(peer, data, size);
      if (n <= 0) std::abort();
      data += n;
      size -= static_cast<size_t>(n);
    }
    shutdown(peer, SHUT_WR);
  }
};

// What the server does with a hello: version, kind, name and the claimed identity, or a refusal.
void readHello(const std::string& payload) {
  try {
    CommandStreamIn in(payload);
    if (in.readString() != bridge::detail::kProtocolVersion) return;
    in.readU32();
    in.readString();
    bridge::AppInfo claimed;
    in.readAppInfo(claimed);
  } catch (const char*) {}
}

// Whether every answer header's announced length lies within the bytes that follow it.
bool lengthsWithin(const uint8_t* data, size_t size) {
  while (size >= 8) {
    const uint32_t code = data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24;
    const uint32_t length = data[4] | data[5] << 8 | data[6] << 16 | static_cast<uint32_t>(data[7]) << 24;
    data += 8;
    size -= 8;
    if (code != 0) continue;
    if (length > size) return false;
    data += length;
    size -= length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  const bool client = data[0] & 1;
  Pair input(!client);
  input.send(data + 1, size - 1);

  // The peer's user, as the server and the receiver pool count its buffers; root would never be refused.
  bridge::detail::BufferCharge charge(65534);
  if (client) {
    const bool fromClient = data[0] & 2;
    // A client sizes the daemon's answer from its header at once (it trusts the daemon): a length past the input's
    // end would only make it allocate what it was told, so such inputs are left to the charged reader.
    if (!fromClient && !lengthsWithin(data + 1, size - 1)) return 0;
    std::string reply;
    for (int i = 0; i < 64; ++i) {
      const uint32_t code = fromClient ? bridge::wire::readResponse(input.session, &reply,
                                                                    bridge::wire::limitFor(input.session, 0), &charge)
                                       : bridge::wire::readResponse(input.session, &reply, 0);
      if (code == 3) break;
    }
    return 0;
  }
  Pair echo(true);
  BridgeSession* writer =
      BridgeSessionAccess::make(std::make_unique<bridge::Endpoint>(echo.peer, false), kReadWriteModeBlocking);
  echo.peer = -1;  // the writer's session owns it now
  uint32_t module = 0, command = 0;
  std::string payload;
  bridge::wire::RequestLimits limits;
  limits.charge = &charge;
  for (int i = 0; i < 64 && bridge::wire::readRequest(input.session, module, command, payload, limits); ++i) {
    if (module == MODULE_BRIDGE) readHello(payload);
    FUZZ_REQUIRE(
        bridge::wire::writeRequest(writer, module, command, payload.data(), static_cast<uint32_t>(payload.size()), 0));
    uint32_t m = 0, c = 0;
    std::string p;
    FUZZ_REQUIRE(bridge::wire::readRequest(echo.session, m, c, p));
    FUZZ_REQUIRE(m == module && c == command && p == payload);
  }
  bridge::wire::destroy(writer);
  return 0;
}
