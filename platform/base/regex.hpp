// Regular expressions with RE2 semantics (linear time, no back-references),
// with the matching and replacing rules of Go's regexp package.
//
//   auto re = qvl::base::Regex::Compile(R"((?P<key>\w+)=(\d+))");
//   if (!re) return qvl::Fail(re.error());
//   re->Match("a=1 b=2");                       // true (unanchored)
//   re->FindAll("a=1 b=2");                     // {"a=1", "b=2"}
//   re->ReplaceAll("a=1 b=2", "${key}:$2");     // "a:1 b:2"
//
// For a constant pattern compiled once:
//
//   static const qvl::base::Regex kSha = qvl::base::Regex::MustCompile("^[0-9a-f]{40}$");
//
// A Regex is cheap to copy (copies share the compiled program) and safe to
// use from many threads at once.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace qvl::base {

class Regex {
 public:
  // Compiles `pattern` (Go/RE2 syntax). The error reads
  // "error parsing regexp: <what>: `<fragment>`" (for example
  // "error parsing regexp: missing closing ): `(a`").
  [[nodiscard]] static Result<Regex> Compile(std::string_view pattern);
  // Compiles a pattern known to be valid; aborts the process, naming the
  // pattern, when it is not.
  [[nodiscard]] static Regex MustCompile(std::string_view pattern);
  // `s` with every regular-expression metacharacter escaped, so the result
  // matches `s` literally (Go's regexp.QuoteMeta).
  [[nodiscard]] static std::string QuoteMeta(std::string_view s);

  // The source pattern.
  [[nodiscard]] const std::string& String() const;
  // The number of capturing groups.
  [[nodiscard]] int NumSubexp() const;
  // The names of the groups, index 0 for the whole match ("" when unnamed).
  [[nodiscard]] std::vector<std::string> SubexpNames() const;

  // True when the expression matches anywhere in `s` (Go's MatchString).
  [[nodiscard]] bool Match(std::string_view s) const;
  // True when the expression matches the whole of `s`.
  [[nodiscard]] bool FullMatch(std::string_view s) const;
  // The leftmost match, or nullopt when there is none (Go's FindString,
  // which cannot tell an empty match from none).
  [[nodiscard]] std::optional<std::string> Find(std::string_view s) const;
  // The leftmost match and its groups: [0] is the whole match, [i] group i
  // ("" for a group that did not take part). nullopt when nothing matches.
  [[nodiscard]] std::optional<std::vector<std::string>> FindSubmatch(std::string_view s) const;
  // Up to `n` successive non-overlapping matches (all when n < 0), as Go's
  // FindAllString: an empty match right after a previous match is skipped.
  [[nodiscard]] std::vector<std::string> FindAll(std::string_view s, int n = -1) const;
  // As FindAll, with each match's groups as FindSubmatch gives them.
  [[nodiscard]] std::vector<std::vector<std::string>> FindAllSubmatch(std::string_view s, int n = -1) const;
  // Every match replaced by `repl` with Go's expansion: $1 or ${1} for a
  // group by number, $name or ${name} by name ($1x means ${1x}), $$ for a
  // dollar; an unknown group expands to nothing (Go's ReplaceAllString).
  [[nodiscard]] std::string ReplaceAll(std::string_view s, std::string_view repl) const;
  // Every match replaced by `repl` taken literally (Go's ReplaceAllLiteralString).
  [[nodiscard]] std::string ReplaceAllLiteral(std::string_view s, std::string_view repl) const;
  // Every match replaced by what `fn` returns for the matched text, taken
  // literally (Go's ReplaceAllStringFunc).
  [[nodiscard]] std::string ReplaceAllFunc(std::string_view s,
                                           const std::function<std::string(std::string_view)>& fn) const;

  struct Impl;

 private:
  explicit Regex(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace qvl::base
