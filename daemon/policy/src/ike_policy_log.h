#pragma once
// Shared pieces of the IKE policy decisions' log texts.
#include <zp/alg_vocabulary.h>

#include <cstdint>
#include <string>

#include "lsp_log.h"

// The value's four bytes in memory order as upper-case hexadecimal pairs.
void lp_hex_bytes(std::string& out, uint32_t value);
// The LOG setting VERBOSE_MODE_ON.
bool lp_verbose();
// An algorithm's name, "undefined" for 0, "unknown(" hex ")" for an id without one.
void lp_print_alg(std::string& out, const char* (*nameOf)(IkeAlgId, const char*), IkeAlgId id);
