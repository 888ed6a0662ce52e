#include <ike/exchange.h>
#include <ike/ike_engine.h>
#include <ike/ike_requests.h>
#include <ike/ike_sa.h>

#include <optstore/groups.h>
#include <optstore/listener.h>

#include <algorithm>
#include <shared_mutex>

namespace {

// The state byte above 0xF0 as it is, else its phase.
uint8_t normalized_state(uint8_t state) { return state > 0xF0 ? state : static_cast<uint8_t>(state & 0xF0); }

constexpr uint16_t SA_FLAG_NO_IPSEC_FIRST = 1u << 2;
constexpr uint32_t REASON_DELETE_IPSEC_FIRST = 0x00020000;
constexpr uint32_t REASON_REDIRECTED = 0x005A0000;
constexpr uint32_t DELETE_BATCH_REASON = 7;
// Kind bits of the IPsec SA rekey and delete requests.
constexpr uint32_t REKEY_OR_DELETE = 0xC00;
constexpr uint32_t REKEY = 1u << (IKE_REQ_REKEY_IPSEC_SA - 0x81);
// The SA database's reason for the end of an IPsec SA's lifetime in seconds.
constexpr uint32_t REASON_HARD_LIFETIME = 2;

// Settles the class, starts the exchange when one could be made, and settles the handler.
void run_base(IkeRequest& request, IkeSa* sa) {
  uint8_t cls = request.resolveExchangeClass(sa);
  IkeExchange* exchange = sa->createExchange(&request, cls);
  if (exchange != nullptr) sa->startExchange(exchange, &request);
  sa->onHandlerDone(exchange);
}

// Queues the deletion behind the running handler, or rejects it on a dying SA.
void queue_deletion(IkeSa* sa, IkeRequestDeleteIPsecSa& deletion) {
  sa->lock();
  if (sa->isDying()) {
    sa->unlock();
    deletion.reject(sa);
    return;
  }
  sa->queueEvent(&deletion, 0);
  sa->unlock();
}

// The end of a rekey that replaced nothing: the lifetime deletions that waited for it go now, as they would have
// gone without it (the SA database does not ask again, and the packet engine keeps SAs without a time limit).
void delete_kept_for_rekey(IkeSa* sa, const uint32_t (&spis)[3]) {
  for (IkeRequest* kept : sa->takeKeptForRekey(spis)) {
    if (kept->kind() == IKE_REQ_DELETE_IPSEC_SA) {
      const auto& waited = static_cast<const IkeRequestDeleteIPsecSa&>(*kept);
      IkeRequestDeleteIPsecSa deletion(waited.reason(), waited.spis());
      queue_deletion(sa, deletion);
    }
    kept->dispose();
  }
}

}  // namespace

std::vector<IkeSpiLists> ike_spi_batches(const IkeSpiLists& all, size_t batch_size) {
  std::vector<IkeSpiLists> batches;
  if (batch_size == 0) return batches;
  size_t next[3] = {0, 0, 0};
  size_t left = all.total();
  while (left != 0) {
    IkeSpiLists batch;
    size_t room = batch_size;
    for (int p = 0; p < 3 && room != 0; ++p) {
      const auto& list = all.spis[p];
      size_t take = std::min(room, list.size() - next[p]);
      batch.spis[p].assign(list.begin() + static_cast<std::ptrdiff_t>(next[p]),
                           list.begin() + static_cast<std::ptrdiff_t>(next[p] + take));
      next[p] += take;
      room -= take;
      left -= take;
    }
    batches.push_back(std::move(batch));
  }
  return batches;
}

IkeEvent* IkeRequestDeleteIPsecSa::clone() {
  if (isHeapOwned()) return this;
  auto* copy = new IkeRequestDeleteIPsecSa(*this);
  copy->markHeapCopy();
  return copy;
}

bool IkeRequestDeleteIPsecSa::concernsSpi(uint32_t protocol, uint32_t spi) const {
  if (protocol >= 3) return false;
  const auto& list = spis_.spis[protocol];
  return std::find(list.begin(), list.end(), spi) != list.end();
}

void IkeRequestDeleteIPsecSa::execute(IkeSa* sa) {
  if (reason_ >= 2 && reason_ <= 4) {
    auto& sadb = sa->engine()->sadb;
    for (uint32_t p = 0; p < 3; ++p) {
      for (uint32_t spi : spis_.spis[p]) {
        // The SA database's own request for an SA that is gone already: nothing to tell the peer.
        if (!sadb.inSaStatus || sadb.inSaStatus(p, spi) == 0) return;
        // Its rekey or deletion is under way, from either side, or waits on the SA: that one settles it.
        if (sa->hasExchangeFor(0, REKEY_OR_DELETE, p, spi) || sa->hasExchangeFor(1, REKEY_OR_DELETE, p, spi) ||
            sa->hasChildSaRequest(REKEY_OR_DELETE, p, spi)) {
          // Except for the end of their lifetime when our own rekey is what runs or waits: should it fail, the
          // deletion is still due, and nothing would ask for it again.
          if (reason_ == REASON_HARD_LIFETIME &&
              (sa->hasExchangeFor(0, REKEY, p, spi) || sa->hasChildSaRequest(REKEY, p, spi)))
            sa->keepUntilRekeyEnds(this);
          return;
        }
      }
    }
  }
  run_base(*this, sa);
}

IkeEvent* IkeRequestRekeyIPsecSa::clone() {
  if (isHeapOwned()) return this;
  auto* copy = new IkeRequestRekeyIPsecSa(*this);
  copy->markHeapCopy();
  return copy;
}

void IkeRequestRekeyIPsecSa::execute(IkeSa* sa) {
  // An SA already rekeyed or gone (or a database that cannot say) has nothing left to rekey.
  constexpr uint32_t kActive = 2;
  auto& sadb = sa->engine()->sadb;
  for (uint32_t p = 0; p < 3; ++p) {
    if (spis_[p] != 0 && (!sadb.inSaStatus || sadb.inSaStatus(p, spis_[p]) != kActive)) {
      delete_kept_for_rekey(sa, spis_);
      return;
    }
  }
  run_base(*this, sa);
}

bool IkeRequestDeleteIPsecSa::isReadyFor(IkeSa* sa) const { return sa->state() >= 0x30; }

bool IkeRequestRekeyIPsecSa::onComplete(IkeExchange* exchange) {
  IkeRekeyOutcome outcome;
  if (exchange != nullptr) {
    outcome.sa = exchange->sa();
    outcome.succeeded = exchange->status() == 0;
  }
  ike_rekey_ipsec_sa_completed(*this, outcome);
  return true;
}

void ike_rekey_ipsec_sa_completed(const IkeRequestRekeyIPsecSa& request, const IkeRekeyOutcome& outcome) {
  IkeSa* sa = outcome.sa;
  if (sa == nullptr) return;
  if (!outcome.succeeded && !request.rekeyed()) {
    delete_kept_for_rekey(sa, request.spis());
    return;
  }
  // Replaced: the old SAs go the way of a finished rekey, which a lifetime deletion that waited adds nothing to.
  for (IkeRequest* kept : sa->takeKeptForRekey(request.spis())) kept->dispose();
  if (request.parameter() == 2 && (sa->flags() & IkeRequestRekeyIPsecSa::SA_FLAG_SADB_DELETES) == 0) return;
  IkeSpiLists old;
  for (uint32_t p = 0; p < 3; ++p)
    if (request.spis()[p] != 0) old.spis[p].push_back(request.spis()[p]);
  IkeRequestDeleteIPsecSa deletion(request.parameter(), std::move(old));
  queue_deletion(sa, deletion);
}

void ike_delete_ike_sa_execute(IkeRequestDeleteIkeSa& request, IkeSa* sa) {
  uint32_t reason = request.reason();
  uint8_t state;
  uint16_t flags;
  {
    std::shared_lock<IkeSa> guard(*sa);
    state = sa->state();
    flags = sa->flags();
  }
  uint8_t phase = normalized_state(state);
  uint8_t progress = state & 0x0F;

  // Not usable or not authenticated yet: nothing to tell the peer.
  if (phase < 0x20 || progress < 4) {
    sa->markDying(reason);
    return;
  }
  if (phase != 0x20) {
    if (sa->shortenTimeouts(ZOZIDUV::server.IKE.SHORT_EXCHANGE_TIMEOUT.get())) {
      // Our exchanges were hurried: run again once they are over.
      if (phase == 0x40) return;
      if (phase == 0x30) {
        // Released by the one-second tick while a batch still runs (a window wider than one request): this is
        // the deletion itself unless another one waits parked, and dropping it would leave the SA in this phase.
        if (!sa->hasParked(IKE_REQ_DELETE_IKE_SA)) {
          sa->finishHandler(&request, true);
          sa->restartTimer(1);
        }
        return;
      }
      sa->finishHandler(&request, true);
      sa->setState(0x40);
      return;
    }
    uint32_t code = reason >> 16;
    // At the stop the IKE SA's own Delete goes at once: it ends the IPsec SAs with it, and the stop does not
    // wait for a round of IPsec SA deletions first.
    bool ipsec_first = !sa->engine()->stopping() && (flags & SA_FLAG_NO_IPSEC_FIRST) == 0 && code < 91 &&
                       (reason & REASON_DELETE_IPSEC_FIRST) != 0 && progress == 9;
    bool to_exchange = false;
    if (ipsec_first && phase == 0x30) {
      // The IPsec SAs went in the previous run.
      sa->setState(0x20);
      to_exchange = true;
    } else if (ipsec_first) {
      IkeSpiLists all;
      if (sa->engine()->sadb.getSaList) sa->engine()->sadb.getSaList(sa->localSpi(), all.spis);
      auto batches = ike_spi_batches(all);
      if (!batches.empty()) {
        for (auto& spis : batches) {
          IkeRequestDeleteIPsecSa batch(DELETE_BATCH_REASON, std::move(spis));
          batch.execute(sa);
        }
        sa->setState(0x30);
        sa->finishHandler(&request, true);
        sa->awaitIpsecDeletion(reason, ZOZIDUV::server.IKE.EXCHANGE_TIMEOUT.get());
        sa->onHandlerDone(nullptr);
        return;
      }
    }
    if (!to_exchange) {
      if (phase == 0x50 && reason == REASON_REDIRECTED) {
        sa->setState(0x30);
        sa->finishHandler(&request, true);
        sa->awaitIpsecDeletion(reason, ZOZIDUV::server.IKE.EXCHANGE_TIMEOUT.get());
        return;
      }
      sa->setState(0x20);
    }
  }
  uint8_t cls = request.resolveExchangeClass(sa);
  IkeExchange* exchange = sa->createExchange(&request, cls);
  if (exchange == nullptr) {
    sa->markDying(reason);
    return;
  }
  sa->startExchange(exchange, &request);
  sa->onHandlerDone(exchange);
}
