// Operation sets of the monitor's filtering rules: one comparison of a row value with an etalon (`t_Operation`),
// its description and factory (`t_OperationInfo`), and the set that bundles the operations a field offers with
// their texts and named etalon values (`OperationsSet`). Sets are built afresh wherever they are needed, in the
// monitor language current at that moment, and never outlive the call that built them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// True when the UTF-8 text begins with the pattern, ignoring case: ASCII letters (through the C library) and
// Russian letters, where Ё and ё read as Е. Other characters must match byte for byte. An empty pattern begins
// every text.
bool mon_text_starts_with_ci(const char* text, const char* pattern);
// True when the etalon occurs in the value under the comparison above. An empty value contains only the empty
// etalon; an empty etalon is contained in every non-empty value.
bool mon_text_contains_ci(const char* value, const char* etalon);

namespace MON {

// One operation as a rule names it.
struct OperationDescr {
  std::string keyword;      // the word a rule uses
  std::string description;  // in the monitor language of the moment the set was built
  std::string example;      // a sample etalon for help output; mostly empty
};

// A named etalon value of an enumerated field.
struct EtalonValueDescr {
  int32_t value = 0;        // the number the row holds
  std::string keyword;      // the word a rule may use (any letter case)
  std::string displayText;  // in the monitor language; a rule may also use a text that begins with it
};

// What a set hands out to help printers and rule editors.
struct OperationsSet {
  std::string title;
  std::vector<OperationDescr> operations;  // in set order
  std::vector<EtalonValueDescr> values;    // empty for sets without named values
  std::string defaultEtalon;               // a set-wide sample etalon

  // The first value the text names: its keyword in any letter case, or a text beginning with its display text
  // (case-insensitive); null when none does.
  const EtalonValueDescr* findValue(const char* text) const;
};

// One comparison of a row value with an etalon; concrete operations are stateless.
template <class Value, class Etalon>
class t_Operation {
public:
  using value_type = Value;
  using etalon_type = Etalon;

  virtual ~t_Operation() = default;
  virtual bool apply(const Value& value, const Etalon& etalon) const = 0;
};

// The description of one operation and the factory of its objects.
template <class Value, class Etalon>
class t_OperationInfo {
public:
  t_OperationInfo(std::string keywordText, std::string descriptionText, std::string exampleText)
      : keyword(std::move(keywordText)), description(std::move(descriptionText)), example(std::move(exampleText)) {}
  virtual ~t_OperationInfo() = default;
  // A new operation object; the caller owns it.
  virtual std::unique_ptr<t_Operation<Value, Etalon>> createOperation() const = 0;

  OperationDescr descr() const { return {keyword, description, example}; }

  std::string keyword;
  std::string description;
  std::string example;
};

// The info of the operation class Op (a `t_Operation` with a default constructor).
template <class Op>
class t_OperationInfoFor final : public t_OperationInfo<typename Op::value_type, typename Op::etalon_type> {
public:
  using t_OperationInfo<typename Op::value_type, typename Op::etalon_type>::t_OperationInfo;
  std::unique_ptr<t_Operation<typename Op::value_type, typename Op::etalon_type>> createOperation() const override {
    return std::make_unique<Op>();
  }
};

// The base of every operation set over one value type and one etalon type. A set holds one info member per
// operation and lists them (and their descriptions) in set order; it points into itself, so it is neither
// copied nor moved (its `OperationsSet` part may be).
//
// What validators need of a set `Ops` derived from it:
//   typename Ops::value_type, typename Ops::etalon_type;
//   Ops::Ops() building the whole set;
//   bool Ops::readEtalon(const std::string& text, etalon_type& etalon) const;
//   the member `infos` below.
template <class Value, class Etalon>
class t_OperationsSetOf : public OperationsSet {
public:
  using value_type = Value;
  using etalon_type = Etalon;
  using Operation = t_Operation<Value, Etalon>;
  using OperationInfo = t_OperationInfo<Value, Etalon>;

  t_OperationsSetOf(const t_OperationsSetOf&) = delete;
  t_OperationsSetOf& operator=(const t_OperationsSetOf&) = delete;

  // The operation infos in set order, parallel to `operations`.
  std::vector<const OperationInfo*> infos;

  // The index of the operation with exactly this keyword, or infos.size().
  size_t indexOf(const std::string& keyword) const {
    size_t i = 0;
    while (i < infos.size() && infos[i]->keyword != keyword) ++i;
    return i;
  }

protected:
  t_OperationsSetOf() = default;
  ~t_OperationsSetOf() = default;

  void addOperation(const OperationInfo& info) {
    operations.push_back(info.descr());
    infos.push_back(&info);
  }
  void addValue(int32_t value, const char* keyword, const char* displayText) {
    values.push_back({value, keyword, displayText});
  }
  // The etalon reading of enumerated sets: the number of the value the text names.
  bool readNamedValue(const std::string& text, int32_t& number) const {
    if (text.find('\0') != std::string::npos) return false;
    const EtalonValueDescr* found = findValue(text.c_str());
    if (!found) return false;
    number = found->value;
    return true;
  }
};

}  // namespace MON
