// The message log's payload dispatcher: the head of a payload, and its body through the engine's printers of the
// payloads every version shares or the body printers the protocol version installed.
#include "ike/payload_print.h"

#include <wire/bytes.h>
#include <atomic>
#include <string>

namespace {

bool on(const IkeLogText& log) { return log.verbosity != 0; }
void text(IkeLogText& log, const char* t) { ike_log_append_text(log, t); }
void num(IkeLogText& log, uint32_t value) { ike_log_append_uint(log, value); }

std::atomic<IkeBytesPrinter> g_vid_printer{nullptr};
std::atomic<IkePayloadPrinterLookup> g_version_printers{nullptr};

struct Named {
  uint32_t value;
  const char* name;
};

template <size_t N>
const char* find(const Named (&table)[N], uint32_t value) {
  for (const Named& row : table) {
    if (row.value == value) return row.name;
  }
  return nullptr;
}

void name_or_num(IkeLogText& log, const char* name, uint32_t value) {
  if (name != nullptr) {
    text(log, name);
  } else {
    num(log, value);
  }
}

constexpr Named kCertEncodings[] = {{0, "None"},
                                    {1, "PKCS7"},
                                    {2, "PGP"},
                                    {3, "DNS Signed Key"},
                                    {4, "X.509 Cert"},
                                    {5, "X.509 KE Cert"},
                                    {6, "Kerberos Token"},
                                    {7, "X.509 CRL"},
                                    {8, "X.509 ARL"},
                                    {9, "SPKI Cert"},
                                    {10, "X.509 Attr Cert"},
                                    {11, "Raw RSA Key"},
                                    {12, "Cert Hash & URL"},
                                    {13, "Bundle Hash & URL"},
                                    {14, "OCSP"}};

}  // namespace

// The bytes of a payload a printer may read: its length field, within what the caller holds.
size_t ike_payload_print_length(const uint8_t* payload, size_t size) {
  if (payload == nullptr || size < 4) return 0;
  const size_t length = wire::load_be16(payload + 2);
  return length < size ? length : size;
}

void ike_set_vid_printer(IkeBytesPrinter printer) { g_vid_printer.store(printer); }
void ike_set_payload_printers(IkePayloadPrinterLookup lookup) { g_version_printers.store(lookup); }

void ike_print_cert_payload(const uint8_t* p, size_t size, IkeLogText& log, uint32_t, const IkePayloadContext*) {
  const size_t n = ike_payload_print_length(p, size);
  if (!on(log) || n < 5) return;
  const uint32_t encoding = p[4];
  const uint8_t* data = p + 5;
  const size_t length = n - 5;
  text(log, "(");
  name_or_num(log, find(kCertEncodings, encoding), encoding);
  text(log, "){");
  if ((encoding == 12 || encoding == 13) && length >= 20) {
    ike_log_append_hex(log, data, 20, true);
    text(log, ":");
    ike_log_append_quoted(log, data + 20, length - 20);
  } else {
    ike_log_append_hex_short(log, data, length);
  }
  text(log, "}");
}

void ike_print_certreq_payload(const uint8_t* p, size_t size, IkeLogText& log, uint32_t, const IkePayloadContext*) {
  const size_t n = ike_payload_print_length(p, size);
  if (!on(log) || n < 5) return;
  text(log, "(");
  name_or_num(log, find(kCertEncodings, p[4]), p[4]);
  text(log, "){");
  ike_log_append_hex_short(log, p + 5, n - 5);
  text(log, "}");
}

void ike_print_nonce_payload(const uint8_t* p, size_t size, IkeLogText& log, uint32_t, const IkePayloadContext*) {
  const size_t n = ike_payload_print_length(p, size);
  if (!on(log) || n < 4) return;
  ike_log_append_hex_short(log, p + 4, n - 4);
}

void ike_vid_print_payload(const uint8_t* p, size_t size, IkeLogText& log, uint32_t, const IkePayloadContext*) {
  const size_t n = ike_payload_print_length(p, size);
  if (!on(log) || n < 4) return;
  text(log, "{");
  const IkeBytesPrinter printer = g_vid_printer.load();
  if (printer == nullptr || !printer(p + 4, n - 4, log)) {
    text(log, "Unknown: ");
    ike_log_append_hex_text(log, p + 4, n - 4);
  }
  text(log, "}");
}

namespace {

IkePayloadPrinter printer_of(uint32_t type) {
  switch (type) {
    case 37:
      return ike_print_cert_payload;
    case 38:
      return ike_print_certreq_payload;
    case 40:
      return ike_print_nonce_payload;
    case 43:
      return ike_vid_print_payload;
    default: {
      const IkePayloadPrinterLookup lookup = g_version_printers.load();
      return lookup != nullptr ? lookup(type) : nullptr;
    }
  }
}

}  // namespace

void ike_log_append_payload(const uint8_t* payload, size_t size, uint32_t type, IkeLogText& log, uint32_t major_version,
                            uint32_t flags, const IkePayloadContext* context, bool close) {
  if (!on(log) || payload == nullptr || size < 4 || major_version != 2) return;
  const char* name = ike_payload_short_name(type, 2, nullptr);
  if (name == nullptr) return;
  if (type == 46 && context != nullptr && context->fragments != 0) {
    // A message put together from fragments: the fragments, then the SK payload they made.
    const std::string fragments = std::to_string(context->fragments) + "*EF";
    ike_log_append_payload_flags(log, payload, fragments.c_str());
    text(log, "[...]->E[");
    if (context->reassembled_length >= 65536) {
      text(log, "(");
      num(log, context->reassembled_length);
      text(log, ")");
    } else {
      num(log, context->reassembled_length);
    }
    text(log, "]");
  } else {
    ike_log_append_payload_head(log, payload, name);
    // Without the version's printers installed only the head is shown.
    if (const IkePayloadPrinter printer = printer_of(type)) printer(payload, size, log, flags, context);
  }
  if (close) ike_log_end_item(log);
}
