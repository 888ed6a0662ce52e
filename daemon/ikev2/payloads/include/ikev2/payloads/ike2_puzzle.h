// COOKIE notifications and the client puzzles of RFC 8019: choosing the puzzle's PRF, the zero bits of a key,
// checking a returned Puzzle Solution (PS, 54) and searching one as initiator.
#pragma once

#include <ikev2/payloads/ike2_wire_types.h>
#include <ike/alg_vocab.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// PUZZLES_POLICY values.
inline constexpr uint32_t IKE2_PUZZLES_NEVER = 0;
inline constexpr uint32_t IKE2_PUZZLES_ALWAYS = 2;
inline constexpr uint32_t IKE2_PUZZLES_ALWAYS_INIT = 3;
inline constexpr uint32_t IKE2_PUZZLES_AUTO = 4;

inline constexpr uint32_t IKE2_ERR_NO_SA_PAYLOAD = 159;
inline constexpr uint32_t IKE2_ERR_NO_PUZZLE_PRF = 187;
inline constexpr uint32_t IKE2_PUZZLE_MAX_TRIES = 5;

// The internal id of a puzzle PRF by its IANA id: in the table, private ids only with `own_product`, and offered
// by the crypto plug-in configuration. 0 otherwise.
IkeAlgId ike2_puzzle_prf(uint32_t iana_id, bool own_product);

// Trailing zero bits of PRF(key, data), from the least significant bit of the last output octet up; negative
// (the provider's code negated) on a crypto failure.
int32_t ike2_puzzle_zero_bits(IkeAlgId prf, const uint8_t* key, uint32_t key_length, const uint8_t* data,
                              uint32_t data_length);

// Chooses the puzzle for an IKE_SA_INIT request from its SA payload (generic header first; null when absent):
// the first usable PRF of the first IKE proposal that has one. `word` becomes count | prf << 8 | difficulty << 24
// (count 0 for a first puzzle, else the previous count plus one), or 0 with PUZZLES_POLICY never. Returns 0 or
// the message error (159 no usable SA payload, 187 no usable PRF).
uint32_t ike2_puzzle_choose(uint32_t policy, uint8_t difficulty, const uint8_t* sa_payload, uint32_t sa_length,
                            bool own_product, uint32_t& word, bool& private_prf);

// The PUZZLE notification's data: PRF id and difficulty.
std::vector<uint8_t> ike2_puzzle_notify_data(uint32_t word);

// Structural check of a PS payload: 0 or 144.
uint32_t ike2_check_ps_payload(uint32_t length);

enum Ike2PuzzleVerdict : uint32_t {
  IKE2_PUZZLE_SOLVED = 0,
  IKE2_PUZZLE_MALFORMED = 1,
  IKE2_PUZZLE_FAILED = 2,
  IKE2_PUZZLE_AGAIN = 3,
};
// Checks the PS payload (null when absent) of a returned IKE_SA_INIT over the cookie; the word's count grows
// with each wrong answer, and on success its low octet holds the zero bits reached. `reason` is set except on
// success.
Ike2PuzzleVerdict ike2_puzzle_verify_init(uint32_t& word, const uint8_t* ps_payload, uint32_t ps_length,
                                          const uint8_t* cookie, uint32_t cookie_length, bool own_product,
                                          std::string& reason);
// Whether IKE_AUTH carries a puzzle: policy always or under attack and a usable PRF; else the word becomes 0.
[[nodiscard]] bool ike2_puzzle_for_auth(uint32_t policy, uint32_t& word, bool own_product);
// What an IKE_AUTH puzzle is solved over (RFC 8019 7.2): Nr, then SPIi and SPIr as in the IKE header.
std::vector<uint8_t> ike2_puzzle_auth_data(const uint8_t* nr, uint32_t nr_length, uint64_t spi_i, uint64_t spi_r);
// An IKE_AUTH solution: usable PRF, four distinct keys, every one reaching the difficulty over the data.
[[nodiscard]] bool ike2_puzzle_verify_auth(const uint8_t* ps_payload, uint32_t ps_length, uint32_t prf_id,
                                           uint8_t difficulty, const uint8_t* data, uint32_t data_length,
                                           bool own_product);

// The initiator's search: four 4-octet keys counted up little-endian from zero, each reaching the difficulty.
// `keep_going` is asked every 1024 candidates (time limit, SA still active). The PS payload on success (next
// payload 0), empty otherwise; `crypto_error` is set on a provider failure; `bits` gets each key's zero bits.
std::vector<uint8_t> ike2_puzzle_solve(uint32_t prf_id, uint8_t difficulty, const uint8_t* data, uint32_t data_length,
                                       bool own_product, const std::function<bool()>& keep_going, int32_t& crypto_error,
                                       uint32_t bits[4]);

// A received COOKIE notification (generic header first, structurally checked): 0, 147 for an SPI, or 144 for a
// cookie outside 1..64 octets (RFC 7296 3.10.1). A protocol id above 1 adds flaw 0x100; an initiator keeps the
// data in `store`, which a refused notification leaves alone. The caller restarts the exchange.
uint32_t ike2_process_cookie_notify(const uint8_t* payload, uint32_t length, bool responder,
                                    std::vector<uint8_t>& store, uint32_t& flaws);
