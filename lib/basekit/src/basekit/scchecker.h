// SCChecker: the marker file of a program run. A clean end deletes it, a run that dies leaves it
// behind, so the next lock tells whether the previous run closed cleanly. While held, the file's
// first byte is locked, which keeps a second run (any process, or another object) from taking it.
// The marker lives in the private runtime folder (dirmap's systemTmpDir).
#pragma once

#include <string>

class SCChecker {
public:
  SCChecker();
  // A copy carries the path and the flag but never the held marker: only the original releases it.
  SCChecker(const SCChecker& other);
  SCChecker& operator=(const SCChecker& other);
  ~SCChecker();

  // name: a plain file name (no '/'). True when the marker is now held by this object.
  bool lock(const char* name);
  // Releases a held marker and deletes its file; does nothing when none is held.
  void unlock();
  // True when the marker file did not exist at the last lock (the previous run closed cleanly).
  bool closedOK() const;

private:
  int fd_;
  std::string path_;
  bool closedOK_;
};
