// The wire forms of ProviderInfo and TokenInfo.
#include <tokenhub/wire.h>

namespace PKCS11 {

namespace {

// Turns the two description structs into a flat run of fields and back. Each WriteWire has a
// ReadWire that takes the same fields in the same order and widths, and that order is the whole
// format: a field added, moved or resized in one must change in the other, and at both ends of the
// stream.
void WriteString(CommandStreamOut& out, const std::string& s) { out.writeBytes(s.data(), s.size()); }

}  // namespace

void WriteWire(CommandStreamOut& out, const ProviderInfo& info) {
  WriteString(out, info.path);
  WriteString(out, info.name);
  WriteString(out, info.cryptokiVersion);
  WriteString(out, info.libraryVersion);
  WriteString(out, info.manufacturer);
  WriteString(out, info.description);
  out.writeU32(info.pollInterval);
  out.writeBool(info.loaded);
  out.writeBool(info.duplicate);
  out.writeBool(info.userModule);
  // Written for system modules too, where it may be empty, so the reader needs no branch on
  // userModule.
  WriteString(out, info.user);
}

void ReadWire(CommandStreamIn& in, ProviderInfo& info) {
  in.readString(info.path);
  in.readString(info.name);
  in.readString(info.cryptokiVersion);
  in.readString(info.libraryVersion);
  in.readString(info.manufacturer);
  in.readString(info.description);
  info.pollInterval = in.readU32();
  info.loaded = in.readBool();
  info.duplicate = in.readBool();
  info.userModule = in.readBool();
  in.readString(info.user);
}

void WriteWire(CommandStreamOut& out, const TokenInfo& info) {
  out.writeU64(info.id);
  WriteString(out, info.label);
  WriteString(out, info.model);
  WriteString(out, info.manufacturer);
  WriteString(out, info.serial);
  out.writeU32(info.flags);
}

// Fills info field by field and returns no status of its own.
void ReadWire(CommandStreamIn& in, TokenInfo& info) {
  info.id = in.readU64();
  in.readString(info.label);
  in.readString(info.model);
  in.readString(info.manufacturer);
  in.readString(info.serial);
  info.flags = in.readU32();
}

}  // namespace PKCS11
