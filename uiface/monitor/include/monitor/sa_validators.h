// The filterable fields of the SA tables: the IKE SA table (26 fields) and the IPsec SA bundle table (15 fields of
// its own, then every field of the bundle's AH, ESP and IPcomp records under the prefixes "ah_", "esp_" and
// "ipcomp_"). The AH, ESP and IPcomp field sets exist only inside the bundle set. Sets are built wherever they are
// needed and dropped afterwards; rules made from them do not refer back to them.
#pragma once

#include <monitor/filter_ip_operations.h>
#include <monitor/filter_validators.h>
#include <monitor/filter_value_sets.h>
#include <monitor/filtering_rules.h>
#include <monitor/mon_lang.h>
#include <monitor/sa_operation_sets.h>
#include <monitor/sa_rows.h>

#include <cstdint>
#include <memory>
#include <vector>

// ---- IKE SA ---------------------------------------------------------------------------------------------------

namespace MON::IKE {

using container_t = CmdLineIkeSaData;

// The last argument is an expression over `row`, so a field can come from the row's own texts or
// from its nested info record. Algorithms, identities and the SPI are compared as text; addresses
// and ports come from info and use their own operation sets. mode, role and log_level are cast to
// the enum their operation set works on, so cast and set have to change together. Each name
// reappears with the same operation set in a description inside Validators, and a new field needs
// both lines.
MON_FIELD_VALIDATOR(type, stropers_Operations, row.type)
MON_FIELD_VALIDATOR(mode, ikemode_Operations, static_cast<IkeExchangeType>(row.info.mode))
MON_FIELD_VALIDATOR(role, ikerole_Operations, static_cast<IkeRole>(row.info.role))
MON_FIELD_VALIDATOR(state, stropers_Operations, row.state)
MON_FIELD_VALIDATOR(eapid_local, stropers_Operations, row.eapid_local)
MON_FIELD_VALIDATOR(ikeid_local, stropers_Operations, row.ikeid_local)
MON_FIELD_VALIDATOR(eapid_remote, stropers_Operations, row.eapid_remote)
MON_FIELD_VALIDATOR(ikeid_remote, stropers_Operations, row.ikeid_remote)
MON_FIELD_VALIDATOR(ppk_id, stropers_Operations, row.ppk_id)
MON_FIELD_VALIDATOR(id_remote, stropers_Operations, row.id_remote)
MON_FIELD_VALIDATOR(rule_name, stropers_Operations, row.rule_name)
MON_FIELD_VALIDATOR(algcipher, stropers_Operations, row.algcipher)
MON_FIELD_VALIDATOR(alghash, stropers_Operations, row.alghash)
MON_FIELD_VALIDATOR(dhgroup, stropers_Operations, row.dhgroup)
MON_FIELD_VALIDATOR(algintegrity, stropers_Operations, row.algintegrity)
MON_FIELD_VALIDATOR(algprf, stropers_Operations, row.algprf)
MON_FIELD_VALIDATOR(local_ip, ipaddr_Operations, row.info.local_ip)
MON_FIELD_VALIDATOR(local_port, ipport_Operations, row.info.local_port)
MON_FIELD_VALIDATOR(peer_ip, ipaddr_Operations, row.info.peer_ip)
MON_FIELD_VALIDATOR(peer_port, ipport_Operations, row.info.peer_port)
MON_FIELD_VALIDATOR(redirect_ip, ipaddr_Operations, row.info.redirect_ip)
MON_FIELD_VALIDATOR(peer_auth_method, stropers_Operations, row.peer_auth_method)
MON_FIELD_VALIDATOR(auth_method, stropers_Operations, row.auth_method)
MON_FIELD_VALIDATOR(spi, stropers_Operations, row.spi)
MON_FIELD_VALIDATOR(log_level, llopers_Operations, static_cast<log_level_number>(row.info.log_level))
MON_FIELD_VALIDATOR(features, stropers_Operations, row.features)

struct Validators : t_ValidatorRegistry<container_t> {
  static constexpr const char* kTableName = "IKE";
  // Only the IKE and bundle sets carry an option and an example joiner. The AH, ESP and IPcomp
  // sets have just a table name, since their fields are reached through the bundle set and its
  // option.
  static constexpr const char* kRulesOption = "-ike-sa";
  // The spaces belong to the text, so it can stand directly between two example rules. This set
  // joins with "or", the bundle set with "and".
  static constexpr const char* kExampleJoin = " or ";

  // Pairs each field with its operation set and its titles, English first and Russian second. The
  // operation set must be the one given to the validator of the same name above: local_port, for
  // instance, is ipport_Operations in both places. Some titles, such as "PRF" and "IKE SPI", are
  // the same in both languages.
  MON_FIELD_DESCRIPTION(type, stropers_Operations, "Type", "Тип")
  MON_FIELD_DESCRIPTION(mode, ikemode_Operations, "Mode", "Режим")
  MON_FIELD_DESCRIPTION(role, ikerole_Operations, "Role", "Роль")
  MON_FIELD_DESCRIPTION(state, stropers_Operations, "IKE SA State", "Состояние IKE SA")
  MON_FIELD_DESCRIPTION(eapid_local, stropers_Operations, "Local EAP ID", "EAP ID собственный")
  MON_FIELD_DESCRIPTION(ikeid_local, stropers_Operations, "Local IKE ID", "IKE ID собственный")
  MON_FIELD_DESCRIPTION(eapid_remote, stropers_Operations, "Remote EAP ID", "EAP ID партнера")
  MON_FIELD_DESCRIPTION(ikeid_remote, stropers_Operations, "Remote IKE ID", "IKE ID партнера")
  MON_FIELD_DESCRIPTION(ppk_id, stropers_Operations, "PPK ID", "PPK ID")
  MON_FIELD_DESCRIPTION(id_remote, stropers_Operations, "Remote ID", "ID партнера")
  MON_FIELD_DESCRIPTION(rule_name, stropers_Operations, "Rule name", "Правило")
  MON_FIELD_DESCRIPTION(algcipher, stropers_Operations, "Encryption", "Алгоритм шифрования")
  MON_FIELD_DESCRIPTION(alghash, stropers_Operations, "Hash", "Хэш-функция")
  MON_FIELD_DESCRIPTION(dhgroup, stropers_Operations, "Key Exchange", "Алгоритм ключевого обмена")
  MON_FIELD_DESCRIPTION(algintegrity, stropers_Operations, "Integrity", "Алгоритм контроля целостности")
  MON_FIELD_DESCRIPTION(algprf, stropers_Operations, "PRF", "PRF")
  MON_FIELD_DESCRIPTION(local_ip, ipaddr_Operations, "Local IP", "Локальный адрес")
  MON_FIELD_DESCRIPTION(local_port, ipport_Operations, "Local Port", "Локальный порт")
  MON_FIELD_DESCRIPTION(peer_ip, ipaddr_Operations, "Peer IP", "Адрес партнера")
  MON_FIELD_DESCRIPTION(peer_port, ipport_Operations, "Peer Port", "Порт партнера")
  MON_FIELD_DESCRIPTION(redirect_ip, ipaddr_Operations, "Redirected from IP", "Перенаправлен с адреса")
  MON_FIELD_DESCRIPTION(peer_auth_method, stropers_Operations, "Peer Auth method", "Метод аутентификации партнера")
  MON_FIELD_DESCRIPTION(auth_method, stropers_Operations, "Auth method", "Метод аутентификации")
  MON_FIELD_DESCRIPTION(spi, stropers_Operations, "IKE SPI", "IKE SPI")
  MON_FIELD_DESCRIPTION(log_level, llopers_Operations, "Log level", "Уровень лога")
  MON_FIELD_DESCRIPTION(features, stropers_Operations, "Supported Features", "Поддерживаемые опции")

  Validators();
};

using ValidatorChain = ::MON::ValidatorChain<container_t>;

}  // namespace MON::IKE

// ---- AH, ESP and IPcomp records of a bundle -------------------------------------------------------------------

// The counters of the AH and ESP records, compared as unsigned 64-bit numbers: (field, counter block, titles).
#define MON_SA_CHILD_COUNTERS(X)                                                                       \
  X(pkts_decap, in_stats, "Decapsulated packets", "Декапсулировано пакетов")                           \
  X(bytes_decap, in_stats, "Decapsulated bytes", "Декапсулировано байт")                               \
  X(pkts_decap_ce, in_stats, "Decrypt errors (packets)", "Ошибки дешифрации (пакетов)")                \
  X(pkts_decap_ae, in_stats, "Auth errors (packets)", "Ошибки аутентификации (пакетов)")               \
  X(pkts_decap_re, in_stats, "Reply errors (packets)", "Ошибки атак воспроизведения (пакетов)")        \
  X(pkts_decap_tl, in_stats, "Traffic limit errors (packets)", "Ошибки ограничения трафика (пакетов)") \
  X(pkts_decap_oe, in_stats, "Other decap errors (packets)", "Прочие ошибки декапсуляции (пакетов)")   \
  X(pkts_encap, out_stats, "Encapsulated packets", "Инкапсулировано пакетов")                          \
  X(bytes_encap, out_stats, "Encapsulated bytes", "Инкапсулировано байт")                              \
  X(pkts_encap_ce, out_stats, "Encrypt/Other errors (packets)", "Ошибки шифрации (пакетов)")
// Takes all four columns because the counter list hands the same tuple to whichever macro it is
// given; the titles go unused here. Both `block` and `field` are substituted, so the pkts_decap
// entry becomes a validator reading row.in_stats.pkts_decap, and pkts_encap one reading
// row.out_stats.pkts_encap. A counter in the wrong block therefore fails to compile, unless both
// blocks have a member of that name.
#define MON_SA_COUNTER_VALIDATOR(field, block, english, russian) \
  MON_FIELD_VALIDATOR(field, u64opers_Operations, row.block.field)
// The counterpart for use inside a Validators struct: it drops the block and keeps the titles, so
// bytes_encap becomes a description titled "Encapsulated bytes". As both macros run over one list,
// a counter added there gets its validator and its description together, in AH and ESP alike.
#define MON_SA_COUNTER_DESCRIPTION(field, block, english, russian) \
  MON_FIELD_DESCRIPTION(field, u64opers_Operations, english, russian)

// The validators of the fields every child record has.
#define MON_SA_CHILD_SHARED_VALIDATORS                                                             \
  MON_FIELD_VALIDATOR(proto, stropers_Operations, row.proto)                                       \
  MON_FIELD_VALIDATOR(spi_in, stropers_Operations, row.spi_in)                                     \
  MON_FIELD_VALIDATOR(spi_out, stropers_Operations, row.spi_out)                                   \
  MON_FIELD_VALIDATOR(rekey_spi, stropers_Operations, row.rekey_spi)                               \
  MON_FIELD_VALIDATOR(log_level, llopers_Operations, static_cast<log_level_number>(row.log_level)) \
  MON_FIELD_VALIDATOR(pmtu, u64opers_Operations, static_cast<uint64_t>(row.out_stats.pmtu))        \
  MON_FIELD_VALIDATOR(status, stropers_Operations, row.status)

namespace MON::AH {

using container_t = CmdLineAhSaData;

// The shared macro names only `row`, so it binds to whatever container_t is in this namespace and
// yields types separate from the ESP and IPcomp ones of the same names. pmtu is widened to 64 bits
// so that it can use the same operations as the counters. AH ends up with 7 shared fields, auth
// and 10 counters, 18 in all.
MON_SA_CHILD_SHARED_VALIDATORS
MON_FIELD_VALIDATOR(auth, stropers_Operations, row.auth)
MON_SA_CHILD_COUNTERS(MON_SA_COUNTER_VALIDATOR)

struct Validators : t_ValidatorRegistry<container_t> {
  static constexpr const char* kTableName = "AH";

  // The titles of the shared fields are not part of the shared macro. A field added to
  // MON_SA_CHILD_SHARED_VALIDATORS therefore needs a description line in each of the three child
  // sets as well. Note that proto is presented under the title "Rule".
  MON_FIELD_DESCRIPTION(proto, stropers_Operations, "Rule", "Правило")
  MON_FIELD_DESCRIPTION(spi_in, stropers_Operations, "SPI in", "SPI in")
  MON_FIELD_DESCRIPTION(spi_out, stropers_Operations, "SPI out", "SPI out")
  MON_FIELD_DESCRIPTION(rekey_spi, stropers_Operations, "Rekey SPI in", "Rekey SPI in")
  MON_FIELD_DESCRIPTION(log_level, llopers_Operations, "Log level", "Уровень лога")
  MON_FIELD_DESCRIPTION(pmtu, u64opers_Operations, "PMTU", "PMTU")
  MON_FIELD_DESCRIPTION(status, stropers_Operations, "Status", "Состояние")
  MON_FIELD_DESCRIPTION(auth, stropers_Operations, "Authentication", "Аутентификация")
  MON_SA_CHILD_COUNTERS(MON_SA_COUNTER_DESCRIPTION)

  Validators();
};

}  // namespace MON::AH

namespace MON::ESP {

using container_t = CmdLineEspSaData;

// ESP has the AH fields plus transform, which makes 19. The record must offer in_stats and
// out_stats with the same member names as the AH record, because the counter list is expanded
// against both.
MON_SA_CHILD_SHARED_VALIDATORS
MON_FIELD_VALIDATOR(transform, stropers_Operations, row.transform)
MON_FIELD_VALIDATOR(auth, stropers_Operations, row.auth)
MON_SA_CHILD_COUNTERS(MON_SA_COUNTER_VALIDATOR)

struct Validators : t_ValidatorRegistry<container_t> {
  static constexpr const char* kTableName = "ESP";

  // Apart from transform these lines match the AH set, so the titles alone do not tell the two
  // records apart; the field prefixes "ah_" and "esp_" do.
  MON_FIELD_DESCRIPTION(proto, stropers_Operations, "Rule", "Правило")
  MON_FIELD_DESCRIPTION(spi_in, stropers_Operations, "SPI in", "SPI in")
  MON_FIELD_DESCRIPTION(spi_out, stropers_Operations, "SPI out", "SPI out")
  MON_FIELD_DESCRIPTION(rekey_spi, stropers_Operations, "Rekey SPI in", "Rekey SPI in")
  MON_FIELD_DESCRIPTION(log_level, llopers_Operations, "Log level", "Уровень лога")
  MON_FIELD_DESCRIPTION(pmtu, u64opers_Operations, "PMTU", "PMTU")
  MON_FIELD_DESCRIPTION(status, stropers_Operations, "Status", "Состояние")
  MON_FIELD_DESCRIPTION(transform, stropers_Operations, "Transform", "Преобразование")
  MON_FIELD_DESCRIPTION(auth, stropers_Operations, "Authentication", "Аутентификация")
  MON_SA_CHILD_COUNTERS(MON_SA_COUNTER_DESCRIPTION)

  Validators();
};

}  // namespace MON::ESP

namespace MON::IPcomp {

using container_t = CmdLineIPcompSaData;

// No counter list here: IPcomp has the 7 shared fields and compression, 8 in all. The record still
// needs an out_stats block, because the shared pmtu validator reads from it.
MON_SA_CHILD_SHARED_VALIDATORS
MON_FIELD_VALIDATOR(compression, stropers_Operations, row.compression)

struct Validators : t_ValidatorRegistry<container_t> {
  static constexpr const char* kTableName = "IPcomp";

  // The titles say CPI where AH and ESP say SPI, but the field names stay spi_in, spi_out and
  // rekey_spi. A rule is thus written on ipcomp_spi_in while the title reads "CPI in". The
  // compression field is titled "Transform", like the transform field of ESP.
  MON_FIELD_DESCRIPTION(proto, stropers_Operations, "Rule", "Правило")
  MON_FIELD_DESCRIPTION(spi_in, stropers_Operations, "CPI in", "CPI in")
  MON_FIELD_DESCRIPTION(spi_out, stropers_Operations, "CPI out", "CPI out")
  MON_FIELD_DESCRIPTION(rekey_spi, stropers_Operations, "Rekey CPI in", "Rekey CPI in")
  MON_FIELD_DESCRIPTION(log_level, llopers_Operations, "Log level", "Уровень лога")
  MON_FIELD_DESCRIPTION(pmtu, u64opers_Operations, "PMTU", "PMTU")
  MON_FIELD_DESCRIPTION(status, stropers_Operations, "Status", "Состояние")
  MON_FIELD_DESCRIPTION(compression, stropers_Operations, "Transform", "Преобразование")

  Validators();
};

}  // namespace MON::IPcomp

#undef MON_SA_CHILD_SHARED_VALIDATORS
#undef MON_SA_CHILD_COUNTERS
#undef MON_SA_COUNTER_DESCRIPTION
#undef MON_SA_COUNTER_VALIDATOR

// ---- IPsec SA bundle ------------------------------------------------------------------------------------------

namespace MON::IPsec {

using container_t = CmdLineIPsecSaData;

// mode and role are both unpacked from endpoints.encap_flags: mode is the low four bits, role is
// bit 8, and the other bits are ignored. With flags 0x102, mode is 0x102 & 0xF = 2 and role is
// (0x102 >> 8) & 1 = 1; with 0xF2, mode is again 2 and role is 0. Addresses and ports come from
// endpoints, except ike_cfg_client, which lies in the row itself.
MON_FIELD_VALIDATOR(idstr, stropers_Operations, row.idstr)
MON_FIELD_VALIDATOR(ike_saref_str, stropers_Operations, row.ike_saref_str)
MON_FIELD_VALIDATOR(ike_id_remote, stropers_Operations, row.ike_id_remote)
MON_FIELD_VALIDATOR(mode, ipsecmode_Operations, static_cast<IkeIPsecEncapMode>(row.endpoints.encap_flags & 0xFu))
MON_FIELD_VALIDATOR(role, ipsecrole_Operations, static_cast<int32_t>((row.endpoints.encap_flags >> 8) & 1u))
MON_FIELD_VALIDATOR(peer_id, stropers_Operations, row.peer_id)
MON_FIELD_VALIDATOR(local_id, stropers_Operations, row.local_id)
MON_FIELD_VALIDATOR(peer_ip, ipaddr_Operations, row.endpoints.peer_ip)
MON_FIELD_VALIDATOR(peer_port, ipport_Operations, row.endpoints.peer_port)
MON_FIELD_VALIDATOR(local_ip, ipaddr_Operations, row.endpoints.local_ip)
MON_FIELD_VALIDATOR(local_port, ipport_Operations, row.endpoints.local_port)
MON_FIELD_VALIDATOR(ike_cfg_client, ipaddr_Operations, row.ike_cfg_client)
MON_FIELD_VALIDATOR(dhgroup, stropers_Operations, row.dhgroup)
MON_FIELD_VALIDATOR(filter, stropers_Operations, row.filter)
MON_FIELD_VALIDATOR(rule, stropers_Operations, row.rule)

// Rules on the bundle's AH, ESP and IPcomp records; false for a bundle without that record.
struct ah_FieldInfo {
  // Turns a rule on an AH record into a rule on a bundle row. The first template argument is the
  // bundle's container_t, the second the child's. The base's constructors are inherited, and
  // childOf is the one thing added, telling the base which record to look at.
  struct Validator final : t_ChildValidator<container_t, AH::container_t> {
    using t_ChildValidator::t_ChildValidator;
    // Lends a pointer that the row still owns, so it must not be kept beyond the row's life. It is
    // null when the bundle has no AH record, which is the case in which the rule is false.
    const AH::container_t* childOf(const container_t& row) const override { return row.ah.get(); }
  };
};
struct esp_FieldInfo {
  // A type of its own for ESP: in a bundle with both AH and ESP records, a rule on an "esp_" field
  // looks at the ESP record only, even where AH has a field of the same name.
  struct Validator final : t_ChildValidator<container_t, ESP::container_t> {
    using t_ChildValidator::t_ChildValidator;
    const ESP::container_t* childOf(const container_t& row) const override { return row.esp.get(); }
  };
};
struct ipcomp_FieldInfo {
  struct Validator final : t_ChildValidator<container_t, IPcomp::container_t> {
    using t_ChildValidator::t_ChildValidator;
    // Null for a bundle without an IPcomp record, and borrowed from the row as in the other two.
    const IPcomp::container_t* childOf(const container_t& row) const override { return row.ipcomp.get(); }
  };
};

// By the lists above this set offers 15 own fields and 18 + 19 + 8 wrapped ones, 60 in all. It
// cannot be copied, because the vectors hold unique_ptr. It should not be moved either: the
// wrappers would go on pointing into the child sets of the old object. Build it where it is used
// and leave it there.
struct Validators : t_ValidatorRegistry<container_t> {
  static constexpr const char* kTableName = "IPsec";
  static constexpr const char* kRulesOption = "-ipsec-sa";
  static constexpr const char* kExampleJoin = " and ";

  // mode and role share their names with IKE fields but use ipsecmode_Operations and
  // ipsecrole_Operations, so the values a rule may name for them are decided separately for each
  // table.
  MON_FIELD_DESCRIPTION(idstr, stropers_Operations, "ID", "ID")
  MON_FIELD_DESCRIPTION(ike_saref_str, stropers_Operations, "IKE SA reference", "Ссылка на IKE SA")
  MON_FIELD_DESCRIPTION(ike_id_remote, stropers_Operations, "IKE SA Remote ID", "IKE SA ID партнера")
  MON_FIELD_DESCRIPTION(mode, ipsecmode_Operations, "Mode", "Режим")
  MON_FIELD_DESCRIPTION(role, ipsecrole_Operations, "Role", "Роль")
  MON_FIELD_DESCRIPTION(peer_id, stropers_Operations, "Peer  Id", "Id  партнера")
  MON_FIELD_DESCRIPTION(local_id, stropers_Operations, "Local Id", "Id локальный")
  MON_FIELD_DESCRIPTION(peer_ip, ipaddr_Operations, "Peer IP", "Адрес партнера")
  MON_FIELD_DESCRIPTION(peer_port, ipport_Operations, "Peer Port", "Порт партнера")
  MON_FIELD_DESCRIPTION(local_ip, ipaddr_Operations, "Local IP", "Адрес локальный")
  MON_FIELD_DESCRIPTION(local_port, ipport_Operations, "Local Port", "Порт локальный")
  MON_FIELD_DESCRIPTION(ike_cfg_client, ipaddr_Operations, "IKE-CFG address (client)", "IKE-CFG адрес (клиент)")
  MON_FIELD_DESCRIPTION(dhgroup, stropers_Operations, "Key Exchange", "Алгоритм ключевого обмена")
  MON_FIELD_DESCRIPTION(filter, stropers_Operations, "Filter", "Фильтр")
  MON_FIELD_DESCRIPTION(rule, stropers_Operations, "Rule", "Правило")

  // The child sets, each followed by the fields wrapping its own; the wrappers point into the set before them and
  // so are declared after it (destroyed first).
  AH::Validators ahSet;
  // The elements are typed on the bundle's container_t, not on the AH one, so the wrapped fields
  // can be handled like the bundle's own. The vector owns the wrappers but not the AH fields they
  // point to.
  std::vector<std::unique_ptr<t_ValidatorInfo<container_t>>> ahFields;
  ESP::Validators espSet;
  std::vector<std::unique_ptr<t_ValidatorInfo<container_t>>> espFields;
  IPcomp::Validators ipcompSet;
  // As the last member this goes first on destruction, then ipcompSet, then espFields and so on
  // upwards, so each wrapper dies before its target. The registry base outlives all of them, so
  // its destructor must not follow pointers into these members.
  std::vector<std::unique_ptr<t_ValidatorInfo<container_t>>> ipcompFields;

  // Members are constructed in declaration order before the body runs, so the three child sets are
  // complete by then and their fields can be wrapped.
  Validators();
};

using ValidatorChain = ::MON::ValidatorChain<container_t>;

}  // namespace MON::IPsec
