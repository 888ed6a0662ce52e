#pragma once
// The set-up that tests and benchmarks over the packet engine share: a private folder under /tmp whose dev/SIEVEDRV
// the engine's double serves, and the daemon's channel opened on it with the caller's callback bindings. stop() (or
// the destructor) closes the channel, clears the bindings, ends the double and removes the folder, in that order.
#include <engine_double.h>

#include <kernel_link/kcall_callbacks.h>

#include <memory>
#include <string>

namespace kernel_link_test {

struct EngineFixtureOptions {
  bool filter_reports = false;  // EngineDouble::set_filter_reports
  bool recording = true;        // EngineDouble::set_recording
};

class EngineFixture {
public:
  // prefix: the start of the folder's name under /tmp.
  explicit EngineFixture(std::string prefix);
  ~EngineFixture();
  EngineFixture(const EngineFixture&) = delete;
  EngineFixture& operator=(const EngineFixture&) = delete;

  // False with error() saying which step failed; stop() undoes whatever was done.
  bool start(const kernel_link::KcallBindings& bindings, const EngineFixtureOptions& options = {});
  void stop();

  EngineDouble& engine() { return *engine_; }
  EngineDouble* operator->() { return engine_.get(); }
  const std::string& dir() const { return dir_; }
  std::string device() const { return dir_ + "/dev/SIEVEDRV"; }
  const std::string& error() const { return error_; }

private:
  std::string prefix_;
  std::string dir_;
  std::string error_;
  std::unique_ptr<EngineDouble> engine_;
  bool channel_ = false;
};

}  // namespace kernel_link_test
