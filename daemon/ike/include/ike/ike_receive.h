// The engine's entry for received IKE datagrams and IKE-over-TCP messages.
#pragma once

#include <ike/log_text.h>

#include <cstdint>

class IkeEngine;

// One datagram the engine received: checks its header and hands it to its IKE SA. Takes the buffer over (an
// event-manager data block, freed with EM_FreeData by its last owner). Called by the transports on any thread; the
// local endpoint's protocol 6 marks an IKE-over-TCP message.
void ike_receive_datagram(IkeEngine& engine, const IkeEndpointRecord& peer, const IkeEndpointRecord& local,
                          void* datagram, uint32_t length);

// The NAT-T port in use, read at every reception: the transport installs its reader (which takes the transport's
// own lock). Null restores the default, which answers 4500.
using IkeNattPortReader = uint16_t (*)();
void ike_receive_set_natt_port_reader(IkeNattPortReader reader);
uint16_t ike_receive_natt_port();
