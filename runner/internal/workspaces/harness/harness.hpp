// Harness profiles: how to put one question to an assistant that is not
// built in. A profile names either a command-line program (what to run, how
// the question reaches it, how its answer is read, how to test that it is
// usable) or a conversation driver the host already has. Profiles are small
// YAML files in a repository's `.quorvel/harnesses`, one per file, named
// after the profile; a profile may extend another and change some fields.
//
//   auto doc = qvl::harness::Load(repo, "reviewer");      // extends resolved, validated
//   if (!doc) return doc.error();                         // names the profile and the fix
//   if (auto ok = doc->Installed(ctx); !ok) ...           // command found, check passed
//   auto ask = doc->Ask(repo);                            // wrapped with the instructions
//   auto answer = ask(ctx, "Which option is simpler?");
//
// Commands run from their argument vector, never through a shell: the
// question fills "{{prompt}}" inside one argument and cannot add another.
// The child gets the runner's child environment (its own credentials
// stripped) and its output is read within a byte budget.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::harness {

// What an argument holds to receive the question.
inline constexpr std::string_view kPrompt = "{{prompt}}";
// The most profiles one `extends` chain counts.
inline constexpr int kMaxChain = 32;
// The largest profile file read.
inline constexpr size_t kMaxProfileFile = size_t{1} << 20;
// The most of each output stream of an asked command that is kept.
inline constexpr size_t kMaxAnswerOutput = size_t{4} << 20;

// How one question is put: given a context and a prompt, the answer.
using AskFunc = std::function<Result<std::string>(const Context& ctx, const std::string& prompt)>;

// One profile.
struct Doc {
  std::string Name{};  // the file name without ".yaml"; not a key of the file
  std::string Extends{};
  std::string Driver{};
  std::string Instructions{};
  std::vector<std::string> Argv{};
  bool Stdin = false;
  std::string Read{};  // "", "text" or "jsonl"
  std::string Field{};
  std::vector<std::string> Check{};
  std::string Provider{};
  std::string About{};

  // The field rules: a driver profile has no command fields; a command
  // profile names its command, hears the question and reads its answer in
  // a known way. The error says what to change.
  [[nodiscard]] Result<> Validate() const;
  // Whether a command profile can run here: its command on the search path
  // and its `check` (when given) succeeding within 10 seconds. A driver
  // profile is the host's to resolve and fails here.
  [[nodiscard]] Result<> Installed(const Context& ctx) const;
  // The argument vector with every "{{prompt}}" replaced by `prompt`.
  [[nodiscard]] std::vector<std::string> Argument(std::string_view prompt) const;
  // The answer in a command's standard output: for "jsonl" the non-blank
  // string values of `Field` of the output's JSON object lines, joined by
  // line feeds; otherwise the trimmed output.
  [[nodiscard]] Result<std::string> Answer(std::string_view output) const;
  // `prompt` with the profile's instructions in front, when it has any.
  [[nodiscard]] std::string WrapPrompt(std::string_view prompt) const;
  // An asking function that puts the instructions in front of each prompt.
  [[nodiscard]] AskFunc Wrap(AskFunc ask) const;
  // The profile's command run in `folder` for each question, already
  // wrapped. It stops when the caller's context ends.
  [[nodiscard]] AskFunc Ask(const std::string& folder) const;
};

// A profile that could not be used, and why.
struct Broken {
  std::string Name{};
  std::string Reason{};
};
[[nodiscard]] base::Json ToJSON(const Broken& b);

// The harness folder of a repository root: ".quorvel/harnesses" inside it.
[[nodiscard]] std::string Dir(std::string_view root);

// The profile `name` of the repository at `root`, its `extends` chain
// resolved and the result validated.
[[nodiscard]] Result<Doc> Load(std::string_view root, std::string_view name);
// The same from a harness folder.
[[nodiscard]] Result<Doc> LoadFrom(std::string_view folder, std::string_view name);

// The profiles of a harness folder: those that load, and those that do not
// with their reasons, each sorted by name.
struct Listing {
  std::vector<Doc> Good;
  std::vector<Broken> Bad;
};
// Every ".yaml" file of `folder` that is not a folder. A missing folder
// lists nothing; another failure to read it is the error.
[[nodiscard]] Result<Listing> List(std::string_view folder);

// The paths that `git status --porcelain` output names: a rename gives its
// new path; deleted entries are left out.
[[nodiscard]] std::vector<std::string> DirtyPathsOf(std::string_view porcelain);

}  // namespace qvl::harness
