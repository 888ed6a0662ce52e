// The command-line parser: matching words to a command's options and slots, and the usage and error texts.
#include <monitor/cli_usage.h>
#include <monitor/mon_lang.h>

#include <uilogic/console.h>

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace cli {

// Matches the words of one command line against the declared commands in turn and prints the
// outcome. A node_t stores its command's options and help texts in the shared usage_base and keeps
// the value slots that parse fills. The nodes share the words, the last recorded error and two
// flags: handled_ means a command has claimed the words, done_ that it accepted them. A command
// that does not recognise its first word leaves both flags clear, so the next one can try. Options
// and slots are declared before parse or run, and finish comes last, because it reads the flags to
// choose what to print.
void out_t::text(const char* s) const { cli_printf("%s", s); }
void out_t::number(int n) const { cli_printf("%d", n); }

namespace {

// The whole word as a number: decimal, or hexadecimal when the decimal reading leaves characters.
bool readNumber(const char* word, long long& out) {
  // strtoll sets errno only on failure, so it is cleared first; a stale ERANGE would reject a good
  // number.
  if (word == nullptr || *word == '\0') return false;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(word, &end, 10);
  // "10" is read whole as decimal and gives 10; "1F" stops at the F and is read again as
  // hexadecimal, giving 31. In "0x10" the decimal reading stops at the x, and base 16 accepts the
  // prefix and gives 16.
  if (*end != '\0') {
    errno = 0;
    v = std::strtoll(word, &end, 16);
    if (end == word || *end != '\0') return false;
  }
  if (errno == ERANGE) return false;
  out = v;
  return true;
}

}  // namespace

bool to_int(const char* word, int32_t& out) {
  long long v = 0;
  // The range check applies to the hexadecimal reading too: "FFFFFFFF" is 4294967295, which is
  // refused here but accepted by to_uint. `out` keeps its old value on failure.
  if (!readNumber(word, v) || v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int32_t>(v);
  return true;
}

bool to_uint(const char* word, uint32_t& out) {
  long long v = 0;
  if (!readNumber(word, v) || v < 0 || v > UINT32_MAX) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

bool to_text(const char* word, std::string& out) {
  out = word;
  return true;
}

bool keyword_equal(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// The slot finds its argument by indexes from usage_ down, since pointers into these vectors would
// dangle once another command or option is added. A default keyword makes the argument optional,
// which printArguments can show with square brackets.
void slot_t::describe(const char* keyword, const char* description, bool isDefault) {
  usage_base::argument_t& argument = usage_->commands_[command_].options[option_].arguments[argument_];
  argument.values.emplace_back(keyword, description);
  if (isDefault) argument.optional = true;
}

// Converts into a temporary, so a refused word adds nothing to `values`; words accepted before it
// stay.
bool list_t::take(const char* word) {
  std::string converted;
  if (!converter_(word, converted)) return false;
  values.push_back(std::move(converted));
  set = true;
  return true;
}

// ---- Pending results ----

struct usage_base::UnknownOption final : error_t {
  explicit UnknownOption(std::string w) : word(std::move(w)) {}
  void print(const usage_base& u) const override {
    // `command` is filled in by record, so an error has to pass through it before it is printed.
    const command_t& c = u.commands_[command];
    u.text("Unknown option: ");
    u.text(word.c_str());
    u.text("\n");
    u.text(c.help.c_str());
    u.text(": \n\t");
    u.printCommand(c);
    u.text("\n");
  }
  std::string word;
};

namespace {

// Whether the option's arguments have values to list: it has arguments and the first has a label or keywords.
bool listsValues(const usage_base::option_t& o) {
  // Only the first argument decides; printCommand leaves out all arguments of an option for which
  // this is false.
  return !o.arguments.empty() && (!o.arguments[0].label.empty() || !o.arguments[0].values.empty());
}

}  // namespace

// Shown when an option was given but its words ran out. Like the errors below, it keeps the
// option's name and looks it up when printing, so it holds no pointer into the option list.
struct usage_base::HelpOption final : error_t {
  HelpOption(std::string o, size_t i) : option(std::move(o)), index(i) {}
  void print(const usage_base& u) const override {
    const option_t* o = u.optionByName(command, option);
    if (o == nullptr) return;
    u.text("OPTION:\n\t");
    u.text(o->name.c_str());
    u.text(" \t- ");
    u.text(o->help.c_str());
    u.text("\n");
    u.text(o->arguments.size() == 1 ? "ARGUMENT:\n" : "ARGUMENTS:\n");
    u.text("\t");
    u.printArguments(*o, false);
    u.text("\n");
    if (listsValues(*o)) {
      u.printValueList(*o);
      u.text("\n");
    }
  }
  std::string option;
  size_t index;
};

struct usage_base::RequireOption final : error_t {
  RequireOption(std::string o, size_t i) : option(std::move(o)), index(i) {}
  void print(const usage_base& u) const override {
    const option_t* o = u.optionByName(command, option);
    if (o == nullptr) return;
    // Index 0 reports the option as a whole; index 1 prints "Missing argument number 2".
    if (index == 0) {
      u.text("Missing required option: ");
    } else {
      u.text("Missing argument number ");
      u.number(static_cast<int>(index + 1));
      u.text(" for option: ");
    }
    u.text(o->name.c_str());
    u.text(" ");
    u.printArguments(*o, true);
    u.text("\n");
  }
  std::string option;
  size_t index;
};

struct usage_base::BadValue final : error_t {
  BadValue(std::string o, size_t i, std::string w) : option(std::move(o)), index(i), word(std::move(w)) {}
  void print(const usage_base& u) const override {
    const option_t* o = u.optionByName(command, option);
    if (o == nullptr) return;
    u.text("Bad value for option: ");
    u.text(o->name.c_str());
    u.text(", for argument #");
    u.number(static_cast<int>(index + 1));
    u.text(": ");
    u.text(word.c_str());
    u.text("\n");
    u.text(o->name.c_str());
    u.text(" ");
    u.printArguments(*o, false);
    u.text("\n");
    // Lists the keywords of the refused argument only, not those of its neighbours.
    if (index < o->arguments.size() && !o->arguments[index].values.empty()) {
      u.printValueList(o->arguments[index]);
      u.text("\n");
    }
  }
  std::string option;
  size_t index;
  std::string word;
};

struct usage_base::UnexpectedValue final : error_t {
  UnexpectedValue(std::string o, size_t n, std::string w) : option(std::move(o)), count(n), word(std::move(w)) {}
  void print(const usage_base& u) const override {
    const option_t* o = u.optionByName(command, option);
    if (o == nullptr) return;
    u.text("Value '");
    u.text(word.c_str());
    u.text("' unexpected. Option '");
    u.text(o->name.c_str());
    u.text("' ");
    if (count == 0) {
      u.text("doesn't have arguments");
    } else if (count == 1) {
      u.text("has one argument");
    } else {
      u.text("has ");
      u.number(static_cast<int>(count));
      u.text(" arguments");
    }
    u.text("\n");
    u.text(o->name.c_str());
    u.text(" ");
    u.printArguments(*o, false);
    u.text("\n");
    if (listsValues(*o)) {
      u.printValueList(*o);
      u.text("\n");
    }
  }
  std::string option;
  size_t count;
  std::string word;
};

// ---- The parser ----

node_t usage_base::addCommand(const char* help) {
  commands_.push_back(command_t{help ? help : "", {}, false});
  return node_t(this, commands_.size() - 1);
}

// Goes to the last option of the last command, so a command's arguments must all be declared
// before the next addCommand.
void usage_base::addArgument(const char* label, bool optional) {
  if (commands_.empty() || commands_.back().options.empty()) return;
  commands_.back().options.back().arguments.push_back(argument_t{label ? label : "", optional, {}});
}

// Takes ownership and keeps one error only: a later command's failure replaces an earlier one.
void usage_base::record(std::unique_ptr<error_t> error, size_t command) {
  error->command = command;
  pending_ = std::move(error);
}

const usage_base::option_t* usage_base::optionByName(size_t command, const std::string& name) const {
  for (const option_t& o : commands_[command].options)
    if (keyword_equal(o.name, name.c_str())) return &o;
  return nullptr;
}

// `bracketFirst` false shows the first argument in angle brackets even when it is optional, for
// callers that already bracket the whole option; later optional arguments get square ones either
// way. Keywords on and off with the label n print as <on|off|n>.
void usage_base::printArguments(const option_t& option, bool bracketFirst) const {
  bool bracket = bracketFirst;
  for (size_t i = 0; i < option.arguments.size(); ++i) {
    const argument_t& a = option.arguments[i];
    if (i > 0) text(" ");
    if (!a.label.empty() || !a.values.empty()) {
      const bool square = bracket && a.optional;
      text(square ? "[" : "<");
      for (size_t k = 0; k < a.values.size(); ++k) {
        if (k > 0) text("|");
        text(a.values[k].first.c_str());
      }
      if (!a.label.empty()) {
        if (!a.values.empty()) text("|");
        text(a.label.c_str());
      }
      text(square ? "]" : ">");
    }
    bracket = true;
  }
}

void usage_base::printCommand(const command_t& command) const {
  for (size_t i = 0; i < command.options.size(); ++i) {
    const option_t& o = command.options[i];
    if (i > 0) text(" ");
    // The whole option is bracketed when it is not required and every argument with something to
    // show is optional. With one optional argument n, such an option -x prints as [-x <n>], while
    // a required -x prints as -x [n].
    bool wrapped = !o.required && !o.arguments.empty();
    for (const argument_t& a : o.arguments)
      if ((!a.label.empty() || !a.values.empty()) && !a.optional) wrapped = false;
    if (wrapped) text("[");
    text(o.name.c_str());
    if (listsValues(o)) {
      text(" ");
      printArguments(o, !wrapped);
    }
    if (wrapped) text("]");
  }
}

void usage_base::printValueList(const argument_t& argument) const {
  for (const auto& [keyword, description] : argument.values) {
    text("\t");
    text(keyword.c_str());
    text(" \t- ");
    text(description.c_str());
    text("\n");
  }
}

void usage_base::printValueList(const option_t& option) const {
  for (const argument_t& a : option.arguments) printValueList(a);
}

void usage_base::printUsage() const {
  text("\n");
  if (!header_.empty()) text(header_.c_str());
  bool anyExtended = false;
  for (size_t i = 0; i < commands_.size(); ++i) {
    const command_t& c = commands_[i];
    if (i > 0) text("\n");
    text(c.help.c_str());
    text(": \n  ");
    printCommand(c);
    if (c.extended) text(" ...");
    text("\n");
    anyExtended = anyExtended || c.extended;
  }
  if (anyExtended) {
    text("\n\n");
    text(mon_lang_str("To see more usage add --help option after one of the command: ",
                      "Для получения более подробной информации по формату, добавте опцию --help после одной из "
                      "команд: "));
    bool first = true;
    for (const command_t& c : commands_) {
      // The first option's name stands for the command in this list, so a command without options
      // has to be skipped before front() is called.
      if (!c.extended || c.options.empty()) continue;
      if (!first) text(", ");
      first = false;
      text(c.options.front().name.c_str());
    }
  }
  text("\n");
}

// Prints the full usage when no command claimed the words, the recorded error when one claimed
// them and failed, and nothing after success.
void usage_base::finish() const {
  if (!handled_) {
    printUsage();
  } else if (!done_ && pending_) {
    text("\n");
    pending_->print(*this);
  }
}

// ---- One command ----

node_t& node_t::addOption(const char* name, const char* help, bool required) {
  usage_->commands_[command_].options.push_back(usage_base::option_t{name, help ? help : "", {}, required});
  // All options share one flat slots_ list, so a new option starts after the slots counted so far:
  // after options with 1 and 2 arguments the next starts at slot 3. An option's slots must
  // therefore all be added before the next addOption.
  size_t first = 0;
  for (const option_ref& r : options_) first += r.count;
  options_.push_back(option_ref{name, first, 0, required});
  return *this;
}

// Needs a preceding addOption. It raises the option's count, so the caller must append exactly one
// slot to slots_ afterwards or later slot indexes shift. The result is zero-based: the second
// argument of the first option gives {0, 1}.
std::pair<size_t, size_t> node_t::declareArgument(const char* label, bool optional) {
  usage_->addArgument(label, optional);
  option_ref& ref = options_.back();
  ++ref.count;
  return {options_.size() - 1, ref.count - 1};
}

list_t& node_t::addList(list_t::converter_t converter, bool optional) {
  const auto [option, argument] = declareArgument("...", optional);
  auto slot = std::make_unique<list_t>(usage_, command_, option, argument, converter);
  // The slot lives on the heap, so this reference stays valid when slots_ grows.
  list_t& ref = *slot;
  slots_.push_back(std::move(slot));
  return ref;
}

const node_t::option_ref* node_t::findOption(const std::string& word) const {
  for (const option_ref& r : options_)
    if (keyword_equal(r.name, word.c_str())) return &r;
  return nullptr;
}

// A false result can leave slots already filled from the words read before the failure. `rest` is
// cleared only after the early checks, so it may still hold the caller's old content.
bool node_t::parse(std::vector<std::string>& rest, bool allowRest) {
  usage_base& u = *usage_;
  if (u.done_ || u.handled_) return false;
  const std::vector<std::string>& words = u.words_;
  // An empty command line can only match a command with slots, which may then run on its defaults.
  if (slots_.empty() && words.empty()) return false;
  // A required first option acts as the command's keyword and must be the first word. handled_
  // stays clear on a mismatch, which leaves the words to the next command.
  if (!options_.empty() && options_.front().required &&
      (words.empty() || !keyword_equal(options_.front().name, words.front().c_str()))) {
    u.record(std::make_unique<usage_base::RequireOption>(options_.front().name, 0), command_);
    return false;
  }
  rest.clear();
  size_t pos = 0;
  while (pos < words.size()) {
    const option_ref* option = findOption(words[pos]);
    // Only the first word can fail here: each round below ends at a known option or at the end of
    // the words.
    if (option == nullptr) {
      u.record(std::make_unique<usage_base::UnknownOption>(words[pos]), command_);
      return false;
    }
    ++pos;
    // Values run up to the next word that names an option of this command, so a value spelled like
    // an option name starts that option instead.
    size_t valuesEnd = pos;
    while (valuesEnd < words.size() && findOption(words[valuesEnd]) == nullptr) ++valuesEnd;
    // A single list slot takes all the values. It is emptied first, so repeating the option
    // replaces the earlier list.
    if (option->count == 1 && slots_[option->firstSlot]->isList()) {
      slot_t& list = *slots_[option->firstSlot];
      list.clearList();
      list.set = false;
      if (pos == valuesEnd) {
        u.handled_ = true;
        u.record(std::make_unique<usage_base::HelpOption>(option->name, 0), command_);
        return false;
      }
      for (; pos < valuesEnd; ++pos)
        if (!list.take(words[pos].c_str())) {
          u.handled_ = true;
          u.record(std::make_unique<usage_base::BadValue>(option->name, 0, words[pos]), command_);
          return false;
        }
      continue;
    }
    for (size_t i = 0; i < option->count; ++i) {
      slot_t& slot = *slots_[option->firstSlot + i];
      if (pos < valuesEnd && slot.take(words[pos].c_str())) {
        ++pos;
        continue;
      }
      // With no words left, a default fills second and later arguments, and the first one only if
      // the option is required. An optional option given bare therefore shows its help even when
      // it has a default.
      if (pos >= valuesEnd && slot.hasDefault && (i > 0 || option->required)) {
        slot.set = true;
        continue;
      }
      u.handled_ = true;
      if (pos < valuesEnd)
        u.record(std::make_unique<usage_base::BadValue>(option->name, i, words[pos]), command_);
      else
        u.record(std::make_unique<usage_base::HelpOption>(option->name, i), command_);
      return false;
    }
    if (pos < valuesEnd) {
      if (!allowRest) {
        u.handled_ = true;
        u.record(std::make_unique<usage_base::UnexpectedValue>(option->name, option->count, words[pos]), command_);
        return false;
      }
      // assign replaces what an earlier option left over, so the handler sees the surplus of the
      // last option that had any.
      rest.assign(words.begin() + static_cast<std::ptrdiff_t>(pos),
                  words.begin() + static_cast<std::ptrdiff_t>(valuesEnd));
      pos = valuesEnd;
    }
  }
  // Without slots there are no values to check, so the command succeeds without finalCheck.
  if (slots_.empty()) {
    u.done_ = true;
    u.handled_ = true;
    return true;
  }
  return finalCheck();
}

bool node_t::finalCheck() {
  usage_base& u = *usage_;
  // Set before the checks, so a missing value is reported as this command's error and no later
  // command tries the words.
  u.handled_ = true;
  // Runs from the last slot to the first, so the last missing value is the one reported.
  for (size_t k = slots_.size(); k-- > 0;) {
    const slot_t& slot = *slots_[k];
    const option_ref* owner = nullptr;
    for (const option_ref& r : options_)
      if (k >= r.firstSlot && k < r.firstSlot + r.count) owner = &r;
    if (owner == nullptr || slot.set) continue;
    // An unset slot passes only with a default in an option that is not required; a slot without a
    // default thus makes its option mandatory. For an option starting at slot 1, slot 2 is
    // reported as index 1.
    if (!slot.hasDefault || owner->required) {
      u.record(std::make_unique<usage_base::RequireOption>(owner->name, k - owner->firstSlot), command_);
      return false;
    }
  }
  u.done_ = true;
  return true;
}

bool node_t::run(const std::function<void(std::vector<std::string>& rest, usage_base& usage)>& handler) {
  // Set before parsing, so the usage text marks the command with "..." and lists it in the --help
  // hint even when the words do not match.
  usage_->commands_[command_].extended = true;
  std::vector<std::string> rest;
  if (!parse(rest, true)) return false;
  // The handler runs inside this call, and `rest` is a local that ends with it, so a handler must
  // copy any words it wants to keep.
  handler(rest, *usage_);
  return true;
}

}  // namespace cli
