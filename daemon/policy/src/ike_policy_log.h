#pragma once
// Shared pieces of the IKE policy decisions' log texts.
#include <zp/alg_vocabulary.h>

#include <cstdint>
#include <string>

#include "lp_hex.h"
#include "lsp_log.h"

// The LOG setting VERBOSE_MODE_ON.
bool lp_verbose();
// An algorithm's name, "undefined" for 0, "unknown(" hex ")" for an id without one.
void lp_print_alg(std::string& out, const char* (*nameOf)(IkeAlgId, const char*), IkeAlgId id);
