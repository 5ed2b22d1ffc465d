// Naming the parts of a repository map with a model: a `Summarizer` answers
// one prompt, `Pick` chooses one (the person's API key, else the `claude`
// agent installed here, else none), and `Subsystems` asks it to group a
// map's packages.
//
//   auto pick = qvl::digest::Pick(key, "", qvl::sys::toolpath::Find({"claude"}), "/tmp");
//   if (pick.summarizer) auto groups = qvl::digest::Subsystems(ctx, *pick.summarizer, map);
//   else std::cerr << pick.reason;
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/codemap/importer/map.hpp"
#include "runner/internal/repomap/featuremap/featuremap.hpp"

namespace qvl::digest {

// One subsystem: a name, what it does, its packages and its outward doors.
struct Group {
  std::string name;
  std::string does;
  std::vector<std::string> packages;
  std::vector<std::string> outward;
};

// The group's JSON object (`outward` left out when empty).
[[nodiscard]] base::Json ToJSON(const Group& g);

// Something that answers one prompt with text.
class Summarizer {
 public:
  virtual ~Summarizer() = default;
  [[nodiscard]] virtual Result<std::string> Summarize(const Context& ctx, const std::string& prompt) = 0;
};

// What `Pick` chose: mode "key", "subscription" or "none" (then `reason`
// says why and `summarizer` is null).
struct Choice {
  std::shared_ptr<Summarizer> summarizer;
  std::string mode;
  std::string reason;
};

// The model the API road asks when none is named: the balanced model of
// the "anthropic" provider in the model registry, without its provider
// prefix; read once.
[[nodiscard]] std::string DefaultModel();

// One road to a model, or why there is none.
struct Road {
  std::shared_ptr<Summarizer> summarizer;
  std::string reason;
};

// The Messages API on `key` (as given), else on QUORVEL_LLM_KEY, else on
// ANTHROPIC_API_KEY (trimmed); at `api_base`, else ANTHROPIC_BASE_URL,
// else the public address; `model` empty means DefaultModel(). Each
// request has 120 s and sends at most 4000 answer tokens.
[[nodiscard]] Road FromEnv(const std::string& key, const std::string& model, const std::string& api_base = "");

// The `claude` agent at `program` (a path, or a name on the search path),
// run in `dir`, asked for `model` when not blank; 300 s for a whole call.
[[nodiscard]] Road FromCLI(const std::string& program, const std::string& model, const std::string& dir);

// The command-line road at `program` without the lookup, with a time
// limit of its own for a whole call (0: 300 s).
[[nodiscard]] std::shared_ptr<Summarizer> CLIRoad(const std::string& program, const std::string& model,
                                                  const std::string& dir, base::Duration timeout);

// Chooses the summarizer: FromEnv's road (mode "key"), else FromCLI's
// with `claude_path` (mode "subscription"), else none with FromCLI's
// reason; `tmp` is the folder the agent runs in.
[[nodiscard]] Choice Pick(const std::string& key, const std::string& model, const std::string& claude_path,
                          const std::string& tmp, const std::string& api_base = "");

// Asks `s` to group the packages of `map` into subsystems, telling it each
// package's language, file count, the packages it depends on and the doors
// seen under it. The answer must be a JSON array of groups; packages that
// are not on the map are dropped from them, and groups left without any
// go. Names, purposes and outward effects are kept as the model wrote
// them. A map without packages gives no groups and asks nothing.
[[nodiscard]] Result<std::vector<Group>> Subsystems(const Context& ctx, Summarizer& s, const importer::Map& map);

// Asks `s` to name the features of `doc` that the survey inferred, as the
// people who work in the repository would say them, each with a one-line
// purpose. A feature the model named (at any depth) takes its name and
// purpose and the source "described"; ids the model invented are ignored
// and features it left out keep their names. The version, generation time
// and links come back unchanged. A document without inferred features
// comes back as it was, without a model call; a failed call, or an answer
// that is not the JSON asked for, is an error.
[[nodiscard]] Result<featuremap::Doc> NameFeatures(const Context& ctx, Summarizer& s, featuremap::Doc doc);

// One name the model gave.
struct Naming {
  std::string id;
  std::string name;
  std::string does;
};

// Reads a naming answer: the JSON array dug out of the model's text (a
// fenced block, or the text between the outer brackets), of objects with
// `id`, `name` and `does`. Anything else fails with "the model did not
// answer with the JSON it was asked for (...); it said: ..." and the
// answer's first words.
[[nodiscard]] Result<std::vector<Naming>> ParseNaming(std::string_view answer);

// The JSON inside a model's answer: the whole text when it starts with a
// bracket, else the first fenced block, else the text from the first
// opening bracket through the last matching closer; the trimmed text when
// none of these is found.
[[nodiscard]] std::string jsonPayload(std::string_view answer);

// The answer's words on one line, cut to 160 bytes with "…";
// "(nothing at all)" when there are none.
[[nodiscard]] std::string firstWords(std::string_view answer);

}  // namespace qvl::digest
