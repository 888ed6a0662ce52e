#pragma once
// Status for the service manager that started the program: one datagram to $NOTIFY_SOCKET ("READY=1",
// "STOPPING=1", "STATUS=..." lines).
#include <string>

namespace svc {

// 0 when sent or when no service manager listens (no $NOTIFY_SOCKET); else an errno value.
int notify(const std::string& message);

}  // namespace svc
