// Bridge round trips and large replies, beside a raw socketpair ping-pong (the floor of the transport).
#include <bridge/command_stream.h>
#include <ipclink/client.h>
#include <ipclink/server.h>

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace {

constexpr uint32_t kLargeReply = 10u << 20;

// Module 5: command 1 echoes, command 2 answers kLargeReply bytes.
class BenchListener : public CommandListener {
public:
  BenchListener() : CommandListener(MODULE_POLICY), large_(kLargeReply, 'x') {}
  bool handleCommand(BridgeSession*, uint32_t command, const std::string& payload, std::string& reply) override {
    if (command == 1)
      reply = payload;
    else
      reply = large_;
    return true;
  }

private:
  std::string large_;
};

// One server for the whole run, in a private runtime root.
struct BenchServer {
  BenchServer() {
    char tmpl[] = "/tmp/ipclink_bench_XXXXXX";
    root = mkdtemp(tmpl);
    setenv("VELTRAN_ROOT", root.c_str(), 1);
    AddCommandListener(&listener);
    BridgeServerSide_init();
  }
  ~BenchServer() {
    BridgeServerSide_finit();
    DelCommandListener(&listener);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::string root;
  BenchListener listener;
};

BenchServer& server() {
  static BenchServer s;
  return s;
}

void BM_BridgeRoundTrip(benchmark::State& state) {
  server();
  BridgeSession* s = CommandSender::Instance().OpenNewSession("Bench", kReadWriteModeBlocking);
  if (!s) {
    state.SkipWithError("no session");
    return;
  }
  const std::string payload(static_cast<size_t>(state.range(0)), 'p');
  std::string reply;
  for (auto _ : state) {
    if (!s->__SendCommand(MODULE_POLICY, 1, payload.data(), static_cast<uint32_t>(payload.size()), &reply)) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  CommandSender::CloseSession(s);
}
BENCHMARK(BM_BridgeRoundTrip)->Arg(16)->Arg(4096)->UseRealTime();

void BM_BridgeLargeReply(benchmark::State& state) {
  server();
  BridgeSession* s = CommandSender::Instance().OpenNewSession("Bench", kReadWriteModeBlocking);
  if (!s) {
    state.SkipWithError("no session");
    return;
  }
  std::string reply;
  for (auto _ : state) {
    if (!s->__SendCommand(MODULE_POLICY, 2, nullptr, 0, &reply)) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kLargeReply));
  CommandSender::CloseSession(s);
}
BENCHMARK(BM_BridgeLargeReply)->UseRealTime();

// The same exchanges on a bare socketpair with a blocking echo thread: no framing, no dispatch.
void BM_SocketpairPingPong(benchmark::State& state) {
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
  const auto size = static_cast<size_t>(state.range(0));
  std::thread echo([fd = sv[1], size] {
    std::string buf(size, '\0');
    for (;;) {
      size_t got = 0;
      while (got < size) {
        const ssize_t n = read(fd, buf.data() + got, size - got);
        if (n <= 0) return;
        got += static_cast<size_t>(n);
      }
      if (write(fd, buf.data(), size) != static_cast<ssize_t>(size)) return;
    }
  });
  std::string out(size, 'p'), in(size, '\0');
  for (auto _ : state) {
    if (write(sv[0], out.data(), size) != static_cast<ssize_t>(size)) break;
    size_t got = 0;
    while (got < size) {
      const ssize_t n = read(sv[0], in.data() + got, size - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  state.SetItemsProcessed(state.iterations());
  shutdown(sv[0], SHUT_RDWR);
  echo.join();
  close(sv[0]);
  close(sv[1]);
}
BENCHMARK(BM_SocketpairPingPong)->Arg(16)->Arg(4096)->UseRealTime();

void BM_SocketpairBulk(benchmark::State& state) {
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
  std::thread sender([fd = sv[1]] {
    const std::string block(kLargeReply, 'x');
    char go;
    while (read(fd, &go, 1) == 1) {
      size_t sent = 0;
      while (sent < block.size()) {
        const ssize_t n = write(fd, block.data() + sent, block.size() - sent);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
      }
    }
  });
  std::string in(kLargeReply, '\0');
  for (auto _ : state) {
    if (write(sv[0], "g", 1) != 1) break;
    size_t got = 0;
    while (got < in.size()) {
      const ssize_t n = read(sv[0], in.data() + got, in.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kLargeReply));
  shutdown(sv[0], SHUT_RDWR);
  sender.join();
  close(sv[0]);
  close(sv[1]);
}
BENCHMARK(BM_SocketpairBulk)->UseRealTime();

}  // namespace
