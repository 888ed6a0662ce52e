// Exceptions of the XML reader: syntax and read errors, and failures of the "Hash" check.
#pragma once

#include <basekit/export.h>

#include <stdexcept>

class BASEKIT_API XMLParserError : public std::logic_error {
public:
  using std::logic_error::logic_error;
};

// The "Hash" attribute is an unkeyed MD5: it catches accidental edits, never deliberate ones.
class BASEKIT_API XMLHashError : public std::logic_error {
public:
  using std::logic_error::logic_error;
};
