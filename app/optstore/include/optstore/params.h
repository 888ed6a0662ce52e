// The settings store's building blocks: typed parameters, groups, record lists and the report sink.
// Every parameter, group and list owns a re-entrant lock; values are read and written only under it.
#pragma once

#include <optstore/export.h>
#include <bridge/command_stream.h>

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ZOZIDUV {

// One row of a variant table; a table ends with a row whose name is null.
struct Variant {
  int32_t value;
  const char* name;
};

namespace Server {

// One re-entrant lock per object: change callbacks re-read the group they watch while its write holds the lock.
class ObjectLevelLockable {
public:
  std::recursive_mutex& lock() const { return lock_; }

private:
  mutable std::recursive_mutex lock_;
};

using Guard = std::lock_guard<std::recursive_mutex>;

// Where the store tells what it found while loading and what front ends changed. Every operation of the base
// does nothing.
class OPTSTORE_API LoadLog {
public:
  virtual ~LoadLog();
  virtual void unknownParameter(const char* key, const char* section);
  virtual void badParameterSyntax(const char* key, const char* section);
  virtual void parametersMissing(uint32_t missing, uint32_t total, const char* section);
  virtual void unknownSection(const char* found, const char* expected);
  virtual void fileLoadFailed(const char* path);
  virtual void valueRejected(const char* key, const char* value);
  virtual void restOfLineIgnored(const char* key, const char* rest);
  // Secret parameters report kMaskedValue in place of both values.
  virtual void valueChanged(const char* key, const char* oldValue, const char* newValue);
};

// Where reports go now (a do-nothing sink when none is set). Server_t::load reports to its sink only while it runs;
// a program that wants the changes front ends make reported sets its sink here for as long as the sink lives.
OPTSTORE_API LoadLog* reportSink();
OPTSTORE_API void setReportSink(LoadLog* sink);

// While alive, reports go to the sink; the one before is put back at the end.
class ReportSinkScope {
public:
  explicit ReportSinkScope(LoadLog* sink) : previous_(reportSink()) { setReportSink(sink); }
  ~ReportSinkScope() { setReportSink(previous_); }
  ReportSinkScope(const ReportSinkScope&) = delete;
  ReportSinkScope& operator=(const ReportSinkScope&) = delete;

private:
  LoadLog* previous_;
};

// What reports show in place of a secret value.
inline constexpr const char* kMaskedValue = "********";
// What a session not entitled to secrets receives in place of a secret value on the bridge. It holds NUL bytes,
// which no stored text can hold, so a front end that writes it back means "unchanged".
inline const std::string kSecretPlaceholder{"\0*hidden*\0", 10};

// While alive on a thread, bridge payloads written on that thread carry kSecretPlaceholder for secrets.
class HideSecretsScope {
public:
  explicit HideSecretsScope(bool hide);
  ~HideSecretsScope();
  HideSecretsScope(const HideSecretsScope&) = delete;
  HideSecretsScope& operator=(const HideSecretsScope&) = delete;

private:
  bool previous_;
};

// A text the settings file can hold on one line: no CR, LF or NUL.
bool isStorableText(std::string_view text);

// The first value of a bridge payload that its parameter may not hold.
struct ValueRefusal {
  std::string key;
  std::string value;  // as the settings file would show it; kMaskedValue for a secret
};

class OPTSTORE_API Param : public ObjectLevelLockable {
public:
  explicit Param(std::string key) : name(std::move(key)) {}
  virtual ~Param();
  Param(const Param&) = delete;
  Param& operator=(const Param&) = delete;

  virtual uint32_t typeCode() const = 0;
  // Writes the indent and "name="; the derived class adds the value and the line end.
  virtual bool writeIni(std::ostream& out, unsigned level);
  // Takes the rest of the line (the value's text); the derived class reads its value from it.
  virtual bool readIni(std::istream& in);
  virtual bool writeValue(CommandStreamOut& out) = 0;
  virtual bool readValue(CommandStreamIn& in) = 0;
  // Takes the encoded value from the payload, as readValue would, and tells whether the value may be stored: a
  // number inside its range, an enumeration value with a variant, a text the file can hold. Stores nothing; the
  // first value refused is named in `refused`. A payload that ends inside the value throws as readValue does.
  virtual bool checkValue(CommandStreamIn& in, ValueRefusal& refused) const = 0;

  const std::string name;

protected:
  static void writeIndent(std::ostream& out, unsigned level);
  // The rest of the current line, its line end consumed.
  static std::string restOfLine(std::istream& in);
};

template <class T, uint32_t Code>
class SimpleParam : public Param {
public:
  SimpleParam(std::string key, T initial) : Param(std::move(key)), value(std::move(initial)) {}
  uint32_t typeCode() const override { return Code; }

  T get() const {
    Guard g(lock());
    return value;
  }

  T value;
};

template <class T, uint32_t Code>
class NumericParam : public SimpleParam<T, Code> {
public:
  NumericParam(std::string key, T initial, T min, T max)
      : SimpleParam<T, Code>(std::move(key), initial), minValue(min), maxValue(max) {}
  void set(T v) {
    Guard g(this->lock());
    this->value = v;
  }
  const T minValue;
  const T maxValue;
};

class OPTSTORE_API BoolParam : public SimpleParam<bool, 0> {
public:
  BoolParam(std::string key, bool initial) : SimpleParam(std::move(key), initial) {}
  void set(bool v) {
    Guard g(lock());
    value = v;
  }
  bool writeIni(std::ostream& out, unsigned level) override;
  bool readIni(std::istream& in) override;
  bool writeValue(CommandStreamOut& out) override;
  bool readValue(CommandStreamIn& in) override;
  bool checkValue(CommandStreamIn& in, ValueRefusal& refused) const override;
};

class PortParam : public NumericParam<uint16_t, 1> {
public:
  using NumericParam::NumericParam;
  bool writeIni(std::ostream& out, unsigned level) override;
  bool readIni(std::istream& in) override;
  bool writeValue(CommandStreamOut& out) override;
  bool readValue(CommandStreamIn& in) override;
  bool checkValue(CommandStreamIn& in, ValueRefusal& refused) const override;
};

class OPTSTORE_API UIntParam : public NumericParam<uint32_t, 2> {
public:
  using NumericParam::NumericParam;
  bool writeIni(std::ostream& out, unsigned level) override;
  bool readIni(std::istream& in) override;
  bool writeValue(CommandStreamOut& out) override;
  bool readValue(CommandStreamIn& in) override;
  bool checkValue(CommandStreamIn& in, ValueRefusal& refused) const override;
};

// A time of day: seconds since midnight, written to the file as an unsigned decimal.
class TimeParam : public SimpleParam<uint64_t, 9> {
public:
  TimeParam(std::string key, uint64_t initial) : SimpleParam(std::move(key), initial) {}
  void set(uint64_t v) {
    Guard g(lock());
    value = v;
  }
  bool writeIni(std::ostream& out, unsigned level) override;
  bool readIni(std::istream& in) override;
  bool writeValue(CommandStreamOut& out) override;
  bool readValue(CommandStreamIn& in) override;
  bool checkValue(CommandStreamIn& in, ValueRefusal& refused) const override;
};

class OPTSTORE_API EnumParam : public SimpleParam<int32_t, 4> {
public:
  EnumParam(std::string key, int32_t initial, const Variant* table)
      : SimpleParam(std::move(key), initial), defaultValue(initial), variants(table) {}
  void set(int32_t v) {
    Guard g(lock());
    value = v;
  }
  // The name of the first variant of that value, or null.
  const char* variantName(int32_t v) const;
  bool writeIni(std::ostream& out, unsigned level) override;
  bool readIni(std::istream& in) override;
  bool writeValue(CommandStreamOut& out) override;
  bool readValue(CommandStreamIn& in) override;
  bool checkValue(CommandStreamIn& in, ValueRefusal& refused) const override;

  const int32_t defaultValue;
  const Variant* const variants;
};

// A text on one line of the file. Type code 6, or 3 for an address, or 10 for the QCD secret.
class OPTSTORE_API TextParam : public Param {
public:
  TextParam(std::string key, std::string initial, uint32_t code, bool isSecret)
      : Param(std::move(key)), value(std::move(initial)), secret(isSecret), code_(code) {}
  uint32_t typeCode() const override { return code_; }
  std::string get() const {
    Guard g(lock());
    return value;
  }
  // Refuses (false, nothing changed) a text with CR, LF or NUL.
  bool set(std::string_view v);
  bool writeIni(std::ostream& out, unsigned level) override;
  bool readIni(std::istream& in) override;
  bool writeValue(CommandStreamOut& out) override;
  // Refuses (false, nothing changed) a text with CR, LF or NUL; the secret placeholder leaves a secret as it is.
  bool readValue(CommandStreamIn& in) override;
  bool checkValue(CommandStreamIn& in, ValueRefusal& refused) const override;

  std::string value;
  // Masked in reports and given only to entitled sessions over the bridge.
  const bool secret;

private:
  uint32_t code_;
};

// A plain text; keys that hold a password are secret.
class OPTSTORE_API StStParam : public TextParam {
public:
  StStParam(std::string key, std::string initial = {});
};

class AddrParam : public TextParam {
public:
  AddrParam(std::string key, std::string initial = {}) : TextParam(std::move(key), std::move(initial), 3, false) {}
};

// The QCD secret: kept and carried like a text, never shown.
class QcdSParam : public TextParam {
public:
  QcdSParam(std::string key, std::string initial = {}) : TextParam(std::move(key), std::move(initial), 10, true) {}
};

class OPTSTORE_API ParamGroup : public Param {
public:
  explicit ParamGroup(std::string key) : Param(std::move(key)) {}
  uint32_t typeCode() const override { return 7; }
  // The block: header, members at the next level, "end=".
  bool writeIni(std::ostream& out, unsigned level) override;
  // The block reader; the header line has been read already.
  bool readIni(std::istream& in) override;
  bool writeValue(CommandStreamOut& out) override;
  bool readValue(CommandStreamIn& in) override;
  bool checkValue(CommandStreamIn& in, ValueRefusal& refused) const override;
  virtual void beforeRead() {}
  virtual Param* findParam(std::string_view key);

  // Runs each change callback in order.
  void notifyChange(bool before);

  std::vector<Param*> iniParams;
  std::vector<Param*> bridgeParams;
  std::vector<std::function<void(bool)>> changeCallbacks;
};

// An ordered list of owned records of the group class T (T::kKey is the record's key).
template <class T>
class ParamVector : public ParamGroup {
public:
  explicit ParamVector(std::string key) : ParamGroup(std::move(key)) {}
  uint32_t typeCode() const override { return 8; }

  bool writeIni(std::ostream& out, unsigned level) override {
    Guard g(lock());
    writeIndent(out, level);
    out << '/' << name << "=\n";
    for (auto& r : records)
      if (!r->writeIni(out, level + 1)) return false;
    writeIndent(out, level);
    out << "end=\n";
    return true;
  }

  bool writeValue(CommandStreamOut& out) override {
    Guard g(lock());
    out.writeU32(static_cast<uint32_t>(records.size()));
    for (auto& r : records) {
      Guard rg(r->lock());
      for (Param* p : r->bridgeParams)
        if (!p->writeValue(out)) break;
    }
    return true;
  }

  bool readValue(CommandStreamIn& in) override {
    Guard g(lock());
    records.clear();
    const uint32_t count = in.readU32();
    // Every record takes bytes of the payload, so a forged count ends with the payload's end.
    for (uint32_t i = 0; i < count; ++i) {
      T* r = add();
      Guard rg(r->lock());
      for (Param* p : r->bridgeParams)
        if (!p->readValue(in)) break;
    }
    return true;
  }

  bool checkValue(CommandStreamIn& in, ValueRefusal& refused) const override {
    const uint32_t count = in.readU32();
    // A record with defaults names the members, their order and their ranges.
    const T probe;
    for (uint32_t i = 0; i < count; ++i)
      for (const Param* p : probe.bridgeParams)
        if (!p->checkValue(in, refused)) return false;
    return true;
  }

  // A new record with default values when the key is the record's key; none otherwise.
  Param* findParam(std::string_view key) override {
    if (key != T::kKey) return nullptr;
    return add();
  }

  T* add() {
    records.push_back(std::make_unique<T>());
    return records.back().get();
  }

  std::vector<std::unique_ptr<T>> records;
};

}  // namespace Server
}  // namespace ZOZIDUV
