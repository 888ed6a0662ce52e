#pragma once
// One step of a busy wait: tells the processor that the thread spins, so that a sibling hyper-thread gets the
// core's resources and leaving the loop costs no pipeline flush.

namespace kapi {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace kapi
