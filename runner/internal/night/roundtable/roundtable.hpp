// A round table: several participants ("seats") talk about one question in
// rounds, each from its own angle, until they run out of rounds, fall silent
// or fail; then one seat writes the outcome, a decision and the options that
// were dropped. The package knows nothing of models, rooms or files: each seat
// brings its own `Ask`, and the caller's post callback publishes every line.
//
//   roundtable::Request req{.Question = "Cache or index?", .Seats = seats};
//   auto out = roundtable::Run(ctx, req, [&](const std::string& from, const std::string& text) {
//     return ledger.Append(from, text);
//   });
//   if (out) fmt::print("{}\n", out->Decision);
//
// `Run` holds the table synchronously in the caller's task, one seat at a
// time, and marks seats that failed in the request, so a seat list serves one
// table at a time. Nothing is kept after `Run` returns.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace qvl::roundtable {

// How one seat is asked: the seat's own model, program or agent sits behind it.
using Ask = std::function<Result<std::string>(const Context& ctx, const std::string& prompt)>;

// Publishes one line of the table under its speaker's name.
using Post = std::function<Result<>(const std::string& from, const std::string& text)>;

// The reply that means "I have nothing to add".
inline constexpr std::string_view kSilenceWord = "NOTHING NEW";

// One participant. A seat without an Ask is never asked and never writes the
// outcome.
struct Seat {
  std::string Name;
  std::string Lens;  // blank: the default angle of the seat's position
  roundtable::Ask Ask;
};

// One thing said at the table, as received.
struct Line {
  std::string From;
  std::string Text;
};

// One table. Seats speak in the order given.
struct Request {
  std::string Question;
  std::vector<Seat> Seats;
  int Rounds = 0;         // below 1: three rounds
  std::string Summarist;  // blank or naming no able seat: the first seat that can still answer
};

// What the table decided. Empty when no outcome was written.
struct Outcome {
  std::string Decision;
  std::vector<std::string> Rejected;
  std::string Summary;  // the summarist's whole reply, trimmed
};

// Holds the whole table and writes its outcome. Fails without posting for a
// blank question or fewer than two seats, and with the callback's error when
// posting the question or a seat's answer fails (the table then counts as not
// held). A failing seat, a stopped context or a failing outcome ask do not
// fail the call.
[[nodiscard]] Result<Outcome> Run(const Context& ctx, Request& req, const Post& post);

// The prompt of one seat's turn; `lines` are those said since its last turn,
// `round` counts from 1 and `rounds` is the limit.
[[nodiscard]] std::string Build(std::string_view name, std::string_view lens, std::string_view question,
                                const std::vector<Line>& lines, int round, int rounds);

// The prompt that asks for the outcome of a table with these lines.
[[nodiscard]] std::string BuildSummary(std::string_view question, const std::vector<Line>& lines);

// True when a reply adds nothing: blank, or beginning with the silence word
// in any letter case.
[[nodiscard]] bool Silent(std::string_view reply);

// The parts of an outcome reply.
struct Parsed {
  std::string Summary;
  std::string Decision;  // the whole summary when no DECISION line has text
  std::vector<std::string> Rejected;
};
// Reads a "DECISION: ... / REJECTED: - ..." reply; never fails.
[[nodiscard]] Parsed ParseOutcome(std::string_view reply);

// The angle of the seat at `position`: `lens` when not blank, else one of
// three default angles in turn.
[[nodiscard]] std::string Lens(size_t position, std::string_view lens);

// "name: angle" for each seat, in order.
[[nodiscard]] std::vector<std::string> Describe(const std::vector<Seat>& seats);

}  // namespace qvl::roundtable
