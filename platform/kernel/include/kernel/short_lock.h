#pragma once
// A mutex for sections of a few hundred nanoseconds that several packet threads enter at once: it spins briefly
// before it sleeps, because a sleep and a wake-up cost more than the wait.
#include <pthread.h>

namespace kapi {

class ShortLock {
public:
  ShortLock() {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&m_, &a);
    pthread_mutexattr_destroy(&a);
  }
  ~ShortLock() { pthread_mutex_destroy(&m_); }
  ShortLock(const ShortLock&) = delete;
  ShortLock& operator=(const ShortLock&) = delete;

  void lock() { pthread_mutex_lock(&m_); }
  bool try_lock() { return pthread_mutex_trylock(&m_) == 0; }
  void unlock() { pthread_mutex_unlock(&m_); }

private:
  pthread_mutex_t m_;
};

}  // namespace kapi
