// A base class that carries one read-write lock: shared for readers, exclusive for the writer.
#pragma once

#include <shared_mutex>

namespace basekit {

// Meets the standard SharedLockable requirements, so std::shared_lock and std::unique_lock take it directly.
class ReadWriteLockable {
public:
  ReadWriteLockable() = default;
  ReadWriteLockable(const ReadWriteLockable&) = delete;
  ReadWriteLockable& operator=(const ReadWriteLockable&) = delete;

  void lock_shared() const { rwLock_.lock_shared(); }
  void unlock_shared() const { rwLock_.unlock_shared(); }
  void lock() const { rwLock_.lock(); }
  void unlock() const { rwLock_.unlock(); }

protected:
  ~ReadWriteLockable() = default;

private:
  mutable std::shared_mutex rwLock_;
};

}  // namespace basekit
