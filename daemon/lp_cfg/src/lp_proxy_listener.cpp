// Until the HTTP filtering proxy runs in the daemon there is no listener to start: the answer 0 makes the
// HTTP filter reader take its fallback port.
#include <lp_cfg/http_filter.h>

uint16_t proxy_listener_port_for_address(uint32_t) { return 0; }
