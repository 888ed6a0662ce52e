// tunneld --write-default-settings: creates the settings file, or completes an existing one without losing what
// its administrator wrote there.
#include "default_settings.h"

#include "shell.h"

#include <optstore/groups.h>
#include <optstore/listener.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// What a load of the existing file found. Anything but missing parameters would be lost or changed by a rewrite
// (the store drops what it does not know and puts defaults in place of what it rejects). Values are not repeated:
// the file holds secrets.
class SettingsCheck final : public ZOZIDUV::Server::LoadLog {
public:
  void unknownParameter(const char* key, const char* section) override {
    problem(std::string("unknown parameter '") + safe(key) + "' in section '" + safe(section) + "'");
  }
  void badParameterSyntax(const char* key, const char* section) override {
    problem(std::string("bad syntax of parameter '") + safe(key) + "' in section '" + safe(section) + "'");
  }
  void parametersMissing(uint32_t count, uint32_t, const char*) override { missing += count; }
  void unknownSection(const char* found, const char* expected) override {
    problem(std::string("unknown section '") + safe(found) + "' where '" + safe(expected) + "' was expected");
  }
  void fileLoadFailed(const char*) override { problem("the file cannot be read as a whole"); }
  void valueRejected(const char* key, const char*) override {
    problem(std::string("parameter '") + safe(key) + "' has a value it cannot take");
  }
  void restOfLineIgnored(const char* key, const char*) override {
    problem(std::string("text after the value of parameter '") + safe(key) + "'");
  }

  std::vector<std::string> problems;
  uint32_t missing = 0;

private:
  static const char* safe(const char* text) { return text ? text : ""; }
  void problem(std::string text) { problems.push_back(std::move(text)); }
};

// The store keeps its report sink after the load.
SettingsCheck g_check;

}  // namespace

int write_default_settings() {
  if (!daemon_make_folders()) return 1;
  const std::string& path = ZOZIDUV::Server::settingsFilePath();
  std::string text;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      std::fprintf(stderr, "Cannot read %s: %s\n", path.c_str(), std::strerror(errno));
      return 1;
    }
    if (!ZOZIDUV::server.save(&text)) {
      std::fprintf(stderr, "Cannot write the default settings: %s\n", text.c_str());
      return 1;
    }
    std::printf("Wrote the default settings to %s\n", path.c_str());
    return 0;
  }
  ZOZIDUV::server.load(&g_check);
  if (!g_check.problems.empty()) {
    std::fprintf(stderr, "%s was left unchanged: the settings service would not keep all of it:\n", path.c_str());
    for (const std::string& problem : g_check.problems) std::fprintf(stderr, "  %s\n", problem.c_str());
    std::fprintf(stderr, "Correct these lines, or move the file away for the defaults, and run this again.\n");
    return 1;
  }
  if (g_check.missing == 0) {
    std::printf("%s holds every setting already; left unchanged\n", path.c_str());
    return 0;
  }
  if (!ZOZIDUV::server.save(&text, true)) {
    std::fprintf(stderr, "Cannot complete the settings: %s\n", text.c_str());
    return 1;
  }
  std::printf("Added %u missing setting%s with the default values to %s; the values it held are kept\n",
              g_check.missing, g_check.missing == 1 ? "" : "s", path.c_str());
  return 0;
}
