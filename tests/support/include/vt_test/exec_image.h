// What a forked child needs to start a program (arguments and environment), made before the fork: a copy of a
// process with threads may not allocate, as another thread may have held the allocator's lock when it was copied.
#pragma once

#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace vt_test {

class ExecImage {
public:
  // `program` is run with `args` (the first being its name as it sees it) in this process's environment with
  // `changes` applied: a value sets a variable, nullopt removes it.
  ExecImage(std::string program, std::vector<std::string> args,
            const std::map<std::string, std::optional<std::string>>& changes = {})
      : program_(std::move(program)), args_(std::move(args)) {
    std::map<std::string, std::string> merged;
    for (char** v = environ; *v != nullptr; ++v) {
      const std::string entry(*v);
      const size_t eq = entry.find('=');
      if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : changes) {
      if (value)
        merged[name] = *value;
      else
        merged.erase(name);
    }
    for (const auto& [name, value] : merged) entries_.push_back(name + "=" + value);
    for (auto& a : args_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    for (auto& e : entries_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
  }

  // In the child only: becomes the program (searched on PATH when its name has no slash) or ends with 127.
  [[noreturn]] void exec() const noexcept {
    execvpe(program_.c_str(), const_cast<char* const*>(argv_.data()), const_cast<char* const*>(envp_.data()));
    _exit(127);
  }

private:
  std::string program_;
  std::vector<std::string> args_;
  std::vector<std::string> entries_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

}  // namespace vt_test
