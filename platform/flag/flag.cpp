#include "platform/base/help.hpp"
#include "platform/flag/flag.hpp"

#include <cstdlib>
#include <iostream>
#include <ostream>
#include <sstream>

#include "platform/base/text.hpp"

namespace qvl::flag {
namespace {

// Number parse failures read as the flag package reports them, without the
// strconv prefix.
Error NumError(const Error& err) {
  if (base::HasSuffix(err.Message(), "value out of range")) return Error("value out of range");
  return Error("parse error");
}

class StringValue final : public Value {
 public:
  StringValue(std::string* p, std::string def) : p_(p) { *p_ = std::move(def); }
  std::string String() const override { return *p_; }
  Result<> Set(std::string_view s) override {
    *p_ = std::string(s);
    return Ok();
  }

 private:
  std::string* p_;
};

class BoolValue final : public Value {
 public:
  BoolValue(bool* p, bool def) : p_(p) { *p_ = def; }
  std::string String() const override { return *p_ ? "true" : "false"; }
  Result<> Set(std::string_view s) override {
    auto v = base::ParseBool(s);
    if (!v) return Fail(Error("parse error"));
    *p_ = *v;
    return Ok();
  }
  bool IsBoolFlag() const override { return true; }
  std::string ZeroString() const override { return "false"; }

 private:
  bool* p_;
};

class IntValue final : public Value {
 public:
  IntValue(int64_t* p, int64_t def) : p_(p) { *p_ = def; }
  std::string String() const override { return std::to_string(*p_); }
  Result<> Set(std::string_view s) override {
    auto v = base::ParseInt(s, 0, 64);
    if (!v) return Fail(NumError(v.error()));
    *p_ = *v;
    return Ok();
  }
  std::string ZeroString() const override { return "0"; }

 private:
  int64_t* p_;
};

class UintValue final : public Value {
 public:
  UintValue(uint64_t* p, uint64_t def) : p_(p) { *p_ = def; }
  std::string String() const override { return std::to_string(*p_); }
  Result<> Set(std::string_view s) override {
    auto v = base::ParseUint(s, 0, 64);
    if (!v) return Fail(NumError(v.error()));
    *p_ = *v;
    return Ok();
  }
  std::string ZeroString() const override { return "0"; }

 private:
  uint64_t* p_;
};

class FloatValue final : public Value {
 public:
  FloatValue(double* p, double def) : p_(p) { *p_ = def; }
  std::string String() const override { return base::FormatFloat(*p_, 'g', -1); }
  Result<> Set(std::string_view s) override {
    auto v = base::ParseFloat(s);
    if (!v) return Fail(NumError(v.error()));
    *p_ = *v;
    return Ok();
  }
  std::string ZeroString() const override { return "0"; }

 private:
  double* p_;
};

class DurationValue final : public Value {
 public:
  DurationValue(base::Duration* p, base::Duration def) : p_(p) { *p_ = def; }
  std::string String() const override { return base::FormatDuration(*p_); }
  Result<> Set(std::string_view s) override {
    auto v = base::ParseDuration(s);
    if (!v) return Fail(Error("parse error"));
    *p_ = *v;
    return Ok();
  }
  std::string ZeroString() const override { return "0s"; }

 private:
  base::Duration* p_;
};

class FuncValue final : public Value {
 public:
  explicit FuncValue(std::function<Result<>(std::string_view)> fn) : fn_(std::move(fn)) {}
  std::string String() const override { return ""; }
  Result<> Set(std::string_view s) override { return fn_(s); }

 private:
  std::function<Result<>(std::string_view)> fn_;
};

// A Value that owns the variable it writes to (for String(), Bool(), ...).
template <class T, class V>
struct Owned final : public Value {
  template <class D>
  explicit Owned(D def) : inner(&storage, std::move(def)) {}
  std::string String() const override { return inner.String(); }
  Result<> Set(std::string_view s) override { return inner.Set(s); }
  bool IsBoolFlag() const override { return inner.IsBoolFlag(); }
  std::string ZeroString() const override { return inner.ZeroString(); }
  T storage{};
  V inner;
};

const Value* Inner(const Value* v) {
  // See through Owned<> to the kind of value inside.
  if (auto* o = dynamic_cast<const Owned<std::string, StringValue>*>(v)) return &o->inner;
  if (auto* o = dynamic_cast<const Owned<bool, BoolValue>*>(v)) return &o->inner;
  if (auto* o = dynamic_cast<const Owned<int64_t, IntValue>*>(v)) return &o->inner;
  if (auto* o = dynamic_cast<const Owned<uint64_t, UintValue>*>(v)) return &o->inner;
  if (auto* o = dynamic_cast<const Owned<double, FloatValue>*>(v)) return &o->inner;
  if (auto* o = dynamic_cast<const Owned<base::Duration, DurationValue>*>(v)) return &o->inner;
  return v;
}

}  // namespace

UnquotedUsage UnquoteUsage(const Flag& flag) {
  const std::string& usage = flag.usage;
  size_t i = usage.find('`');
  if (i != std::string::npos) {
    size_t j = usage.find('`', i + 1);
    if (j != std::string::npos) {
      std::string name = usage.substr(i + 1, j - i - 1);
      return {name, usage.substr(0, i) + name + usage.substr(j + 1)};
    }
  }
  const Value* v = Inner(flag.value);
  std::string name = "value";
  if (v != nullptr && v->IsBoolFlag()) {
    name = "";
  } else if (dynamic_cast<const DurationValue*>(v) != nullptr) {
    name = "duration";
  } else if (dynamic_cast<const FloatValue*>(v) != nullptr) {
    name = "float";
  } else if (dynamic_cast<const IntValue*>(v) != nullptr) {
    name = "int";
  } else if (dynamic_cast<const StringValue*>(v) != nullptr) {
    name = "string";
  } else if (dynamic_cast<const UintValue*>(v) != nullptr) {
    name = "uint";
  }
  return {name, usage};
}

FlagSet::FlagSet(std::string name, ErrorHandling handling) : name_(std::move(name)), handling_(handling) {}
FlagSet::FlagSet(FlagSet&&) noexcept = default;
FlagSet& FlagSet::operator=(FlagSet&&) noexcept = default;
FlagSet::~FlagSet() = default;

void FlagSet::Define(std::unique_ptr<Value> value, std::string name, std::string usage) {
  if (name.starts_with("-")) {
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
  e.flag.def_value = value->String();
  e.flag.value = value.get();
  e.value = std::move(value);
  formal_.emplace(std::move(name), std::move(e));
}

std::string* FlagSet::String(std::string name, std::string def, std::string usage) {
  auto v = std::make_unique<Owned<std::string, StringValue>>(std::move(def));
  std::string* p = &v->storage;
  Define(std::move(v), std::move(name), std::move(usage));
  return p;
}
bool* FlagSet::Bool(std::string name, bool def, std::string usage) {
  auto v = std::make_unique<Owned<bool, BoolValue>>(def);
  bool* p = &v->storage;
  Define(std::move(v), std::move(name), std::move(usage));
  return p;
}
int64_t* FlagSet::Int(std::string name, int64_t def, std::string usage) {
  auto v = std::make_unique<Owned<int64_t, IntValue>>(def);
  int64_t* p = &v->storage;
  Define(std::move(v), std::move(name), std::move(usage));
  return p;
}
int64_t* FlagSet::Int64(std::string name, int64_t def, std::string usage) {
  return Int(std::move(name), def, std::move(usage));
}
uint64_t* FlagSet::Uint(std::string name, uint64_t def, std::string usage) {
  auto v = std::make_unique<Owned<uint64_t, UintValue>>(def);
  uint64_t* p = &v->storage;
  Define(std::move(v), std::move(name), std::move(usage));
  return p;
}
double* FlagSet::Float64(std::string name, double def, std::string usage) {
  auto v = std::make_unique<Owned<double, FloatValue>>(def);
  double* p = &v->storage;
  Define(std::move(v), std::move(name), std::move(usage));
  return p;
}
base::Duration* FlagSet::Duration(std::string name, base::Duration def, std::string usage) {
  auto v = std::make_unique<Owned<base::Duration, DurationValue>>(def);
  base::Duration* p = &v->storage;
  Define(std::move(v), std::move(name), std::move(usage));
  return p;
}

void FlagSet::StringVar(std::string* p, std::string name, std::string def, std::string usage) {
  Define(std::make_unique<StringValue>(p, std::move(def)), std::move(name), std::move(usage));
}
void FlagSet::BoolVar(bool* p, std::string name, bool def, std::string usage) {
  Define(std::make_unique<BoolValue>(p, def), std::move(name), std::move(usage));
}
void FlagSet::IntVar(int64_t* p, std::string name, int64_t def, std::string usage) {
  Define(std::make_unique<IntValue>(p, def), std::move(name), std::move(usage));
}
void FlagSet::Int64Var(int64_t* p, std::string name, int64_t def, std::string usage) {
  IntVar(p, std::move(name), def, std::move(usage));
}
void FlagSet::UintVar(uint64_t* p, std::string name, uint64_t def, std::string usage) {
  Define(std::make_unique<UintValue>(p, def), std::move(name), std::move(usage));
}
void FlagSet::Float64Var(double* p, std::string name, double def, std::string usage) {
  Define(std::make_unique<FloatValue>(p, def), std::move(name), std::move(usage));
}
void FlagSet::DurationVar(base::Duration* p, std::string name, base::Duration def, std::string usage) {
  Define(std::make_unique<DurationValue>(p, def), std::move(name), std::move(usage));
}

void FlagSet::Func(std::string name, std::string usage, std::function<Result<>(std::string_view)> fn) {
  Define(std::make_unique<FuncValue>(std::move(fn)), std::move(name), std::move(usage));
}

Value* FlagSet::Var(std::unique_ptr<Value> value, std::string name, std::string usage) {
  Value* p = value.get();
  Define(std::move(value), std::move(name), std::move(usage));
  return p;
}

std::ostream& FlagSet::Output() const { return output_ != nullptr ? *output_ : std::cerr; }

void FlagSet::Usage() const {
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
    if (flag.def_value != flag.value->ZeroString()) {
      if (dynamic_cast<const StringValue*>(Inner(flag.value)) != nullptr) {
        text += " (default " + base::Quote(flag.def_value) + ")";
      } else {
        text += " (default " + flag.def_value + ")";
      }
    }
    // The text stands at column 8 (behind the tab): a line wider than the
    // 72 cells left of an 80-column terminal is filled again, the others
    // stay as they were written.
    std::vector<std::string> lines;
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
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second.flag;
}

Result<> FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return qvl::Failf("no such flag -{}", name);
  if (auto r = it->second.value->Set(value); !r) return r;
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
  Output() << msg << '\n';
  Usage();
  Output().flush();
  return Error(std::move(msg));
}

// One step of Parse: true when a flag was consumed, false at the end of
// the flags.
Result<bool> FlagSet::ParseOne() {
  if (args_.empty()) return false;
  const std::string s = args_.front();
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
  if (name.empty() || name[0] == '-' || name[0] == '=') return Fail(Failf("bad flag syntax: " + s));

  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }

  auto it = formal_.find(name);
  if (it == formal_.end()) {
    if (name == "help" || name == "h") {
      Usage();
      Output().flush();
      return Fail(Error(ErrHelp));
    }
    return Fail(Failf("flag provided but not defined: -" + name));
  }
  Entry& e = it->second;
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
  args_ = args;
  while (true) {
    auto r = ParseOne();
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
