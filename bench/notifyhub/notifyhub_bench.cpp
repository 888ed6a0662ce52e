#include <notifyhub/notifyhub.h>
#include <notifyhub/udp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int kCallsPerIteration = 10000;
constexpr int kDatagramsPerIteration = 1000;
constexpr size_t kDatagramSize = 300;  // about an IKE_SA_INIT

std::atomic<int64_t> g_done{0};

void wait_for(int64_t target) {
  while (g_done.load(std::memory_order_acquire) < target) std::this_thread::yield();
}

// ---- asynchronous calls ----

void count_call(em_call_t*) { g_done.fetch_add(1, std::memory_order_release); }

void BM_AsyncCall_Notifyhub(benchmark::State& state) {
  if (InitNotifyhub() != 0) {
    state.SkipWithError("InitNotifyhub failed");
    return;
  }
  g_done = 0;
  int64_t queued = 0;
  for (auto _ : state) {
    for (int i = 0; i < kCallsPerIteration; ++i) EM_AsyncCall(count_call, nullptr);
    queued += kCallsPerIteration;
    wait_for(queued);
  }
  state.SetItemsProcessed(queued);
  FreeNotifyhub();
}
BENCHMARK(BM_AsyncCall_Notifyhub)->UseRealTime();

// The smallest pool that does the same job: ten workers, one deque, one condition variable.
class CondVarPool {
public:
  explicit CondVarPool(int workers) {
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { run(); });
  }
  ~CondVarPool() {
    {
      std::lock_guard<std::mutex> lk(lock_);
      stop_ = true;
    }
    cond_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void post(void (*fn)(em_call_t*), void* data) {
    {
      std::lock_guard<std::mutex> lk(lock_);
      queue_.push_back({fn, data});
    }
    cond_.notify_one();
  }

private:
  void run() {
    for (;;) {
      std::pair<void (*)(em_call_t*), void*> task;
      {
        std::unique_lock<std::mutex> lk(lock_);
        cond_.wait(lk, [this] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        task = queue_.front();
        queue_.pop_front();
      }
      em_call_t call{task.second, task.first, 0};
      task.first(&call);
    }
  }
  std::mutex lock_;
  std::condition_variable cond_;
  std::deque<std::pair<void (*)(em_call_t*), void*>> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

void BM_AsyncCall_CondVarPool(benchmark::State& state) {
  CondVarPool pool(10);
  g_done = 0;
  int64_t queued = 0;
  for (auto _ : state) {
    for (int i = 0; i < kCallsPerIteration; ++i) pool.post(count_call, nullptr);
    queued += kCallsPerIteration;
    wait_for(queued);
  }
  state.SetItemsProcessed(queued);
}
BENCHMARK(BM_AsyncCall_CondVarPool)->UseRealTime();

// ---- UDP ingress on the loopback ----

// Sends datagrams to the port as fast as it can until stopped (bounded by the benchmark's own run time).
class Flood {
public:
  explicit Flood(uint16_t port_net) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = port_net;
    connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to);
    thread_ = std::thread([this] {
      std::vector<char> payload(kDatagramSize, 'x');
      while (!stop_.load(std::memory_order_relaxed)) {
        if (send(fd_, payload.data(), payload.size(), 0) < 0) std::this_thread::yield();
      }
    });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }

private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void count_datagram(em_call_t* call) {
  EM_FreeData(static_cast<em_udp_packet_t*>(call->data)->data);
  g_done.fetch_add(1, std::memory_order_release);
}

void BM_UdpIngress_Notifyhub(benchmark::State& state) {
  if (InitNotifyhub() != 0) {
    state.SkipWithError("InitNotifyhub failed");
    return;
  }
  const int32_t index = EM_SocketAddUdp(htonl(INADDR_LOOPBACK), 0, count_datagram, 0);
  g_done = 0;
  int64_t received = 0;
  {
    Flood flood(EM_GetLocalPort(index));
    for (auto _ : state) {
      received += kDatagramsPerIteration;
      wait_for(received);
    }
  }
  state.SetItemsProcessed(received);
  EM_SocketDel(index);
  FreeNotifyhub();
}
BENCHMARK(BM_UdpIngress_Notifyhub)->UseRealTime();

// The kernel's side of the same job: recvmmsg in batches of 64, on a socket with the receive buffer given as the
// argument (0: the system default).
void BM_UdpIngress_Recvmmsg(benchmark::State& state) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const int rcvbuf = static_cast<int>(state.range(0));
  if (rcvbuf) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  socklen_t len = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  timeval tv{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  constexpr int kBatch = 64;
  std::vector<char> buffers(kBatch * 2048);
  std::vector<iovec> iov(kBatch);
  std::vector<mmsghdr> msgs(kBatch);
  for (int i = 0; i < kBatch; ++i) {
    iov[i] = iovec{buffers.data() + i * 2048, 2048};
    msgs[i] = mmsghdr{};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  int64_t received = 0;
  {
    Flood flood(local.sin_port);
    for (auto _ : state) {
      int64_t got = 0;
      while (got < kDatagramsPerIteration) {
        const int n = recvmmsg(fd, msgs.data(), kBatch, 0, nullptr);
        if (n > 0) got += n;
      }
      received += got;
    }
  }
  state.SetItemsProcessed(received);
  close(fd);
}
BENCHMARK(BM_UdpIngress_Recvmmsg)->Arg(30719)->Arg(0)->UseRealTime();

}  // namespace
