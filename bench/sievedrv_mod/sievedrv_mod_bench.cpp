// The packet driver's frame: calls over the device socket beside a bare socketpair round trip, pkt_cksum
// beside memcpy, and the ordered index beside std::map at 10^6 nodes.
#include <benchmark/benchmark.h>
#include <dirmap/dirmap.h>
#include <kdev/frame.h>
#include <kernel/kapi.h>
#include <sievedrv/wrap.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/drv.h"
#include "start/start.h"
#include "core/pkt.h"
#include "sadb/index.h"
#include "core/pkt_helpers.h"

namespace sm = sievedrv_mod;

namespace {

// Relies on the sequenced-packet sockets used here, which keep message boundaries: one send and
// one recv make a full exchange. A short send, an error or a closed peer gives false; the reply's
// content is not looked at.
bool round_trip(int fd, const uint8_t* msg, size_t len, uint8_t* buf, size_t cap) {
  if (send(fd, msg, len, 0) != ssize_t(len)) return false;
  return recv(fd, buf, cap, 0) > 0;
}

struct Driver {
  kapi::KDriverObject obj;
  bool ok = false;
  Driver() {
    std::filesystem::create_directories(systemEtcDir());
    kapi::dbg_set_file("/dev/null");
    ok = sm::drv_entry(&obj, "SYSTEM\\CurrentControlSet\\Services\\SIEVEDRV") == 0;
  }
  ~Driver() {
    // Unload runs only after an entry that returned 0; a failed start leaves nothing for the
    // destructor to call.
    if (ok) obj.unload(&obj);
  }
};

void BM_DeviceCall(benchmark::State& state) {
  // Static because the library may call this function several times while it settles the iteration
  // count; the driver starts once and is unloaded at program exit.
  static Driver driver;
  if (!driver.ok) {
    state.SkipWithError("the driver did not start");
    return;
  }
  int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string path = kapi::device_folder() + "/SIEVEDRV";
  // The zeroed address and the size less one keep the path terminated even when it is cut.
  std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    state.SkipWithError("no device");
    return;
  }
  uint8_t reg[16];
  kdev::put_u32(reg, kdev::kIoctlRegisterWriter);
  kdev::put_u32(reg + 4, 0);
  kdev::put_u64(reg + 8, 42);
  uint8_t buf[512];
  // The registration's reply is read here, before the timed loop, so that the loop's first recv
  // does not take it for the answer to a call.
  round_trip(fd, reg, sizeof(reg), buf, sizeof(buf));
  // kmain_drv_ver_wrapper with 200 bytes of room.
  std::vector<uint8_t> req(8 + 12 + 200);
  kdev::put_u32(req.data(), kdev::kIoctlCall);
  // The length leaves out the 8 bytes before it: 12 of call header and 200 of room make 212, in a
  // request of 220.
  kdev::put_u32(req.data() + 4, 212);
  kdev::put_u32(req.data() + 8, sievedrv::call_word(2, 0, false));
  kdev::put_u32(req.data() + 16, 200);
  for (auto _ : state)
    if (!round_trip(fd, req.data(), req.size(), buf, sizeof(buf))) state.SkipWithError("call failed");
  state.SetItemsProcessed(state.iterations());
  close(fd);
}
BENCHMARK(BM_DeviceCall)->UseRealTime();

void BM_SocketpairRoundTrip(benchmark::State& state) {
  int sv[2];
  socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv);
  std::thread echo([fd = sv[1]] {
    uint8_t b[512];
    for (;;) {
      // A recv of 0 after the shutdown below ends the thread.
      ssize_t n = recv(fd, b, sizeof(b), 0);
      if (n <= 0 || send(fd, b, size_t(n), 0) != n) return;
    }
  });
  // The same 220 bytes as the device call's request, so both round trips send messages of equal
  // size.
  std::vector<uint8_t> req(8 + 12 + 200);
  uint8_t buf[512];
  for (auto _ : state) round_trip(sv[0], req.data(), req.size(), buf, sizeof(buf));
  state.SetItemsProcessed(state.iterations());
  // Wakes the echo thread from its blocking recv; without it the join would wait forever. The
  // descriptors are closed only once the thread is done with them.
  shutdown(sv[0], SHUT_RDWR);
  echo.join();
  close(sv[0]);
  close(sv[1]);
}
BENCHMARK(BM_SocketpairRoundTrip)->UseRealTime();

void BM_PktCksum(benchmark::State& state) {
  const uint32_t len = uint32_t(state.range(0));
  sm::pkt_seg* s = nullptr;
  uint8_t* ip = sm::pkt_alloc(&s, 128, 14, len, 128);
  // The low byte of i * 13 gives varied data: i = 20 gives 260, stored as 4. Byte 0 is then
  // overwritten with the IPv4 version and a header length of 20 bytes.
  for (uint32_t i = 0; i < len; ++i) ip[i] = uint8_t(i * 13);
  ip[0] = 0x45;
  uint32_t sum = 0;
  for (auto _ : state) {
    sm::pkt_cksum(s, 0, len, &sum);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * len);
  sm::pkt_free(s);
}
BENCHMARK(BM_PktCksum)->Arg(64)->Arg(1500)->Arg(65535);

void BM_Memcpy(benchmark::State& state) {
  const size_t len = size_t(state.range(0));
  std::vector<uint8_t> a(len, 7), b(len);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), len);
    // Makes the compiler treat the copied bytes as read, so it cannot drop the copy.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(len));
}
BENCHMARK(BM_Memcpy)->Arg(64)->Arg(1500)->Arg(65535);

// The tree links must stay the first member: gt and lt cast a tree_node pointer straight back to
// Node.
struct Node {
  sm::tree_node node;
  uint64_t key;
};
bool gt(const sm::tree_node* n, const void* k) {
  return reinterpret_cast<const Node*>(n)->key > *static_cast<const uint64_t*>(k);
}
// The arguments come in the other order than in gt, and true means the sought key is greater than
// the node's. For node key 5 and sought key 7, gt is false and lt true; both are false only when
// the keys are equal.
bool lt(const void* k, const sm::tree_node* n) {
  return *static_cast<const uint64_t*>(k) > reinterpret_cast<const Node*>(n)->key;
}

constexpr size_t kNodes = 1000000;

std::vector<uint64_t> keys() {
  std::vector<uint64_t> k(kNodes);
  // The fixed seed gives the index and std::map the same keys in the same order on every run.
  std::mt19937_64 rng(9);
  for (auto& x : k) x = rng();
  return k;
}

void BM_IndexInsertFindRemove(benchmark::State& state) {
  const auto k = keys();
  // Allocated once outside the loop and never resized, since the tree links point into it. The
  // index therefore allocates no nodes while timed, whereas std::map allocates one for each new
  // key.
  std::vector<Node> nodes(kNodes);
  for (auto _ : state) {
    sm::tree_node* root = nullptr;
    for (size_t i = 0; i < kNodes; ++i) {
      // The key must be in the node before the insert, because later comparisons read it from
      // there.
      nodes[i].key = k[i];
      sm::tree_insert(gt, lt, &root, &nodes[i].node, &k[i]);
    }
    size_t found = 0;
    for (size_t i = 0; i < kNodes; ++i) found += sm::tree_find(gt, lt, root, &k[i]) != nullptr;
    for (size_t i = 0; i < kNodes; ++i) sm::tree_remove(gt, lt, &root, &k[i]);
    benchmark::DoNotOptimize(found);
  }
  // Each key counts as three operations, insert, find and remove: 3,000,000 items per iteration.
  state.SetItemsProcessed(int64_t(state.iterations()) * 3 * int64_t(kNodes));
}
BENCHMARK(BM_IndexInsertFindRemove)->Unit(benchmark::kMillisecond);

void BM_StdMapInsertFindRemove(benchmark::State& state) {
  const auto k = keys();
  for (auto _ : state) {
    std::map<uint64_t, size_t> m;
    for (size_t i = 0; i < kNodes; ++i) m.emplace(k[i], i);
    size_t found = 0;
    for (size_t i = 0; i < kNodes; ++i) found += m.count(k[i]);
    for (size_t i = 0; i < kNodes; ++i) m.erase(k[i]);
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 3 * int64_t(kNodes));
}
BENCHMARK(BM_StdMapInsertFindRemove)->Unit(benchmark::kMillisecond);

}  // namespace

// The folders are fixed when the paths library loads: without a root of its own the program makes one and
// starts again inside it.
int main(int argc, char** argv) {
  const char* root = getenv("VELTRAN_ROOT");
  // An empty variable counts as unset. After the restart it holds the new folder, so this branch
  // is not taken twice.
  if (!root || !*root) {
    char tmpl[] = "/tmp/sievedrv_bench_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    setenv("VELTRAN_ROOT", tmpl, 1);
    // Marks the folder as made here, so the restarted program deletes it at the end; a root
    // supplied by the caller is kept.
    setenv("SIEVEDRV_BENCH_OWN_ROOT", "1", 1);
    execv("/proc/self/exe", argv);
    // Reached only when execv fails, since on success it does not return.
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (getenv("SIEVEDRV_BENCH_OWN_ROOT")) std::filesystem::remove_all(root);
  return 0;
}
