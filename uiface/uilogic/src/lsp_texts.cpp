// The policy state texts. Pieces are the library's texts; the punctuation, spacing and line feeds between them and
// "Unknown" stay as they are in every language.
#include "lsp_texts.h"

#include <uilogic/texts.h>

#include <textutil/textutil.h>

#include <strings.h>

#include <algorithm>
#include <ctime>

namespace uilogic::lsp_text {

namespace {

using namespace LSPcmd;

constexpr const char kWarningPrefix[] = "#warn: ";
constexpr size_t kWarningPrefixLength = sizeof kWarningPrefix - 1;

// Certificate states the daemon reports for a policy that could not be put in force.
enum CertState : uint32_t {
  kCertMissing = 0,
  kCertNotYetValid = 2,
  kCertExpired = 3,
  kCertKeyExpired = 4,
  kCertMissingOnToken = 5,
  kCertMissingOther = 6,
  kCertChoiceCancelled = 7,
  kCertNotFound = 8,
  kCertNoIpsecUsage = 9,
  kCertMissingLast = 11,
};

bool isUserKind(uint32_t kind) { return kind == kKindUserFile || kind == kKindUserServer || kind == kKindUserGate; }
bool isFileKind(uint32_t kind) { return kind == kKindSystemFile || kind == kKindUserFile; }
bool isServerKind(uint32_t kind) { return kind == kKindSystemServer || kind == kKindUserServer; }

void appendDdpSuffix(uint32_t mode, std::string& out) {
  const char* name = nullptr;
  switch (mode) {
    case kDdpDropAll:
      name = txt::txt_Drop_All;
      break;
    case kDdpDropAllExceptDhcp:
      name = txt::txt_Drop_All_except_DHCP;
      break;
    case kDdpPassAll:
      name = txt::txt_Pass_All;
      break;
    default:
      out += "Unknown";
      return;
  }
  out.append(" (").append(name).append(")");
}

void appendTime(uint64_t seconds, bool fromConfigDb, std::string& out) {
  time_append_ctime(static_cast<time_t>(seconds), out);
  if (fromConfigDb) out.append(" ").append(txt::txt_from_Config_DB);
}

void appendUserName(const std::string& name, std::string& out) {
  if (!name.empty()) out.append(" (").append(name).append(")");
}

void appendDescription(const LSPrequest_t& request, std::string& out) {
  out.append("  ").append(txt::txt_Type).append(": ");
  if (request.kind == kKindDefaultDriver) {
    out += txt::txt_Default_Driver_Policy;
    appendDdpSuffix(request.ddpMode, out);
    return;
  }
  if (isUserKind(request.kind)) {
    out += txt::txt_User_policy;
    appendUserName(request.userName, out);
  } else {
    out += txt::txt_System_policy;
  }
  out.append("\n  ").append(txt::txt_Source).append(": ");
  if (isFileKind(request.kind))
    out.append(txt::txt_File).append(": ").append(request.fileName);
  else if (isServerKind(request.kind))
    out.append(txt::txt_Server).append(": ").append(request.source.servers);
  else
    out += txt::txt_Local_Host;
}

// The requests differ (or the policy came from the configuration database) and one of them is no file policy.
bool requiredNotInForce(const LSPinfo_t& info, const LSPrequest_t& required) {
  return (!sameRequest(info.request, required) || info.fromConfigDb) &&
         (!isFileKind(info.request.kind) || !isFileKind(required.kind));
}

}  // namespace

bool sameRequest(const LSPrequest_t& active, const LSPrequest_t& required) {
  if (active.kind != required.kind) return false;
  if (isUserKind(required.kind) && active.userName != required.userName) return false;
  if (isFileKind(required.kind) && active.fileName != required.fileName) return false;
  if (isServerKind(required.kind)) {
    if (active.source.authMethod != required.source.authMethod) return false;
    if (required.source.authMethod == kAuthPresharedKey) return active.source.pskName == required.source.pskName;
    if (!required.source.certSubject.empty()) return active.source.certSubject == required.source.certSubject;
  }
  return true;
}

bool appendDiagnosis(const LSPinfo_t& info, const LSPrequest_t& required, bool tabsToSpaces, std::string& out) {
  if (!info.loading && !info.applied) {
    if (required.source.authMethod == kAuthPresharedKey) {
      out.append(txt::txt_Preshared_key_is_missing).append(": ").append(info.request.source.pskName);
      return true;
    }
    switch (info.certState) {
      case kCertMissing:
      case kCertMissingOnToken:
      case kCertMissingOther:
      case kCertNotFound:
      case kCertMissingLast:
        out += txt::txt_Personal_certificate_is_missing;
        break;
      case kCertNotYetValid:
        out.append(txt::txt_Personal_certificate_will_be_valid_from).append(" ").append(info.certDate);
        break;
      case kCertExpired:
        out.append(txt::txt_Personal_certificate_not_valid_after).append(" ").append(info.certDate);
        break;
      case kCertKeyExpired:
        out.append(txt::txt_Private_key_of_personal_certificate_not_valid_after).append(" ").append(info.certDate);
        break;
      case kCertChoiceCancelled:
        out += txt::txt_User_does_not_select_a_local_certificate_cancel_pressed;
        break;
      case kCertNoIpsecUsage:
        out += txt::txt_Personal_certificate_does_not_contain_IKE_IPsec_Extended_Key_Usage;
        break;
      default:
        break;
    }
    return true;
  }
  if (info.errorText.empty()) return false;
  const bool warning = info.errorText.size() >= kWarningPrefixLength &&
                       strncasecmp(info.errorText.c_str(), kWarningPrefix, kWarningPrefixLength) == 0;
  std::string text = warning ? info.errorText.substr(kWarningPrefixLength) : info.errorText;
  if (tabsToSpaces) std::replace(text.begin(), text.end(), '\t', ' ');
  if (!info.applied) out += " (";
  out += text;
  if (!info.applied) out += ")";
  return !warning;
}

uint32_t appendShort(const LSPinfo_t& info, const LSPrequest_t& required, std::string& out) {
  if (info.loading) {
    out += txt::txt_Policy_loading;
    return 1;
  }
  if (info.request.kind == kKindDefaultDriver && required.kind == kKindDefaultDriver) {
    out += txt::txt_Default_Driver_Policy_is_active;
    appendDdpSuffix(info.request.ddpMode, out);
    return 2;
  }
  if (requiredNotInForce(info, required)) {
    out.append(txt::txt_Error_loading_policy_failed).append(": ");
    appendDiagnosis(info, required, true, out);
    return 3;
  }
  if (isUserKind(info.request.kind)) {
    out += txt::txt_User_policy;
    appendUserName(info.request.userName, out);
    out += ":";
  } else {
    out += txt::txt_System_policy;
  }
  out.append(" '").append(info.title).append("' ").append(txt::txt_activated_at).append(" ");
  appendTime(info.activatedAt, info.fromConfigDb, out);
  if (info.errorText.empty()) return 2;
  out.append("\n").append(txt::txt_Diagnosis).append(": ");
  appendDiagnosis(info, required, true, out);
  return 3;
}

uint32_t appendDetailed(const LSPinfo_t& info, const LSPrequest_t& required, std::string& out, std::string& diagnosis) {
  bool wroteRequired = true;
  if (info.loading)
    out.append(txt::txt_Loading_new_policy).append(":\n");
  else if (requiredNotInForce(info, required))
    out.append(txt::txt_Error_Could_not_load_policy).append("\n").append(txt::txt_Required_policy).append(":\n");
  else
    wroteRequired = false;
  if (wroteRequired) {
    appendDescription(required, out);
    out += "\n";
  }
  out.append(txt::txt_Current_Policy).append(":\n");
  appendDescription(info.request, out);
  if (info.request.kind != kKindDefaultDriver)
    out.append("\n  ").append(txt::txt_Title).append(": ").append(info.title);
  out.append("\n  ").append(txt::txt_Activated).append(": ");
  appendTime(info.activatedAt, info.fromConfigDb, out);
  const bool error = appendDiagnosis(info, required, false, diagnosis);
  if (info.loading) return 1;
  return error ? 3 : 2;
}

}  // namespace uilogic::lsp_text
