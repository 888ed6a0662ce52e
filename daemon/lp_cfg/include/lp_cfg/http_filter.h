#pragma once
// The http_filter section and what it asks of the daemon: the proxy settings and the proxy's on-demand listener.
#include <lp_cfg/parse.h>

#include <cstdint>
#include <string>
#include <utility>

// What the HTTP filter reader calls; tests replace them. The listener is never asked for in a syntax check.
// The port of the HTTP filtering proxy's on-demand listener for an IPv4 address (host order, 0 any), started when
// there is none; 0 when it cannot be started (the reader then takes port 80). The proxy's start sets it; until
// then it answers 0.
extern uint16_t (*lpcfg_proxy_listener_port)(uint32_t address);
// HTTP_LISTEN_ADDR and HTTP_LISTEN_PORT of the settings' PROXY group.
extern std::pair<std::string, uint16_t> (*lpcfg_proxy_settings)();
