// The policy-server requests: the attributes of their first messages, the chunked policy transfer, the checks of
// the received policy, the zlib helpers, the diagnostic copies and the machine identity.
#include <policy/configdb.h>
#include <policy/pmp_client.h>

#include "lsp_log.h"
#include "pmp_services.h"
#include "pmp_wire.h"

#include <basekit/xmldocument.h>
#include <basekit/xmlerrors.h>
#include <dirmap/dirmap.h>
#include <logsink/message.h>
#include <optstore/groups.h>
#include <optstore/listener.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

using namespace pmp_wire;

namespace {

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::mutex g_sysidLock;
std::string g_sysid;

std::string buildSysid() {
  std::string file, type;
  {
    auto& update = ZOZIDUV::server.UPDATE;
    file = update.MACHINE_ID_FILE.get();
    type = update.MACHINE_ID_TYPE.get();
  }
  std::string text = "pmp-sysid=";
  if (!file.empty()) {
    if (!type.empty()) text += type + ":";
    std::string line;
    std::ifstream in(file);
    bool found = false;
    // Only the first lines matter; a huge file is not read beyond a bounded amount.
    size_t budget = size_t{1} << 20;
    while (in && budget > 0 && std::getline(in, line)) {
      budget = line.size() + 1 > budget ? 0 : budget - line.size() - 1;
      std::string t = trim(line);
      if (!t.empty()) {
        text += t;
        found = true;
        break;
      }
    }
    if (!found) text += "undefined";
    return text;
  }
  const char* mac = agentMachineId();
  text += (mac != nullptr && *mac != 0) ? mac : "MAC:undefined";
  return text;
}

}  // namespace

namespace PMP {

Request_t::Request_t(const char* requestName) : name(requestName) {}
Request_t::~Request_t() = default;

void Request_t::refresh(IkeQuery& query) {
  log_ident = query.logReference();
  server_addr = query.peerEndpoint().address;
}

void Request_t::buildBase(IkeQuery& query) {
  refresh(query);
  setSend(query);
  putU16(query, A_VERSION, 3);
  putU16(query, A_VERSION, 4);
  if (!agent.empty()) putText(query, A_AGENT, agent);
  if (send_identity) pmp_sysid_add(query);
  if (!cookie.empty()) putText(query, A_COOKIE, cookie);
}

void Request_t::build(IkeQuery& query) { buildBase(query); }

bool Request_t::takeCookie(IkeQuery& query) {
  const uint32_t n = query.receivedCount(kAttrKind);
  for (uint32_t i = 0; i < n; ++i) {
    IkeQueryValue v;
    if (!query.receivedValue(kAttrKind, i, v) || v.type != A_COOKIE) continue;
    if (v.length > kMaxEchoedValue) continue;  // the held cookie stays: it goes out in every later first message
    std::string received(reinterpret_cast<const char*>(v.data), v.length);
    if (received == cookie) return false;
    cookie = std::move(received);
    return true;
  }
  return false;
}

uint32_t Request_t::handleResponse(IkeQuery& query) {
  refresh(query);
  send_identity = takeCookie(query);
  return PMP_RESULT_DONE;
}

LspRequest_t::LspRequest_t(const char* requestName) : Request_t(requestName) {
  const char* product = productSpecs();
  if (product != nullptr) agent = product;
}

void LspRequest_t::build(IkeQuery& query) {
  buildBase(query);
  if (!lsp_hash.empty()) putText(query, A_HASH, lsp_hash);
  if (!body.empty()) {
    putU32(query, A_POSITION, static_cast<uint32_t>(body.size()));
    return;
  }
  if (lsp_code != 0) {
    putU16(query, A_CODE, lsp_code);
    putText(query, A_MESSAGE, lsp_message);
  }
  if (send_identity) putText(query, A_HEADER, "pmp_timeout=" + std::to_string(timeout));
}

uint32_t LspRequest_t::handleResponse(IkeQuery& query) {
  refresh(query);
  const bool wasSet = send_identity;
  const bool changed = takeCookie(query);
  send_identity = changed || (wasSet && !body.empty());

  PmpLspReply reply;
  pmp_parse_lsp_attrs(query, reply);

  if (reply.timeout != 0 && reply.timeout != timeout) {
    logTexts(2, log_ident,
             {"PMP timeout changed from: ", std::to_string(timeout), ", to: ", std::to_string(reply.timeout), ""});
    timeout = reply.timeout;
  }
  if (reply.version != 3 && reply.version != 4) {
    logTexts(369, log_ident, {std::to_string(reply.version)});
    lsp_code = 2;
    lsp_message = "received_bad_pmp_version_attribute";
    return PMP_RESULT_BAD;
  }
  if (reply.has_chunk) {
    if (reply.position == 0) body.clear();
    if (body.size() + reply.chunk_length > kPmpMaxBody) {
      // A server that sends more than any policy can be is treated like one that sent garbage.
      body.clear();
      lsp_code = 2;
      lsp_message = "received_bad_response_from_server";
      return PMP_RESULT_BAD;
    }
    body.append(reinterpret_cast<const char*>(reply.chunk), reply.chunk_length);
  }
  if (reply.last || !reply.has_chunk) {
    uint32_t commandResult = 0;
    if (handleCommand(query, reply.version, commandResult)) return commandResult;
  }
  if (reply.has_hash && reply.hash.find_first_not_of('0') != std::string::npos) lsp_hash = reply.hash;

  if (!reply.last) {
    if (!reply.has_chunk) {
      if (body.empty()) return PMP_RESULT_DONE;
      // A transfer in progress that stops without its last chunk leaves a cut, unchecked body: never a policy.
      body.clear();
      lsp_code = 2;
      lsp_message = "received_bad_response_from_server";
      return PMP_RESULT_BAD;
    }
    setSend(query);
    putU16(query, A_VERSION, static_cast<uint16_t>(reply.version));
    if (!lsp_hash.empty()) putText(query, A_HASH, lsp_hash);
    if (!cookie.empty()) putText(query, A_COOKIE, cookie);
    putU32(query, A_POSITION, static_cast<uint32_t>(body.size()));
    return PMP_RESULT_NONE;
  }

  std::string text;
  if (!pmp_uncompress(body, text)) {
    logTexts(368, log_ident, {});
    pmp_save_response(body, ".zip");
    text = body;
  }
  lsp_code = 0;
  lsp_message.clear();
  if (pmp_check_policy_text(lsp_hash, text, lsp_message, log_ident, true)) {
    body = std::move(text);
    return PMP_RESULT_DONE;
  }
  lsp_code = 2;
  if (lsp_message.empty()) lsp_message = "received_bad_response_from_server";
  body.clear();
  return PMP_RESULT_BAD;
}

UpLspRequest_t::UpLspRequest_t(const char* requestName) : LspRequest_t(requestName) {}

void UpLspRequest_t::build(IkeQuery& query) {
  LspRequest_t::build(query);
  PmpUpdateService* update = pmp_update_service();
  if (update == nullptr) return;
  std::string state, message;
  update->get_status(state, message, send_identity);
  if (!state.empty()) putText(query, A_HEADER, state);
  if (!message.empty()) putText(query, A_HEADER, message);
}

}  // namespace PMP

void pmp_parse_lsp_attrs(IkeQuery& query, PmpLspReply& reply) {
  const uint32_t n = query.receivedCount(kAttrKind);
  for (uint32_t i = 0; i < n; ++i) {
    IkeQueryValue v;
    if (!query.receivedValue(kAttrKind, i, v)) continue;
    const char* data = reinterpret_cast<const char*>(v.data);
    switch (v.type) {
      case A_BODY:
      case A_BODY_LAST:
        reply.has_chunk = true;
        reply.chunk = v.data;
        reply.chunk_length = v.length;
        if (v.type == A_BODY_LAST) reply.last = true;
        break;
      case A_POSITION:
        if (v.length == 4)
          reply.position =
              (uint32_t{v.data[0]} << 24) | (uint32_t{v.data[1]} << 16) | (uint32_t{v.data[2]} << 8) | v.data[3];
        break;
      case A_HASH:
        // Anything else could never match a computed hash, yet would be held and sent to every later server.
        if (isPolicyHash(data, v.length)) {
          reply.has_hash = true;
          reply.hash.assign(data, v.length);
        }
        break;
      case A_COOKIE:
        if (v.length > 0 && v.length <= kMaxEchoedValue) {
          reply.has_cookie = true;
          reply.cookie.assign(data, v.length);
        }
        break;
      case A_VERSION:
        if (v.length == 2) reply.version = (uint32_t{v.data[0]} << 8) | v.data[1];
        break;
      case A_HEADER:
        if (v.length >= 12) {
          std::string header(data, v.length);
          if (startsNoCase(header, "pmp_timeout=")) {
            const long t = std::strtol(header.c_str() + 12, nullptr, 10);
            if (t >= 5 && t <= 0x7FFFFFFF) reply.timeout = static_cast<uint32_t>(t);
          }
        }
        break;
      default:
        break;
    }
  }
}

bool pmp_check_policy_text(const std::string& expectedHash, std::string& text, std::string& message, const idref& ident,
                           bool save) {
  auto reject = [&](const std::string& checked) {
    if (save) pmp_save_response(checked, "");
    return false;
  };
  if (startsNoCase(text, "<?xml")) {
    XMLDocument doc("PXNPolicy");
    try {
      std::istringstream in(text);
      doc.Read(in);
    } catch (const XMLParserError& e) {
      // The reader's reasons quote the server's tag names.
      logTexts(370, ident, {elog::caller_text(e.what())});
      return reject(text);
    } catch (const XMLHashError& e) {
      logTexts(370, ident, {elog::caller_text(e.what())});
      return reject(text);
    }
    if (doc.NameEqual("response")) {
      const std::string* code = doc.FindAttr("code");
      if (code == nullptr || *code != "0") {
        // The message goes back to the server in the next first message: only its beginning, so that it fits.
        std::string said = doc.GetBody();
        cutText(said, kMaxServerText);
        // The server's own words go back to it as they were; the log shows them escaped.
        logTexts(373, ident, {elog::caller_text(said)});
        message = "received_error_response_from_server: " + said;
        return reject(text);
      }
      text = doc.GetBody();
    } else if (!doc.NameEqual("algpolicy")) {
      std::string root = doc.GetName();
      cutText(root, kMaxServerText);
      logTexts(371, ident, {elog::caller_text(root)});
      return reject(text);
    }
  }
  std::string hash;
  policy_text_hash(text, hash);
  if (hash == expectedHash) {
    if (save) pmp_save_response(text, ".lsp");
    return true;
  }
  logTexts(372, ident, {expectedHash, hash});
  return reject(text);
}

bool pmp_compress(const std::string& input, std::string& output) {
  if (input.empty()) return true;
  uLongf length = compressBound(static_cast<uLong>(input.size()));
  std::string out(length, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(input.data()),
                static_cast<uLong>(input.size()), Z_DEFAULT_COMPRESSION) != Z_OK)
    return false;
  out.resize(length);
  output = std::move(out);
  return true;
}

bool pmp_uncompress(const std::string& input, std::string& output, size_t maxOutput) {
  // Inflated into pieces of at most 1 MiB and joined once the stream has ended, so that a bomb costs no more than
  // the cap and a growing buffer never holds two copies. The pieces start small and double, so that a short
  // body does not cost a cleared megabyte.
  constexpr size_t kFirstPiece = size_t{16} << 10, kPiece = size_t{1} << 20;
  size_t pieceSize = kFirstPiece;
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return false;
  std::vector<std::string> pieces;
  size_t produced = 0;
  size_t consumed = 0;
  int rc = Z_OK;
  while (true) {
    if (produced >= maxOutput) {
      rc = Z_MEM_ERROR;
      break;
    }
    std::string piece(std::min(pieceSize, maxOutput - produced), '\0');
    pieceSize = std::min(pieceSize * 2, kPiece);
    const size_t inChunk = std::min<size_t>(input.size() - consumed, 1u << 30);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data() + consumed));
    zs.avail_in = static_cast<uInt>(inChunk);
    zs.next_out = reinterpret_cast<Bytef*>(piece.data());
    zs.avail_out = static_cast<uInt>(piece.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    consumed += inChunk - zs.avail_in;
    const size_t got = piece.size() - zs.avail_out;
    produced += got;
    piece.resize(got);
    if (got != 0) pieces.push_back(std::move(piece));
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR && got == 0) break;  // the input ended before the stream did
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
  }
  inflateEnd(&zs);
  // Bytes after the end of the stream mean the body is not one zlib stream.
  if (rc != Z_STREAM_END || consumed != input.size()) return false;
  std::string out;
  out.reserve(produced);
  for (const std::string& piece : pieces) out += piece;
  output = std::move(out);
  return true;
}

bool pmp_save_response(const std::string& data, const char* suffix) {
  const char* dir = systemLogDir();
  if (dir == nullptr) return false;
  const std::string path = std::string(dir) + "pxnresponse.dat" + (suffix ? suffix : "");
  const std::string tmp = path + ".tmp";
  // Written aside and renamed over the old copy, never through a link someone planted.
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const bool ok = ::close(fd) == 0 && done == data.size();
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

std::string pmp_sysid_text() {
  std::lock_guard<std::mutex> g(g_sysidLock);
  if (!g_sysid.empty()) return g_sysid;
  std::string text = buildSysid();
  if (text.size() < 9 || text.compare(text.size() - 9, 9, "undefined") != 0) g_sysid = text;
  return text;
}

void pmp_sysid_add(IkeQuery& query) { putText(query, A_HEADER, pmp_sysid_text()); }

void pmp_sysid_invalidate(bool before) {
  if (before) return;
  std::lock_guard<std::mutex> g(g_sysidLock);
  g_sysid.clear();
}
