#include "engine_fixture.h"

#include <kernel_link/kcall_stubs.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace kernel_link_test {

EngineFixture::EngineFixture(std::string prefix) : prefix_(std::move(prefix)) {}

EngineFixture::~EngineFixture() { stop(); }

bool EngineFixture::start(const kernel_link::KcallBindings& bindings, const EngineFixtureOptions& options) {
  stop();
  error_.clear();
  std::string pattern = "/tmp/" + prefix_ + "XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (!mkdtemp(name.data())) {
    error_ = "mkdtemp " + pattern + ": " + std::strerror(errno);
    return false;
  }
  dir_ = name.data();
  if (mkdir((dir_ + "/dev").c_str(), 0700) != 0) {
    error_ = "mkdir " + dir_ + "/dev: " + std::strerror(errno);
    return false;
  }
  engine_ = std::make_unique<EngineDouble>(device());
  engine_->set_filter_reports(options.filter_reports);
  engine_->set_recording(options.recording);
  if (!engine_->start()) {
    error_ = "the engine double did not start on " + device();
    return false;
  }
  kernel_link::kcall_set_bindings(bindings);
  uint32_t code = 0;
  channel_ = kernel_link::kcall_init_at(device(), nullptr, &code);
  if (!channel_) {
    error_ = "the channel did not open, error " + std::to_string(code);
    return false;
  }
  return true;
}

void EngineFixture::stop() {
  if (channel_ || engine_) {
    kernel_link::kcall_fini();
    kernel_link::kcall_set_bindings({});
  }
  channel_ = false;
  engine_.reset();
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    dir_.clear();
  }
}

}  // namespace kernel_link_test
