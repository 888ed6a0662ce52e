// Field validators and field registries of the monitor's tables, generic over a table's row record type.
//
// A validator is one comparison of a rule: a field of the row, an operation of the field's set and the etalon.
// A field description (validator info) names a filterable field, describes its operation set and creates
// validators. A table declares its filterable fields once, as a registry derived from `t_ValidatorRegistry`:
//
//   namespace MON::Example {
//   struct name_FieldInfo {
//     struct Validator final : t_ValidatorOper<container_t, stropers_Operations> {
//       bool match(const container_t& row) const override { return apply(row.name); }
//     };
//   };
//   struct Validators : t_ValidatorRegistry<container_t> {
//     static constexpr const char* kTableName = "Example";  // names the table in the rule parser's messages
//     struct name_FieldValidator {
//       struct ValidatorInfo final : t_ValidatorInfoOpers<container_t, stropers_Operations, name_FieldInfo::Validator>
//       {
//         const char* fieldKeyword() const override { return "name"; }
//         const char* fieldTitle() const override { return mon_lang_str("Name", "Название"); }
//       };
//     };
//     name_FieldValidator::ValidatorInfo name;
//     Validators() { add(name); }
//   };
//   }
#pragma once

#include <monitor/filter_operations.h>
#include <monitor/mon_lang.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace MON {

// One comparison of a rule against a row.
template <class container_t>
class t_Validator {
public:
  virtual ~t_Validator() = default;
  virtual bool match(const container_t& row) const = 0;
  // Reads the etalon text; false when it is no valid etalon for the field's operation set.
  virtual bool setEtalon(const std::string& text) = 0;
};

// A validator over the operation set Ops: holds the etalon (zero or empty until set) and the operation. A field's
// validator derives from it and implements `match` with `apply` on the row's value.
template <class container_t, class Ops>
class t_ValidatorOper : public t_Validator<container_t> {
public:
  using value_type = typename Ops::value_type;
  using etalon_type = typename Ops::etalon_type;
  using Operation = t_Operation<value_type, etalon_type>;

  bool setEtalon(const std::string& text) override {
    const Ops ops;
    return ops.readEtalon(text, etalon_);
  }

  void setOperation(std::unique_ptr<Operation> operation) { operation_ = std::move(operation); }
  const etalon_type& etalon() const { return etalon_; }

protected:
  // The operation on the row's value and the etalon; false without an operation.
  bool apply(const value_type& value) const { return operation_ && operation_->apply(value, etalon_); }

private:
  etalon_type etalon_{};
  std::unique_ptr<Operation> operation_;
};

// One filterable field of a table.
template <class container_t>
class t_ValidatorInfo {
public:
  virtual ~t_ValidatorInfo() = default;
  // A new validator bound to the operation with exactly this keyword; null when the field's set has none.
  virtual std::unique_ptr<t_Validator<container_t>> createValidator(std::string_view keyword) const = 0;
  // A new validator bound to the operation at this position of the set; null for a position past the end.
  virtual std::unique_ptr<t_Validator<container_t>> createValidatorByIndex(size_t index) const = 0;
  // The caller's copy of the set's title, operations, named values and default etalon.
  virtual OperationsSet describeOperations() const = 0;
  virtual const char* fieldKeyword() const = 0;
  // In the monitor language of the moment of the call.
  virtual const char* fieldTitle() const = 0;
};

// The operation-set side of a field over the set Ops, creating validators of the field's class Validator (a
// `t_ValidatorOper<container_t, Ops>` with a default constructor). Each call builds the set afresh.
template <class container_t, class Ops, class Validator>
class t_ValidatorInfoOpers : public t_ValidatorInfo<container_t> {
public:
  std::unique_ptr<t_Validator<container_t>> createValidator(std::string_view keyword) const override {
    const Ops ops;
    for (size_t i = 0; i < ops.infos.size(); ++i) {
      if (ops.infos[i]->keyword == keyword) return make(ops, i);
    }
    return nullptr;
  }

  std::unique_ptr<t_Validator<container_t>> createValidatorByIndex(size_t index) const override {
    const Ops ops;
    if (index >= ops.infos.size()) return nullptr;
    return make(ops, index);
  }

  OperationsSet describeOperations() const override {
    Ops ops;
    return OperationsSet(std::move(static_cast<OperationsSet&>(ops)));
  }

private:
  static std::unique_ptr<t_Validator<container_t>> make(const Ops& ops, size_t index) {
    auto validator = std::make_unique<Validator>();
    validator->setOperation(ops.infos[index]->createOperation());
    return validator;
  }
};

// A rule on a field of a row's sub-record (a child record the row may lack): the sub-record's own rule, false for
// every row without that sub-record, whatever its operation. Derived classes name the sub-record.
template <class container_t, class child_t>
class t_ChildValidator : public t_Validator<container_t> {
public:
  explicit t_ChildValidator(std::unique_ptr<t_Validator<child_t>> child) : child_(std::move(child)) {}

  bool match(const container_t& row) const override {
    const child_t* record = childOf(row);
    return record && child_->match(*record);
  }
  bool setEtalon(const std::string& text) override { return child_->setEtalon(text); }

protected:
  virtual const child_t* childOf(const container_t& row) const = 0;

private:
  std::unique_ptr<t_Validator<child_t>> child_;
};

// A field of a row's sub-record offered among the row's own fields: the sub-record field's operations under a
// prefixed keyword and title, joined once at construction (the title in the language of that moment). Validator
// is a `t_ChildValidator<container_t, child_t>` taking the sub-record's rule. The wrapped field is not owned.
template <class container_t, class child_t, class Validator>
class t_ChildValidatorInfoOpers final : public t_ValidatorInfo<container_t> {
public:
  t_ChildValidatorInfoOpers(const char* keywordPrefix, const char* titlePrefix, const t_ValidatorInfo<child_t>& child)
      : keyword_(std::string(keywordPrefix) + child.fieldKeyword()),
        title_(std::string(titlePrefix) + child.fieldTitle()),
        child_(&child) {}

  std::unique_ptr<t_Validator<container_t>> createValidator(std::string_view keyword) const override {
    return wrap(child_->createValidator(keyword));
  }
  std::unique_ptr<t_Validator<container_t>> createValidatorByIndex(size_t index) const override {
    return wrap(child_->createValidatorByIndex(index));
  }
  OperationsSet describeOperations() const override { return child_->describeOperations(); }
  const char* fieldKeyword() const override { return keyword_.c_str(); }
  const char* fieldTitle() const override { return title_.c_str(); }

private:
  static std::unique_ptr<t_Validator<container_t>> wrap(std::unique_ptr<t_Validator<child_t>> rule) {
    if (!rule) return nullptr;
    return std::make_unique<Validator>(std::move(rule));
  }

  std::string keyword_;
  std::string title_;
  const t_ValidatorInfo<child_t>* child_;
};

// The base of a table's field registry: the fields in registration order, which is the order of help listings
// and of the rule parser's field search. The members it points to belong to the derived registry, so a registry
// is neither copied nor moved.
//
// What the rule parser and the help printers need of a registry `Validators`:
//   typename Validators::container_t;
//   static constexpr const char* Validators::kTableName;
//   Validators::Validators() registering every field;
//   fields() below.
template <class Row>
class t_ValidatorRegistry {
public:
  using container_t = Row;
  using FieldInfo = t_ValidatorInfo<Row>;

  t_ValidatorRegistry(const t_ValidatorRegistry&) = delete;
  t_ValidatorRegistry& operator=(const t_ValidatorRegistry&) = delete;

  const std::vector<const FieldInfo*>& fields() const { return fields_; }

protected:
  t_ValidatorRegistry() = default;
  ~t_ValidatorRegistry() { fields_.clear(); }

  void add(const FieldInfo& field) { fields_.push_back(&field); }

private:
  std::vector<const FieldInfo*> fields_;
};

}  // namespace MON

// Declares, at the namespace of a table's `container_t`, the validator of one field: `<field>_FieldInfo::Validator`
// handing `value` (an expression of `row`) to the operation of the set Ops.
#define MON_FIELD_VALIDATOR(field, Ops, value)                                   \
  struct field##_FieldInfo {                                                     \
    struct Validator final : t_ValidatorOper<container_t, Ops> {                 \
      bool match(const container_t& row) const override { return apply(value); } \
    };                                                                           \
  };

// Declares, inside a registry, the description of one field (`<field>_FieldValidator::ValidatorInfo`) with its
// keyword (the field's name) and its English and Russian titles, and the member `<field>` holding it.
#define MON_FIELD_DESCRIPTION(field, Ops, english, russian)                                             \
  struct field##_FieldValidator {                                                                       \
    struct ValidatorInfo final : t_ValidatorInfoOpers<container_t, Ops, field##_FieldInfo::Validator> { \
      const char* fieldKeyword() const override { return #field; }                                      \
      const char* fieldTitle() const override { return mon_lang_str(english, russian); }                \
    };                                                                                                  \
  };                                                                                                    \
  field##_FieldValidator::ValidatorInfo field;
