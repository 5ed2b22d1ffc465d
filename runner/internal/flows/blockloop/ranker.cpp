// The candidate ranker: one "block-pick" question per candidate through
// the decision rail, recorded in the decide ledger.
#include <algorithm>

#include "platform/base/text.hpp"
#include "runner/internal/flows/blockloop/blockloop.hpp"

namespace qvl::blockloop {

namespace {

constexpr std::string_view kContract = "block-pick";

void write(const Ranker& r, std::string_view code_action, std::string_view decision_action,
           std::string_view decision_rule, const decide::Result* result, std::string_view failure) {
  // An empty ledger path turns recording off. A failed append is ignored as well, so the ledger
  // cannot stop a ranking.
  if (r.ledger.empty()) return;
  decide::Decision d{.Action = std::string(decision_action), .Rule = std::string(decision_rule), .Reason = ""};
  auto line = decide::NewLine(r.contract, r.mode, code_action, d, result, failure);
  (void)decide::Append(r.ledger, line);
}

}  // namespace

// Fails only when the contract cannot be loaded. A missing client is accepted: Rank then hands the
// candidates back as they came.
Result<Ranker> NewRanker(std::optional<decide::Client> client, std::string ledger, decide::Mode mode) {
  auto c = decide::Load(kContract, 1);
  if (!c) return Fail(c.error());
  return Ranker{.client = std::move(client),
                .contract = std::move(*c),
                .ledger = std::move(ledger),
                .mode = std::move(mode),
                .loaded = true};
}

std::string portsLine(const std::vector<model::Port>& ports) {
  std::vector<std::string> parts;
  for (const auto& p : ports) parts.push_back(fmt::format("{}: {}", p.name, p.type));
  return base::Join(parts, ", ");
}

// The first three entries describe the task and are the same for each candidate; the others
// describe the block in question.
decide::State stateFor(const Task& task, const Candidate& c) {
  return decide::State{{"task", base::Json(task.description)}, {"wants", base::Json(portsLine(task.outputs))},
                       {"has", base::Json(portsLine(task.InputPorts()))},    {"block", base::Json(c.id)},
                       {"does", base::Json(c.description)},    {"takes", base::Json(portsLine(c.inputs))},
                       {"gives", base::Json(portsLine(c.outputs))}};
}

std::vector<Candidate> Ranker::Rank(const Context& ctx, const Task& task,
                                    const std::vector<Candidate>& candidates) const {
  // Outside the shadow and live modes no question is asked and no ledger line is written.
  if (!loaded || !client || (mode != decide::kShadow && mode != decide::kLive) || candidates.empty()) {
    return candidates;
  }
  std::vector<Candidate> out = candidates;
  std::vector<std::optional<decide::Result>> results(out.size());
  std::vector<std::string> failures(out.size());
  std::optional<size_t> best;
  // Starts below zero so that a fit of 0 can still be the best. The strict comparison below keeps
  // the earlier candidate on a tie.
  double best_fit = -1;
  for (size_t i = 0; i < out.size(); ++i) {
    auto got = client->Ask(ctx, stateFor(task, out[i]), {"code"}, contract);
    if (!got) {
      // One failed question does not end the ranking: the candidate gets no new fit, and its code
      // goes to the ledger.
      failures[i] = decide::CodeOf(got.error());
      continue;
    }
    auto fits = got->Answers.find("fits");
    if (fits == got->Answers.end() || fits->second.Type != "noul") {
      failures[i] = std::string(decide::kShape);
      continue;
    }
    out[i].fit = fits->second.Noul;
    if (fits->second.Noul > best_fit) {
      best_fit = fits->second.Noul;
      best = i;
    }
    // Moved last, because `fits` points into the answers held by `got`.
    results[i] = std::move(*got);
  }
  // A second pass, since the best is known only after the last answer, and ahead of the sort,
  // while index i still matches `results`. With fits 0.4 and 0.9, the first line records "top"
  // against "rest" and the second "rest" against "top".
  for (size_t i = 0; i < out.size(); ++i) {
    const std::string_view code_action = i == 0 ? "top" : "rest";
    if (results[i]) {
      write(*this, code_action, best == i ? "top" : "rest", "model:fits", &*results[i], failures[i]);
    } else {
      write(*this, code_action, "", "", nullptr, failures[i]);
    }
  }
  // Shadow mode fills in the fits and the ledger but keeps the given order.
  if (mode == decide::kLive) {
    std::stable_sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) {
      // Candidates with a fit come before those without, then higher fits first: 0.4, none, 0.9
      // becomes 0.9, 0.4, none. The stable sort keeps the given order among equals.
      if (a.fit.has_value() != b.fit.has_value()) return a.fit.has_value();
      return a.fit && *a.fit > *b.fit;
    });
  }
  return out;
}

}  // namespace qvl::blockloop
