// The field sets of the IKE SA and IPsec SA bundle tables and of the bundle's AH, ESP and IPcomp records.
#include <monitor/sa_validators.h>

#include <initializer_list>

namespace MON {

namespace IKE {

// Registers the fields of each SA table and record type by passing them to add() in the order
// listed. The IKE, AH, ESP and IPcomp sets register just their own members. The IPsec set
// registers its own fields first, then wraps those of its AH, ESP and IPcomp child sets under
// prefixes and registers the wrappers, which it keeps in one vector per child. The child sets must
// therefore be filled before the IPsec constructor's body runs. A new field member also needs its
// place in the list here, or these constructors leave it unregistered.
Validators::Validators() {
  // The element type is spelled out so that each address converts to const FieldInfo*, whatever
  // type the member itself has.
  for (const FieldInfo* field : std::initializer_list<const FieldInfo*>{&type,         &mode,
                                                                        &role,         &state,
                                                                        &eapid_local,  &ikeid_local,
                                                                        &eapid_remote, &ikeid_remote,
                                                                        &ppk_id,       &id_remote,
                                                                        &rule_name,    &algcipher,
                                                                        &alghash,      &dhgroup,
                                                                        &algintegrity, &algprf,
                                                                        &local_ip,     &local_port,
                                                                        &peer_ip,      &peer_port,
                                                                        &redirect_ip,  &peer_auth_method,
                                                                        &auth_method,  &spi,
                                                                        &log_level,    &features})
    add(*field);
}

}  // namespace IKE

namespace AH {

// These 18 fields are also in the ESP list, so a field common to both protocols has to be added in
// both places.
Validators::Validators() {
  for (const FieldInfo* field : std::initializer_list<const FieldInfo*>{
           &proto, &spi_in, &spi_out, &rekey_spi, &log_level, &pmtu, &status, &auth, &pkts_decap, &bytes_decap,
           &pkts_decap_ce, &pkts_decap_ae, &pkts_decap_re, &pkts_decap_tl, &pkts_decap_oe, &pkts_encap, &bytes_encap,
           &pkts_encap_ce})
    add(*field);
}

}  // namespace AH

namespace ESP {

// The AH list plus transform, which stands just before auth: 19 fields in all.
Validators::Validators() {
  for (const FieldInfo* field : std::initializer_list<const FieldInfo*>{
           &proto, &spi_in, &spi_out, &rekey_spi, &log_level, &pmtu, &status, &transform, &auth, &pkts_decap,
           &bytes_decap, &pkts_decap_ce, &pkts_decap_ae, &pkts_decap_re, &pkts_decap_tl, &pkts_decap_oe, &pkts_encap,
           &bytes_encap, &pkts_encap_ce})
    add(*field);
}

}  // namespace ESP

namespace IPcomp {

// Shares its first seven fields with AH and ESP, then has compression in place of the
// authentication field and the packet and byte counters.
Validators::Validators() {
  for (const FieldInfo* field : std::initializer_list<const FieldInfo*>{&proto, &spi_in, &spi_out, &rekey_spi,
                                                                        &log_level, &pmtu, &status, &compression})
    add(*field);
}

}  // namespace IPcomp

namespace IPsec {

namespace {

// Wraps every field of a child set under the prefixes, in the child set's order, appending the wrappers to `owned`.
template <class ChildValidators, class ChildValidator>
void wrapChildFields(const ChildValidators& child, const char* keywordPrefix, const char* titlePrefix,
                     std::vector<std::unique_ptr<t_ValidatorInfo<container_t>>>& owned) {
  using Wrapper = t_ChildValidatorInfoOpers<container_t, typename ChildValidators::container_t, ChildValidator>;
  // Each wrapper is its own heap object, so its address holds when `owned` grows and moves its
  // pointers.
  for (const auto* field : child.fields())
    owned.push_back(std::make_unique<Wrapper>(keywordPrefix, titlePrefix, *field));
}

}  // namespace

Validators::Validators() {
  for (const FieldInfo* field : std::initializer_list<const FieldInfo*>{
           &idstr, &ike_saref_str, &ike_id_remote, &mode, &role, &peer_id, &local_id, &peer_ip, &peer_port, &local_ip,
           &local_port, &ike_cfg_client, &dhgroup, &filter, &rule})
    add(*field);
  // The child sets have fields of the same name, such as spi_in, and the prefixes keep them apart:
  // "ah_" here, "esp_" and "ipcomp_" below. Each prefix must go with its own set, Validator type
  // and vector.
  wrapChildFields<AH::Validators, ah_FieldInfo::Validator>(ahSet, "ah_", "(AH) ", ahFields);
  wrapChildFields<ESP::Validators, esp_FieldInfo::Validator>(espSet, "esp_", "(ESP) ", espFields);
  wrapChildFields<IPcomp::Validators, ipcomp_FieldInfo::Validator>(ipcompSet, "ipcomp_", "(IPcomp) ", ipcompFields);
  // Registers the wrappers after the bundle's own fields, in the order AH, ESP, IPcomp: 18, 19 and
  // 8 of them follow the 15 above, 60 in total.
  for (const auto* list : {&ahFields, &espFields, &ipcompFields}) {
    for (const auto& field : *list) add(*field);
  }
}

}  // namespace IPsec
}  // namespace MON
