// The groups of the settings store with every key. Members are in file order; each group's constructor
// lists them in its file order (iniParams) and in the order the front ends carry them (bridgeParams).
#pragma once
#include <optstore/export.h>

#include <optstore/params.h>

namespace ZOZIDUV {

// Certificate revocation checking, as handed to certificate verification.
enum CRL_PROC_t : int32_t { CRL_DISABLE = 0, CRL_ENABLE = 1, CRL_ENABLE_SOFT = 2 };

// Variant tables shared by several keys.
extern const Variant kLogLevelVariants[];
extern const Variant kSourceVariants[];
extern const Variant kPmpAuthVariants[];
extern const Variant kPmpIdVariants[];
extern const Variant kCrlVariants[];

namespace Server {

class IKE_t : public ParamGroup {
public:
  IKE_t();
  EnumParam IKE2_STATUS;
  PortParam IKE_PORT;
  PortParam NATT_PORT;
  UIntParam EXCHANGE_TIMEOUT;
  UIntParam SHORT_EXCHANGE_TIMEOUT;
  UIntParam MAX_HALFOPEN;
  UIntParam WNDSIZE_INITIATOR;
  UIntParam WNDSIZE_RESPONDER;
  EnumParam SERVERS_POLICY;
  BoolParam TRY_USE_EXISTING_IP;
  EnumParam NATT_POLICY;
  EnumParam ERRNTF_POLICY;
  EnumParam IKE2_FRAGMENTATION;
  BoolParam IKE2_LIFETIME_JITTER;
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
  BoolParam CERT_IGNORE_PRIVATE_KEY_USAGE_PERIOD;
  BoolParam CERT_IMPORT_WITH_UNKNOWN_CRITICAL;
  BoolParam CERT_IGNORE_KEY_USAGE_BITS;
  BoolParam CERT_IGNORE_EXT_KEY_USAGE;
  BoolParam CERT_CHAIN_VERIFY_TRUSTED;
  UIntParam IPSEC_TRSEL_MAX_SIZE;
  UIntParam IPSEC_MAX_ICV_CHECK_FAILS;
  BoolParam IKE_CLIENT;
  EnumParam IKETCP_ENABLED;
  EnumParam MIXED_TRANSPORT_MODE;
  BoolParam SOLVE_PUZZLES;
  EnumParam PUZZLES_POLICY;
  UIntParam PUZZLES_DIFFICULTY;
  EnumParam REDIRECT_POLICY;
  UIntParam REDIRECT_CHAIN;
  EnumParam REDIRECT_EXTIP;
  BoolParam RESUMPTION_ENABLED;
  BoolParam MOBIKE_ENABLED;
  UIntParam CRL_TIMEOUT;
  // IKE over TCP (file only): the local port, the receive and idle timeouts in seconds, and whether the Child SAs
  // of a TCP IKE SA travel in its stream.
  PortParam IKETCP_PORT;
  UIntParam IKETCP_RECV_TIMEOUT;
  UIntParam IKETCP_IDLE_TIMEOUT;
  BoolParam IKETCP_ESP;
  // The resolver file that assigned DNS servers and domains are merged into.
  StStParam IKECFG_RESOLVER_FILE;
  // Seconds a COOKIE secret is used before the next one is drawn (file only); 0 keeps the first secret.
  UIntParam COOKIE_SECRET_LIFETIME;
  // MOBIKE (file only): keep responder SAs across our own address changes when the initiator allows it.
  BoolParam MOBIKE_RESPONDER_MOBILITY;
  // MOBIKE (file only): 0 moves an SA at once on UPDATE_SA_ADDRESSES, 1 checks UDP moves with COOKIE2 first, 2
  // checks every move.
  UIntParam MOBIKE_RETURN_ROUTABILITY;
  // Seconds of silence after which an SA we initiated over TCP checks liveness (file only); 0 never.
  UIntParam IKETCP_LIVENESS_INTERVAL;
};

class LOG_t : public ParamGroup {
public:
  LOG_t();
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
  // The community of the event log's SNMP traps: secret, kept in the file only (not carried on the bridge).
  TextParam SNMP_COMMUNITY;
};

class UPDATE_t : public ParamGroup {
public:
  UPDATE_t();
  StStParam DOWNLOAD_PATH;
  StStParam UPDATE_URI;
  BoolParam VERIFY_DOWNLOADS;
  StStParam MACHINE_ID_FILE;
  StStParam MACHINE_ID_TYPE;
};

class POLICY_t : public ParamGroup {
public:
  POLICY_t();
  EnumParam SYSTEM_LSP_SOURCE;
  StStParam SYSTEM_LSP_FROM_FILE;
  StStParam PMP_SERVERS;
  EnumParam PMP_LOGLEVEL;
  EnumParam PMP_AUTH;
  EnumParam PMP_IDTYPE;
  StStParam PMP_IDDATA;
  StStParam LOCAL_CERT_SUBJECT;
  StStParam PSK_NAME;
  UIntParam PMP_TIMEOUT;
  EnumParam DDP_LOGLEVEL;
};

class ADMIN_t : public ParamGroup {
public:
  ADMIN_t();
  UIntParam SESSION_EXPTIME;
  BoolParam LOGIN_ON_SAVE_TOKEN_PASSWORD;
  StStParam ADMIN_GROUP;
  StStParam CMS_SIGN_CERT;
};

class PROXY_t : public ParamGroup {
public:
  PROXY_t();
  PortParam HTTP_LISTEN_PORT;
  StStParam HTTP_LISTEN_ADDR;
  // Seconds without a byte in either direction after which a proxy session closes.
  UIntParam HTTP_IDLE_TIMEOUT;
};

class OPTSTORE_API LSP_GATE_t : public ParamGroup {
public:
  static constexpr const char* kKey = "LSP_GATE";
  LSP_GATE_t();
  StStParam GATE_ADDRESS;
  StStParam CERT_SUBJECT;
  StStParam DST_SELECTOR;
};

class OPTSTORE_API USER_t : public ParamGroup {
public:
  static constexpr const char* kKey = "USER";
  USER_t();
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
  ParamVector<LSP_GATE_t> LSP_GATES;
};

class LOGON_t : public ParamGroup {
public:
  LOGON_t();
  BoolParam LOGON_ON;
  StStParam TRUSTED_TOKEN;
  EnumParam CRL_PROCESSING;
  UIntParam CRL_TIMEOUT;
  StStParam CRL_STORE_ON_TOKEN;
  StStParam TOKEN_REMOVE_CMD;
  UIntParam WAIT_TOKEN_TIMEOUT;
  StStParam PKCS11_MODULE;
  StStParam PKCS11_SLOTID;
  StStParam PKCS11_TOKENID;
};

class PCAP_t : public ParamGroup {
public:
  PCAP_t();
  UIntParam PKT_QUEUE;
  StStParam THREADS_MASK;
  UIntParam FCACHE_LINES;
  BoolParam FCACHE_ICMP;
  UIntParam FCACHE_ALWAYS_INVALIDATE;
  UIntParam PKT_ORDER;
  UIntParam PKT_LIST;
  BoolParam FWD_PKT_NO_QUEUE;
};

class PRIVKEY_t : public ParamGroup {
public:
  PRIVKEY_t();
  UIntParam LIFETIME_IMPORTED_SW;
  UIntParam LIFETIME_IMPORTED_HW;
};

class CERTMON_t : public ParamGroup {
public:
  CERTMON_t();
  BoolParam ENABLE;
  UIntParam DAYS_TO_EXPIRE;
  TimeParam CHECKING_TIME;
  BoolParam SEND_EMAIL;
  AddrParam SMTP_SERVER_ADDR;
  PortParam SMTP_SERVER_PORT;
  BoolParam SMTP_SSL;
  StStParam SMTP_USER;
  StStParam SMTP_PASSWORD;
  StStParam EMAIL_FROM;
  StStParam EMAIL_TO;
  StStParam EMAIL_BCC;
  StStParam EMAIL_SUBJECT;
  StStParam EMAIL_TEMPLATE_WILL_EXPIRE;
  StStParam EMAIL_TEMPLATE_EXPIRED;
};

// The records are owned by the list; these functions take no lock (hold the list's lock around them when the
// list is shared).
USER_t* listAdd(ParamVector<USER_t>& list);
LSP_GATE_t* listAdd(ParamVector<LSP_GATE_t>& list);
void listDel(ParamVector<USER_t>& list, USER_t* record);
void listClear(ParamVector<USER_t>& list);
void listClear(ParamVector<LSP_GATE_t>& list);

// The root "ROOT": the whole tree, its file and its save hook.
class Server_t : public ParamGroup {
public:
  Server_t();

  // Makes `sink` the report sink, reads "localsettings.ini" (or imports "localsettings.xml" once when there is no
  // settings file) and remembers the text of the tree. True on success.
  OPTSTORE_API bool load(LoadLog* sink);
  // Writes the file when the tree changed (always with `force`: a file that lacked parameters gets them); true when
  // the file is current. Appends what it did to `text`. The first write over a file the last load could not read
  // keeps that file as "localsettings.ini.bad" (replacing an older copy), or fails when it cannot.
  OPTSTORE_API bool save(std::string* text, bool force = false);
  // True when the tree differs from the text of the last load or save, or when that text is unknown.
  OPTSTORE_API bool isChanged();
  // The file's text of the tree, with plain line feeds.
  std::string serialize();

  IKE_t IKE;
  LOG_t LOG;
  UPDATE_t UPDATE;
  POLICY_t POLICY;
  ADMIN_t ADMIN;
  ParamVector<USER_t> USERS;
  PROXY_t PROXY;
  LOGON_t LOGON;
  PCAP_t PCAP;
  PRIVKEY_t PRIVKEY;
  CERTMON_t CERTMON;

  // Installed by the daemon before load; the listener's save command calls it with "ZOZIDUV_MODULE".
  std::function<bool(const char*)> preSaveCallback;
  std::string savedText;

private:
  bool importLegacyXml();
  void readLegacyXml(const std::string& path);

  // The last load found a file it could not read: the next save keeps that file aside first.
  bool keepUnloadedFile_ = false;
};

// The path of "localsettings.ini" in the variable-data folder, built on first use.
OPTSTORE_API const std::string& settingsFilePath();

// The NAT-traversal policy of a value of the older XML settings form.
int32_t legacyNattPolicy(const char* text);

}  // namespace Server
}  // namespace ZOZIDUV
