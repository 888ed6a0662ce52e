#pragma once
// Module 15: single values for the SNMP agent: the packet dispatcher's counters and sums of them, the product's
// name, version and build numbers. Every reply is the bare value.
#include <ipclink/server.h>

#include <cstdint>
#include <string>

class SnmpListener : public CommandListener {
public:
  SnmpListener();
  ~SnmpListener() override;
  SnmpListener(const SnmpListener&) = delete;
  SnmpListener& operator=(const SnmpListener&) = delete;
  // Codes 0 to 18 counters (false when the driver cannot be asked), 21 name, 22 and 23 one, 24 to 27 version and
  // build numbers; any other code false.
  bool handleCommand(BridgeSession* session, uint32_t command, const std::string& payload, std::string& reply) override;

private:
  bool registered_ = false;
};

// The two numbers of a "major.minor" text (0 where there is none); a text without a point is the major only.
void snmp_version_numbers(const char* text, uint32_t& major, uint32_t& minor);

// The module table's "SNMP" row.
int32_t snmp_listener_init();
void snmp_listener_fini();
