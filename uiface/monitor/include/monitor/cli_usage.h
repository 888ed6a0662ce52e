// The console monitor's command-line parser and usage printer. A program declares its commands one at a time and
// parses each right after declaring it: the first command that fits the words runs. A command is a set of
// options, an option a sequence of arguments, each argument a typed value slot that takes keywords or words its
// converter accepts. Errors are never thrown: the parser keeps one pending error and prints it, or the full usage
// when no command was recognised, when it is destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace cli {

// Output through the console printer: texts, and the two numbers of the error texts.
struct out_t {
  void text(const char* s) const;
  void number(int n) const;
};

// Word converters: a decimal number, or when characters remain a hexadecimal one ("0x" allowed); the whole word
// must be read. to_uint refuses negative numbers; to_text takes any word.
bool to_int(const char* word, int32_t& out);
bool to_uint(const char* word, uint32_t& out);
bool to_text(const char* word, std::string& out);

class usage_base;

// One argument's value slot.
class slot_t {
public:
  virtual ~slot_t() = default;
  // Takes the word when it is one of the keywords (any case, the first declared wins) or the converter accepts it.
  virtual bool take(const char* word) = 0;
  virtual bool isList() const { return false; }
  virtual void clearList() {}

  bool set = false;
  bool hasDefault = false;

protected:
  slot_t(usage_base* usage, size_t command, size_t option, size_t argument)
      : usage_(usage), command_(command), option_(option), argument_(argument) {}
  void describe(const char* keyword, const char* description, bool isDefault);

private:
  usage_base* usage_;
  size_t command_;
  size_t option_;
  size_t argument_;
};

template <class T>
class value_t final : public slot_t {
public:
  using converter_t = bool (*)(const char*, T&);

  value_t(usage_base* usage, size_t command, size_t option, size_t argument)
      : slot_t(usage, command, option, argument) {}
  value_t& addValue(const char* keyword, const char* description, T v) {
    describe(keyword, description, false);
    keywords_.emplace_back(keyword, std::move(v));
    return *this;
  }
  // A keyword that is also the value when the argument is left out; it makes the argument optional.
  value_t& addDefault(const char* keyword, const char* description, T v) {
    describe(keyword, description, true);
    keywords_.emplace_back(keyword, v);
    value = std::move(v);
    hasDefault = true;
    return *this;
  }
  // A value for a left-out argument, without a keyword of its own.
  value_t& setDefault(T v) {
    value = std::move(v);
    hasDefault = true;
    return *this;
  }
  value_t& convert(converter_t converter) {
    converter_ = converter;
    return *this;
  }
  bool take(const char* word) override;

  T value{};

private:
  std::vector<std::pair<std::string, T>> keywords_;
  converter_t converter_ = nullptr;
};

// An option's only argument that takes every value word of the option, each through the converter.
class list_t final : public slot_t {
public:
  using converter_t = bool (*)(const char*, std::string&);
  list_t(usage_base* usage, size_t command, size_t option, size_t argument, converter_t converter)
      : slot_t(usage, command, option, argument), converter_(converter) {
    hasDefault = true;  // left out, it is the empty list
  }
  bool take(const char* word) override;
  bool isList() const override { return true; }
  void clearList() override { values.clear(); }

  std::vector<std::string> values;

private:
  converter_t converter_;
};

bool keyword_equal(const std::string& a, const char* b);

template <class T>
bool value_t<T>::take(const char* word) {
  for (const auto& [keyword, v] : keywords_)
    if (keyword_equal(keyword, word)) {
      value = v;
      set = true;
      return true;
    }
  T converted{};
  if (converter_ == nullptr || !converter_(word, converted)) return false;
  value = std::move(converted);
  set = true;
  return true;
}

// The handle through which one command is declared and parsed.
class node_t {
public:
  node_t(usage_base* usage, size_t command) : usage_(usage), command_(command) {}

  node_t& addOption(const char* name, const char* help, bool required);
  // An argument of the last option with its value slot; label may be null.
  template <class T>
  value_t<T>& addArgument(const char* label, bool optional = false) {
    const auto [option, argument] = declareArgument(label, optional);
    auto slot = std::make_unique<value_t<T>>(usage_, command_, option, argument);
    value_t<T>& ref = *slot;
    slots_.push_back(std::move(slot));
    return ref;
  }
  // The list argument ("...") of the last option.
  list_t& addList(list_t::converter_t converter = to_text, bool optional = true);

  // Parses the parser's words for this command. On success `rest` holds the values of the last option that its
  // arguments did not take (only when allowRest).
  bool parse(std::vector<std::string>& rest, bool allowRest = false);
  // Marks the command as taking further words, parses with rest allowed and on success calls the handler.
  bool run(const std::function<void(std::vector<std::string>& rest, usage_base& usage)>& handler);

private:
  struct option_ref {
    std::string name;
    size_t firstSlot;
    size_t count;
    bool required;
  };
  std::pair<size_t, size_t> declareArgument(const char* label, bool optional);
  const option_ref* findOption(const std::string& word) const;
  bool finalCheck();

  usage_base* usage_;
  size_t command_;
  std::vector<option_ref> options_;
  std::vector<std::unique_ptr<slot_t>> slots_;
};

// The parser without its output sink.
class usage_base {
public:
  struct argument_t {
    std::string label;  // empty: none
    bool optional = false;
    std::vector<std::pair<std::string, std::string>> values;  // keyword, description
  };
  struct option_t {
    std::string name;
    std::string help;
    std::vector<argument_t> arguments;
    bool required = false;
  };
  struct command_t {
    std::string help;
    std::vector<option_t> options;
    bool extended = false;
  };

  // The pending results.
  struct error_t {
    virtual ~error_t() = default;
    virtual void print(const usage_base& usage) const = 0;
    size_t command = 0;
  };
  struct UnknownOption;
  struct HelpOption;
  struct RequireOption;
  struct BadValue;
  struct UnexpectedValue;

  usage_base(const usage_base&) = delete;
  usage_base& operator=(const usage_base&) = delete;

  node_t addCommand(const char* help);
  void addArgument(const char* label, bool optional);
  void setHeader(std::string header) { header_ = std::move(header); }
  bool done() const { return done_; }
  bool handled() const { return handled_; }

  void printArguments(const option_t& option, bool bracketFirst) const;
  void printCommand(const command_t& command) const;
  void printValueList(const argument_t& argument) const;
  void printValueList(const option_t& option) const;
  void printUsage() const;

protected:
  explicit usage_base(std::vector<std::string> words) : words_(std::move(words)) {}
  virtual ~usage_base() = default;
  // Prints what is owed: the usage, the pending error, or nothing after success.
  void finish() const;
  virtual void text(const char* s) const = 0;
  virtual void number(int n) const = 0;

private:
  friend class node_t;
  friend class slot_t;
  void record(std::unique_ptr<error_t> error, size_t command);
  const option_t* optionByName(size_t command, const std::string& name) const;

  std::vector<command_t> commands_;
  std::string header_;
  std::vector<std::string> words_;
  bool done_ = false;
  bool handled_ = false;
  std::unique_ptr<error_t> pending_;
};

template <class Out>
class usage_t final : public usage_base {
public:
  // The words to parse (a program passes its arguments after the program name).
  usage_t(int argc, const char* const* argv, Out out = Out())
      : usage_base(std::vector<std::string>(argv, argv + argc)), out_(std::move(out)) {}
  ~usage_t() override { finish(); }

private:
  void text(const char* s) const override { out_.text(s); }
  void number(int n) const override { out_.number(n); }
  Out out_;
};

}  // namespace cli
