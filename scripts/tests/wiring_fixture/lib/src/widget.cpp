/*
 * Keeps installed callbacks in file-wide variables, where a later install replaces the earlier
 * one.
 */
#include "widget.h"

namespace {
Hook g_hook, g_sink, g_probe, g_binding;
int (*g_clock)() = nullptr;
}  // namespace

void widget_set_hook(Hook hook) { g_hook = std::move(hook); }
void widget_install_clock(int (*clock)()) { g_clock = clock; }
void widget_use_sink(Hook sink) { g_sink = std::move(sink); }
void widget_set_probe(Hook probe) { g_probe = std::move(probe); }

void probe_helper() {
  widget_set_probe([] {});
}

void widget_start() {
  // Calling an empty std::function would throw, so starting without a hook does nothing.
  if (g_hook) g_hook();
}

void Holder::set_binding(Hook binding) { g_binding = std::move(binding); }
void Holder::set_name(int) {}
