// Puts IKEv2 to work on the daemon's engine: received messages find (or, admitted, become) IKEv2 SAs, IKE SA
// creations make IKEv2 initiator SAs, and the exchanges and the printers of the notifications are registered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class IkeEngine;
class IkeSa;
struct IkeEndpoint;
struct IkeSendHooks;
struct IkeAddressUpdateLink;
class Ike2InfoSadb;
class Ike2ChildSadb;
struct Ike2AuthPolicy;
struct Ike2AuthChildPolicy;
struct Ike2ChildSaPolicy;

// What the IKEv2 engine needs of its neighbours, handed over when it starts. Every member is a reference, so a
// start that forgets one does not build.
struct Ike2Services {
  // The policy: IKE_AUTH's identities and credentials, its first Child SA, CREATE_CHILD_SA's Child SAs.
  const Ike2AuthPolicy& authPolicy;
  const Ike2AuthChildPolicy& authChildPolicy;
  const Ike2ChildSaPolicy& childSaPolicy;
  // The SA database: the tables the INFORMATIONAL deletes work on, made for each delete.
  std::unique_ptr<Ike2InfoSadb> (&infoSadb)(IkeSa& sa, uint32_t reason);
  // The SA database: the tables CREATE_CHILD_SA looks up and deletes its Child SAs in.
  Ike2ChildSadb& childSadb;
  // The tokens: their digests (IKE2_DIGEST_*), in the token manager's order, which IKE_SA_INIT announces.
  std::vector<uint32_t> (&tokenDigests)();
  // The certificates: the printable text of a DER distinguished name for the log (false: not a name).
  bool (&dnText)(const uint8_t* der, size_t length, std::string& out);
  // The policy: an IKE rule's name in the SA creation report.
  std::string (&ikeRuleName)(uint32_t ike_rule);
  // The configuration client: an IKE SA that held an internal address from IKE configuration went away (its owner
  // id, the address), so its hold on the address's record goes too.
  void (&internalAddressReleased)(uint64_t owner, uint32_t address);
  // The settings: the folder of the resumption tickets.
  const std::string& ticketFolder;
  // The transport: the sending of messages and the TCP connects, with the fragmentation of messages.
  const IkeSendHooks& send;
  // The transport: the local endpoint toward a gateway that a redirect names.
  bool (&localEndpoint)(const IkeEndpoint& remote, IkeEndpoint& local);
  // The policy and the transport as an SA's address update after a local address change asks them.
  const IkeAddressUpdateLink& addressUpdate;
  // The transport: whether it offers IKE over TCP from an SA's local endpoint towards its peer (an initiator may
  // then go on over TCP).
  bool (&tcpPortOffered)(const IkeEndpoint& local);
};

// Before the transports deliver datagrams. The registrations are made once; the services are taken on each call
// (a start after a stop brings them back). The engine's admission makes IKEv2 responder SAs and its settings take
// the services; received messages are taken on the engine that received them, creations make their attempts on
// the engine they run on.
void ike2_enable(IkeEngine& engine, const Ike2Services& services);
// Takes the policy's services away again (the engine's stop): exchanges that still run find no policy.
void ike2_release_services(IkeEngine& engine);

// The digests that some token supports (IKE2_DIGEST_*), in the token manager's order: what IKE_SA_INIT announces
// in SIGNATURE_HASH_ALGORITHMS.
std::vector<uint32_t> ike2_token_digests();
