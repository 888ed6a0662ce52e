// Module 15: the SNMP agent's single values.
#include "snmp_listener.h"

#include <bridge/command_stream.h>
#include <dirmap/dirmap.h>
#include <kernel_link/kcall_stubs.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

std::atomic<SnmpListener*> g_snmp{nullptr};

// Places in the dispatcher record: 13 outbound counters, then 11 inbound.
enum : size_t {
  OUT_CNT = 0,
  OUT_TRF = 1,
  OUT_PASS = 2,
  OUT_ERR = 3,
  OUT_DROP = 4,
  OUT_ENCAP = 5,
  OUT_DEFRAG = 6,
  OUT_FRAGM = 7,
  OUT_SENT = 8,
  IN_CNT = 13,
  IN_TRF = 14,
  IN_PASS = 15,
  IN_ERR = 16,
  IN_DROP = 17,
  IN_DECAP = 18,
  IN_DEFRAG = 19,
  IN_AUTH = 20,
  IN_REPLY = 21,
};

// A decimal number at the start of the text, 0 when there is none; `end` is where it stopped.
uint32_t leadingNumber(const char* text, const char** end) {
  char* stop = nullptr;
  const long v = std::strtol(text, &stop, 10);
  *end = stop;
  return stop == text ? 0 : static_cast<uint32_t>(v);
}

}  // namespace

void snmp_version_numbers(const char* text, uint32_t& major, uint32_t& minor) {
  major = minor = 0;
  if (!text) return;
  const char* end = text;
  major = leadingNumber(text, &end);
  if (end != text && *end == '.') minor = leadingNumber(end + 1, &end);
}

SnmpListener::SnmpListener() : CommandListener(MODULE_SNMP_SERVICE) {
  try {
    AddCommandListener(this);
    registered_ = true;
  } catch (const char*) {}
}

SnmpListener::~SnmpListener() {
  if (registered_) DelCommandListener(this);
}

bool SnmpListener::handleCommand(BridgeSession*, uint32_t command, const std::string&, std::string& reply) {
  CommandStreamOut out(reply);
  if (command <= 18) {
    uint8_t raw[24 * 8];
    if (!kernel_link::kcall_disp_stat_get(raw)) return false;
    auto c = [&](size_t i) {
      uint64_t v = 0;
      for (int b = 7; b >= 0; --b) v = (v << 8) | raw[8 * i + static_cast<size_t>(b)];
      return v;
    };
    static constexpr size_t kSingle[19] = {OUT_CNT,    IN_CNT,    OUT_TRF,  IN_TRF,  OUT_PASS, IN_PASS, OUT_ENCAP,
                                           IN_DECAP,   OUT_ERR,   IN_ERR,   0,       OUT_DROP, 0,       IN_DEFRAG,
                                           OUT_DEFRAG, OUT_FRAGM, OUT_SENT, IN_AUTH, IN_REPLY};
    const uint64_t inDrops = c(IN_DROP) + c(IN_AUTH) + c(IN_REPLY);
    out.writeU64(command == 10 ? inDrops : command == 12 ? inDrops + c(OUT_DROP) : c(kSingle[command]));
    return true;
  }
  uint32_t major = 0, minor = 0;
  switch (command) {
    case 21:
      reply = productName();
      return true;
    case 22:
    case 23:
      out.writeU32(1);
      return true;
    case 24:
    case 25:
      snmp_version_numbers(productVersion(), major, minor);
      out.writeU32(command == 24 ? major : minor);
      return true;
    case 26:
    case 27:
      snmp_version_numbers(productBuild(), major, minor);
      out.writeU32(command == 26 ? major : minor);
      return true;
    default:
      return false;
  }
}

int32_t snmp_listener_init() {
  if (!g_snmp.load()) g_snmp = new (std::nothrow) SnmpListener;
  return 0;
}

void snmp_listener_fini() { delete g_snmp.exchange(nullptr); }
