// IKE SA creations under way, one per (IKE rule, SA kind, redirect target): requests that need an IKE SA while
// none is established attach to the creation of their key instead of starting a second one, and the SA that
// wins gets them all.
#pragma once

#include <ike/ike_creation_plan.h>
#include <ike/ike_event.h>

#include <compare>
#include <functional>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

class IkeEngine;
class IkeSa;
class IkeExchange;
class IkeCreation;
class IkeCreationTable;
struct IkeChildTrigger;

// The gateway's ports that the policy gives a tunnel, in the order an attempt tries them: plain IKE, NAT-T, IKE
// over TCP (0: not offered). All three 0: the tunnel names none (the engine's own ports stand in).
struct IkeTunnelPorts {
  uint16_t ike = 0;
  uint16_t natt = 0;
  uint16_t tcp = 0;
};

// How a creation makes its attempts: the IPsec rule's tunnels by index, and a new initiator SA for each attempt
// (added to the engine and referenced for the caller; null when it could not be made).
struct IkeCreationLink {
  // The tunnel's endpoints (a TCP peer has protocol 6) and the gateway's ports.
  std::function<bool(uint16_t index, IkeEndpoint& local, IkeEndpoint& remote, IkeTunnelPorts& ports)> tunnel;
  std::function<IkeSa*(const IkeEndpoint& local, const IkeEndpoint& remote)> newAttempt;
  // Readies a tunnel's endpoints for a first attempt: the gateway port, the transport, and the local port and
  // address to send from; false when the tunnel cannot be used (unset: the tunnel's endpoints as they are). The
  // port taken is cleared from ports, which the slot keeps for the next attempt to the same gateway.
  std::function<bool(IkeEndpoint& local, IkeEndpoint& remote, IkeTunnelPorts& ports)> prepare;
  // The IKE_SA_INIT attempt that follows a failed session resumption towards the same gateway (unset: none).
  std::function<IkeSa*(const IkeEndpoint& local, const IkeEndpoint& remote)> fallback;
  // The check of an attempt whose first exchange ended without authenticating: true when the attempt is made
  // again, with the endpoints of the next one: toward the gateway its redirect named (remote: the new gateway), or,
  // after a time-out, toward the same gateway on the next of the slot's ports not tried yet (ports: those left,
  // the one taken cleared). redirects: those the slot followed so far, raised by the check for the one it follows
  // (unset: attempts are not made again).
  std::function<bool(IkeSa* sa, IkeExchange* exchange, uint8_t& redirects, IkeEndpoint& local, IkeEndpoint& remote,
                     IkeTunnelPorts& ports)>
      redirect;
  // The attempt toward a gateway that `from` redirected to (0: the same gateway again).
  std::function<IkeSa*(const IkeEndpoint& local, const IkeEndpoint& remote, uint32_t from)> redirected;
};

// The creation as a request: it runs on each attempt's new SA and starts its first exchange there. The end of that
// exchange, or the SA's refusal of the request, tells the creation how the attempt went. One object serves every
// attempt: it is never copied, and the creation owns it.
class IkeRequestCreateIkeSa final : public IkeRequest {
public:
  explicit IkeRequestCreateIkeSa(IkeCreation& creation) : creation_(creation) {}
  IkeEvent* clone() override { return this; }
  IkeRequest* cloneParked() override { return this; }
  bool isHeapOwned() const override { return false; }
  void dispose() override {}
  // Dropped from a queue (the SA went with it queued): the attempts whose SA is gone have ended.
  void drop() override;
  // One entry per SA at most, and the attempt's slot waits for it: a full queue still takes it.
  bool isQueueLimitExempt() const override { return true; }
  void reject(IkeSa* sa) override;
  uint32_t kind() const override { return IKE_REQ_CREATE_IKE_SA; }
  uint32_t kindBit() const override { return 1u << (IKE_REQ_CREATE_IKE_SA - 0x81); }
  // Only a new SA (state 0xF0).
  bool isReadyFor(IkeSa* sa) const override;
  // The class the attempt's SA was made for: each SA of the creation may start another first exchange.
  uint32_t defaultExchangeClass(IkeSa* sa) const override;
  void setExchangeClass(uint8_t) override {}
  void execute(IkeSa* sa) override;
  void complete(IkeExchange* exchange) override;
  void setResultCode(uint16_t code) override;
  // The gateway's NAT-T port that the attempt on that SA holds in its port record (0: none there).
  uint16_t gatewayNattPort(const IkeSa* sa) const;
  IkeCreation& creation() const { return creation_; }

private:
  IkeCreation& creation_;
};

struct IkeCreationKey {
  uint32_t ikeRule = 0;
  uint8_t kind = 0;
  uint32_t redirectTarget = 0;
  friend auto operator<=>(const IkeCreationKey&, const IkeCreationKey&) = default;
};

class IkeCreation {
public:
  IkeCreation(const IkeCreationKey& key, uint32_t servers_policy, uint16_t fixed_peer);
  IkeCreation(const IkeCreation&) = delete;
  IkeCreation& operator=(const IkeCreation&) = delete;
  // Completes every request still attached, without exchange.
  ~IkeCreation();

  // Keeps a parked copy of the request: the first becomes the originating request, later ones wait behind it.
  // False once the creation stops.
  [[nodiscard]] bool attach(IkeRequest& request);
  // No more requests attach (the creation is finishing).
  void stop();
  // The winner authenticated first: the originating request is posted on it and the waiting ones are queued
  // behind (rejected when it is dying). Run from a handler of the winner.
  void handOver(IkeSa* winner);
  // Starts attempts on the next tunnels while slots are free; the number started.
  size_t startAttempts(const IkeCreationLink& link);
  // The attempt's SA ended without authenticating: its slot goes to the next tunnel. False when the creation is
  // over (nothing runs and no tunnel is left).
  [[nodiscard]] bool attemptFailed(uint64_t spi, const IkeCreationLink& link);
  // The attempt authenticated. The first one wins; every other attempt still running is deleted as superfluous.
  // False when the SA is not an attempt of this creation.
  [[nodiscard]] bool attemptWon(IkeSa* sa);
  // Local SPIs of the running attempts by slot (0: free).
  std::vector<uint64_t> attempts();
  // The redirects that the slot of the SA followed before it (0 when no slot holds it).
  uint8_t redirectsOf(uint64_t spi);
  // The gateway's NAT-T port in the port record of the slot of the SA (0 when no slot holds it or the record has
  // none).
  uint16_t nattPortOf(uint64_t spi);

  // From now on the creation runs its request on every new attempt and finishes itself (removal from the table)
  // once no attempt runs any more. Before the first attempt.
  void bind(IkeCreationTable& table, IkeCreationLink link);
  IkeRequestCreateIkeSa& entry() { return entry_; }
  // The originating request's trigger when it asks for IPsec SAs not served yet: the attempt's IKE_AUTH brings
  // its Child SA up. False otherwise.
  [[nodiscard]] bool childTrigger(IkeChildTrigger& out);
  // An attempt's IKE_AUTH brought that Child SA up: the originating request runs no exchange of its own.
  void childServed();
  // The attempt on that SA ended: its first exchange ended (exchange given) or the SA refused the request or died
  // before one started. Authenticated SAs win or lose; others free their slot for the next tunnel. Finishes the
  // creation when nothing runs any more (the creation is then gone).
  void attemptEnded(IkeSa* sa, IkeExchange* exchange);
  // The attempts whose SA left the engine without reporting have ended.
  void attemptsLost();
  // True once: when no attempt runs and no thread starts one. The caller then removes the creation.
  [[nodiscard]] bool settle();
  // Starts the first attempts; false when none runs (the caller removes the creation, which completes the
  // attached requests). With true the creation may be gone already: the caller no longer touches it. The engine
  // given logs why the walk of the tunnels found nothing to try.
  [[nodiscard]] bool begin(const IkeCreationLink& link, IkeEngine* engine = nullptr);
  // Every attached request gets the result code (a failed creation's delete reason).
  void setResultCode(uint16_t code);

  const IkeCreationKey& key() const { return key_; }
  IkeCreationPlan& plan() { return plan_; }
  uint64_t winnerSpi();
  size_t attached();
  [[nodiscard]] bool stopping();

private:
  // The winner's handling (the lock not held): the requests go to it and the other attempts are stopped.
  void won(IkeSa* sa);
  // Removes and destroys this creation with the result code; nothing of it may be touched afterwards.
  void finish(uint16_t code);
  // Starts attempts while slots are free, for a caller counted in advancing_ (dropped on return). With over given:
  // set when nothing runs any more and the creation is now finished (the caller removes it).
  size_t fillSlots(const IkeCreationLink& link, bool* over);
  // Message 140 (a tunnel without any peer address) or 130 (no tunnel to try at all), at log level above 0.
  void logWalkFailure(IkeEngine* engine, uint32_t message);
  // Frees the slot of that SA; false when no slot held it.
  bool freeSlot(uint64_t spi);
  // Runs the creation's request on a new attempt's SA; an SA towards a TCP peer without a local port waits in
  // state 0x10 for its IKE-over-TCP connection with the request parked.
  void startAttempt(IkeSa* sa);
  // The session resumption of the slot's SA failed: the same gateway gets an IKE_SA_INIT attempt in that slot.
  // False when none was made (the slot is then as before).
  [[nodiscard]] bool fallBack(IkeSa* failed);
  // The redirect that the ended attempt got is followed in its slot: a new attempt toward the new gateway, or none
  // when another running attempt goes there already (the slot is then free); after a time-out, the same gateway
  // on its next port. False when none is followed.
  [[nodiscard]] bool followRedirect(IkeSa* ended, IkeExchange* exchange);

  std::mutex lock_;
  IkeRequestCreateIkeSa entry_{*this};
  IkeCreationTable* table_ = nullptr;
  IkeEngine* engine_ = nullptr;
  IkeCreationLink link_;
  // Threads inside startAttempts; a further call while one runs asks it to fill the slots again.
  uint32_t advancing_ = 0;
  bool again_ = false;
  bool finished_ = false;
  IkeCreationKey key_;
  IkeCreationPlan plan_;
  bool stopping_ = false;
  uint64_t winnerSpi_ = 0;
  uint64_t slots_[IkeCreationPlan::MAX_SLOTS] = {};
  // The endpoints each slot's attempt was made for.
  IkeEndpoint slotLocal_[IkeCreationPlan::MAX_SLOTS] = {};
  IkeEndpoint slotRemote_[IkeCreationPlan::MAX_SLOTS] = {};
  // Redirects each slot's attempt followed; the creation report counts the attempt from them.
  uint8_t slotRedirects_[IkeCreationPlan::MAX_SLOTS] = {};
  // The gateway's ports that the slot's attempts have not tried yet.
  IkeTunnelPorts slotPorts_[IkeCreationPlan::MAX_SLOTS] = {};
  IkeRequest* originating_ = nullptr;
  std::deque<IkeRequest*> waiting_;
};

// The engine's creations under way; callers hold lock() around find-or-insert, attach and removal.
class IkeCreationTable {
public:
  std::mutex& lock() { return lock_; }
  // The creation of that key; created tells whether it is new. Lock held.
  IkeCreation& findOrInsert(const IkeCreationKey& key, uint32_t servers_policy, uint16_t fixed_peer, bool& created);
  IkeCreation* find(const IkeCreationKey& key);
  // Removes and destroys the creation (completing its requests); false when there is none. Lock held.
  bool remove(const IkeCreationKey& key);
  size_t size() const { return creations_.size(); }

private:
  std::mutex lock_;
  std::map<IkeCreationKey, std::unique_ptr<IkeCreation>> creations_;
};
