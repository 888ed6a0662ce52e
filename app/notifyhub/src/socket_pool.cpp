#include "socket_pool.h"

#include "clock.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace notifyhub {

UdpSocket::~UdpSocket() {
  if (fd >= 0) close(fd);
}

VSocketPool::~VSocketPool() {
  stop_.store(1, std::memory_order_release);
  wake_all();
  stop_threads();
  {
    std::lock_guard<std::mutex> lk(pool_lock);
    udp_table.clear();
  }
  if (udp_event_ >= 0) close(udp_event_);
}

bool VSocketPool::create_udp_event() {
  std::lock_guard<std::mutex> lk(pool_lock);
  udp_event_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return udp_event_ >= 0;
}

void VSocketPool::signal_udp_event() {
  if (udp_event_ < 0) return;
  const uint64_t one = 1;
  // A full counter already means "signalled", so a failed write loses nothing.
  [[maybe_unused]] ssize_t n = write(udp_event_, &one, sizeof one);
}

bool VSocketPool::push(Task&& task) {
  bool wake;
  {
    std::lock_guard<std::mutex> lk(queue_lock_);
    // Checked under the queue lock: the drain takes this lock after the flag is set, so nothing queued after the
    // check can be missed by it.
    if (stopping()) return false;
    count_queued_locked(task, true);
    queue_.push_back(std::move(task));
    wake = idle_workers_ > 0;
  }
  if (wake) queue_cond_.notify_one();
  return true;
}

void VSocketPool::submit(Task&& task) {
  if (!push(std::move(task))) run_task(task, 1);
}

void VSocketPool::submit_all(std::vector<Task>& tasks) {
  if (tasks.empty()) return;
  bool queued = false;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lk(queue_lock_);
    if (!stopping()) {
      for (auto& t : tasks) {
        count_queued_locked(t, true);
        queue_.push_back(std::move(t));
      }
      queued = true;
      wake = idle_workers_ > 0;
    }
  }
  if (queued) {
    // One sleeper is woken; it wakes the next while tasks remain (run_worker), so a batch that one worker clears
    // quickly does not wake them all.
    if (wake) queue_cond_.notify_one();
  } else {
    for (auto& t : tasks) run_task(t, 1);
  }
  tasks.clear();
}

uint64_t VSocketPool::queue_size() {
  std::lock_guard<std::mutex> lk(queue_lock_);
  return queue_.size();
}

uint64_t VSocketPool::udp_queue_size() {
  std::lock_guard<std::mutex> lk(queue_lock_);
  return udp_queued_;
}

uint64_t VSocketPool::timer_queue_size() {
  std::lock_guard<std::mutex> lk(queue_lock_);
  return timer_queued_;
}

bool VSocketPool::udp_backlog_full() {
  std::lock_guard<std::mutex> lk(queue_lock_);
  if (udp_queued_ < kUdpBacklogDatagrams && udp_queued_bytes_ < kUdpBacklogBytes) return false;
  udp_reader_paused_ = true;
  return true;
}

void VSocketPool::count_queued_locked(const Task& task, bool added) {
  if (task.timer) {
    if (added)
      ++timer_queued_;
    else
      --timer_queued_;
    return;
  }
  if (!task.inline_packet) return;
  if (added) {
    ++udp_queued_;
    udp_queued_bytes_ += task.packet.length;
    return;
  }
  --udp_queued_;
  udp_queued_bytes_ -= task.packet.length;
  if (udp_reader_paused_ && udp_queued_ <= kUdpBacklogDatagrams / 2 && udp_queued_bytes_ <= kUdpBacklogBytes / 2) {
    udp_reader_paused_ = false;
    signal_udp_event();
  }
}

void VSocketPool::wake_all() {
  { std::lock_guard<std::mutex> lk(timer_thread_lock_); }
  timer_thread_cond_.notify_all();
  { std::lock_guard<std::mutex> lk(queue_lock_); }
  queue_cond_.notify_all();
  signal_udp_event();
}

void VSocketPool::stop() {
  stop_.store(1, std::memory_order_release);
  wake_all();
  udp_close_all(*this);
  stop_threads();
  {
    std::lock_guard<std::mutex> lk(role_lock_);
    socket_thread_taken_ = false;
    timer_thread_taken_ = false;
  }
  // Drain in queue order on this thread; new calls already run synchronously.
  std::deque<Task> left;
  {
    std::lock_guard<std::mutex> lk(queue_lock_);
    left.swap(queue_);
    udp_queued_ = udp_queued_bytes_ = timer_queued_ = 0;
    udp_reader_paused_ = false;
  }
  for (auto& t : left) run_task(t, 1);
}

bool VSocketPool::work_step(int64_t) {
  enum { kSocket, kTimer, kWorker } role;
  {
    std::lock_guard<std::mutex> lk(role_lock_);
    if (!socket_thread_taken_) {
      socket_thread_taken_ = true;
      role = kSocket;
    } else if (!timer_thread_taken_) {
      timer_thread_taken_ = true;
      role = kTimer;
    } else {
      role = kWorker;
    }
  }
  switch (role) {
    case kSocket:
      while (!stopping()) udp_socket_pass(*this);
      break;
    case kTimer:
      run_timer_thread();
      break;
    case kWorker:
      run_worker();
      break;
  }
  return false;
}

void VSocketPool::run_worker() {
  for (;;) {
    Task task;
    bool more;
    {
      std::unique_lock<std::mutex> lk(queue_lock_);
      while (queue_.empty()) {
        if (stopping()) return;
        ++idle_workers_;
        queue_cond_.wait(lk);
        --idle_workers_;
      }
      if (stopping()) {
        // Once stopping, what is left belongs to the drain, which runs after every worker has ended; but a
        // worker may be waiting in EM_DelTimer for a queued timer run, and its join would wait for good. The
        // timer runs are taken here, as the drain would run them.
        const auto it = std::find_if(queue_.begin(), queue_.end(), [](const Task& t) { return t.timer; });
        if (it == queue_.end()) return;
        Task timer_run = std::move(*it);
        queue_.erase(it);
        count_queued_locked(timer_run, false);
        lk.unlock();
        run_task(timer_run, 1);
        continue;
      }
      task = std::move(queue_.front());
      queue_.pop_front();
      count_queued_locked(task, false);
      more = !queue_.empty() && idle_workers_ > 0;
    }
    // Work is left behind: a sleeper takes it while this task runs.
    if (more) queue_cond_.notify_one();
    run_task(task, 0);
  }
}

void VSocketPool::run_timer_thread() {
  while (!stopping()) {
    uint64_t wakes;
    {
      std::lock_guard<std::mutex> lk(timer_thread_lock_);
      wakes = timer_wakes_;
    }
    dispatch_due_timers(*this);
    dispatch_due_timeshots(*this);
    // Sleep to the clock's next second; stopping or a moved clock wakes us early.
    std::unique_lock<std::mutex> lk(timer_thread_lock_);
    timer_passes_ = wakes;
    timer_thread_cond_.notify_all();
    if (stopping()) break;
    timer_thread_cond_.wait_for(lk, hub_clock().until_next_second(),
                                [&] { return stopping() || timer_wakes_ != wakes; });
  }
}

void VSocketPool::run_timer_pass() {
  std::unique_lock<std::mutex> lk(timer_thread_lock_);
  const uint64_t wake = ++timer_wakes_;
  timer_thread_cond_.notify_all();
  timer_thread_cond_.wait(lk, [&] { return stopping() || timer_passes_ >= wake; });
}

void run_task(Task& task, uint32_t stop) {
  if (task.inline_packet) {
    if (stop) {
      EM_FreeData(task.packet.data);
      return;
    }
    em_call_t call{&task.packet, task.callback, 0};
    task.callback(&call);
    return;
  }
  em_call_t call{task.data, task.callback, stop};
  task.callback(&call);
}

}  // namespace notifyhub
