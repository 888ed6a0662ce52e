// The daemon's start builds the engines' neighbours here, one function per subsystem, called from the module rows.
#pragma once

// The IKE engine: the policy's decisions, the SA database's tables, the tokens' digests and the certificates' names.
void wire_ike_engine();
// Takes the policy's services away from the IKE engine again.
void unwire_ike_engine();
