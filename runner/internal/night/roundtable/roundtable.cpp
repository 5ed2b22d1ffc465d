/*
 * Run drives the table: it posts the question, asks the seats in turn with prompts from Build, and
 * collects what they say in one growing list of lines. Each seat has a mark into that list, so its
 * next prompt carries just the lines added since its last turn. Unless a post of the question or
 * an answer fails, the table ends in Finish, which asks a summarist and splits the reply with
 * ParseOutcome. Prompts and parsers must agree: Silent looks for the word Build asks for,
 * ParseOutcome for the labels BuildSummary spells out.
 */
#include "runner/internal/night/roundtable/roundtable.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>

#include "platform/base/text.hpp"

namespace qvl::roundtable {
namespace {

// Lens indexes this by position modulo 3, so the array's size and that divisor must change
// together. The order matters too: the first seat speaks to an empty table and proposes, and the
// second then has something to test. There is no closing full stop because Build adds one.
constexpr std::string_view kAngles[3] = {
    "propose a concrete option",
    "find what breaks in what was proposed",
    "propose a simpler path to the same result",
};

// How long the summarist may take, even at a table that was stopped.
constexpr auto kOutcomeLimit = std::chrono::seconds(120);

// Ask is empty when the caller set none or when Run cleared it after a failure; calling an empty
// std::function would throw.
bool CanAnswer(const Seat& s) { return static_cast<bool>(s.Ask); }

// When the first nine characters of `line` read `label` in upper case, the
// trimmed rest after them; else nothing. Counting characters rather than
// bytes keeps a label spelt with a letter whose upper case is ASCII (the
// long s) from cutting the rest in the middle of a character.
std::optional<std::string> AfterLabel(std::string_view line, std::string_view label) {
  // The label's length in characters decides the cut: 9 for "DECISION:", 11 for "NOTHING NEW".
  const std::string_view head = base::TruncateRunes(line, base::RuneCount(label));
  if (base::ToUpper(head) != label) return std::nullopt;
  return base::TrimSpace(line.substr(head.size()));
}

// The seat that writes the outcome, or nullptr when no seat can.
Seat* PickSummarist(Request& req) {
  const std::string wanted = base::TrimSpace(req.Summarist);
  if (!wanted.empty()) {
    for (auto& s : req.Seats) {
      if (s.Name == wanted && CanAnswer(s)) return &s;
    }
  }
  for (auto& s : req.Seats) {
    if (CanAnswer(s)) return &s;
  }
  return nullptr;
}

// The outcome step: asked even when the table's context has ended, so a
// stopped table still gets its outcome; the callback's result is ignored.
Outcome Finish(const Context& ctx, Request& req, const std::vector<Line>& lines, const Post& post) {
  Outcome out;
  Seat* summarist = PickSummarist(req);
  // With nothing said there is nothing to sum up: the empty Outcome goes back without an ask or a
  // post.
  if (summarist == nullptr || lines.empty()) return out;
  // The timeout puts a fresh bound on this one ask, since WithoutCancel has cut it loose from the
  // caller's own stop.
  auto [octx, cancel] = WithTimeout(WithoutCancel(ctx), kOutcomeLimit);
  auto reply = summarist->Ask(octx, BuildSummary(req.Question, lines));
  cancel();
  if (!reply) {
    (void)post("roundtable", "no outcome: " + reply.error().Message());
    return out;
  }
  if (Silent(*reply)) {
    (void)post("roundtable", "the table ended without an outcome: nobody summed it up");
    return out;
  }
  Parsed p = ParseOutcome(*reply);
  out.Summary = std::move(p.Summary);
  out.Decision = std::move(p.Decision);
  out.Rejected = std::move(p.Rejected);
  (void)post("roundtable", out.Summary);
  return out;
}

}  // namespace

std::string Lens(size_t position, std::string_view lens) {
  std::string own = base::TrimSpace(lens);
  if (!own.empty()) return own;
  return std::string(kAngles[position % 3]);
}

std::vector<std::string> Describe(const std::vector<Seat>& seats) {
  std::vector<std::string> out;
  out.reserve(seats.size());
  for (size_t i = 0; i < seats.size(); ++i) out.push_back(fmt::format("{}: {}", seats[i].Name, Lens(i, seats[i].Lens)));
  return out;
}

bool Silent(std::string_view reply) {
  const std::string t = base::TrimSpace(reply);
  if (t.empty()) return true;
  return AfterLabel(t, kSilenceWord).has_value();
}

std::string Build(std::string_view name, std::string_view lens, std::string_view question,
                  const std::vector<Line>& lines, int round, int rounds) {
  std::string p;
  p += fmt::format("You are {} at a round table with other AI assistants.\n", base::Quote(name));
  p += fmt::format("Your angle this time: {}.\n\n", lens);
  p += "The question on the table:\n";
  p += base::TrimSpace(question) + "\n\n";
  if (!lines.empty()) {
    p += "Said since your last turn:\n";
    for (const auto& l : lines) p += fmt::format("[{}] {}\n", l.From, base::TrimSpace(l.Text));
    p += "\n";
  } else {
    p += "Nobody has spoken yet. You go first.\n\n";
  }
  p += fmt::format("This is round {} of at most {}.\n", round, rounds);
  p += "Rules of this table:\n";
  p += "- Answer in at most 120 words. No preamble, no summary of what others said.\n";
  p += "- Disagree when you disagree, and say what exactly is wrong. Agreeing to be polite wastes the table.\n";
  p += "- Do not repeat a point that is already on the table. Add, refute or sharpen.\n";
  p += fmt::format("- If you have genuinely nothing to add, answer exactly {} and nothing else.\n", kSilenceWord);
  return p;
}

std::string BuildSummary(std::string_view question, const std::vector<Line>& lines) {
  std::string p;
  p += "The round table is over. Write its outcome for someone who did not attend.\n\n";
  p += "The question was:\n";
  p += base::TrimSpace(question) + "\n\n";
  p += "The whole conversation:\n";
  for (const auto& l : lines) p += fmt::format("[{}] {}\n", l.From, base::TrimSpace(l.Text));
  p += "\nAnswer in exactly this shape, nothing else:\n";
  // ParseOutcome reads this shape back, so a change to the labels or the dash has to be made there
  // too.
  p += "DECISION: <one paragraph: what to do>\n";
  p += "REJECTED:\n";
  p += "- <option that was considered and dropped> \u2014 <why it is worse>\n";
  p += "- <...>\n\n";
  p += "If the table did not converge, say so in DECISION instead of inventing agreement.\n";
  p += "REJECTED must not be empty: a conversation that rejected nothing decided nothing.\n";
  return p;
}

// One flag, `listing`, carries the state from line to line: a REJECTED label switches it on, a
// DECISION label or an undashed line switches it off, and a blank line leaves it alone.
Parsed ParseOutcome(std::string_view reply) {
  Parsed out;
  out.Summary = base::TrimSpace(reply);
  bool listing = false;
  size_t start = 0;
  // With `<=`, an empty reply or one ending in a newline still yields a last, empty line; substr
  // accepts a start equal to the size. When no newline is left, `start` becomes size + 1 and the
  // loop ends.
  while (start <= reply.size()) {
    size_t nl = reply.find('\n', start);
    if (nl == std::string_view::npos) nl = reply.size();
    const std::string line = base::TrimSpace(reply.substr(start, nl - start));
    start = nl + 1;
    if (auto rest = AfterLabel(line, "DECISION:")) {
      // A later DECISION line replaces an earlier one, even with empty text, and then the fallback
      // at the end applies.
      out.Decision = std::move(*rest);
      listing = false;
    } else if (auto first = AfterLabel(line, "REJECTED:")) {
      listing = true;
      if (!first->empty()) out.Rejected.push_back(std::move(*first));
    } else if (listing) {
      if (line.empty()) continue;
      if (line.front() == '-') {
        std::string item = base::TrimSpace(std::string_view(line).substr(1));
        if (!item.empty()) out.Rejected.push_back(std::move(item));
      } else {
        listing = false;
      }
    }
  }
  if (out.Decision.empty()) out.Decision = out.Summary;
  return out;
}

Result<Outcome> Run(const Context& ctx, Request& req, const Post& post) {
  if (base::TrimSpace(req.Question).empty()) return Failf("a round table needs a question");
  if (req.Seats.size() < 2) return Failf("a round table needs at least two participants");
  const int rounds = req.Rounds < 1 ? 3 : req.Rounds;
  std::vector<Line> lines;
  // How many lines each seat is done with. After a1, b1 and c1 the mark of seat a is 1, so round 2
  // shows it b1 and c1.
  std::vector<size_t> marks(req.Seats.size(), 0);
  size_t able = req.Seats.size();

  if (auto r = post("human", req.Question); !r) return Fail(r.error());
  for (int round = 1; round <= rounds; ++round) {
    bool added = false;
    for (size_t i = 0; i < req.Seats.size(); ++i) {
      Seat& seat = req.Seats[i];
      if (!CanAnswer(seat)) continue;
      // Checked before each ask, not once a round, so a stop takes effect at the next seat.
      if (ctx.Done()) return Finish(ctx, req, lines, post);
      const std::vector<Line> since(lines.begin() + static_cast<std::ptrdiff_t>(marks[i]), lines.end());
      auto reply = seat.Ask(ctx, Build(seat.Name, Lens(i, seat.Lens), req.Question, since, round, rounds));
      if (!reply) {
        std::string text = "failed: " + reply.error().Message();
        (void)post(seat.Name, text);
        // Recorded like an answer, so the other seats and the summarist read about the failure.
        lines.push_back({seat.Name, std::move(text)});
        // This changes the caller's request: the seat is out of later rounds and out of
        // PickSummarist's choice.
        seat.Ask = nullptr;
        --able;
        marks[i] = lines.size();
        continue;
      }
      if (Silent(*reply)) {
        // Silence is neither posted nor recorded, but the mark still moves, as the seat has been
        // shown everything up to here.
        marks[i] = lines.size();
        continue;
      }
      // Posting comes first because the next line moves the reply away.
      if (auto r = post(seat.Name, *reply); !r) return Fail(r.error());
      lines.push_back({seat.Name, std::move(*reply)});
      marks[i] = lines.size();
      added = true;
    }
    // Judged after a full round, so when one of two seats fails, the other still gets its turn.
    // Failures do not set `added`: a round of failures and silence ends the table.
    if (able < 2 || !added) break;
  }
  return Finish(ctx, req, lines, post);
}

}  // namespace qvl::roundtable
