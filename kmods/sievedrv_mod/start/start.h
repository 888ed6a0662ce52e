#pragma once
// The driver's start and stop: the top of the driver, the only part that reaches every other.
#include <kernel/kapi.h>

#include <cstddef>

namespace sievedrv_mod {

struct PolicyState;

// "Linux <build>, pcap_defcfg=<name> (<value>)"; the length counts the NUL unless the text was cut.
size_t drv_version_text(const PolicyState& policy, char* out, size_t size);

struct DriverState;

// The subsystem table alone (the channel's registries and every interface), without device or threads.
bool viz_kern_init(DriverState& ds);
void viz_kern_fini(DriverState& ds);

// Driver entry and unload as the kernel host runs them.
kapi::NTSTATUS drv_entry(kapi::KDriverObject* driver, const char* registry_path);
void drv_unload(kapi::KDriverObject* driver);

}  // namespace sievedrv_mod
