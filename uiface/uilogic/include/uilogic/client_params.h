// The front ends' model of the daemon's local settings: typed parameters with their key, label, help text, default
// and range or value table, grouped as the settings store groups them. A group is loaded from the daemon over the
// "Common" session, edited in place and saved back; only the values travel, in the group's member order.
#pragma once

#include <uilogic/export.h>
#include <uilogic/variants.h>

#include <bridge/command_stream.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ZOZIDUV::Client {

// The variable that holds a text in the current language.
using TextSlot = const char* const*;

// What the daemon sends in place of a secret to a session that may not read it. Written back unchanged, it leaves
// the daemon's secret as it is; front ends show such a value masked.
UILOGIC_API bool isHiddenSecret(const std::string& value);

class UILOGIC_API Param {
public:
  Param(TextSlot labelSlot, TextSlot helpSlot, const char* key) : label(labelSlot), help(helpSlot), name(key) {}
  virtual ~Param();
  Param(const Param&) = delete;
  Param& operator=(const Param&) = delete;

  virtual uint32_t typeCode() const = 0;
  // Appends the current value in its wire form.
  virtual bool writeValue(CommandStreamOut& out) = 0;
  // Replaces the current value with the one read; a stream too short throws CommandStreamError and leaves the
  // value as it was.
  virtual bool readValue(CommandStreamIn& in) = 0;

  const char* labelText() const { return *label; }
  const char* helpText() const { return *help; }

  TextSlot label;
  TextSlot help;
  const char* name;
};

template <class T, uint32_t Code>
class SimpleParam : public Param {
public:
  SimpleParam(TextSlot labelSlot, TextSlot helpSlot, const char* key, T initial)
      : Param(labelSlot, helpSlot, key), value(initial), defaultValue(initial) {}
  uint32_t typeCode() const override { return Code; }

  T value;
  T defaultValue;
};

// The range is for the front ends to offer and check; the model never clamps.
template <class T, uint32_t Code>
class NumericParam : public SimpleParam<T, Code> {
public:
  NumericParam(TextSlot labelSlot, TextSlot helpSlot, const char* key, T initial, T min, T max)
      : SimpleParam<T, Code>(labelSlot, helpSlot, key, initial), minValue(min), maxValue(max) {}

  T minValue;
  T maxValue;
};

class UILOGIC_API BoolParam : public SimpleParam<bool, 0> {
public:
  using SimpleParam::SimpleParam;
  bool writeValue(CommandStreamOut& out) override;
  bool readValue(CommandStreamIn& in) override;

  // A help text may hold the marker between the meaning of true and that of false; a console shows it replaced.
  static const char* HelpMarker() { return " %else% "; }
  static const char* HelpMarkerReplaceBy() { return " else "; }
};

class UILOGIC_API PortParam : public NumericParam<unsigned short, 1> {
public:
  using NumericParam::NumericParam;
  bool writeValue(CommandStreamOut& out) override;
  bool readValue(CommandStreamIn& in) override;
};

class UILOGIC_API UIntParam : public NumericParam<unsigned int, 2> {
public:
  UIntParam(TextSlot labelSlot, TextSlot helpSlot, const char* key, unsigned int initial, unsigned int min,
            unsigned int max, bool kilobytes = false)
      : NumericParam(labelSlot, helpSlot, key, initial, min, max), inKilobytes(kilobytes) {}
  bool writeValue(CommandStreamOut& out) override;
  bool readValue(CommandStreamIn& in) override;

  // A byte count that front ends show and edit in kilobytes.
  bool inKilobytes;
};

class UILOGIC_API EnumParam : public SimpleParam<int, 4> {
public:
  EnumParam(TextSlot labelSlot, TextSlot helpSlot, const char* key, int initial, const Variant* table)
      : SimpleParam(labelSlot, helpSlot, key, initial), variants(table) {}
  bool writeValue(CommandStreamOut& out) override;
  bool readValue(CommandStreamIn& in) override;

  const Variant* variants;
};

class ParamGroup;

// A text. Its buffers are wiped when it goes: some texts are passwords.
class UILOGIC_API StStParam : public SimpleParam<std::string, 6> {
public:
  StStParam(TextSlot labelSlot, TextSlot helpSlot, const char* key, std::string initial = {})
      : SimpleParam(labelSlot, helpSlot, key, std::move(initial)) {}
  ~StStParam() override;
  bool writeValue(CommandStreamOut& out) override;
  bool readValue(CommandStreamIn& in) override;

  // A new text parameter with the model's label, help and key and an empty value, appended to the group's
  // parameters. The group only refers to it: keep it alive for as long as the group uses it.
  static std::unique_ptr<StStParam> fromParam(ParamGroup* group, const Param& model);

  uint32_t typeCode() const override { return code_; }

protected:
  StStParam(TextSlot labelSlot, TextSlot helpSlot, const char* key, std::string initial, uint32_t code)
      : SimpleParam(labelSlot, helpSlot, key, std::move(initial)), code_(code) {}

private:
  uint32_t code_ = 6;
};

class UILOGIC_API AddrParam : public StStParam {
public:
  AddrParam(TextSlot labelSlot, TextSlot helpSlot, const char* key, std::string initial = {})
      : StStParam(labelSlot, helpSlot, key, std::move(initial), 3) {}
};

// The processors the packet engine's threads run on.
class UILOGIC_API CPUsParam : public StStParam {
public:
  using StStParam::StStParam;

  // Whether the text is a processor list: "ALL", "*" or "-" for all; numbers (0..2047) and ranges "lo-hi" (an
  // open "lo-" ends at 2047) joined by ","; or "x"/"0x" and 32-bit hexadecimal words joined by "," or ".", the
  // last word covering processors 0 to 31.
  static bool checkFormat(const std::string& text);
};

// A time of day in seconds since midnight.
class UILOGIC_API TimeParam : public Param {
public:
  TimeParam(TextSlot labelSlot, TextSlot helpSlot, const char* key, uint64_t initial)
      : Param(labelSlot, helpSlot, key), value(initial), defaultValue(initial) {}
  uint32_t typeCode() const override { return 9; }
  bool writeValue(CommandStreamOut& out) override;
  bool readValue(CommandStreamIn& in) override;

  uint64_t value;
  uint64_t defaultValue;
};

// The QCD secret. On the wire it is the daemon's list of secrets, newest first, joined by ":"; `value` is the
// newest. A changed value is pushed in front of the list (at most four kept); "no" switches QCD off and replaces
// the list.
class UILOGIC_API QcdSParam : public SimpleParam<std::string, 10> {
public:
  QcdSParam(TextSlot labelSlot, TextSlot helpSlot, const char* key, std::string initial = {})
      : SimpleParam(labelSlot, helpSlot, key, std::move(initial)) {}
  ~QcdSParam() override;
  bool writeValue(CommandStreamOut& out) override;
  bool readValue(CommandStreamIn& in) override;

  // An explicit secret: 16 to 40 hexadecimal digits, an even count.
  static bool checkFormat(const std::string& text);
  // Replaces `text` with 20 random bytes as 40 upper-case hexadecimal digits; empty when the system gives no
  // random bytes.
  static void genAuto(std::string& text);

  std::string history;
};

// A list of records of the group type T, owned by the list. The wire form is the record count, then each
// record's parameters in member order.
template <class T>
class ParamVector : public Param {
public:
  ParamVector(TextSlot labelSlot, TextSlot helpSlot, const char* key) : Param(labelSlot, helpSlot, key) {}
  uint32_t typeCode() const override { return 8; }

  bool writeValue(CommandStreamOut& out) override {
    out.writeU32(static_cast<uint32_t>(items.size()));
    for (auto& item : items)
      for (Param* p : item->params) p->writeValue(out);
    return true;
  }

  // The list is emptied first; a short stream leaves the records read so far.
  bool readValue(CommandStreamIn& in) override {
    items.clear();
    const uint32_t count = in.readU32();
    // Every record takes bytes of the stream, so a forged count ends at the stream's end.
    for (uint32_t i = 0; i < count; ++i) {
      items.push_back(std::make_unique<T>());
      for (Param* p : items.back()->params) p->readValue(in);
    }
    return true;
  }

  std::vector<std::unique_ptr<T>> items;
};

// A check over the values of a group, violated when the values break it. Front ends evaluate it before a save.
struct UILOGIC_API Constraint {
  explicit Constraint(ParamGroup* owner) : group(owner) {}
  virtual ~Constraint();
  virtual bool isViolated() const = 0;

  std::string message;
  ParamGroup* group;
};

template <class G>
struct Error : Constraint {
  explicit Error(G* owner) : Constraint(owner) {}
  G* owner() const { return static_cast<G*>(group); }
};

// A settings group of the daemon's store: its parameters are members of the derived group, listed in `params` in
// member order, which is the order of the group's values on the wire.
class UILOGIC_API ParamGroup {
public:
  explicit ParamGroup(const char* groupName) : name(groupName) {}
  virtual ~ParamGroup();
  ParamGroup(const ParamGroup&) = delete;
  ParamGroup& operator=(const ParamGroup&) = delete;

  // Reads the group from the daemon. False when no session can be had or the daemon refuses; the values are then
  // unchanged. A reply too short for the members throws CommandStreamError.
  bool load();
  // Reads every parameter from a reply and remembers what was read.
  void load(CommandStreamIn& in);
  // Sends the values when they differ from what was last loaded; true when sent and taken, or when nothing
  // changed. A save that was sent marks the current change tracer.
  bool save() const;
  // Appends every parameter's wire form, without the group name.
  void save(CommandStreamOut& out) const;

  // The group name and the values as they were last loaded; empty before the first load.
  std::string snapshot;
  std::vector<Param*> params;
  const char* name;
  std::vector<Constraint*> constraints;

private:
  // The group name, then every value.
  void payload(std::string& out) const;
};

// Asks the daemon to write its settings file; false when no session can be had or the daemon refuses.
UILOGIC_API bool writeToDisk();

// While one lives, successful saves and traceChange calls set its `changed`. Only one is current: a newer one
// replaces it, and destroying either leaves none current.
struct UILOGIC_API TraceChanges_t {
  TraceChanges_t();
  ~TraceChanges_t();
  TraceChanges_t(const TraceChanges_t&) = delete;
  TraceChanges_t& operator=(const TraceChanges_t&) = delete;

  bool changed;
};

// Marks a change that was made by other means than a save on the current tracer, if any.
UILOGIC_API void traceChange();

}  // namespace ZOZIDUV::Client
