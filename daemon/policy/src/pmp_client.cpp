// The policy-server client: one queue of requests, a session asked of the IKE engine whenever a request enters an
// idle queue, and every queued request served in turn inside that session.
#include <policy/pmp_client.h>

#include "lsp_log.h"
#include "pmp_services.h"
#include "pmp_wire.h"

#include <ike/engine_requests.h>
#include <notifyhub/notifyhub.h>
#include <optstore/groups.h>
#include <optstore/listener.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace PMP {

struct RequestQueue {
  RequestLink* head = nullptr;
  RequestLink* tail = nullptr;
  uint32_t count = 0;
};

}  // namespace PMP

namespace {

using Queue = PMP::RequestQueue;

constexpr uint32_t kConfigKind = 21;
constexpr uint32_t kRequestSlot = 25;
constexpr uint32_t kSaKindPmp = 5;

struct Stats {
  uint32_t started_ok = 0, started_failed = 0, ended_error = 0, ended_ok = 0, next_attached = 0, none_attached = 0,
           invalid = 0, stopped_reply = 0, stopped_queue = 0, async_ok = 0, async_failed = 0;
};

struct State {
  std::mutex lock;
  std::condition_variable wake;
  Queue active;
  Queue pending;
  uint64_t sa_handle = 0;
  uint32_t rule_id = PMP::kPmpNoRule;
  std::string cookie;
  Stats stats;
  // Set when the stop gave up waiting for the engine: the exchanges' request slots may name gone requests.
  bool closed = false;
};

constexpr int kFinitRounds = 2;
constexpr std::chrono::milliseconds kFinitRound{20000};

State& state() {
  static State s;
  return s;
}

std::atomic<PmpRuleLookup*> g_rules{nullptr};
std::atomic<PmpCertCommands*> g_certificates{nullptr};
std::atomic<PmpUpdateService*> g_update{nullptr};

void append(Queue& q, PMP::RequestLink* link) {
  link->next = nullptr;
  link->prev = q.tail;
  if (q.tail != nullptr) {
    q.tail->next = link;
  } else {
    q.head = link;
  }
  q.tail = link;
  link->queue = &q;
  ++q.count;
}

void remove(Queue& q, PMP::RequestLink* link) {
  if (link->prev != nullptr) {
    link->prev->next = link->next;
  } else {
    q.head = link->next;
  }
  if (link->next != nullptr) {
    link->next->prev = link->prev;
  } else {
    q.tail = link->prev;
  }
  link->next = link->prev = nullptr;
  link->queue = nullptr;
  --q.count;
}

void pushFront(Queue& q, PMP::RequestLink* link) {
  link->prev = nullptr;
  link->next = q.head;
  if (q.head != nullptr) {
    q.head->prev = link;
  } else {
    q.tail = link;
  }
  q.head = link;
  link->queue = &q;
  ++q.count;
}

void moveAll(Queue& from, Queue& to) {
  while (from.head != nullptr) {
    PMP::RequestLink* l = from.head;
    remove(from, l);
    append(to, l);
  }
}

void endAll(Queue& q, uint32_t result, const char* text) {
  while (q.head != nullptr) {
    PMP::RequestLink* l = q.head;
    remove(q, l);
    PMP::Request_t* r = l->owner;
    if (r->result == PMP::PMP_RESULT_NONE) {
      r->result = result;
      r->error = text != nullptr ? text : "";
    }
    r->complete();
  }
}

void writeStats(State& s) {
  if (!ZOZIDUV::server.LOG.VERBOSE_MODE_ON.get()) return;
  std::string names;
  int n = 0;
  for (PMP::RequestLink* l = s.active.head; l != nullptr && n < 10; l = l->next, ++n) {
    if (n != 0) names += ", ";
    names += l->owner->name;
  }
  const Stats& c = s.stats;
  std::string line = "requests: " + names + ", counts: ike init: " + std::to_string(c.started_ok) + "/" +
                     std::to_string(c.started_failed) + " async: " + std::to_string(c.async_ok) + "/" +
                     std::to_string(c.async_failed) + " end: " + std::to_string(c.ended_error) + "/" +
                     std::to_string(c.ended_ok) + ", pmp end: " + std::to_string(c.next_attached) + "/" +
                     std::to_string(c.none_attached) + " invalid: " + std::to_string(c.invalid) +
                     " stop: " + std::to_string(c.stopped_reply) + "/" + std::to_string(c.stopped_queue);
  LspLogMessage m(1);
  m.text("PMP::client_finit ");
  m.text(line);
}

// The request of the exchange, or null; a request stopped in flight is taken out and completed here.
PMP::Request_t* attachedRequest(State& s, IkeQuery& query) {
  auto* r = static_cast<PMP::Request_t*>(const_cast<void*>(query.storedValue(kRequestSlot)));
  if (r == nullptr) return nullptr;
  if (r->result != PMP::PMP_RESULT_STOPPED) return r;
  ++s.stats.stopped_reply;
  // The executor's own link or the request's link: whichever of them is queued.
  for (PMP::RequestLink* l = s.active.head; l != nullptr; l = l->next) {
    if (l->owner == r) {
      remove(s.active, l);
      break;
    }
  }
  r->complete();
  query.offerValue(kRequestSlot, nullptr);
  s.wake.notify_all();
  return nullptr;
}

// Takes finished requests off the head and attaches the first one still to serve (or nothing).
PMP::Request_t* attachNext(State& s, IkeQuery& query) {
  while (s.active.head != nullptr) {
    PMP::RequestLink* l = s.active.head;
    PMP::Request_t* r = l->owner;
    if (r->result == PMP::PMP_RESULT_NONE) {
      query.offerValue(kRequestSlot, r);
      return r;
    }
    remove(s.active, l);
    r->complete();
  }
  query.offerValue(kRequestSlot, nullptr);
  return nullptr;
}

void reportDone(IkeQuery& query) { query.complete(IKE_QUERY_PROCESS_PMP, 0); }

// A first message's attributes, held until the request has put them all. A message too large for the engine to
// write ends the session before anything is sent, and the request would build the same one for every later
// session and server; so whatever the request holds, its error texts ("LSP.Message") are cut to what fits.
class HeldMessage final : public IkeQuery {
public:
  explicit HeldMessage(IkeQuery& query) : query_(query) {}
  HeldMessage(const HeldMessage&) = delete;
  HeldMessage& operator=(const HeldMessage&) = delete;

  IkeQuery* asyncCopy() override { return query_.asyncCopy(); }
  bool alive() const override { return query_.alive(); }
  uint64_t saHandle() const override { return query_.saHandle(); }
  uint8_t majorVersion() const override { return query_.majorVersion(); }
  uint32_t purpose() const override { return query_.purpose(); }
  uint32_t exchangeKind() const override { return query_.exchangeKind(); }
  bool isResponder() const override { return query_.isResponder(); }
  IkeEndpointRecord localEndpoint() const override { return query_.localEndpoint(); }
  IkeEndpointRecord peerEndpoint() const override { return query_.peerEndpoint(); }
  const IkeIdentity& peerIdentity() const override { return query_.peerIdentity(); }
  const idref& logReference() const override { return query_.logReference(); }
  uint64_t ownerId() const override { return query_.ownerId(); }
  const uint32_t& ikeRuleId() const override { return query_.ikeRuleId(); }
  uint32_t credentialType() const override { return query_.credentialType(); }
  uint32_t authMethod() const override { return query_.authMethod(); }
  void complete(uint32_t step, uint32_t error) override { query_.complete(step, error); }
  uint32_t receivedCount(uint32_t kind) const override { return query_.receivedCount(kind); }
  bool receivedValue(uint32_t kind, uint32_t index, IkeQueryValue& value) const override {
    return query_.receivedValue(kind, index, value);
  }
  const void* storedValue(uint32_t kind) const override { return query_.storedValue(kind); }
  bool offerValue(uint32_t kind, const void* value) override { return query_.offerValue(kind, value); }
  bool offerTyped(uint32_t kind, uint32_t type, const uint8_t* bytes, uint32_t length) override {
    if (kind != pmp_wire::kAttrKind) return query_.offerTyped(kind, type, bytes, length);
    held_.push_back({type, std::string(reinterpret_cast<const char*>(bytes), length)});
    return true;
  }

  // Hands the held attributes on in their order.
  void send() {
    size_t size = pmp_wire::kPayloadHeader;
    for (const Attr& a : held_) size += pmp_wire::kAttrHeader + a.value.size();
    for (Attr& a : held_) {
      if (size <= pmp_wire::kFirstMessageLimit) break;
      if (a.type != pmp_wire::A_MESSAGE) continue;
      const size_t over = size - pmp_wire::kFirstMessageLimit, before = a.value.size();
      pmp_wire::cutText(a.value, before > over ? before - over : 0);
      size -= before - a.value.size();
    }
    for (const Attr& a : held_)
      (void)query_.offerTyped(pmp_wire::kAttrKind, a.type, reinterpret_cast<const uint8_t*>(a.value.data()),
                              static_cast<uint32_t>(a.value.size()));
    held_.clear();
  }

private:
  struct Attr {
    uint32_t type;
    std::string value;
  };
  IkeQuery& query_;
  std::vector<Attr> held_;
};

void buildFirst(PMP::Request_t& request, IkeQuery& query) {
  HeldMessage held(query);
  request.build(held);
  held.send();
}

bool startSession(PMP::Request_t* request, uint32_t rule) {
  return ike_start_pmp_session(0, kSaKindPmp, reinterpret_cast<uintptr_t>(request), rule);
}

void startAsync(em_call_t* call) {
  if (call == nullptr || call->stop != 0) return;
  auto* request = static_cast<PMP::Request_t*>(call->data);
  State& s = state();
  std::unique_lock<std::mutex> g(s.lock);
  if (s.rule_id == PMP::kPmpNoRule) {
    endAll(s.active, PMP::PMP_RESULT_STOPPED, nullptr);
    ++s.stats.stopped_queue;
    s.wake.notify_all();
    return;
  }
  while (request->result == PMP::PMP_RESULT_STOPPED) {
    if (s.active.head != nullptr) {
      PMP::RequestLink* head = s.active.head;
      remove(s.active, head);
      head->owner->complete();
    }
    s.wake.notify_all();
    ++s.stats.stopped_queue;
    if (s.active.head == nullptr) return;
    request = s.active.head->owner;
  }
  const uint32_t rule = s.rule_id;
  g.unlock();
  const bool ok = startSession(request, rule);
  g.lock();
  if (ok) {
    ++s.stats.async_ok;
    return;
  }
  ++s.stats.async_failed;
  endAll(s.active, PMP::PMP_RESULT_NOT_STARTED, nullptr);
  s.wake.notify_all();
}

}  // namespace

namespace PMP {

void client_init(const PmpClientServices& services) {
  g_rules.store(&services.rules);
  g_certificates.store(&services.certificates);
  client_init();
}

void client_init() {
  {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.closed = false;
  }
  ZOZIDUV::server.UPDATE.changeCallbacks.emplace_back(pmp_sysid_invalidate);
}

uint32_t client_execute(Request_t& request, uint32_t rule) {
  State& s = state();
  RequestLink local;
  local.owner = &request;
  bool starting = true;
  std::unique_lock<std::mutex> g(s.lock);
  request.result = PMP_RESULT_NONE;
  if (rule == s.rule_id) {
    if (s.active.head != nullptr) starting = false;
  } else {
    s.rule_id = kPmpNoRule;
    s.cookie.clear();
    s.wake.wait(g, [&] { return s.active.head == nullptr; });
    if (request.result == PMP_RESULT_STOPPED) return PMP_RESULT_STOPPED;
    s.sa_handle = 0;
    s.rule_id = rule;
  }
  append(s.active, &local);
  moveAll(s.pending, s.active);
  g.unlock();
  bool ok = true;
  if (starting) ok = startSession(&request, rule);
  g.lock();
  if (starting) {
    if (ok) {
      ++s.stats.started_ok;
    } else {
      ++s.stats.started_failed;
      endAll(s.active, PMP_RESULT_NOT_STARTED, nullptr);
      s.wake.notify_all();
      return request.result;
    }
  }
  s.wake.wait(g, [&] { return local.queue != &s.active; });
  return request.result;
}

bool client_submit(Request_t& request, bool queueWhenIdle) {
  State& s = state();
  std::unique_lock<std::mutex> g(s.lock);
  s.wake.wait(g, [&] { return request.link.queue == nullptr; });
  request.link = RequestLink{};
  request.link.owner = &request;
  request.result = PMP_RESULT_NONE;
  if (s.rule_id != kPmpNoRule) {
    const bool wasEmpty = s.active.head == nullptr;
    append(s.active, &request.link);
    g.unlock();
    if (wasEmpty) EM_AsyncCall(startAsync, &request);
    return true;
  }
  if (!queueWhenIdle) return false;
  append(s.pending, &request.link);
  return true;
}

uint32_t client_wait(Request_t& request) {
  State& s = state();
  std::unique_lock<std::mutex> g(s.lock);
  s.wake.wait(g, [&] { return request.link.queue == nullptr; });
  return request.result;
}

void client_reset() {
  State& s = state();
  std::unique_lock<std::mutex> g(s.lock);
  if (s.rule_id == kPmpNoRule) return;
  const uint64_t handle = s.sa_handle;
  const uint32_t rule = s.rule_id;
  s.rule_id = kPmpNoRule;
  s.cookie.clear();
  RequestLink* head = s.active.head;
  if (head != nullptr) {
    remove(s.active, head);
    head->owner->result = PMP_RESULT_STOPPED;
    moveAll(s.active, s.pending);
  }
  endAll(s.pending, PMP_RESULT_STOPPED, nullptr);
  // The stopped head stays until the engine's next callback for its exchange takes it out.
  if (head != nullptr) pushFront(s.active, head);
  s.wake.notify_all();
  g.unlock();
  bool deleted = false;
  if (handle != 0) deleted = ike_delete_ike_sa(handle);
  uint32_t ikeRule = 0;
  PmpRuleLookup* rules = g_rules.load();
  if (rules != nullptr && rules->lp_rule_ipsec_keyman_id(rule, ikeRule)) {
    ike_clear(IKE_CLEAR_SMART, nullptr, ikeRule);
  } else if (!deleted) {
    if (ike_pause(nullptr)) ike_resume();
  }
}

void client_stop() {
  State& s = state();
  uint64_t handle;
  {
    std::lock_guard<std::mutex> g(s.lock);
    handle = s.sa_handle;
  }
  if (handle != 0) (void)ike_delete_ike_sa(handle);  // refused when the SA is gone already
  std::unique_lock<std::mutex> g(s.lock);
  s.wake.wait(g, [&] { return s.active.head == nullptr; });
  s.sa_handle = 0;
}

void client_finit() {
  State& s = state();
  std::unique_lock<std::mutex> g(s.lock);
  s.rule_id = kPmpNoRule;
  s.cookie.clear();
  if (s.active.head != nullptr) {
    writeStats(s);
    // The engine ends its sessions as it stops; one that never tells is given up after a few rounds.
    for (int round = 0; round < kFinitRounds; ++round) {
      if (s.wake.wait_for(g, kFinitRound, [&] { return s.active.head == nullptr; })) break;
      writeStats(s);
    }
    if (s.active.head != nullptr) {
      // The engine may still hold a given-up request: its later queries must not reach it.
      s.closed = true;
      // Message 1 is "%s%s": the caller, then what happened.
      LspLogMessage m(1);
      m.text("PMP::client_finit: ").text("requests still in progress are stopped");
    }
  }
  moveAll(s.pending, s.active);
  endAll(s.active, PMP_RESULT_STOPPED, nullptr);
  s.wake.notify_all();
}

void client_session_cookie(std::string& out) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  out = s.cookie;
}

}  // namespace PMP

void pmp_client_on_ike_attributes(IkeQuery& query) {
  State& s = state();
  std::unique_lock<std::mutex> g(s.lock);
  if (s.closed) {
    query.offerValue(kRequestSlot, nullptr);
    g.unlock();
    reportDone(query);
    return;
  }
  s.sa_handle = query.saHandle();
  PMP::Request_t* r = attachedRequest(s, query);
  if (query.receivedCount(kConfigKind) == 0 || r == nullptr) {
    const bool reply = query.receivedCount(kConfigKind) != 0;
    if (r == nullptr) {
      r = attachNext(s, query);
      if (reply) ++(r != nullptr ? s.stats.next_attached : s.stats.none_attached);
      s.wake.notify_all();
    }
    g.unlock();
    if (r != nullptr) buildFirst(*r, query);
    reportDone(query);
    return;
  }
  g.unlock();
  const uint32_t result = r->handleResponse(query);
  if (result == PMP::PMP_RESULT_NONE) {
    reportDone(query);
    return;
  }
  g.lock();
  r->result = result;
  PMP::RequestLink* own = nullptr;
  for (PMP::RequestLink* l = s.active.head; l != nullptr; l = l->next)
    if (l->owner == r) {
      own = l;
      break;
    }
  if (own != &r->link && r->cookie != s.cookie) s.cookie = r->cookie;
  if (own != nullptr) remove(s.active, own);
  PMP::Request_t* next = attachNext(s, query);
  ++(next != nullptr ? s.stats.next_attached : s.stats.none_attached);
  r->complete();
  s.wake.notify_all();
  g.unlock();
  if (next != nullptr) buildFirst(*next, query);
  reportDone(query);
}

bool pmp_client_session_done(uint64_t context, const char* failure) {
  if (context == 0) return false;
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  if (failure != nullptr) {
    ++s.stats.ended_error;
    endAll(s.active, PMP::PMP_RESULT_FAILED, failure);
    s.wake.notify_all();
  } else {
    ++s.stats.ended_ok;
  }
  return true;
}

uint32_t PmpClientExecutor::client_execute(PMP::Request_t& request, uint32_t rule) {
  return PMP::client_execute(request, rule);
}

void pmp_set_update_service(PmpUpdateService* service) { g_update.store(service); }

PmpCertCommands* pmp_cert_commands() { return g_certificates.load(); }
PmpUpdateService* pmp_update_service() { return g_update.load(); }
