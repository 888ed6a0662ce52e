#pragma once
// The policy-server client's neighbours as its requests and commands reach them; null until they are handed over.
#include <policy/lp_services.h>

PmpCertCommands* pmp_cert_commands();
PmpUpdateService* pmp_update_service();
