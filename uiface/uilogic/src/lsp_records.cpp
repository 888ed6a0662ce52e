// The bridge forms of the policy listener's records, in the daemon's field order.
#include <uilogic/lsp_records.h>

namespace LSPcmd {

void LspSourceRecord::read(CommandStreamIn& in) {
  in.readString(servers);
  logLevel = in.readU32();
  authMethod = in.readU32();
  reserved = in.readU32();
  idType = in.readU32();
  in.readString(idValue);
  in.readString(certSubject);
  in.readString(pskName);
  timeout = in.readU32();
}

void LspSourceRecord::write(CommandStreamOut& out) const {
  out.writeString(servers);
  out.writeU32(logLevel);
  out.writeU32(authMethod);
  out.writeU32(reserved);
  out.writeU32(idType);
  out.writeString(idValue);
  out.writeString(certSubject);
  out.writeString(pskName);
  out.writeU32(timeout);
}

void LSPrequest_t::read(CommandStreamIn& in) {
  kind = in.readU32();
  in.readString(userName);
  in.readString(fileName);
  source.read(in);
  ddpMode = in.readU32();
}

void LSPrequest_t::write(CommandStreamOut& out) const {
  out.writeU32(kind);
  out.writeString(userName);
  out.writeString(fileName);
  source.write(out);
  out.writeU32(ddpMode);
}

void LSPinfo_t::read(CommandStreamIn& in) {
  request.read(in);
  activatedAt = in.readU64();
  fromConfigDb = in.readBool();
  serverConnected = in.readBool();
  applied = in.readBool();
  loading = in.readBool();
  in.readString(title);
  in.readString(hash);
  in.readString(errorText);
  in.readString(certText);
  certKeyAlg = in.readU32();
  in.readString(certSecond);
  in.readString(certThird);
  in.readString(serverSession);
  certState = in.readU32();
  in.readString(certDate);
}

void LSPinfo_t::write(CommandStreamOut& out) const {
  request.write(out);
  out.writeU64(activatedAt);
  out.writeBool(fromConfigDb);
  out.writeBool(serverConnected);
  out.writeBool(applied);
  out.writeBool(loading);
  out.writeString(title);
  out.writeString(hash);
  out.writeString(errorText);
  out.writeString(certText);
  out.writeU32(certKeyAlg);
  out.writeString(certSecond);
  out.writeString(certThird);
  out.writeString(serverSession);
  out.writeU32(certState);
  out.writeString(certDate);
}

void LSPsettings_t::read(CommandStreamIn& in) {
  sourceKind = in.readU32();
  ddpMode = in.readU32();
  in.readString(fileName);
  source.read(in);
  ddpLogLevel = in.readU32();
  // Three texts of at least their length each.
  in.readList(
      gates,
      [](CommandStreamIn& s, LspGate& g) {
        s.readString(g.address);
        s.readString(g.certSubject);
        s.readString(g.selector);
      },
      12);
}

void LSPsettings_t::write(CommandStreamOut& out) const {
  out.writeU32(sourceKind);
  out.writeU32(ddpMode);
  out.writeString(fileName);
  source.write(out);
  out.writeU32(ddpLogLevel);
  out.writeList(gates, [](CommandStreamOut& s, const LspGate& g) {
    s.writeString(g.address);
    s.writeString(g.certSubject);
    s.writeString(g.selector);
  });
}

}  // namespace LSPcmd
