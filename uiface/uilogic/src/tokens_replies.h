// The token module's replies as the token controller reads them. A reply shorter than its form throws
// CommandStreamError; a list count that the rest of the reply cannot hold is refused before anything is allocated.
#pragma once

#include <uilogic/tokens_controller.h>

#include <bridge/command_stream.h>

#include <string>
#include <vector>

namespace uilogic::token_replies {

// The loaded providers.
void readProviders(CommandStreamIn& in, std::vector<PKCS11::ProviderInfo>& providers);
// The tokens of one provider or of all.
void readTokens(CommandStreamIn& in, std::vector<PKCS11::TokenInfo>& tokens);
// A login: true when the token took the PIN; otherwise the daemon's message in both languages goes to `message`
// when the reply carries one.
bool readLogin(const std::string& reply, PinStateMessage* message);
// A provider load: whether it loaded; `provider` becomes the record the daemon answered, and stays as it was when
// the reply is short.
bool readProviderLoad(CommandStreamIn& in, PKCS11::ProviderInfo& provider);

}  // namespace uilogic::token_replies
