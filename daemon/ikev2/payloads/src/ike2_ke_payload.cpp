#include "ikev2/payloads/ike2_ke_payload.h"

#include "ike/alg_vocab.h"
#include "ike/crypto_adapter.h"
#include "ike/in_message.h"

#include <ike/notify_names.h>
#include <wire/bytes.h>
#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t kInvalidKeMethod = 174;
constexpr uint32_t kNotifyInvalidSyntax = IKE_NOTIFY_MALFORMED;
constexpr uint32_t kNotifyNoProposalChosen = IKE2_N_NO_PROPOSAL_CHOSEN;
constexpr uint32_t kStatusNoProposal = 113;

void append_part(std::vector<uint8_t>& out, uint8_t next, uint32_t transform_id, const uint8_t* data, uint32_t length) {
  const uint32_t size = length + 8;
  out.insert(out.end(), {next, 0, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size),
                         static_cast<uint8_t>(transform_id >> 8), static_cast<uint8_t>(transform_id), 0, 0});
  if (length != 0) out.insert(out.end(), data, data + length);
}

}  // namespace

Ike2KeState::~Ike2KeState() {
  ike_zp_close(&secret);
  ike_zp_close(&context);
  ike_zp_close_provider(&provider);
}

bool ike2_check_ke_payload(IkeInMessage& message, const uint8_t* payload, uint32_t length) {
  if (payload == nullptr || length <= 10) return false;
  if (payload[6] != 0 || payload[7] != 0) message.addFlaws(IKE_FLAW_RESERVED_BITS);
  return true;
}

void ike2_ke_list_add(Ike2KeState& state, IkeAlgId method, uint32_t transform_id) {
  for (const Ike2KeOffer& offer : state.offered)
    if (offer.transformId == transform_id) return;
  state.offered.push_back(Ike2KeOffer{method, transform_id});
}

void ike2_write_ke_payloads(uint32_t transform_id, const uint8_t* value, uint32_t length, std::vector<uint8_t>& out) {
  uint32_t at = 0;
  do {
    const uint32_t part = std::min(length - at, kIke2KeMaxPart);
    const bool more = at + part < length;
    append_part(out, more ? 34 : 0, transform_id, value + at, part);
    at += part;
  } while (at < length);
}

Ike2KeBuildResult ike2_build_ke_payload(Ike2KeState& state, bool initiator, uint32_t features,
                                        std::vector<uint8_t>& out) {
  Ike2KeBuildResult result;
  if (state.method == 0 || state.method == 1) return result;
  const uint32_t id = ike_alg_to_iana(IKE_TRANSFORM_KE, state.method, (features & 1) != 0);
  if (id == 0xFFFFFFFFu) {
    result.code = 406;
    result.detail = static_cast<int32_t>(state.method);
    return result;
  }
  if (state.provider == 0) {
    if (const int32_t rc = ike_zp_open_provider(state.method, &state.provider); rc != 0) {
      result.code = 200;
      result.detail = rc;
      return result;
    }
  }
  ike_zp_close(&state.context);
  if (const int32_t rc = ike_zp_new_dh(state.provider, state.method, initiator ? 0x1000000 : 0x2000000, &state.context);
      rc != 0) {
    result.code = 206;
    result.detail = rc;
    return result;
  }
  if (!initiator) {
    if (const int32_t rc = ike2_ke_derive(state); rc != 0) {
      result.code = 207;
      result.detail = rc;
      return result;
    }
  }
  uint32_t length = 0;
  if (const int32_t rc = ike_zp_get_public_dh(state.context, nullptr, &length); rc != 0 || length == 0) {
    result.code = 205;
    result.detail = rc;
    return result;
  }
  std::vector<uint8_t> value(length);
  if (const int32_t rc = ike_zp_get_public_dh(state.context, value.data(), &length); rc != 0) {
    result.code = 205;
    result.detail = rc;
    return result;
  }
  value.resize(length);
  ike2_write_ke_payloads(id, value.data(), length, out);
  return result;
}

int32_t ike2_ke_derive(Ike2KeState& state) {
  if (state.context == 0 || state.peerValue == nullptr || state.gathered != state.peerTotal) return -1;
  ike_zp_close(&state.secret);
  return ike_zp_derive_dh(state.context, state.peerValue, state.peerTotal, &state.secret);
}

bool ike2_process_ke_payload(IkeInMessage& message, Ike2KeState& state, bool initiator, uint32_t features,
                             const uint8_t* payload, uint32_t available,
                             const std::function<void(uint32_t id, const std::string& text)>& log) {
  if (payload == nullptr || available < 8) {
    message.setError(IKE_MSG_BAD_PAYLOAD_LENGTH, IKE_NOTIFY_MALFORMED, 34);
    return false;
  }
  const uint32_t size = wire::load_be16(payload + 2);
  if (size < 8 || size > available) {
    message.setError(IKE_MSG_BAD_PAYLOAD_LENGTH, IKE_NOTIFY_MALFORMED, 34);
    return false;
  }
  const uint32_t transform_id = wire::load_be16(payload + 4);
  const uint8_t* data = payload + 8;
  const uint32_t data_length = size - 8;
  // A part of a value being gathered: only directly after the previous part of the same message, and never
  // past the total counted when the first part came.
  if (state.ownsBuffer && state.gathered < state.peerTotal) {
    if (payload != state.expectNext || &message != state.gatherMessage || transform_id != state.peerTransformId ||
        data_length > state.peerTotal - state.gathered) {
      message.setError(kInvalidKeMethod, kNotifyInvalidSyntax, transform_id);
      return false;
    }
    std::memcpy(state.owned.data() + state.gathered, data, data_length);
    state.gathered += data_length;
    state.expectNext = payload + size;
    if (state.gathered == state.peerTotal) state.peerValue = state.owned.data();
    return true;
  }
  if (transform_id == 0) {
    message.setError(kInvalidKeMethod, kNotifyInvalidSyntax, 0);
    return false;
  }
  if (state.ownsBuffer) {
    // The value was complete: a further KE payload is not part of it.
    message.setError(kInvalidKeMethod, kNotifyInvalidSyntax, transform_id);
    return false;
  }
  IkeAlgId method = ike_iana_to_alg(IKE_TRANSFORM_KE, transform_id, (features & 1) != 0);
  if (method == 1) method = 0;
  if (initiator && method != state.method) {
    message.setError(kStatusNoProposal, kNotifyNoProposalChosen, transform_id);
    if (log) log(100, "IKE\tReturned parameters don't match sent parameters (KE)");
    return false;
  }
  if (method == 0) {
    if (log) log(112, "IKE\tUnknown value for KE Method (" + std::to_string(transform_id) + ") in KE Payload");
    method = 0xFF000000u | (transform_id & 0xFFFF) << 8;
  }
  // The total: this payload's data and that of every KE payload directly following it.
  uint64_t total = data_length;
  const uint8_t* p = payload;
  uint32_t left = available;
  while (p[0] == 34) {
    const uint32_t here = wire::load_be16(p + 2);
    if (here > left) break;
    p += here;
    left -= here;
    if (left < 8) break;
    const uint32_t next_size = wire::load_be16(p + 2);
    if (next_size < 8 || next_size > left) break;
    if (wire::load_be16(p + 4) != transform_id) {
      message.setError(kInvalidKeMethod, kNotifyInvalidSyntax, wire::load_be16(p + 4));
      return false;
    }
    total += next_size - 8;
  }
  state.method = method;
  state.peerTransformId = transform_id;
  if (total == data_length) {
    state.peerValue = data;
    state.peerTotal = data_length;
    state.gathered = data_length;
    return true;
  }
  state.owned.assign(static_cast<size_t>(total), 0);
  state.ownsBuffer = true;
  std::memcpy(state.owned.data(), data, data_length);
  state.peerTotal = static_cast<uint32_t>(total);
  state.gathered = data_length;
  state.peerValue = nullptr;
  state.expectNext = payload + size;
  state.gatherMessage = &message;
  return true;
}
