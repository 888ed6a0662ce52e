#pragma once
// The records of policy activation: the request kinds, the policy-server parameters of a request, the request
// itself and the state of the active policy as front ends see it.
#include <cstdint>
#include <string>

class CommandStreamOut;

// The kind of an activation request and of the active policy. 1 and 4 are never produced.
enum LspSourceKind : uint32_t {
  LSP_KIND_DDP = 0,          // the driver's default policy
  LSP_KIND_SYSTEM_FILE = 2,  // machine policy from a file (or its stored copy)
  LSP_KIND_SYSTEM_PMP = 3,   // machine policy from the policy server
  LSP_KIND_USER_FILE = 5,    // user policy from a file (or its stored copy)
  LSP_KIND_USER_PMP = 6,     // user policy from the policy server
  LSP_KIND_USER_GATE = 7,    // user policy generated from the user's gates
  LSP_KIND_INVALID = 0xFFFFFFFF,
};

// Settings sources (SYSTEM_LSP_SOURCE, a user's LSP_SOURCE).
enum : uint32_t { SOURCE_DDP = 0, SOURCE_FILE = 1, SOURCE_PMP = 2, SOURCE_PXN = 3, SOURCE_HTTP = 4, SOURCE_GATE = 5 };
enum : uint32_t { PMPAUTH_SIG = 0, PMPAUTH_PSK = 1 };
enum : uint32_t {
  PMPID_KEY_ID = 0,
  PMPID_IP = 1,
  PMPID_DNS = 2,
  PMPID_EMAIL = 3,
  PMPID_DN = 4,
  PMPID_KEY_ID_HEX = 5,
};
// The driver's default policy modes.
enum : uint32_t { DDP_DROP_ALL = 0, DDP_DROP_ALL_BUT_DHCP = 1, DDP_PASS_ALL = 2 };

// The policy-server parameters of a request, as the settings give them.
struct LspSourceRecord {
  std::string servers;       // PMP_SERVERS
  uint32_t log_level = 3;    // PMP_LOGLEVEL
  uint32_t auth = 0;         // PMP_AUTH
  uint32_t reserved = 0;     // never filled from settings
  uint32_t id_type = 4;      // PMP_IDTYPE
  std::string id_data;       // PMP_IDDATA
  std::string cert_subject;  // LOCAL_CERT_SUBJECT (users: PMP_CERT_SUBJECT), used with PMPAUTH_SIG
  std::string psk_name;      // PSK_NAME (users: PMP_PSK_NAME), used with PMPAUTH_PSK
  uint32_t timeout = 10;     // PMP_TIMEOUT, seconds

  // The bridge form: a text, four u32, three texts, a u32.
  void write(CommandStreamOut& out) const;
};

// One activation request.
struct LSPrequest_t {
  uint32_t kind = LSP_KIND_DDP;
  std::string user_id;  // kinds 5 to 7
  std::string file;     // kinds 2 and 5
  LspSourceRecord source;
  uint32_t ddp_kind = DDP_PASS_ALL;

  // The bridge form (13 fields).
  void write(CommandStreamOut& out) const;
};

// The local certificate of an active policy-server policy, as front ends print it.
struct LspCertRecord {
  std::string text;  // the certificate text that user-policy messages print
  uint32_t key_alg = 0;
  std::string second;
  std::string third;
};

// The state of the active policy.
struct LSPinfo_t {
  LSPrequest_t request;  // the active policy's kind and parameters
  uint64_t activated_at = 0;
  uint8_t from_configdb = 0;
  uint8_t pmp_connected = 0;
  uint8_t credential_ready = 1;
  uint8_t loading = 0;
  std::string title;
  std::string hash;
  std::string result;
  std::string pmp_session;  // 16 hex digits of the policy-server session's IKE SA, or empty
  LspCertRecord cert;
  uint32_t cert_status = 0;
  std::string cert_status_detail;

  // The bridge form (28 fields; the session text after the certificate record).
  void write(CommandStreamOut& out) const;
};
