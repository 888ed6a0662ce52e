// Name tables of enumerations and flag sets (a name and a value per row, ending with a null name),
// looked up case-insensitively; and the COM initialisation guards, which have nothing to do here.
#pragma once

#include <basecore/chpair.h>

#include <string>

class ChArr;
class CharVector;

// One row of a table; every member is called on the first row and walks the rows up to the null
// name. -1 is the "not found" value of the lookups and must not be a real value.
// The name end is filled on first use (hence mutable); whether a table is prepared is decided by
// its first row alone, which is therefore written last.
struct PairTag {
  const char* name;
  int value;
  mutable const char* nameEnd = nullptr;

  void init() const;
  int translate(const ChPair& key, int defaultValue) const;
  int translate(const CharVector& key, int defaultValue) const;
  int translate(const std::string& key, int defaultValue) const;
  int translate(const char* key, int defaultValue) const;
  int translate(const ChArr& key, int defaultValue) const;
  const char* translate(int value) const;
  ChPair ptranslate(int value) const;
  // Names of the rows whose bits are set, separated by single spaces.
  void translate(int flags, std::string& out) const;
  void translate(int flags, CharVector& out) const;
};

struct StrTag {
  const char* name;
  int value;

  int translate(const char* key, int defaultValue) const;
  const char* translate(int value) const;
};

// The name is read through a pointer, so it may change at run time (a null name reads as "").
struct StrPtrTag {
  const char** name;
  int value;

  int translate(const char* key, int defaultValue) const;
  const char* translate(int value) const;
};

// Per-thread component-runtime guards: there is nothing to set up, so they are empty objects that callers may
// still create around their work.
class COMInitSingleThread {
public:
  COMInitSingleThread() noexcept;
  ~COMInitSingleThread();
  COMInitSingleThread& operator=(const COMInitSingleThread&) noexcept = default;
};

class COMInitMultiThread {
public:
  COMInitMultiThread() noexcept;
  ~COMInitMultiThread();
  COMInitMultiThread& operator=(const COMInitMultiThread&) noexcept = default;
};
