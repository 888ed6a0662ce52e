// PKCS#12 reading and writing of the GOST profile, with the password work left to pbe_vuzaro_t.
#include <derkit/der.h>
#include <derkit/pkcs12.h>

#include "pkcs_oids.h"

using namespace derkit_detail;

namespace {

constexpr uint8_t bmp_string = 0x1E;
constexpr uint8_t implicit_primitive_0 = 0x80;

// Every MAC of the profile is PBKDF2 over a GOST hash, some 40 times dearer per iteration than over SHA-256, and it
// is derived before the password is known to be right: about a second of work at most (files carry 2000).
constexpr uint32_t max_mac_iterations = 100000;
static_assert(max_mac_iterations <= PKCS_MAX_ITERATIONS);

bool mac_iterations_ok(uint32_t n) { return n != 0 && n <= max_mac_iterations; }

// Reads bag attributes (the content of the SET): friendlyName and localKeyID; others are ignored.
bool read_attributes(const asn_der_element_t& set, pkcs12_item_t& item) {
  asn_der_cursor_t in(set);
  while (!in.at_end()) {
    asn_der_element_t attr, oid, values, first;
    if (!in.next(asn_tag_t::SEQUENCE, attr)) return false;
    asn_der_cursor_t a(attr);
    if (!a.next(asn_tag_t::OID, oid) || !a.next(asn_tag_t::SET, values)) return false;
    asn_der_cursor_t v(values);
    if (oid_is(oid_friendly_name, oid.content, oid.len)) {
      if (!v.next(static_cast<asn_tag_t::Type>(bmp_string), first)) return false;
      item.friendly_name_len = first.len;
      item.friendly_name = first.len ? first.content : nullptr;
    } else if (oid_is(oid_local_key_id, oid.content, oid.len)) {
      if (!v.next(asn_tag_t::OCTET_STRING, first)) return false;
      item.local_key_id_len = first.len;
      item.local_key_id = first.len ? first.content : nullptr;
    }
  }
  return true;
}

struct pfx_reader {
  pbe_vuzaro_t* pbe;
  pkcs12_easy_t& out;

  // SafeContents: SEQUENCE OF SafeBag { bagId, [0] value, attributes OPTIONAL }.
  bool read_safe_contents(const unsigned char* p, size_t len, bool from_encrypted) {
    asn_der_cursor_t top(p, len);
    asn_der_element_t seq;
    if (!top.next(asn_tag_t::SEQUENCE, seq)) return false;
    asn_der_cursor_t bags(seq);
    while (!bags.at_end()) {
      asn_der_element_t bag, bag_id, value, attrs;
      if (!bags.next(asn_tag_t::SEQUENCE, bag)) return false;
      asn_der_cursor_t b(bag);
      if (!b.next(asn_tag_t::OID, bag_id) || !b.next_context(0, value)) return false;
      pkcs12_item_t item;
      // The attributes are optional, but what follows the value can only be them: a set that cannot be read fails
      // the file instead of leaving the item without its local key id.
      if (!b.at_end() && (!b.next(asn_tag_t::SET, attrs) || !read_attributes(attrs, item))) return false;
      auto& list = from_encrypted ? out.protected_items : out.items;
      if (oid_is(oid_key_bag, bag_id.content, bag_id.len)) {
        item.kind = 1;
        item.data = value.content;
        item.data_len = value.len;
        list.push_back(item);
      } else if (oid_is(oid_shrouded_key_bag, bag_id.content, bag_id.len)) {
        pkcs8_encrypted_pki_gost_t params;
        if (!asn_read_pkcs8_encrypted_pki_gost(value.content, value.len, params)) return false;
        std::string plain;
        if (pbe->decrypt(params, params.data, params.data_len, plain)) {
          out.storage.push_back(std::move(plain));
          item.kind = 1;
          item.data = reinterpret_cast<const unsigned char*>(out.storage.back().data());
          item.data_len = out.storage.back().size();
          out.protected_items.push_back(item);
        } else {
          item.kind = 0;
          item.data = value.content;
          item.data_len = value.len;
          out.protected_items.push_back(item);
          out.encrypted_keys.push_back(&out.protected_items.back());
        }
      } else if (oid_is(oid_cert_bag, bag_id.content, bag_id.len)) {
        asn_der_element_t cert_bag, cert_type, holder, cert;
        asn_der_cursor_t v(value);
        if (!v.next(asn_tag_t::SEQUENCE, cert_bag)) return false;
        asn_der_cursor_t c(cert_bag);
        if (!c.next(asn_tag_t::OID, cert_type) || !c.next_context(0, holder)) return false;
        asn_der_cursor_t h(holder);
        if (!h.next(asn_tag_t::OCTET_STRING, cert)) return false;
        item.kind = 2;
        item.data = cert.content;
        item.data_len = cert.len;
        list.push_back(item);
      }
    }
    return true;
  }

  // EncryptedData { version 0, EncryptedContentInfo { type, algorithm, [0] IMPLICIT content } }.
  bool read_encrypted_data(const asn_der_element_t& holder) {
    asn_der_cursor_t h(holder);
    asn_der_element_t ed, version, eci, type, alg, content;
    if (!h.next(asn_tag_t::SEQUENCE, ed)) return false;
    asn_der_cursor_t e(ed);
    if (!e.next(asn_tag_t::INTEGER, version) || !e.next(asn_tag_t::SEQUENCE, eci)) return false;
    uint32_t v = 1;
    if (version.len == 0 || !asn_read_uint32(version.content, version.len, v) || v != 0) return false;
    asn_der_cursor_t c(eci);
    if (!c.next(asn_tag_t::OID, type) || !c.next(asn_tag_t::SEQUENCE, alg) ||
        !c.next(static_cast<asn_tag_t::Type>(implicit_primitive_0), content))
      return false;
    pkcs8_encrypted_pki_gost_t params;
    if (!oid_is(oid_data, type.content, type.len) || !asn_read_pbes2_params(alg.content, alg.len, params))
      return true;  // not ours to open: skipped
    std::string plain;
    if (!pbe->decrypt(params, content.content, content.len, plain)) return true;
    out.storage.push_back(std::move(plain));
    const std::string& s = out.storage.back();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
    // RFC 7292 encrypts the SafeContents itself; files of the older profile wrap it in an OCTET
    // STRING first. The first octet tells them apart (SEQUENCE or OCTET STRING).
    if (!s.empty() && p[0] == asn_tag_t::OCTET_STRING) {
      asn_der_cursor_t pc(p, s.size());
      asn_der_element_t os;
      if (!pc.next(asn_tag_t::OCTET_STRING, os)) return false;
      return read_safe_contents(os.content, os.len, true);
    }
    return read_safe_contents(p, s.size(), true);
  }

  bool read_authenticated_safe(const unsigned char* p, size_t len) {
    asn_der_cursor_t top(p, len);
    asn_der_element_t seq;
    if (!top.next(asn_tag_t::SEQUENCE, seq)) return false;
    asn_der_cursor_t infos(seq);
    while (!infos.at_end()) {
      asn_der_element_t info, type, holder;
      if (!infos.next(asn_tag_t::SEQUENCE, info)) return false;
      asn_der_cursor_t i(info);
      if (!i.next(asn_tag_t::OID, type)) return false;
      if (oid_is(oid_data, type.content, type.len)) {
        asn_der_element_t os;
        if (!i.next_context(0, holder)) return false;
        asn_der_cursor_t h(holder);
        if (!h.next(asn_tag_t::OCTET_STRING, os)) return false;
        if (!read_safe_contents(os.content, os.len, false)) return false;
      } else if (oid_is(oid_encrypted_data, type.content, type.len)) {
        if (!i.next_context(0, holder) || !read_encrypted_data(holder)) return false;
      }
    }
    return true;
  }
};

void append_safe_bag(asn_der_builder_t& contents, const pkcs12_item_t& item) {
  asn_der_builder<64> value(asn_tag_t::CONTEXT + 0);
  asn_der_builder<64> bag(asn_tag_t::SEQUENCE);
  if (item.kind == 2) {
    asn_der_builder<64> holder(asn_tag_t::CONTEXT + 0);
    holder.append_element(asn_tag_t::OCTET_STRING, item.data, item.data_len);
    holder.finish();
    asn_der_builder<64> cert_bag(asn_tag_t::SEQUENCE);
    cert_bag.append_element(asn_tag_t::OID, oid_x509_certificate, sizeof oid_x509_certificate);
    cert_bag.append(holder);
    cert_bag.finish();
    value.append(cert_bag);
    bag.append_element(asn_tag_t::OID, oid_cert_bag, sizeof oid_cert_bag);
  } else {
    value.append(item.data, item.data_len);
    if (item.kind == 0)
      bag.append_element(asn_tag_t::OID, oid_shrouded_key_bag, sizeof oid_shrouded_key_bag);
    else
      bag.append_element(asn_tag_t::OID, oid_key_bag, sizeof oid_key_bag);
  }
  value.finish();
  bag.append(value);
  if (item.friendly_name_len != 0 || item.local_key_id_len != 0) {
    asn_der_builder<128> attrs(asn_tag_t::SET);
    if (item.friendly_name_len != 0) {
      asn_der_builder<128> values(asn_tag_t::SET);
      values.append_element(bmp_string, item.friendly_name, item.friendly_name_len);
      values.finish();
      asn_der_builder<128> attr(asn_tag_t::SEQUENCE);
      attr.append_element(asn_tag_t::OID, oid_friendly_name, sizeof oid_friendly_name);
      attr.append(values);
      attr.finish();
      attrs.append(attr);
    }
    if (item.local_key_id_len != 0) {
      asn_der_builder<96> values(asn_tag_t::SET);
      values.append_element(asn_tag_t::OCTET_STRING, item.local_key_id, item.local_key_id_len);
      values.finish();
      asn_der_builder<128> attr(asn_tag_t::SEQUENCE);
      attr.append_element(asn_tag_t::OID, oid_local_key_id, sizeof oid_local_key_id);
      attr.append(values);
      attr.finish();
      attrs.append(attr);
    }
    attrs.finish();
    bag.append(attrs);
  }
  bag.finish();
  contents.append(bag);
}

// SafeContents of a list of items; false for an item of an unknown kind.
bool safe_contents(const std::list<pkcs12_item_t>& items, std::string& out) {
  asn_der_builder<256> contents(asn_tag_t::SEQUENCE);
  for (const auto& item : items) {
    if (item.kind > 2) return false;
    append_safe_bag(contents, item);
  }
  contents.finish();
  contents.assign_to(out);
  return true;
}

}  // namespace

bool asn_read_pkcs12_MacData(const void* data, size_t len, pkcs12_mac_t& out) {
  asn_der_cursor_t in(data, len);
  asn_der_element_t digest_info, alg, oid, any, digest, salt, iter;
  if (!in.next(asn_tag_t::SEQUENCE, digest_info) || !in.next(asn_tag_t::OCTET_STRING, salt)) return false;
  asn_der_cursor_t di(digest_info);
  if (!di.next(asn_tag_t::SEQUENCE, alg) || !di.next(asn_tag_t::OCTET_STRING, digest)) return false;
  asn_der_cursor_t a(alg);
  if (!a.next(asn_tag_t::OID, oid)) return false;
  if (!a.at_end() && !a.next(asn_tag_t::ANY, any)) return false;
  uint32_t n = 1;
  if (in.next(asn_tag_t::INTEGER, iter) && iter.len != 0) {
    if (!asn_read_uint32(iter.content, iter.len, n) || !mac_iterations_ok(n)) return false;
  }
  if (oid_is(oid_gost94_digest, oid.content, oid.len))
    out.kind = 0;
  else if (oid_is(oid_hmac_gost12_512, oid.content, oid.len) || oid_is(oid_gost12_512_digest, oid.content, oid.len))
    out.kind = 1;
  else
    return false;
  out.alg_len = alg.len;
  out.alg = alg.content;
  out.digest_len = digest.len;
  out.digest = digest.content;
  out.salt_len = salt.len;
  out.salt = salt.content;
  out.iterations = n;
  return true;
}

bool asn_is_tk26_pkcs12_mac_alg(const void* oid, size_t len) {
  const unsigned char* p = static_cast<const unsigned char*>(oid);
  return p != nullptr && len == 8 && (oid_is(oid_hmac_gost12_512, p, len) || oid_is(oid_gost12_512_digest, p, len));
}

bool asn_read_pkcs12_easy(const void* data, size_t len, pbe_vuzaro_t* pbe, pkcs12_easy_t& out) {
  if (pbe == nullptr) return false;  // without the MAC check nothing in the file can be trusted
  asn_der_cursor_t top(data, len);
  asn_der_element_t pfx, version, auth_safe, mac, type, holder, t;
  if (!top.next(asn_tag_t::SEQUENCE, pfx)) return false;
  asn_der_cursor_t in(pfx);
  if (!in.next(asn_tag_t::INTEGER, version) || !in.next(asn_tag_t::SEQUENCE, auth_safe) ||
      !in.next(asn_tag_t::SEQUENCE, mac))
    return false;
  uint32_t v = 0;
  if (!asn_read_uint32(version.content, version.len, v) || v != 3) return false;
  if (!asn_read_pkcs12_MacData(mac.content, mac.len, out.mac_data)) return false;
  asn_der_cursor_t as(auth_safe);
  if (!as.next(asn_tag_t::OID, type) || !oid_is(oid_data, type.content, type.len)) return false;
  if (!as.next_context(0, holder)) return false;
  asn_der_cursor_t h(holder);
  if (!h.next(asn_tag_t::OCTET_STRING, t)) return false;
  // The TC26 MAC covers the AuthenticatedSafe alone; the older one its OCTET STRING whole.
  bool mac_ok = out.mac_data.kind == 1 ? pbe->checkMac(out.mac_data, t.content, t.len)
                                       : pbe->checkMac(out.mac_data, t.start, t.size());
  if (!mac_ok) return false;
  pfx_reader r{pbe, out};
  return r.read_authenticated_safe(t.content, t.len);
}

bool asn_write_pkcs12_easy(const pkcs12_easy_t& in, pbe_vuzaro_t* pbe, std::string& out) {
  if (pbe == nullptr) return false;
  asn_der_builder<512> safe(asn_tag_t::SEQUENCE);
  std::string contents;
  if (!in.items.empty()) {
    if (!safe_contents(in.items, contents)) return false;
    asn_der_builder<512> os(asn_tag_t::OCTET_STRING);
    os.append(contents);
    os.finish();
    asn_der_builder<512> holder(asn_tag_t::CONTEXT + 0);
    holder.append(os);
    holder.finish();
    asn_der_builder<512> info(asn_tag_t::SEQUENCE);
    info.append_element(asn_tag_t::OID, oid_data, sizeof oid_data);
    info.append(holder);
    info.finish();
    safe.append(info);
  }
  if (!in.protected_items.empty()) {
    // The SafeContents itself is encrypted (RFC 7292), so that any PKCS#12 reader opens the file.
    if (!safe_contents(in.protected_items, contents)) return false;
    pkcs8_encrypted_pki_gost_t params{};
    std::string cipher;
    if (!pbe->encrypt(reinterpret_cast<const unsigned char*>(contents.data()), contents.size(), params, cipher))
      return false;
    std::string alg;
    asn_append_pbes2_alg(params, alg);
    asn_der_builder<512> eci(asn_tag_t::SEQUENCE);
    eci.append_element(asn_tag_t::OID, oid_data, sizeof oid_data);
    eci.append(alg);
    eci.append_element(implicit_primitive_0, cipher.data(), cipher.size());
    eci.finish();
    asn_der_builder<512> ed(asn_tag_t::SEQUENCE);
    ed.append_element(asn_tag_t::INTEGER, "\0", 1);
    ed.append(eci);
    ed.finish();
    asn_der_builder<512> holder(asn_tag_t::CONTEXT + 0);
    holder.append(ed);
    holder.finish();
    asn_der_builder<512> info(asn_tag_t::SEQUENCE);
    info.append_element(asn_tag_t::OID, oid_encrypted_data, sizeof oid_encrypted_data);
    info.append(holder);
    info.finish();
    safe.append(info);
  }
  safe.finish();
  asn_der_builder<512> t(asn_tag_t::OCTET_STRING);
  t.append(safe);
  t.finish();

  // kind 1 MACs the AuthenticatedSafe (S); kind 0 the OCTET STRING around it (T).
  pkcs12_mac_t mac{};
  bool ok = pbe->makeMac(safe.data(), safe.size(), mac) && mac.kind == 1;
  if (!ok && mac.kind == 0) {
    pkcs12_mac_t over_t{};
    ok = pbe->makeMac(t.data(), t.size(), over_t) && over_t.kind == 0;
    mac = over_t;
  }
  if (!ok) return false;

  std::string count;
  asn_append_uint32(count, mac.iterations);
  asn_der_builder<32> alg_id(asn_tag_t::SEQUENCE);
  if (mac.kind == 0)
    alg_id.append_element(asn_tag_t::OID, oid_gost94_digest, sizeof oid_gost94_digest);
  else
    alg_id.append_element(asn_tag_t::OID, oid_gost12_512_digest, sizeof oid_gost12_512_digest);
  alg_id.finish();
  asn_der_builder<128> digest_info(asn_tag_t::SEQUENCE);
  digest_info.append(alg_id);
  digest_info.append_element(asn_tag_t::OCTET_STRING, mac.digest, mac.digest_len);
  digest_info.finish();
  asn_der_builder<192> mac_data(asn_tag_t::SEQUENCE);
  mac_data.append(digest_info);
  mac_data.append_element(asn_tag_t::OCTET_STRING, mac.salt, mac.salt_len);
  mac_data.append_element(asn_tag_t::INTEGER, count.data(), count.size());
  mac_data.finish();

  asn_der_builder<512> holder(asn_tag_t::CONTEXT + 0);
  holder.append(t);
  holder.finish();
  asn_der_builder<512> auth_safe(asn_tag_t::SEQUENCE);
  auth_safe.append_element(asn_tag_t::OID, oid_data, sizeof oid_data);
  auth_safe.append(holder);
  auth_safe.finish();
  asn_der_builder<1024> pfx(asn_tag_t::SEQUENCE);
  pfx.append_element(asn_tag_t::INTEGER, "\x03", 1);
  pfx.append(auth_safe);
  pfx.append(mac_data);
  pfx.finish();
  pfx.assign_to(out);
  return true;
}
