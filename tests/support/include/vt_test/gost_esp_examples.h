#pragma once
// The published examples of the GOST ESP transforms with the three-level key tree (RFC 9227 Appendix A) whose
// fields are at hand: the four Kuznyechik examples, 1 and 2 of ENCR_KUZNYECHIK_MGM_KTREE and 5 and 6 of
// ENCR_KUZNYECHIK_MGM_MAC_KTREE. Each gives the transform key (the 32-byte key, then the 12-byte salt), the IV
// (i1, i2, i3 and the packet number, big-endian), the message key the tree gives for that IV and the MGM nonce
// (a zero byte, the packet number, the salt). The Magma examples' fields are not at hand.
//
// gost_esp_packet() seals an ESP packet of an example under its message key with the user build of the provider,
// so a test compares what a transform keyed with the transform key sends, and checks that it accepts what the
// message key seals; an includer links cipherkit.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <cipherkit/gp.h>

namespace vt_test {

struct GostEspExample {
  const char* name;
  bool mac_only;  // MGMAC: the whole packet from the SPI on is associated data, nothing is encrypted
  const char* transform_key;
  const char* iv;
  const char* message_key;
  const char* nonce;
};

inline constexpr uint32_t kGostEspIcv = 12;  // the Kuznyechik transforms' ICV: the first 96 bits of the tag

inline constexpr GostEspExample kGostEspExamples[] = {
    {"1, ENCR_KUZNYECHIK_MGM_KTREE", false,
     "b6180c145c512dbd69d9cea92cac1b5ce1bcfa73792d61af0b440d84b522cc387b67e6f244f97f0678952e45", "0000000000000000",
     "2ff1c90ede786e061e17b374d782af7bd880bd527c66a2badc3e569aab271da4", "000000007b67e6f244f97f0678952e45"},
    {"2, ENCR_KUZNYECHIK_MGM_KTREE", false,
     "b6180c145c512dbd69d9cea92cac1b5ce1bcfa73792d61af0b440d84b522cc387b67e6f244f97f0678952e45", "0000010001000000",
     "9abac65778180e6f2af61fb8d571623666c2f5130d54e2116c7d530e6e7d48bc", "000000007b67e6f244f97f0678952e45"},
    {"5, ENCR_KUZNYECHIK_MGM_MAC_KTREE", true,
     "98bd34ce3be19a3465e487c0064883f488cc239263dc3204919b643fe757b2be6c51cbac93c45bea9962791d", "0000000000000000",
     "98f10301810a041cdadde1bd85a08f218bacb57e0035e222c831e3e4f0a20c8f", "000000006c51cbac93c45bea9962791d"},
    {"6, ENCR_KUZNYECHIK_MGM_MAC_KTREE", true,
     "98bd34ce3be19a3465e487c0064883f488cc239263dc3204919b643fe757b2be6c51cbac93c45bea9962791d", "0000000001000000",
     "02c541877cc623f3f135919a7513b6f8a8a18cb26399862f50814f5291016784", "000000006c51cbac93c45bea9962791d"},
};

inline std::vector<uint8_t> gost_unhex(const char* text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; text[i] != 0 && text[i + 1] != 0; i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(std::string(text + i, 2), nullptr, 16)));
  return out;
}

// The ESP payload of a transport-mode packet with a 4-byte block: the payload, the pad bytes 1, 2, ..., the pad
// length and the next header.
inline std::vector<uint8_t> gost_esp_text(const std::vector<uint8_t>& payload, uint8_t next_header) {
  std::vector<uint8_t> text = payload;
  const uint8_t pad = static_cast<uint8_t>((4 - (payload.size() + 2) % 4) % 4);
  for (uint8_t i = 1; i <= pad; ++i) text.push_back(i);
  text.push_back(pad);
  text.push_back(next_header);
  return text;
}

// SPI, sequence number, the example's IV, the text (encrypted, or as it is with MGMAC) and the ICV, sealed with
// MGM under the example's message key and nonce: the associated data are the SPI and the sequence number, or with
// MGMAC everything from the SPI to the text's end. Empty when the provider fails.
inline std::vector<uint8_t> gost_esp_packet(const GostEspExample& e, uint32_t spi, uint32_t seq,
                                            const std::vector<uint8_t>& text) {
  static GPProvHandle provider = [] {
    GPInit(1, 1, nullptr);  // once per process; a second call answers that it ran
    GPProvHandle p = nullptr;
    return GPOpenProvider(nullptr, &p) == GP_OK ? p : nullptr;
  }();
  std::vector<uint8_t> packet = {static_cast<uint8_t>(spi >> 24), static_cast<uint8_t>(spi >> 16),
                                 static_cast<uint8_t>(spi >> 8),  static_cast<uint8_t>(spi),
                                 static_cast<uint8_t>(seq >> 24), static_cast<uint8_t>(seq >> 16),
                                 static_cast<uint8_t>(seq >> 8),  static_cast<uint8_t>(seq)};
  const std::vector<uint8_t> iv = gost_unhex(e.iv), key = gost_unhex(e.message_key), nonce = gost_unhex(e.nonce);
  packet.insert(packet.end(), iv.begin(), iv.end());
  packet.insert(packet.end(), text.begin(), text.end());
  uint8_t tag[kGostEspIcv];
  GPHashHandle hash = nullptr;
  GPKeyHandle* k = nullptr;
  bool ok = provider != nullptr && GPCreateHash(provider, GP_HASH_STREEBOG256, nullptr, &hash) == GP_OK &&
            GPSetHash(hash, key.data(), 32) == GP_OK && GPDeriveKey(provider, GP_CIPHER_KUZNYECHIK, hash, &k) == GP_OK;
  const uint32_t mode = GP_KEYMODE_MGM;
  ok = ok && GPSetKeyParam(k, KP_Mode, &mode) == GP_OK;
  if (ok && e.mac_only)
    ok = GPCombinedEncrypt(k, nonce.data(), 16, packet.data(), static_cast<uint32_t>(packet.size()), nullptr, 0, tag,
                           kGostEspIcv) == GP_OK;
  else if (ok)
    ok = GPCombinedEncrypt(k, nonce.data(), 16, packet.data(), 8, packet.data() + 16,
                           static_cast<uint32_t>(text.size()), tag, kGostEspIcv) == GP_OK;
  if (k) GPDestroyKey(k);
  if (hash) GPDestroyHash(hash);
  if (!ok) return {};
  packet.insert(packet.end(), tag, tag + kGostEspIcv);
  return packet;
}

}  // namespace vt_test
