// The settings groups of the daemon's store as the front ends see them: one struct per group, whose public members
// are its parameters in the store's order for the group, each with its key, label, help text, default and range
// or value table. LSP_GATE is only the record type of USER's gate list.
#pragma once

#include <uilogic/client_params.h>

namespace ZOZIDUV::Client {

// Values carry no key on the wire: each is matched by its place in the group. Listing
// LOGIN_ON_SAVE_TOKEN_PASSWORD ahead of SESSION_EXPTIME would make each read bytes meant for the
// other.
struct UILOGIC_API ADMIN : ParamGroup {
  ADMIN();
  UIntParam SESSION_EXPTIME;
  BoolParam LOGIN_ON_SAVE_TOKEN_PASSWORD;
  StStParam ADMIN_GROUP;
  StStParam CMS_SIGN_CERT;
};

struct UILOGIC_API CERTMON : ParamGroup {
  CERTMON();
  BoolParam ENABLE;
  UIntParam DAYS_TO_EXPIRE;
  // Counted in seconds since midnight, so 09:30 is held as 34200.
  TimeParam CHECKING_TIME;
  BoolParam SEND_EMAIL;
  AddrParam SMTP_SERVER_ADDR;
  PortParam SMTP_SERVER_PORT;
  BoolParam SMTP_SSL;
  StStParam SMTP_USER;
  // If isHiddenSecret is true for the loaded text, leave it untouched: writing it back as it came
  // keeps the daemon's secret.
  StStParam SMTP_PASSWORD;
  StStParam EMAIL_FROM;
  StStParam EMAIL_TO;
  StStParam EMAIL_BCC;
  StStParam EMAIL_SUBJECT;
  StStParam EMAIL_TEMPLATE_WILL_EXPIRE;
  StStParam EMAIL_TEMPLATE_EXPIRED;
};

struct UILOGIC_API IKE : ParamGroup {
  IKE();
  BoolParam IKE_CLIENT;
  EnumParam IKETCP_ENABLED;
  EnumParam MIXED_TRANSPORT_MODE;
  UIntParam EXCHANGE_TIMEOUT;
  UIntParam SHORT_EXCHANGE_TIMEOUT;
  UIntParam MAX_HALFOPEN;
  UIntParam WNDSIZE_INITIATOR;
  UIntParam WNDSIZE_RESPONDER;
  BoolParam SOLVE_PUZZLES;
  EnumParam PUZZLES_POLICY;
  UIntParam PUZZLES_DIFFICULTY;
  EnumParam SERVERS_POLICY;
  BoolParam TRY_USE_EXISTING_IP;
  EnumParam NATT_POLICY;
  EnumParam REDIRECT_POLICY;
  UIntParam REDIRECT_CHAIN;
  EnumParam REDIRECT_EXTIP;
  EnumParam ERRNTF_POLICY;
  EnumParam IKE2_FRAGMENTATION;
  BoolParam IKE2_LIFETIME_JITTER;
  BoolParam RESUMPTION_ENABLED;
  BoolParam MOBIKE_ENABLED;
  // Editing the value adds to the list instead of replacing it: with "B:A" held, entering C sends
  // "C:B:A"; a fifth secret pushes out the oldest.
  QcdSParam QCD_SECRET;
  UIntParam DPD_IDLE_TIME;
  UIntParam NATKA_INTERVAL;
  UIntParam IPSEC_PROV_TRAFFIC;
  UIntParam IPSEC_DELAYED_DELETE_IN_SA;
  EnumParam IPSEC_ANTI_REPLAY_WINDOW;
  EnumParam IPSEC_TFC_PADDING;
  BoolParam PERSISTENT_SA;
  EnumParam IKECFG_DNS;
  EnumParam CRL_PROCESSING;
  UIntParam CRL_TIMEOUT;
};

// Changing a single flag makes save() send every value of the group, since the comparison with the
// snapshot covers the group as a whole.
struct UILOGIC_API LOG : ParamGroup {
  LOG();
  EnumParam LOG_LEVEL;
  EnumParam LOG_LEVEL_KERNEL;
  BoolParam FILELOG_ON;
  UIntParam MAX_LOG_SIZE;
  UIntParam BACKUP_DEPTH;
  BoolParam SYSLOG_ON;
  StStParam DESTINATION;
  EnumParam SYSLOG_PROTO;
  BoolParam SYSLOG_PUT_MSG_LEN;
  EnumParam ENCODING_FROM;
  EnumParam ENCODING_TO;
  UIntParam FACILITY;
  EnumParam LANGUAGE;
  BoolParam WALL_ON;
  BoolParam VERBOSE_MODE_ON;
  BoolParam VERBOSE_MODE_ON_KERNEL;
  BoolParam SYSLOG_SINGLELINE;
  BoolParam EXPAND_LSP_FILTERS;
  BoolParam SNMP_ON;
  BoolParam SNMP_VERBOSE;
  BoolParam SNMP_VERBOSE_KERNEL;
};

struct UILOGIC_API LOGON : ParamGroup {
  LOGON();
  BoolParam LOGON_ON;
  StStParam TRUSTED_TOKEN;
  // Independent of the IKE parameter of the same name: each group is loaded and saved on its own.
  EnumParam CRL_PROCESSING;
  UIntParam CRL_TIMEOUT;
  StStParam CRL_STORE_ON_TOKEN;
  StStParam TOKEN_REMOVE_CMD;
  UIntParam WAIT_TOKEN_TIMEOUT;
  StStParam PKCS11_MODULE;
  StStParam PKCS11_SLOTID;
  StStParam PKCS11_TOKENID;
};

struct UILOGIC_API LSP_GATE : ParamGroup {
  LSP_GATE();
  StStParam GATE_ADDRESS;
  StStParam CERT_SUBJECT;
  StStParam DST_SELECTOR;
};

struct UILOGIC_API PCAP : ParamGroup {
  PCAP();
  UIntParam PKT_QUEUE;
  // Kept as text, so a malformed list can be held here until the constraint below is evaluated.
  // "0-3,8" is well formed; "3000" is not, as processor numbers end at 2047.
  CPUsParam THREADS_MASK;
  UIntParam FCACHE_LINES;
  BoolParam FCACHE_ICMP;
  UIntParam FCACHE_ALWAYS_INVALIDATE;
  UIntParam PKT_ORDER;
  UIntParam PKT_LIST;
  BoolParam FWD_PKT_NO_QUEUE;

  // Violated when THREADS_MASK is not a processor list.
  struct UILOGIC_API Error875 : Error<PCAP> {
    explicit Error875(PCAP* owner);
    // Judges the owner's value at the time of the call, so evaluate it again after each edit.
    bool isViolated() const override;
  };
  Error875 threadsMaskMalformed;
};

struct UILOGIC_API POLICY : ParamGroup {
  POLICY();
  EnumParam SYSTEM_LSP_SOURCE;
  StStParam SYSTEM_LSP_FROM_FILE;
  StStParam PMP_SERVERS;
  EnumParam PMP_LOGLEVEL;
  EnumParam PMP_AUTH;
  EnumParam PMP_IDTYPE;
  StStParam PMP_IDDATA;
  StStParam LOCAL_CERT_SUBJECT;
  StStParam PSK_NAME;
  // Follows the certificate and key names here but precedes them in USER, so the two groups'
  // values cannot be copied by position.
  UIntParam PMP_TIMEOUT;
  EnumParam DDP_LOGLEVEL;
};

struct UILOGIC_API PRIVKEY : ParamGroup {
  PRIVKEY();
  UIntParam LIFETIME_IMPORTED_SW;
  UIntParam LIFETIME_IMPORTED_HW;
};

struct UILOGIC_API PROXY : ParamGroup {
  PROXY();
  PortParam HTTP_LISTEN_PORT;
  // A plain text with type code 6, unlike CERTMON's SMTP_SERVER_ADDR, whose code is 3.
  StStParam HTTP_LISTEN_ADDR;
};

struct UILOGIC_API UPDATE : ParamGroup {
  UPDATE();
  StStParam DOWNLOAD_PATH;
  StStParam UPDATE_URI;
  BoolParam VERIFY_DOWNLOADS;
};

struct UILOGIC_API USER : ParamGroup {
  USER();
  // Travels as a value like the rest; the inherited lower-case `name` is the group's own name.
  StStParam NAME;
  EnumParam LSP_SOURCE;
  StStParam LSP_FILE;
  StStParam PMP_SERVERS;
  EnumParam PMP_LOGLEVEL;
  EnumParam PMP_AUTH;
  EnumParam PMP_IDTYPE;
  StStParam PMP_IDDATA;
  UIntParam PMP_TIMEOUT;
  StStParam PMP_CERT_SUBJECT;
  StStParam PMP_PSK_NAME;
  // Two gates are sent as the count 2 and then six texts. Loading empties the list first, which
  // destroys the old records, so keep no pointer to a gate across a load.
  ParamVector<LSP_GATE> LSP_GATES;
};
}  // namespace ZOZIDUV::Client
