// The engine's log records walked field by field, by the rows both ends share.
#include <kernel_link/klog.h>
#include <wire/bytes.h>

#include <cstring>

namespace kernel_link {

using sievedrv::LogField;

namespace {

// The bytes before the first NUL of `s`, or nothing when it has none.
std::optional<std::span<const uint8_t>> up_to_nul(std::span<const uint8_t> s) {
  const void* nul = s.empty() ? nullptr : std::memchr(s.data(), 0, s.size());
  if (!nul) return std::nullopt;
  return s.first(size_t(static_cast<const uint8_t*>(nul) - s.data()));
}

}  // namespace

std::span<const uint8_t> KlogFields::get(LogField kind, size_t n) const {
  if (!record) return {};
  for (size_t i = 0; i < record->fields.size(); ++i)
    if (record->fields[i] == kind && n-- == 0) return bytes[i];
  return {};
}

uint64_t KlogFields::number(LogField kind, size_t n) const {
  const std::span<const uint8_t> b = get(kind, n);
  if (b.size() != sievedrv::log_field_width(kind)) return 0;
  switch (b.size()) {
    case 1:
      return b[0];
    case 2:
      return wire::load_le16(b.data());
    case 4:
      return kind == LogField::spi || kind == LogField::sa_spi ? wire::load_be32(b.data()) : wire::load_le32(b.data());
    case 8:
      return wire::load_le64(b.data());
    default:
      return 0;
  }
}

std::string KlogFields::text(LogField kind, size_t n) const {
  const std::span<const uint8_t> b = get(kind, n);
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

std::optional<KlogFields> klog_read_fields(const sievedrv::LogRecord& record, const uint8_t* data, size_t length) {
  if (record.fields.size() == 0 || (!data && length)) return std::nullopt;
  KlogFields out;
  out.record = &record;
  wire::Reader r(data, length);
  bool texts = false;
  for (size_t i = 0; i < record.fields.size(); ++i) {
    const LogField f = record.fields[i];
    std::span<const uint8_t>& b = out.bytes[i];
    if (const size_t width = sievedrv::log_field_width(f)) {
      if (!r.bytes(width, b)) return std::nullopt;
    } else if (f == LogField::summary) {
      // At least the 16 bytes that tell the summary's length.
      if (r.remaining() < 16 || !r.bytes(klog_summary_length(r.rest().data()), b)) return std::nullopt;
    } else if (sievedrv::log_field_is_text(f)) {
      const auto t = up_to_nul(r.rest());
      if (!t) return std::nullopt;
      b = *t;
      r.skip(t->size() + 1);
      texts = true;
    } else {
      uint32_t n = 0;
      if (!r.u32le(n) || !r.bytes(n, b)) return std::nullopt;
      if (f == LogField::counted_text) {
        const auto t = up_to_nul(b);
        if (!t) return std::nullopt;
        b = *t;
      }
    }
  }
  // A record with texts ends in a NUL (what follows its last text is not read); one without ends at its last field.
  if (texts ? data[length - 1] != 0 : !r.empty()) return std::nullopt;
  return out;
}

}  // namespace kernel_link
