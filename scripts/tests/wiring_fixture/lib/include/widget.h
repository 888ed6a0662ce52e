// A component with the kinds of installers the wiring check looks for.
#pragma once
#include <functional>

using Hook = std::function<void()>;

void widget_set_hook(Hook hook);
void widget_install_clock(int (*clock)());
void widget_use_sink(Hook sink);
// Only the product's start reaches the helper that calls it.
void widget_set_probe(Hook probe);
void widget_start();
void probe_helper();

class Holder {
public:
  void set_binding(Hook binding);
  void set_name(int name);
};
