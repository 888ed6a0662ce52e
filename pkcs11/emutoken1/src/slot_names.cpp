// Slot labels and serial numbers.
#include "slot_names.h"

#include <atomic>

namespace emutoken1 {

std::string hex_serial(std::string_view text) {
  static const char digits[] = "0123456789abcdef";
  std::string serial(16, ' ');
  const size_t slash = text.find('\\');
  if (slash != std::string_view::npos) text = text.substr(slash + 1);
  for (size_t i = 0; i < text.size() && i < 8; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    serial[2 * i] = digits[byte & 15];
    serial[2 * i + 1] = digits[byte >> 4];
  }
  return serial;
}

std::string serial_from_name(std::string_view name) {
  const size_t slash = name.find('\\');
  if (slash == std::string_view::npos) return hex_serial(name);
  std::string_view media = name.substr(slash + 1);
  const size_t end = media.find('\\');
  if (end != std::string_view::npos) media = media.substr(0, end);
  const size_t first = media.find('_');
  if (first == std::string_view::npos) return hex_serial(media);
  const size_t second = media.find('_', first + 1);
  std::string serial(media.substr((second == std::string_view::npos ? first : second) + 1));
  serial.resize(16, ' ');
  return serial;
}

SlotName slot_name(bool smart_card, std::string_view name) {
  if (!smart_card) return SlotName{std::string(name), hex_serial(name)};
  const size_t slash = name.find('\\');
  return SlotName{std::string(slash == std::string_view::npos ? name : name.substr(slash + 1)), serial_from_name(name)};
}

std::string new_container_name(std::string_view reader, uint64_t seconds) {
  static std::atomic<uint32_t> counter{0};
  return "\\\\.\\" + std::string(reader) + "\\" + std::to_string(static_cast<uint32_t>(seconds)) + "-" +
         std::to_string(counter.fetch_add(1) + 1);
}

}  // namespace emutoken1
