// Child SA selectors, lifetimes and installation.
#include "ikev2/ike2_child_sa.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstring>

#include <openssl/crypto.h>

#include <ike/alg_vocab.h>
#include <ike/bindings.h>
#include <ike/crypto_adapter.h>
#include <ikev2/ike2_collisions.h>
#include <ikev2/payloads/ike2_ke_payload.h>
#include <optstore/groups.h>
#include <optstore/listener.h>
#include <policy/ike_trsel.h>

namespace {

// Allocator kinds of the SA database: AH 0, ESP 1, IPcomp 2.
constexpr uint32_t kSpiKind[3] = {0, 1, 2};

// The key context of one direction as the SA database hands it to the packet engine: the engine's 8-byte context
// for keys opened there, else the exported key blob.
struct ExportedKey {
  std::vector<uint8_t> blob;
};

bool export_key(uint64_t key, lpsadb_crypto_context& context, ExportedKey& storage) {
  uint32_t length = 0;
  if (ike_zp_export_keyblob(key, nullptr, &length) != 0 || length == 0) return false;
  storage.blob.assign(length, 0);
  if (ike_zp_export_keyblob(key, storage.blob.data(), &length) != 0) return false;
  storage.blob.resize(length);
  if (length == 8) {
    std::memcpy(&context.inline_key, storage.blob.data(), 8);
  } else {
    context.key = storage.blob.data();
    context.key_length = length;
  }
  return true;
}

}  // namespace

Ike2TsPolicy ike2_policy_ts_decisions() {
  Ike2TsPolicy policy;
  policy.narrow = [](uint32_t ikeRule, const IkeIdentity& peer, uint32_t local, uint32_t remote,
                     IkeSelectorPair& proposal, bool& transport, uint32_t cfgAddress, lpsadb_filter_ref& filter,
                     uint32_t& ipsecRule, const idref& ref) {
    return lp_narrow_ike2_ts(ikeRule, peer, nullptr, local, remote, proposal, transport, cfgAddress, filter, ipsecRule,
                             ref);
  };
  policy.optimise = [](const lpsadb_filter_ref& filter, uint32_t ipsecRule, const IkeIdentity& peer,
                       const IkeSelectorPair& proposal, bool transport, uint32_t cfgAddress, IkeSelectorPair& out,
                       const idref& ref) {
    const uint32_t result =
        lp_optimize_ike2_ts(filter, ipsecRule, peer, proposal, transport, cfgAddress, true, out, ref);
    // The policy answers "accepted" for any usable answer; additional selectors are possible only when it narrowed
    // the proposal.
    if (result == LP_TS_ACCEPTED && ike_ts_list_covered(out, proposal)) return LP_TS_SPECIFIC;
    return result;
  };
  return policy;
}

uint32_t ike2_select_child_ts(Ike2ChildTs& ts, const Ike2TsPolicy& policy) {
  IkeIdentity none{};
  const IkeIdentity& peer = ts.peer != nullptr ? *ts.peer : none;
  bool transport = ts.transport;
  const uint32_t narrowed = policy.narrow(ts.ikeRule, peer, ts.localAddress, ts.remoteAddress, ts.proposal, transport,
                                          ts.cfgAddress, ts.filter, ts.ipsecRule, ts.logRef);
  if (narrowed == 1) return IKE2_STATUS_TS_UNACCEPTABLE;
  if (narrowed != 2 && narrowed != 4) return IKE2_STATUS_TS_NARROW_FAILED;
  // Tunnel mode unless transport mode was asked for.
  ts.transport = ts.transport && transport;
  switch (
      policy.optimise(ts.filter, ts.ipsecRule, peer, ts.proposal, ts.transport, ts.cfgAddress, ts.answer, ts.logRef)) {
    case 1:
      return IKE2_STATUS_TS_UNACCEPTABLE;
    case 2:
      return 0;
    case 3:
      return IKE2_STATUS_SINGLE_PAIR_REQUIRED;
    case 4:
      ts.exchangeFlags |= IKE2_XF_ADDITIONAL_TS;
      return 0;
    default:
      return IKE2_STATUS_TS_OPTIMISE_FAILED;
  }
}

namespace {

uint32_t fail(Ike2ChildInstall& install, uint32_t status) {
  // Nothing reaches the engine: every reserved inbound SPI goes back.
  for (uint32_t slot = 0; slot < 3; ++slot) {
    Ike2ChildSaRecord& record = install.records[slot];
    record.closeKeys();
    if (record.inSpi != 0) {
      lpsadb_release_spi(kSpiKind[slot], record.inSpi);
      record.inSpi = 0;
    }
  }
  install.status = status;
  return status;
}

uint32_t mode_flags(const Ike2ChildInstall& install) {
  const bool mobike = (install.features & IKE2_FEATURE_MOBIKE) != 0;
  uint32_t flags = IKE2_CHILD_SAF_ALWAYS;
  if ((install.exchangeFlags2 & IKE2_XF2_NO_TFC) == 0 && !install.peerNoTfc) flags |= IKE2_CHILD_SAF_TFC;
  if (mobike) flags |= IKE2_CHILD_SAF_MOBIKE;
  flags |= install.responder ? IKE2_CHILD_SAF_RESPONDER : IKE2_CHILD_SAF_INITIATOR;
  uint32_t mode = install.transport ? IKE2_MODE_TRANSPORT : IKE2_MODE_TUNNEL;
  if (install.tcp && ZOZIDUV::server.IKE.IKETCP_ESP.get()) {
    mode |= IKE2_MODE_TCP;
  } else if ((install.nat & (IKE2_NAT_LOCAL | IKE2_NAT_REMOTE)) != 0) {
    mode |= IKE2_MODE_UDP;
    if ((install.nat & IKE2_NAT_LOCAL) == 0 && !mobike) flags |= IKE2_CHILD_SAF_NAT_REMOTE_ONLY;
  }
  return flags | mode;
}

}  // namespace

uint32_t ike2_install_child_sas(const Ike2Vuzaro& keys, Ike2ChildInstall& install, Ike2KeState* ke,
                                const Ike2AdditionalSecrets* additional) {
  install.status = 0;
  const uint32_t timeout = ZOZIDUV::server.IKE.EXCHANGE_TIMEOUT.get();
  const uint32_t traffic = ZOZIDUV::server.IKE.IPSEC_PROV_TRAFFIC.get();
  const bool jitter = ZOZIDUV::server.IKE.IKE2_LIFETIME_JITTER.get();
  bool protects = false;
  for (uint32_t slot = 0; slot < 3; ++slot) {
    Ike2ChildSaRecord& record = install.records[slot];
    if (record.inSpi == 0 || record.outSpi == 0) {
      // An AH or ESP the Child SA agreed to (its algorithm taken, or the peer's SPI given) cannot be left out: the
      // bundle would carry the traffic without it. Only a reservation nothing was agreed for is given back alone.
      if (slot != IKE2_CHILD_IPCOMP && (record.first != 0 || record.outSpi != 0))
        return fail(install, IKE2_STATUS_CHILD_ADD);
      if (record.inSpi != 0) lpsadb_release_spi(kSpiKind[slot], record.inSpi);
      record.inSpi = 0;
      record.first = 0;
      record.second = 0;
      continue;
    }
    if (slot == IKE2_CHILD_IPCOMP) {
      record.hardSeconds = record.softSeconds = 0;
      record.hardBytes = record.softBytes = 0;
      record.hardThird = record.softThird = 0;
      continue;
    }
    protects = true;
    uint16_t r = 0;
    if (jitter) ike_random(&r, sizeof(r));
    ike2_child_lifetimes(record, timeout, traffic, r);
  }
  // IPcomp alone compresses and protects nothing: a bundle without AH or ESP would send the traffic in the clear.
  if (!protects) return fail(install, IKE2_STATUS_CHILD_ADD);
  uint64_t secret = 0;
  if (install.newKeyExchange) {
    if (ke == nullptr) return fail(install, IKE2_STATUS_CHILD_DH);
    if (ke->secret == 0 &&
        (ke->peerValue == nullptr || ike_zp_derive_dh(ke->context, ke->peerValue, ke->peerTotal, &ke->secret) != 0)) {
      return fail(install, IKE2_STATUS_CHILD_DH);
    }
    secret = ke->secret;
  }
  if (keys.deriveChildKeys(install.records, secret, install.nonces, additional, install.responder, install.keyFlags) !=
      0) {
    return fail(install, IKE2_STATUS_CHILD_KEYS);
  }

  install.modeFlags = mode_flags(install);
  lpsadb_mode mode;
  mode.flags = install.modeFlags;
  const bool alternate = (install.ikeSaFlags & IKE2_SAF_ALTERNATE_PAIR) != 0;
  mode.local = alternate ? install.alternateLocal : install.local;
  mode.remote = alternate ? install.alternateRemote : install.remote;

  lpsadb_proposal proposal;
  lpsadb_proposal_section* sections[3] = {&proposal.ah, &proposal.esp, &proposal.ipcomp};
  // The bundle names its key exchanges: this exchange's own (PFS) with its additional ones, else the IKE SA's.
  const uint32_t ke_method = !install.newKeyExchange     ? LPSADB_KE_FROM_IKE_SA
                             : install.keMethods[0] != 0 ? install.keMethods[0]
                                                         : static_cast<uint32_t>(ke->method);
  ExportedKey exported[3][2][2];
  for (uint32_t slot = 0; slot < 3; ++slot) {
    Ike2ChildSaRecord& record = install.records[slot];
    lpsadb_proposal_section& section = *sections[slot];
    if (record.inSpi == 0) continue;
    section.in_spi = record.inSpi;
    section.out_spi = record.outSpi;
    section.rekey_of_spi = install.rekeyOf[slot];
    section.esn = record.esn;
    if (slot != IKE2_CHILD_IPCOMP) {
      section.ke = ke_method;
      for (size_t i = 0; i < section.ake.size(); ++i) section.ake[i] = install.keMethods[i + 1];
    }
    section.hard_seconds = record.hardSeconds;
    section.soft_seconds = record.softSeconds;
    section.hard_kbytes = record.hardBytes / 1024;
    section.soft_kbytes = record.softBytes / 1024;
    section.hard_bytes = record.hardBytes;
    section.soft_bytes = record.softBytes;
    if (slot == IKE2_CHILD_AH) section.integ = record.first;
    if (slot == IKE2_CHILD_ESP) {
      section.enc = record.first;
      section.integ = record.second > 1 ? record.second : 0;
    }
    if (slot == IKE2_CHILD_IPCOMP) section.comp = record.first;
    for (uint32_t direction = 0; direction < 2; ++direction) {
      auto& first = direction == 0 ? section.out_first : section.in_first;
      auto& second = direction == 0 ? section.out_second : section.in_second;
      for (uint32_t which = 0; which < 2; ++which) {
        const uint64_t key = record.keys[direction][which];
        if (key == 0) continue;
        lpsadb_crypto_context context;
        const IkeAlgId id = which == 0 ? record.first : record.second;
        if (!export_key(key, context, exported[slot][direction][which])) {
          return fail(install, IKE2_STATUS_CHILD_KEYS);
        }
        context.mode = ike_alg_mode(id);
        if (slot == IKE2_CHILD_ESP && which == 0) {
          context.combined = ike_cipher_is_aead(id);
          context.length1 = ike_cipher_block_size(id);
          context.length2 = ike_cipher_iv_size(id);
          context.name = ike_cipher_name(id, "");
        }
        (which == 0 ? first : second) = context;
      }
    }
  }

  const bool added = sadbCreateSaBundle(install.filter, install.ipsecRule, install.ikeSa, install.peer, install.saref,
                                        mode, install.selectors, proposal, install.cfgAddress, &install.logRef);
  // The engine holds its own copies of the keys now (closing the instances opened there would only be refused, one
  // round trip to the engine each), or nothing was added.
  for (auto& record : install.records) record.closeKeys(added);
  for (auto& by_slot : exported) {
    for (auto& by_direction : by_slot) {
      for (auto& key : by_direction) OPENSSL_cleanse(key.blob.data(), key.blob.size());
    }
  }
  if (!added) return fail(install, IKE2_STATUS_CHILD_ADD);
  install.exchangeFlags |= IKE2_XF_CHILD_INSTALLED;
  if (install.engine != nullptr) install.engine->stats.count(IkeStat::BundlesCreated);
  // A packet that asked for this Child SA but falls outside what the peer agreed to would find no SA: report the
  // pair.
  if (!install.responder && install.requestKind == IKE2_REQUEST_PACKET && install.hasPacket &&
      !ike_ts_pair_covered(install.selectors, install.packet)) {
    const idref owner = lpsadb_filter_ref_to_idref(install.filter);
    ike_fwd_lpsadb_log_selector_pair_narrow(&owner, &install.selectors, &install.logRef);
  }
  return 0;
}
