// Operation sets of network values: IPv4 addresses and ports of proxy and SA rows, and the address and port
// tests on the selectors of filter rows. Etalons are closed ranges read from the administrator's text forms:
// "a.b.c.d", "a..b", "a/n", "a/m.m.m.m" for addresses, "p" and "p..q" for ports.
#pragma once

#include <monitor/filter_operations.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace MON {

// An inclusive range of IPv4 addresses as numbers, the first octet most significant.
struct TIPRange {
  uint32_t from = 0;
  uint32_t to = 0;
};

// An inclusive range of ports.
struct TPortRange {
  uint16_t from = 0;
  uint16_t to = 0;
};

// One selector of a filter row: its 16-byte elements (`MonFilterSelector` layout) and the row's IPv6 mark, which
// the tests here do not read. Only whole elements count.
struct fsel_ref_t {
  const uint8_t* elements = nullptr;
  size_t length = 0;  // in bytes
  uint8_t ipv6 = 0;
};

// Reads an address etalon; false (etalon untouched) when the text is none of the forms.
bool mon_read_ip_etalon(const std::string& text, TIPRange& etalon);
// Reads a port etalon; false (etalon untouched) when the text is none of the forms.
bool mon_read_port_etalon(const std::string& text, TPortRange& etalon);

// A row's IPv4 address. equal holds for a single-address etalon and the same address, or the unset address 0.
class ipaddr_Operations final : public t_OperationsSetOf<unsigned int, TIPRange> {
public:
  struct equal_Operation final : Operation {
    bool apply(const unsigned int& value, const TIPRange& etalon) const override;
  };
  struct not_equal_Operation final : Operation {
    bool apply(const unsigned int& value, const TIPRange& etalon) const override;
  };
  struct inrange_Operation final : Operation {
    bool apply(const unsigned int& value, const TIPRange& etalon) const override;
  };
  struct not_inrange_Operation final : Operation {
    bool apply(const unsigned int& value, const TIPRange& etalon) const override;
  };
  using equal_OperationInfo = t_OperationInfoFor<equal_Operation>;
  using not_equal_OperationInfo = t_OperationInfoFor<not_equal_Operation>;
  using inrange_OperationInfo = t_OperationInfoFor<inrange_Operation>;
  using not_inrange_OperationInfo = t_OperationInfoFor<not_inrange_Operation>;

  ipaddr_Operations();
  bool readEtalon(const std::string& text, TIPRange& etalon) const { return mon_read_ip_etalon(text, etalon); }

  inrange_OperationInfo inrange;
  not_inrange_OperationInfo not_inrange;
  equal_OperationInfo equal;
  not_equal_OperationInfo not_equal;
};

// A row's port, with the same four operations as addresses.
class ipport_Operations final : public t_OperationsSetOf<unsigned short, TPortRange> {
public:
  struct equal_Operation final : Operation {
    bool apply(const unsigned short& value, const TPortRange& etalon) const override;
  };
  struct not_equal_Operation final : Operation {
    bool apply(const unsigned short& value, const TPortRange& etalon) const override;
  };
  struct inrange_Operation final : Operation {
    bool apply(const unsigned short& value, const TPortRange& etalon) const override;
  };
  struct not_inrange_Operation final : Operation {
    bool apply(const unsigned short& value, const TPortRange& etalon) const override;
  };
  using equal_OperationInfo = t_OperationInfoFor<equal_Operation>;
  using not_equal_OperationInfo = t_OperationInfoFor<not_equal_Operation>;
  using inrange_OperationInfo = t_OperationInfoFor<inrange_Operation>;
  using not_inrange_OperationInfo = t_OperationInfoFor<not_inrange_Operation>;

  ipport_Operations();
  bool readEtalon(const std::string& text, TPortRange& etalon) const { return mon_read_port_etalon(text, etalon); }

  equal_OperationInfo equal;
  not_equal_OperationInfo not_equal;
  inrange_OperationInfo inrange;
  not_inrange_OperationInfo not_inrange;
};

namespace FiltDB {

// The addresses of a filter selector: contain holds when one element covers the whole etalon range.
class ipinsel_Operations final : public t_OperationsSetOf<fsel_ref_t, TIPRange> {
public:
  struct contain_Operation final : Operation {
    bool apply(const fsel_ref_t& value, const TIPRange& etalon) const override;
  };
  struct not_contain_Operation final : Operation {
    bool apply(const fsel_ref_t& value, const TIPRange& etalon) const override;
  };
  using contain_OperationInfo = t_OperationInfoFor<contain_Operation>;
  using not_contain_OperationInfo = t_OperationInfoFor<not_contain_Operation>;

  ipinsel_Operations();
  bool readEtalon(const std::string& text, TIPRange& etalon) const { return mon_read_ip_etalon(text, etalon); }

  contain_OperationInfo contain;
  not_contain_OperationInfo not_contain;
};

// The ports of a filter selector: contain holds when one TCP or UDP element covers the whole etalon range.
class portinsel_Operations final : public t_OperationsSetOf<fsel_ref_t, TPortRange> {
public:
  struct contain_Operation final : Operation {
    bool apply(const fsel_ref_t& value, const TPortRange& etalon) const override;
  };
  struct not_contain_Operation final : Operation {
    bool apply(const fsel_ref_t& value, const TPortRange& etalon) const override;
  };
  using contain_OperationInfo = t_OperationInfoFor<contain_Operation>;
  using not_contain_OperationInfo = t_OperationInfoFor<not_contain_Operation>;

  portinsel_Operations();
  bool readEtalon(const std::string& text, TPortRange& etalon) const { return mon_read_port_etalon(text, etalon); }

  contain_OperationInfo contain;
  not_contain_OperationInfo not_contain;
};

}  // namespace FiltDB
}  // namespace MON
