#pragma once
// The parsed model as indented JSON: rules by id with their references as ids, shared transform sets by index.
#include <lp_cfg/model.h>

#include <string>

std::string lpcfg_dump_json(const LPCFG::lsp_t& model);
