// The policy-server client: one queue of requests served one after another inside policy-server sessions that
// the IKE engine runs, and the policy requests that fetch a policy in chunks over the sessions' configuration
// attributes.
//
// The engine reaches the client through the exchange's IkeQuery: receivedCount(21) is the received
// configuration kind (0: build the first message, 2: a reply arrived), receivedCount(22) and receivedValue(22, i)
// the received attributes with their local codes, storedValue(25) the request attached to the exchange (the
// pointer itself, or null) and offerValue(25, request) attaches one (null detaches); offerValue(21, &one) says
// that the client has attributes to send and offerTyped(22, code, bytes, length) adds one.
#pragma once

#include <policy/export.h>
#include <policy/lp_services.h>

#include <ike/ike_query.h>
#include <lp_cfg/pmp.h>
#include <lpcfg/idref.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace PMP {

class Request_t;
struct RequestQueue;

// The queue link of a request: queue names the queue holding it, null when it is in none.
struct RequestLink {
  RequestLink* next = nullptr;
  RequestLink* prev = nullptr;
  Request_t* owner = nullptr;
  RequestQueue* queue = nullptr;
};

// Results of a request.
enum : uint32_t {
  PMP_RESULT_NONE = 0,         // queued or in progress; from handleResponse: the exchange continues
  PMP_RESULT_DONE = 1,         // completed
  PMP_RESULT_STOPPED = 2,      // stopped before it completed
  PMP_RESULT_REFUSED = 3,      // the engine refused the session, or the server's command was carried out
  PMP_RESULT_BAD = 4,          // the server's answer was unusable
  PMP_RESULT_FAILED = 5,       // the session ended with an error (see error)
  PMP_RESULT_NOT_STARTED = 6,  // the engine refused to start the session (handled like 5, without "connected")
};

// The no-session rule id: the policy's undefined id, never the policy-server rules' own id (which the activation
// passes), so that a session for them counts as wanted.
inline constexpr uint32_t kPmpNoRule = LPCFG::kUndefinedRuleId;
static_assert(kPmpNoRule != LPCFG::kPmpRuleId);

class POLICY_API Request_t {
public:
  explicit Request_t(const char* requestName);
  virtual ~Request_t();
  Request_t(const Request_t&) = delete;
  Request_t& operator=(const Request_t&) = delete;

  // Puts the request's first message into the outgoing payload.
  virtual void build(IkeQuery& query);
  // Reads the reply; 0 when the request has put a continuation, else its result.
  virtual uint32_t handleResponse(IkeQuery& query);
  // Called once, under the client's lock, when the request leaves the queues for good.
  virtual void complete() {}

  RequestLink link;
  uint32_t result = 0;
  bool send_identity = true;
  std::string cookie;
  std::string agent;
  uint32_t server_addr = 0;
  idref log_ident{0, 0, 65535, 0, 0};
  std::string error;
  const char* name;

protected:
  // Steps shared by every first message and every reply.
  void buildBase(IkeQuery& query);
  void refresh(IkeQuery& query);
  // The first received cookie when it differs from the held one (stored); false otherwise.
  bool takeCookie(IkeQuery& query);
};

// A policy fetched in chunks; body holds the received bytes, and after success the policy text.
class POLICY_API LspRequest_t : public Request_t {
public:
  explicit LspRequest_t(const char* requestName);

  void build(IkeQuery& query) override;
  uint32_t handleResponse(IkeQuery& query) override;
  // Carries out a command of the reply; true with the result when one was handled. Plain policy requests
  // know no commands.
  virtual bool handleCommand(IkeQuery& query, uint32_t version, uint32_t& commandResult);

  std::string lsp_hash;
  std::string body;
  uint16_t lsp_code = 0;
  std::string lsp_message;
  uint32_t timeout = 10;
};

// The activation's policy request: adds the update service's state to its first message and understands the
// update commands.
class POLICY_API UpLspRequest_t : public LspRequest_t {
public:
  explicit UpLspRequest_t(const char* requestName);
  void build(IkeQuery& query) override;
  bool handleCommand(IkeQuery& query, uint32_t version, uint32_t& commandResult) override;
};

namespace client {

// A reply to the server (a command's answer or a status report), posted in chunks of 1020 bytes with the
// headers on the last one. Unless caller_owns is set it deletes itself when it completes.
class POLICY_API PostRequest_t : public Request_t {
public:
  PostRequest_t(const char* requestName, uint16_t replyVersion, std::string replyCommand, std::string replyId,
                const std::string& agentText, const std::string& cookieText, const idref& ident);
  void build(IkeQuery& query) override;
  uint32_t handleResponse(IkeQuery& query) override;
  void complete() override;

  uint16_t version;
  std::string command;
  std::string command_id;
  std::string body;
  uint32_t position = 0;
  std::string message;
  bool caller_owns = false;

private:
  void putChunk(IkeQuery& query);
};

}  // namespace client

// Takes the client's neighbours for as long as the process runs and follows the UPDATE settings.
POLICY_API void client_init(const PmpClientServices& services);
// Follows the UPDATE settings only (the IKE module's start, which finds the client's neighbours in place).
POLICY_API void client_init();
POLICY_API void client_finit();
// Runs the request in a session of the policy-server rule and waits for its result.
POLICY_API uint32_t client_execute(Request_t& request, uint32_t rule);
// Queues the request without waiting; false (not queued) when no session is wanted and queueWhenIdle is off.
POLICY_API bool client_submit(Request_t& request, bool queueWhenIdle);
POLICY_API uint32_t client_wait(Request_t& request);
// Abandons the session: the request in flight and every queued one end stopped.
POLICY_API void client_reset();
// Deletes the session's IKE SA and waits until the queue is empty.
POLICY_API void client_stop();
POLICY_API void client_session_cookie(std::string& out);

}  // namespace PMP

// The policy-server client as the activations run their requests.
class POLICY_API PmpClientExecutor final : public PmpExecutor {
public:
  uint32_t client_execute(PMP::Request_t& request, uint32_t rule) override;
};

// The platform's update service.
class POLICY_API PmpSystemUpdateService final : public PmpUpdateService {
public:
  void get_status(std::string& state, std::string& message, bool sendIdentity) override;
  void get_status_xml(std::string& out) override;
  void process_async(uint32_t command, const std::vector<std::string>& addresses, const std::string& commandId,
                     uint32_t version, const std::string& agent, const std::string& cookie,
                     const idref& ident) override;
};

// The update service while its module runs (null before its start and after its stop: update requests carry no
// state lines and update commands are dropped).
POLICY_API void pmp_set_update_service(PmpUpdateService* service);

// The update service's callbacks: a status report to post, and an update check to announce (true when the
// server took it).
POLICY_API bool pmp_update_status_cb(const std::string& commandId, const std::string& status);
POLICY_API bool pmp_update_check_cb();

// The "get-info" document.
POLICY_API std::string pmp_get_info_document(const std::string& agent);

// The engine's calls: attributes to put or received on an exchange of a session, and a session's end (context
// is the request handed to ike_start_pmp_session; false when it is 0).
POLICY_API void pmp_client_on_ike_attributes(IkeQuery& query);
POLICY_API bool pmp_client_session_done(uint64_t context, const char* failure);

// Received bodies and inflated texts are refused beyond this.
inline constexpr size_t kPmpMaxBody = size_t{64} << 20;

// The reply's attributes as the policy request reads them.
struct PmpLspReply {
  uint32_t version = 0;
  bool has_cookie = false;
  std::string cookie;
  bool has_hash = false;
  std::string hash;
  bool has_chunk = false;
  const uint8_t* chunk = nullptr;
  size_t chunk_length = 0;
  uint32_t position = 0;
  bool last = false;
  uint32_t timeout = 0;
};
POLICY_API void pmp_parse_lsp_attrs(IkeQuery& query, PmpLspReply& reply);

// Checks an answer against the expected hash: an "<?xml" text must have the root "algpolicy" or
// <response code="0"> (whose text then replaces it). Logs 370 to 373 and, when save is set, writes the
// diagnostic copies. True when accepted.
POLICY_API bool pmp_check_policy_text(const std::string& expectedHash, std::string& text, std::string& message,
                                      const idref& ident, bool save);
// zlib (RFC 1950) helpers; inflation stops with false past maxOutput.
POLICY_API bool pmp_compress(const std::string& input, std::string& output);
POLICY_API bool pmp_uncompress(const std::string& input, std::string& output, size_t maxOutput = kPmpMaxBody);
// Writes "pxnresponse.dat" + suffix in the log folder; false when it cannot.
POLICY_API bool pmp_save_response(const std::string& data, const char* suffix);
// Adds the machine identity header; the identity cache is emptied by pmp_sysid_invalidate(false).
POLICY_API void pmp_sysid_add(IkeQuery& query);
POLICY_API void pmp_sysid_invalidate(bool before);
// The identity text as sent ("pmp-sysid=...").
POLICY_API std::string pmp_sysid_text();
