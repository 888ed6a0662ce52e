// The monitor's SA row readers over any reply: the first byte picks the reader (and the monitor language), the rest
// is the reply. A reply is either decoded or refused with the stream error, never read past its end; a refused
// reply leaves the row's revision as it was, an accepted one moves it on; the list readers never give more ids than
// the reply holds.
#include <monitor/mon_lang.h>
#include <monitor/sa_rows.h>

#include <bridge/command_stream.h>

#include <cstdlib>
#include <vector>

namespace {

template <class Row>
bool readRow(Row& row, CommandStreamIn& in) {
  const uint32_t before = row.revision;
  try {
    row.read(in);
  } catch (const char*) {
    if (row.revision != before) std::abort();
    return false;
  }
  if (row.revision != (before + 1 == 0 ? 1 : before + 1)) std::abort();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 16384) return 0;
  const uint8_t selector = data[0];
  mon_set_lang(selector & 0x80 ? kMonLangRussian : kMonLangEnglish);
  const uint8_t* reply = data + 1;
  const size_t length = size - 1;
  switch (selector & 0x3) {
    case 0: {
      // The same reply applied twice, as a table applies successive replies to one row.
      CmdLineIkeSaData row(0x0102030405060708);
      CommandStreamIn first(reply, length);
      if (readRow(row, first)) {
        CommandStreamIn second(reply, length);
        readRow(row, second);
      }
      break;
    }
    case 1:
    case 2: {
      // The reply read twice: as a full reply and then as an update, or as two updates.
      CmdLineIPsecSaData row(7);
      if (selector & 0x2) row.revision = 3;
      CommandStreamIn first(reply, length);
      readRow(row, first);
      CommandStreamIn again(reply, length);
      readRow(row, again);
      break;
    }
    default: {
      std::vector<uint64_t> ikeAdded, ikeRemoved;
      std::vector<uint32_t> added, removed;
      try {
        CommandStreamIn in(reply, length);
        readIkeSaListReply(in, ikeAdded, ikeRemoved);
      } catch (const char*) {}
      try {
        CommandStreamIn in(reply, length);
        readIPsecSaListReply(in, added, removed);
      } catch (const char*) {}
      if ((ikeAdded.size() + ikeRemoved.size()) * 8 > length || (added.size() + removed.size()) * 4 > length)
        std::abort();
      break;
    }
  }
  return 0;
}
