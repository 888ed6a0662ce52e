// The packet engine's double behind the SA database for the charon tests: the filter database started on it and a
// policy installed whose filter "fOne" and IPsec rule "rOne" the Child SAs are installed under.
#pragma once

#include <engine_fixture.h>
#include <kernel_link/kcall_callbacks.h>
#include <lp_cfg/installed.h>
#include <lp_cfg/lp_cfg.h>
#include <notifyhub/notifyhub.h>
#include <optstore/groups.h>
#include <sadb/filtdb_core.h>
#include <sadb/filtdb_dynamic.h>
#include <sadb/filtdb_policy.h>
#include <sadb/sadb_bundle_request.h>
#include <sadb/sadb_events.h>

#include <vt_test/filt_autopass.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ike2_charon {

// Starts the double, the event manager and the filter database, and installs `policy`; `filter` and `rule` get the
// ids of "fOne" and "rOne". With `sa_reports` the SA database also takes the engine's SA reports (expiries).
inline void start_packet_engine(kernel_link_test::EngineFixture& engine, const char* policy, bool sa_reports,
                                uint32_t& filter, uint32_t& rule) {
  kernel_link::KcallBindings b;
  b.sfilt_destroyed = filt_on_static_destroyed;
  lpsadb_fill_bundle_request_bindings(b);
  if (sa_reports) lpsadb_fill_sa_bindings(b);
  filt_fill_dynamic_bindings(b);
  ASSERT_TRUE(engine.start(b, {.filter_reports = true})) << engine.error();
  engine.engine().set_reply("viz_sa", "viz_sadb_add_sa_wrapper", {0, 0, 0, 0});
  ASSERT_EQ(InitNotifyhub(), 0);
  ASSERT_TRUE(filtdb_module_init(vt_test::filt_autopass()));
  vt_test::filt_autopass().set([](auto&, auto&) { return false; }, [](auto&, auto&, auto&, auto&) { return false; });
  const std::string text = std::string("# encoding: UTF-8\nheader h ( title = \"t\" )\n") + policy;
  std::string collector;
  LPCFG::lsp_t* lsp = lpcfg_load_lsp(text.data(), text.size(), nullptr, &collector);
  ASSERT_NE(lsp, nullptr) << collector;
  LPCFG::lsp_install(lsp, nullptr);
  std::vector<LPCFG::cfg_filter_t*> filters;
  {
    auto g = LPCFG::lsp_lock_shared();
    filters = LPCFG::lsp_filters();
    for (const auto* f : filters)
      if (f->name == "fOne") filter = f->id;
    for (const auto* r : LPCFG::lsp_ipsec_rules())
      if (r->name == "rOne") rule = r->id;
  }
  ASSERT_EQ(filt_push_policy_filters(filters), 1u);
  filt_reload_from_policy();
  ZOZIDUV::server.IKE.IKE2_LIFETIME_JITTER.set(false);
}

inline void stop_packet_engine(kernel_link_test::EngineFixture& engine) {
  ZOZIDUV::server.IKE.IKE2_LIFETIME_JITTER.set(true);
  filtdb_module_fini();
  FreeNotifyhub();
  vt_test::filt_autopass().set(nullptr, nullptr);
  engine.stop();
  { auto g = LPCFG::lsp_lock_exclusive(); }
  LPCFG::lsp_clear();
}

}  // namespace ike2_charon
