// Processor probe. Beyond the feature bits the level rules name, it checks the highest CPUID leaf and
// that the operating system saves the AVX registers, and it requires every instruction set a level's
// kernels execute, so that a granted level never raises SIGILL (virtual machines and emulators report
// odd combinations).
#include <cipherkit/code_level.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

#if defined(__x86_64__) || defined(__i386__)
constexpr uint32_t kEcx1Pclmul = 1u << 1;
constexpr uint32_t kEcx1Ssse3 = 1u << 9;
constexpr uint32_t kEcx1Sse41 = 1u << 19;
constexpr uint32_t kEcx1Sse42 = 1u << 20;
constexpr uint32_t kEcx1Osxsave = 1u << 27;
constexpr uint32_t kEcx1Avx = 1u << 28;
constexpr uint32_t kEbx7Avx2 = 1u << 5;
constexpr uint32_t kEbx7Bmi2 = 1u << 8;
constexpr uint32_t kEbx7Adx = 1u << 19;
constexpr uint32_t kEbx7Avx512f = 1u << 16;
constexpr uint32_t kEbx7Avx512bw = 1u << 30;
constexpr uint32_t kEcx7Avx512vbmi = 1u << 1;
constexpr uint32_t kEcx7Gfni = 1u << 8;
constexpr uint32_t kEcx7Vpclmul = 1u << 10;
constexpr uint64_t kXcr0SseAvx = 0x6;   // XMM and YMM state
constexpr uint64_t kXcr0Avx512 = 0xE6;  // and the opmask, upper zmm and zmm16-31 state

uint64_t read_xcr0() {
  uint32_t lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return uint64_t(hi) << 32 | lo;
}
#endif

}  // namespace

uint32_t gp_cpu_features() {
  uint32_t features = 0;
#if defined(__x86_64__) || defined(__i386__)
  const unsigned max_leaf = __get_cpuid_max(0, nullptr);
  if (max_leaf < 1) return 0;
  unsigned eax, ebx, ecx, edx;
  __cpuid_count(1, 0, eax, ebx, ecx, edx);
  if (ecx & kEcx1Ssse3) features |= GP_CPU_SSSE3;
  if (ecx & kEcx1Sse41) features |= GP_CPU_SSE41;
  if (ecx & kEcx1Sse42) features |= GP_CPU_SSE42;
  if (ecx & kEcx1Pclmul) features |= GP_CPU_PCLMUL;
  if (ecx & kEcx1Avx) features |= GP_CPU_AVX;
  // XGETBV exists only when the OS has enabled XSAVE; reading it otherwise would fault.
  const uint64_t xcr0 = (ecx & kEcx1Osxsave) ? read_xcr0() : 0;
  if ((xcr0 & kXcr0SseAvx) == kXcr0SseAvx) features |= GP_CPU_OS_YMM;
  if (max_leaf >= 7) {
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    if (ebx & kEbx7Avx2) features |= GP_CPU_AVX2;
    if ((ebx & (kEbx7Bmi2 | kEbx7Adx)) == (kEbx7Bmi2 | kEbx7Adx)) features |= GP_CPU_BMI2_ADX;
    const bool avx512 = (ebx & (kEbx7Avx512f | kEbx7Avx512bw)) == (kEbx7Avx512f | kEbx7Avx512bw) &&
                        (ecx & (kEcx7Avx512vbmi | kEcx7Gfni)) == (kEcx7Avx512vbmi | kEcx7Gfni);
    if (avx512 && (xcr0 & kXcr0Avx512) == kXcr0Avx512) features |= GP_CPU_AVX512_GFNI;
    if ((ecx & kEcx7Vpclmul) && (xcr0 & kXcr0SseAvx) == kXcr0SseAvx) features |= GP_CPU_VPCLMUL;
  }
#endif
  return features;
}

int gp_cpu_level_for(uint32_t features) {
  const auto has = [features](uint32_t bits) { return (features & bits) == bits; };
  constexpr uint32_t kLevel1 = GP_CPU_SSE42 | GP_CPU_SSSE3 | GP_CPU_SSE41;
  constexpr uint32_t kLevel2 = kLevel1 | GP_CPU_PCLMUL;
  constexpr uint32_t kLevel3 = kLevel2 | GP_CPU_AVX | GP_CPU_AVX2 | GP_CPU_OS_YMM;
  if (has(kLevel3)) return 3;
  if (has(kLevel2)) return 2;
  if (has(kLevel1)) return 1;
  return 0;
}

int gp_cpu_level() { return gp_cpu_level_for(gp_cpu_features()); }
