/*
 * Gathers cards, delivery feed, CI runs and the state of the working copy at the same time under
 * one deadline, then joins them into a lane report. Each source writes its part into a shared
 * record under a mutex, and a source that fails leaves a gap line instead of ending the gathering.
 * Once all tasks are done, the latest deploy of each environment is matched to the card keys it
 * carries. Only then are the runs merged and the lanes computed.
 */
#include "runner/internal/delivery/lanegather/lanegather.hpp"

#include <map>
#include <mutex>

#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "runner/internal/delivery/delivery/sources.hpp"
#include "platform/runnerkit/feature.hpp"
#include "platform/safego/safego.hpp"

namespace qvl::lanegather {

namespace {


constexpr std::string_view kDefaultBoard = "board:tasks-qvl";
constexpr size_t kGapWordsLimit = 120;

std::mutex g_cloud_mu;
CloudFn g_cloud;

// Hands out a copy made under the lock, so a gathering keeps the function it started with even if
// setDefaultCloud replaces it meanwhile.
CloudFn defaultCloud() {
  std::lock_guard lock(g_cloud_mu);
  return g_cloud;
}

// One gathering's shared state: the input and the lists the tasks fill.
struct Shared {
  // Guards everything below while tasks run. It is not recursive, and gap() takes it too, so gap()
  // must be called before a task locks it.
  std::mutex mu;
  LaneInput in;
  std::vector<LaneRun> feedRuns, boardRuns;
  std::vector<LaneDeploy> feedDeploys;
};

}  // namespace

LanePieces Defaults() {
  LanePieces p;
  p.ParseCards = [](std::string_view body) { return delivery::ParseCards(body); };
  p.ParseFeed = [](std::string_view body) { return delivery::ParseFeed(body); };
  p.ParseForgejoBoard = [](std::string_view body) { return delivery::ParseForgejoBoard(body); };
  p.Branches = [](const Context& ctx, const std::string& dir) { return delivery::Git{.Dir = dir}.Branches(ctx); };
  p.Merges = [](const Context& ctx, const std::string& dir) { return delivery::Git{.Dir = dir}.Merges(ctx); };
  p.Carried = [](const Context& ctx, const std::string& dir, const std::string& revision) {
    return delivery::Git{.Dir = dir}.Carried(ctx, revision);
  };
  p.ReadProofs = [](const std::string& dir) { return delivery::ReadProofs(dir); };
  p.MergeRuns = [](std::vector<LaneRun> board, std::vector<LaneRun> feed) {
    return delivery::MergeRuns(std::move(board), feed);
  };
  p.Lanes = [](const LaneInput& in) { return delivery::Lanes(in); };
  p.FilterLanes = [](LaneReport report, std::string_view key) { return delivery::FilterLanes(std::move(report), key); };
  return p;
}

void setDefaultCloud(CloudFn cloud) {
  std::lock_guard lock(g_cloud_mu);
  g_cloud = std::move(cloud);
}

// The two expected failures get fixed wording. Any other message is cut near kGapWordsLimit so
// that one long error cannot swamp the report.
std::string laneWords(const Error& err) {
  if (Is(err, runnerkit::ErrNotLinked)) return "this machine is not signed in (qvl login)";
  if (Is(err, ErrDeadlineExceeded)) return "did not answer within " + base::FormatDuration(kGatherDeadline);
  std::string text = err.Message();
  text.resize(base::CharStart(text, kGapWordsLimit));
  return text;
}

LaneReport GatherLanes(const Context& ctx, const LaneOptions& options) {
  const NowFn now = options.Now ? options.Now : [] { return base::Time::Now(); };
  const CloudFn cloud = options.Cloud ? options.Cloud : defaultCloud();
  const std::string board = options.Board.empty() ? std::string(kDefaultBoard) : options.Board;
  const LanePieces& pieces = options.Pieces;
  // The time is shared, not granted per source: the Carried calls after the tasks have only what
  // is left of it.
  auto [gctx, cancel] = WithTimeout(ctx, kGatherDeadline);

  Shared s;
  s.in.Now = now();
  // A failure seen after the shared deadline reads as the deadline, whatever
  // the layer below called it.
  auto gap = [&s, &gctx](std::string_view source, const Error& err) {
    // Not being signed in keeps its own words even when late, because that tells the user what to
    // do.
    const bool late = !Is(err, runnerkit::ErrNotLinked) && gctx.Err() && Is(*gctx.Err(), ErrDeadlineExceeded);
    const std::string words = late ? laneWords(Error(ErrDeadlineExceeded)) : laneWords(err);
    std::lock_guard lock(s.mu);
    s.in.Gaps.push_back(std::string(source) + ": " + words);
  };
  // One GET on the control plane: the body of a 200, else the error.
  auto get = [&](const std::string& path, std::string_view what) -> Result<std::string> {
    // No cloud function is treated as not signed in, so the reader sees the login hint.
    if (!cloud) return Fail(Error(runnerkit::ErrNotLinked));
    auto reply = cloud(gctx, "GET", path, nullptr);
    if (!reply) return Fail(reply.error());
    if (reply->first != 200) return Failf("{} answered {}", what, reply->first);
    return std::move(reply->second);
  };

  {
    // Tasks answer Ok even when their source failed. The failure has already become a gap, and the
    // other sources carry on.
    safego::Group tasks;
    tasks.Go(gctx, "lanes/cards", [&](const Context&) -> Result<> {
      auto body = get("/api/board/" + net::PathEscape(board) + "/cards?since=0", "the board");
      auto cards = body ? pieces.ParseCards(*body) : Result<std::vector<LaneCard>>(Fail(body.error()));
      if (!cards) {
        gap("cards", cards.error());
        return Ok();
      }
      std::lock_guard lock(s.mu);
      s.in.Cards = std::move(*cards);
      return Ok();
    });
    tasks.Go(gctx, "lanes/feed", [&](const Context&) -> Result<> {
      auto body = get("/api/delivery/runs?limit=100", "the delivery feed");
      if (!body) {
        gap("feed", body.error());
        return Ok();
      }
      auto feed = pieces.ParseFeed(*body);
      if (!feed) {
        gap("feed", feed.error());
        return Ok();
      }
      std::lock_guard lock(s.mu);
      s.feedRuns = std::move(feed->first);
      s.feedDeploys = std::move(feed->second);
      return Ok();
    });
    // The CI board is optional, and leaving it out writes no gap.
    if (options.CI) {
      tasks.Go(gctx, "lanes/forgejo", [&](const Context& c) -> Result<> {
        auto raw = options.CI->Snapshot(c, {});
        auto runs = raw ? pieces.ParseForgejoBoard(*raw) : Result<std::vector<LaneRun>>(Fail(raw.error()));
        if (!runs) {
          gap("forgejo", runs.error());
          return Ok();
        }
        std::lock_guard lock(s.mu);
        s.boardRuns = std::move(*runs);
        return Ok();
      });
    }

    // Meanwhile, the working copy.
    if (!options.Dir.empty()) {
      // These reads run on the calling thread without the lock, which is taken only to store the
      // results, so slow git calls do not hold up the tasks.
      auto branches = pieces.Branches(gctx, options.Dir);
      auto prs = pieces.Merges(gctx, options.Dir);
      auto proofs = pieces.ReadProofs(options.Dir);
      if (!branches) gap("git", branches.error());
      std::lock_guard lock(s.mu);
      if (branches) s.in.Branches = std::move(*branches);
      if (prs) s.in.PRs = std::move(*prs);
      s.in.Proofs = std::move(proofs);
    } else {
      gap("git", Error("no working copy given"));
    }
    (void)tasks.Wait();
  }

  // The latest deploy of each environment; on equal times the first one.
  std::vector<std::string> envs;
  // The map finds an environment quickly but sorts by name, so envs keeps the order of first
  // sight. Staging at 10:00, production at 09:00 and staging at 11:00 give staging, production,
  // with staging holding the 11:00 deploy.
  std::map<std::string, LaneDeploy> latest;
  for (LaneDeploy& d : s.feedDeploys) {
    auto it = latest.find(d.Env);
    if (it == latest.end()) {
      // The name is copied first because the next line moves the deploy away.
      envs.push_back(d.Env);
      latest.emplace(d.Env, std::move(d));
    } else if (it->second.At < d.At) {
      it->second = std::move(d);
    }
  }
  if (!options.Dir.empty()) {
    for (const std::string& env : envs) {
      LaneDeploy& d = latest.at(env);
      auto keys = pieces.Carried(gctx, options.Dir, d.Revision);
      if (!keys) {
        // A deploy whose revision cannot be resolved is left out of the input and named in a gap,
        // since without keys it could not be tied to a card.
        gap("deploy " + env, Error(fmt::format("revision {} is not in this copy (fetch it)", d.Revision)));
        continue;
      }
      d.Keys = std::move(*keys);
      s.in.Deploys.push_back(std::move(d));
    }
  }
  // Locking is no longer needed here: Wait has returned and no task touches the shared lists any
  // more.
  s.in.Runs = pieces.MergeRuns(std::move(s.boardRuns), std::move(s.feedRuns));
  cancel();
  return pieces.Lanes(s.in);
}

}  // namespace qvl::lanegather
