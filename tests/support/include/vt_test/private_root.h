#pragma once
// Every test program that includes this header runs under a private VELTRAN_ROOT in /tmp, removed when the program
// ends. The folders are fixed when the paths library loads, so a process started without one creates it and starts
// itself again with it set. The root is traversable by every user and holds "var/lib/veltran" and "var/log/veltran".
#include <string>

namespace vt_test {

// The private root of this process, without a trailing '/'.
std::string privateRoot();

namespace detail {
bool enterPrivateRoot();
[[maybe_unused]] static const bool kInPrivateRoot = enterPrivateRoot();
}  // namespace detail

}  // namespace vt_test
