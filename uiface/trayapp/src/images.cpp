/*
 * Makes the program's pictures available to the widget library by number. registerAll first
 * registers the compiled-in resource and then hands over the table of names, so it has to run
 * before a picture is fetched.
 */
#include "images.h"

#include <widgetlib/resource.h>

#include <QtGlobal>

// The compiled pictures live in a static library: their registration is made explicit.
static void initPictures() { Q_INIT_RESOURCE(trayapp); }

namespace img {

// Resource::load gets just the names and their count, so the place in this table is what
// identifies a picture. Insert, remove or move a name together with its constant. A name beyond
// kCount does not compile, but a missing one leaves a null pointer at the end.
const char* const kNames[kCount] = {
    ":/tb_log.png",
    ":/tb_log_16.png",
    ":/tb_monitor.png",
    ":/tb_activate.png",
    ":/tb_help.png",
    ":/tb_settings.png",
    ":/tb_certificates.png",
    ":/tb_add_certificate.png",
    ":/tb_find.png",
    ":/tb_delete.png",
    ":/tb_filter.png",
    ":/tb_inspector.png",
    ":/tb_show_all.png",
    ":/tb_open.png",
    ":/tb_open_live.png",
    ":/tb_level.png",
    ":/import.png",
    ":/importkey.png",
    ":/export.png",
    ":/request.png",
    ":/tb_plugin.png",
    ":/tb_token.png",
    ":/tb_policy.png",
    ":/agent.png",
    ":/initial.png",
    ":/agent_16.png",
    ":/agent_24.png",
    ":/agent_32.png",
    ":/agent_48.png",
    ":/action_complete_16.png",
    ":/action_error_16.png",
    ":/action_warning_16.png",
    ":/clear_16.png",
    ":/delete_all_25.png",
    ":/stat_25.png",
    ":/satree_25.png",
    ":/blacklist_25.png",
    ":/filters_25.png",
    ":/algproxy_25.png",
    ":/ikecfg_25.png",
    ":/rri_25.png",
    ":/ha_25.png",
    ":/back.png",
    ":/next.png",
    ":/home.png",
    ":/user.png",
    ":/sys.png",
    ":/clock.png",
    ":/lock.png",
    ":/lock1.png",
    ":/lock2.png",
    ":/lock3.png",
    ":/send.png",
    ":/recv.png",
    ":/connect.png",
    ":/star.png",
    ":/excl.png",
    ":/cross.png",
    ":/clock_new.png",
    ":/lock_new.png",
    ":/lock1_new.png",
    ":/lock2_new.png",
    ":/lock3_new.png",
    ":/send_new.png",
    ":/recv_new.png",
    ":/connect_new.png",
    ":/star_new.png",
    ":/excl_new.png",
    ":/cross_new.png",
    ":/cert.png",
    ":/cert_cross.png",
    ":/update_work-1_16.png",
    ":/update_work-2_16.png",
    ":/update_work-3_16.png",
    ":/update_work-4_16.png",
    ":/update_error_16.png",
    ":/update_success_16.png",
    ":/update_work-1_50.png",
    ":/update_work-2_50.png",
    ":/update_work-3_50.png",
    ":/update_work-4_50.png",
    ":/update_error_50.png",
    ":/update_success_50.png",
    ":/detach.png",
    ":/menu_close.png",
    ":/menu_open.png",
};

bool registerAll() {
  // Paths that begin with a colon are found only once their resource is registered, so this must
  // precede the load. Q_INIT_RESOURCE may not be used inside a namespace, which is why the call
  // sits in a function outside img.
  initPictures();
  // The table copies the names; the widget library takes them as mutable texts for historical reasons only.
  return Resource::load(const_cast<const char**>(kNames), kCount);
}

}  // namespace img
