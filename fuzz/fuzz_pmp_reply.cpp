// The policy-server client's reply handling: attributes as a server may send them, read by a policy request over
// several replies, and the policy text check and inflation of whatever arrives. Nothing may crash or grow
// without bound; a request that accepts a policy holds exactly the text whose hash it announced. The first byte
// picks the plain policy request or the activation's, which also takes the update commands: what reaches the
// update service is a known command and exactly the "update_uri=" values split at each space.
#include <policy/configdb.h>
#include <policy/pmp_client.h>
#include <query_stub.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Attr {
  uint16_t code;
  std::string bytes;
};

// The reference's level is 0: the checks' messages are not written.
class ReplyQuery : public ike_test::QueryStub {
public:
  ReplyQuery() {
    purposeValue = 5;
    exchange = 5;
    ruleId = 1;
  }
  uint32_t receivedCount(uint32_t kind) const override {
    return kind == 22 ? static_cast<uint32_t>(received.size()) : kind == 21 ? 2 : 0;
  }
  bool receivedValue(uint32_t kind, uint32_t index, IkeQueryValue& value) const override {
    if (kind != 22 || index >= received.size()) return false;
    value.data = reinterpret_cast<const uint8_t*>(received[index].bytes.data());
    value.length = static_cast<uint16_t>(received[index].bytes.size());
    value.type = received[index].code;
    return true;
  }
  bool offerValue(uint32_t, const void*) override { return true; }
  bool offerTyped(uint32_t, uint32_t, const uint8_t*, uint32_t) override { return true; }

  std::vector<Attr> received;
};

const ReplyQuery* g_query = nullptr;

// The update addresses the reply carries, found independently of the client.
std::vector<std::string> expectedAddresses(const ReplyQuery& query) {
  static const char prefix[] = "update_uri=";
  const size_t n = std::strlen(prefix);
  std::vector<std::string> out;
  for (const Attr& a : query.received) {
    if (a.code != 11 || a.bytes.size() < n) continue;
    bool match = true;
    for (size_t i = 0; i < n && match; ++i) match = std::tolower(static_cast<unsigned char>(a.bytes[i])) == prefix[i];
    if (!match) continue;
    std::string piece;
    for (size_t i = n; i < a.bytes.size(); ++i) {
      if (a.bytes[i] == ' ') {
        out.push_back(piece);
        piece.clear();
      } else {
        piece += a.bytes[i];
      }
    }
    out.push_back(piece);
  }
  return out;
}

class CheckedUpdate final : public PmpUpdateService {
public:
  void get_status(std::string&, std::string&, bool) override {}
  void get_status_xml(std::string& out) override {
    out += "<update-status state=\"idle\" message=\"\" command-id=\"\" />\n";
  }
  void process_async(uint32_t command, const std::vector<std::string>& addresses, const std::string&, uint32_t version,
                     const std::string&, const std::string&, const idref&) override {
    if (command != 0 && command != 1 && command != 2 && command != 5) std::abort();
    if (version != 3 && version != 4) std::abort();
    if (g_query == nullptr || addresses != expectedAddresses(*g_query)) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static CheckedUpdate update;
  pmp_set_update_service(&update);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A selector byte, then replies separated by a 0xFF code byte; each attribute is a code byte, a length byte and
  // that many bytes.
  if (size == 0) return 0;
  const bool update = (data[0] & 1) != 0;
  ++data;
  --size;
  PMP::LspRequest_t plainRequest("fuzz");
  PMP::UpLspRequest_t upRequest("fuzz");
  PMP::LspRequest_t& request = update ? static_cast<PMP::LspRequest_t&>(upRequest) : plainRequest;
  ReplyQuery query;
  g_query = &query;
  size_t i = 0;
  auto finish = [&] {
    bool last = false;
    for (const Attr& a : query.received) last = last || a.code == 2;
    const uint32_t r = request.handleResponse(query);
    // An accepted last chunk leaves exactly the policy whose hash the request holds.
    if (last && r == PMP::PMP_RESULT_DONE) {
      std::string hash;
      policy_text_hash(request.body, hash);
      if (hash != request.lsp_hash) std::abort();
    }
    if (request.body.size() > kPmpMaxBody) std::abort();
    query.received.clear();
  };
  while (i < size) {
    const uint8_t code = data[i++];
    if (code == 0xFF) {
      finish();
      continue;
    }
    if (i >= size) break;
    size_t length = data[i++];
    if (length > size - i) length = size - i;
    query.received.push_back(
        {static_cast<uint16_t>(code % 12), std::string(reinterpret_cast<const char*>(data + i), length)});
    i += length;
  }
  finish();
  g_query = nullptr;

  // The raw input as an answer text and as a compressed body, with a small cap.
  std::string text(reinterpret_cast<const char*>(data), size), message, out;
  pmp_check_policy_text("", text, message, idref{}, false);
  if (pmp_uncompress(std::string(reinterpret_cast<const char*>(data), size), out, 1 << 16) && out.size() > (1 << 16))
    std::abort();
  return 0;
}
