// The event manager's data blocks for the engine, whose declarations (ike/pass_through.h) cannot share a file with
// the event manager's own. Every other service reaches its owner through daemon_services.cpp.
#include <ike/pass_through.h>

#include <cstdint>

// The event manager's C entries, reached under their own names from this C++ file.
extern void* em_allocate_data_c(uint32_t size) __asm__("EM_AllocateData");
extern void em_free_data_c(void* data) __asm__("EM_FreeData");

void* EM_AllocateData(uint32_t size) { return em_allocate_data_c(size); }
void EM_FreeData(void* block) { em_free_data_c(block); }
