// OID maps (OID <-> short and long names, from the built-in text and "vpnoids.cfg") and OID text.
#pragma once
#include <derkit/export.h>

#include <cstddef>
#include <cstdint>
#include <string>

// One map entry. The four runs live in one block owned by the map: the DER content octets, then the
// dotted text, the upper-cased short name and the long name, each text followed by a NUL.
struct OIDdescr_t {
  const unsigned char* asn;
  uint64_t asn_len;
  const char* str;
  uint64_t str_len;
  const char* sn;
  uint64_t sn_len;
  const char* ln;
  uint64_t ln_len;
};

struct oid_map_t;

// Handle of a map, passed by value; a null map finds nothing.
struct oid_map_handle_t {
  oid_map_t* map = nullptr;
};

// The built-in map, and the map of the built-in entries plus those of "vpnoids.cfg".
extern const oid_map_handle_t OID_MAP_HANDLE_DEFAULT;
extern DERKIT_API const oid_map_handle_t OID_MAP_HANDLE_DEFAULT_FILE;

// Builds a new map from map text (lines "<dotted OID> = <short name>, <long name>"); lines that do
// not parse are skipped. Release it with oid_map_release.
oid_map_handle_t oid_map_parse(const char* text, size_t len);
void oid_map_release(oid_map_handle_t map);

DERKIT_API const OIDdescr_t* oid_map_find_asn(oid_map_handle_t map, const unsigned char* asn, size_t len);
const OIDdescr_t* oid_map_find_str(oid_map_handle_t map, const char* str, size_t len);
// Short names compare without regard to ASCII letter case.
DERKIT_API const OIDdescr_t* oid_map_find_sn(oid_map_handle_t map, const char* sn, size_t len);

// Rebuilds the default file map from the built-in text and dir + "vpnoids.cfg" (dir ends with a
// separator). Call once at program start, before any thread looks anything up.
DERKIT_API void set_oid_default_file_dir(const char* dir);

// Dotted text [begin, end) to DER content octets at the start of out; their count, or 0 when the
// text is not a valid OID (first arc above 2, second arc 40 or more under arcs 0 and 1, an arc above
// 32 bits, or more than 506 octets).
DERKIT_API size_t oid_str_to_asn_(const char* begin, const char* end, unsigned char (&out)[512]);
// Appends the dotted text of DER content octets; false when they are empty or end inside a
// subidentifier or a subidentifier exceeds 32 bits (the arcs decoded so far stay appended).
DERKIT_API bool oid_asn_to_str_(const unsigned char* begin, const unsigned char* end, std::string& out);
