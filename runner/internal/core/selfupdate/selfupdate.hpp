// The two upgrade doors of the runner: POST /runner/self-update downloads a
// named release, verifies its SHA-256 sum, swaps it in place of the
// runner's executable and brings the new build up; POST /runner/upgrade
// brings up the build already on disk by replacing the process in place.
//
//   auto door = std::make_shared<selfupdate::Door>(selfupdate::Door::Options{
//       .self_update = node_mode ? std::optional(settings) : std::nullopt,
//       .upgrade = selfupdate::Upgrader{.Ready = ..., .Replace = ...},
//       .live_count = [&] { return registry.LiveCount(); }});
//   mux.Handle("/runner/self-update", door->SelfUpdateHandler());
//   mux.Handle("/runner/upgrade", door->UpgradeHandler());
//
// One self-update at a time: the door holds a single slot, and after an
// accepted update every later request answers 409 "already_updating" until
// the new build runs. A download never touches the running executable: the
// file is staged beside it (".qvl-node-*.new"), verified, and renamed over
// it; the old build stays reachable as "<exe>.prev".
//
// The downloads run code on this machine, so the release base must be
// https; plain http is accepted only for a loopback host.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/net/http.hpp"
#include "runner/internal/core/handover/replace.hpp"
#include "platform/safego/safego.hpp"

namespace qvl::net {
class Client;
}  // namespace qvl::net

namespace qvl::selfupdate {

// The most of an artifact that is downloaded: 1 GiB. It only keeps a
// download that never ends from filling the disk: a build of the runner
// with the sanitizers (the one the tests update) is some 400 MiB.
inline constexpr size_t kMaxArtifactBytes = size_t{1} << 30;
// How long a download may take.
inline constexpr auto kDownloadLimit = std::chrono::minutes(15);
// The pause between the accepted reply and the replacement or exit.
inline constexpr auto kReplaceDelay = std::chrono::milliseconds(150);

// The node's self-update settings (built by the runner's start-up only in
// node mode).
struct SelfUpdate {
  std::string Version;       // the running build's version
  std::string ArtifactBase;  // base URL of release downloads; a trailing "/" is ignored
  std::string OS;            // platform names of artifacts and manifest keys
  std::string Arch;
  std::function<Result<std::string>()> BinaryPath;  // the running executable; may be absent
  std::string Supervisor;          // what starts the node again when it exits; "" when nothing does
  bool SupervisorRestarts = false; // whether it does so as soon as the node exits
  std::function<void()> Exit;      // leaves in order for the supervisor; may be absent
  std::shared_ptr<const net::Client> Client;  // downloads; absent: a default client
};

// The server's hooks for replacing the process in place; either may be absent.
struct Upgrader {
  // An error when replacing in place is not possible right now.
  std::function<Result<>()> Ready;
  // Replaces the process in place; returns only on failure.
  std::function<Result<>()> Replace;
};

// Locates and downloads one release artifact (the door's download path).
class Fetcher {
 public:
  explicit Fetcher(const SelfUpdate& settings);

  // The fixed-name artifact URL: base + "/qvl-node-<version>-<os>-<arch>"
  // (".exe" added on windows).
  [[nodiscard]] std::string ArtifactURL(std::string_view version) const;
  // The artifact's URL and expected sum: from the version's manifest when it
  // has a valid entry for this platform, otherwise the fixed name and its
  // ".sha256" file. Refuses a base that is not https (loopback excepted).
  [[nodiscard]] Result<std::pair<std::string, std::string>> Locate(const Context& ctx,
                                                                   std::string_view version) const;
  // The first word of the sum file at `url`, lower-cased, which must be 64
  // hexadecimal digits ("<url> does not look like a sha256 sum: \"...\"").
  [[nodiscard]] Result<std::string> FetchSum(const Context& ctx, const std::string& url) const;
  // Writes the verified artifact to the open descriptor `fd`. One longer
  // than kMaxArtifactBytes is "download <url>: the artifact is larger than
  // 1 GiB; the binary was left alone"; a digest that differs from the
  // published sum is "checksum mismatch for <url>: published <a>,
  // downloaded <b>; the binary was left alone".
  [[nodiscard]] Result<> FetchArtifact(const Context& ctx, std::string_view version, int fd) const;

 private:
  std::string base_;
  std::string os_, arch_;
  std::shared_ptr<const net::Client> client_;
};

// The two doors with the state they share.
class Door {
 public:
  struct Options {
    std::optional<SelfUpdate> self_update;  // absent: not a node
    Upgrader upgrade;
    std::function<int()> live_count;        // live terminal sessions; absent: 0
  };

  explicit Door(Options options);
  // Waits for the replacement or exit an accepted request started, so it
  // never runs after the door is gone.
  ~Door();
  Door(const Door&) = delete;
  Door& operator=(const Door&) = delete;

  // POST /runner/self-update, body {"version": "0.3.7"}.
  void HandleSelfUpdate(net::ResponseWriter& w, net::Request& r);
  // POST /runner/upgrade.
  void HandleUpgrade(net::ResponseWriter& w, net::Request& r);

  // The two handlers as net::Handler values bound to this door (which must
  // outlive them).
  [[nodiscard]] net::Handler SelfUpdateHandler();
  [[nodiscard]] net::Handler UpgradeHandler();

  // True while (or after) a self-update holds the slot.
  [[nodiscard]] bool Updating() const { return updating_.load(); }

  // Waits until the background work of the requests accepted so far (the
  // replacement or exit that follows the reply) has run.
  void Wait();

 private:
  // Runs `fn` kReplaceDelay after the reply, as the door's background task
  // "runner/upgrade" under the runner's panic-safe starter.
  void later(std::function<void()> fn);
  [[nodiscard]] bool canReplace() const;

  Options opts_;
  std::atomic<bool> updating_{false};
  // Last: the tasks end before the options they read.
  safego::Group tasks_;
};

// The upgrade hooks of the runner: Ready fails with RunnerExe's error when
// there is no executable to exec into; Replace runs ReplaceInPlace with
// `state_path`, `listener` and `sessions`, logs "upgrade: staying on this
// build — <why>" when it returns (through `log`, else the standard logger)
// and returns that error.
[[nodiscard]] Upgrader InPlaceUpgrader(std::string state_path, handover::ListenerRef listener,
                                       handover::HandoverFunc sessions, std::function<void(std::string_view)> log);

// What starts the node again when it exits: QUORVEL_NODE_SUPERVISOR
// (trimmed; "none" in any case means nothing); else "a LaunchAgent (<name>)"
// when XPC_SERVICE_NAME holds "com.quorvel.node"; else "a LaunchAgent
// (com.quorvel.node)" when `home`/Library/LaunchAgents/com.quorvel.node.plist
// exists; else "".
[[nodiscard]] std::string NodeSupervisor(const handover::EnvLookup& env, std::string_view home);
// Whether that supervisor starts the node as soon as it exits: false for
// "", otherwise true unless QUORVEL_NODE_SUPERVISOR is "none".
[[nodiscard]] bool NodeSupervisorRestarts(const handover::EnvLookup& env, std::string_view supervisor);

}  // namespace qvl::selfupdate
