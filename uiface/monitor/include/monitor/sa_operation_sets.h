// Operation sets of the enumerated fields of the SA tables: the exchange type and role of an IKE SA, the
// encapsulation mode and role of an IPsec SA bundle. Each offers "equal" and "not_equal" on a 32-bit number that a
// rule names by a value keyword (any letter case) or by a text beginning with the value's display text; numbers
// themselves are never etalons.
#pragma once

#include <monitor/filter_operations.h>

#include <cstdint>
#include <string>

namespace MON {

// The exchange type an IKE SA was last seen in.
enum IkeExchangeType : uint32_t {
  IKE_EXCHANGE_SESSION_RESUME = 6,
  IKE_EXCHANGE_SA_INIT = 8,
  IKE_EXCHANGE_AUTH = 9,
  IKE_EXCHANGE_CREATE_CHILD_SA = 10,
  IKE_EXCHANGE_INFORMATIONAL = 11,
  IKE_EXCHANGE_INTERMEDIATE = 12,
  IKE_EXCHANGE_FOLLOWUP_KE = 13,
};

// The role of this host in an IKE SA, as the IKE SA record holds it.
enum IkeRole : uint32_t {
  IKE_ROLE_INITIATOR = 0,
  IKE_ROLE_RESPONDER = 1,
};

// The encapsulation mode of an IPsec SA bundle (the low four bits of its flag word).
enum IkeIPsecEncapMode : uint32_t {
  IPSEC_ENCAP_NONE = 0,
  IPSEC_ENCAP_TUNNEL = 1,
  IPSEC_ENCAP_TRANSPORT = 2,
};

// The two comparisons of a named-value field over the 32-bit value type V and the etalon reading through the
// set's value table. A derived set supplies the title, the operation descriptions and the values.
template <class V>
class t_NamedValueOperationsSet : public t_OperationsSetOf<V, V> {
public:
  struct equal_Operation final : t_Operation<V, V> {
    bool apply(const V& value, const V& etalon) const override { return value == etalon; }
  };
  struct not_equal_Operation final : t_Operation<V, V> {
    bool apply(const V& value, const V& etalon) const override { return value != etalon; }
  };
  using equal_OperationInfo = t_OperationInfoFor<equal_Operation>;
  using not_equal_OperationInfo = t_OperationInfoFor<not_equal_Operation>;

  // The value the text names in the set's table; false (etalon untouched) when it names none.
  bool readEtalon(const std::string& text, V& etalon) const {
    int32_t number = 0;
    if (!this->readNamedValue(text, number)) return false;
    etalon = static_cast<V>(number);
    return true;
  }

  equal_OperationInfo equal;
  not_equal_OperationInfo not_equal;

protected:
  t_NamedValueOperationsSet(const char* titleText, const char* equalText, const char* notEqualText)
      : equal("equal", equalText, ""), not_equal("not_equal", notEqualText, "") {
    this->title = titleText;
    this->addOperation(equal);
    this->addOperation(not_equal);
  }
  ~t_NamedValueOperationsSet() = default;
};

namespace IKE {

// Exchange types: INIT, RESUME, INT, AUTH, CHILD, FKE, INFO.
class ikemode_Operations final : public t_NamedValueOperationsSet<IkeExchangeType> {
public:
  ikemode_Operations();
};

// IKE roles: initiator 0, responder 1.
class ikerole_Operations final : public t_NamedValueOperationsSet<IkeRole> {
public:
  ikerole_Operations();
};

}  // namespace IKE

namespace IPsec {

// Encapsulation modes: none, tunnel, transport.
class ipsecmode_Operations final : public t_NamedValueOperationsSet<IkeIPsecEncapMode> {
public:
  ipsecmode_Operations();
};

// Bundle roles, numbered as the bundle's role bit: initiator 1, responder 0.
class ipsecrole_Operations final : public t_NamedValueOperationsSet<int32_t> {
public:
  ipsecrole_Operations();
};

}  // namespace IPsec
}  // namespace MON
