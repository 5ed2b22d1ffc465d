/*
 * Turns command-line words into typed values and prints the help that describes them. Defining a
 * flag wraps its variable in a Value, which Define stores in formal_, a map sorted by name that
 * owns the Value and keeps the default's text. Parse copies the arguments to args_, and ParseOne
 * takes them from the front, finds the name in formal_, hands the text to the Value and notes the
 * flag in actual_; what is left in args_ are the positional arguments. Flags have to be defined
 * before Parse, because an unknown name ends it with an error.
 */
#include "platform/base/help.hpp"
#include "platform/flag/flag.hpp"

#include <cstdlib>
#include <iostream>
#include <ostream>
#include <sstream>
#include <type_traits>

#include "platform/base/text.hpp"

namespace qvl::flag {
namespace {

// Number parse failures read as the flag package reports them, without the
// strconv prefix.
template <class T>
Result<T> Numeric(Result<T> v) {
  if (v) return v;
  // The range failure is told apart by the end of its message, so the caller's text can stand in
  // front of it. "99999999999999999999" for an int gives "value out of range", while "abc" gives
  // "parse error".
  if (base::HasSuffix(v.error().Message(), "value out of range")) return Fail(Error("value out of range"));
  return Fail(Error("parse error"));
}

// The built-in kinds of flag: the variable's type, how a text reads into it
// and back, what the zero value prints as and the placeholder the usage
// line shows (none for a bool, which takes no value).
struct StringKind {
  using T = std::string;
  // In each kind kZero has to equal what Format returns for T{}, because PrintDefaults compares
  // the two texts to decide whether a default is worth showing.
  static constexpr std::string_view kName = "string", kZero = "";
  static Result<T> Parse(std::string_view s) { return std::string(s); }
  static std::string Format(const T& v) { return v; }
};
struct BoolKind {
  using T = bool;
  static constexpr std::string_view kName = "", kZero = "false";
  static Result<T> Parse(std::string_view s) {
    if (auto v = base::ParseBool(s)) return *v;
    return Fail(Error("parse error"));
  }
  static std::string Format(T v) { return v ? "true" : "false"; }
};
struct IntKind {
  using T = int64_t;
  static constexpr std::string_view kName = "int", kZero = "0";
  // Base 0 takes the base from the text's prefix, so "0x10" is read as 16; the uint kind does the
  // same, and "0o17" gives 15.
  static Result<T> Parse(std::string_view s) { return Numeric(base::ParseInt(s, 0, 64)); }
  static std::string Format(T v) { return std::to_string(v); }
};
struct UintKind {
  using T = uint64_t;
  static constexpr std::string_view kName = "uint", kZero = "0";
  static Result<T> Parse(std::string_view s) { return Numeric(base::ParseUint(s, 0, 64)); }
  static std::string Format(T v) { return std::to_string(v); }
};
struct FloatKind {
  using T = double;
  static constexpr std::string_view kName = "float", kZero = "0";
  static Result<T> Parse(std::string_view s) { return Numeric(base::ParseFloat(s)); }
  static std::string Format(T v) { return base::FormatFloat(v, 'g', -1); }
};
struct DurationKind {
  using T = base::Duration;
  static constexpr std::string_view kName = "duration", kZero = "0s";
  static Result<T> Parse(std::string_view s) {
    if (auto v = base::ParseDuration(s)) return *v;
    return Fail(Error("parse error"));
  }
  static std::string Format(T v) { return base::FormatDuration(v); }
};

// The usage placeholder of a built-in flag, read without knowing its kind.
class Builtin : public Value {
 public:
  // Kept out of the Typed template so that one dynamic_cast in UnquoteUsage reaches the name
  // whatever K is.
  [[nodiscard]] virtual std::string_view TypeName() const = 0;
};

// A flag of kind K, writing to the caller's variable or to one of its own.
template <class K>
class Typed final : public Builtin {
 public:
  using T = typename K::T;
  // The caller's variable is overwritten at once, before any parsing, and Define then reads the
  // default's text back from it.
  Typed(T* p, T def) : p_(p) { *p_ = std::move(def); }
  explicit Typed(T def) : p_(&own_) { own_ = std::move(def); }
  // With a variable of its own p_ points into the object itself, so a copy would go on writing to
  // the first one's own_.
  Typed(const Typed&) = delete;
  Typed& operator=(const Typed&) = delete;

  T* Target() { return p_; }
  std::string String() const override { return K::Format(*p_); }
  Result<> Set(std::string_view s) override {
    // The text is parsed into a temporary first, so a rejected value leaves the variable as it
    // was.
    Result<T> v = K::Parse(s);
    if (!v) return Fail(std::move(v).error());
    *p_ = std::move(*v);
    return Ok();
  }
  bool IsBoolFlag() const override { return std::is_same_v<T, bool>; }
  std::string ZeroString() const override { return std::string(K::kZero); }
  std::string_view TypeName() const override { return K::kName; }

 private:
  T own_{};
  T* p_;
};

// A flag of kind K with a variable of its own, defined in `set`.
template <class K>
typename K::T* Owned(FlagSet& set, typename K::T def, std::string name, std::string usage) {
  // The pointer is taken before Var takes the object over. It stays good because the Typed lives
  // on the heap and just its unique_ptr moves, also when the FlagSet itself is moved.
  auto v = std::make_unique<Typed<K>>(std::move(def));
  typename K::T* p = v->Target();
  set.Var(std::move(v), std::move(name), std::move(usage));
  return p;
}

class FuncValue final : public Value {
 public:
  explicit FuncValue(std::function<Result<>(std::string_view)> fn) : fn_(std::move(fn)) {}
  // There is no value to show: the empty text equals the inherited ZeroString, so the help prints
  // no default for such a flag.
  std::string String() const override { return ""; }
  Result<> Set(std::string_view s) override { return fn_(s); }

 private:
  std::function<Result<>(std::string_view)> fn_;
};

}  // namespace

UnquotedUsage UnquoteUsage(const Flag& flag) {
  const std::string& usage = flag.usage;
  size_t i = usage.find('`');
  // A pair of backquotes wins over the flag's kind, even for a bool. In "a `count`" i is 2 and j
  // is 8, which gives the name "count" and the usage "a count". A single backquote is left in the
  // text as it stands.
  if (i != std::string::npos) {
    size_t j = usage.find('`', i + 1);
    if (j != std::string::npos) {
      std::string name = usage.substr(i + 1, j - i - 1);
      return {name, usage.substr(0, i) + name + usage.substr(j + 1)};
    }
  }
  std::string name = "value";
  if (flag.value != nullptr && flag.value->IsBoolFlag()) {
    // Asked before the kind, so that a caller's own Value that acts as a bool shows no placeholder
    // either.
    name = "";
  } else if (const auto* b = dynamic_cast<const Builtin*>(flag.value)) {
    name = b->TypeName();
  }
  return {name, usage};
}

FlagSet::FlagSet(std::string name, ErrorHandling handling) : name_(std::move(name)), handling_(handling) {}
// Moving a std::map hands over its nodes, so the Flag pointers in actual_ and the Value pointers
// in the flags still hold in the new object.
FlagSet::FlagSet(FlagSet&&) noexcept = default;
FlagSet& FlagSet::operator=(FlagSet&&) noexcept = default;
FlagSet::~FlagSet() = default;

// The one way into formal_ for all kinds of flag. The three checks stop the process, since
// ParseOne could not match a name that starts with a dash or contains "=", and a second flag of
// one name would have no place in the map.
void FlagSet::Define(std::unique_ptr<Value> value, std::string name, std::string usage) {
  if (name.starts_with("-")) {
    // std::endl rather than a newline, because std::abort does not flush open streams and the
    // message could be lost.
    Output() << "flag " << base::Quote(name) << " begins with -" << std::endl;
    std::abort();
  }
  if (name.find('=') != std::string::npos) {
    Output() << "flag " << base::Quote(name) << " contains =" << std::endl;
    std::abort();
  }
  if (formal_.contains(name)) {
    if (name_.empty()) {
      Output() << "flag redefined: " << name << std::endl;
    } else {
      Output() << name_ << " flag redefined: " << name << std::endl;
    }
    std::abort();
  }
  Entry e;
  e.flag.name = name;
  e.flag.usage = std::move(usage);
  // The default is recorded as text now, since Set later changes the value that String() reads.
  // Both uses of value also have to come before it is moved into the entry.
  e.flag.def_value = value->String();
  e.flag.value = value.get();
  e.value = std::move(value);
  formal_.emplace(std::move(name), std::move(e));
}

std::string* FlagSet::String(std::string name, std::string def, std::string usage) {
  return Owned<StringKind>(*this, std::move(def), std::move(name), std::move(usage));
}
bool* FlagSet::Bool(std::string name, bool def, std::string usage) {
  return Owned<BoolKind>(*this, def, std::move(name), std::move(usage));
}
int64_t* FlagSet::Int(std::string name, int64_t def, std::string usage) {
  return Owned<IntKind>(*this, def, std::move(name), std::move(usage));
}
int64_t* FlagSet::Int64(std::string name, int64_t def, std::string usage) {
  // Int is already 64 bits wide, so both names share one kind and print "int" in the help.
  return Int(std::move(name), def, std::move(usage));
}
uint64_t* FlagSet::Uint(std::string name, uint64_t def, std::string usage) {
  return Owned<UintKind>(*this, def, std::move(name), std::move(usage));
}
double* FlagSet::Float64(std::string name, double def, std::string usage) {
  return Owned<FloatKind>(*this, def, std::move(name), std::move(usage));
}
base::Duration* FlagSet::Duration(std::string name, base::Duration def, std::string usage) {
  return Owned<DurationKind>(*this, def, std::move(name), std::move(usage));
}

void FlagSet::StringVar(std::string* p, std::string name, std::string def, std::string usage) {
  Define(std::make_unique<Typed<StringKind>>(p, std::move(def)), std::move(name), std::move(usage));
}
void FlagSet::BoolVar(bool* p, std::string name, bool def, std::string usage) {
  Define(std::make_unique<Typed<BoolKind>>(p, def), std::move(name), std::move(usage));
}
void FlagSet::IntVar(int64_t* p, std::string name, int64_t def, std::string usage) {
  Define(std::make_unique<Typed<IntKind>>(p, def), std::move(name), std::move(usage));
}
void FlagSet::Int64Var(int64_t* p, std::string name, int64_t def, std::string usage) {
  IntVar(p, std::move(name), def, std::move(usage));
}
void FlagSet::UintVar(uint64_t* p, std::string name, uint64_t def, std::string usage) {
  Define(std::make_unique<Typed<UintKind>>(p, def), std::move(name), std::move(usage));
}
void FlagSet::Float64Var(double* p, std::string name, double def, std::string usage) {
  Define(std::make_unique<Typed<FloatKind>>(p, def), std::move(name), std::move(usage));
}
void FlagSet::DurationVar(base::Duration* p, std::string name, base::Duration def, std::string usage) {
  Define(std::make_unique<Typed<DurationKind>>(p, def), std::move(name), std::move(usage));
}

void FlagSet::Func(std::string name, std::string usage, std::function<Result<>(std::string_view)> fn) {
  Define(std::make_unique<FuncValue>(std::move(fn)), std::move(name), std::move(usage));
}

Value* FlagSet::Var(std::unique_ptr<Value> value, std::string name, std::string usage) {
  // Read before Define takes the pointer over, after which value is empty.
  Value* p = value.get();
  Define(std::move(value), std::move(name), std::move(usage));
  return p;
}

std::ostream& FlagSet::Output() const { return output_ != nullptr ? *output_ : std::cerr; }

void FlagSet::Usage() const {
  // An installed printer replaces the heading as well as the list of flags, and has to pick its
  // own stream.
  if (usage_) {
    usage_();
    return;
  }
  if (name_.empty()) {
    Output() << "Usage:\n";
  } else {
    Output() << "Usage of " << name_ << ":\n";
  }
  PrintDefaults();
}

void FlagSet::PrintDefaults() const { PrintDefaults(Output()); }

// The cells a flag's usage has behind its tab in an 80-column terminal.
constexpr size_t kUsageCells = base::kHelpWidth - 8;

void FlagSet::PrintDefaults(std::ostream& out) const {
  for (const auto& [name, e] : formal_) {
    const Flag& flag = e.flag;
    std::string b = "  -" + flag.name;
    UnquotedUsage u = UnquoteUsage(flag);
    if (!u.name.empty()) {
      b += ' ';
      b += u.name;
    }
    // A one-byte bool flag keeps its usage on the same line; the others
    // go on the next one, where four spaces and a tab align for both 4-
    // and 8-column tab stops.
    if (b.size() <= 4) {
      b += '\t';
    } else {
      b += "\n    \t";
    }
    std::string text = u.usage;
    // The recorded default is compared, not the current value, so the help reads the same before
    // and after parsing.
    if (flag.def_value != flag.value->ZeroString()) {
      // Quotes go by the flag's kind, not by its text: a string "0" shows as (default "0"), an int
      // 27 as (default 27).
      if (dynamic_cast<const Typed<StringKind>*>(flag.value) != nullptr) {
        text += " (default " + base::Quote(flag.def_value) + ")";
      } else {
        text += " (default " + flag.def_value + ")";
      }
    }
    // The text stands at column 8 (behind the tab): a line wider than the
    // 72 cells left of an 80-column terminal is filled again, the others
    // stay as they were written.
    std::vector<std::string> lines;
    // The default was added before this split, so it ends up on the last line of a multiline usage
    // and counts towards that line's width.
    for (const std::string& line : base::Split(text, "\n")) {
      if (base::TextCells(line) <= kUsageCells) {
        lines.push_back(line);
        continue;
      }
      for (std::string& l : base::FillLines(line, kUsageCells)) lines.push_back(std::move(l));
    }
    b += base::Join(lines, "\n    \t");
    b += '\n';
    out << b;
  }
  out.flush();
}

std::string FlagSet::Arg(int i) const {
  if (i < 0 || i >= NArg()) return "";
  return args_[static_cast<size_t>(i)];
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  // std::less<> lets the map search with a string_view without building a string. The returned
  // pointer refers to a map node, which later definitions do not move.
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second.flag;
}

Result<> FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = formal_.find(name);
  // The qualified name is needed: inside the class a plain Failf would mean the member, which also
  // prints the message and the usage.
  if (it == formal_.end()) return qvl::Failf("no such flag -{}", name);
  if (auto r = it->second.value->Set(value); !r) return r;
  // Reached just after the Value took the text, so a failed Set adds no mark. The name is the key,
  // so setting a flag twice counts once in NFlag.
  actual_[it->first] = &it->second.flag;
  return Ok();
}

void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : actual_) fn(*flag);
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, e] : formal_) fn(e.flag);
}

Error FlagSet::Failf(std::string msg) {
  // Printed before msg is moved into the error that the caller gets back.
  Output() << msg << '\n';
  Usage();
  Output().flush();
  return Error(std::move(msg));
}

// One step of Parse: true when a flag was consumed, false at the end of
// the flags.
Result<bool> FlagSet::ParseOne() {
  if (args_.empty()) return false;
  // A copy, because the erase calls below shift args_ and a reference to its front would then name
  // another word.
  const std::string s = args_.front();
  // Covers the empty word, "-" alone and plain words; they stay in args_ as the first positional
  // argument.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  // After the dashes "---x" leaves "-x" and "-=x" leaves "=x", both refused. The check comes
  // before the erase, so the bad word is still in args_ when the error returns.
  if (name.empty() || name[0] == '-' || name[0] == '=') return Fail(Failf("bad flag syntax: " + s));

  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  // The first "=" splits the word, so "s=x=y" gives the name "s" and the value "x=y". The value is
  // cut out before resize drops the tail.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }

  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // Tried after the lookup, so a command that defines its own "h" or "help" gets an ordinary
    // flag.
    if (name == "help" || name == "h") {
      Usage();
      Output().flush();
      return Fail(Error(ErrHelp));
    }
    return Fail(Failf("flag provided but not defined: -" + name));
  }
  Entry& e = it->second;
  // A bool leaves the next word alone: "-b false" sets b to true and keeps "false" as an argument.
  if (e.value->IsBoolFlag()) {
    if (has_value) {
      if (auto r = e.value->Set(value); !r) {
        return Fail(Failf(fmt::format("invalid boolean value {} for -{}: {}", base::Quote(value), name,
                                      r.error().Message())));
      }
    } else if (auto r = e.value->Set("true"); !r) {
      return Fail(Failf(fmt::format("invalid boolean flag {}: {}", name, r.error().Message())));
    }
  } else {
    // The next word is taken whatever it looks like, which lets "-n -3" pass a negative number and
    // "-s -n" pass the text "-n". A value given as "-s=" is empty but present, so it takes
    // nothing.
    if (!has_value && !args_.empty()) {
      has_value = true;
      value = args_.front();
      args_.erase(args_.begin());
    }
    if (!has_value) return Fail(Failf("flag needs an argument: -" + name));
    if (auto r = e.value->Set(value); !r) {
      return Fail(
          Failf(fmt::format("invalid value {} for flag -{}: {}", base::Quote(value), name, r.error().Message())));
    }
  }
  actual_[it->first] = &e.flag;
  return true;
}

ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  // The arguments are replaced, but values and marks in actual_ from an earlier call or from Set
  // are kept.
  args_ = args;
  while (true) {
    auto r = ParseOne();
    // The result has two layers: true asks for another step, a false that is no error ends the
    // flags, and a failure goes on to the switch.
    if (r && *r) continue;
    if (r) break;
    switch (handling_) {
      case ErrorHandling::kContinueOnError:
        return Fail(r.error());
      case ErrorHandling::kExitOnError:
        std::exit(Is(r.error(), ErrHelp) ? 0 : 2);
      case ErrorHandling::kPanicOnError:
        std::abort();
    }
  }
  return Ok();
}

}  // namespace qvl::flag
