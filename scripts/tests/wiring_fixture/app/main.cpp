#include "widget.h"

namespace {
int clock_now() { return 0; }

void wire(Holder& holder) {
  if (true) {
    widget_set_hook([] {});
    holder.set_binding([] {});
  }
  // widget_use_sink(nullptr) in a comment is no call.
  const char* text = "widget_use_sink(nullptr)";
  (void)text;
}
}  // namespace

int main() {
  Holder holder;
  wire(holder);
  widget_install_clock(clock_now);
  widget_use_sink([] {});
  probe_helper();
  widget_start();
}
