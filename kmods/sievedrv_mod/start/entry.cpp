// The symbol the kernel host looks up when it loads the module.
#include "start/start.h"

extern "C" __attribute__((visibility("default"))) kapi::NTSTATUS kmod_driver_entry(kapi::KDriverObject* driver,
                                                                                   const char* registry_path) {
  return sievedrv_mod::drv_entry(driver, registry_path);
}
