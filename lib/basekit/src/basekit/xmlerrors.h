// Exceptions of the XML reader: syntax and read errors, and failures of the "Hash" check.
#pragma once

#include <stdexcept>

class XMLParserError : public std::logic_error {
public:
  using std::logic_error::logic_error;
};

// The "Hash" attribute is an unkeyed MD5: it catches accidental edits, never deliberate ones.
class XMLHashError : public std::logic_error {
public:
  using std::logic_error::logic_error;
};
