#pragma once
// Entry points of the policy language.
#include <lp_cfg/model.h>
#include <lp_cfg/reader.h>

#include <cstddef>
#include <string>

// Replaces the name when the leading '#' comment lines of the text name an encoding ("# encoding: NAME").
void lpcfg_read_encoding_header(const char* begin, const char* end, std::string& encoding);
// Encoding detection (Windows-1251 by default) and open; sets the log context and the collector.
bool lpcfg_open_reader(cfg::reader_t& r, const char* text, size_t length, const idref* context, std::string* collector);

// A new model owned by the caller (release()), or null when the text does not parse. Ids continue from the
// installed policy. `unused` is kept for the callers' sake.
LPCFG::lsp_t* lpcfg_load_lsp(const char* text, size_t length, const void* unused, std::string* collector);

using lpcfg_check_callback_t = bool (*)(LPCFG::lsp_t& model, void* context);
// Parses into a temporary model without writing to the log; the callback sees the model after a good parse.
bool lpcfg_check_text(const char* text, size_t length, std::string* collector, lpcfg_check_callback_t callback,
                      void* context);
// Parses the first section (ikepeer or netpeer) into the record; true and the record untouched when the text
// holds no such section.
bool lpcfg_parse_peer_text(const char* text, size_t length, std::string* collector, LPCFG::ikepeer_t& out);
// The whole file; false when it cannot be read completely or is empty.
bool lpcfg_read_file(const char* path, std::string& out);
