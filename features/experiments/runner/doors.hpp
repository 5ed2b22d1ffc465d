// The feature's own state, shared by its handlers: the port, the places,
// the Bun install shop and the one live run of each experiment.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "features/experiments/runner/experiments.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "platform/net/fwd.hpp"

namespace qvl::features::experiments {

// Answers a gate's verdict that does not allow the change: "ask" with 202
// and the question under "ask", any other outcome but "allow" with 403 and
// the reason when there is one, each on top of `frame("ask")` or
// `frame("denied")`. False, with nothing written, when the verdict allows.
[[nodiscard]] bool answerUnlessAllowed(net::ResponseWriter& w, const featurehost::Verdict& v,
                                       const std::function<base::Json(std::string_view state)>& frame);

// The install state as clients see it.
struct BunInstall {
  std::string state{};
  std::string version{};
  int64_t done = 0;
  int64_t total = 0;
  std::string message{};
};
[[nodiscard]] base::Json ToJSON(const BunInstall& b);

// The one install of the managed Bun.
struct BunShop {
  std::mutex mu;
  BunInstall install;
};

// The one live run of an experiment.
struct LiveRun {
  std::string runID{};
  int port = 0;  // the web app's port; 0 for a script run
  std::chrono::steady_clock::time_point seen{};
};

struct Doors : std::enable_shared_from_this<Doors> {
  explicit Doors(Config c) : cfg(std::move(c)) {}

  Config cfg;
  runnerkit::Host* host = nullptr;
  BunShop bun;
  std::mutex mu;                          // guards live
  std::map<std::string, LiveRun> live{};  // by the experiment folder's real path

  // The experiments root; empty without a home folder.
  [[nodiscard]] std::string Root() const;
  // The tools folder and the Bun home under it.
  [[nodiscard]] std::string Tools() const;
  [[nodiscard]] std::string BunHome() const;
  // The Bun to use: the person's own first, else the managed one.
  [[nodiscard]] std::string bunPath() const;
  // The release to install on this platform.
  [[nodiscard]] std::optional<BunPackage> bunPkg() const;
  [[nodiscard]] BunInstall bunState();
  void setBun(BunInstall b);
  // Downloads, checks and unpacks the package; the installed program.
  [[nodiscard]] Result<std::string> bunInstall(const Context& ctx, const BunPackage& pkg);

  // The experiment folder of the request's workspace, or the refusal
  // written and nothing.
  [[nodiscard]] std::optional<std::string> inside(net::ResponseWriter& w, net::Request& r);
  // Asks the gate about `effect`: true when it allows it; otherwise false
  // with the answer written: 503 when the gate does not answer (what needs
  // the approval named by `doing`, "Installing" or "Running"), else as
  // answerUnlessAllowed writes it with `frame`.
  [[nodiscard]] bool allowed(net::ResponseWriter& w, const featurehost::Effect& effect, std::string_view doing,
                             const std::function<base::Json(std::string_view state)>& frame);
  // Stamps and returns the experiment's live web run.
  [[nodiscard]] std::optional<LiveRun> seen(const std::string& dir);
  void keepAlive(const std::string& dir, const std::string& run_id);

  // Handlers.
  void status(net::ResponseWriter& w, net::Request& r);
  void create(net::ResponseWriter& w, net::Request& r);
  void files(net::ResponseWriter& w, net::Request& r);
  void bunProgress(net::ResponseWriter& w, net::Request& r);
  void installBun(net::ResponseWriter& w, net::Request& r);
  void run(net::ResponseWriter& w, net::Request& r);
  void keep(net::ResponseWriter& w, net::Request& r);
  void output(net::ResponseWriter& w, net::Request& r);
  void preview(net::ResponseWriter& w, net::Request& r);
};

// The sentence of the 501 and 424 "bun_unsupported" answers.
[[nodiscard]] std::string unsupportedSentence();

// Reads an optional {session} body: a zero content length carries none.
// False when a declared body is not JSON.
[[nodiscard]] bool optionalSession(net::Request& r, std::string& session);

}  // namespace qvl::features::experiments
