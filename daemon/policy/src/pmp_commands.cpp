// The server's commands carried in a policy request's reply, and the replies that answer them: posted in chunks
// behind the running request so that they go out in the same session.
#include <policy/pmp_client.h>

#include "lsp_log.h"
#include "pmp_services.h"
#include "pmp_wire.h"

#include <dirmap/dirmap.h>
#include <kernel_link/netif.h>
#include <logsink/message.h>
#include <notifyhub/notifyhub.h>
#include <openssl/evp.h>
#include <textutil/textutil.h>
#include <update/update.h>

#include <algorithm>
#include <cstring>

using namespace pmp_wire;

namespace {

constexpr size_t kChunk = 1020;
constexpr char kXmlHeader[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// The value of the first header with the prefix; false when there is none.
bool findHeader(IkeQuery& query, const char* prefix, std::string& value, bool allowEmpty = true) {
  const uint32_t n = query.receivedCount(kAttrKind);
  for (uint32_t i = 0; i < n; ++i) {
    IkeQueryValue v;
    if (!query.receivedValue(kAttrKind, i, v) || v.type != A_HEADER) continue;
    const char* data = reinterpret_cast<const char*>(v.data);
    if (!allowEmpty && v.length == 0) continue;
    if (!startsNoCase(data, v.length, prefix)) continue;
    const size_t skip = std::strlen(prefix);
    value.assign(data + skip, v.length - skip);
    return true;
  }
  return false;
}

// Every "update_uri=" value split at each space, empty pieces kept, in header order.
std::vector<std::string> updateAddresses(IkeQuery& query) {
  std::vector<std::string> out;
  const uint32_t n = query.receivedCount(kAttrKind);
  for (uint32_t i = 0; i < n; ++i) {
    IkeQueryValue v;
    if (!query.receivedValue(kAttrKind, i, v) || v.type != A_HEADER) continue;
    const char* data = reinterpret_cast<const char*>(v.data);
    if (!startsNoCase(data, v.length, "update_uri=")) continue;
    std::string value(data + 11, v.length - 11);
    size_t start = 0;
    while (true) {
      const size_t space = value.find(' ', start);
      out.push_back(value.substr(start, space == std::string::npos ? std::string::npos : space - start));
      if (space == std::string::npos) break;
      start = space + 1;
    }
  }
  return out;
}

// SHA-256 as upper-case hex, for logging what an import carried without keeping it.
std::string sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) return "unavailable";
  std::string out;
  hex_append_upper(digest, length, out, 0);
  return out;
}

using PMP::client::PostRequest_t;

void submitOrDrop(PostRequest_t* reply, bool queueWhenIdle) {
  if (!PMP::client_submit(*reply, queueWhenIdle)) delete reply;
}

void certRequestStep(em_call_t* call) {
  auto* reply = static_cast<PostRequest_t*>(call->data);
  if (call->stop != 0) {
    delete reply;
    return;
  }
  std::string out;
  PmpCertCommands* certificates = pmp_cert_commands();
  bool ok = false;
  if (certificates != nullptr) {
    ok = certificates->make_cert_request(reply->body, out, reply->log_ident);
  } else {
    out = "certificate requests are not available";
  }
  if (ok) {
    reply->body = std::move(out);
    reply->message.clear();
  } else {
    reply->message = std::move(out);
  }
  submitOrDrop(reply, true);
}

void importStep(em_call_t* call) {
  auto* reply = static_cast<PostRequest_t*>(call->data);
  if (call->stop != 0) {
    delete reply;
    return;
  }
  PmpCertCommands* certificates = pmp_cert_commands();
  if (certificates != nullptr) {
    certificates->import_certs(reply->body, std::string(), reply->message);
  } else {
    reply->message = "certificate import is not available";
  }
  reply->body.clear();
  submitOrDrop(reply, true);
}

// The received body of a certificate command, inflated into the reply; what cannot be inflated goes as it came.
void takeCertBody(PostRequest_t* reply, std::string& received, const idref& ident, const char* zipSuffix,
                  const char* plainSuffix) {
  if (pmp_uncompress(received, reply->body)) {
    if (plainSuffix != nullptr) pmp_save_response(reply->body, plainSuffix);
  } else {
    logTexts(368, ident, {});
    reply->body = received;
    if (zipSuffix != nullptr) pmp_save_response(received, zipSuffix);
  }
  received.clear();
}

bool runCommand(const std::string& command, const std::string& id, uint16_t version, const std::string& agent,
                const std::string& cookie, std::string& received, const idref& ident) {
  if (command == "cert-get-personal") {
    auto* reply = new PostRequest_t("getcerts", version, command, id, agent, cookie, ident);
    PmpCertCommands* certificates = pmp_cert_commands();
    if (certificates == nullptr || !certificates->export_certs(reply->body)) {
      reply->body.clear();
      reply->message = "certificate export is not available";
    }
    submitOrDrop(reply, true);
    return true;
  }
  if (command == "cert-genreq") {
    auto* reply = new PostRequest_t("genreq", version, command, id, agent, cookie, ident);
    takeCertBody(reply, received, ident, ".genreq.zip", ".genreq.xml");
    EM_AsyncCall(certRequestStep, reply);
    return true;
  }
  if (command == "cert-import") {
    auto* reply = new PostRequest_t("certimport", version, command, id, agent, cookie, ident);
    // Certificates and private keys: never written to a diagnostic copy; the log gets the size and digest.
    std::string data;
    const bool inflated = pmp_uncompress(received, data);
    if (!inflated) {
      logTexts(368, ident, {});
      data = received;
    }
    logTexts(1, ident, {"cert-import ", std::to_string(data.size()) + " bytes, SHA-256 " + sha256Hex(data)});
    reply->body = std::move(data);
    received.clear();
    EM_AsyncCall(importStep, reply);
    return true;
  }
  if (command == "get-info") {
    auto* reply = new PostRequest_t("getinfo", version, command, id, agent, cookie, ident);
    reply->body = pmp_get_info_document(agent);
    submitOrDrop(reply, true);
    return true;
  }
  // The command is the server's header as sent: shown, never allowed to continue the record or start another.
  logTexts(7, ident, {"Unknown command: " + elog::caller_text(command)});
  return false;
}

bool findCommand(IkeQuery& query, std::string& command, std::string& id) {
  if (!findHeader(query, "pmp-cmd=", command)) return false;
  // The id is echoed in the reply's last chunk beside the other headers; one longer than any id needs is not used.
  if (!findHeader(query, "pmp-cmd-id=", id) || id.size() > kMaxEchoedValue) id.clear();
  return true;
}

const idref kNoOwner{0, 0, 3, 0, 0};

}  // namespace

void PmpSystemUpdateService::get_status(std::string& state, std::string& message, bool sendIdentity) {
  update::get_status(state, message, sendIdentity);
}

void PmpSystemUpdateService::get_status_xml(std::string& out) { update::get_status_xml(out); }

void PmpSystemUpdateService::process_async(uint32_t command, const std::vector<std::string>& addresses,
                                           const std::string& commandId, uint32_t version, const std::string& agent,
                                           const std::string& cookie, const idref& ident) {
  update::process_async(command, addresses, commandId, static_cast<uint16_t>(version), agent, cookie, &ident);
}

std::string pmp_get_info_document(const std::string& agent) {
  std::string doc = kXmlHeader;
  doc += "<get-info>\n<agent version=\"" + xml_escape(agent) + "\" />\n";
  if (PmpUpdateService* update = pmp_update_service()) update->get_status_xml(doc);
  kernel_link::RNetworkInterfacesManager::instance().netif_write_xml(doc);
  doc += "</get-info>\n";
  return doc;
}

namespace PMP {

bool LspRequest_t::handleCommand(IkeQuery& query, uint32_t version, uint32_t& commandResult) {
  commandResult = PMP_RESULT_REFUSED;
  std::string command, id;
  if (!findCommand(query, command, id)) return false;
  return runCommand(command, id, static_cast<uint16_t>(version), agent, cookie, body, log_ident);
}

bool UpLspRequest_t::handleCommand(IkeQuery& query, uint32_t version, uint32_t& commandResult) {
  commandResult = PMP_RESULT_REFUSED;
  PmpUpdateService* update = pmp_update_service();
  std::string value;
  if (findHeader(query, "update_cmd=", value, false)) {
    const uint32_t command = value == "0" ? 0 : value == "1" ? 1 : value == "2" ? 2 : 5;
    if (update != nullptr)
      update->process_async(command, updateAddresses(query), std::string(), version, agent, cookie, log_ident);
    return true;
  }
  std::string command, id;
  if (!findCommand(query, command, id)) return false;
  if (command == "update-status") {
    auto* reply = new client::PostRequest_t("updatestatus", static_cast<uint16_t>(version), command, id, agent, cookie,
                                            log_ident);
    reply->body = kXmlHeader;
    if (update != nullptr) update->get_status_xml(reply->body);
    submitOrDrop(reply, false);
    return true;
  }
  const uint32_t updateCommand = command == "update-check"      ? 0
                                 : command == "update-download" ? 1
                                 : command == "update-install"  ? 2
                                                                : 3;
  if (updateCommand != 3) {
    if (update != nullptr)
      update->process_async(updateCommand, updateAddresses(query), id, version, agent, cookie, log_ident);
    return true;
  }
  return runCommand(command, id, static_cast<uint16_t>(version), agent, cookie, body, log_ident);
}

namespace client {

PostRequest_t::PostRequest_t(const char* requestName, uint16_t replyVersion, std::string replyCommand,
                             std::string replyId, const std::string& agentText, const std::string& cookieText,
                             const idref& ident)
    : Request_t(requestName), version(replyVersion), command(std::move(replyCommand)), command_id(std::move(replyId)) {
  agent = agentText;
  cookie = cookieText;
  log_ident = ident;
}

void PostRequest_t::build(IkeQuery& query) {
  std::string packed;
  if (pmp_compress(body, packed)) body = std::move(packed);
  putChunk(query);
}

void PostRequest_t::putChunk(IkeQuery& query) {
  setSend(query);
  putU16(query, A_VERSION, version == 0 ? 4 : version);
  const size_t start = std::min<size_t>(position, body.size());
  const size_t remaining = body.size() - start;
  position += kChunk;
  if (remaining > kChunk) {
    put(query, A_BODY, body.data() + start, kChunk);
    return;
  }
  if (!cookie.empty()) putText(query, A_COOKIE, cookie);
  if (!command.empty()) putText(query, A_HEADER, "pmp-cmd=" + command);
  if (!command_id.empty()) putText(query, A_HEADER, "pmp-cmd-id=" + command_id);
  if (!agent.empty()) putText(query, A_AGENT, agent);
  if (!message.empty()) putText(query, A_MESSAGE, message);
  pmp_sysid_add(query);
  put(query, A_BODY_LAST, body.data() + start, remaining);
}

uint32_t PostRequest_t::handleResponse(IkeQuery& query) {
  if (position >= body.size()) return PMP_RESULT_DONE;
  putChunk(query);
  return PMP_RESULT_NONE;
}

void PostRequest_t::complete() {
  if (!caller_owns) delete this;
}

}  // namespace client
}  // namespace PMP

bool pmp_update_status_cb(const std::string& commandId, const std::string& status) {
  std::string cookie;
  PMP::client_session_cookie(cookie);
  const char* product = productSpecs();
  auto* reply = new PMP::client::PostRequest_t("updatestatus", 4, "update-status", commandId,
                                               product != nullptr ? product : "", cookie, kNoOwner);
  reply->body = kXmlHeader + status;
  if (PMP::client_submit(*reply, false)) return true;
  delete reply;
  return false;
}

bool pmp_update_check_cb() {
  std::string cookie;
  PMP::client_session_cookie(cookie);
  const char* product = productSpecs();
  PMP::client::PostRequest_t reply("update-check", 4, "update-check", std::string(), product != nullptr ? product : "",
                                   cookie, kNoOwner);
  reply.caller_owns = true;
  if (!PMP::client_submit(reply, false)) return false;
  return PMP::client_wait(reply) == PMP::PMP_RESULT_DONE;
}
