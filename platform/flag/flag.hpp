// Command-line flags with the system's one set of rules and messages.
//
// A `FlagSet` holds named flags and parses an argument list the way every
// command of the system does:
//   - a flag is written "-name" or "--name" (one or two dashes mean the same);
//   - a value is given as "-name=value" or "-name value"; bool flags take a
//     value only through "=" ("-v", "-v=false", "-v=0"), so "-v x" leaves "x"
//     as the first argument;
//   - "--" ends the flags and is dropped; the first argument that is not a
//     flag ("-" alone counts as one) ends the flags and is kept;
//   - "-h", "-help" and "--help", when no such flag is defined, print the
//     usage and return `ErrHelp`.
// On any error the message is printed to `Output()` on a line of its own and
// then the usage ("Usage of NAME:" and `PrintDefaults`).
//
//   qvl::flag::FlagSet fs("tokens");
//   std::string* format = fs.String("format", "text", "output `form`at: text or json");
//   bool* all = fs.Bool("all", false, "list every token");
//   if (auto r = fs.Parse(args); !r) {
//     if (qvl::Is(r.error(), qvl::flag::ErrHelp)) return 0;
//     return 2;
//   }
//   for (const std::string& rest : fs.Args()) { ... }
//
// Flag values live inside the FlagSet: the returned pointers stay valid for
// as long as the FlagSet does (moving the FlagSet keeps them valid).
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/time.hpp"

namespace qvl::flag {

// Returned by Parse when -h/-help/--help was given and no such flag exists.
inline constexpr Sentinel ErrHelp{"flag: help requested"};

// A command's word that asks for its help rather than naming a
// subcommand: "-h", "-help", "--help" or "help".
[[nodiscard]] constexpr bool IsHelpWord(std::string_view w) {
  return w == "-h" || w == "-help" || w == "--help" || w == "help";
}

// What Parse does after printing an error.
enum class ErrorHandling {
  kContinueOnError,  // return the error
  kExitOnError,      // exit the process: status 0 for a help request, 2 otherwise
  kPanicOnError,     // abort the process (a programming error in the caller)
  // Spellings as the system's own code writes them.
  ContinueOnError = kContinueOnError,
  ExitOnError = kExitOnError,
  PanicOnError = kPanicOnError,
};

// The value behind a flag. Implement it to give a flag a type of its own and
// register it with `FlagSet::Var`.
class Value {
 public:
  virtual ~Value() = default;
  // The current value as text; used for the default shown by PrintDefaults.
  [[nodiscard]] virtual std::string String() const = 0;
  // Parses and stores `text`. The error's message is shown after
  // `invalid value "text" for flag -name: `.
  [[nodiscard]] virtual Result<> Set(std::string_view text) = 0;
  // True for flags that need no value ("-v" means "-v=true").
  [[nodiscard]] virtual bool IsBoolFlag() const { return false; }
  // What String() returns for the type's zero value: PrintDefaults leaves
  // "(default ...)" out when the default equals it.
  [[nodiscard]] virtual std::string ZeroString() const { return ""; }
};

// One defined flag.
struct Flag {
  std::string name;        // without dashes
  std::string usage;       // help text; a `backquoted` word names the value
  Value* value = nullptr;  // owned by the FlagSet
  std::string def_value;   // the default, as text
};

// Result of FlagSet::Parse.
using ParseResult = Result<>;

// The value name and the usage text PrintDefaults shows for a flag: the first
// `backquoted` word of the usage (quotes removed from the usage), else the
// flag's kind ("string", "int", "uint", "float", "duration", "" for bools,
// "value" for others).
struct UnquotedUsage {
  std::string name;
  std::string usage;
};
[[nodiscard]] UnquotedUsage UnquoteUsage(const Flag& flag);

class FlagSet {
 public:
  // `name` appears in the default usage ("Usage of NAME:"; "Usage:" when empty).
  explicit FlagSet(std::string name, ErrorHandling handling = ErrorHandling::kContinueOnError);
  FlagSet(FlagSet&&) noexcept;
  FlagSet& operator=(FlagSet&&) noexcept;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;
  ~FlagSet();

  // Defining flags. Each returns a pointer to the value, valid as long as the
  // FlagSet. Defining a name twice is a programming error: the message
  // "NAME flag redefined: x" is printed to Output() and the process aborts.
  std::string* String(std::string name, std::string def, std::string usage);
  bool* Bool(std::string name, bool def, std::string usage);
  int64_t* Int(std::string name, int64_t def, std::string usage);
  int64_t* Int64(std::string name, int64_t def, std::string usage);
  uint64_t* Uint(std::string name, uint64_t def, std::string usage);
  double* Float64(std::string name, double def, std::string usage);
  base::Duration* Duration(std::string name, base::Duration def, std::string usage);

  // The same, storing into a variable of the caller's (which must outlive
  // the FlagSet); `*p` is set to `def` now.
  void StringVar(std::string* p, std::string name, std::string def, std::string usage);
  void BoolVar(bool* p, std::string name, bool def, std::string usage);
  void IntVar(int64_t* p, std::string name, int64_t def, std::string usage);
  void Int64Var(int64_t* p, std::string name, int64_t def, std::string usage);
  void UintVar(uint64_t* p, std::string name, uint64_t def, std::string usage);
  void Float64Var(double* p, std::string name, double def, std::string usage);
  void DurationVar(base::Duration* p, std::string name, base::Duration def, std::string usage);

  // A flag that calls `fn` with its value each time it is given.
  void Func(std::string name, std::string usage, std::function<Result<>(std::string_view)> fn);
  // A flag with a Value of the caller's type; the FlagSet takes it over and
  // returns it. The default shown is value->String() at this moment.
  Value* Var(std::unique_ptr<Value> value, std::string name, std::string usage);

  // Parses `args` (without the program name). Stops at "--", at the first
  // non-flag or at the first error. See the file comment for the rules.
  [[nodiscard]] ParseResult Parse(const std::vector<std::string>& args);
  // True once Parse has been called.
  [[nodiscard]] bool Parsed() const { return parsed_; }

  // The arguments left after the flags.
  [[nodiscard]] const std::vector<std::string>& Args() const { return args_; }
  [[nodiscard]] int NArg() const { return static_cast<int>(args_.size()); }
  // Argument i after the flags, or "" when there is none.
  [[nodiscard]] std::string Arg(int i) const;
  // How many flags were set (by Parse or Set).
  [[nodiscard]] int NFlag() const { return static_cast<int>(actual_.size()); }

  // The flag called `name`, or null.
  [[nodiscard]] const Flag* Lookup(std::string_view name) const;
  // Sets a flag as if given on the command line; "no such flag -x" when the
  // name is not defined, else the Value's own error.
  [[nodiscard]] Result<> Set(std::string_view name, std::string_view value);
  // Calls fn for each flag that was set, in name order.
  void Visit(const std::function<void(const Flag&)>& fn) const;
  // Calls fn for every defined flag, in name order.
  void VisitAll(const std::function<void(const Flag&)>& fn) const;

  // Writes every flag's help in name order, as
  //   "  -name type\n    \tusage (default x)\n"
  // or, for a name of one byte without a type, "  -v\tusage\n". The default is
  // left out when it is the zero value; string defaults are quoted.
  void PrintDefaults() const;  // to Output()
  void PrintDefaults(std::ostream& out) const;

  // Where usage and error messages go (standard error by default).
  [[nodiscard]] std::ostream& Output() const;
  void SetOutput(std::ostream& out) { output_ = &out; }
  // Replaces the usage printer (default: "Usage of NAME:\n" + PrintDefaults()).
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  // Prints the usage through the installed printer.
  void Usage() const;

  [[nodiscard]] const std::string& Name() const { return name_; }
  [[nodiscard]] ErrorHandling GetErrorHandling() const { return handling_; }

 private:
  struct Entry {
    Flag flag;
    std::unique_ptr<Value> value;
  };
  void Define(std::unique_ptr<Value> value, std::string name, std::string usage);
  Result<bool> ParseOne();
  Error Failf(std::string msg);

  std::string name_;
  ErrorHandling handling_;
  std::map<std::string, Entry, std::less<>> formal_;
  std::map<std::string, const Flag*, std::less<>> actual_;
  std::vector<std::string> args_;
  bool parsed_ = false;
  std::ostream* output_ = nullptr;
  std::function<void()> usage_;
};

}  // namespace qvl::flag
