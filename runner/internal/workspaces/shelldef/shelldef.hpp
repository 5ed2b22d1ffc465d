// Shell definitions: the shells a repository describes for new tabs, one
// YAML file each in its `.quorvel/shells` folder. A shell says how it runs,
// which engine draws it and what it brings (rail entries, apps, context
// sources, lenses, agents, ports) and puts out. The runner does not act on
// a shell; it lists the files, reads each strictly (an unknown or repeated
// key is an error), checks it, fills in defaults and serves the result.
//
//   auto names = shelldef::List(base::Join(root, ".quorvel", "shells"));
//   for (const auto& name : *names) {
//     auto def = shelldef::Load(folder, name);   // or a sentence saying what is wrong
//   }
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::shelldef {

// An app the shell brings.
struct App {
  std::string id{};
  std::string release{};  // left out of JSON when empty
};
// An agent the shell starts: "on_open", "background" or "live".
struct Agent {
  std::string ref{};
  std::string when{};
};
// A context source: a `kind` with a `ref` or a `query`.
struct Source {
  std::string kind{};
  std::string ref{};
  std::string query{};
  std::string title{};
};
// What the shell needs: a port, why, and a free budget mapping.
struct Need {
  std::string port{};
  std::string reason{};
  base::Json budget{};  // an object, or null when not given
};
// What the shell puts out.
struct Output {
  std::string kind{};
  std::vector<std::string> lenses{};
};

// One checked shell definition.
struct Def {
  std::string id{};
  std::string name{};
  std::string desc{};
  std::string mode{};
  std::string opens{};
  std::string engine{};
  std::string for_{};
  std::string tone{};
  std::vector<std::string> rail{};
  std::vector<App> apps{};
  std::vector<Source> sources{};  // `context.sources`
  std::vector<std::string> lenses{};
  std::vector<Agent> agents{};
  std::vector<Need> needs{};
  std::vector<Output> outputs{};
};

// The JSON of a definition, keys in the wire order, lists as `[]`.
[[nodiscard]] base::Json ToJSON(const Def& d);

// The largest definition file read.
inline constexpr size_t kMaxDefFile = 1 << 20;

// The shell names in `folder`: its entries that are not folders and end in
// ".yaml", without it, in ascending order; a missing folder has none.
[[nodiscard]] Result<std::vector<std::string>> List(const std::string& folder);

// The checked definition `<folder>/<name>.yaml`, or a sentence that begins
// "shell" and the quoted name.
[[nodiscard]] Result<Def> Load(const std::string& folder, std::string_view name);

}  // namespace qvl::shelldef
