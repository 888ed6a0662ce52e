// The IKE configuration client's records: one per IKE SA, counted by the IKE SA and its SA bundles.
#include <lp_cfg/ike_services.h>
#include <lp_cfg/ikecfg_client.h>

#include <arpa/inet.h>

#include <cstring>
#include <map>
#include <mutex>

#include <ike/ike_query.h>
#include <ike/log_text.h>
#include <ike/services.h>
#include <optstore/listener.h>
#include <textutil/textutil.h>

#include "ikecfg_internal.h"

namespace {

struct IkeCfgRecord {
  uint32_t icfg_addr = 0;
  uint32_t orig_addr = 0;
  std::string dns;
  std::string ifname;
  std::string domains;
  uint32_t refcount = 0;
};

struct IkeCfgTable {
  std::mutex lock;
  std::map<uint64_t, IkeCfgRecord> records;
};

IkeCfgTable& table() {
  static IkeCfgTable t;
  return t;
}

const char* const kPrefix = "[IKECFG_CLIENT] ";

std::string addrs_text(uint64_t key, const IkeCfgRecord& r) {
  return "idref: " + ikecfg_key_text(key) + ", icfg_addr: " + ike_ipv4_text(r.icfg_addr) +
         ", orig_addr: " + ike_ipv4_text(r.orig_addr);
}

}  // namespace

void ikecfg_log(uint16_t id, const std::string& text, const idref* identity) {
  IkecfgLogMessage m(id);
  if (identity) lp_log_set_idref(m, *identity);
  m.text(text);
}

bool ikecfg_verbose() { return ZOZIDUV::server.LOG.VERBOSE_MODE_ON.get(); }

std::string ikecfg_key_text(uint64_t key) {
  std::string out;
  hex_append_upper(&key, sizeof key, out, 0);
  return out;
}

bool lp_ikecfg_client_check(const void*, const void*) { return true; }

void lpIkeCfgClientFillRequest(IkeQuery& query) {
  query.offerTyped(IKECFG_QUERY_ATTRIBUTE, IKECFG_CODE_IP4_ADDRESS, nullptr, 0);
  if (ZOZIDUV::server.IKE.IKECFG_DNS.get() == IKECFG_DNS_DISABLE) return;
  query.offerTyped(IKECFG_QUERY_ATTRIBUTE, IKECFG_CODE_IP4_DNS, nullptr, 0);
  if (query.majorVersion() == 2) query.offerTyped(IKECFG_QUERY_ATTRIBUTE, IKECFG_CODE_DNS_DOMAIN, nullptr, 0);
}

void querySetIkeCfgParams(IkeQuery& query) {
  const uint32_t count = query.receivedCount(IKECFG_QUERY_ATTRIBUTE);
  IkeQueryValue address;
  bool found = false;
  for (uint32_t i = 0; i < count && !found; ++i) {
    IkeQueryValue v;
    if (query.receivedValue(IKECFG_QUERY_ATTRIBUTE, i, v) && v.type == IKECFG_CODE_IP4_ADDRESS) {
      address = v;
      found = true;
    }
  }
  if (!found) return;
  const uint8_t accepted = 1;
  query.offerTyped(IKECFG_QUERY_ACCEPT, IKECFG_CODE_IP4_ADDRESS, &accepted, 0);

  auto& t = table();
  std::unique_lock lock(t.lock);
  const uint64_t key = query.ownerId();
  auto [it, created] = t.records.try_emplace(key);
  IkeCfgRecord& r = it->second;
  ++r.refcount;
  uint32_t net = 0;
  if (address.data && address.length >= 4) std::memcpy(&net, address.data, 4);
  r.icfg_addr = ntohl(net);
  const auto* child = static_cast<const uint32_t*>(query.storedValue(IKECFG_QUERY_CHILD_ADDRESS));
  r.orig_addr = child ? *child : query.localEndpoint().address;
  const idref& identity = query.logReference();
  const bool apply = created && lp_ike_cfg_client_dns_setnew(query, r.orig_addr, r.dns, r.domains, r.ifname, &identity);
  std::string text;
  if (ikecfg_verbose())
    text = std::string(kPrefix) + "querySetIkeCfgParams " + addrs_text(key, r) + ", icfg_dns: " + r.dns +
           ", refcount: " + std::to_string(r.refcount);
  const std::string ifname = r.ifname;
  // The resolver file and the registry are written without holding up the other records' references.
  lock.unlock();
  if (apply) lp_ike_cfg_client_dns_apply(ifname, &identity);
  if (!text.empty()) ikecfg_log(406, text, &identity);
}

void lpIkeCfgClientAddRef(uint64_t key, uint32_t address, uint32_t* orig, const idref* identity) {
  auto& t = table();
  std::lock_guard lock(t.lock);
  auto it = t.records.find(key);
  if (it == t.records.end()) {
    ikecfg_log(4,
               std::string(kPrefix) + "lpIkeCfgClientAddRef idref not found: " + ikecfg_key_text(key) +
                   ", saikecfgaddr: " + ike_ipv4_text(address),
               identity);
    return;
  }
  IkeCfgRecord& r = it->second;
  ++r.refcount;
  if (ikecfg_verbose()) {
    std::string text = std::string(kPrefix) + "lpIkeCfgClientAddRef " + addrs_text(key, r);
    if (address != r.icfg_addr) text += ", saikecfgaddr: " + ike_ipv4_text(address);
    text += ", refcount: " + std::to_string(r.refcount);
    ikecfg_log(406, text, identity);
  }
  if (orig) *orig = r.orig_addr;
}

void lpIkeCfgClientReleaseParams(uint64_t key, uint32_t address, const char* reason, const idref* identity) {
  const std::string why = reason ? reason : "";
  auto& t = table();
  std::unique_lock lock(t.lock);
  auto it = t.records.find(key);
  if (it == t.records.end()) {
    ikecfg_log(4,
               std::string(kPrefix) + "lpIkeCfgClientReleaseParams idref not found: " + ikecfg_key_text(key) +
                   ", saikecfgaddr: " + ike_ipv4_text(address) + ", reason: " + why,
               identity);
    return;
  }
  IkeCfgRecord& r = it->second;
  if (r.refcount == 0)
    ikecfg_log(4,
               std::string(kPrefix) + "lpIkeCfgClientReleaseParams zero refcount idref: " + ikecfg_key_text(key) +
                   ", reason: " + why + ", icfg_addr: " + ike_ipv4_text(r.icfg_addr) +
                   ", orig_addr: " + ike_ipv4_text(r.orig_addr),
               identity);
  else
    --r.refcount;
  if (ikecfg_verbose()) {
    std::string text = std::string(kPrefix) + "lpIkeCfgClientReleaseParams idref: " + ikecfg_key_text(key) +
                       ", reason: " + why + ", icfg_addr: " + ike_ipv4_text(r.icfg_addr) +
                       ", orig_addr: " + ike_ipv4_text(r.orig_addr);
    if (address != r.icfg_addr) text += ", saikecfgaddr: " + ike_ipv4_text(address);
    if (r.refcount == 0) text += ", icfg_dns: " + r.dns;
    text += ", refcount: " + std::to_string(r.refcount);
    ikecfg_log(406, text, identity);
  }
  if (r.refcount == 0) {
    std::vector<IkeCfgDnsHold> gone{{std::move(r.ifname), std::move(r.dns), std::move(r.domains)}};
    t.records.erase(it);
    lock.unlock();
    lp_ike_cfg_client_dns_release(gone, identity);
  }
}

void ike_cfg_client_clearall() {
  auto& t = table();
  std::vector<IkeCfgDnsHold> gone;
  {
    std::lock_guard lock(t.lock);
    for (auto& [key, r] : t.records) {
      ikecfg_log(7,
                 std::string(kPrefix) + "ike_cfg_client_clearall " + addrs_text(key, r) + ", icfg_dns: " + r.dns +
                     ", refcount: " + std::to_string(r.refcount),
                 nullptr);
      gone.push_back({std::move(r.ifname), std::move(r.dns), std::move(r.domains)});
    }
    t.records.clear();
  }
  // One rewrite of the resolver file for all of them.
  lp_ike_cfg_client_dns_release(gone, nullptr);
}

std::vector<IkeCfgRecordView> lp_ikecfg_records() {
  auto& t = table();
  std::lock_guard lock(t.lock);
  std::vector<IkeCfgRecordView> out;
  for (const auto& [key, r] : t.records)
    out.push_back({key, r.icfg_addr, r.orig_addr, r.dns, r.ifname, r.domains, r.refcount});
  return out;
}
