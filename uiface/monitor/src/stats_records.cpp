// Readers of the statistics replies.
#include <monitor/stats_records.h>

#include <bridge/command_stream.h>
#include <wire/bytes.h>

namespace MON {

namespace {

// Decodes statistics replies into the structures the monitor works with. The readers of fixed
// records first require the exact reply size, then load little-endian fields by byte offset, so a
// false result leaves the output untouched. The event-manager reader takes its values in sequence
// from a command stream, and the text reader takes over the reply string itself.
const uint8_t* bytes(std::string_view reply) { return reinterpret_cast<const uint8_t*>(reply.data()); }

}  // namespace

bool mon_read_stats(std::string_view reply, FiltDBStatistics_t& out) {
  if (reply.size() != FiltDBStatistics_t::kSize) return false;
  const uint8_t* p = bytes(reply);
  // Each count is a u64 slot; its low half is what the monitors show.
  out.alt = wire::load_le32(p);
  // Slots are 8 bytes apart, but only the first four bytes of each are loaded, so a count above
  // 4294967295 would show just its low 32 bits.
  out.main = wire::load_le32(p + 8);
  out.dynamic = wire::load_le32(p + 16);
  out.deleted = wire::load_le32(p + 24);
  return true;
}

bool mon_read_stats(std::string_view reply, IPsecStatistics_t& out) {
  if (reply.size() != IPsecStatistics_t::kSize) return false;
  const uint8_t* p = bytes(reply);
  out.esp = wire::load_le32(p);
  out.ah = wire::load_le32(p + 4);
  out.ipcomp = wire::load_le32(p + 8);
  out.bundles = wire::load_le32(p + 12);
  return true;
}

bool mon_read_stats(std::string_view reply, IkeInfo& out) {
  if (reply.size() != sizeof(IkeInfo)) return false;
  const uint8_t* p = bytes(reply);
  // Keeps the record as an array of host-order words. Word 49 comes from bytes 196 to 199, so byte
  // offsets into the reply still find their counter after division by 4.
  for (size_t i = 0; i < IkeInfo::kWords; ++i) out.words[i] = wire::load_le32(p + 4 * i);
  return true;
}

bool mon_read_stats(std::string_view reply, _filth_stats& out) {
  if (reply.size() != _filth_stats::kSize) return false;
  const uint8_t* p = bytes(reply);
  out.lineFactor = wire::load_le32(p);
  out.entriesPerLine = wire::load_le32(p + 4);
  // The line multiplier and the processor count are single bytes, followed by three 16-bit sizes,
  // which brings the 64-bit counters to offset 16.
  out.lineMultiplier = p[8];
  out.processors = p[9];
  out.fixedSize = wire::load_le16(p + 10);
  out.lineSize = wire::load_le16(p + 12);
  out.entrySize = wire::load_le16(p + 14);
  out.validityTag = wire::load_le64(p + 16);
  out.allocatedEntries = wire::load_le64(p + 24);
  out.liveEntries = wire::load_le64(p + 32);
  out.deadEntries = wire::load_le64(p + 40);
  out.deadReused = wire::load_le64(p + 48);
  out.lineReused = wire::load_le64(p + 56);
  out.fullLines = wire::load_le64(p + 64);
  out.emptyLines = wire::load_le64(p + 72);
  out.found = wire::load_le64(p + 80);
  // Loading resumes at 96: the eight bytes at 88 go into no field.
  out.inNotFound = wire::load_le64(p + 96);
  out.outNotFound = wire::load_le64(p + 104);
  return true;
}

bool mon_read_stats(std::string_view reply, em_stats_t& out) {
  CommandStreamIn in(reply);
  // Values are gathered in a local first, so out keeps its previous contents if a read throws
  // partway. The order of the four reads is the layout of the stream.
  em_stats_t read;
  read.taskQueue = in.readU64();
  read.udpQueue = in.readU64();
  read.timerQueue = in.readU64();
  read.waitingTimers = in.readU64();
  out = read;
  return true;
}

bool mon_read_stats(std::string& reply, DispatcherText_t& out) {
  // Swapping avoids copying the text. The caller's reply string is left holding whatever out.text
  // held before.
  out.text.swap(reply);
  return true;
}

}  // namespace MON
