// State shared by the dirmap sources: the record built at load and the current product names.
#pragma once

#include <string>

namespace dirmap {

// Built once when the library loads; read-only afterwards.
struct LoadRecord {
  std::string install;  // folder of the executable, with its '/'
  std::string lib;      // its sibling "lib/"
  std::string etc;
  std::string var;
  std::string help;
  std::string log;
  std::string tmp;  // the private runtime folder
  std::string regKey;
  std::string userName;
  std::string userBase;  // per-user base folder, as found (no separator added)
  std::string specs;
};

const LoadRecord& loadRecord();

// The path of the vendor (named vendor) (and, when last is given, the product-or-last) folder under start:
// start + '/' (when missing) + vendor + '/' [+ last + '/']. With create, every level from start on is
// prepared by prepare(level); the result is empty when one of them fails.
std::string vendorPath(const std::string& start, const std::string& vendor, const char* last, bool create,
                       bool (*prepare)(const char*));

}  // namespace dirmap
