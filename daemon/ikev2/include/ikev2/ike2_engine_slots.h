// The slots of the IKEv2 layer's parts in an IKE engine (IkeEngine::part): one kind per slot.
#pragma once

#include <cstddef>

// The responder's admission: its host on the engine and the COOKIE secrets.
inline constexpr size_t IKE2_ENGINE_SLOT_ADMISSION = 0;
// Slot 1 is free (the Child SA statistics are the engine's own, IkeEngine::stats).
// The resumption records loaded for the next SAs towards gateways.
inline constexpr size_t IKE2_ENGINE_SLOT_RESUMPTIONS = 2;
// What the exchanges that set up an IKE SA count: the REDIRECTs their initiators accepted.
inline constexpr size_t IKE2_ENGINE_SLOT_INIT_COUNTERS = 3;
// The SA tables INFORMATIONAL's deletes work on.
inline constexpr size_t IKE2_ENGINE_SLOT_INFO_SADB = 4;
// The SA tables CREATE_CHILD_SA works on.
inline constexpr size_t IKE2_ENGINE_SLOT_CHILD_SADB = 5;
// The local endpoint picker that creations following a redirect use.
inline constexpr size_t IKE2_ENGINE_SLOT_LOCAL_PICKER = 6;
// IKE_SA_INIT's policy: the token digests and the transport's TCP offer.
inline constexpr size_t IKE2_ENGINE_SLOT_INIT_POLICY = 7;
// IKE_AUTH's policy: identities and credentials.
inline constexpr size_t IKE2_ENGINE_SLOT_AUTH_POLICY = 8;
// IKE_AUTH's first Child SA's policy.
inline constexpr size_t IKE2_ENGINE_SLOT_AUTH_CHILD_POLICY = 9;
// CREATE_CHILD_SA's Child SA policy.
inline constexpr size_t IKE2_ENGINE_SLOT_CHILD_SA_POLICY = 10;
