// The PAM conversation: message lists built from the input (styles, texts, null entries, counts out of range)
// are answered without a crash or a leak, and every reply is the password, the user name or nothing.
#include "pam_conversation.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  int count = static_cast<int8_t>(data[0]);
  std::vector<pam_message> storage;
  std::vector<std::string> texts;
  std::vector<const pam_message*> list;
  size_t pos = 1;
  while (pos + 2 <= size && list.size() < 64) {
    const uint8_t style = data[pos];
    const uint8_t length = data[pos + 1];
    pos += 2;
    const size_t n = length < size - pos ? length : size - pos;
    texts.emplace_back(reinterpret_cast<const char*>(data + pos), n);
    pos += n;
    list.push_back(nullptr);
    if (style != 0xFF) storage.push_back({static_cast<int>(style % 6), nullptr});
  }
  // Pointers only once the vectors stop growing.
  size_t s = 0;
  for (size_t i = 0; i < list.size() && s < storage.size(); ++i) {
    storage[s].msg = texts[i].c_str();
    list[i] = &storage[s++];
  }
  if (count > static_cast<int>(list.size())) count = static_cast<int>(list.size());
  PamConversation c{"user", "secret"};
  pam_response* replies = nullptr;
  const int rc = pam_converse(count, list.empty() ? nullptr : list.data(), &replies, &c);
  if (rc != PAM_SUCCESS) return 0;
  for (int i = 0; i < count; ++i) {
    const char* r = replies[i].resp;
    if (r && std::strcmp(r, "user") != 0 && std::strcmp(r, "secret") != 0) std::abort();
    std::free(replies[i].resp);
  }
  std::free(replies);
  return 0;
}
