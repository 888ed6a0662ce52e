// File streams opened by a UTF-8 file name, in text mode, with other processes free to read and write the file
// meanwhile. File names are UTF-8 on this system, so the name is used as it is; a file that cannot be opened leaves
// the stream failed.
#pragma once

#include <fstream>
#include <string>

namespace std {

class utf8_ifstream : public ifstream {
public:
  explicit utf8_ifstream(const string& utf8Name, ios_base::openmode mode = ios_base::in) : ifstream(utf8Name, mode) {}
};

class utf8_ofstream : public ofstream {
public:
  explicit utf8_ofstream(const string& utf8Name, ios_base::openmode mode = ios_base::out | ios_base::trunc)
      : ofstream(utf8Name, mode) {}
};

}  // namespace std
