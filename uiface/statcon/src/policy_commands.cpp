// -p and -pp: which security policy the daemon runs, as a description or field by field.
#include "statcon.h"

#include <monitor/mon_lang.h>

#include <derkit/pki_alg.h>
#include <textutil/console_text.h>
#include <textutil/textutil.h>
#include <uilogic/console.h>
#include <uilogic/lsp_controller.h>

#include <unistd.h>

#include <ctime>
#include <string>

namespace {

const char* flag(bool on) { return on ? "true" : "false"; }

// One line of the field dump: the label and the daemon's text, made safe for the terminal. On a terminal a value
// stays on its line (a line break in a server's title or a name shows as text), except the error texts, which may
// have several lines.
void field(const char* label, const std::string& value, bool terminal, bool lines = false) {
  const std::string shown = terminal && !lines ? console_printable(value, false) : statcon_printable(value, terminal);
  cli_printf("\t%s: %s\n", label, shown.c_str());
}

std::string timeText(uint64_t seconds) {
  std::string text;
  time_append_ctime(static_cast<time_t>(seconds), text);
  return text;
}

}  // namespace

const char* statcon_policy_kind_name(uint32_t kind) {
  switch (kind) {
    case LSPcmd::kKindDefaultDriver:
      return "DDP";
    case LSPcmd::kKindSystemFile:
      return "System File";
    case LSPcmd::kKindSystemServer:
      return "System PMP";
    case LSPcmd::kKindUserFile:
      return "User File";
    case LSPcmd::kKindUserServer:
      return "User PMP";
    case LSPcmd::kKindUserGate:
      return "IPsec gate";
    default:
      return "unknown";
  }
}

void statcon_policy_info() {
  LSPcmd::LSPinfo_t info;
  LSPcmd::LSPrequest_t request;
  std::string text;
  LSPController controller;
  if (!controller.cmdGetPolicyInfo(info, request, &text, nullptr, true)) {
    cli_printf("\n%s\n", mon_lang_str("Bridge error", "Ошибка транспорта"));
    return;
  }
  const bool terminal = isatty(STDOUT_FILENO) != 0;
  cli_printf("%s", statcon_printable(text, terminal).c_str());
  if (!info.errorText.empty())
    cli_printf("\n%s\n  %s", mon_lang_str("Diagnostic:", "Диагностика:"),
               statcon_printable(info.errorText, terminal).c_str());
  cli_printf("\n");
}

void statcon_policy_details() {
  LSPcmd::LSPinfo_t info;
  LSPcmd::LSPrequest_t request;
  std::string text;
  LSPController controller;
  if (!controller.cmdGetPolicyInfo(info, request, &text, nullptr, false)) {
    cli_printf("PolicyInfo Error: no answer\n");
    return;
  }
  const bool t = isatty(STDOUT_FILENO) != 0;
  cli_printf("LSP request:\n");
  cli_printf("\ttype: %s\n", statcon_policy_kind_name(request.kind));
  field("user", request.userName, t);
  field("file path", request.fileName, t);
  field("pmp servers", request.source.servers, t);
  field("cert subject", request.source.certSubject, t);
  cli_printf("\tlog level: %s\n", log_level_name(request.source.logLevel, "unknown"));
  cli_printf("\n");
  cli_printf("LSP active:\n");
  cli_printf("\ttype: %s\n", statcon_policy_kind_name(info.request.kind));
  field("user", info.request.userName, t);
  field("file path", info.request.fileName, t);
  field("pmp servers", info.request.source.servers, t);
  field("pmp cert subject", info.certText, t);
  field("pmp cert issuer", info.certSecond, t);
  field("pmp cert serial", info.certThird, t);
  cli_printf("\tpmp cert key alg: %s\n", PKI_ALG_TO_STR(info.certKeyAlg, "unknown"));
  cli_printf("\tpmp log level: %s\n", log_level_name(info.request.source.logLevel, "unknown"));
  field("title", info.title, t);
  field("hash", info.hash, t);
  cli_printf("\ttime: %s\n", timeText(info.activatedAt).c_str());
  cli_printf("\tin progress: %s\n", flag(info.loading));
  cli_printf("\tfrom DB: %s\n", flag(info.fromConfigDb));
  // The third flag of the record: the credential of the policy-server connection is present.
  if (info.applied)
    cli_printf("\tcert present: true");
  else if (request.source.authMethod == LSPcmd::kAuthSignature)
    cli_printf("\tcert present: false, status: %u", info.certState);
  else
    cli_printf("\tcert present: false");
  cli_printf("\n");
  cli_printf("\tconnected to PXN: %s\n", flag(info.serverConnected));
  field("last error", info.errorText, t, true);
  field("diagnostic", text, t, true);
  cli_printf("\n");
}
