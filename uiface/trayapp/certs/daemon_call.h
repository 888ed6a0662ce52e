// A certificate controller call whose reply turns out shorter than its form counts as a failed call: the window and
// its dialogs stay open with their failure message instead of ending on the stream's exception.
#pragma once

#include <bridge/command_stream.h>

#include <cstring>

namespace certs {

template <class R, class F>
R daemonCall(R failure, F call) {
  try {
    return call();
  } catch (const char* error) {
    // The stream throws its one constant text (compared by content: each library has its own copy of the
    // constant); anything else is not a short reply.
    if (!error || std::strcmp(error, CommandStreamError) != 0) throw;
    return failure;
  }
}

}  // namespace certs
