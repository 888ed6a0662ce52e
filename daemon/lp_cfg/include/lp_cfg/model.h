#pragma once
// The policy model: a parsed policy text, its id-indexed rule and filter tables, the algorithm table, the indexes
// the consistency pass builds, and the records of the sections.
#include <lp_cfg/selector.h>
#include <lpcfg/netpeer.h>

#include <pthread.h>

#include <cstdint>
#include <ctime>
#include <list>
#include <map>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

using log_msg_id = uint16_t;

namespace LPCFG {

struct rule_isakmp_t;
struct rule_ipsec_t;
struct cfg_filter_t;
struct proto_ike_t;
struct auth_ike_t;
struct params_ike_t;

// hh 24 stands for the end of the day.
struct time_rec_t {
  uint8_t hh = 0;
  uint8_t mm = 0;
  bool operator==(const time_rec_t&) const = default;
};

// yyyy 0: undefined (an open side of a range).
struct date_rec_t {
  uint32_t yyyy = 0;
  uint8_t mm = 0;
  uint8_t dd = 0;
  bool operator==(const date_rec_t&) const = default;
};

// Days are a bit set, bit 0 Sunday to bit 6 Saturday.
struct schedule_t {
  uint8_t days = 127;
  time_rec_t start_time{0, 0};
  time_rec_t end_time{24, 0};
  date_rec_t start_date;
  date_rec_t end_date;
  bool operator==(const schedule_t&) const = default;
};

struct header_t {
  std::string title;
  std::string version;
  std::string sn;  // hex digits, upper case
  std::vector<netpeer_t> snmp_remote;
  netpeer_t snmp_local;
  bool snmp_autopass = false;
  std::vector<log_msg_id> snmp_traps;
  std::string host_id;
  uint32_t log_ldap = 0;
  uint32_t log_system = 0;
  uint32_t log_policy = 0;
  uint32_t log_certs = 0;
  std::vector<rule_isakmp_t*> smc_ask;  // not owning
  uint32_t update_mode = 0;
  std::string update_url;
  schedule_t update_schedule;
};

struct named_t {
  explicit named_t(std::string n = {}) : name(std::move(n)) {}
  std::string name;
};

struct LSPGenericBase {
  virtual ~LSPGenericBase() = default;
  LSPGenericBase* next = nullptr;
};

template <class T>
struct LSPGeneric : LSPGenericBase {
  T value;
};

// Records with ids from a fixed range, handed out in a ring so that ids continue from one policy to the next.
template <class T>
struct id_table_t {
  id_table_t(uint32_t min, uint32_t max) : minId(min), maxId(max), firstId(min), nextId(min) {}
  ~id_table_t() { clear(); }
  id_table_t(const id_table_t&) = delete;
  id_table_t& operator=(const id_table_t&) = delete;

  uint32_t minId;
  uint32_t maxId;
  uint32_t firstId;
  uint32_t nextId;
  std::vector<T*> items;

  // Takes ownership, gives the record the next id and returns it.
  uint32_t add(T* record) {
    items.push_back(record);
    const uint32_t id = nextId;
    record->id = id;
    nextId = nextId == maxId ? minId : nextId + 1;
    return id;
  }

  // Constant time: a range test and one index.
  T* find(uint32_t id) const {
    if (items.empty()) return nullptr;
    uint64_t index;
    if (firstId < nextId) {
      if (id < firstId || id >= nextId) return nullptr;
      index = id - firstId;
    } else if (id >= minId && id < nextId) {
      index = static_cast<uint32_t>(static_cast<uint32_t>(maxId - firstId + 1u) + (id - minId));
    } else if (id >= firstId && id <= maxId) {
      index = id - firstId;
    } else {
      return nullptr;
    }
    return index < items.size() ? items[index] : nullptr;
  }

  // Ids continue after the last one handed out.
  void clear() {
    for (T* r : items) delete r;
    items.clear();
    firstId = nextId;
  }
};

// One algorithm the policy names.
struct alg_t {
  std::string name;
  uint8_t available = 0;
  uint32_t algId = 0;
  uint32_t kind = 0;      // 0 cipher, 1 hash, 2 kdf, 3 mac, 4 genkey, 5 compression
  uint32_t location = 0;  // 0 user-mode plug-in, 1 kernel plug-in
  uint64_t pluginValue = 0;
  uint32_t pluginFlags = 0;
  uint32_t icvLength = 0;
  std::string providerName;
  alg_t* source = nullptr;  // the hash a "(KDF)" or "(MAC)" entry derives from
  alg_t* sameIdPrev = this;
  alg_t* sameIdNext = this;
};

struct alg_by_name_less {
  bool operator()(const alg_t* a, const alg_t* b) const;
};
struct alg_by_id_less {
  bool operator()(const alg_t* a, const alg_t* b) const;
};

struct alg_table_t {
  alg_table_t() = default;
  ~alg_table_t();
  alg_table_t(const alg_table_t&) = delete;
  alg_table_t& operator=(const alg_table_t&) = delete;
  std::set<alg_t*, alg_by_name_less> byName;  // owning
  std::set<alg_t*, alg_by_id_less> byId;      // heads of the same-id rings
};

alg_t* alg_table_add(alg_table_t& table, const std::string& name, uint32_t kind, uint32_t location);
// For every hash, in order: the "(KDF)" entry goes to prf and the "(MAC)" entry to integrity.
void alg_table_derive_prf_mac(alg_table_t& table, const std::vector<alg_t*>& hashes, std::vector<alg_t*>& prf,
                              std::vector<alg_t*>& integrity);
// Rebuilds the by-id index and its rings from the by-name set; entries with algId 0 stay out of the index.
void alg_table_rebuild_ids(alg_table_t& table);
alg_t* lsp_algorithms_find(const alg_table_t& table, uint32_t algId, uint32_t kind, uint32_t location);
alg_t* alg_table_find_available(const alg_table_t& table, uint32_t algId, uint32_t kind, uint32_t location);

// An ordered algorithm list; accept is the number of entries written before ACCEPT, or none.
struct alg_list_t {
  static constexpr uint32_t kNoAccept = 0xFFFFFFFFu;
  std::vector<alg_t*> algs;  // not owning
  uint32_t accept = kNoAccept;
};

// One identity of an authentication entry.
struct ipsecid_t {
  uint32_t type = 0;  // 0 ip, 1 host, 2 user, 3 dn, 4 keyid
  uint8_t user_specific = 0;
  std::string data;  // address bytes in network order, text, DER of the DN or key id bytes
  std::string text;  // the normalised DN or the key id's hex text
};

struct cert_t {
  uint32_t method = 0;
  std::string cert_sn;
  std::string cert_md5;
  std::string cert_sha1;
  std::string x509s_dn;
  uint8_t has_subject = 0;
  std::string x509i_dn;
  uint8_t has_issuer = 0;
};

struct auth_ike_t {
  std::string name;
  uint32_t method = 0;
  std::vector<ipsecid_t> id_local;
  std::vector<ipsecid_t> id_remote;
  std::vector<cert_t> cert_local;
  std::vector<cert_t> cert_remote;
  std::vector<cert_t> cert_trust;
  uint8_t no_map_id_local = 0;
  uint8_t no_map_id_remote = 0;
  uint32_t send_request = 3;
  uint32_t send_cert = 3;
  std::string secret;  // the name of the preshared key
  uint64_t key_ref = 0;
};

struct ppk_id_t {
  uint32_t type = 0;  // 1 FIXED, 2 OPAQUE
  std::string id;
};

struct ppk_t {
  std::string name;
  ppk_id_t ppk_id;
  std::string secret;  // the name of the key
};

// Shared by every proposal that names it; lives on the policy's generics list.
struct params_ike_t {
  std::string name;
  uint32_t expiry_time = 0;
  uint32_t expiry_traffic = 0;
  uint32_t expiry_qm = 0;
  alg_list_t cipher;
  alg_list_t hash;
  alg_list_t prf;
  alg_list_t integrity;
  alg_list_t group;
  alg_list_t ake[7];
  uint8_t no_rekeying = 0;
  bool listed = false;  // reached the policy's transform list (or an equal record did)
};

struct params_pfs_t {
  alg_list_t ke;
  alg_list_t ake[7];
};

struct proto_ike_t {
  static constexpr uint32_t kLogLevelUnset = 0xFFFFFFFFu;
  std::string name;
  std::list<auth_ike_t> auth_am;
  std::list<auth_ike_t> auth_mm;
  uint8_t am_priority = 0;
  std::vector<params_ike_t*> transforms;  // not owning
  uint32_t log_level = kLogLevelUnset;
  std::list<ppk_t> ppk;
  uint8_t ppk_mandatory = 0;
  uint32_t internal_address = 0;
};

// A peer of an IKE rule; the first eight bytes are laid out as a netpeer_t.
struct ikepeer_t {
  uint32_t ip = 0;
  uint8_t protocol = 0;          // 17 or 6 after normalisation
  uint8_t protocol_written = 0;  // 0 when not written; 17, 6, 254 or 255
  uint16_t udp_port = 0;
  uint16_t ike_port = 0;
  uint16_t natt_port = 0;
  uint16_t tcp_port = 0;
};
static_assert(sizeof(ikepeer_t) == 16);

struct rule_isakmp_t {
  std::string name;
  uint32_t id = 0;
  std::vector<ikepeer_t> remote;
  std::vector<netpeer_t> local;  // checked, never kept
  uint8_t no_dpd = 0;
  uint32_t dpd_idle_time = 60;
  uint32_t dpd_response_time = 5;
  uint32_t dpd_retries = 3;
  proto_ike_t keyman;
  uint32_t peer_type = 0;
  uint8_t autopass = 0;
  std::vector<rule_ipsec_t*> ipsec_rules;  // not owning
  uint32_t usage = 0;  // bit 0 smc_ask, bit 1 an active filter's key manager, bit 2 a scheduled-out filter's
};

struct tunnel_t {
  uint32_t remote = 0;
  uint32_t local = 0;
  uint32_t df_bit = 0;
  uint8_t tos = 0;
  uint8_t tos_copy = 1;
};

struct params_ah_t {
  uint32_t expiry_time = 28800;
  uint32_t expiry_traffic = 0;  // kilobytes
  alg_list_t integrity;
};

struct params_esp_t {
  uint32_t expiry_time = 28800;
  uint32_t expiry_traffic = 0;
  alg_list_t cipher;
  alg_list_t integrity;
};

struct params_ipcomp_t {
  uint32_t expiry_time = 28800;
  uint32_t expiry_traffic = 0;
  alg_list_t compression;
};

// One SA bundle; a protocol is present when it has transforms.
struct PROTO_IPSEC_t {
  std::vector<params_ah_t> transforms_ah;
  std::vector<params_esp_t> transforms_esp;
  std::vector<params_ipcomp_t> transforms_ipcomp;
  uint32_t log_level_ah = 0;
  uint32_t log_level_esp = 0;
  uint32_t log_level_ipcomp = 0;
  std::string name_ah;
  std::string name_esp;
  std::string name_ipcomp;
  bool multicore_ah = false;
  bool multicore_esp = false;
  bool multicore_ipcomp = false;
};

struct rule_ipsec_t {
  static constexpr uint32_t kNoInherited = 0xFFFFFFFFu;
  rule_ipsec_t() = default;
  rule_ipsec_t(const rule_ipsec_t&) = delete;
  rule_ipsec_t& operator=(const rule_ipsec_t&) = delete;
  ~rule_ipsec_t() {
    for (PROTO_IPSEC_t* b : bundles) delete b;
  }
  std::string name;
  uint32_t id = 0;
  std::vector<tunnel_t> tunnels;
  uint32_t transport = 0;
  rule_isakmp_t* keyman = nullptr;
  uint32_t inherited = kNoInherited;
  std::vector<params_pfs_t> pfs;
  std::vector<PROTO_IPSEC_t*> bundles;  // owned
  bool randomize_tunnel_order = false;
  uint32_t replay_window = 128;
  std::vector<cfg_filter_t*> filters;  // not owning
  bool enable_permanent_sa = true;
};

// A firewall procedure of the packet driver: its name and its arguments from "<" to ">" inclusive.
struct fwproc_t {
  std::string name;
  std::string args;
};

// One chain of a filter's rules: the reader puts exactly one IPsec rule in it.
using chain_rule_ipsec_t = std::vector<rule_ipsec_t*>;

struct cfg_filter_t : named_t {
  explicit cfg_filter_t(std::string n = {}) : named_t(std::move(n)) {}
  cfg_filter_t(const cfg_filter_t&) = default;
  cfg_filter_t& operator=(const cfg_filter_t&) = default;
  virtual ~cfg_filter_t() = default;
  uint32_t id = 0;
  std::vector<SelectorRecord> peer;
  std::vector<SelectorRecord> local;
  std::vector<uint32_t> interfaces;  // indexes into the policy's interface aliases
  std::list<chain_rule_ipsec_t> rules;
  uint32_t action = 0;  // 0 undefined, 1 PASS, 2 DROP, else the id of the first chain's IPsec rule
  bool has_rules = false;
  std::list<fwproc_t> firewall;
  uint32_t log_level = 0;
  std::vector<schedule_t> schedule;
  bool refuse_tcp = false;
  std::vector<SelectorRecord> peer_modified;
  std::vector<SelectorRecord> local_modified;
  std::string comment;
  cfg_filter_t* expanded_next = nullptr;  // the next filter made from the same written one
  uint32_t multi_bundle_count = 0;
};

struct http_proxy_t {
  uint16_t port = 0;
  uint32_t addr = 0;  // host order
  uint32_t fake_addr = 0;
};

struct http_header_t {
  std::string name;
  std::vector<std::string> value;
};

struct http_response_t {
  std::vector<http_header_t> header;
  uint8_t action = 1;  // 1 PASS, 0 DROP
};

struct HTTP_ACTION_t {
  uint32_t kind = 0;  // 0 PASS, 1 DROP, 2 redirect, 3 ipsec
  uint32_t ip = 0;
  uint16_t port = 0;
  uint32_t rule = 0;  // id of the IPsec rule
};

struct http_rule_t {
  std::vector<std::string> method;
  std::vector<std::string> host;
  std::vector<std::string> path;
  std::vector<http_header_t> header;
  std::vector<http_response_t> response;
  HTTP_ACTION_t action;
};

struct http_filter_t : cfg_filter_t {
  using cfg_filter_t::cfg_filter_t;
  http_proxy_t proxy;
  std::list<http_rule_t> http_rules;
};

struct ident_key_t {
  uint32_t type = 0;  // 0 ip, 1 host, 2 user, 3 dn, 4 keyid
  const uint8_t* bytes = nullptr;
  uint64_t length = 0;
  bool operator<(const ident_key_t& o) const;
};

struct ident_ref_t {
  rule_isakmp_t* rule = nullptr;
  proto_ike_t* proposal = nullptr;
  auth_ike_t* auth = nullptr;
  uint8_t userSpecific = 0;
  uint8_t mainList = 0;  // 1 for the auth_mm list, 0 for auth_am
};

struct ident_map_t {
  std::map<ident_key_t, std::vector<ident_ref_t>> map;
  std::vector<ident_ref_t> defaults;
  void clear() {
    map.clear();
    defaults.clear();
  }
};

// The identity: its type and value bytes; null bytes for "USER_SPECIFIC_DATA".
void ident_map_add(ident_map_t& m, const ident_key_t* identity, const ident_ref_t& ref);
const std::vector<ident_ref_t>* ident_map_find(const ident_map_t& m, const ident_key_t& key);

using peer_map_t = std::map<uint32_t, std::vector<rule_isakmp_t*>>;
void peer_map_add(peer_map_t& m, uint32_t address, rule_isakmp_t* rule);

struct transform_ref_t {
  rule_isakmp_t* rule = nullptr;
  proto_ike_t* proposal = nullptr;
  params_ike_t* params = nullptr;
  auth_ike_t* auth = nullptr;
  uint32_t position = 0;
  uint8_t mainList = 0;
};

// The interface every other part of the daemon reads a policy through.
class vlsp_t {
public:
  virtual ~vlsp_t() {}
  virtual void release() = 0;
  virtual const header_t& header() const = 0;
  virtual const std::vector<rule_isakmp_t*>& isakmpRules() const = 0;
  virtual const std::vector<rule_ipsec_t*>& ipsecRules() const = 0;
  virtual const std::vector<cfg_filter_t*>& filters() const = 0;
  virtual const std::vector<std::string>& interfaceAliases() const = 0;
  virtual rule_isakmp_t* findIsakmpRule(const uint32_t& id) const = 0;
  virtual rule_ipsec_t* findIpsecRule(const uint32_t& id) const = 0;
  virtual cfg_filter_t* findFilter(const uint32_t& id) const = 0;
  virtual int64_t nextReloadTime() const = 0;
  virtual const std::vector<http_filter_t*>& httpFilters() const = 0;
};

class lsp_t : public vlsp_t {
public:
  lsp_t();
  ~lsp_t() override;
  lsp_t(const lsp_t&) = delete;
  lsp_t& operator=(const lsp_t&) = delete;

  void release() override { delete this; }
  const header_t& header() const override { return header_; }
  const std::vector<rule_isakmp_t*>& isakmpRules() const override { return isakmp.items; }
  const std::vector<rule_ipsec_t*>& ipsecRules() const override { return ipsec.items; }
  const std::vector<cfg_filter_t*>& filters() const override { return filters_.items; }
  const std::vector<std::string>& interfaceAliases() const override { return interfaceAliases_; }
  rule_isakmp_t* findIsakmpRule(const uint32_t& id) const override { return isakmp.find(id); }
  rule_ipsec_t* findIpsecRule(const uint32_t& id) const override { return ipsec.find(id); }
  cfg_filter_t* findFilter(const uint32_t& id) const override { return filters_.find(id); }
  int64_t nextReloadTime() const override { return nextReloadTime_; }
  const std::vector<http_filter_t*>& httpFilters() const override { return httpFilters_; }

  id_table_t<rule_isakmp_t> isakmp{1, 0xFFFFFFFEu};
  id_table_t<rule_ipsec_t> ipsec{3, 0xFFFFFFFEu};  // 1 PASS and 2 DROP are pseudo-rules
  id_table_t<cfg_filter_t> filters_{1, 0xFFFFFFFFu};
  alg_table_t algs;
  std::vector<std::string> interfaceAliases_;
  header_t header_;
  peer_map_t peers;
  ident_map_t identities;
  std::vector<transform_ref_t> transforms;
  std::vector<cfg_filter_t*> inactiveFilters;  // owned until the driver reports and deletes them
  int64_t nextReloadTime_ = 0;
  std::vector<http_filter_t*> httpFilters_;  // owned by filters_
  std::map<std::pair<uint32_t, std::string>, std::string> ppks;
  uint32_t certRequestDefault = 0;
  LSPGenericBase* generics = nullptr;  // owned list
  uint32_t genericsCount = 0;

  void addGeneric(LSPGenericBase* g);
};

// Empties the policy as the destructor and the clearing of the installed policy do; ids continue.
void lsp_reset(lsp_t& lsp);
// Continues the ids of a fresh policy from the installed one, under the installed policy's lock.
void lsp_seed_ids(lsp_t& fresh);

// A reader/writer lock that lets a waiting writer in before new readers, so that installations are not starved
// by the IKE threads' reads. Not recursive: a thread that holds it shared must not take it again.
class lsp_lock_t {
public:
  lsp_lock_t();
  ~lsp_lock_t();
  lsp_lock_t(const lsp_lock_t&) = delete;
  lsp_lock_t& operator=(const lsp_lock_t&) = delete;
  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

private:
  pthread_rwlock_t rw_;
};

// The installed policy and its reader/writer lock.
lsp_lock_t& lsp_installed_lock();
lsp_t& lsp_installed();

// Index of an interface alias name in the policy's table, appending it on first use.
uint32_t lpcfg_interface_alias_index(lsp_t& lsp, const std::string& name);

}  // namespace LPCFG
