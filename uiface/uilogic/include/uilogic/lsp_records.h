// The records of the daemon's policy listener (bridge module 5) as the front ends read and write them: an activation
// request, its policy-server part, the state of the active policy and the policy-source settings.
#pragma once

#include <uilogic/export.h>

#include <bridge/command_stream.h>

#include <cstdint>
#include <string>
#include <vector>

namespace LSPcmd {

// The kind of an activation request and of the active policy.
enum LspSourceKind : uint32_t {
  kKindDefaultDriver = 0,
  kKindSystemFile = 2,
  kKindSystemServer = 3,
  kKindUserFile = 5,
  kKindUserServer = 6,
  kKindUserGate = 7,
};

// The default driver policy's modes.
enum DdpMode : uint32_t { kDdpDropAll = 0, kDdpDropAllExceptDhcp = 1, kDdpPassAll = 2 };

// How the policy server is authenticated to.
enum AuthMethod : uint32_t { kAuthSignature = 0, kAuthPresharedKey = 1 };

// The policy-server part of a source.
struct UILOGIC_API LspSourceRecord {
  std::string servers;
  uint32_t logLevel = 3;
  uint32_t authMethod = kAuthSignature;
  uint32_t reserved = 0;  // carried unchanged
  uint32_t idType = 4;
  std::string idValue;
  std::string certSubject;
  std::string pskName;
  uint32_t timeout = 10;  // seconds

  void read(CommandStreamIn& in);
  void write(CommandStreamOut& out) const;
  bool operator==(const LspSourceRecord&) const = default;
};

// A policy activation request.
struct UILOGIC_API LSPrequest_t {
  uint32_t kind = kKindDefaultDriver;
  std::string userName;
  std::string fileName;
  LspSourceRecord source;
  uint32_t ddpMode = kDdpPassAll;

  void read(CommandStreamIn& in);
  void write(CommandStreamOut& out) const;
  bool operator==(const LSPrequest_t&) const = default;
};

// The state of the active policy. The fields after `errorText` that the front ends do not show are carried as they
// came.
struct UILOGIC_API LSPinfo_t {
  LSPrequest_t request;
  uint64_t activatedAt = 0;  // seconds since 1970
  bool fromConfigDb = false;
  bool serverConnected = false;
  bool applied = false;
  bool loading = false;
  std::string title;
  std::string hash;
  std::string errorText;  // a warning begins with "#warn: "
  std::string certText;
  uint32_t certKeyAlg = 0;
  std::string certSecond;
  std::string certThird;
  std::string serverSession;
  uint32_t certState = 0;
  std::string certDate;

  void read(CommandStreamIn& in);
  void write(CommandStreamOut& out) const;
  bool operator==(const LSPinfo_t&) const = default;
};

// One gate of a user's gate connection.
struct UILOGIC_API LspGate {
  std::string address;
  std::string certSubject;
  std::string selector;
  bool operator==(const LspGate&) const = default;
};

// The policy-source settings of the machine or of one user. `ddpMode` and `ddpLogLevel` belong to the daemon; the
// front end carries them unchanged.
struct UILOGIC_API LSPsettings_t {
  uint32_t sourceKind = 0;  // a value of ZOZIDUV::LSP_SOURCE_VARIANTS
  uint32_t ddpMode = kDdpPassAll;
  std::string fileName;
  LspSourceRecord source;
  uint32_t ddpLogLevel = 0;
  std::vector<LspGate> gates;

  // A payload too short for a field throws CommandStreamError.
  void read(CommandStreamIn& in);
  void write(CommandStreamOut& out) const;
  bool operator==(const LSPsettings_t&) const = default;
};

}  // namespace LSPcmd
