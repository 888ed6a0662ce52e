// The policy-source settings record of module 5 and its place in the settings store.
#include <policy/lsp_settings.h>

#include <bridge/command_stream.h>
#include <optstore/listener.h>

#include <string_view>

namespace {

using ZOZIDUV::Server::Guard;

// A gate entry takes three string lengths at least.
constexpr uint64_t kMinGateSize = 12;

bool storable(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool known(const ZOZIDUV::Server::EnumParam& param, uint32_t value) {
  return param.variantName(static_cast<int32_t>(value)) != nullptr;
}

bool inRange(const ZOZIDUV::Server::UIntParam& param, uint32_t value) {
  return value >= param.minValue && value <= param.maxValue;
}

void setText(ZOZIDUV::Server::TextParam& param, const std::string& text) {
  Guard g(param.lock());
  if (param.value != text) param.set(text);
}

}  // namespace

void LSPsettings_t::read(CommandStreamIn& in) {
  source = in.readU32();
  ddp = in.readU32();
  in.readString(file);
  in.readString(record.servers);
  record.log_level = in.readU32();
  record.auth = in.readU32();
  record.reserved = in.readU32();
  record.id_type = in.readU32();
  in.readString(record.id_data);
  in.readString(record.cert_subject);
  in.readString(record.psk_name);
  record.timeout = in.readU32();
  ddp_log_level = in.readU32();
  in.readList(
      gates,
      [](CommandStreamIn& s, LspGateEntry& e) {
        s.readString(e.address);
        s.readString(e.subject);
        s.readString(e.selector);
      },
      kMinGateSize);
}

void LSPsettings_t::write(CommandStreamOut& out) const {
  out.writeU32(source);
  out.writeU32(ddp);
  out.writeString(file);
  record.write(out);
  out.writeU32(ddp_log_level);
  out.writeList(gates, [](CommandStreamOut& s, const LspGateEntry& e) {
    s.writeString(e.address);
    s.writeString(e.subject);
    s.writeString(e.selector);
  });
}

const char* lsp_settings_invalid_key(const LSPsettings_t& s, bool user) {
  auto& policy = ZOZIDUV::server.POLICY;
  // The user entry's parameters take the same values as the POLICY group's.
  if (!known(policy.SYSTEM_LSP_SOURCE, s.source)) return user ? "LSP_SOURCE" : "SYSTEM_LSP_SOURCE";
  if (!user && !known(policy.DDP_LOGLEVEL, s.ddp_log_level)) return "DDP_LOGLEVEL";
  if (!user && s.ddp > DDP_PASS_ALL) return "DDP";
  if (!storable(s.file)) return user ? "LSP_FILE" : "SYSTEM_LSP_FROM_FILE";
  if (!storable(s.record.servers)) return "PMP_SERVERS";
  if (!known(policy.PMP_LOGLEVEL, s.record.log_level)) return "PMP_LOGLEVEL";
  if (!known(policy.PMP_AUTH, s.record.auth)) return "PMP_AUTH";
  if (!known(policy.PMP_IDTYPE, s.record.id_type)) return "PMP_IDTYPE";
  if (!storable(s.record.id_data)) return "PMP_IDDATA";
  if (!storable(s.record.cert_subject)) return user ? "PMP_CERT_SUBJECT" : "LOCAL_CERT_SUBJECT";
  if (!storable(s.record.psk_name)) return user ? "PMP_PSK_NAME" : "PSK_NAME";
  if (!inRange(policy.PMP_TIMEOUT, s.record.timeout)) return "PMP_TIMEOUT";
  if (user) {
    for (const LspGateEntry& g : s.gates) {
      if (!storable(g.address)) return "GATE_ADDRESS";
      if (!storable(g.subject)) return "CERT_SUBJECT";
      if (!storable(g.selector)) return "DST_SELECTOR";
    }
  }
  return nullptr;
}

void lsp_settings_from_machine(LSPsettings_t& s) {
  auto& p = ZOZIDUV::server.POLICY;
  s.source = static_cast<uint32_t>(p.SYSTEM_LSP_SOURCE.get());
  s.ddp_log_level = static_cast<uint32_t>(p.DDP_LOGLEVEL.get());
  s.file = p.SYSTEM_LSP_FROM_FILE.get();
  s.record.servers = p.PMP_SERVERS.get();
  s.record.log_level = static_cast<uint32_t>(p.PMP_LOGLEVEL.get());
  s.record.auth = static_cast<uint32_t>(p.PMP_AUTH.get());
  s.record.id_type = static_cast<uint32_t>(p.PMP_IDTYPE.get());
  s.record.id_data = p.PMP_IDDATA.get();
  s.record.cert_subject = p.LOCAL_CERT_SUBJECT.get();
  s.record.psk_name = p.PSK_NAME.get();
  s.record.timeout = p.PMP_TIMEOUT.get();
}

void lsp_settings_to_machine(const LSPsettings_t& s) {
  auto& p = ZOZIDUV::server.POLICY;
  p.DDP_LOGLEVEL.set(static_cast<int32_t>(s.ddp_log_level));
  p.SYSTEM_LSP_SOURCE.set(static_cast<int32_t>(s.source));
  setText(p.SYSTEM_LSP_FROM_FILE, s.file);
  setText(p.PMP_SERVERS, s.record.servers);
  p.PMP_LOGLEVEL.set(static_cast<int32_t>(s.record.log_level));
  p.PMP_AUTH.set(static_cast<int32_t>(s.record.auth));
  p.PMP_IDTYPE.set(static_cast<int32_t>(s.record.id_type));
  setText(p.PMP_IDDATA, s.record.id_data);
  setText(p.LOCAL_CERT_SUBJECT, s.record.cert_subject);
  setText(p.PSK_NAME, s.record.psk_name);
  p.PMP_TIMEOUT.set(s.record.timeout);
}

void lsp_settings_from_user(ZOZIDUV::Server::USER_t& u, LSPsettings_t& s) {
  s.source = static_cast<uint32_t>(u.LSP_SOURCE.get());
  s.file = u.LSP_FILE.get();
  s.record.servers = u.PMP_SERVERS.get();
  s.record.log_level = static_cast<uint32_t>(u.PMP_LOGLEVEL.get());
  s.record.auth = static_cast<uint32_t>(u.PMP_AUTH.get());
  s.record.id_type = static_cast<uint32_t>(u.PMP_IDTYPE.get());
  s.record.id_data = u.PMP_IDDATA.get();
  s.record.timeout = u.PMP_TIMEOUT.get();
  s.record.cert_subject = u.PMP_CERT_SUBJECT.get();
  s.record.psk_name = u.PMP_PSK_NAME.get();
  s.gates.clear();
  Guard g(u.LSP_GATES.lock());
  for (const auto& r : u.LSP_GATES.records)
    s.gates.push_back({r->GATE_ADDRESS.get(), r->CERT_SUBJECT.get(), r->DST_SELECTOR.get()});
}

void lsp_settings_to_user(const LSPsettings_t& s, ZOZIDUV::Server::USER_t& u) {
  u.LSP_SOURCE.set(static_cast<int32_t>(s.source));
  setText(u.LSP_FILE, s.file);
  setText(u.PMP_SERVERS, s.record.servers);
  u.PMP_LOGLEVEL.set(static_cast<int32_t>(s.record.log_level));
  u.PMP_AUTH.set(static_cast<int32_t>(s.record.auth));
  u.PMP_IDTYPE.set(static_cast<int32_t>(s.record.id_type));
  setText(u.PMP_IDDATA, s.record.id_data);
  u.PMP_TIMEOUT.set(s.record.timeout);
  setText(u.PMP_CERT_SUBJECT, s.record.cert_subject);
  setText(u.PMP_PSK_NAME, s.record.psk_name);
  Guard g(u.LSP_GATES.lock());
  u.LSP_GATES.records.clear();
  for (const LspGateEntry& e : s.gates) {
    auto* gate = u.LSP_GATES.add();
    gate->GATE_ADDRESS.set(e.address);
    gate->CERT_SUBJECT.set(e.subject);
    gate->DST_SELECTOR.set(e.selector);
  }
}
