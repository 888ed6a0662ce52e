/*
 * Holds the process's window factories, indexed by window type, and three dialog callbacks in a
 * single table that the register calls fill and the getters copy from. Nothing locks the table, so
 * registering and reading must not overlap between threads.
 */
#include <trayapp/window_registry.h>

#include <array>

namespace trayapp {

namespace {

struct Table {
  std::array<WindowFactory, kLastWindowType + 1> windows;
  PinDialog pin;
  CertChoiceDialog certChoice;
  CertDetailsDialog certDetails;
};

Table& table() {
  // Built on first use, so a registration made during static initialisation finds it ready.
  static Table t;
  return t;
}

}  // namespace

bool registerWindowFactory(int type, WindowFactory factory) {
  // The lower bound is exclusive: the main panel's own type is refused as well.
  if (type <= kWindowMainPanel || type > kLastWindowType) return false;
  table().windows[static_cast<size_t>(type)] = std::move(factory);
  return true;
}

WindowFactory windowFactory(int type) {
  if (type < kFirstWindowType || type > kLastWindowType) return {};
  return table().windows[static_cast<size_t>(type)];
}

void registerPinDialog(PinDialog dialog) { table().pin = std::move(dialog); }
PinDialog pinDialog() { return table().pin; }
void registerCertChoiceDialog(CertChoiceDialog dialog) { table().certChoice = std::move(dialog); }
CertChoiceDialog certChoiceDialog() { return table().certChoice; }
void registerCertDetailsDialog(CertDetailsDialog dialog) { table().certDetails = std::move(dialog); }
CertDetailsDialog certDetailsDialog() { return table().certDetails; }

}  // namespace trayapp
