// Test-only fault injection into the self-test run, to check that each fault is reported with its
// test number. Never set outside the library's own tests.
#pragma once

#include <cstdint>

enum GpSelftestFault : uint32_t {
  kSelftestFaultNone = 0,
  kSelftestFaultSbox,           // the S-box data the tests start from
  kSelftestFaultExpandedTable,  // only the expanded table
  kSelftestFaultMaskedPath,     // the masked block path
  kSelftestFaultMagmaGroup,
  kSelftestFaultKuzGroup,
  kSelftestFaultHashAlloc,  // the hash group's allocation fails
  kSelftestFaultExpected,   // the expected value of one test (see the test number)
};

void gp_selftest_set_fault(uint32_t fault, uint32_t test_number);
