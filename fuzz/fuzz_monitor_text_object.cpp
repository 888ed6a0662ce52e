// The monitor's reader of the dispatcher statistics text over any reply: no crash, only MonTextError, and every
// name and value it returns lies inside the reply.
#include <monitor/text_object.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

const char* g_begin = nullptr;
const char* g_end = nullptr;

void check_inside(MonTextRange range) {
  if (range.empty()) return;
  if (range.data() < g_begin || range.data() + range.size() > g_end) std::abort();
}

void walk(MonTextRange text, int depth) {
  MonTextObject::Entries entries;
  try {
    MonTextObject::parse(text, entries);
  } catch (const MonTextError&) {}
  for (const auto& [name, value] : entries) {
    check_inside(name);
    check_inside(value);
    if (name.empty()) std::abort();
    if (depth < 8 && !value.empty() && value.front() == '{') {
      try {
        MonTextObject member = MonTextObject::member(value);
        check_inside(member.text());
        if (member.get(name).size() > member.text().size()) std::abort();
        walk(member.text(), depth + 1);
      } catch (const MonTextError&) {}
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string reply(reinterpret_cast<const char*>(data), size);
  g_begin = reply.data();
  g_end = reply.data() + reply.size();
  try {
    MonTextObject whole(reply);
    check_inside(whole.text());
    check_inside(whole.get("disp"));
    walk(whole.text(), 0);
  } catch (const MonTextError&) {}
  return 0;
}
