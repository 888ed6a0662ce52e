// Sanitizer defaults of the libFuzzer programs; ASAN_OPTIONS still overrides them.
//
// Freed blocks wait in AddressSanitizer's quarantine before reuse. At its default size (256 MB) nearly every
// allocation of an input lands on a page the process has not touched yet, and the page faults and the fill of
// fresh blocks took about half of the time of the targets that build whole settings trees or IKE SAs per input.
// A small quarantine still catches a use of a block freed by the same input.
extern "C" const char* __asan_default_options();

extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "quarantine_size_mb=16";
}
