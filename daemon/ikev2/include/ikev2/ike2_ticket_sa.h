// Resumption tickets and the IKE SA: the record of an SA that received a gateway's ticket (kept in the ticket file
// of its kind and gateway), the loading of that record for the next SA to the same gateway, and the state the new
// SA takes over from it.
#pragma once

#include <ikev2/ike2_tickets.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class Ike2Exchange;
class Ike2Sa;
struct IkeEndpoint;

// What the end of an exchange did with its ticket state.
enum class Ike2TicketFinish {
  None,        // no ticket notification was handled
  Stored,      // a received ticket was written to the SA's ticket file
  NotStored,   // a received ticket could not be kept (the reason tells why)
  StopAsking,  // the gateway did not answer TICKET_REQUEST: the SA asks no more
  AskAgain,    // TICKET_ACK: a ticket is asked for in an INFORMATIONAL exchange
  Refused,     // TICKET_NACK
};

// The record of the SA with the gateway's ticket (TICKET_LT_OPAQUE data: lifetime, then the ticket) at engine
// time `now`; false when SK_d cannot be read.
[[nodiscard]] bool ike2_ticket_record_of(Ike2Sa& sa, const uint8_t* lt_opaque, size_t length, uint32_t now,
                                         Ike2TicketRecord& out);

// The end of a successful initiator exchange with the resumption feature: stores a received ticket, stops asking
// when the gateway kept silent, posts the ticket request after TICKET_ACK (not from the ticket INFORMATIONAL
// itself). The exchange's ticket state goes back to 0.
Ike2TicketFinish ike2_finish_ticket(Ike2Exchange& exchange, Ike2Sa& sa, std::string* reason = nullptr);

// The IKE rules of the policy that accept a loaded record.
using Ike2TicketRules = std::function<std::vector<uint32_t>(const Ike2TicketRecord& record)>;

// Reads (and so consumes) the ticket file of the SA kind and gateway in the folder, decrypts it with the resumption key
// and asks the policy whether the rule may resume with it: a load code, 0 on success. `found` tells whether a file was
// there. Nothing happens while RESUMPTION_ENABLED is off.
uint32_t ike2_load_ticket(const IkeTicketFolder& folder, uint8_t sa_kind, uint32_t peer, uint32_t rule, uint32_t now,
                          const Ike2TicketRules& rules, Ike2TicketRecord& out, bool* found = nullptr);
// The same for ticket bytes already read from the file (wiped here).
uint32_t ike2_open_ticket(std::vector<uint8_t>& bytes, uint32_t rule, uint32_t now, const Ike2TicketRules& rules,
                          Ike2TicketRecord& out);
// The policy's answer for an SA of the kind between the endpoints: the IKE rules that still accept the record's
// peer, authentication and transform.
Ike2TicketRules ike2_ticket_policy_rules(uint8_t sa_kind, const IkeEndpoint& local, const IkeEndpoint& remote);

// Gives a new IKEv2 SA the state kept in the record: its suite in the crypto provider, the old SA as its
// predecessor, the per-role words, the earlier of the two expiries, both identities, no lifetime or volume
// limits. 0 or the provider's status.
int32_t ike2_restore_from_ticket(const Ike2TicketRecord& record, Ike2Sa& sa);
