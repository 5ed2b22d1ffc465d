// The "experiments" runner feature: small projects a person starts from a
// card on the canvas, each a git workspace under the experiments root
// (~/Quorvel/experiments), made from one of three templates and run with
// Bun, once as a script or as a local web app the card shows through the
// runner's preview proxy. When the machine has no Bun of its own, the
// runner can fetch one pinned Bun release into its tools folder after the
// person approves the download; the archive is checked against its pinned
// SHA-256 before anything in it is unpacked.
//
//   featurehost::Options opts;
//   opts.Ports.Set(experiments::kExperimentsPort, featurehost::newExperimentsPort(ops));
//   // Mount builds the feature; without a port every route answers 503
//   // "experiments_off".
//
//   auto f = experiments::New({.port = port, .root = "/tmp/exp"});   // tests
//   if (auto r = f.Routes(mux, host); !r) return r;
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/runnerkit/feature.hpp"
#include "runner/internal/features/featurehost/homeports.hpp"
#include "runner/internal/features/featurehost/ports.hpp"

namespace qvl::features::experiments {

// The feature's name.
inline constexpr std::string_view kName = "experiments";
// The code of the 503 answer while the feature has no port.
inline constexpr std::string_view kOffCode = "experiments_off";

// Project creation, effect approvals and script runs, as the runner's
// workspace server offers them.
using Port = featurehost::ExperimentsPort;
// The key of the port "Experiments"; `Mount` asks the runner's server for
// it when the wiring gives none.
inline constexpr featurehost::PortKey<Port> kExperimentsPort{"Experiments"};

// One route of the feature: its pattern and its methods (space-separated),
// with the code and message of its 503 answer while the feature is off.
using Route = runnerkit::OffRoute;

// The feature's routes in registration order.
[[nodiscard]] std::span<const Route> RouteTable();

// ---- templates ----

// Relative file path to content.
using Files = std::map<std::string, std::string>;

// A template an experiment is made from.
struct Template {
  std::string ID{};
  std::string Title{};
  std::string Hint{};
  std::string Entry{};  // the file to run; empty for a template with nothing to run
  bool Web = false;
  // The files for an experiment whose folder is named as given.
  std::function<Files(std::string_view name)> Make{};
};

// The three templates: "empty", "ts-script", "web-app", in that order.
[[nodiscard]] std::span<const Template> Templates();

// The template of `id`: a blank id means "ts-script"; any other id is
// compared exactly. Null when there is none.
[[nodiscard]] const Template* TemplateByID(std::string_view id);

// The folder name for what a person typed (trimmed, lower-cased, runs of
// white space made "-"), or an error whose message is the sentence that
// says why the name is refused.
[[nodiscard]] Result<std::string> FolderName(std::string_view typed);

// The package.json of a template: keys in alphabetical order, indented by
// two spaces, with a final newline; `preview` marks a web app.
[[nodiscard]] std::string packageJSON(std::string_view name, std::string_view entry, bool preview);

// The files of an experiment, paths relative to its folder.
struct FileList {
  std::vector<std::string> files{};
  bool more = false;
};

// Walks `dir` depth first in byte order, never following a link, without
// entering .git, node_modules, dist or .turbo below it; at most `max`
// paths, `more` when another one was there.
[[nodiscard]] Result<FileList> listFiles(const std::string& dir, size_t max);

// ---- managed Bun ----

// A Bun release for this platform.
struct BunPackage {
  std::string Version{};
  std::string URL{};
  std::string SHA256{};  // 64 hexadecimal digits
  int64_t Bytes = 0;     // 0 or less when no size is given
};

// The pinned release's row for `platform` ("linux/amd64", ...), when it
// has a digest to check the download against.
[[nodiscard]] std::optional<BunPackage> PinnedBun(std::string_view platform);

// This build's platform, as the release table names it.
[[nodiscard]] std::string_view BuildPlatform();

// The downloaded archive is not the release it should be (short, long or
// altered).
inline constexpr Sentinel ErrBunChecksum{
    "the downloaded Bun does not match the checksum Quorvel expects; nothing was installed"};

// The `bun` of the newest-named version folder in `home` (descending byte
// order, staging folders passed over) that is a regular file with an
// execute bit; empty when none.
[[nodiscard]] std::string managedBun(const std::string& home);

// Writes the program `bun` of the zip archive at `archive` (top level or
// one folder deep) to `target` with mode 0755, at most 400 MiB of it.
[[nodiscard]] Result<> unpackBun(const std::string& archive, const std::string& target);

// ---- runs ----

// What a run of an experiment is planned as.
struct Plan {
  std::string Entry{};  // relative to the experiment's folder
  bool Web = false;
  bool Install = false;
  std::string Hash{};  // SHA-256 of package.json; empty without one

  // The shell command for the Bun at `bun`, and its short form shown to
  // the person.
  [[nodiscard]] std::pair<std::string, std::string> Command(std::string_view bun) const;
};

// The line the install prints once `bun install` succeeded.
inline constexpr std::string_view kMarkerLine = "quorvel: dependencies ready";

// What is read of a package.json.
struct PkgJSON {
  std::string module{};
  std::string main{};
  size_t deps = 0;  // entries of dependencies and devDependencies together
  bool preview = false;
};

// Reads a package.json; an error when it is not a JSON object or a read
// member is of another kind.
[[nodiscard]] Result<PkgJSON> parsePackage(std::string_view data);

// Plans the run of the experiment in `dir`; the error's message is a
// sentence for the person.
[[nodiscard]] Result<Plan> PlanRun(const std::string& dir);

// ---- the feature ----

// The feature's settings; the runner gives only the port.
struct Config {
  std::shared_ptr<Port> port{};
  // The experiments root; empty: ~/Quorvel/experiments.
  std::string root{};
  // The tools folder; empty: the host's data folder "tools".
  std::string tools{};
  // The Bun release in place of the pinned table's row.
  std::optional<BunPackage> bun_package{};
  // The keep-alive check of web runs, and how long a run no card shows
  // stays up.
  std::chrono::milliseconds keep_every{std::chrono::seconds(30)};
  std::chrono::milliseconds keep_for{std::chrono::seconds(180)};
};

// The feature over `cfg`; without a port every route answers 503
// "experiments_off".
[[nodiscard]] runnerkit::Feature New(Config cfg);

// The feature as the runner's table makes it: `New` over the port alone.
[[nodiscard]] runnerkit::Feature Feature(std::shared_ptr<Port> port);

}  // namespace qvl::features::experiments
