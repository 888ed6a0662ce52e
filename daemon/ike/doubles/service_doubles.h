// Test doubles of the services the IKE bindings reach: every call is recorded as a line of text.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

namespace ike_doubles {

std::vector<std::string>& calls();
void reset();
// The IKE rule id that lp_rule_ike_id answers.
void set_rule_id(uint32_t id);
void record(const std::string& line);

// One argument as the call lines show it: numbers in decimal, pointers in hex, texts quoted.
template <typename T>
std::string show(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(+value);
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    return value != nullptr ? "\"" + std::string(value) + "\"" : "null";
  } else if constexpr (std::is_pointer_v<T>) {
    char text[24];
    std::snprintf(text, sizeof(text), "0x%llx",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(value)));
    return value != nullptr ? std::string(text) : "null";
  } else {
    return "&\"" + std::string(value) + "\"";  // a text passed by reference
  }
}

// "name(argument, argument...)" of a call.
template <typename Tuple>
std::string line(const char* name, const Tuple& arguments) {
  std::string out = std::string(name) + "(";
  std::apply(
      [&](const auto&... a) {
        bool first = true;
        ((out += (first ? "" : ", ") + show(a), first = false), ...);
      },
      arguments);
  return out + ")";
}

// What a pass-through service double answers, recognisably not a default value.
template <typename R>
R answer() {
  if constexpr (std::is_void_v<R>) {
    return;
  } else if constexpr (std::is_same_v<R, bool>) {
    return true;
  } else if constexpr (std::is_pointer_v<R>) {
    return reinterpret_cast<R>(static_cast<std::uintptr_t>(0xA5A0));
  } else {
    return static_cast<R>(0x5A);
  }
}

// Whether EM_AllocateData and EM_FreeData hand out and free real blocks (off: a recognisable answer, nothing freed).
bool& real_data_blocks();

// The answer of a pass-through service, with real data blocks when asked for.
template <typename R, typename Tuple>
R answer_of(const char* name, const Tuple& arguments) {
  if constexpr (std::tuple_size_v<Tuple> == 1) {
    using First = std::decay_t<std::tuple_element_t<0, Tuple>>;
    if constexpr (std::is_same_v<R, void*> && std::is_same_v<First, uint32_t>) {
      if (real_data_blocks() && std::strcmp(name, "EM_AllocateData") == 0)
        return std::malloc(std::get<0>(arguments) != 0 ? std::get<0>(arguments) : 1);
    } else if constexpr (std::is_void_v<R> && std::is_same_v<First, void*>) {
      if (real_data_blocks() && std::strcmp(name, "EM_FreeData") == 0) std::free(std::get<0>(arguments));
    }
  }
  return answer<R>();
}

}  // namespace ike_doubles
