// The wire forms of the provider and token records, as the command bridge and the user-session proxy carry them:
// strings as a u32 length and the bytes, numbers little-endian, flags as one byte of which only 1 reads as true.
#pragma once

#include <tokenhub/export.h>
#include <tokenhub/types.h>

#include <bridge/command_stream.h>

namespace PKCS11 {

TOKENHUB_API void WriteWire(CommandStreamOut& out, const ProviderInfo& info);
// Throws CommandStreamError (a const char*) when the payload ends early.
TOKENHUB_API void ReadWire(CommandStreamIn& in, ProviderInfo& info);

TOKENHUB_API void WriteWire(CommandStreamOut& out, const TokenInfo& info);
TOKENHUB_API void ReadWire(CommandStreamIn& in, TokenInfo& info);

}  // namespace PKCS11
