// The token controller's readers of the token module's replies: the input's first byte picks the reply, the rest is
// its bytes. A read either throws CommandStreamError or gives records that are written back as the bytes read (up
// to flag bytes other than 0 and 1, which read as false).
#include "bounds.h"

#include "tokens_replies.h"

#include <tokenhub/wire.h>

#include <string>
#include <vector>

namespace {

// The records' wire form matches the input where it was read from, flags aside.
void sameAsRead(const std::string& written, const std::string& reply, uint64_t start) {
  FUZZ_REQUIRE(start + written.size() <= reply.size());
  for (size_t i = 0; i < written.size(); ++i) {
    const char was = reply[start + i];
    FUZZ_REQUIRE(written[i] == was || (written[i] == 0 && was != 1));
  }
}

template <class Record>
void checkList(CommandStreamIn& in, const std::string& reply, void (*read)(CommandStreamIn&, std::vector<Record>&)) {
  std::vector<Record> records(2);  // a read replaces what the list held
  read(in, records);
  std::string written;
  CommandStreamOut out(written);
  out.writeU32(static_cast<uint32_t>(records.size()));
  for (const Record& record : records) PKCS11::WriteWire(out, record);
  FUZZ_REQUIRE(written.size() == in.position());
  sameAsRead(written, reply, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string reply(reinterpret_cast<const char*>(data + 1), size - 1);
  CommandStreamIn in(reply);
  namespace replies = uilogic::token_replies;
  try {
    switch (data[0] % 4) {
      case 0:
        checkList<PKCS11::ProviderInfo>(in, reply, replies::readProviders);
        break;
      case 1:
        checkList<PKCS11::TokenInfo>(in, reply, replies::readTokens);
        break;
      case 2: {
        PinStateMessage message{"old", "old"};
        const bool loggedIn = replies::readLogin(reply, &message);
        // A refusal carries the texts only when the reply has more than the answer.
        if (loggedIn || reply.size() < 2) FUZZ_REQUIRE(message.russian == "old" && message.english == "old");
        FUZZ_REQUIRE(loggedIn == (reply[0] == 1));
        FUZZ_REQUIRE(replies::readLogin(reply, nullptr) == loggedIn);
        break;
      }
      default: {
        PKCS11::ProviderInfo provider;
        provider.name = "before";
        bool loaded = false;
        try {
          loaded = replies::readProviderLoad(in, provider);
        } catch (const char*) {
          FUZZ_REQUIRE(provider.name == "before" && provider.path.empty());
          throw;
        }
        FUZZ_REQUIRE(loaded == (reply[0] == 1));
        std::string written;
        CommandStreamOut out(written);
        PKCS11::WriteWire(out, provider);
        FUZZ_REQUIRE(1 + written.size() == in.position());
        sameAsRead(written, reply, 1);
        break;
      }
    }
  } catch (const char*) {
    // A reply shorter than its form.
  }
  return 0;
}
