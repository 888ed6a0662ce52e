#pragma once
// The crypto plug-in query of a policy check outside the daemon. Nothing is loaded, started or stopped: a running
// daemon's plug-ins stay as they are. An enabled plug-in of the installed database offers its enabled algorithms
// at its level (kernel or user); besides them the configuration's built-ins and, at user level, the crypto-provider
// core's own algorithms answer, as they do in the daemon.
#include <zp/zp_record.h>

#include <cstdint>
#include <string>

// Reads the installed plug-in database; false with the reason when it cannot be read (the query then knows the
// built-ins and the core's algorithms only).
bool plugin_db_open(std::string& reason);
void plugin_db_close();
// The database file the query reads.
std::string plugin_db_path();

// The query, in the form the algorithm resolution asks it (lpcfg_conf_get_alg).
int32_t plugin_db_get_alg(uint32_t reserved, ZPAlgRecord& record, uint32_t reserved2, uint32_t location);
