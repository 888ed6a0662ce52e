// USE_TRANSPORT_MODE as the two exchanges that make Child SAs negotiate it, IKE_AUTH's first Child SA and
// CREATE_CHILD_SA: the initiator asks for transport mode when its rule wants it, the responder takes the wish to its
// policy (which may answer it with tunnel mode, leaving the notification out), and the initiator's transport mode
// stands only when the answer echoes it.
#pragma once

// The peer's USE_TRANSPORT_MODE: `transport` is the mode asked for (initiator) or received and accepted (responder),
// `peer_transport` whether the peer sent the notification.
inline void ike2_child_mode_received(bool responder, bool& transport, bool& peer_transport) {
  peer_transport = true;
  // A responder takes the wish to the policy; an initiator's own wish is not the peer's to set.
  if (responder) transport = true;
}

// Initiator, once answered: transport mode only when asked for and echoed; tunnel mode otherwise.
inline bool ike2_child_mode_agreed(bool asked, bool peer_transport) { return asked && peer_transport; }
