// libFuzzer target: "policy_server_algs.xml" (written by administrators, read on every policy-server connection
// and gate policy) through the proposal reader and the gate text generator. A proposal reader that succeeds has
// made proposals whose cipher, PRF and key-exchange lists are not empty, every entry interned in its table.
#include "bounds.h"
#include "private_root.h"

#include <lp_cfg/pmp.h>

#include "lp_cfg_pmp_internal.h"

#include <dirmap/dirmap.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

void quiet(uint16_t, const std::string&, const idref*) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
  fuzz_root::enter(*argv);
  std::filesystem::create_directories(systemEtcDir());
  lpcfg_pmp::logSink = quiet;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::ofstream(pmpalgs_path(), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

  // A preshared-key entry and a GOST R 34.10-2012 signature entry.
  for (const bool key : {true, false}) {
    LPCFG::auth_ike_t written;
    if (key)
      written.secret = "psk";
    else
      written.method = 271;
    LPCFG::alg_table_t table;
    std::vector<LPCFG::params_ike_t*> proposals;
    const bool ok = pmpalgs_load_for_rules(table, written, proposals);
    FUZZ_REQUIRE(!ok || !proposals.empty());
    for (const LPCFG::params_ike_t* p : proposals) {
      if (ok) FUZZ_REQUIRE(!p->cipher.algs.empty() && !p->prf.algs.empty() && !p->group.algs.empty());
      for (const LPCFG::alg_list_t* list : {&p->cipher, &p->hash, &p->prf, &p->integrity, &p->group})
        for (LPCFG::alg_t* a : list->algs) FUZZ_REQUIRE(table.byName.count(a) == 1);
      delete p;
    }
    FUZZ_REQUIRE(written.send_cert <= 3 && written.send_request <= 3);
  }

  std::string ike, ah, esp, ipcomp;
  if (pmpalgs_make_policy({0, 271}, ike, ah, esp, ipcomp))
    FUZZ_REQUIRE(ike.empty() || ike.rfind("params_ike( cipher = ", 0) == 0);
  return 0;
}
