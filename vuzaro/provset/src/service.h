// Driver services of kernel plug-ins: entries of the service list that the kernel host loads as modules, started
// and stopped through the host's control device KHOST.
#pragma once

#include <cstdint>
#include <string>

namespace provset {

// 1; 46 when a service of that name exists already; 40 otherwise.
int32_t service_install(const std::string& path, const std::string& name);
// 1 when the module runs (already, or after the host's load); 43 otherwise.
int32_t service_start(const std::string& name);
// 1 when the module is not running (or the host or the service is not there); 44 when it still runs after nine
// checks 500 ms apart.
int32_t service_stop(const std::string& name);
// 1 when the service is gone (or was never there); 45 otherwise.
int32_t service_delete(const std::string& name);

}  // namespace provset
