// Shared test helpers: the private variable-data folder, files, and a report sink that records every call.
#pragma once

#include <optstore/params.h>

#include <mutex>
#include <string>
#include <vector>

namespace optstore_test {

// The variable-data folder of this test process (under its private VELTRAN_ROOT, <vt_test/private_root.h>).
std::string varDir();

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);

// Each call as one line: the operation's name and its arguments, separated by '|'.
class RecordingSink : public ZOZIDUV::Server::LoadLog {
public:
  void unknownParameter(const char* key, const char* section) override { add("unknownParameter", key, section); }
  void badParameterSyntax(const char* key, const char* section) override { add("badParameterSyntax", key, section); }
  void parametersMissing(uint32_t missing, uint32_t total, const char* section) override {
    add("parametersMissing", std::to_string(missing), std::to_string(total) + "|" + section);
  }
  void unknownSection(const char* found, const char* expected) override { add("unknownSection", found, expected); }
  void fileLoadFailed(const char*) override { add("fileLoadFailed", "", ""); }
  void valueRejected(const char* key, const char* value) override { add("valueRejected", key, value); }
  void restOfLineIgnored(const char* key, const char* rest) override { add("restOfLineIgnored", key, rest); }
  void valueChanged(const char* key, const char* oldValue, const char* newValue) override {
    add("valueChanged", key, std::string(oldValue) + "|" + newValue);
  }

  std::vector<std::string> take() {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<std::string> out;
    out.swap(calls_);
    return out;
  }

private:
  void add(const std::string& op, const std::string& a, const std::string& b) {
    std::lock_guard<std::mutex> g(lock_);
    calls_.push_back(op + "|" + a + "|" + b);
  }
  std::mutex lock_;
  std::vector<std::string> calls_;
};

}  // namespace optstore_test
