// Activation requests: defaults, the machine's request from the settings, validation, logging and comparison;
// the authentication section of the policy-server rule; policy-server connection messages.
#include <policy/lsp_load_control.h>
#include <policy/lsp_request.h>

#include "lsp_log.h"

#include <bridge/command_stream.h>
#include <derkit/oid_map.h>
#include <derkit/printable_dn.h>
#include <lp_cfg/model.h>
#include <lpcfg/idref.h>
#include <optstore/listener.h>
#include <textutil/textutil.h>

namespace {

const char* levelName(uint32_t level) { return log_level_name(level, "UNKNOWN"); }

void logRejected(uint16_t id, const LspInitiator& initiator) {
  LspLogMessage m(id);
  log_append_joined(m, initiator.session, initiator.reason);
}

std::string bridgeForm(const LspSourceRecord& r) {
  std::string out;
  CommandStreamOut stream(out);
  r.write(stream);
  return out;
}

// The four bytes of a strict dotted IPv4 text in network order; zeros when it is malformed.
std::string ip4Bytes(const std::string& text) {
  uint32_t a = 0;
  if (text.find('\0') == std::string::npos) a = ip4_from_str(text.c_str());
  const char b[4] = {static_cast<char>(a >> 24), static_cast<char>(a >> 16), static_cast<char>(a >> 8),
                     static_cast<char>(a)};
  return std::string(b, 4);
}

}  // namespace

void log_append_joined(TLogMessage& message, const char* text, const char* ctext) {
  std::string joined;
  if (text) joined = text;
  if (text && ctext) joined += " - ";
  if (ctext) joined += ctext;
  message.text(joined);
}

// ---- Bridge forms ---------------------------------------------------------------------------------------

void LspSourceRecord::write(CommandStreamOut& out) const {
  out.writeString(servers);
  out.writeU32(log_level);
  out.writeU32(auth);
  out.writeU32(reserved);
  out.writeU32(id_type);
  out.writeString(id_data);
  out.writeString(cert_subject);
  out.writeString(psk_name);
  out.writeU32(timeout);
}

void LSPrequest_t::write(CommandStreamOut& out) const {
  out.writeU32(kind);
  out.writeString(user_id);
  out.writeString(file);
  source.write(out);
  out.writeU32(ddp_kind);
}

void LSPinfo_t::write(CommandStreamOut& out) const {
  request.write(out);
  out.writeU64(activated_at);
  out.writeU8(from_configdb);
  out.writeU8(pmp_connected);
  out.writeU8(credential_ready);
  out.writeU8(loading);
  out.writeString(title);
  out.writeString(hash);
  out.writeString(result);
  out.writeString(cert.text);
  out.writeU32(cert.key_alg);
  out.writeString(cert.second);
  out.writeString(cert.third);
  out.writeString(pmp_session);
  out.writeU32(cert_status);
  out.writeString(cert_status_detail);
}

bool lsp_source_record_equal(const LspSourceRecord& a, const LspSourceRecord& b) {
  return bridgeForm(a) == bridgeForm(b);
}

// ---- Requests -------------------------------------------------------------------------------------------

void lsp_request_params_init(LSPrequest_t& request) { request = LSPrequest_t{}; }

bool lsp_request_from_settings(LSPrequest_t& request, const LspInitiator& initiator, LspDriverPolicy& driver) {
  auto& policy = ZOZIDUV::server.POLICY;
  switch (static_cast<uint32_t>(policy.SYSTEM_LSP_SOURCE.get())) {
    case SOURCE_DDP: {
      request.kind = LSP_KIND_DDP;
      uint32_t mode = 0;
      if (driver.kcall_ldef_get(&mode)) request.ddp_kind = mode;
      break;
    }
    case SOURCE_FILE:
      request.kind = LSP_KIND_SYSTEM_FILE;
      request.file = policy.SYSTEM_LSP_FROM_FILE.get();
      break;
    case SOURCE_PMP: {
      request.kind = LSP_KIND_SYSTEM_PMP;
      LspSourceRecord& s = request.source;
      s.servers = policy.PMP_SERVERS.get();
      s.log_level = static_cast<uint32_t>(policy.PMP_LOGLEVEL.get());
      s.auth = static_cast<uint32_t>(policy.PMP_AUTH.get());
      s.id_type = static_cast<uint32_t>(policy.PMP_IDTYPE.get());
      s.id_data = policy.PMP_IDDATA.get();
      if (s.auth == PMPAUTH_SIG) s.cert_subject = policy.LOCAL_CERT_SUBJECT.get();
      if (s.auth == PMPAUTH_PSK) s.psk_name = policy.PSK_NAME.get();
      s.timeout = policy.PMP_TIMEOUT.get();
      break;
    }
    default:
      request.kind = LSP_KIND_INVALID;
      break;
  }
  return lsp_request_validate(request, initiator);
}

bool lsp_request_normalize_cert(LSPrequest_t& request) {
  std::string& subject = request.source.cert_subject;
  if (subject.empty()) return true;
  std::string normal;
  if (printable_dn_normalize_r(subject, normal, nullptr, OID_MAP_HANDLE_DEFAULT_FILE)) {
    subject = normal;
  } else {
    LspLogMessage m(622);
    m.text(subject);
  }
  return true;
}

bool lsp_request_validate(LSPrequest_t& request, const LspInitiator& initiator) {
  LspSourceRecord& s = request.source;
  switch (request.kind) {
    case LSP_KIND_DDP:
    case LSP_KIND_USER_GATE:
      return true;
    case LSP_KIND_SYSTEM_FILE:
    case LSP_KIND_USER_FILE:
      if (!request.file.empty()) return true;
      logRejected(547, initiator);
      return false;
    case LSP_KIND_USER_PMP:
    case LSP_KIND_SYSTEM_PMP:
      if (request.kind == LSP_KIND_USER_PMP && s.auth == PMPAUTH_PSK) {
        logRejected(553, initiator);
        return false;
      }
      if (s.timeout == 0) s.timeout = 10;
      if (s.servers.empty()) {
        logRejected(548, initiator);
        return false;
      }
      if (s.auth == PMPAUTH_SIG) {
        lsp_request_normalize_cert(request);
        // A user's policy may take any local certificate.
        if (request.kind == LSP_KIND_SYSTEM_PMP && s.cert_subject.empty()) {
          logRejected(550, initiator);
          return false;
        }
      } else if (s.auth == PMPAUTH_PSK && s.psk_name.empty()) {
        logRejected(549, initiator);
        return false;
      }
      return true;
    default: {
      LspLogMessage m(552);
      m.i32(static_cast<int32_t>(request.kind));
      log_append_joined(m, initiator.session, initiator.reason);
      return false;
    }
  }
}

bool lsp_request_same_cert(const LSPrequest_t& a, const LSPrequest_t& b) {
  auto isPmp = [](uint32_t kind) { return kind == LSP_KIND_SYSTEM_PMP || kind == LSP_KIND_USER_PMP; };
  return isPmp(a.kind) && isPmp(b.kind) && a.source.auth == PMPAUTH_SIG && b.source.auth == PMPAUTH_SIG &&
         a.source.cert_subject == b.source.cert_subject;
}

const char* lsp_id_type_name(uint32_t idType) {
  static const char* const kNames[] = {"Key ID", "IP", "DNS", "Email", "DN", "Key ID (hex)"};
  return idType < 6 ? kNames[idType] : "UNKNOWN";
}

void lsp_request_log(const LSPrequest_t& request, const LspInitiator& initiator) {
  const LspSourceRecord& s = request.source;
  switch (request.kind) {
    case LSP_KIND_DDP: {
      LspLogMessage m(537);
      m.text(levelName(static_cast<uint32_t>(ZOZIDUV::server.POLICY.DDP_LOGLEVEL.get())));
      log_append_joined(m, initiator.session, initiator.reason);
      break;
    }
    case LSP_KIND_SYSTEM_FILE: {
      LspLogMessage m(542);
      m.text(request.file);
      log_append_joined(m, initiator.session, initiator.reason);
      break;
    }
    case LSP_KIND_SYSTEM_PMP: {
      if (s.auth == PMPAUTH_SIG) {
        LspLogMessage m(539);
        m.text(s.servers).text(s.cert_subject).text("").text(levelName(s.log_level));
        log_append_joined(m, initiator.session, initiator.reason);
      } else if (s.auth == PMPAUTH_PSK) {
        LspLogMessage m(540);
        m.text(s.servers).text(s.psk_name).text(lsp_id_type_name(s.id_type)).text(levelName(s.log_level));
        log_append_joined(m, initiator.session, initiator.reason);
      }
      break;
    }
    case LSP_KIND_USER_FILE: {
      LspLogMessage m(543);
      m.text(request.user_id).text(request.file);
      log_append_joined(m, initiator.session, initiator.reason);
      break;
    }
    case LSP_KIND_USER_PMP: {
      LspLogMessage m(541);
      m.text(request.user_id).text(s.servers);
      m.text(s.cert_subject.empty() ? std::string("any local certificate") : s.cert_subject);
      m.text("").text(levelName(s.log_level));
      log_append_joined(m, initiator.session, initiator.reason);
      break;
    }
    case LSP_KIND_USER_GATE: {
      LspLogMessage m(546);
      m.text(request.user_id);
      log_append_joined(m, initiator.session, initiator.reason);
      break;
    }
    default:
      break;
  }
}

std::string lsp_pmp_identity_text(const LspSourceRecord& source) {
  std::string out;
  if (source.id_type != PMPID_DN) {
    switch (source.id_type) {
      case PMPID_KEY_ID:
      case PMPID_KEY_ID_HEX:
        out = "KEYID";
        break;
      case PMPID_IP:
        out = "IP4";
        break;
      case PMPID_DNS:
        out = "FQDN";
        break;
      case PMPID_EMAIL:
        out = "EMAIL";
        break;
      default:
        break;
    }
    out += ',';
  }
  if (source.auth == PMPAUTH_SIG)
    out += "SIG:" + source.cert_subject;
  else if (source.auth == PMPAUTH_PSK)
    out += "PSK:" + source.psk_name;
  return out;
}

// ---- Policy-server authentication -----------------------------------------------------------------------

bool pmp_auth_from_source(LPCFG::auth_ike_t& auth, const LspSourceRecord& source) {
  if (source.auth == PMPAUTH_SIG) {
    auth.name = "pmp_auth_ike_sign";
    auth.cert_local.resize(1);
    auth.cert_local[0].has_subject = 1;
    auth.cert_local[0].x509s_dn = source.cert_subject;
    auth.id_local.resize(1);
    LPCFG::ipsecid_t& id = auth.id_local[0];
    id.user_specific = 1;
    switch (source.id_type) {
      case PMPID_IP:
        id.type = 0;
        break;
      case PMPID_DNS:
        id.type = 1;
        break;
      case PMPID_EMAIL:
        id.type = 2;
        break;
      default:
        id.type = 3;
        break;
    }
    return true;
  }
  if (source.auth != PMPAUTH_PSK) return false;
  auth.name = "pmp_auth_ike_key";
  auth.secret = source.psk_name;
  auth.id_local.resize(1);
  LPCFG::ipsecid_t& id = auth.id_local[0];
  switch (source.id_type) {
    case PMPID_KEY_ID: {
      const std::string& bytes = source.id_data.empty() ? source.psk_name : source.id_data;
      id.type = 4;
      id.data.clear();
      hex_append_upper(bytes.data(), bytes.size(), id.data, 0);
      break;
    }
    case PMPID_IP:
      id.type = 0;
      id.data = ip4Bytes(source.id_data);
      break;
    case PMPID_DNS:
      id.type = 1;
      id.data = source.id_data;
      break;
    case PMPID_EMAIL:
      id.type = 2;
      id.data = source.id_data;
      break;
    case PMPID_DN: {
      id.type = 3;
      id.text = source.id_data;
      std::string normal, der;
      if (!printable_dn_normalize_r(source.id_data, normal, &der, OID_MAP_HANDLE_DEFAULT_FILE)) der.clear();
      id.data = der;
      break;
    }
    case PMPID_KEY_ID_HEX:
      id.type = 4;
      id.data = source.id_data;
      break;
    default:
      break;
  }
  return true;
}

void pmp_log_event(uint16_t messageId, const idref& owner, uint32_t serverAddress, const char* text) {
  LspLogMessage m(messageId);
  lp_log_set_idref(m, owner);
  m.ip4(serverAddress);
  m.text(text ? text : "");
}
