// Numeric vocabularies of the command bridge: module ids, notification ids and response codes.
#pragma once

#include <cstdint>

// The component a request is addressed to.
enum ModuleIdType : int32_t {
  MODULE_BRIDGE = 0,  // the hello that opens every session
  MODULE_IKE = 2,
  MODULE_IPSEC_SA = 3,
  MODULE_FILTER_DB = 4,
  MODULE_POLICY = 5,
  MODULE_TOKENS = 6,
  MODULE_CRYPTO_PLUGINS = 7,
  MODULE_CERTIFICATES = 8,
  MODULE_UPDATE = 11,
  MODULE_NET_INTERFACES = 12,
  MODULE_LOCAL_SETTINGS = 13,
  MODULE_EVENT_LOG = 14,
  MODULE_SNMP_SERVICE = 15,
  MODULE_SNMP_IKE = 16,
  MODULE_SNMP_FILTER_DB = 17,
  MODULE_SNMP_IPSEC = 18,
  MODULE_ADMIN_AUTH = 21,  // also the session authoriser
  MODULE_NOTIFICATIONS = 25,
  MODULE_HTTP_PROXY = 30,
  MODULE_SMARTCARD_LOGON = 31,
  MODULE_EVENT_MANAGER_STATS = 33,  // the event manager's queue counters (em_stats_t), read by the monitors
  MODULE_PRODUCT_INFO = 9999,
};

// The command code of a module-25 request from the daemon to the front ends.
enum NotificationIdType : uint32_t {
  NOTIFY_TOKEN_PASSWORD_UNANSWERED = 0,
  NOTIFY_TOKEN_PASSWORD = 1,
  NOTIFY_TOKEN_LOGIN = 2,
  NOTIFY_SELECT_USER_CERTIFICATE = 5,
  NOTIFY_UPDATE_AVAILABLE = 6,
  NOTIFY_UPDATE_INSTALL = 7,
  NOTIFY_LOG_BACKUP = 8,
  NOTIFY_CERTIFICATE_LIST_CHANGED = 9,
  NOTIFY_SMARTCARD_LOGON = 11,
  NOTIFY_CERTIFICATE_CHAIN_PROBLEM = 12,
  NOTIFY_CONSOLE_CONNECT = 999,
};

struct CommandResponse {
  // The first field of every reply header.
  enum RespCode : uint32_t {
    Success = 0,
    NoListener = 1,
    IoFailure = 3,  // produced locally by the sending side, never sent
    HandlerFailed = 4,
    AccessDenied = 5,  // always followed by a second header with HandlerFailed
  };
};
