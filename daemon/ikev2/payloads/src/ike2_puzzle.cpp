#include <wire/bytes.h>
#include <ikev2/payloads/ike2_puzzle.h>

#include <ike/crypto_adapter.h>
#include <zp/zp_conf.h>

#include <algorithm>
#include <cstring>

namespace {

struct PuzzlePrf {
  uint32_t iana;
  bool isPrivate;
};
constexpr PuzzlePrf kPuzzlePrfs[] = {{1, false}, {2, false},    {5, false},    {6, false},   {7, false},
                                     {9, false}, {65535, true}, {65342, true}, {65345, true}};

uint32_t word_count(uint32_t word) { return word & 0xFF; }
uint32_t word_prf(uint32_t word) { return (word >> 8) & 0xFFFF; }
uint8_t word_difficulty(uint32_t word) { return static_cast<uint8_t>(word >> 24); }

// One more wrong answer: again while fewer than five were given, else the peer failed.
Ike2PuzzleVerdict wrong_answer(uint32_t& word, const char* why, std::string& reason) {
  word = (word & ~0xFFu) | ((word_count(word) + 1) & 0xFF);
  if (word_count(word) < IKE2_PUZZLE_MAX_TRIES) {
    reason = why;
    return IKE2_PUZZLE_AGAIN;
  }
  reason = "Peer failed to solve all given PUZZLEs";
  return IKE2_PUZZLE_FAILED;
}

bool keys_distinct(const uint8_t* keys, uint32_t key_length) {
  for (int a = 0; a < 4; ++a) {
    for (int b = a + 1; b < 4; ++b) {
      if (std::memcmp(keys + a * key_length, keys + b * key_length, key_length) == 0) return false;
    }
  }
  return true;
}

// The smallest zero-bit count of the four keys, or a negative crypto code.
int32_t smallest_bits(IkeAlgId prf, const uint8_t* keys, uint32_t key_length, const uint8_t* data, uint32_t length) {
  int32_t smallest = INT32_MAX;
  for (uint32_t i = 0; i < 4; ++i) {
    const int32_t bits = ike2_puzzle_zero_bits(prf, keys + i * key_length, key_length, data, length);
    if (bits < 0) return bits;
    smallest = std::min(smallest, bits);
  }
  return smallest;
}

}  // namespace

IkeAlgId ike2_puzzle_prf(uint32_t iana_id, bool own_product) {
  const PuzzlePrf* row = nullptr;
  for (const PuzzlePrf& p : kPuzzlePrfs) {
    if (p.iana == iana_id) row = &p;
  }
  if (row == nullptr || (row->isPrivate && !own_product)) return 0;
  const IkeAlgId id = ike_iana_to_alg(IKE_TRANSFORM_PRF, iana_id, own_product);
  if (id == 0) return 0;
  ZPAlgRecord record;
  ike_zp_make_descriptor(record, id, 5, 0);
  return ZP_Conf_GetAlg(0, record, 0, 0) == 1 ? id : 0;
}

int32_t ike2_puzzle_zero_bits(IkeAlgId prf, const uint8_t* key, uint32_t key_length, const uint8_t* data,
                              uint32_t data_length) {
  // The PRF's output comes out as a derived key; its blob ends with the output octets.
  uint64_t prf_key = 0, derived = 0;
  int32_t status = ike_zp_open_key_bytes(0, prf, 5, 0, key, key_length, &prf_key);
  if (status == 0 && data_length != 0) status = ike_zp_mix_data(prf_key, data, data_length);
  if (status == 0) status = ike_zp_prf_derive_key(prf_key, &derived);
  uint8_t blob[24 + 128];
  uint32_t blob_length = 0;
  if (status == 0) status = ike_zp_export_keyblob(derived, nullptr, &blob_length);
  if (status == 0 && (blob_length <= 24 || blob_length > sizeof(blob))) status = 1;
  if (status == 0) status = ike_zp_export_keyblob(derived, blob, &blob_length);
  ike_zp_close(&derived);
  ike_zp_close(&prf_key);
  const uint8_t* out = blob + 24;
  const uint32_t out_length = blob_length > 24 ? blob_length - 24 : 0;
  if (status != 0) return status > 0 ? -status : status;
  int32_t bits = 0;
  for (uint32_t i = out_length; i-- > 0;) {
    if (out[i] == 0) {
      bits += 8;
      continue;
    }
    for (uint8_t v = out[i]; (v & 1) == 0; v >>= 1) ++bits;
    break;
  }
  return bits;
}

uint32_t ike2_puzzle_choose(uint32_t policy, uint8_t difficulty, const uint8_t* sa_payload, uint32_t sa_length,
                            bool own_product, uint32_t& word, bool& private_prf) {
  private_prf = false;
  if (policy == IKE2_PUZZLES_NEVER) {
    word = 0;
    return 0;
  }
  if (sa_payload == nullptr || sa_length < 4 || wire::load_be16(sa_payload + 2) != sa_length)
    return IKE2_ERR_NO_SA_PAYLOAD;
  // The proposals must fill the payload before any is looked at.
  for (uint32_t at = 4; at < sa_length;) {
    if (sa_length - at < 8) return IKE2_ERR_NO_SA_PAYLOAD;
    const uint32_t length = wire::load_be16(sa_payload + at + 2);
    if (length < 8u + sa_payload[at + 6] || length > sa_length - at) return IKE2_ERR_NO_SA_PAYLOAD;
    at += length;
  }
  uint32_t chosen = 0;
  for (uint32_t at = 4; at < sa_length && chosen == 0;) {
    const uint8_t* proposal = sa_payload + at;
    const uint32_t length = wire::load_be16(proposal + 2);
    at += length;
    if (proposal[5] != 1) continue;
    const uint8_t* end = proposal + length;
    for (const uint8_t* t = proposal + 8 + proposal[6]; end - t >= 8;) {
      const uint32_t t_length = wire::load_be16(t + 2);
      if (t_length < 8 || t_length > static_cast<uint32_t>(end - t)) break;
      if (t[4] == IKE_TRANSFORM_PRF && ike2_puzzle_prf(wire::load_be16(t + 6), own_product) != 0) {
        chosen = wire::load_be16(t + 6);
        break;
      }
      t += t_length;
    }
  }
  if (chosen == 0) return IKE2_ERR_NO_PUZZLE_PRF;
  const uint32_t count = word == 0 ? 0 : (word_count(word) + 1) & 0xFF;
  word = count | chosen << 8 | static_cast<uint32_t>(difficulty) << 24;
  for (const PuzzlePrf& p : kPuzzlePrfs) {
    if (p.iana == chosen) private_prf = p.isPrivate;
  }
  return 0;
}

std::vector<uint8_t> ike2_puzzle_notify_data(uint32_t word) {
  const uint32_t prf = word_prf(word);
  return {static_cast<uint8_t>(prf >> 8), static_cast<uint8_t>(prf), word_difficulty(word)};
}

uint32_t ike2_check_ps_payload(uint32_t length) { return length < 8 || length % 4 != 0 ? 144 : 0; }

Ike2PuzzleVerdict ike2_puzzle_verify_init(uint32_t& word, const uint8_t* ps_payload, uint32_t ps_length,
                                          const uint8_t* cookie, uint32_t cookie_length, bool own_product,
                                          std::string& reason) {
  if (ps_payload == nullptr) {
    reason = "Peer ignored PUZZLE";
    return IKE2_PUZZLE_FAILED;
  }
  if (ike2_check_ps_payload(ps_length) != 0) {
    reason = "Message contains malformed PUZZLE solution";
    return IKE2_PUZZLE_MALFORMED;
  }
  const IkeAlgId prf = ike2_puzzle_prf(word_prf(word), own_product);
  if (prf == 0) {
    reason = "Cannot verify returned PUZZLE solution (internal error)";
    return IKE2_PUZZLE_MALFORMED;
  }
  const uint32_t key_length = (ps_length - 4) / 4;
  const uint8_t* keys = ps_payload + 4;
  if (!keys_distinct(keys, key_length)) {
    return wrong_answer(word, "returned PUZZLE solution is invalid, give new PUZZLE", reason);
  }
  const int32_t reached = smallest_bits(prf, keys, key_length, cookie, cookie_length);
  if (reached < 0) {
    reason = "Cannot verify returned PUZZLE solution (internal error)";
    return IKE2_PUZZLE_MALFORMED;
  }
  if (reached >= word_difficulty(word)) {
    word = (word & ~0xFFu) | static_cast<uint32_t>(std::min(reached, 255));
    reason.clear();
    return IKE2_PUZZLE_SOLVED;
  }
  return wrong_answer(word, "difficulty of Returned PUZZLE solution is less than requested, give new PUZZLE", reason);
}

bool ike2_puzzle_for_auth(uint32_t policy, uint32_t& word, bool own_product) {
  if ((policy == IKE2_PUZZLES_ALWAYS || policy == IKE2_PUZZLES_AUTO) && ike2_puzzle_prf(word_prf(word), own_product)) {
    return true;
  }
  word = 0;
  return false;
}

bool ike2_puzzle_verify_auth(const uint8_t* ps_payload, uint32_t ps_length, uint32_t prf_id, uint8_t difficulty,
                             const uint8_t* data, uint32_t data_length, bool own_product) {
  const IkeAlgId prf = ike2_puzzle_prf(prf_id, own_product);
  if (prf == 0 || ps_payload == nullptr || ike2_check_ps_payload(ps_length) != 0) return false;
  const uint32_t key_length = (ps_length - 4) / 4;
  if (!keys_distinct(ps_payload + 4, key_length)) return false;
  const int32_t reached = smallest_bits(prf, ps_payload + 4, key_length, data, data_length);
  return reached >= 0 && reached >= difficulty;
}

std::vector<uint8_t> ike2_puzzle_auth_data(const uint8_t* nr, uint32_t nr_length, uint64_t spi_i, uint64_t spi_r) {
  std::vector<uint8_t> data(nr, nr + nr_length);
  data.resize(nr_length + 16);
  wire::store_be64(data.data() + nr_length, spi_i);
  wire::store_be64(data.data() + nr_length + 8, spi_r);
  return data;
}

std::vector<uint8_t> ike2_puzzle_solve(uint32_t prf_id, uint8_t difficulty, const uint8_t* data, uint32_t data_length,
                                       bool own_product, const std::function<bool()>& keep_going, int32_t& crypto_error,
                                       uint32_t bits[4]) {
  crypto_error = 0;
  if (data_length == 0) return {};
  const IkeAlgId prf = ike2_puzzle_prf(prf_id, own_product);
  if (prf == 0) return {};
  uint8_t keys[4][4] = {};
  uint8_t candidate[4] = {};
  uint64_t tried = 0;
  for (int slot = 0; slot < 4; ++slot) {
    for (;;) {
      // Little-endian counter: the first octet first.
      int i = 0;
      while (i < 4 && ++candidate[i] == 0) ++i;
      if (i == 4) return {};  // every key value tried
      if (++tried % 1024 == 0 && keep_going && !keep_going()) return {};
      const int32_t reached = ike2_puzzle_zero_bits(prf, candidate, 4, data, data_length);
      if (reached < 0) {
        crypto_error = -reached;
        return {};
      }
      if (reached >= difficulty) {
        std::memcpy(keys[slot], candidate, 4);
        bits[slot] = static_cast<uint32_t>(reached);
        break;
      }
    }
  }
  std::vector<uint8_t> payload(20, 0);
  payload[3] = 20;
  std::memcpy(payload.data() + 4, keys, sizeof(keys));
  return payload;
}

uint32_t ike2_process_cookie_notify(const uint8_t* payload, uint32_t length, bool responder,
                                    std::vector<uint8_t>& store, uint32_t& flaws) {
  // RFC 7296 3.10.1 gives the cookie 1 to 64 octets: an empty one sent the retry out without any, which the peer
  // answered with another COOKIE until the deadline.
  constexpr uint32_t kMaxCookie = 64;
  if (payload[5] != 0) return 147;
  if (length <= 8 || length - 8 > kMaxCookie) return 144;
  if (payload[4] > 1) flaws |= 0x100;
  if (!responder) store.assign(payload + 8, payload + length);
  return 0;
}
