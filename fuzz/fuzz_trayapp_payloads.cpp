// What the graphical front end reads from the daemon outside its logic library: the update notice (notification 6),
// the update icon's status answers, the refused request's payload that names a settings group, and the update
// command line it starts. The first byte picks the reader; the rest is the payload.
#include "admin_login.h"
#include "notifications.h"
#include "tray.h"
#include "update_command.h"

#include <bridge/command_stream.h>
#include <bridge/ids.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  const std::string payload(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    switch (data[0] % 4) {
      case 0: {
        trayapp::UpdateNotice notice;
        CommandStreamIn in(payload);
        trayapp::readUpdateNotice(in, notice);
        (void)trayapp::updateQuestionText(notice);
        (void)trayapp::updateDetailedText(notice);
        (void)trayapp::updateInformativeText(notice);
        break;
      }
      case 1: {
        if (payload.empty()) break;
        UpdateStatusView view;
        parseUpdateStatus(payload, view);
        if (view.known && (view.state < 0 || view.state > 2)) std::abort();
        break;
      }
      case 2:
        (void)AdminAuthHandler::moduleDescription(MODULE_LOCAL_SETTINGS, 0, payload.data(),
                                                  static_cast<uint32_t>(payload.size()));
        break;
      default: {
        std::string word, rest;
        trayapp::splitFirstWord(payload, word, rest);
        // The word and the rest never hold more than the line.
        if (word.size() + rest.size() > payload.size()) std::abort();
        break;
      }
    }
  } catch (const char*) {
    // A payload shorter than its fields: refused, as the front end refuses it.
  }
  return 0;
}
