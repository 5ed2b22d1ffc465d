// The services of the local runner, built once at start-up in their fixed
// order; each one that is built reaches the `Server` through its own option.
//
//   ServiceBuild b{.root = root, .svc = svc, .home = home, .workspaces = root_dir,
//                  .disp = *disp, .options = options, .cleanups = cleanups};
//   buildServices(b);
//   auto srv = server::NewServer(manager, token, bins, disp.get(), std::move(options));
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chassis/chassis.hpp"
#include "platform/base/context.hpp"
#include "platform/base/time.hpp"
#include "features/memory/runner/memory.hpp"
#include "runner/internal/models/llm/llm.hpp"
#include "runner/internal/core/handover/replace.hpp"
#include "runner/internal/foundation/savers/savers.hpp"
#include "runner/internal/capacity/agentprobe/agentprobe.hpp"
#include "runner/internal/workspaces/workspace/dispatcher.hpp"
#include "runner/internal/server/server/server.hpp"
#include "runner/internal/night/nightshift/service.hpp"

namespace qvl::broker {
class Planner;
}  // namespace qvl::broker

namespace qvl::knowledge {
class Service;
}  // namespace qvl::knowledge
namespace qvl::accounts {
class QuotaCache;
class AccountProbes;
}  // namespace qvl::accounts
namespace qvl::wipguard {
class Guard;
}  // namespace qvl::wipguard

namespace qvl::backlog {
class Backlog;
}  // namespace qvl::backlog
namespace qvl::journal {
class Mirrored;
}  // namespace qvl::journal
namespace qvl::localai {
class Runtime;
}  // namespace qvl::localai

namespace qvl::localmodels {
class Service;
}  // namespace qvl::localmodels

namespace qvl::localtasks {
class Service;
}  // namespace qvl::localtasks

namespace qvl::docker {
class Client;
}  // namespace qvl::docker

namespace qvl::wake {
class Keeper;
}  // namespace qvl::wake

namespace qvl::runner {

// What the build steps read and add to.
struct ServiceBuild {
  const Context& root;
  chassis::Service& svc;
  // The home folder, "" when unknown.
  std::string home;
  // The workspaces root.
  std::string workspaces;
  workspace::Dispatcher& disp;
  // The agent programs and their probe cache, which the provider snapshots
  // read.
  std::shared_ptr<agentprobe::Cache> agentCache;
  agentprobe::AgentBinaries bins;
  // The listening socket, as the upgrade in place hands it to the next image.
  handover::ListenerRef listener;
  // Where the hand-over file is written; "" when no safe place was found
  // (the upgrade in place is then off).
  std::string handoverPath;
  // The live terminals' part of the upgrade in place: `shells` collects
  // them for the exec, and `keepShells` runs a replacement so that they are
  // taken back when it returns (the exec failed). Either may be absent.
  handover::HandoverFunc shells;
  std::function<Result<>(const std::function<Result<>()>& replace)> keepShells;
  // The server's options; the steps append theirs in build order.
  std::vector<server::ServerOption>& options;
  // Clean-ups in order of registration; serving runs them in reverse.
  std::vector<std::function<void()>>& cleanups;

  // Filled by the steps: the done signal of the unpushed-work guard. It
  // waits up to the given time for the guard's last pass and says whether
  // the pass finished; absent while the guard is off (nothing to wait for).
  std::function<bool(base::Duration)> wipguardDone;
  // Filled by the steps: the unpushed-work guard, absent while it is off,
  // for the git feature's unpushed-work port and the terminals' close.
  std::shared_ptr<wipguard::Guard> wipguard{};
  // Filled by the steps: the capacity broker's services, handed to the
  // Dispatcher once the router is built.
  workspace::Broker broker;
  // Filled by the steps: the provider quota cache and the profile
  // accounts' sign-in probes, shared by the snapshots and the accounts
  // routes.
  std::shared_ptr<accounts::QuotaCache> quotas{};
  std::shared_ptr<accounts::AccountProbes> accountProbes{};
  // Filled by the steps: the window reserve, shared by the dispatcher and
  // the reserve route.
  std::shared_ptr<broker::WindowReserve> reserve{};
  // Filled by the steps: the reservation planner, absent without a home or
  // when another runner owns the journal.
  std::shared_ptr<broker::Planner> planner{};
  // Filled by the steps: the economy settings and price table files
  // (ECONOMY_CONFIG_PATH, else economy.json, and PRICE_TABLE_PATH, else
  // prices.json, in the product home); empty without a home folder.
  std::string economyPath{};
  std::string pricesPath{};
  // Filled by the steps: the brain host over the container engine, present
  // only when the runner was started as one (ZERRIN_HOST_POSTGRES).
  std::shared_ptr<features::memory::Brains> brains{};
  // Filled by the steps: the savers registry over the savers, usage and
  // harness ledgers; absent without a home folder.
  std::optional<savers::Registry> savers{};
  // Filled by the steps: the web knowledge service (absent without a
  // knowledge folder), for the memory feature's port.
  std::shared_ptr<knowledge::Service> knowledge{};
  // Filled by the steps: the completion client of the control plane's
  // model facade, not Ready without a service token (QUORVEL_M2M_TOKEN).
  // Durable runs, the block loop, the memory summarizer and the answering
  // loop all ask through it.
  llm::Client facade{};
  // Filled by the steps: the local model runtime (absent without a home
  // folder), whose routes the program serves once the server is made.
  std::shared_ptr<localai::Runtime> localAI{};
  // Filled by the steps: the local AI task service (absent without a home
  // folder), whose /local-ai/tasks routes the program serves.
  std::shared_ptr<localtasks::Service> localTasks{};
  // Filled by the steps: the local model service (absent without a home
  // folder), whose /models routes the program serves.
  std::shared_ptr<localmodels::Service> models{};
  // Filled by the steps: the container engine client of the Docker panel
  // (absent when no engine socket was found at start).
  std::shared_ptr<docker::Client> docker{};
  // Filled by the steps: the stay-awake keeper (started; its Stop is a
  // clean-up), which the program gives the server's busy count and serves
  // GET /power with.
  std::shared_ptr<wake::Keeper> keeper{};
  // Filled by the steps: the night shift (absent while it is off), for the
  // companion's night routes.
  std::shared_ptr<nightshift::Service> night{};
  // Filled by the steps: the journal (absent while it is off), which the
  // stores that report their events append to.
  std::shared_ptr<journal::Mirrored> journal{};
  // Filled by the steps: the backlog of background tasks, whose
  // parallelism the manage panel reads and sets.
  std::shared_ptr<backlog::Backlog> backlog{};
  // Filled by the steps: where the machine's ceilings are kept, and the
  // browser-session ceiling read from there at start.
  std::string limitsPath{};
  int browserSessions = 10;
};

// Runs every build step in its fixed order.
void buildServices(ServiceBuild& b);

// Starts `step` as the background task `name` under a context of its own
// below `root`, and adds the clean-up that ends that context and waits for
// the task: for a loop that runs as long as the server does.
void goUntilCleanup(const Context& root, std::vector<std::function<void()>>& cleanups, std::string name,
                    std::function<Result<>(const Context&)> step);

}  // namespace qvl::runner
