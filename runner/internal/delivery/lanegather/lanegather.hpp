// The inputs of one delivery-lanes report, gathered from five sources
// within 1.5 s: the task board's cards and the delivery feed on the control
// plane, the build server's runs, the working copy's branches, merges and
// deploy contents from git, and the QA proofs in the repository. A source
// that cannot be read becomes a gap ("cards: the board answered 404") and
// the report is answered with what was read; a gathering never fails.
//
//   lanegather::LaneOptions o;
//   o.Dir = dir;
//   o.CI = board;                  // may be null
//   lanegather::LaneReport r = lanegather::GatherLanes(ctx, o);
//   base::Json answer = lanegather::ToJSON(r);
//
// The pieces that read and fold the sources (`LanePieces`) are the
// delivery lanes' own readers and builder (`Defaults`); a test may put
// others in their place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/delivery/delivery/forgejo.hpp"
#include "runner/internal/delivery/delivery/lanes.hpp"

namespace qvl::lanegather {

// The dispatch request, the self-hosted delivery adapter and the build
// server's board.
using delivery::Action;
using delivery::CIBoard;
using delivery::Delivery;
using delivery::FromJSON;

// The records the lanes are folded from, and the report.
using delivery::LaneBranch;
using delivery::LaneCard;
using delivery::LaneDeploy;
using delivery::LaneInput;
using delivery::LanePR;
using delivery::LaneProof;
using delivery::LaneReport;
using delivery::LaneRun;
using delivery::ToJSON;

// The control plane as the gathering calls it: (status, body) of one
// request, or the transport's error (the not-linked error included).
using CloudFn = std::function<Result<std::pair<int, std::string>>(const Context& ctx, std::string_view method,
                                                                  std::string_view path, const base::Json* body)>;
// The current time.
using NowFn = std::function<base::Time()>;

// The readers and the fold of the lanes.
struct LanePieces {
  std::function<Result<std::vector<LaneCard>>(std::string_view body)> ParseCards;
  // The feed's runs and deploys.
  std::function<Result<std::pair<std::vector<LaneRun>, std::vector<LaneDeploy>>>(std::string_view body)> ParseFeed;
  std::function<Result<std::vector<LaneRun>>(std::string_view body)> ParseForgejoBoard;
  std::function<Result<std::vector<LaneBranch>>(const Context& ctx, const std::string& dir)> Branches;
  std::function<Result<std::vector<LanePR>>(const Context& ctx, const std::string& dir)> Merges;
  // The task keys that `revision` carries.
  std::function<Result<std::vector<std::string>>(const Context& ctx, const std::string& dir,
                                                 const std::string& revision)>
      Carried;
  std::function<std::vector<LaneProof>(const std::string& dir)> ReadProofs;
  // The build server's runs and the feed's, joined by commit.
  std::function<std::vector<LaneRun>(std::vector<LaneRun> board, std::vector<LaneRun> feed)> MergeRuns;
  std::function<LaneReport(const LaneInput& in)> Lanes;
  // The report narrowed to one card key.
  std::function<LaneReport(LaneReport report, std::string_view key)> FilterLanes;
};
// The delivery lanes' readers, git over the one git runner, and `Lanes`.
[[nodiscard]] LanePieces Defaults();

// The options of one gathering.
struct LaneOptions {
  std::string Dir;                  // the working copy's folder, may be empty
  std::string Board;                // empty: "board:tasks-qvl"
  std::shared_ptr<CIBoard> CI;      // may be absent
  CloudFn Cloud;                    // absent: `DefaultCloud` (when installed)
  NowFn Now;                        // absent: the clock
  LanePieces Pieces = Defaults();   // the lanes' readers and fold
};

// The control-plane call of the task tools, installed once by each program;
// used when a gathering's `Cloud` is absent.
void setDefaultCloud(CloudFn cloud);

// How long a gathering waits for its sources.
inline constexpr base::Duration kGatherDeadline = std::chrono::milliseconds(1500);

// Gathers and folds one report; never fails.
[[nodiscard]] LaneReport GatherLanes(const Context& ctx, const LaneOptions& options);

// The words of a gap: "this machine is not signed in (qvl login)" for the
// not-linked error, "did not answer within 1.5s" for the deadline, else
// the error's text cut to 120 bytes.
[[nodiscard]] std::string laneWords(const Error& err);

}  // namespace qvl::lanegather
