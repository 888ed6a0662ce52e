// OpenSSL's start and stop for the processes that use it. The only place that touches the deprecated ENGINE
// interface: Debian's GOST provider has the GOST digests and ciphers but no GOST key types, the "gost" engine has both.
#pragma once

#include <sslshim/export.h>

#include <cstdint>

// Bits of the mask sslshim_init returns: the start steps that failed.
enum SslShimFailure : uint32_t {
  SSLSHIM_FAILED_OBJECTS = 0x1,
  SSLSHIM_FAILED_LEGACY_PROVIDER = 0x2,
  SSLSHIM_FAILED_DEFAULT_PROVIDER = 0x4,
  SSLSHIM_FAILED_GOST_ENGINE = 0x8,
  SSLSHIM_FAILED_SSL = 0x10,
};

extern "C" {
// Starts every step it can and returns the mask of those that failed (0: all started). A second call while started
// only returns the mask of the first.
SSLSHIM_API uint32_t sslshim_init();
// Releases what sslshim_init loaded; 0. Safe without a start.
SSLSHIM_API uint32_t sslshim_fini();
}
