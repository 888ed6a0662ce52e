// QCD secrets, tokens and their checks.
#include <ikev2/payloads/ike2_wire_types.h>
#include <ikev2/ike2_qcd.h>

#include <optstore/groups.h>
#include <optstore/listener.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Reads one hex secret up to the next colon and leaves pos behind that colon whether or not the
// secret was good, so a caller can go on from there. A secret needs an even number of digits, at
// least 8: "0011aabb:" gives length 4 and pos 9.
bool ike2_qcd_parse_secret(std::string_view text, size_t& pos, Ike2QcdSecret& out) {
  out = Ike2QcdSecret{};
  size_t digits = 0;
  bool ok = true;
  while (pos < text.size() && text[pos] != ':') {
    int v = hex_value(text[pos]);
    ++pos;
    // A bad character spoils the secret but does not stop the scan, because pos must still reach
    // the colon.
    if (v < 0) {
      ok = false;
      continue;
    }
    // Digits past the 40th are read but not kept.
    if (digits < 2 * IKE2_QCD_SECRET_MAX_BYTES) {
      // The high nibble comes first and assigns the byte, the low one is OR-ed in: "a7" makes
      // 0xA0, then 0xA7.
      if (digits % 2 == 0)
        out.bytes[digits / 2] = static_cast<uint8_t>(v << 4);
      else
        out.bytes[digits / 2] |= static_cast<uint8_t>(v);
    }
    // Counts the digits that were not kept too, so the checks on parity and minimum judge the
    // whole text.
    ++digits;
  }
  if (pos < text.size()) ++pos;
  if (!ok || digits < 8 || digits % 2 != 0) {
    OPENSSL_cleanse(out.bytes, sizeof out.bytes);
    out.length = 0;
    return false;
  }
  // Caps the length at what was stored: 44 digits would make 22 bytes, but 20 are kept.
  out.length = static_cast<uint32_t>(digits / 2 < IKE2_QCD_SECRET_MAX_BYTES ? digits / 2 : IKE2_QCD_SECRET_MAX_BYTES);
  return true;
}

// Fills out from the front and returns how many secrets are usable. The first malformed entry ends
// the list: good, bad, good gives 1, and the last entry is not read.
uint32_t ike2_qcd_parse_secrets(std::string_view text, Ike2QcdSecret out[IKE2_QCD_MAX_SECRETS]) {
  if (text == "no") return 0;
  size_t pos = 0;
  uint32_t count = 0;
  while (count < IKE2_QCD_MAX_SECRETS && pos < text.size()) {
    if (!ike2_qcd_parse_secret(text, pos, out[count])) break;
    ++count;
  }
  return count;
}

// The token is SHA-1 over secret, initiator SPI and responder SPI, in that order. The order is
// part of the token: with the SPIs swapped the same SA would get another value. When this returns
// false, out must not be used.
bool ike2_qcd_token(const Ike2QcdSecret& secret, const uint8_t spi_i[8], const uint8_t spi_r[8],
                    uint8_t out[IKE2_QCD_TOKEN_LENGTH]) {
  // Without a secret the digest would depend on the SPIs alone, which stand unencrypted in the IKE
  // header.
  if (secret.length == 0) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return false;
  unsigned int length = 0;
  bool ok = EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, secret.bytes, secret.length) == 1 && EVP_DigestUpdate(ctx, spi_i, 8) == 1 &&
            EVP_DigestUpdate(ctx, spi_r, 8) == 1 && EVP_DigestFinal_ex(ctx, out, &length) == 1 &&
            length == IKE2_QCD_TOKEN_LENGTH;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// Makes the token from the first secret of the setting alone. The later entries serve
// ike2_qcd_tokens, which makes a token for each, so an SA whose secret has moved down the list can
// still be answered.
bool ike2_qcd_own_token(std::string_view setting, const uint8_t spi_i[8], const uint8_t spi_r[8],
                        uint8_t out[IKE2_QCD_TOKEN_LENGTH]) {
  if (setting == "no") return false;
  Ike2QcdSecret secret;
  size_t pos = 0;
  bool ok = ike2_qcd_parse_secret(setting, pos, secret) && ike2_qcd_token(secret, spi_i, spi_r, out);
  // Wiped on success and failure alike. OPENSSL_cleanse is used because a plain memset on an
  // object about to die may be optimised away.
  OPENSSL_cleanse(secret.bytes, sizeof secret.bytes);
  return ok;
}

// Writes one notify payload per secret, back to back, and returns the bytes written. Bytes 0 and 1
// of each payload stay untouched: ike2_qcd_chained_tokens, or another caller, has to link them.
uint32_t ike2_qcd_tokens(std::string_view setting, const uint8_t spi_i[8], const uint8_t spi_r[8], uint8_t* out,
                         size_t capacity) {
  Ike2QcdSecret secrets[IKE2_QCD_MAX_SECRETS];
  uint32_t count = ike2_qcd_parse_secrets(setting, secrets);
  uint32_t written = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // The subtraction cannot wrap, since written grows only after this test found room for a whole
    // notify.
    if (out == nullptr || capacity - written < IKE2_QCD_NOTIFY_LENGTH) break;
    uint8_t* n = out + written;
    // A failed digest may leave bytes behind, but written has not moved, so they lie outside the
    // returned length.
    if (!ike2_qcd_token(secrets[i], spi_i, spi_r, n + 8)) break;
    n[2] = 0;
    n[3] = IKE2_QCD_NOTIFY_LENGTH;
    n[4] = 0;  // protocol
    n[5] = 0;  // SPI size
    n[6] = static_cast<uint8_t>(IKE2_N_QCD_TOKEN >> 8);
    n[7] = static_cast<uint8_t>(IKE2_N_QCD_TOKEN & 0xFF);
    written += IKE2_QCD_NOTIFY_LENGTH;
  }
  for (auto& s : secrets) OPENSSL_cleanse(s.bytes, sizeof s.bytes);
  return written;
}

uint32_t ike2_qcd_tokens(const uint8_t spi_i[8], const uint8_t spi_r[8], uint8_t* out, size_t capacity) {
  std::string setting = ZOZIDUV::server.IKE.QCD_SECRET.get();
  uint32_t n = ike2_qcd_tokens(setting, spi_i, spi_r, out, capacity);
  // The copy of the setting holds the secrets in hex, so it is wiped like the binary ones.
  OPENSSL_cleanse(setting.data(), setting.size());
  return n;
}

// Links the notifies into a payload chain that ends with next payload 0. With two of 28 bytes, the
// one at 0 names a further notify (28 < 56) and the one at 28 ends the chain.
uint32_t ike2_qcd_chained_tokens(const uint8_t spi_i[8], const uint8_t spi_r[8], uint8_t* out, size_t capacity) {
  const uint32_t length = ike2_qcd_tokens(spi_i, spi_r, out, capacity);
  for (uint32_t at = 0; at + IKE2_QCD_NOTIFY_LENGTH <= length; at += IKE2_QCD_NOTIFY_LENGTH) {
    out[at] = at + IKE2_QCD_NOTIFY_LENGTH < length ? IKE2_PAYLOAD_NOTIFY : 0;
    out[at + 1] = 0;
  }
  return length;
}

bool ike2_qcd_token_equal(const uint8_t* a, size_t a_length, const uint8_t* b, size_t b_length) {
  // Token lengths are public (the notification length says them); only the bytes need the constant-time compare.
  if (a_length != b_length || a_length == 0) return false;
  return CRYPTO_memcmp(a, b, a_length) == 0;
}

// An empty stored token gets its own verdict, so that "nothing to compare with" differs from
// "compared and wrong". With a stored token, an empty list of notifies is a mismatch.
Ike2QcdVerdict ike2_qcd_verify(const std::vector<uint8_t>& stored, const Ike2QcdNotify* notifies, size_t count) {
  if (stored.empty()) return Ike2QcdVerdict::NoStoredToken;
  bool match = false;
  for (size_t i = 0; i < count; ++i) {
    const Ike2QcdNotify& n = notifies[i];
    if (n.protocol > 1 || n.spiSize != 0 || n.data == nullptr) continue;
    // Every candidate is compared, so that the time spent does not tell which one matched.
    match |= ike2_qcd_token_equal(stored.data(), stored.size(), n.data, n.length);
  }
  return match ? Ike2QcdVerdict::Match : Ike2QcdVerdict::Mismatch;
}

// Walks the payload chain and appends each QCD notify to out. The entries point into payloads,
// which must outlive them. On false, out may already hold those found before the malformed
// payload.
bool ike2_qcd_collect(uint8_t first_type, const uint8_t* payloads, size_t length, std::vector<Ike2QcdNotify>& out) {
  uint8_t type = first_type;
  size_t pos = 0;
  while (type != 0) {
    // pos never passes length, because each step is checked against the rest, so this subtraction
    // does not wrap.
    if (length - pos < 4) return false;
    const uint8_t* p = payloads + pos;
    size_t plen = static_cast<size_t>(p[2]) << 8 | p[3];
    // The minimum of 4 also guarantees progress: a length of 0 would keep the walk in place.
    if (plen < 4 || plen > length - pos) return false;
    if (type == IKE2_PAYLOAD_NOTIFY) {
      // Header and SPI must fit before the SPI is skipped, or the data length below would wrap. A
      // payload of 28 without SPI leaves 20 bytes of token.
      if (plen < 8 || plen < 8u + p[5]) return false;
      uint16_t ntype = static_cast<uint16_t>(p[6] << 8 | p[7]);
      if (ntype == IKE2_N_QCD_TOKEN) {
        Ike2QcdNotify n;
        n.protocol = p[4];
        n.spiSize = p[5];
        n.data = p + 8 + p[5];
        n.length = plen - 8 - p[5];
        out.push_back(n);
      }
    }
    type = p[0];
    pos += plen;
  }
  return true;
}

Ike2QcdVerdict ike2_qcd_verify_message(const std::vector<uint8_t>& stored, const uint8_t* header, size_t length) {
  constexpr size_t kHeader = 28;
  if (stored.empty()) return Ike2QcdVerdict::NoStoredToken;
  if (header == nullptr || length < kHeader) return Ike2QcdVerdict::Mismatch;
  // The header's length field bounds the chain when it is the shorter.
  const size_t declared = static_cast<size_t>(header[24]) << 24 | static_cast<size_t>(header[25]) << 16 |
                          static_cast<size_t>(header[26]) << 8 | header[27];
  // A declared length below the header or beyond the received bytes is disregarded. With 100 bytes
  // received, a declared 60 leaves a chain of 32 bytes, a declared 2000 one of 72.
  const size_t end = declared >= kHeader && declared < length ? declared : length;
  std::vector<Ike2QcdNotify> found;
  // A broken chain voids the whole message, even when a matching token stood before the break.
  if (!ike2_qcd_collect(header[16], header + kHeader, end - kHeader, found)) return Ike2QcdVerdict::Mismatch;
  return ike2_qcd_verify(stored, found.data(), found.size());
}

// Returns true only when it changed the setting.
bool ike2_qcd_disable_if_empty() {
  if (!ZOZIDUV::server.IKE.QCD_SECRET.get().empty()) return false;
  ZOZIDUV::server.IKE.QCD_SECRET.set("no");
  return true;
}
