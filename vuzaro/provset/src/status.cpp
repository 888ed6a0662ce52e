/*
 * Returns the known text for a status code, or else formats the number into the caller's buffer.
 */
#include <cstdio>

#include <provset/provset.h>

extern "C" const char* ZP_Conf_StatusToStr(int32_t code, char* buffer, uint32_t size) {
  if (const char* text = zp_status_text(code)) return text;
  if (!buffer) return "Unknown error";
  if (size > 0) std::snprintf(buffer, size, "error code %d", code);
  return buffer;
}
