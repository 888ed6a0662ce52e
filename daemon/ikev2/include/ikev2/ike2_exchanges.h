// The IKEv2 exchanges' registrations with the IKEv2 SA (Ike2Sa::registerExchange), one per group of exchange
// classes; ike2_enable runs them all once.
#pragma once

// IKE_SA_INIT (class 8).
void ike2_register_init_exchange();
// IKE_AUTH.
void ike2_register_auth_exchange();
// CREATE_CHILD_SA and its follow-up key exchanges.
void ike2_register_child_exchanges();
// INFORMATIONAL (class 11).
void ike2_register_info_exchange();
// IKE_INTERMEDIATE.
void ike2_register_intermediate_exchange();
// IKE_SESSION_RESUME (class 6).
void ike2_register_resume_exchange();
