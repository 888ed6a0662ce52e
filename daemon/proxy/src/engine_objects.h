#pragma once
// The engine's connection objects: listener, session, target, tunnel, and the request/response exchanges that keep
// a client's answers in the order of its requests.
#include <proxy/engine.h>
#include <proxy/monitor.h>
#include <proxy/http_parser.h>
#include <proxy/proxy_log.h>

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

struct ProxySession;
struct ProxyTarget;

// Bytes for one socket: the buffer handed to the event manager stays untouched until its send completes, while
// newer bytes gather in `pending`.
struct ProxyOutQueue {
  std::string sending;
  std::string pending;
  bool busy = false;
  size_t waiting() const { return sending.size() + pending.size(); }
};

// One request of a client and its answer. The client receives the answers in the order of the requests: the
// front exchange's bytes go straight out, later ones gather in `held` until those before them are done.
struct ProxyExchange {
  ProxyTarget* target = nullptr;  // null once answered by the proxy itself
  const ProxyRule* rule = nullptr;
  bool head = false;
  bool done = false;
  bool endsAtClose = false;  // a relayed body that ran to the server's close: the client's connection closes after it
  std::string held;
};

struct ProxyListener {
  uint64_t monitorKey = 0;
  uint32_t address = 0;
  uint16_t port = 0;
  EM_TCP_HANDLE handle;
  bool listening = false;
  // The listening socket's connection callback goes through the gate, which outlives the listener until the
  // socket's close has completed.
  struct Gate* gate = nullptr;
  std::mutex lock;  // sessions, lingering, stopped
  std::list<ProxySession*> sessions;
  // Closed sessions whose client connection lingers; the stop closes them at once.
  std::list<ProxySession*> lingering;
  bool stopped = false;
  // By filter id; shared with the sessions that use a rule set, which may outlive the listener.
  std::map<uint32_t, std::shared_ptr<ProxyRuleSet>> ruleSets;
};

enum class RequestState : uint8_t {
  Headers,      // reading a request's header section
  BodyForward,  // the body goes to `bodyTarget`
  BodyDiscard,  // the request was answered by the proxy: its body is read and dropped
  Resolving,    // the destination's name is being resolved; received bytes wait in `stash`
  Failed,       // the request could not be read: nothing more is read from this client
};

enum class ResponseState : uint8_t { Head, Relay, Discard, Failed };

struct ProxyTunnel {
  ProxySession* session = nullptr;
  // The CONNECT's exchange: "200 Ok" and the server's bytes reach the client after the answers to the requests
  // before it. Null once the tunnel has ended.
  ProxyExchange* exchange = nullptr;
  EM_TCP_HANDLE handle;
  bool connected = false;
  bool readPaused = false;
  bool sendingEnded = false;  // the client ended its sending side and the server was told so
  ProxyOutQueue out;
  ProxyLogTag tag;
};

struct ProxyTarget {
  uint64_t monitorKey = 0;
  ProxySession* session = nullptr;
  EM_TCP_HANDLE handle;
  bool started = false;
  bool connected = false;
  bool closing = false;
  bool readPaused = false;
  uint32_t address = 0;
  uint16_t port = 0;
  uint32_t ipsecRule = 0;
  bool redirect = false;  // the first request came through a REDIRECT action
  lpsadb_filter_ref proxyFilter;
  ProxyOutQueue out;
  HttpResponseParser response;
  // The request the response being received answers, taken when its first byte arrives; null for a response
  // nobody asked for.
  ProxyExchange* answering = nullptr;
  std::string responseHead;  // the response's bytes up to its decision
  uint64_t responseSize = 0;
  bool relayedSome = false;  // bytes of the current response reached the client
  ResponseState responseState = ResponseState::Head;
  std::deque<ProxyExchange*> awaiting;  // requests sent and not yet answered, oldest first
  ProxyLogTag tag;
};

struct ProxySession {
  uint64_t monitorKey = 0;
  ProxyListener* listener = nullptr;  // null once closing
  EM_TCP_HANDLE clientHandle;
  bool accepted = false;
  std::shared_ptr<const ProxyRuleSet> ruleSet;
  uint32_t requestedAddress = 0;
  uint16_t requestedPort = 0;
  uint32_t localAddress = 0;
  uint32_t id = 0;
  ProxyLogTag tag;
  std::recursive_mutex lock;
  uint32_t references = 1;

  bool holdsDescriptor = false;  // counted in the engine's descriptor bound until freed

  HttpRequestParser request;
  std::string requestBytes;  // the request's bytes up to its decision
  // Milliseconds of the steady clock at the first byte of the request head being received (of the first head: at
  // the session's open); 0 while none is. Moved on by the time the client's reading stood paused.
  int64_t headStarted = 0;
  // The same clock since the proxy answered the request whose body is being dropped (read in BodyDiscard only).
  int64_t discardStarted = 0;
  RequestState requestState = RequestState::Headers;
  ProxyTarget* bodyTarget = nullptr;
  // Received bytes not handled yet: while a name resolves, or while the client's answers pile up unread.
  std::string stash;
  bool clientReadPaused = false;
  int64_t readPausedAt = 0;  // milliseconds of the steady clock when the client's reading last paused

  std::deque<std::unique_ptr<ProxyExchange>> exchanges;
  ProxyOutQueue clientOut;
  bool closeWhenFlushed = false;
  // The client's connection failed a send, or the client ended its sending side: its close needs no linger.
  bool clientFailed = false;
  bool clientInputEnded = false;
  // Set while the closed session's client connection lingers: the listener whose `lingering` list holds it.
  ProxyListener* lingerListener = nullptr;
  int64_t lingerStarted = 0;  // milliseconds of the steady clock
  size_t lingerBytes = 0;     // read and dropped since
  // No more requests come (the client sent its last byte, or one of them could not be read); the session closes
  // once its answers are out.
  bool clientEnded = false;
  std::string closeReason;

  std::list<ProxyTarget*> targets;
  ProxyTunnel* tunnel = nullptr;
  int64_t lastActivity = 0;  // seconds of the steady clock
};
