/*
 * Installs a sink, a hook and a probe, running none.
 */
#include "widget.h"

void widget_test() {
  widget_use_sink([] {});
  widget_set_hook([] {});
  probe_helper();
}
