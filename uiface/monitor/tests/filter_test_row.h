// A small table for the filtering-rule tests: a row with one field of each operation set, its validators and its
// registry, built the way the monitor's tables build theirs.
#pragma once

#include <monitor/filter_ip_operations.h>
#include <monitor/filter_validators.h>
#include <monitor/filter_value_sets.h>
#include <monitor/mon_lang.h>

#include <cstdint>
#include <string>
#include <vector>

namespace MON::Test {

// A row whose fields cover the operation sets between them. The numbers start at 0 and the
// selector empty, so a test sets just the fields its rule reads.
struct container_t {
  std::string name;
  std::string comment;
  uint64_t count = 0;
  int32_t level = 0;
  unsigned int address = 0;
  unsigned short port = 0;
  std::vector<uint8_t> selector;  // 16-byte elements
};

// Ties a row field to an operation set: match hands the field to the inherited apply, which does
// the comparison. The other FieldInfo types repeat this with another field or set.
struct name_FieldInfo {
  struct Validator final : t_ValidatorOper<container_t, stropers_Operations> {
    bool match(const container_t& row) const override { return apply(row.name); }
  };
};
// Same operation set as name on a different field, so a test can tell whether a rule read the
// field it names.
struct comment_FieldInfo {
  struct Validator final : t_ValidatorOper<container_t, stropers_Operations> {
    bool match(const container_t& row) const override { return apply(row.comment); }
  };
};
// Unsigned, so an etalon such as -1 is refused when the rule is parsed.
struct count_FieldInfo {
  struct Validator final : t_ValidatorOper<container_t, u64opers_Operations> {
    bool match(const container_t& row) const override { return apply(row.count); }
  };
};
struct level_FieldInfo {
  struct Validator final : t_ValidatorOper<container_t, llopers_Operations> {
    bool match(const container_t& row) const override { return apply(row.level); }
  };
};
struct addr_FieldInfo {
  struct Validator final : t_ValidatorOper<container_t, ipaddr_Operations> {
    bool match(const container_t& row) const override { return apply(row.address); }
  };
};
struct port_FieldInfo {
  struct Validator final : t_ValidatorOper<container_t, ipport_Operations> {
    bool match(const container_t& row) const override { return apply(row.port); }
  };
};
struct selip_FieldInfo {
  struct Validator final : t_ValidatorOper<container_t, FiltDB::ipinsel_Operations> {
    bool match(const container_t& row) const override {
      // Passes a pointer and a length in bytes, not a copy; for an empty selector the length is 0
      // and the pointer may be null.
      return apply(fsel_ref_t{row.selector.data(), row.selector.size(), 0});
    }
  };
};
struct selport_FieldInfo {
  struct Validator final : t_ValidatorOper<container_t, FiltDB::portinsel_Operations> {
    bool match(const container_t& row) const override {
      // The same bytes as for selip; the operation set alone decides that ports are looked at and
      // not addresses.
      return apply(fsel_ref_t{row.selector.data(), row.selector.size(), 0});
    }
  };
};

// One field description per field; the titles follow the monitor language at each call.
template <class Ops, class Validator>
struct TestField final : t_ValidatorInfoOpers<container_t, Ops, Validator> {
  // Keeps the three pointers without copying, so pass string literals or texts that outlive the
  // field.
  TestField(const char* keyword, const char* english, const char* russian)
      : keyword_(keyword), english_(english), russian_(russian) {}
  const char* fieldKeyword() const override { return keyword_; }
  const char* fieldTitle() const override { return mon_lang_str(english_, russian_); }

private:
  const char* keyword_;
  const char* english_;
  const char* russian_;
};

struct Validators : t_ValidatorRegistry<container_t> {
  // Opens the parser's messages, as in "TEST validator: incomplete rule".
  static constexpr const char* kTableName = "TEST";

  TestField<stropers_Operations, name_FieldInfo::Validator> name{"name", "Name", "Название"};
  TestField<stropers_Operations, comment_FieldInfo::Validator> comment{"comment", "Comment", "Комментарий"};
  TestField<u64opers_Operations, count_FieldInfo::Validator> count{"count", "In bytes", "Входящих байт"};
  TestField<llopers_Operations, level_FieldInfo::Validator> level{"log_level", "Log level", "Уровень логирования"};
  TestField<ipaddr_Operations, addr_FieldInfo::Validator> addr{"addr", "Address", "Адрес"};
  TestField<ipport_Operations, port_FieldInfo::Validator> port{"port", "Port", "Порт"};
  TestField<FiltDB::ipinsel_Operations, selip_FieldInfo::Validator> selip{"srcsel_ip", "Source IP", "IP источника"};
  TestField<FiltDB::portinsel_Operations, selport_FieldInfo::Validator> selport{"srcsel_port", "Source port",
                                                                                "Порт источника"};

  // Parser and help know a field through add, and the help lists the fields in this order, so a
  // new member needs a line here and in the expected help text.
  Validators() {
    add(name);
    add(comment);
    add(count);
    add(level);
    add(addr);
    add(port);
    add(selip);
    add(selport);
  }
};

// A 16-byte selector element: addresses, ports and protocol of both ends, little-endian.
inline void addSelectorElement(std::vector<uint8_t>& selector, uint32_t lowAddress, uint32_t highAddress,
                               uint16_t lowPort, uint16_t highPort, uint8_t protocol) {
  // Writes one 8-byte half: address, port, a zero byte, protocol. Address 0x0A000001 with port 80
  // and protocol 6 becomes 01 00 00 0A 50 00 00 06.
  const auto put = [&](uint32_t address, uint16_t port) {
    for (int i = 0; i < 4; ++i) selector.push_back(static_cast<uint8_t>(address >> (8 * i)));
    selector.push_back(static_cast<uint8_t>(port));
    selector.push_back(static_cast<uint8_t>(port >> 8));
    selector.push_back(0);
    selector.push_back(protocol);
  };
  // The low ends come first, then the high ends; both halves carry the same protocol, so an
  // element made here covers one protocol.
  put(lowAddress, lowPort);
  put(highAddress, highPort);
}

}  // namespace MON::Test
