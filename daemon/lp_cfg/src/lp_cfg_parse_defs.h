#pragma once
// The enumeration tables of the policy language, in lookup order.
#include <lp_cfg/values.h>

#include <iterator>

namespace lpcfg_defs {

inline constexpr emap_row_t log_level[] = {
    {"DISABLED", 0, 0}, {"DETAILS", 2, 0}, {"VERBOSE", 3, 0}, {"EVENTS", 1, 0}, {"FATALS", 1, 1}, {"ERRORS", 1, 1},
};

inline constexpr emap_row_t peer_type[] = {{"GENERIC", 0, 0}, {"TORVEXA", 2, 0}};

inline constexpr emap_row_t ikepeer_protocol[] = {
    {"UDP", 17, 0},
    {"Udp", 17, 0},
    {"udp", 17, 0},
    {"TCP", 6, 0},
    {"Tcp", 6, 0},
    {"tcp", 6, 0},
    {"6", 6, 0},
    {"17", 17, 0},
    {"UDP-NAT-T", 254, 0},
    {"udp-nat-t", 254, 0},
    {"Udp-Nat-T", 254, 0},
    {"Udp-Nat-t", 254, 0},
    {"UDP-NAT-T/TCP", 255, 0},
    {"udp-nat-t/tcp", 255, 0},
    {"Udp-Nat-T/Tcp", 255, 0},
    {"Udp-Nat-t/Tcp", 255, 0},
};

inline constexpr emap_row_t send_cert[] = {
    {"ALWAYS", 1, 0}, {"AUTO", 3, 0}, {"NEVER", 0, 0}, {"CHAIN", 2, 0}, {"ALWAYS_BY_CHAIN", 2, 1},
};

inline constexpr emap_row_t send_request[] = {{"ALWAYS", 1, 0}, {"AUTO", 3, 0}, {"NEVER", 0, 0}};
inline constexpr emap_row_t df_bit[] = {{"COPY", 0, 0}, {"SET", 1, 0}, {"CLEAR", 2, 0}};
inline constexpr emap_row_t transport[] = {{"NONE", 0, 0}, {"PREFERRED", 1, 0}, {"ALLOWED", 2, 0}};
inline constexpr emap_row_t replay_window[] = {
    {"DISABLED", 0, 0}, {"32", 32, 0}, {"64", 64, 0}, {"128", 128, 0}, {"256", 256, 0},
};
inline constexpr emap_row_t update_mode[] = {
    {"IMMEDIATELY", 1, 0},
    {"ON_SCHEDULE", 2, 0},
    {"DOWNLOAD_ONLY", 3, 0},
    {"NOTIFY_ONLY", 4, 0},
};
inline constexpr emap_row_t days[] = {
    {"SUNDAY", 1, 0},  {"MONDAY", 2, 0},    {"TUESDAY", 4, 0}, {"WEDNESDAY", 8, 0}, {"THURSDAY", 16, 0},
    {"FRIDAY", 32, 0}, {"SATURDAY", 64, 0}, {"SUN", 1, 0},     {"MON", 2, 0},       {"TUE", 4, 0},
    {"WED", 8, 0},     {"THU", 16, 0},      {"FRI", 32, 0},    {"SAT", 64, 0},
};

// 131071 stands for "no message" and is stored as 65535.
inline constexpr emap_row_t snmp_traps[] = {
    {"LOG_MESSAGE", 0, 0},
    {"IPSEC_SA_CREATED", 421, 0},
    {"IPSEC_SA_DELETED", 425, 0},
    {"IKE_ISAKMP_SA_CREATED", 89, 0},
    {"IKE_ISAKMP_SA_DELETED", 92, 0},
    {"VPNSERVICE_LOADED", 13, 0},
    {"VPNSERVICE_UNLOADED", 14, 0},
    {"ADMIN_LOGIN_OK", 694, 0},
    {"ADMIN_LOGIN_ERROR", 695, 0},
    {"ADMIN_LOGOFF", 699, 0},
    {nullptr, 698, 0},
    {nullptr, 700, 0},
    {"LSP_LOADED", 558, 0},
    {nullptr, 559, 0},
    {nullptr, 567, 0},
    {nullptr, 568, 0},
    {nullptr, 574, 0},
    {nullptr, 575, 0},
    {nullptr, 590, 0},
    {nullptr, 591, 0},
    {nullptr, 600, 0},
    {nullptr, 601, 0},
    {"IKE_NEG_FAILURE", 90, 0},
    {"IKE_INVALID_COOKIE", 51, 0},
    {"IPSEC_NEG_FAILURE", 431, 0},
    {nullptr, 423, 0},
    {nullptr, 422, 0},
    {"IPSEC_AUTH_FAILURE", 316, 0},
    {"IPSEC_REPLAY_FAILURE", 318, 0},
    {"IPSEC_INVALID_SPI", 314, 0},
    {nullptr, 271, 0},
    {nullptr, 411, 0},
    {"IPSEC_INVALID_TUNNEL_TCP", 326, 0},
    {nullptr, 270, 0},
    {"IPSEC_INVALID_TUNNEL_ICMP", 326, 0},
    {"IPSEC_INVALID_TUNNEL_OTHER", 322, 0},
    {nullptr, 323, 0},
    {nullptr, 324, 0},
    {nullptr, 325, 0},
    {nullptr, 332, 0},
    {nullptr, 334, 0},
    {nullptr, 337, 0},
    {"IPSEC_ENCAPS_ERROR", 319, 0},
    {nullptr, 320, 0},
    {"TCP_SYN_REJECTED", 273, 0},
    {"IPSEC_POLICY_FAILURE", 269, 0},
    {"LOCAL_PARAMS_CHANGING", 131071, 0},
    {"LSP_SETTING", 131071, 0},
    {"USER_LOGIN_OK", 131071, 0},
    {"USER_LOGIN_ERROR", 131071, 0},
    {"USER_LOGIN_STATUS", 131071, 0},
    {"USER_LOGOFF", 131071, 0},
    {"LOG_FILE_ERROR", 131071, 0},
    {"CERT_KEY_WILL_EXPIRE", 200, 0},
    {nullptr, 202, 0},
    {"CERT_KEY_EXPIRED", 201, 0},
    {nullptr, 203, 0},
};
static_assert(std::size(snmp_traps) == 57);
static_assert(std::size(ikepeer_protocol) == 16);

}  // namespace lpcfg_defs
