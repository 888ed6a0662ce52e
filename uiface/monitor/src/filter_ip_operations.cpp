// Address and port operation sets, and the address and port tests on filter selectors.
#include <monitor/filter_ip_operations.h>
#include <monitor/mon_lang.h>
#include <monitor/selector_texts.h>

#include <textutil/textutil.h>

#include <cstring>

namespace MON {

bool mon_read_ip_etalon(const std::string& text, TIPRange& etalon) {
  uint32_t low = 0;
  uint32_t high = 0;
  if (!ip4_range_from_span(text.data(), text.size(), &low, &high)) return false;
  etalon = {low, high};
  return true;
}

bool mon_read_port_etalon(const std::string& text, TPortRange& etalon) {
  uint16_t low = 0;
  uint16_t high = 0;
  // The reader stops at a NUL; a word with one inside is not what it reads.
  if (text.find('\0') != std::string::npos || !u16_range_from_str(text.c_str(), &low, &high)) return false;
  etalon = {low, high};
  return true;
}

namespace {

// The same four comparisons for addresses and ports. A value of 0 is unset and satisfies equal with any single
// value; a range never satisfies equal.
template <class V, class R>
bool rangeEqual(V value, const R& etalon) {
  return etalon.from == etalon.to && (value == 0 || value == etalon.from);
}
template <class V, class R>
bool rangeNotEqual(V value, const R& etalon) {
  return etalon.from != etalon.to || value != etalon.from;
}
template <class V, class R>
bool inRange(V value, const R& etalon) {
  return etalon.from <= value && value <= etalon.to;
}

constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;

// Calls test on each whole element of the selector until it answers true.
template <class Test>
bool anyElement(const fsel_ref_t& selector, Test test) {
  if (!selector.elements) return false;
  const size_t count = selector.length / sizeof(MonFilterSelector);
  for (size_t i = 0; i < count; ++i) {
    MonFilterSelector element;
    std::memcpy(element.bytes, selector.elements + i * sizeof element, sizeof element);
    if (test(element)) return true;
  }
  return false;
}

bool holdsAddresses(const fsel_ref_t& selector, const TIPRange& etalon) {
  return anyElement(selector, [&](const MonFilterSelector& e) {
    return e.lowAddress() <= etalon.from && etalon.to <= e.highAddress();
  });
}

bool holdsPorts(const fsel_ref_t& selector, const TPortRange& etalon) {
  return anyElement(selector, [&](const MonFilterSelector& e) {
    const uint8_t protocol = e.lowProtocol();
    return protocol == e.highProtocol() && (protocol == kTcp || protocol == kUdp) && e.lowPort() <= etalon.from &&
           etalon.to <= e.highPort();
  });
}

}  // namespace

// ---- Addresses ---------------------------------------------------------------------------------------------

bool ipaddr_Operations::equal_Operation::apply(const unsigned int& value, const TIPRange& etalon) const {
  return rangeEqual(value, etalon);
}
bool ipaddr_Operations::not_equal_Operation::apply(const unsigned int& value, const TIPRange& etalon) const {
  return rangeNotEqual(value, etalon);
}
bool ipaddr_Operations::inrange_Operation::apply(const unsigned int& value, const TIPRange& etalon) const {
  return inRange(value, etalon);
}
bool ipaddr_Operations::not_inrange_Operation::apply(const unsigned int& value, const TIPRange& etalon) const {
  return !inRange(value, etalon);
}

ipaddr_Operations::ipaddr_Operations()
    : inrange("inrange", mon_lang_str("in range", "в диапазоне"), "10.1.1.1..10.1.1.255"),
      not_inrange("not_inrange", mon_lang_str("not in range", "не в диапазоне"), "10.1.1.0/24"),
      equal("equal", mon_lang_str("equal", "равен"), "127.0.0.1"),
      not_equal("not_equal", mon_lang_str("not equal", "не равен"), "192.168.0.1") {
  title = mon_lang_str("IP address operations", "операции со значением адреса");
  addOperation(inrange);
  addOperation(not_inrange);
  addOperation(equal);
  addOperation(not_equal);
}

// ---- Ports -------------------------------------------------------------------------------------------------

bool ipport_Operations::equal_Operation::apply(const unsigned short& value, const TPortRange& etalon) const {
  return rangeEqual(value, etalon);
}
bool ipport_Operations::not_equal_Operation::apply(const unsigned short& value, const TPortRange& etalon) const {
  return rangeNotEqual(value, etalon);
}
bool ipport_Operations::inrange_Operation::apply(const unsigned short& value, const TPortRange& etalon) const {
  return inRange(value, etalon);
}
bool ipport_Operations::not_inrange_Operation::apply(const unsigned short& value, const TPortRange& etalon) const {
  return !inRange(value, etalon);
}

ipport_Operations::ipport_Operations()
    : equal("equal", mon_lang_str("equal", "равен"), ""),
      not_equal("not_equal", mon_lang_str("not equal", "не равен"), ""),
      inrange("inrange", mon_lang_str("in range", "в диапазоне"), ""),
      not_inrange("not_inrange", mon_lang_str("not in range", "не в диапазоне"), "") {
  title = mon_lang_str("IP port operations", "операции со значением порта");
  addOperation(equal);
  addOperation(not_equal);
  addOperation(inrange);
  addOperation(not_inrange);
}

// ---- Filter selectors --------------------------------------------------------------------------------------

namespace FiltDB {

bool ipinsel_Operations::contain_Operation::apply(const fsel_ref_t& value, const TIPRange& etalon) const {
  return holdsAddresses(value, etalon);
}
bool ipinsel_Operations::not_contain_Operation::apply(const fsel_ref_t& value, const TIPRange& etalon) const {
  return !holdsAddresses(value, etalon);
}

ipinsel_Operations::ipinsel_Operations()
    : contain("contain", mon_lang_str("contain", "содержит"), ""),
      not_contain("not_contain", mon_lang_str("not contain", "не содержит"), "") {
  title = mon_lang_str("filter selector ip operations", "операции с адресом в селекторе фильтра");
  addOperation(contain);
  addOperation(not_contain);
}

bool portinsel_Operations::contain_Operation::apply(const fsel_ref_t& value, const TPortRange& etalon) const {
  return holdsPorts(value, etalon);
}
bool portinsel_Operations::not_contain_Operation::apply(const fsel_ref_t& value, const TPortRange& etalon) const {
  return !holdsPorts(value, etalon);
}

portinsel_Operations::portinsel_Operations()
    : contain("contain", mon_lang_str("contain", "содержит"), ""),
      not_contain("not_contain", mon_lang_str("not contain", "не содержит"), "") {
  title = mon_lang_str("filter selector port operations", "операции с портом в селекторе фильтра");
  addOperation(contain);
  addOperation(not_contain);
}

}  // namespace FiltDB
}  // namespace MON
