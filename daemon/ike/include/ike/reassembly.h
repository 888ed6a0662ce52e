// The collection of a fragmented message that an exchange keeps while its fragments arrive; the protocol version
// that fragments messages derives its own, the exchange only owns it.
#pragma once

class IkeReassembly {
public:
  virtual ~IkeReassembly() = default;
};
