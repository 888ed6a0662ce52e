// Resumption ticket records of IKEv2 SAs.
#include <wire/bytes.h>
#include <ikev2/ike2_ticket_sa.h>

#include <ike/bindings.h>
#include <ike/helpers.h>
#include <ike/ike_engine.h>
#include <ike/notify_names.h>
#include <ikev2/ike2_exchange.h>
#include <ikev2/ike2_sa.h>
#include <ikev2/ike2_ticket_cipher.h>
#include <ikev2/ike2_work.h>
#include <policy/credential_types.h>
#include <policy/ike_rules.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <shared_mutex>

namespace {

constexpr uint8_t kPurposeTicket = 20;
// The authentication method in byte 3 of a per-role word; byte 2 is the credential type of a signature.
constexpr uint8_t kAuthMethodPsk = 2;

void take_identity(const IkeIdentity& id, uint8_t& type, std::vector<uint8_t>& out) {
  type = static_cast<uint8_t>(id.kind);
  out.assign(id.data, id.data + (id.data != nullptr ? id.length : 0));
}

uint32_t engine_now(Ike2Sa& sa) { return sa.engine() != nullptr ? static_cast<uint32_t>(sa.engine()->now()) : 0; }

// A readable record is good only for a rule the policy still accepts it for.
uint32_t check_rules(uint32_t code, uint32_t rule, const Ike2TicketRules& rules, Ike2TicketRecord& out) {
  if (code == IKE2_TICKET_OK) code = ike2_ticket_check_rules(rules ? rules(out) : std::vector<uint32_t>{}, rule);
  if (code != IKE2_TICKET_OK && !out.skd.empty()) {
    OPENSSL_cleanse(out.skd.data(), out.skd.size());
    out.skd.clear();
  }
  return code;
}

IkeEndpointRecord record_of(const IkeEndpoint& e) { return IkeEndpointRecord{e.address, e.port, e.protocol, 0}; }

bool assign(IkeIdentity& id, uint8_t type, const std::vector<uint8_t>& data) {
  return ike_id_assign(id, type, data.data(), static_cast<uint16_t>(std::min<size_t>(data.size(), 0xFFFF)));
}

}  // namespace

bool ike2_ticket_record_of(Ike2Sa& sa, const uint8_t* lt_opaque, size_t length, uint32_t now, Ike2TicketRecord& out) {
  out = Ike2TicketRecord{};
  if (lt_opaque == nullptr || length <= 4) return false;
  const uint32_t lifetime = wire::load_be32(lt_opaque);
  out.expiry = lifetime > UINT32_MAX - now ? UINT32_MAX : now + lifetime;
  const Ike2Vuzaro& keys = sa.vuzaro();
  out.algs.provider = keys.providerAlg();
  out.algs.encryption = keys.algs().encryption;
  out.algs.integrity = keys.algs().integrity;
  out.algs.prf = keys.algs().prf;
  const uint64_t spi = sa.localSpi();
  std::memcpy(out.keyId.data(), &spi, 8);
  out.created = now;
  out.keyExchange = keys.algs().keyExchange;
  for (size_t i = 0; i < out.additional.size(); ++i) out.additional[i] = keys.algs().additional[i];
  const IkeSa::Negotiated negotiated = sa.negotiated();
  out.roleWords = {negotiated.my_auth, negotiated.peer_auth};
  out.saExpiry = sa.hardExpiry;
  {
    std::shared_lock<IkeSa> guard(sa);
    take_identity(sa.identityInPlace(IkeSa::MY_ID), out.localIdType, out.localId);
    take_identity(sa.identityInPlace(IkeSa::PEER_ID), out.peerIdType, out.peerId);
  }
  out.ticket.assign(lt_opaque + 4, lt_opaque + length);
  return keys.exportSkd(out.skd) == 0 && !out.skd.empty();
}

Ike2TicketFinish ike2_finish_ticket(Ike2Exchange& exchange, Ike2Sa& sa, std::string* reason) {
  const uint16_t state = exchange.ticketState;
  exchange.ticketState = 0;
  switch (state) {
    case IKE2_N_TICKET_LT_OPAQUE: {
      Ike2TicketRecord record;
      const bool have_skd =
          ike2_ticket_record_of(sa, exchange.ticketData, exchange.ticketLength, engine_now(sa), record);
      exchange.ticketData = nullptr;
      exchange.ticketLength = 0;
      Ike2TicketFinish result = Ike2TicketFinish::NotStored;
      Ike2ProviderTicketCipher cipher;
      std::vector<uint8_t> bytes;
      if (!have_skd) {
        if (reason) *reason = "Cannot get SKd";
      } else if (cipher.open(record.algs) != 0) {
        if (reason) *reason = "Cannot compute Ticket Keys";
      } else if (ike2_ticket_build(record, cipher, bytes, reason) == Ike2TicketBuild::Ok) {
        uint8_t kind = 0;
        {
          std::shared_lock<IkeSa> guard(sa);
          kind = sa.kind();
        }
        if (ike2_ticket_store(sa.engine()->ticketFolder, sa.peerEndpoint().address, kind, bytes))
          result = Ike2TicketFinish::Stored;
      }
      if (!record.skd.empty()) OPENSSL_cleanse(record.skd.data(), record.skd.size());
      return result;
    }
    case IKE2_N_TICKET_REQUEST:
      // The gateway ignored the request: this SA does not ask again.
      sa.setSaFlags(sa.saFlags() & ~IKE2_SA_RESUMPTION);
      return Ike2TicketFinish::StopAsking;
    case IKE2_N_TICKET_ACK:
      if (exchange.purpose() != kPurposeTicket) sa.postEvent(&ike2_request_request_ticket(), 0);
      return Ike2TicketFinish::AskAgain;
    case IKE2_N_TICKET_NACK:
      return Ike2TicketFinish::Refused;
    default:
      return Ike2TicketFinish::None;
  }
}

uint32_t ike2_load_ticket(const IkeTicketFolder& folder, uint8_t sa_kind, uint32_t peer, uint32_t rule, uint32_t now,
                          const Ike2TicketRules& rules, Ike2TicketRecord& out, bool* found) {
  return check_rules(ike2_ticket_take(folder, peer, sa_kind, now, &ike2_provider_ticket_cipher, out, found), rule,
                     rules, out);
}

uint32_t ike2_open_ticket(std::vector<uint8_t>& bytes, uint32_t rule, uint32_t now, const Ike2TicketRules& rules,
                          Ike2TicketRecord& out) {
  const uint32_t code = ike2_ticket_parse(bytes, now, &ike2_provider_ticket_cipher, out);
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
  return check_rules(code, rule, rules, out);
}

Ike2TicketRules ike2_ticket_policy_rules(uint8_t sa_kind, const IkeEndpoint& local, const IkeEndpoint& remote) {
  return [sa_kind, local, remote](const Ike2TicketRecord& record) {
    IkeResumedSa resumed;
    resumed.majorVersion = 2;
    resumed.purpose = sa_kind;
    resumed.local = record_of(local);
    resumed.remote = record_of(remote);
    // The policy's authentication entries say how the peer authenticates.
    const uint32_t peer_auth = record.roleWords[1];
    resumed.authMethod = static_cast<uint8_t>(peer_auth >> 24);
    resumed.credentialType =
        resumed.authMethod == kAuthMethodPsk ? LP_CREDENTIAL_PSK : static_cast<uint8_t>(peer_auth >> 16);
    resumed.transform.cipher = record.algs.encryption;
    resumed.transform.prf = record.algs.prf;
    resumed.transform.integrity = record.algs.integrity;
    resumed.transform.ke = record.keyExchange;
    for (size_t n = 0; n < record.additional.size() && n < 7; ++n) resumed.transform.ake[n] = record.additional[n];
    IkeIdentity own, peer;
    ike_id_init(own);
    ike_id_init(peer);
    std::vector<uint32_t> rules;
    // An identity the policy does not know accepts no rule.
    if (!assign(own, record.localIdType, record.localId) || !assign(peer, record.peerIdType, record.peerId) ||
        !ike_fwd_lp_rebind_ike_rule_hook({&resumed, &own, &peer}, &rules))
      rules.clear();
    ike_id_free(own);
    ike_id_free(peer);
    return rules;
  };
}

int32_t ike2_restore_from_ticket(const Ike2TicketRecord& record, Ike2Sa& sa) {
  if (sa.majorVersion() != 2) return 1;
  Ike2VuzaroAlgs algs;
  algs.encryption = record.algs.encryption;
  algs.integrity = record.algs.integrity;
  algs.prf = record.algs.prf;
  algs.keyExchange = record.keyExchange;
  for (size_t i = 0; i < algs.additional.size(); ++i) algs.additional[i] = record.additional[i];
  if (int32_t status = sa.vuzaro().openProviders(algs, record.algs.provider); status != 0) return status;
  uint64_t predecessor = 0;
  std::memcpy(&predecessor, record.keyId.data(), 8);
  sa.setPredecessorSpi(predecessor);
  IkeSa::Negotiated negotiated = sa.negotiated();
  negotiated.my_auth = record.roleWords[0];
  negotiated.peer_auth = record.roleWords[1];
  negotiated.lifetime_seconds = 0;
  negotiated.lifetime_bytes = 0;
  negotiated.message_limit = 0;
  sa.setNegotiated(negotiated);
  if (record.saExpiry != 0 && (sa.hardExpiry == 0 || record.saExpiry < sa.hardExpiry))
    sa.setHardExpiry(record.saExpiry);
  sa.setVolumeLimits(0, 0);
  const auto length = [](const std::vector<uint8_t>& v) {
    return static_cast<uint16_t>(std::min<size_t>(v.size(), 0xFFFF));
  };
  if (!sa.setIdentity(IkeSa::MY_ID, record.localIdType, record.localId.data(), length(record.localId)) ||
      !sa.setIdentity(IkeSa::PEER_ID, record.peerIdType, record.peerId.data(), length(record.peerId)))
    return 1;
  uint64_t hash = 0;
  {
    std::shared_lock<IkeSa> guard(sa);
    hash = ike_id_hash64(sa.identityInPlace(IkeSa::PEER_ID));
  }
  // The peer-identity index of the engine follows the new key.
  if (sa.engine() != nullptr)
    ike_engine_set_peer_identity(*sa.engine(), &sa, hash);
  else
    sa.setPeerIdHash(hash);
  return 0;
}
