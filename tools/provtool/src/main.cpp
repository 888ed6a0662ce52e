// provtool: the administrator's console tool for the crypto plug-in database. It lists, prints, enables,
// disables, installs and removes plug-ins through the daemon's crypto plug-in listener (bridge module 7), or, when
// the daemon cannot be reached, through the configuration library in its own process.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <bridge/ids.h>
#include <ipclink/client.h>
#include <ipclink/tuning.h>
#include <progcli/progcli.h>
#include <provset/provset.h>
#include <wire/bytes.h>
#include <zp/zp_record.h>

#include "console.h"

using provtool::cli_printf;
using provtool::convert_argv_to_utf8;

namespace {

// ---- Options ----

constexpr uint32_t kMayBeAbsent = 0x1, kNoArgument = 0x2, kArgumentMayBeAbsent = 0x4;

struct Option {
  Option(const char* n, uint32_t f) : name(n), flags(f) {}
  const char* name;
  uint32_t flags;
  bool present = false;
  std::string value;
};

bool same(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

// Matches the arguments after the program name against one table, both in order.
bool match(std::vector<Option>& table, const std::vector<const char*>& args) {
  size_t i = 0;
  for (size_t e = 0; e < table.size(); ++e) {
    Option& o = table[e];
    o.present = false;
    o.value.clear();
    if (i < args.size() && same(args[i], o.name)) {
      o.present = true;
      if (o.flags & kNoArgument) {
        i += 1;
      } else if (o.flags & kArgumentMayBeAbsent) {
        // The next argument is the value unless it names one of the following entries (up to and including the
        // first that may not be absent).
        bool is_name = false;
        if (i + 1 < args.size()) {
          for (size_t f = e + 1; f < table.size(); ++f) {
            if (same(args[i + 1], table[f].name)) {
              is_name = true;
              break;
            }
            if (!(table[f].flags & kMayBeAbsent)) break;
          }
        }
        if (i + 1 < args.size() && !is_name) {
          o.value = args[i + 1];
          i += 2;
        } else {
          i += 1;
        }
      } else {
        if (i + 1 >= args.size()) return false;
        o.value = args[i + 1];
        i += 2;
      }
    } else if (!(o.flags & kMayBeAbsent)) {
      return false;
    }
  }
  return true;
}

void usage(std::FILE* out, const char* program) {
  std::fprintf(out, "\nusage: %s [action <argument>] [options]\n", program);
  std::fprintf(out, "\nsupported actions:\n");
  std::fprintf(out, "  -h        Help\n");
  std::fprintf(out, "  -l        List (default)\n");
  std::fprintf(out, "  -p [plugin name] [-a [alg name]]      Print plugin info\n");
  std::fprintf(out, "  -e [plugin name] [-a [alg name]]      Enable plugin or some algs if -a option specified\n");
  std::fprintf(out, "  -d [plugin name] [-a [alg name]]      Disable plugin or some algs if -a option specified\n");
  std::fprintf(
      out, "  -r [plugin name] [-x <backup name>] [-loglevel ERROR|NOTE|WARNING|DEBUG|DISABLE]    Remove plugins\n");
  std::fprintf(
      out,
      "  -i <full path to cfg file> [-b <bin file>] [-loglevel ERROR|NOTE|WARNING|DEBUG|DISABLE]    Install new "
      "plugin\n");
  std::fprintf(out, "  If using direct access log messages will be output in stderr\n");
  std::fprintf(out, "\n");
}

// The usage goes to standard output with status 0, for a help request and for arguments that match no action alike.
const progcli::Program kProgram{"provtool", usage, 0};

std::string flags_text(uint32_t flags) {
  std::string s;
  if (flags & 0x1)
    s = "kernel";
  else if (flags & 0x2)
    s = "user";
  s += (flags & 0x4) ? ",enable" : ",disable";
  if (!(flags & 0x100)) s += ",not available";
  if (flags & 0x40) s += ",not running";
  if (flags & 0x8) s += ",multicore";
  if (flags & 0x200) s += ",rng not initialized";
  return s;
}

// ---- Log of the direct mode ----

int32_t g_log_level = 0;

void log_sink(const char* prefix, int32_t, int32_t level, const char* text) {
  if (level > g_log_level) return;
  char when[64];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (localtime_r(&now, &tm) == nullptr || std::strftime(when, sizeof when, "%Y.%m.%d %H:%M:%S", &tm) == 0)
    std::strcpy(when, "Bad time");
  std::fprintf(stderr, "%s %1d %s%s\n", when, level, prefix ? prefix : "", text ? text : "");
}

int32_t log_level(const std::string& text) {
  if (text.empty() || same(text.c_str(), "error")) return 0;
  if (same(text.c_str(), "note")) return 1;
  if (same(text.c_str(), "warning")) return 2;
  if (same(text.c_str(), "debug")) return 4;
  if (same(text.c_str(), "disable") || same(text.c_str(), "disabled") || same(text.c_str(), "quiet")) return -1;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (errno == 0 && end && *end == '\0' && v >= 0 && v <= 0x7FFFFFFF && !text.empty()) return int32_t(v);
  std::printf("\nBad log level name. Avaliable values: ERROR | NOTE | WARNING | DEBUG | DISABLE\n");
  return 0;
}

// ---- The manager: the daemon through the bridge, else the configuration library in this process ----

struct StreamError {};

class Manager {
public:
  // Opens the bridge, else the direct mode; false (with the status) when neither can be had.
  bool open(int32_t level) {
    // A local daemon takes the connection at once; one that has not within a second is taken as absent.
    bridge::tuning::setConnectWaitMs(1000);
    functions_ = Bridge_GetFunctions();
    if (functions_ != nullptr) session_ = functions_->openSession("ZP manager");
    if (session_ != nullptr) {
      bridge_ = true;
      opened_ = true;
      return true;
    }
    std::fprintf(stderr, "Using direct access\n");
    g_log_level = level;
    ZP_Conf_InitLog(&log_sink);
    ZP_SetLogLevel(level);
    const int32_t r = ZP_Conf_Init(3, 0, nullptr, 0);
    if (r != ZP_OK) {
      ZP_Conf_Finit();
      last_ = uint32_t(r);
      std::fprintf(stderr, "zp_conf init error: %s. code = %d\n", status_text(), r);
      return false;
    }
    opened_ = true;
    return true;
  }

  void close() {
    if (!opened_) return;
    if (bridge_)
      functions_->closeSession(session_);
    else
      ZP_Conf_Finit();
    session_ = nullptr;
    opened_ = false;
  }

  uint32_t last() const { return last_; }
  // False when the daemon did not answer the last operation (its status then stays 1).
  bool answered() const { return answered_; }

  const char* status_text() {
    if (!opened_) return "Can't send command to tunneld";
    return ZP_Conf_StatusToStr(int32_t(last_), text_, sizeof text_);
  }

  bool enable_alg(const std::string& name, ZPAlgRecord& templ, bool enable) {
    start();
    if (!bridge_)
      return finish(enable ? ZP_Conf_EnableAlg(name.c_str(), &templ) : ZP_Conf_DisableAlg(name.c_str(), &templ));
    std::string payload = u32(uint32_t(name.size())) + name;
    payload.append(reinterpret_cast<const char*>(&templ), sizeof templ);
    std::string reply;
    if (!send(enable ? 0 : 1, payload, reply) || reply.size() != 4 + sizeof templ) return false;
    std::memcpy(&templ, reply.data() + 4, sizeof templ);
    return finish(int32_t(wire::load_le32(reinterpret_cast<const uint8_t*>(reply.data()))));
  }

  bool enable_plugin(const std::string& name, bool enable) {
    start();
    if (!bridge_) return finish(enable ? ZP_Conf_EnablePlugin(name.c_str()) : ZP_Conf_DisablePlugin(name.c_str()));
    std::string reply;
    if (!send(enable ? 2 : 3, name, reply) || reply.size() < 4) return false;
    return finish(int32_t(wire::load_le32(reinterpret_cast<const uint8_t*>(reply.data()))));
  }

  bool plugin_info(uint32_t index, ZPPluginRecord& rec) {
    start();
    if (!bridge_) return finish(ZP_Conf_GetPluginInfo(index, &rec), true);
    std::string reply;
    if (!send(4, u32(index), reply)) return false;
    if (reply.size() < 4) throw StreamError{};
    const int32_t status = int32_t(wire::load_le32(reinterpret_cast<const uint8_t*>(reply.data())));
    if (status == ZP_OK) {
      if (reply.size() < 4 + sizeof rec) throw StreamError{};
      std::memcpy(&rec, reply.data() + 4, sizeof rec);
    }
    return finish(status, true);
  }

  bool alg_info(uint32_t plugin, uint32_t alg, ZPAlgEntry& entry) {
    start();
    if (!bridge_) return finish(ZP_Conf_GetAlgInfo(plugin, alg, &entry), true);
    std::string reply;
    if (!send(5, u32(plugin) + u32(alg), reply)) return false;
    if (reply.size() < 4) throw StreamError{};
    const int32_t status = int32_t(wire::load_le32(reinterpret_cast<const uint8_t*>(reply.data())));
    if (status == ZP_OK) {
      if (reply.size() < 4 + sizeof entry) throw StreamError{};
      std::memcpy(&entry, reply.data() + 4, sizeof entry);
    }
    return finish(status, true);
  }

  bool install(const std::string& path, const std::string& binary, bool with_binary) {
    start();
    if (!bridge_) return finish(ZP_Conf_InstallPlugin(path.c_str(), with_binary ? binary.c_str() : nullptr, nullptr));
    const std::string b = with_binary ? binary : std::string();
    std::string reply;
    if (!send(6, u32(uint32_t(path.size())) + path + u32(uint32_t(b.size())) + b, reply) || reply.size() < 4)
      return false;
    return finish(int32_t(wire::load_le32(reinterpret_cast<const uint8_t*>(reply.data()))));
  }

  bool uninstall(const std::string& name, uint32_t& in_use) {
    start();
    in_use = 0;
    if (!bridge_) return finish(ZP_Conf_UninstallPlugin(name.c_str(), &in_use));
    std::string reply;
    if (!send(7, u32(uint32_t(name.size())) + name, reply) || reply.size() != 8) return false;
    in_use = wire::load_le32(reinterpret_cast<const uint8_t*>(reply.data()) + 4);
    return finish(int32_t(wire::load_le32(reinterpret_cast<const uint8_t*>(reply.data()))));
  }

private:
  static std::string u32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
  void start() {
    last_ = ZP_OK;
    answered_ = false;
  }
  // The end of a listing (12) keeps the status at 1 and fails; a change that finds nothing keeps its 12.
  bool finish(int32_t status, bool listing = false) {
    answered_ = true;
    last_ = listing && status == ZP_ERR_NOT_FOUND ? uint32_t(ZP_OK) : uint32_t(status);
    return status == ZP_OK;
  }
  bool send(uint32_t command, const std::string& payload, std::string& reply) {
    return functions_->sendCommand(session_, MODULE_CRYPTO_PLUGINS, command, payload.data(), uint32_t(payload.size()),
                                   &reply);
  }

  bool bridge_ = false;
  bool opened_ = false;
  bool answered_ = false;
  uint32_t last_ = ZP_ERR_CANT_INIT;
  const BridgeFunctions* functions_ = nullptr;
  BridgeSession* session_ = nullptr;
  char text_[4000] = {};
};

const char* result_word(bool ok, uint32_t status) {
  if (ok) return "ok";
  return status == 18 || status == 49 || status == 51 ? "warn" : "fail";
}

bool contains(const char* text, const std::string& pattern) {
  return pattern.empty() || std::strstr(text, pattern.c_str()) != nullptr;
}

// ---- Actions ----

int list(Manager& m) {
  ZPPluginRecord rec;
  for (uint32_t i = 0; m.plugin_info(i, rec); ++i)
    std::printf("%-32s|\t%s\n", rec.Header.Name, flags_text(rec.Header.Flags | 0x100).c_str());
  return 0;
}

int print(Manager& m, const std::string& pattern, bool with_algs, const std::string& alg_pattern) {
  ZPPluginRecord rec;
  for (uint32_t i = 0; m.plugin_info(i, rec); ++i) {
    if (!contains(rec.Header.Name, pattern)) continue;
    std::printf("-------------------------------------------------\n");
    std::printf("NamePlg      = %s\n", rec.Header.Name);
    std::printf("Version      = %u.%u\n", rec.Header.VersionMajor, rec.Header.VersionMinor);
    std::printf("CompanyName  = %s\n", rec.Header.Company);
    std::printf("Flags        = %s\n", flags_text(rec.Header.Flags | 0x100).c_str());
    std::printf("CntAlg       = %u\n", rec.Header.AlgCount);
    std::printf("CntAlgEnable = %u\n", rec.ActiveAlgs);
    std::fflush(stdout);
    cli_printf("PathPlg      = %s\n", rec.Path);
    if (!with_algs) continue;
    std::printf("Algorithms:\n");
    ZPAlgEntry entry;
    for (uint32_t a = 0; m.alg_info(i, a, entry); ++a)
      if (contains(entry.Alg.Name, alg_pattern))
        std::printf("  %-40s | %s\n", entry.Alg.Name, flags_text(entry.Alg.Flags).c_str());
  }
  return 0;
}

// Reports an operation's outcome; a change the daemon did not answer fails with -1.
int report(Manager& m, bool ok) {
  std::printf(" \t - [%s]\n", result_word(ok && m.answered(), m.last()));
  if (ok) return 0;
  if (!m.answered()) {
    std::printf("Error: send command to tunneld failed\n");
    return -1;
  }
  std::printf("Error: %s. code = %d\n", m.status_text(), int(m.last()));
  return int(m.last());
}

int enable(Manager& m, bool on, const std::string& pattern, bool with_algs, const std::string& alg_pattern) {
  int code = 0;
  auto note = [&](int r) {
    if (code == 0 && r != 0) code = r;
  };
  std::vector<std::string> names;
  ZPPluginRecord rec;
  std::vector<uint32_t> indexes;
  for (uint32_t i = 0; m.plugin_info(i, rec); ++i)
    if (contains(rec.Header.Name, pattern)) {
      names.emplace_back(rec.Header.Name);
      indexes.push_back(i);
    }
  for (size_t k = 0; k < names.size(); ++k) {
    if (!with_algs) {
      std::printf(on ? "Enable plugin %-32s" : "Disable plugin %-32s", names[k].c_str());
      note(report(m, m.enable_plugin(names[k], on)));
      continue;
    }
    std::printf("%s:\n", names[k].c_str());
    std::vector<ZPAlgEntry> entries;
    ZPAlgEntry entry;
    for (uint32_t a = 0; m.alg_info(indexes[k], a, entry); ++a)
      if (contains(entry.Alg.Name, alg_pattern)) entries.push_back(entry);
    for (ZPAlgEntry& e : entries) {
      std::printf(on ? "  enable alg %s" : "  disable alg %s", e.Alg.Name);
      ZPAlgRecord templ = e.Alg;
      note(report(m, m.enable_alg(names[k], templ, on)));
    }
  }
  return code;
}

int install(Manager& m, const std::string& path_arg, const Option& binary) {
  std::string path, bin;
  convert_argv_to_utf8(path_arg.c_str(), path);
  if (binary.present) convert_argv_to_utf8(binary.value.c_str(), bin);
  cli_printf("Install plugin %s", path.c_str());
  std::fflush(stdout);
  const bool ok = m.install(path, bin, binary.present);
  std::printf(" \t - [%s]\n", result_word(ok && m.answered(), m.last()));
  if (ok) return 0;
  if (!m.answered()) {
    std::printf("Error: send command to tunneld failed\n");
    return -1;
  }
  if (m.last() == 18) {
    std::printf("Warning: %s. code = %d\n", m.status_text(), int(m.last()));
    return 0;
  }
  std::printf("Error: %s. code = %d\n", m.status_text(), int(m.last()));
  return int(m.last());
}

// False when the backup could not be written whole.
bool write_backup(Manager& m, uint32_t index, const ZPPluginRecord& rec, const std::string& target) {
  std::string path = target;
  if (!path.empty() && (path.back() == '/' || path.back() == '\\'))
    path += std::string("plgcfg_") + rec.Header.Name + ".bak";
  if (path.size() > 4094) path.resize(4094);
  // Other writers are kept out for as long as the backup is written; the file is emptied only under the lock.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  if (::lockf(fd, F_TLOCK, 0) != 0 || ::ftruncate(fd, 0) != 0) {
    ::close(fd);
    return false;
  }
  FILE* f = fdopen(fd, "w");
  if (f == nullptr) {
    ::close(fd);
    return false;
  }
  bool ok = std::fprintf(f, "%s %u\n", rec.Header.Name, rec.Header.Flags) > 0;
  ZPAlgEntry e;
  for (uint32_t a = 0; ok && m.alg_info(index, a, e); ++a)
    ok = std::fprintf(f, "%u %u %u %u\n", e.Alg.OutputLength, e.Alg.IvLength, e.Alg.ExtraKeyLength, e.Alg.Flags) > 0;
  ok = ok && std::fflush(f) == 0 && ::fsync(fd) == 0;
  return std::fclose(f) == 0 && ok;
}

int remove(Manager& m, const std::string& pattern, const Option& backup) {
  std::vector<std::string> names;
  ZPPluginRecord rec;
  std::string target;
  if (backup.present && !backup.value.empty()) convert_argv_to_utf8(backup.value.c_str(), target);
  for (uint32_t i = 0; m.plugin_info(i, rec); ++i) {
    if (!contains(rec.Header.Name, pattern)) continue;
    names.emplace_back(rec.Header.Name);
    if (!target.empty()) {
      // The plug-in goes only once its backup is written.
      if (!write_backup(m, i, rec, target)) {
        std::printf("Error: can't write the backup of plugin %s\n", rec.Header.Name);
        return -1;
      }
      break;
    }
  }
  int code = 0;
  for (const std::string& name : names) {
    std::printf("Remove plugin %-32s", name.c_str());
    uint32_t in_use = 0;
    const bool ok = m.uninstall(name, in_use);
    std::printf(" \t - [%s]\n", result_word(ok && m.answered(), m.last()));
    if (in_use != 0)
      std::printf("Error: %u algorithms used in plugin %s. Plugin may not be removed\n", in_use, name.c_str());
    if (ok) continue;
    if (!m.answered()) {
      std::printf("Error: send command to tunneld failed\n");
      if (code == 0) code = -1;
      continue;
    }
    std::printf("Error: %s. code = %d\n", m.status_text(), int(m.last()));
    if (code == 0 && m.last() != 49 && m.last() != 51) code = int(m.last());
  }
  return code;
}

int run(int argc, char** argv) {
  std::vector<const char*> args(argv + 1, argv + argc);
  if (int status = 0; progcli::answer_standard(kProgram, argc, argv, status)) return status;
  if (args.size() == 1 && (same(args[0], "-h") || same(args[0], "--help") || same(args[0], "/?")))
    return progcli::help(kProgram, argc, argv);
  const bool listing = args.empty() || (args.size() == 1 && same(args[0], "-l"));
  std::vector<Option> print_t = {{"-p", kArgumentMayBeAbsent}, {"-a", kMayBeAbsent | kArgumentMayBeAbsent}};
  std::vector<Option> install_t = {{"-i", 0}, {"-b", kMayBeAbsent}, {"-loglevel", kMayBeAbsent}};
  std::vector<Option> remove_t = {{"-r", kArgumentMayBeAbsent}, {"-x", kMayBeAbsent}, {"-loglevel", kMayBeAbsent}};
  std::vector<Option> enable_t = {{"-e", kArgumentMayBeAbsent}, {"-a", kMayBeAbsent | kArgumentMayBeAbsent}};
  std::vector<Option> disable_t = {{"-d", kArgumentMayBeAbsent}, {"-a", kMayBeAbsent | kArgumentMayBeAbsent}};
  enum { kList, kPrint, kInstall, kRemove, kEnable, kDisable } action = kList;
  if (!listing) {
    if (match(print_t, args))
      action = kPrint;
    else if (match(install_t, args))
      action = kInstall;
    else if (match(remove_t, args))
      action = kRemove;
    else if (match(enable_t, args))
      action = kEnable;
    else if (match(disable_t, args))
      action = kDisable;
    else
      return progcli::help(kProgram, argc, argv);
  }
  int32_t level = 0;
  if (action == kInstall && install_t[2].present) level = log_level(install_t[2].value);
  if (action == kRemove && remove_t[2].present) level = log_level(remove_t[2].value);

  Manager m;
  if (!m.open(level)) return int(m.last());
  int code = 0;
  try {
    switch (action) {
      case kList:
        code = list(m);
        break;
      case kPrint:
        code = print(m, print_t[0].value, print_t[1].present, print_t[1].value);
        break;
      case kInstall:
        code = install(m, install_t[0].value, install_t[1]);
        break;
      case kRemove:
        code = remove(m, remove_t[0].value, remove_t[1]);
        break;
      case kEnable:
        code = enable(m, true, enable_t[0].value, enable_t[1].present, enable_t[1].value);
        break;
      case kDisable:
        code = enable(m, false, disable_t[0].value, disable_t[1].present, disable_t[1].value);
        break;
    }
  } catch (const StreamError&) {
    std::fflush(stdout);
    std::fprintf(stderr, "Error: CommandStreamError\n");
    code = -1;
  }
  std::fflush(stdout);
  m.close();
  return code;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
