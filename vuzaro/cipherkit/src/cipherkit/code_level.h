// Code levels: which implementation of the hot paths runs. 0 reference code everywhere; 1 vector kernels
// on SSE2, SSSE3 and SSE4.1; 2 in addition carry-less multiplication (PCLMULQDQ); 3 in addition AVX2.
// Every level gives the same bytes; the level changes speed only.
#pragma once

#include <cstdint>

#include <cipherkit/gp_status.h>

// Processor features that the level rules look at (bits of gp_cpu_features()).
enum GpCpuFeature : uint32_t {
  GP_CPU_SSSE3 = 1u << 0,
  GP_CPU_SSE41 = 1u << 1,
  GP_CPU_SSE42 = 1u << 2,
  GP_CPU_PCLMUL = 1u << 3,
  GP_CPU_AVX = 1u << 4,
  GP_CPU_AVX2 = 1u << 5,
  GP_CPU_OS_YMM = 1u << 6,  // OSXSAVE set and XCR0 enables the SSE and AVX register state
  // AVX-512 F, BW and VBMI with GFNI, and the OS saves the opmask and zmm state. Not part of any level
  // rule: level-3 code uses it where present (the Streebog kernel).
  GP_CPU_AVX512_GFNI = 1u << 7,
  // BMI2 (MULX) and ADX (ADCX, ADOX). Not part of any level rule: level-3 code uses it where present
  // (the curve field products).
  GP_CPU_BMI2_ADX = 1u << 8,
  // Carry-less multiplication on 256- and 512-bit registers (VPCLMULQDQ). Not part of any level rule:
  // level-3 code uses it where present (the wide Kuznyechik kernels).
  GP_CPU_VPCLMUL = 1u << 9,
};

// Executes CPUID (and XGETBV where the OS allows it) on every call; 0 on other architectures.
uint32_t gp_cpu_features();
// The level a processor with these features can run: 3 needs AVX2 usable by the OS (AVX, OSXSAVE and
// XCR0 checked) on top of level 2; 2 needs PCLMULQDQ on top of level 1; 1 needs SSE4.2, SSSE3 and SSE4.1.
int gp_cpu_level_for(uint32_t features);
int gp_cpu_level();

// Takes min(requested, processor level) and wires the level-selected code slots for it (a result of 0
// leaves them as they are). Returns the level taken.
int gp_select_code_level(int requested);

// The level stored for the library (0 at load).
uint32_t gp_stored_code_level();
// The level in force for the calling thread: the stored level, or the candidate level while this thread
// runs the self-tests of a level change. Front ends read it once per call.
uint32_t gp_code_level();

// Library initialisation: with fast_code, the processor's level (0 when the fast tables cannot be
// built), else 0. Stores and returns it.
uint32_t gp_code_level_init(int fast_code);

// The self-tests run on a level change: 0 when every test passed, else the number of the failed test.
using GpSelfTestFn = int (*)();

// Provider parameter PP_FastVuzaro (4-byte unsigned). Writing 2 asks for level 2, 3 for level 3, any
// other value for level 0; a processor of level 1 takes 1 for a request of 2; any other request above
// the processor's level is GP_ERR_UNSUPPORTED. A change runs the self-tests with the new level in force
// and is stored only when they pass (else GP_ERR_SELFTEST, old level and wiring kept). Level changes
// are serialised.
GPStatus gp_fast_code_write(const void* value, uint32_t length, GpSelfTestFn selftest);
// Reads 3 for level 3, 2 for levels 1 and 2, 1 for level 0; the usual size query and GP_ERR_MORE_DATA.
GPStatus gp_fast_code_read(void* value, uint32_t* length);
