#pragma once
// DriverState: one object for all of an engine's mutable state, made by the driver's entry and carried through
// the host's context pointers (the driver object and the control device) to every routine the host calls. Each
// part keeps its share in a member of its own.
#include <kernel/kapi.h>

#include <cstdint>
#include <string>

#include "core/drv.h"
#include "core/interfaces.h"
#include "core/pkt_life.h"
#include "core/wrap.h"
#include "plugin/zpm.h"
#include "disp/disp.h"
#include "filter/filt_db.h"
#include "pcap/niid.h"
#include "pcap/params.h"
#include "pcap/port.h"
#include "pcap/protect.h"
#include "sadb/sadb.h"

namespace sievedrv_mod {

// Start-up's own: the registry keys of the service, the crash marker's heartbeat and the control device.
struct StartState {
  std::string service_key;
  std::string parameters_key;
  DrvPeriodic* heartbeat = nullptr;
  kapi::KDevice* device = nullptr;
  uint32_t processor_contexts = 0;
};

struct DriverState {
  // The parts' pointers to the parts below them are wired here, once.
  DriverState() {
    capture.port = &port;
    capture.niid = &niid;
    capture.policy = &policy;
    capture.protect = &protect;
    port.owner = &capture;
    sadb.plugins = &plugins;
    filter.params = &params;
    filter.protect = &protect;
    sadb.chains = &filter.chains;
    disp.sadb = &sadb;
    disp.filter = &filter;
    disp.params = &params;
    niid.workers = &workers;
    params.workers = &workers;
    capture.workers = &workers;
    disp.reasm.workers = &workers;
    disp.workers = &workers;
    filter.workers = &workers;
    disp.core = &core;
    sadb.core = &core;
    filter.core = &core;
    params.core = &core;
    plugins.core = &core;
    filter.fcache.workers = &workers;
    filter.fcache.log = &core.log;
    protect.log = &core.log;
  }
  DriverState(const DriverState&) = delete;
  DriverState& operator=(const DriverState&) = delete;

  StartState start;
  WorkerState workers;
  CoreState core;
  PolicyState policy;
  WrapState wrap;
  PortState port;
  NiidState niid;
  CaptureState capture;
  ParamsState params;
  ProtectState protect;
  PluginState plugins;
  FilterState filter;
  SadbState sadb;
  DispState disp;
};

}  // namespace sievedrv_mod
