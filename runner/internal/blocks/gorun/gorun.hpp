// The pure Go function runner: one exported top-level function of the
// person's repository whose draft is proven pure, fed inputs typed in as
// JSON, run, and its results shown. Because the function is pure no gate
// stands before the run: nothing is written to the repository, the module
// proxy is off, and a function that is not proven pure at the moment of the
// call is refused with the reason.
//
// The run is a small generated main package (the harness), built and run
// by the Go toolchain beside the target package through an overlay, so the
// repository itself is never written. Answers are kept per process, keyed
// by the package's source and the inputs.
//
//   auto r = gorun::Run(ctx, repo, "./num/clamp.go#Clamp", {{"v", Json(7)}, {"max", Json(5)}});
//   if (!r && Is(r.error(), gorun::ErrRefusal)) say("not run: " + r.error().Message());
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::gorun {

// The kind of every reason a function is not run; other errors are the
// machinery failing.
inline constexpr Sentinel ErrRefusal{"refused"};

// The most bytes of encoded inputs.
inline constexpr size_t kMaxInputs = 65536;
// Cached answers before the cache is dropped whole.
inline constexpr size_t kMaxCached = 512;

struct Result {
  base::Json outputs = base::Json::object();
  std::string error{};
  bool cached = false;
  int64_t durationMs = 0;
};

[[nodiscard]] base::Json ToJSON(const Result& r);

// One parameter of the function, in declaration order.
struct Param {
  std::string port{};    // "" for a context parameter
  std::string goType{};  // as written; a variadic ...T as []T
  bool context = false;
  bool spread = false;
};

// What the harness is made from.
struct CallShape {
  std::string path{};  // the cleaned file path
  std::string name{};
  std::string dir{};  // the file's folder, relative to the root
  std::vector<Param> params{};
  std::vector<std::string> results{};  // names of the non-error results
  std::vector<bool> isError{};         // per result, in declaration order
};

// Runs the function named by `entrypoint` ("./relative/file.go#Func") in
// the repository at `root` with `inputs` (port -> value).
[[nodiscard]] qvl::Result<Result> Run(const Context& ctx, const std::string& root, std::string_view entrypoint,
                                      const std::map<std::string, base::Json>& inputs);

// `qvl blocks run ./path/file.go#Func [--in '{...}'] [--dir <repo>]`: the
// words after `run`. 0, 1 or 2.
[[nodiscard]] int CLI(const std::vector<std::string>& words, std::ostream& out, std::ostream& err);

// The harness source for a call of `shape` in the package `importPath`.
[[nodiscard]] std::string source(const CallShape& shape, std::string_view importPath);

}  // namespace qvl::gorun
