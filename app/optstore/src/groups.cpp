// The configuration vocabulary: every group with its keys, defaults, ranges and variants, in file order, and
// the order in which the front ends carry each group.
#include <optstore/groups.h>

#include <algorithm>

namespace ZOZIDUV {

const Variant kLogLevelVariants[] = {
    {0, "_LL_DISABLED"}, {1, "_LL_EVENTS"}, {2, "_LL_DETAILS"}, {3, "_LL_VERBOSE"}, {0, nullptr}};
const Variant kSourceVariants[] = {{0, "SOURCE_DDP"},  {1, "SOURCE_FILE"}, {2, "SOURCE_PMP"}, {3, "SOURCE_PXN"},
                                   {4, "SOURCE_HTTP"}, {5, "SOURCE_GATE"}, {0, nullptr}};
const Variant kPmpAuthVariants[] = {{0, "PMPAUTH_SIG"}, {1, "PMPAUTH_PSK"}, {0, nullptr}};
const Variant kPmpIdVariants[] = {{0, "PMPID_KEY_ID"}, {5, "PMPID_KEY_ID_HEX"}, {1, "PMPID_IP"}, {2, "PMPID_DNS"},
                                  {3, "PMPID_EMAIL"},  {4, "PMPID_DN"},         {0, nullptr}};
const Variant kCrlVariants[] = {
    {CRL_DISABLE, "CRL_DISABLE"}, {CRL_ENABLE, "CRL_ENABLE"}, {CRL_ENABLE_SOFT, "CRL_ENABLE_SOFT"}, {0, nullptr}};

namespace {

const Variant kIkeStatus[] = {{3, "IKE_STATUS_ENABLED"}, {0, nullptr}};
const Variant kServersPolicy[] = {{0, "SERVERS_POLICY_FIRST"}, {1, "SERVERS_POLICY_SEQ"},  {2, "SERVERS_POLICY_PAR2"},
                                  {4, "SERVERS_POLICY_PAR4"},  {8, "SERVERS_POLICY_PAR8"}, {0, nullptr}};
const Variant kNattPolicy[] = {{0, "NATT_POLICY_DISABLED"},         {1, "NATT_POLICY_STD"},
                               {65, "NATT_POLICY_STD_PORT"},        {129, "NATT_POLICY_STD_FORCE"},
                               {193, "NATT_POLICY_STD_PORT_FORCE"}, {0, nullptr}};
const Variant kErrNtfPolicy[] = {{0, "ERRNTF_POLICY_NEVER"}, {1, "ERRNTF_POLICY_1"},       {10, "ERRNTF_POLICY_10"},
                                 {100, "ERRNTF_POLICY_100"}, {-1, "ERRNTF_POLICY_ALWAYS"}, {0, nullptr}};
const Variant kFragmentation[] = {
    {0, "IKE2_FRAGM_DISABLED"}, {1, "IKE2_FRAGM_AUTO"}, {2, "IKE2_FRAGM_ALWAYS"}, {0, nullptr}};
const Variant kAntiReplay[] = {{0, "0"},       {32, "1*32"},    {64, "2*32"},    {128, "4*32"}, {256, "8*32"},
                               {512, "16*32"}, {1024, "32*32"}, {2048, "64*32"}, {0, nullptr}};
const Variant kTfcPadding[] = {{0, "TFC_PADDING_OFF"}, {1, "TFC_PADDING_ON"}, {0, nullptr}};
const Variant kIkeCfgDns[] = {{0, "IKECFG_DNS_DISABLE"},
                              {1, "IKECFG_DNS_ENABLE"},
                              {2, "IKECFG_DNS_ENABLE_BEFORE"},
                              {3, "IKECFG_DNS_ENABLE_AFTER"},
                              {0, nullptr}};
// IKE over TCP: off, on, forced.
const Variant kIkeTcpModes[] = {{0, "0"}, {1, "1"}, {2, "2"}, {0, nullptr}};
const Variant kMixedTransport[] = {
    {0, "MIXED_TRANSPORT_OFF"}, {1, "MIXED_TRANSPORT_ALWAYS"}, {2, "MIXED_TRANSPORT_AUTO"}, {0, nullptr}};
const Variant kPuzzlesPolicy[] = {{0, "PUZZLES_POLICY_NEVER"},
                                  {2, "PUZZLES_POLICY_ALWAYS"},
                                  {3, "PUZZLES_POLICY_ALWAYS_INIT"},
                                  {4, "PUZZLES_POLICY_AUTO"},
                                  {0, nullptr}};
const Variant kRedirectPolicy[] = {
    {0, "REDIRECT_DISABLED"}, {1, "REDIRECT_AUTH"}, {2, "REDIRECT_ALWAYS"}, {0, nullptr}};
const Variant kRedirectExtIp[] = {
    {0, "REDIRECT_EXTIP_NEVER"}, {1, "REDIRECT_EXTIP_AUTH"}, {2, "REDIRECT_EXTIP_ALWAYS"}, {0, nullptr}};
const Variant kSyslogProto[] = {{17, "17"}, {6, "6"}, {0, nullptr}};
const Variant kEncoding[] = {
    {20866, "TEXTCONV_KOI8R"}, {866, "TEXTCONV_DOS"}, {1251, "TEXTCONV_1251"}, {65001, "TEXTCONV_UTF8"}, {0, nullptr}};
const Variant kLanguage[] = {{0, "LOG_LANG_ENG"}, {1, "LOG_LANG_RUS"}, {0, nullptr}};

constexpr uint32_t kU32Max = 0xFFFFFFFFu;

void addAll(std::vector<Server::Param*>& list, std::initializer_list<Server::Param*> members) {
  list.insert(list.end(), members.begin(), members.end());
}

}  // namespace

namespace Server {

IKE_t::IKE_t()
    : ParamGroup("IKE"),
      IKE2_STATUS("IKE2_STATUS", 3, kIkeStatus),
      IKE_PORT("IKE_PORT", 500, 1, 65535),
      NATT_PORT("NATT_PORT", 4500, 1, 65535),
      EXCHANGE_TIMEOUT("EXCHANGE_TIMEOUT", 60, 5, 300),
      SHORT_EXCHANGE_TIMEOUT("SHORT_EXCHANGE_TIMEOUT", 5, 3, 20),
      MAX_HALFOPEN("MAX_HALFOPEN", 64, 0, 256),
      WNDSIZE_INITIATOR("WNDSIZE_INITIATOR", 4, 1, 16),
      WNDSIZE_RESPONDER("WNDSIZE_RESPONDER", 4, 1, 16),
      SERVERS_POLICY("SERVERS_POLICY", 1, kServersPolicy),
      TRY_USE_EXISTING_IP("TRY_USE_EXISTING_IP", false),
      NATT_POLICY("NATT_POLICY", 1, kNattPolicy),
      ERRNTF_POLICY("ERRNTF_POLICY", 10, kErrNtfPolicy),
      IKE2_FRAGMENTATION("IKE2_FRAGMENTATION", 1, kFragmentation),
      IKE2_LIFETIME_JITTER("IKE2_LIFETIME_JITTER", true),
      QCD_SECRET("QCD_SECRET"),
      DPD_IDLE_TIME("DPD_IDLE_TIME", 30, 0, 600),
      NATKA_INTERVAL("NATKA_INTERVAL", 20, 1, 60),
      IPSEC_PROV_TRAFFIC("IPSEC_PROV_TRAFFIC", 2048, 0, 16384),
      IPSEC_DELAYED_DELETE_IN_SA("IPSEC_DELAYED_DELETE_IN_SA", 5, 0, 60),
      IPSEC_ANTI_REPLAY_WINDOW("IPSEC_ANTI_REPLAY_WINDOW", 64, kAntiReplay),
      IPSEC_TFC_PADDING("IPSEC_TFC_PADDING", 0, kTfcPadding),
      PERSISTENT_SA("PERSISTENT_SA", false),
      IKECFG_DNS("IKECFG_DNS", 2, kIkeCfgDns),
      CRL_PROCESSING("CRL_PROCESSING", CRL_DISABLE, kCrlVariants),
      CERT_IGNORE_PRIVATE_KEY_USAGE_PERIOD("CERT_IGNORE_PRIVATE_KEY_USAGE_PERIOD", false),
      CERT_IMPORT_WITH_UNKNOWN_CRITICAL("CERT_IMPORT_WITH_UNKNOWN_CRITICAL", false),
      CERT_IGNORE_KEY_USAGE_BITS("CERT_IGNORE_KEY_USAGE_BITS", false),
      CERT_IGNORE_EXT_KEY_USAGE("CERT_IGNORE_EXT_KEY_USAGE", true),
      CERT_CHAIN_VERIFY_TRUSTED("CERT_CHAIN_VERIFY_TRUSTED", false),
      IPSEC_TRSEL_MAX_SIZE("IPSEC_TRSEL_MAX_SIZE", 50, 1, 255),
      IPSEC_MAX_ICV_CHECK_FAILS("IPSEC_MAX_ICV_CHECK_FAILS", 512, 0, 1000000000),
      IKE_CLIENT("IKE_CLIENT", true),
      IKETCP_ENABLED("IKETCP_ENABLED", 1, kIkeTcpModes),
      MIXED_TRANSPORT_MODE("MIXED_TRANSPORT_MODE", 0, kMixedTransport),
      SOLVE_PUZZLES("SOLVE_PUZZLES", true),
      PUZZLES_POLICY("PUZZLES_POLICY", 0, kPuzzlesPolicy),
      PUZZLES_DIFFICULTY("PUZZLES_DIFFICULTY", 16, 0, 31),
      REDIRECT_POLICY("REDIRECT_POLICY", 2, kRedirectPolicy),
      REDIRECT_CHAIN("REDIRECT_CHAIN", 5, 1, 16),
      REDIRECT_EXTIP("REDIRECT_EXTIP", 2, kRedirectExtIp),
      RESUMPTION_ENABLED("RESUMPTION_ENABLED", true),
      MOBIKE_ENABLED("MOBIKE_ENABLED", true),
      CRL_TIMEOUT("CRL_TIMEOUT", 0, 0, 600),
      IKETCP_PORT("IKETCP_PORT", 4500, 1, 65535),
      IKETCP_RECV_TIMEOUT("IKETCP_RECV_TIMEOUT", 30, 1, 600),
      IKETCP_IDLE_TIMEOUT("IKETCP_IDLE_TIMEOUT", 60, 1, 3600),
      IKETCP_ESP("IKETCP_ESP", true),
      IKECFG_RESOLVER_FILE("IKECFG_RESOLVER_FILE", "/etc/resolv.conf"),
      COOKIE_SECRET_LIFETIME("COOKIE_SECRET_LIFETIME", 300, 0, 86400),
      MOBIKE_RESPONDER_MOBILITY("MOBIKE_RESPONDER_MOBILITY", false),
      MOBIKE_RETURN_ROUTABILITY("MOBIKE_RETURN_ROUTABILITY", 1, 0, 2),
      IKETCP_LIVENESS_INTERVAL("IKETCP_LIVENESS_INTERVAL", 30, 0, 600) {
  addAll(iniParams, {&IKE2_STATUS,
                     &IKE_PORT,
                     &NATT_PORT,
                     &EXCHANGE_TIMEOUT,
                     &SHORT_EXCHANGE_TIMEOUT,
                     &MAX_HALFOPEN,
                     &WNDSIZE_INITIATOR,
                     &WNDSIZE_RESPONDER,
                     &SERVERS_POLICY,
                     &TRY_USE_EXISTING_IP,
                     &NATT_POLICY,
                     &ERRNTF_POLICY,
                     &IKE2_FRAGMENTATION,
                     &IKE2_LIFETIME_JITTER,
                     &QCD_SECRET,
                     &DPD_IDLE_TIME,
                     &NATKA_INTERVAL,
                     &IPSEC_PROV_TRAFFIC,
                     &IPSEC_DELAYED_DELETE_IN_SA,
                     &IPSEC_ANTI_REPLAY_WINDOW,
                     &IPSEC_TFC_PADDING,
                     &PERSISTENT_SA,
                     &IKECFG_DNS,
                     &CRL_PROCESSING,
                     &CERT_IGNORE_PRIVATE_KEY_USAGE_PERIOD,
                     &CERT_IMPORT_WITH_UNKNOWN_CRITICAL,
                     &CERT_IGNORE_KEY_USAGE_BITS,
                     &CERT_IGNORE_EXT_KEY_USAGE,
                     &CERT_CHAIN_VERIFY_TRUSTED,
                     &IPSEC_TRSEL_MAX_SIZE,
                     &IPSEC_MAX_ICV_CHECK_FAILS,
                     &IKE_CLIENT,
                     &IKETCP_ENABLED,
                     &MIXED_TRANSPORT_MODE,
                     &SOLVE_PUZZLES,
                     &PUZZLES_POLICY,
                     &PUZZLES_DIFFICULTY,
                     &REDIRECT_POLICY,
                     &REDIRECT_CHAIN,
                     &REDIRECT_EXTIP,
                     &RESUMPTION_ENABLED,
                     &MOBIKE_ENABLED,
                     &CRL_TIMEOUT,
                     &IKETCP_PORT,
                     &IKETCP_RECV_TIMEOUT,
                     &IKETCP_IDLE_TIMEOUT,
                     &IKETCP_ESP,
                     &IKECFG_RESOLVER_FILE,
                     &COOKIE_SECRET_LIFETIME,
                     &MOBIKE_RESPONDER_MOBILITY,
                     &MOBIKE_RETURN_ROUTABILITY,
                     &IKETCP_LIVENESS_INTERVAL});
  // The front ends' order; the certificate, port and limit keys stay in the file only.
  addAll(bridgeParams, {&IKE_CLIENT,
                        &IKETCP_ENABLED,
                        &MIXED_TRANSPORT_MODE,
                        &EXCHANGE_TIMEOUT,
                        &SHORT_EXCHANGE_TIMEOUT,
                        &MAX_HALFOPEN,
                        &WNDSIZE_INITIATOR,
                        &WNDSIZE_RESPONDER,
                        &SOLVE_PUZZLES,
                        &PUZZLES_POLICY,
                        &PUZZLES_DIFFICULTY,
                        &SERVERS_POLICY,
                        &TRY_USE_EXISTING_IP,
                        &NATT_POLICY,
                        &REDIRECT_POLICY,
                        &REDIRECT_CHAIN,
                        &REDIRECT_EXTIP,
                        &ERRNTF_POLICY,
                        &IKE2_FRAGMENTATION,
                        &IKE2_LIFETIME_JITTER,
                        &RESUMPTION_ENABLED,
                        &MOBIKE_ENABLED,
                        &QCD_SECRET,
                        &DPD_IDLE_TIME,
                        &NATKA_INTERVAL,
                        &IPSEC_PROV_TRAFFIC,
                        &IPSEC_DELAYED_DELETE_IN_SA,
                        &IPSEC_ANTI_REPLAY_WINDOW,
                        &IPSEC_TFC_PADDING,
                        &PERSISTENT_SA,
                        &IKECFG_DNS,
                        &CRL_PROCESSING,
                        &CRL_TIMEOUT});
}

LOG_t::LOG_t()
    : ParamGroup("LOG"),
      LOG_LEVEL("LOG_LEVEL", 1, kLogLevelVariants),
      LOG_LEVEL_KERNEL("LOG_LEVEL_KERNEL", 1, kLogLevelVariants),
      FILELOG_ON("FILELOG_ON", true),
      MAX_LOG_SIZE("MAX_LOG_SIZE", 10485760, 0, kU32Max),
      BACKUP_DEPTH("BACKUP_DEPTH", 5, 0, 1000),
      SYSLOG_ON("SYSLOG_ON", false),
      DESTINATION("DESTINATION", "127.0.0.1"),
      SYSLOG_PROTO("SYSLOG_PROTO", 17, kSyslogProto),
      SYSLOG_PUT_MSG_LEN("SYSLOG_PUT_MSG_LEN", false),
      ENCODING_FROM("ENCODING_FROM", 65001, kEncoding),
      ENCODING_TO("ENCODING_TO", 65001, kEncoding),
      FACILITY("FACILITY", 0, 0, 7),
      LANGUAGE("LANGUAGE", 0, kLanguage),
      WALL_ON("WALL_ON", true),
      VERBOSE_MODE_ON("VERBOSE_MODE_ON", false),
      VERBOSE_MODE_ON_KERNEL("VERBOSE_MODE_ON_KERNEL", false),
      SYSLOG_SINGLELINE("SYSLOG_SINGLELINE", false),
      EXPAND_LSP_FILTERS("EXPAND_LSP_FILTERS", false),
      SNMP_ON("SNMP_ON", true),
      SNMP_VERBOSE("SNMP_VERBOSE", true),
      SNMP_VERBOSE_KERNEL("SNMP_VERBOSE_KERNEL", false),
      SNMP_COMMUNITY("SNMP_COMMUNITY", "tarvik", 6, true) {
  addAll(iniParams, {&LOG_LEVEL,
                     &LOG_LEVEL_KERNEL,
                     &FILELOG_ON,
                     &MAX_LOG_SIZE,
                     &BACKUP_DEPTH,
                     &SYSLOG_ON,
                     &DESTINATION,
                     &SYSLOG_PROTO,
                     &SYSLOG_PUT_MSG_LEN,
                     &ENCODING_FROM,
                     &ENCODING_TO,
                     &FACILITY,
                     &LANGUAGE,
                     &WALL_ON,
                     &VERBOSE_MODE_ON,
                     &VERBOSE_MODE_ON_KERNEL,
                     &SYSLOG_SINGLELINE,
                     &EXPAND_LSP_FILTERS,
                     &SNMP_ON,
                     &SNMP_VERBOSE,
                     &SNMP_VERBOSE_KERNEL});
  bridgeParams = iniParams;
  iniParams.push_back(&SNMP_COMMUNITY);
}

UPDATE_t::UPDATE_t()
    : ParamGroup("UPDATE"),
      DOWNLOAD_PATH("DOWNLOAD_PATH"),
      UPDATE_URI("UPDATE_URI"),
      VERIFY_DOWNLOADS("VERIFY_DOWNLOADS", true),
      MACHINE_ID_FILE("MACHINE_ID_FILE"),
      MACHINE_ID_TYPE("MACHINE_ID_TYPE") {
  addAll(iniParams, {&DOWNLOAD_PATH, &UPDATE_URI, &VERIFY_DOWNLOADS, &MACHINE_ID_FILE, &MACHINE_ID_TYPE});
  addAll(bridgeParams, {&DOWNLOAD_PATH, &UPDATE_URI, &VERIFY_DOWNLOADS});
}

POLICY_t::POLICY_t()
    : ParamGroup("POLICY"),
      SYSTEM_LSP_SOURCE("SYSTEM_LSP_SOURCE", 0, kSourceVariants),
      SYSTEM_LSP_FROM_FILE("SYSTEM_LSP_FROM_FILE"),
      PMP_SERVERS("PMP_SERVERS"),
      PMP_LOGLEVEL("PMP_LOGLEVEL", 1, kLogLevelVariants),
      PMP_AUTH("PMP_AUTH", 0, kPmpAuthVariants),
      PMP_IDTYPE("PMP_IDTYPE", 0, kPmpIdVariants),
      PMP_IDDATA("PMP_IDDATA"),
      LOCAL_CERT_SUBJECT("LOCAL_CERT_SUBJECT"),
      PSK_NAME("PSK_NAME"),
      PMP_TIMEOUT("PMP_TIMEOUT", 10, 5, kU32Max),
      DDP_LOGLEVEL("DDP_LOGLEVEL", 0, kLogLevelVariants) {
  addAll(iniParams, {&SYSTEM_LSP_SOURCE, &SYSTEM_LSP_FROM_FILE, &PMP_SERVERS, &PMP_LOGLEVEL, &PMP_AUTH, &PMP_IDTYPE,
                     &PMP_IDDATA, &LOCAL_CERT_SUBJECT, &PSK_NAME, &PMP_TIMEOUT, &DDP_LOGLEVEL});
  bridgeParams = iniParams;
}

ADMIN_t::ADMIN_t()
    : ParamGroup("ADMIN"),
      SESSION_EXPTIME("SESSION_EXPTIME", 10, 0, 86400),
      LOGIN_ON_SAVE_TOKEN_PASSWORD("LOGIN_ON_SAVE_TOKEN_PASSWORD", true),
      ADMIN_GROUP("ADMIN_GROUP", "admin"),
      CMS_SIGN_CERT("CMS_SIGN_CERT") {
  addAll(iniParams, {&SESSION_EXPTIME, &LOGIN_ON_SAVE_TOKEN_PASSWORD, &ADMIN_GROUP, &CMS_SIGN_CERT});
  bridgeParams = iniParams;
}

PROXY_t::PROXY_t()
    : ParamGroup("PROXY"),
      HTTP_LISTEN_PORT("HTTP_LISTEN_PORT", 0, 0, 65535),
      HTTP_LISTEN_ADDR("HTTP_LISTEN_ADDR"),
      HTTP_IDLE_TIMEOUT("HTTP_IDLE_TIMEOUT", 600, 1, 86400) {
  addAll(iniParams, {&HTTP_LISTEN_PORT, &HTTP_LISTEN_ADDR, &HTTP_IDLE_TIMEOUT});
  // The front ends' settings page knows the listening endpoint only; the idle time is set in the file.
  addAll(bridgeParams, {&HTTP_LISTEN_PORT, &HTTP_LISTEN_ADDR});
}

LSP_GATE_t::LSP_GATE_t()
    : ParamGroup(kKey), GATE_ADDRESS("GATE_ADDRESS"), CERT_SUBJECT("CERT_SUBJECT"), DST_SELECTOR("DST_SELECTOR") {
  addAll(iniParams, {&GATE_ADDRESS, &CERT_SUBJECT, &DST_SELECTOR});
  bridgeParams = iniParams;
}

USER_t::USER_t()
    : ParamGroup(kKey),
      NAME("NAME"),
      LSP_SOURCE("LSP_SOURCE", 0, kSourceVariants),
      LSP_FILE("LSP_FILE"),
      PMP_SERVERS("PMP_SERVERS"),
      PMP_LOGLEVEL("PMP_LOGLEVEL", 1, kLogLevelVariants),
      PMP_AUTH("PMP_AUTH", 0, kPmpAuthVariants),
      PMP_IDTYPE("PMP_IDTYPE", 0, kPmpIdVariants),
      PMP_IDDATA("PMP_IDDATA"),
      PMP_TIMEOUT("PMP_TIMEOUT", 10, 5, kU32Max),
      PMP_CERT_SUBJECT("PMP_CERT_SUBJECT"),
      PMP_PSK_NAME("PMP_PSK_NAME"),
      LSP_GATES("LSP_GATES") {
  addAll(iniParams, {&NAME, &LSP_SOURCE, &LSP_FILE, &PMP_SERVERS, &PMP_LOGLEVEL, &PMP_AUTH, &PMP_IDTYPE, &PMP_IDDATA,
                     &PMP_TIMEOUT, &PMP_CERT_SUBJECT, &PMP_PSK_NAME, &LSP_GATES});
  bridgeParams = iniParams;
}

LOGON_t::LOGON_t()
    : ParamGroup("LOGON"),
      LOGON_ON("LOGON_ON", false),
      TRUSTED_TOKEN("TRUSTED_TOKEN"),
      CRL_PROCESSING("CRL_PROCESSING", CRL_ENABLE_SOFT, kCrlVariants),
      CRL_TIMEOUT("CRL_TIMEOUT", 10, 0, 600),
      CRL_STORE_ON_TOKEN("CRL_STORE_ON_TOKEN", "Trusted Certificates token"),
      TOKEN_REMOVE_CMD("TOKEN_REMOVE_CMD"),
      WAIT_TOKEN_TIMEOUT("WAIT_TOKEN_TIMEOUT", 10, 0, 3600),
      PKCS11_MODULE("PKCS11_MODULE"),
      PKCS11_SLOTID("PKCS11_SLOTID"),
      PKCS11_TOKENID("PKCS11_TOKENID") {
  addAll(iniParams, {&LOGON_ON, &TRUSTED_TOKEN, &CRL_PROCESSING, &CRL_TIMEOUT, &CRL_STORE_ON_TOKEN, &TOKEN_REMOVE_CMD,
                     &WAIT_TOKEN_TIMEOUT, &PKCS11_MODULE, &PKCS11_SLOTID, &PKCS11_TOKENID});
  bridgeParams = iniParams;
}

PCAP_t::PCAP_t()
    : ParamGroup("PCAP"),
      PKT_QUEUE("PKT_QUEUE", 512, 0, kU32Max),
      THREADS_MASK("THREADS_MASK", "ALL"),
      FCACHE_LINES("FCACHE_LINES", 8192, 0, kU32Max),
      FCACHE_ICMP("FCACHE_ICMP", false),
      FCACHE_ALWAYS_INVALIDATE("FCACHE_ALWAYS_INVALIDATE", 0, 0, 7),
      PKT_ORDER("PKT_ORDER", 1, 0, 2),
      PKT_LIST("PKT_LIST", 0, 0, 128),
      FWD_PKT_NO_QUEUE("FWD_PKT_NO_QUEUE", false) {
  addAll(iniParams, {&PKT_QUEUE, &THREADS_MASK, &FCACHE_LINES, &FCACHE_ICMP, &FCACHE_ALWAYS_INVALIDATE, &PKT_ORDER,
                     &PKT_LIST, &FWD_PKT_NO_QUEUE});
  bridgeParams = iniParams;
}

PRIVKEY_t::PRIVKEY_t()
    : ParamGroup("PRIVKEY"),
      LIFETIME_IMPORTED_SW("LIFETIME_IMPORTED_SW", 15, 0, kU32Max),
      LIFETIME_IMPORTED_HW("LIFETIME_IMPORTED_HW", 36, 0, kU32Max) {
  addAll(iniParams, {&LIFETIME_IMPORTED_SW, &LIFETIME_IMPORTED_HW});
  bridgeParams = iniParams;
}

CERTMON_t::CERTMON_t()
    : ParamGroup("CERTMON"),
      ENABLE("ENABLE", true),
      DAYS_TO_EXPIRE("DAYS_TO_EXPIRE", 30, 1, 366),
      CHECKING_TIME("CHECKING_TIME", 36000),
      SEND_EMAIL("SEND_EMAIL", false),
      SMTP_SERVER_ADDR("SMTP_SERVER_ADDR", "127.0.0.1"),
      SMTP_SERVER_PORT("SMTP_SERVER_PORT", 465, 1, 65535),
      SMTP_SSL("SMTP_SSL", true),
      SMTP_USER("SMTP_USER"),
      SMTP_PASSWORD("SMTP_PASSWORD"),
      EMAIL_FROM("EMAIL_FROM"),
      EMAIL_TO("EMAIL_TO"),
      EMAIL_BCC("EMAIL_BCC"),
      EMAIL_SUBJECT("EMAIL_SUBJECT"),
      EMAIL_TEMPLATE_WILL_EXPIRE("EMAIL_TEMPLATE_WILL_EXPIRE"),
      EMAIL_TEMPLATE_EXPIRED("EMAIL_TEMPLATE_EXPIRED") {
  addAll(iniParams, {&ENABLE, &DAYS_TO_EXPIRE, &CHECKING_TIME, &SEND_EMAIL, &SMTP_SERVER_ADDR, &SMTP_SERVER_PORT,
                     &SMTP_SSL, &SMTP_USER, &SMTP_PASSWORD, &EMAIL_FROM, &EMAIL_TO, &EMAIL_BCC, &EMAIL_SUBJECT,
                     &EMAIL_TEMPLATE_WILL_EXPIRE, &EMAIL_TEMPLATE_EXPIRED});
  bridgeParams = iniParams;
}

Server_t::Server_t() : ParamGroup("ROOT"), USERS("USERS") {
  addAll(iniParams, {&IKE, &LOG, &UPDATE, &POLICY, &ADMIN, &USERS, &PROXY, &LOGON, &PCAP, &PRIVKEY, &CERTMON});
}

USER_t* listAdd(ParamVector<USER_t>& list) { return list.add(); }
LSP_GATE_t* listAdd(ParamVector<LSP_GATE_t>& list) { return list.add(); }

void listDel(ParamVector<USER_t>& list, USER_t* record) {
  if (!record) return;
  auto& r = list.records;
  // Owned by the list, a record occurs at most once; the others keep their order.
  auto keep = std::stable_partition(r.begin(), r.end(), [record](const auto& p) { return p.get() != record; });
  r.erase(keep, r.end());
}

void listClear(ParamVector<USER_t>& list) { list.records.clear(); }
void listClear(ParamVector<LSP_GATE_t>& list) { list.records.clear(); }

}  // namespace Server
}  // namespace ZOZIDUV
