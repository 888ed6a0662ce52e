// The engine's services the daemon cannot answer yet: no owner has them, or the owner needs what the engine does
// not pass (a peer endpoint, an SA reference, records of its own). Each answers as a refusal (false, 0, null) or
// does nothing, so that the engine core, its transport and its clearing run in the daemon; the event manager's
// data blocks are the real ones. The others reach their owners through daemon_services.cpp.
#include <ike/ike_event.h>
#include <ike/pass_through.h>
#include <ike/services.h>

#include <cstdint>
#include <string>
#include <vector>

// The event manager's C entries, reached under their own names from this C++ file.
extern void* em_allocate_data_c(uint32_t size) __asm__("EM_AllocateData");
extern void em_free_data_c(void* data) __asm__("EM_FreeData");

void* EM_AllocateData(uint32_t size) { return em_allocate_data_c(size); }
void EM_FreeData(void* block) { em_free_data_c(block); }

bool pmp_client_on_ike_attributes(void*, uint32_t, void*) { return false; }
bool pmp_client_session_done(void*, uint32_t, void*, const char*) { return false; }
bool lpIkeCfgClientFillRequest(void*, void*) { return false; }
void querySetIkeCfgParams(uint64_t, const void*, IkeCfgMarkFn, void*) {}
